// A bridge client of another user, in a child process: root forks, the child
// drops to the user and group id, runs a script of raw connections and says
// what came of each step on a pipe, then keeps what it opened until End.
#pragma once

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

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
        void say(const std::string& line) {
            std::string text = line + "\n";
            if (write(out_, text.data(), text.size()) < 0) _exit(2);
        }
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

    OtherUser(uid_t uid, std::function<void(Script&)> body) {
        int out[2], go[2];
        if (pipe(out) != 0) return;
        if (pipe(go) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(out[0]);
            close(go[1]);
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
            Script script(out[1], go[0]);
            body(script);
            script.say("done");
            char byte;
            while (read(go[0], &byte, 1) > 0) {
            }
            _exit(0);  // End kills it first; a parent that dies ends it here
        }
        close(out[1]);
        close(go[0]);
        report_ = out[0];
        go_ = go[1];
    }
    ~OtherUser() { End(); }

    // The next line the child says, "" when none comes within the time.
    std::string nextLine(int timeoutMs = raw::kWaitMs) {
        std::string line;
        for (;;) {
            struct pollfd p = {report_, POLLIN, 0};
            if (report_ < 0 || poll(&p, 1, timeoutMs) <= 0) return std::string();
            char c;
            if (read(report_, &c, 1) != 1) return std::string();
            if (c == '\n') return line;
            line.push_back(c);
        }
    }
    pid_t pid() const { return pid_; }
    // Lets a script that waits in awaitGo go on.
    bool Go() { return go_ >= 0 && write(go_, "g", 1) == 1; }

    // The child goes, and with it everything it opened.
    void End() {
        if (go_ >= 0) close(go_);
        go_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        if (report_ >= 0) close(report_);
        report_ = -1;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    int go_ = -1;
};
