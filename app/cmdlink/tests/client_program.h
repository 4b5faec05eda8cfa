// Another client program, in a child process: it keeps raw receive sessions
// open to the bridge, answers every command with a fixed code and reply, and
// reports each command it gets on a pipe as "<session> <command> <payload>".
#pragma once

#include <poll.h>

#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "raw_wire.h"

class ClientProgram {
public:
    // With `between`, each session after the first is opened only once the
    // previous one is open and between() has returned true in this process.
    ClientProgram(int sessions, int32_t code, std::string reply, std::function<bool()> between = nullptr)
        : child_([&](int out, int go) { serve(out, go, sessions, code, reply, between != nullptr); }) {
        bool stepsOk = true;
        for (int i = 1; between != nullptr && i < sessions && stepsOk; ++i) {
            stepsOk = nextLine() == "opened" && between() && child_.Go();
        }
        child_.CloseGo();
        ready_ = stepsOk && nextLine() == "ready";
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return child_.pid(); }

    // The next report line, "" when none comes within the time.
    std::string nextLine(int timeoutMs = raw::kWaitMs) { return child_.nextLine(timeoutMs); }

private:
    static void say(int fd, const std::string& line) { ChildProcess::say(fd, line); }
    static void serve(int out, int go, int sessions, int32_t code, const std::string& reply, bool stepwise) {
        std::vector<int> fds;
        for (int i = 0; i < sessions; ++i) {
            if (i > 0 && stepwise) {
                say(out, "opened");
                char byte;
                if (read(go, &byte, 1) != 1) _exit(1);
            }
            int fd = raw::openReceiveSession();
            if (fd < 0) _exit(1);
            fds.push_back(fd);
        }
        close(go);
        say(out, "ready");
        for (;;) {
            std::vector<struct pollfd> polls;
            for (int fd : fds) polls.push_back({fd, POLLIN, 0});
            if (poll(polls.data(), polls.size(), -1) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] < 0 || polls[i].revents == 0) continue;
                raw::Command c;
                if (!raw::readCommand(fds[i], c)) {
                    say(out, "closed " + std::to_string(i));
                    close(fds[i]);
                    fds[i] = -1;
                    continue;
                }
                say(out, std::to_string(i) + " " + std::to_string(c.command) + " " + c.payload);
                raw::answer(fds[i], code, reply);
            }
        }
    }

    ChildProcess child_;
    bool ready_ = false;
};
