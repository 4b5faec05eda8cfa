// The client program's side of the daemon-to-client channel: receive
// sessions kept open to the daemon, each served by a thread of its own.
#pragma once

#include <list>
#include <map>
#include <string>

#include "basekit/locks.h"
#include "cmdlink/session.h"

namespace bridge {
namespace client {

// A holder of one connection. The serving thread reads the connection from
// its holder each time, so swapping two holders' connections makes each
// thread go on with the other's.
class RecvSession {
public:
    explicit RecvSession(BridgeSession* connection) : connection_(connection) {}
    BridgeSession* Connection() const { return connection_; }

private:
    friend void SwapSessions(RecvSession* a, RecvSession* b);
    friend class CommandReceiver;
    BridgeSession* connection_;
};

// Base of a client-side listener.
class CommandListener {
public:
    explicit CommandListener(ModuleIdType module) : module_(module) {}
    virtual ~CommandListener() {}

    // May run on several receiver threads at once. True answers code 0.
    virtual bool ExecServerCommand(RecvSession* session, long command, const std::string& in, std::string& out) = 0;
    virtual void OnOpenSession(RecvSession*) {}   // never called
    virtual void OnCloseSession(RecvSession*) {}  // never called
    virtual void OnServerAttach() {}
    virtual void OnServerDetach() {}

    ModuleIdType ModuleId() const { return module_; }

private:
    const ModuleIdType module_;
};

class CommandReceiver {
public:
    static CommandReceiver* Instance();

    void Start();
    // Returns after every receiver thread has ended.
    void Stop();
    void AddListener(CommandListener* listener);
    void DelListener(CommandListener* listener);

private:
    friend void SwapSessions(RecvSession* a, RecvSession* b);
    CommandReceiver() {}

    CommandListener* FindListenerUnlocked(ModuleIdType module) const;
    bool IncRunThreads();
    void DecRunThreads();
    bool StartReceiverThread();
    static void* ThreadProc(void* self);
    void Serve();
    RecvSession* Connect();
    void SetAttached(bool attached);
    BridgeSession* ConnectionOf(RecvSession* holder);
    int Answer(RecvSession* holder, ModuleIdType module, long command, const std::string& in, std::string& out);
    void Release(RecvSession* holder);

    bool running_ = false;
    bool attached_ = false;
    unsigned threads_ = 0;
    std::map<ModuleIdType, CommandListener*> registry_;
    basekit::ReadWriteLockable registryLock_;
    std::list<RecvSession*> sessions_;  // the connected holders
    basekit::ConditionVariable listLock_;
    basekit::ConditionVariable stateLock_;
};

void CommandReceiver_init();
void CommandReceiver_fini();
// Throws bridge::DuplicateModule ("Dup mod") when the module id is taken; a listener added while the
// daemon is attached hears OnServerAttach at once.
void AddCommandListener(CommandListener* listener);
void DelCommandListener(CommandListener* listener);
void SwapSessions(RecvSession* a, RecvSession* b);

}  // namespace client
}  // namespace bridge
