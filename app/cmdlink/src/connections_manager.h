// The bridge server's state: the listening socket, the listener registry,
// the ordinary connections and their threads.
#pragma once

#include <pthread.h>

#include <list>
#include <map>
#include <string>

#include "basekit/locks.h"
#include "cmdlink/server.h"

class ServerTransport {
public:
    ServerTransport();
    ~ServerTransport();
    // Waits for the next client; null when stopped or on any failure.
    BridgeSession* WaitClientConnection();
    // Wakes a pending wait and refuses new ones.
    void Stop();
    // Releases the listening socket once nothing waits on it any more.
    void Close();
    // Ready to listen again after a stop.
    void Reset();

private:
    struct Private {
        int fd = -3;
        std::string name;
        bool stopped = false;
        int wake[2] = {-1, -1};  // written by Stop to end a pending wait
        basekit::ObjectLevelLockable lock;
    };
    Private* d_;
};

class ConnectionsManager {
public:
    static ConnectionsManager& Instance();

    void Start();
    void Stop();
    void StopWaitClients();
    void AddListener(CommandListener* listener);
    void RemoveListener(CommandListener* listener);
    bool AuthSession(BridgeSession& session, ModuleIdType module, long command, bool answerRefusal);
    BridgeSession* CurrentThreadSession();
    // The authorisation check for a session no command is running on.
    bool PeerIsAdmin(BridgeSession& session, ModuleIdType module, long command);
    int RunningThreads();

private:
    ConnectionsManager();
    ~ConnectionsManager();

    static void* ServerThreadProc(void* self);
    static void* CommandRecieverThreadProc(void* session);
    CommandListener* FindListenerUnlocked(ModuleIdType module) const;

    // Serves commands until the connection fails; false once the session has
    // been handed to the sender (or destroyed) and is no longer this thread's.
    bool ServeConnection(BridgeSession* session);
    bool ReadHello(BridgeSession& session, const std::string& payload);
    void Register(BridgeSession* session);
    void NotifyClosed(BridgeSession* session);
    // Removes the session from the list with the wake-ups the accept thread and Stop wait for.
    void RemoveFromListLocked(BridgeSession* session);
    void EndConnection(BridgeSession* session);
    void ThreadEnded();

    pthread_t acceptThread_;
    bool accepting_ = false;
    bool waiting_ = false;
    bool stopping_ = false;
    ServerTransport transport_;
    std::map<ModuleIdType, CommandListener*> registry_;
    basekit::ReadWriteLockable registryLock_;
    std::list<BridgeSession*> connections_;
    basekit::ConditionVariable managerLock_;
    std::map<pthread_t, BridgeSession*> threads_;
    CommandListener* authListener_ = nullptr;
    int liveThreads_ = 0;  // connection threads that have not yet returned
};
