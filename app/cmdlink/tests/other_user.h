// A bridge client of another user, in a child process: root forks, the child
// drops to the user and group id, runs a script of raw connections and says
// what came of each step on a pipe, then keeps what it opened until End.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "raw_wire.h"

class OtherUser {
public:
    // What the child's script may do; every result is one line to the parent.
    class Script {
    public:
        Script(int out, int go) : out_(out), go_(go) {}
        // Waits for the parent's Go.
        void awaitGo() {
            char byte;
            if (read(go_, &byte, 1) != 1) _exit(5);
        }
        void say(const std::string& line) { ChildProcess::say(out_, line); }
        // Opens n connections and says nothing on them; "idle N" (those connected).
        void idle(int n) {
            int made = 0;
            for (int i = 0; i < n; ++i) made += keep(raw::connectBridge()) ? 1 : 0;
            say("idle " + std::to_string(made));
        }
        // Opens n connections with a hello of this kind, each answered or
        // not in turn: "answered A refused R" (refused: code 4 or closed unanswered).
        void hellos(int n, int32_t kind, const std::string& user = "raw") {
            int answered = 0, refused = 0;
            for (int i = 0; i < n; ++i) {
                int fd = raw::connectBridge();
                int32_t code = -1;
                std::string reply;
                bool ok =
                    fd >= 0 &&
                    raw::call(fd, 0, kind, raw::helloPayload(kind, "other", "1.0", "/bin/o", "1", user), code, reply) &&
                    code == 0;
                if (ok) {
                    ++answered;
                    keep(fd);
                } else {
                    ++refused;
                    if (fd >= 0) close(fd);
                }
            }
            say("answered " + std::to_string(answered) + " refused " + std::to_string(refused));
        }
        // Binds and listens on the bridge's name, as anyone may before the
        // daemon does: "bound" or "not bound".
        void squat() {
            const std::string name = raw::socketName();
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un a;
            memset(&a, 0, sizeof a);
            a.sun_family = AF_UNIX;
            memcpy(a.sun_path + 1, name.data(), name.size());
            const bool bound =
                fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(3 + name.size())) == 0 &&
                listen(fd, 4) == 0;
            if (bound) keep(fd);
            say(bound ? "bound" : "not bound");
        }
        // The last connection opened: "closed" once the server closes it, "open" otherwise.
        void awaitClose(int timeoutMs = raw::kWaitMs) {
            say(!fds_.empty() && raw::closedByPeer(fds_.back(), timeoutMs) ? "closed" : "open");
        }
        std::vector<int>& fds() { return fds_; }

    private:
        bool keep(int fd) {
            if (fd < 0) return false;
            fds_.push_back(fd);
            return true;
        }
        int out_;
        int go_;
        std::vector<int> fds_;
    };

    OtherUser(uid_t uid, const std::function<void(Script&)>& body)
        : child_([&](int out, int go) {
              if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
              Script script(out, go);
              body(script);
              script.say("done");
              char byte;
              while (read(go, &byte, 1) > 0) {
              }
          }) {}

    // The next line the child says, "" when none comes within the time.
    std::string nextLine(int timeoutMs = raw::kWaitMs) { return child_.nextLine(timeoutMs); }
    pid_t pid() const { return child_.pid(); }
    // Lets a script that waits in awaitGo go on.
    bool Go() { return child_.Go(); }
    // The child goes, and with it everything it opened.
    void End() { child_.End(); }

private:
    ChildProcess child_;
};
