// A console program's use of the session pool against a running daemon,
// driven line by line from standard input so that a test can stop and start
// the daemon between two requests of the same process:
//   log      module 13 command 1 "LOG" on the "Common" session
//   monitor  module 2 command 9 on the "Monitor" session
//   get      whether GetSession gives a "Common" session
// Each line is answered with one line: "ok N" (N reply bytes), "failed E"
// (the session's error state), "null" (no session) or "session".
#include <iostream>
#include <string>

#include "cmdlink/client.h"
#include "cmdlink/stream.h"
#include "consolekit/sessions_pool.h"

namespace {

std::string send(SessionId_t id, ModuleIdType module, long command, const std::string& payload) {
    BridgeSession* session = SessionsPool::Instance().GetSession(id);
    if (session == nullptr) return "null";
    std::string reply;
    if (!session->__SendCommand(module, command, payload.data(), static_cast<unsigned>(payload.size()), &reply))
        return "failed " + std::to_string(session->ErrorStateValue());
    return "ok " + std::to_string(reply.size());
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string answer = "unknown";
        if (line == "log") {
            std::string group;
            CommandStreamOut(group) << std::string("LOG");
            answer = send(SESSION_LPARAMS, bridge::module::LocalParams, 1, group);
        } else if (line == "monitor") {
            answer = send(SESSION_MONITOR, bridge::module::Ike, 9, std::string());
        } else if (line == "get") {
            answer = SessionsPool::Instance().GetSession(SESSION_LPARAMS) != nullptr ? "session" : "null";
        }
        std::cout << answer << std::endl;
    }
    return 0;
}
