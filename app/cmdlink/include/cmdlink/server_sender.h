// Commands and notifications from the daemon to client programs, over the
// receive sessions the client programs keep open.
#pragma once

#include <list>
#include <string>

#include "cmdlink/session.h"

// Command ids of module 25.
enum NotificationIdType {
    NOTIFY_PIN_NOT_ANSWERED = 0,
    NOTIFY_PIN_REQUEST = 1,
    NOTIFY_LOGIN_RESULT = 2,
    NOTIFY_LOG_CLEANUP = 8,
    NOTIFY_CERTS_CHANGED = 9,
};

namespace bridge {
namespace server {

class SendSessionImpl;

// One receive session as seen by the users of the sending operations.
class SendSession {
public:
    // A free channel marked busy, or null. End releases it.
    static SendSession* Begin();
    // A channel of the client program with these credentials.
    static SendSession* BeginWithApp(const PeerCredentials& app);
    static void End(SendSession* session);

    // Writes the command and reads the answer, waiting at most timeout
    // seconds (0 meaning the bridge default, BridgeSession::DefaultTimeout).
    // Returns the response code (3: no answer).
    int SendServerCommand(ModuleIdType module, long command, const std::string& payload, std::string* reply,
                          long timeout);
    BridgeSession* Connection() const;

protected:
    SendSession() {}
    ~SendSession() {}
};

// Called by the server for a connection whose hello asked for a receive
// session: answers the hello (code 0) and takes the session into the pool,
// where it stays until it breaks, its client hangs up or the pool has too
// many idle ones. False, with nothing written and the session still the
// caller's, when its peer is outside the administrators' group and it or all
// such peers hold their share (server_limits_t).
[[nodiscard]] bool AddSendSession(BridgeSession* session);
// Marks every channel closed and shuts its connection down.
void StopAllSendSessions();
// Channels in the pool, busy or free, that are neither closed nor known broken.
int CountSendSessions();

// Sends the command once to every connected client program.
void SendCommandToAllClients(ModuleIdType module, long command, const std::string& payload, long timeout);
void NotifyClients(NotificationIdType id, const std::string& text, long timeout);
// Asks one client program, the one whose command is running on this thread
// first; on code 0 replaces text with the answer and returns true.
bool NotifyClientAndWaitResponse(NotificationIdType id, std::string& text, long timeout);

}  // namespace server
}  // namespace bridge
