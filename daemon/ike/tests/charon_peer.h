// charon as IKE peer in a network namespace of its own (and a mount
// namespace whose /run hides its pid file from other runs), configured over
// a vici socket in a temporary directory; the test's UDP socket on
// 127.0.0.1 lives inside that namespace. Needs root, ip and charon.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kt/support.h"
#include "kt/wait.h"

struct CharonPeer {
    std::string ns, dir, uri;
    pid_t pid = -1;
    int fd = -1;

    CharonPeer() = default;
    CharonPeer(const CharonPeer&) = delete;
    CharonPeer& operator=(const CharonPeer&) = delete;

    // swanctl's result; its complaints (charon not up yet) stay out of the test's output.
    // A charon that takes the connection and never answers must not hold the
    // test past its own deadline: the call gives up after a minute.
    int swanctl(const std::string& args) {
        return kt::run({"sh", "-c", "exec timeout 60 swanctl " + args + " --uri " + uri + " >/dev/null 2>&1"}).status;
    }
    // tag names the namespace and the directory; settings are further lines
    // of charon's section of strongswan.conf.
    bool start(const std::string& tag, const std::string& plugins, const std::string& settings = "") {
        ns = tag + "-" + std::to_string(getpid());
        dir = kt::makeTempDir(tag);
        uri = "unix://" + dir + "/charon.vici";
        std::ofstream(dir + "/strongswan.conf") << "charon {\n  load = " << plugins << "\n  install_routes = no\n"
                                                << settings << "  plugins { vici { socket = " << uri << " } }\n}\n";
        // A namespace of this name is a leftover of an earlier process that
        // had our PID and was killed before its cleanup: no live one owns it.
        if (access(("/run/netns/" + ns).c_str(), F_OK) == 0) kt::run({"ip", "netns", "del", ns});
        if (kt::run({"ip", "netns", "add", ns}).status != 0) return false;
        kt::run({"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"});
        if (!relaunch()) return false;
        // The socket is made inside the namespace by a thread that enters it.
        std::thread t([this] {
            const int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
            if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
            close(nsfd);
            fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, (sockaddr*)&a, sizeof a) != 0) fd = -1;
        });
        t.join();
        return fd >= 0;
    }
    // Ends charon (the namespace and the test's socket stay), as a peer
    // that went down.
    void stop() {
        kt::endChild(pid, SIGTERM);
        pid = -1;
    }
    // Starts charon again in the namespace with the same settings; true once
    // it answers on its vici socket (a configuration must be loaded anew).
    bool relaunch() {
        pid = fork();
        if (pid == 0) {
            setenv("STRONGSWAN_CONF", (dir + "/strongswan.conf").c_str(), 1);
            execlp("ip", "ip", "netns", "exec", ns.c_str(), "unshare", "-m", "sh", "-c",
                   "mount -t tmpfs tmpfs /run && exec /usr/lib/ipsec/charon >/dev/null 2>&1", (char*)nullptr);
            _exit(127);
        }
        return kt::eventually([this] { return swanctl("--stats") == 0; });
    }
    // Writes swanctl.conf with that text and loads it.
    bool loadConf(const std::string& text) {
        const std::string file = dir + "/swanctl.conf";
        std::ofstream(file) << text;
        return swanctl("--load-all --file " + file) == 0;
    }
    // The next datagram that reaches our socket (empty after the deadline).
    std::vector<uint8_t> receive() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return {};
        uint8_t buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>();
    }
    unsigned port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr*)&a, &len);
        return ntohs(a.sin_port);
    }
    // Sends the datagram to charon's port 500 and gives its answer (empty
    // when none came within the deadline).
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& datagram) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(500);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sendto(fd, datagram.data(), datagram.size(), 0, (sockaddr*)&to, sizeof to) < 0) return {};
        return receive();
    }
    ~CharonPeer() {
        if (fd >= 0) close(fd);
        kt::endChild(pid, SIGTERM);
        if (!ns.empty()) kt::run({"ip", "netns", "del", ns});
    }
};
