// A child process of a test with two pipes: the child says lines to the
// parent on one and reads the parent's go-aheads on the other. Destroying
// the object kills and reaps the child.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "raw_wire.h"

class ChildProcess {
public:
    // body(out, go) runs in the child, which then exits.
    explicit ChildProcess(const std::function<void(int out, int go)>& body) {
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
            body(out[1], go[0]);
            _exit(0);
        }
        close(out[1]);
        close(go[0]);
        report_ = out[0];
        go_ = go[1];
    }
    ~ChildProcess() { End(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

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
    // One go-ahead byte; CloseGo ends them (the child reads end of file).
    bool Go() { return go_ >= 0 && write(go_, "g", 1) == 1; }
    void CloseGo() {
        if (go_ >= 0) close(go_);
        go_ = -1;
    }
    // The child goes, and with it everything it opened.
    void End() {
        CloseGo();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        if (report_ >= 0) close(report_);
        report_ = -1;
    }

    // In the child: one line to the parent.
    static void say(int out, const std::string& line) {
        std::string text = line + "\n";
        if (write(out, text.data(), text.size()) < 0) _exit(2);
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    int go_ = -1;
};
