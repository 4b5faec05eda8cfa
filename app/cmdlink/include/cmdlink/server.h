// The daemon's half: listener modules, the server's start and stop, and the
// authorisation check of privileged commands.
#pragma once

#include <string>

#include "cmdlink/session.h"

// Base of every daemon-side listener. The base destructor does not
// unregister: a derived listener calls DelCommandListener in its own.
class CommandListener {
public:
    explicit CommandListener(ModuleIdType module) : module_(module) {}
    virtual ~CommandListener() {}

    // Runs on the connection's thread under the registry's read lock.
    // True answers code 0 with out as the reply; false answers code 4.
    virtual bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) = 0;
    virtual void OnOpenSession(BridgeSession*) {}
    virtual void OnCloseSession(BridgeSession*) {}
    virtual void OnOpenFirstSession() {}  // never called by the server
    virtual void OnCloseLastSession() {}  // never called by the server
    // The last ordinary connection of this user name has ended.
    virtual void OnCloseLastSessionWithUser(BridgeSession*) {}

    ModuleIdType ModuleId() const { return module_; }

private:
    const ModuleIdType module_;
};

void BridgeServerSide_init();
// Returns after every connection thread has ended; then closes the receive sessions.
void BridgeServerSide_finit();

// Throws bridge::DuplicateModule ("Dup mod") when the module id is taken. Module 21
// becomes the authorisation listener.
void AddCommandListener(CommandListener* listener);
// Removes the entry of the listener's module id; once it returns no command
// of that module is running.
void DelCommandListener(CommandListener* listener);

// Asks the authorisation listener (module 21) whether the session may run the
// command; on refusal writes code 5 at once, and the caller must then return
// false with an empty reply. Only from ExecCommand on a connection thread.
bool _BridgeServerSide_AuthSession(BridgeSession& session, ModuleIdType module, long command);

namespace bridge {
namespace server {
// The session of the calling connection thread, null on any other thread.
BridgeSession* CurrentThreadSession();
// Asks the authorisation listener about a session without answering on it;
// false when no authorisation listener is registered.
bool PeerPassesAuthCheck(BridgeSession& session, ModuleIdType module, long command);
// Connection threads that have not yet returned (a thread whose connection
// became a receive session returns once it has handed it over): lets tests
// and diagnostics see that the server is done with a connection.
int RunningConnectionThreads();
}  // namespace server
}  // namespace bridge
