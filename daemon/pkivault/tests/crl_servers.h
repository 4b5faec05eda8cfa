// Servers that hold CRLs for the download and revocation tests: Python's
// http.server over a directory, a throwaway slapd on a free port, and a
// listener that never answers. Each is stopped (and its files removed with
// the test root) when it goes out of scope.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kt/support.h"
#include "kt/wait.h"

extern char** environ;

namespace pkt {

// A port on the loopback interface nobody listened on a moment ago.
inline int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

inline bool Accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A program in the background, its output to a file; killed and reaped at the end.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::string& log) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() {
        if (pid_ <= 0 || exited_) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool running() {
        if (pid_ > 0 && !exited_ && waitpid(pid_, nullptr, WNOHANG) != 0) exited_ = true;
        return pid_ > 0 && !exited_;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

// Serves the files of `dir()` over HTTP on 127.0.0.1.
class HttpServer {
public:
    HttpServer() : dir_(kt::makeTempDir("www")), port_(FreePort()) {
        if (!kt::fileExists("/usr/bin/python3")) return;
        server_.reset(new Background({"/usr/bin/python3", "-m", "http.server", std::to_string(port_), "--bind",
                                      "127.0.0.1", "--directory", dir_},
                                     dir_ + "/../http-" + std::to_string(port_) + ".log"));
        ready_ = kt::eventually([this] { return server_->running() && Accepts(port_); });
    }
    bool ready() const { return ready_; }
    const std::string& dir() const { return dir_; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
    void Put(const std::string& path, const std::string& content) const { kt::writeFile(dir_ + "/" + path, content); }
    void Remove(const std::string& path) const { unlink((dir_ + "/" + path).c_str()); }

private:
    std::string dir_;
    int port_;
    std::unique_ptr<Background> server_;
    bool ready_ = false;
};

// A throwaway slapd with the core schema, suffix dc=test and its own
// directory; entries go in through ldapadd.
class LdapServer {
public:
    LdapServer() : dir_(kt::makeTempDir("slapd")), port_(FreePort()) {
        if (!kt::fileExists("/usr/sbin/slapd") || !kt::haveProgram("ldapadd")) return;
        kt::shell("mkdir -p '" + dir_ + "/db'");
        kt::writeFile(dir_ + "/slapd.conf",
                      "include /etc/ldap/schema/core.schema\nmodulepath /usr/lib/ldap\n"
                      "moduleload back_mdb\npidfile " +
                          dir_ +
                          "/slapd.pid\n"
                          "database mdb\nsuffix \"dc=test\"\nrootdn \"cn=admin,dc=test\"\n"
                          "rootpw secret\ndirectory " +
                          dir_ + "/db\n");
        // -d keeps slapd in the foreground, so that it is ours to stop.
        server_.reset(new Background({"/usr/sbin/slapd", "-d", "0", "-f", dir_ + "/slapd.conf", "-h", Url("")},
                                     dir_ + "/slapd.log"));
        ready_ = kt::eventually([this] { return server_->running() && Accepts(port_); }) &&
                 Add("dn: dc=test\nobjectClass: dcObject\nobjectClass: organization\no: test\ndc: test\n");
    }
    bool ready() const { return ready_; }
    std::string Url(const std::string& rest) const { return "ldap://127.0.0.1:" + std::to_string(port_) + "/" + rest; }
    // Adds LDIF; a value given as "< file://..." is read from that file.
    bool Add(const std::string& ldif) {
        kt::writeFile(dir_ + "/add.ldif", ldif);
        return kt::run(
                   {"ldapadd", "-x", "-H", Url(""), "-D", "cn=admin,dc=test", "-w", "secret", "-f", dir_ + "/add.ldif"})
                   .status == 0;
    }
    // An entry cn=<name>,dc=test holding `der` as its certificateRevocationList.
    bool PutCrl(const std::string& name, const std::string& der) {
        const std::string file = dir_ + "/" + name + ".crl";
        kt::writeFile(file, der);
        return Add("dn: cn=" + name + ",dc=test\nobjectClass: cRLDistributionPoint\ncn: " + name +
                   "\ncertificateRevocationList;binary:< file://" + file + "\n");
    }

private:
    std::string dir_;
    int port_;
    std::unique_ptr<Background> server_;
    bool ready_ = false;
};

// Binds the TCP socket to a free port of 127.0.0.1 and listens; the port.
inline int ListenOnLoopback(int socket) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(socket, 8);
    socklen_t n = sizeof a;
    getsockname(socket, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// Accepts connections into its backlog and never answers.
class SilentServer {
public:
    SilentServer() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) { port_ = ListenOnLoopback(socket_); }
    ~SilentServer() { close(socket_); }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

private:
    int socket_;
    int port_ = 0;
};

// Serves one body over HTTP on 127.0.0.1, but holds each answer until the
// test releases it: a download the test knows to be under way for as long
// as it needs.
class HeldHttpServer {
public:
    HeldHttpServer() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        port_ = ListenOnLoopback(socket_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~HeldHttpServer() {
        Release();
        shutdown(socket_, SHUT_RDWR);  // ends the accept
        thread_.join();
        close(socket_);
    }
    HeldHttpServer(const HeldHttpServer&) = delete;
    HeldHttpServer& operator=(const HeldHttpServer&) = delete;

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
    void Put(const std::string& body) {
        std::lock_guard<std::mutex> guard(lock_);
        body_ = body;
    }
    // Waits until a request was received and its answer is held.
    bool WaitForRequest() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kt::kWaitDeadline, [this] { return held_ > 0; });
    }
    // Answers the held requests and every later one at once.
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

private:
    void Serve() {
        for (;;) {
            const int c = accept(socket_, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = read(c, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, size_t(got));
            }
            std::string body;
            {
                std::unique_lock<std::mutex> guard(lock_);
                ++held_;
                changed_.notify_all();
                changed_.wait(guard, [this] { return released_; });
                body = body_;
            }
            const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/pkix-crl\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            for (size_t sent = 0; sent < answer.size();) {
                const ssize_t put = send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (put <= 0) break;
                sent += size_t(put);
            }
            close(c);
        }
    }

    int socket_;
    int port_ = 0;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string body_;
    unsigned held_ = 0;
    bool released_ = false;
    std::thread thread_;
};

}  // namespace pkt
