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

// What peers outside the administrators' group may hold, so that no local
// user can take the server from root and the administrators: those two are
// bounded only by the 64 connections of the server, of which the outsiders
// never hold more than `outsider_connections`.
struct server_limits_t {
    unsigned user_connections = 8;       // ordinary connections of one such user
    unsigned outsider_connections = 48;  // of all such users together
    unsigned user_receivers = 16;        // receive sessions of one such user
    unsigned outsider_receivers = 64;    // of all such users together
    long idle_seconds = 600;             // the wait for such a peer's next command
};

// The share of the process's descriptor limit (at least kServerMinReserve)
// the server leaves to the daemon's other work (IKE, SAs, files): a
// connection accepted into it is closed at once, whoever the peer is.
constexpr unsigned kServerDescriptorReserve = 4;  // one in four
constexpr unsigned kServerMinReserve = 64;

// The server's pause before it tries again to listen or, after a failed
// accept that would fail again at once (no descriptor or memory free), to accept.
constexpr unsigned kServerRetryMs = 200;

// What the server reports, each at most once a minute with the count since
// the last report.
enum class server_event_t {
    accept_failing,      // accept failed (error: its errno); the server backs off
    connection_refused,  // over the bounds above (uid: the peer's user)
    receiver_refused,    // a receive session over them
    descriptors_low,     // a connection refused, of any user: see kServerDescriptorReserve
};

// The daemon's side of the server, set before BridgeServerSide_init. An
// empty slot: only uid 0 is privileged; nothing is reported.
struct server_ops_t {
    // The peer runs as root or as a member of the administrators' group.
    bool (*privileged)(const PeerCredentials& peer) = nullptr;
    // error and uid as the event says (0 otherwise); count: events since the last report.
    void (*report)(server_event_t event, int error, uint32_t uid, unsigned long count) = nullptr;
};

// Each replaces the whole table; for connections accepted afterwards.
void SetServerOps(const server_ops_t& ops);
void SetServerLimits(const server_limits_t& limits);
server_limits_t ServerLimits();

// The outcome of the server's latest attempt to listen on the bridge socket:
// 0 listening, -1 not tried yet, otherwise the errno of the failure
// (EADDRINUSE: another process holds the name). The server goes on trying.
int ListenStatus();
// The user id of the process that holds an abstract Unix socket name in this
// network namespace, as the kernel's socket diagnostics tell it; false when
// no socket holds it or the kernel does not tell.
bool AbstractNameHolder(const std::string& name, uint32_t& uid);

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
