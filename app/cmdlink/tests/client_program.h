// Another client program, in a child process: it keeps raw receive sessions
// open to the bridge, answers every command with a fixed code and reply, and
// reports each command it gets on a pipe as "<session> <command> <payload>".
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "raw_wire.h"

class ClientProgram {
public:
    // With `between`, each session after the first is opened only once the
    // previous one is open and between() has returned true in this process.
    ClientProgram(int sessions, int32_t code, std::string reply, std::function<bool()> between = nullptr) {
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
            serve(out[1], go[0], sessions, code, reply, between != nullptr);
            _exit(0);
        }
        close(out[1]);
        close(go[0]);
        report_ = out[0];
        bool stepsOk = true;
        for (int i = 1; between != nullptr && i < sessions && stepsOk; ++i) {
            stepsOk = nextLine() == "opened" && between() && write(go[1], "g", 1) == 1;
        }
        close(go[1]);
        ready_ = stepsOk && nextLine() == "ready";
    }
    ~ClientProgram() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) close(report_);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

    // The next report line, "" when none comes within the time.
    std::string nextLine(int timeoutMs = raw::kWaitMs) {
        std::string line;
        for (;;) {
            struct pollfd p = {report_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return std::string();
            char c;
            if (read(report_, &c, 1) != 1) return std::string();
            if (c == '\n') return line;
            line.push_back(c);
        }
    }

private:
    static void say(int fd, const std::string& line) {
        std::string text = line + "\n";
        if (write(fd, text.data(), text.size()) < 0) _exit(2);
    }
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

    pid_t pid_ = -1;
    int report_ = -1;
    bool ready_ = false;
};
