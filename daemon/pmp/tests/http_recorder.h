// The scripted HTTP server of the management tests (http_recorder.py) as
// the tests drive it: started on a free port, told what to answer, read
// for what it received; and a thread in a network namespace of its own for
// the server and everything that talks to it. The including target
// defines HTTP_RECORDER, the script's path.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hexcodec.h"
#include "kt/support.h"
#include "kt/wait.h"

namespace pmpt {

const char kPython[] = "/usr/bin/python3";

inline std::string unhex(const std::string& hex) {
    std::string out;
    EXPECT_TRUE(hexcodec::decode(hex, out)) << hex;
    return out;
}
inline std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t next = text.find(by, at);
        parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return parts;
        at = next + 1;
    }
}

struct Recorded {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of the first header of that name, "-" when there is none.
    std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
        return "-";
    }
    std::vector<std::string> namesAmong(const std::vector<std::string>& wanted) const {
        std::vector<std::string> names;
        for (const auto& h : headers)
            for (const std::string& w : wanted)
                if (strcasecmp(h.first.c_str(), w.c_str()) == 0) names.push_back(h.first);
        return names;
    }
};

// The recorder, started in the calling thread's network namespace (or, with
// a prefix such as "ip netns exec NAME", in another), bound to one address
// on a free port; the start waits until it accepts.
class Recorder {
public:
    explicit Recorder(std::vector<std::string> prefix = {}, const std::string& bind = "127.0.0.1")
        : dir_(kt::makeTempDir("http")) {
        answer(200, {}, "");
        std::vector<std::string> argv = std::move(prefix);
        for (const char* a : {kPython, "-B", HTTP_RECORDER}) argv.push_back(a);
        argv.push_back(dir_);
        argv.push_back(bind);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const std::string log = dir_ + "/log";
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            execvp(args[0], args.data());
            _exit(127);
        }
        const std::string portFile = dir_ + "/port";
        if (kt::eventually([&] { return kt::fileExists(portFile) || waitpid(pid_, nullptr, WNOHANG) == pid_; }) &&
            kt::fileExists(portFile))
            port_ = std::stoi(kt::readFile(portFile));
        host_ = bind;
    }
    ~Recorder() { kt::endChild(pid_, SIGTERM, 10000); }

    bool running() const { return port_ > 0; }
    std::string log() const { return kt::readFile(dir_ + "/log"); }
    std::string uri(const std::string& scheme = "http") const {
        return scheme + "://" + host_ + ":" + std::to_string(port_) + "/distributor/";
    }
    int port() const { return port_; }

    // What the next requests are answered with.
    void answer(int status, const std::vector<std::string>& lines, const std::string& body, double delay = 0) {
        std::string text = std::to_string(status) + " " + std::to_string(delay) + "\n";
        for (const std::string& l : lines) text += l + "\n";
        text += "BODY " + hexcodec::encode(body) + "\n";
        kt::writeFile(dir_ + "/answer", text);
    }

    // Every request so far; each is recorded before it is answered.
    std::vector<Recorded> requests() const {
        std::vector<Recorded> out;
        const std::string path = dir_ + "/requests";
        if (!kt::fileExists(path)) return out;
        for (const std::string& line : split(kt::readFile(path), '\n')) {
            if (line.empty()) continue;
            const std::vector<std::string> f = split(line, '\t');
            if (f.size() != 4) continue;
            Recorded r;
            r.method = f[0];
            r.target = unhex(f[1]);
            for (const std::string& h : split(f[2], ' ')) {
                const size_t eq = h.find('=');
                if (eq != std::string::npos) r.headers.push_back({unhex(h.substr(0, eq)), unhex(h.substr(eq + 1))});
            }
            r.body = unhex(f[3]);
            out.push_back(r);
        }
        return out;
    }

private:
    std::string dir_, host_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Runs fn on a thread in a network namespace of its own with its loopback
// up; the namespace goes with the thread and whatever it started.
inline void inOwnNetns(const std::function<void()>& fn) {
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "unshare(CLONE_NEWNET): " << strerror(errno);
            return;
        }
        const kt::CommandResult r = kt::shell("ip link set lo up 2>&1");
        if (r.status != 0) {
            ADD_FAILURE() << "lo: " << r.output;
            return;
        }
        fn();
    });
    t.join();
}

}  // namespace pmpt
