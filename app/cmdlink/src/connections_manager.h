// The bridge server's state: the listening socket, the listener registry,
// the ordinary connections and their threads.
#pragma once

#include <pthread.h>

#include <list>
#include <map>
#include <string>

#include "basekit/locks.h"
#include "cmdlink/server.h"
#include "report_gate.h"

class ServerTransport {
public:
    ServerTransport();
    ~ServerTransport();
    // Waits for the next client; null when stopped or on any failure. A
    // failed accept that would fail again at once (no descriptor or buffer
    // free) waits a moment first, so the caller does not spin, and leaves
    // its errno in acceptError (0 otherwise).
    BridgeSession* WaitClientConnection(int& acceptError);
    // See bridge::server::ListenStatus.
    int ListenStatus() const;
    // Wakes a pending wait and refuses new ones.
    void Stop();
    // Releases the listening socket once nothing waits on it any more.
    void Close();
    // Ready to listen again after a stop.
    void Reset();

private:
    void Pause() const;

    struct Private {
        int fd = -3;
        int listenStatus = -1;  // 0 listening, else the errno of the last failed try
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
    void SetOps(const bridge::server::server_ops_t& ops);
    void SetLimits(const bridge::server::server_limits_t& limits);
    bridge::server::server_limits_t Limits();
    int ListenStatus() const { return transport_.ListenStatus(); }
    // Passes the event to the daemon's report slot, at most once a minute per kind.
    void Report(bridge::server::server_event_t event, int error, uint32_t uid);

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
    // Who the new peer is, and how long it may keep the server waiting.
    void Classify(BridgeSession& session);
    // Lists the new connection unless its peer is an outsider over its bounds.
    bool AdmitLocked(BridgeSession* session);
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
    // Connections in the list of peers outside the administrators' group: in
    // all and by user id.
    size_t outsiders_ = 0;
    std::map<uint32_t, size_t> outsidersOf_;
    bridge::server::server_ops_t ops_;
    bridge::server::server_limits_t limits_;
    cmdlink::ReportGate acceptReports_;
    cmdlink::ReportGate connectionReports_;
    cmdlink::ReportGate receiverReports_;
    cmdlink::ReportGate reserveReports_;
};
