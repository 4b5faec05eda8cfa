// Two network namespaces joined by two veth pairs, the cluster transport
// started inside one of them, a Python peer (with its own seal) in the
// other, and the event log recorded.
//   link 1: a 10.1.1.1/24  <->  b 10.1.1.2/24
//   link 2: a 10.1.2.1/24  <->  b 10.1.2.2/24
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "clustersync/mcast_transp.h"
#include "journal/elog.h"
#include "journal/log_catalogue.h"
#include "journal/log_queue.h"
#include "journal/service_timer.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "reactor.h"

namespace hatr {

constexpr uint16_t kPort = 35476;

inline uint32_t ip(const char* dotted) { return inet_addr(dotted); }

// What the transport handed up: inner datagrams and refused lengths.
class Recorder : public HA::IMulticastCallback {
public:
    void received(const uint8_t* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        got_.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    bool processerror() override { return true; }
    void dropped(uint32_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        drops_.push_back(length);
    }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }
    size_t count(const std::string& inner) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const std::string& g : got_) n += g == inner;
        return n;
    }
    std::vector<uint32_t> drops() {
        std::lock_guard<std::mutex> lock(mutex_);
        return drops_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> got_;
    std::vector<uint32_t> drops_;
};

struct Logged {
    unsigned id;
    std::string text;
};

// The log queue's host: its timer and its writer, safe from any thread (the
// receiver thread logs while the test reads).
class LogHost {
public:
    static log_queue_callbacks_t callbacks() { return {arm, disarm, write, flush}; }
    // Runs the armed timer (the queue's writer) and hands out what it wrote.
    static std::vector<Logged> take() {
        service_timer_t* timer = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex());
            std::swap(timer, armed());
            if (timer) timer->link = -1;
        }
        if (timer) timer->callback(timer);
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<Logged> out;
        out.swap(written());
        return out;
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        armed() = nullptr;
        written().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static service_timer_t*& armed() {
        static service_timer_t* timer = nullptr;
        return timer;
    }
    static std::vector<Logged>& written() {
        static std::vector<Logged> list;
        return list;
    }
    static int arm(service_timer_t* timer) {
        std::lock_guard<std::mutex> lock(mutex());
        if (timer->link != -1) return 0;
        timer->link = 0;
        armed() = timer;
        return 1;
    }
    static int disarm(service_timer_t* timer) {
        std::lock_guard<std::mutex> lock(mutex());
        const bool was = armed() == timer;
        if (was) armed() = nullptr;
        timer->link = -1;
        return was ? 1 : 0;
    }
    static void write(log_msg_bits bits, uint32_t, const char*, unsigned, const char* text, unsigned length) {
        std::lock_guard<std::mutex> lock(mutex());
        written().push_back({log_bits_id(bits), std::string(text, length)});
    }
    static void flush() {}
};

// The fixture: namespaces, event manager, event log at level 3.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        static log_queue_callbacks_t callbacks = LogHost::callbacks();
        ASSERT_TRUE(log_queue_init(&callbacks));
        ASSERT_TRUE(log_system_init(elog::formats_table_eng(), 3, nullptr));
        LogHost::take();
        ASSERT_EQ(InitReactor(), 0);
        reactor_ = true;
    }
    void TearDown() override {
        if (reactor_) FreeReactor();
        for (const char* side : {"a", "b"})
            if (made_) kt::shell("ip netns del " + ns(side) + " 2>/dev/null; true");
        log_queue_fini();
        log_system_fini();
        LogHost::clear();
    }

    // Root only; false with the reason recorded as a skip message.
    bool MakeNamespaces(std::string* why) {
        if (!kt::isRoot()) {
            *why = "needs root for network namespaces";
            return false;
        }
        if (!kt::haveProgram("ip")) {
            *why = "needs ip (iproute2)";
            return false;
        }
        std::string cmd;
        for (const char* side : {"a", "b"})
            cmd += "ip netns del " + ns(side) + " 2>/dev/null; ip netns add " + ns(side) + " && ip -n " + ns(side) +
                   " link set lo up && ip netns exec " + ns(side) +
                   " sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 && ";
        for (int link : {1, 2}) {
            const std::string l = std::to_string(link);
            cmd += "ip -n " + ns("a") + " link add " + dev("a", link) + " type veth peer name " + dev("b", link) +
                   " netns " + ns("b") + " && ip -n " + ns("a") + " addr add 10.1." + l + ".1/24 dev " +
                   dev("a", link) + " && ip -n " + ns("b") + " addr add 10.1." + l + ".2/24 dev " + dev("b", link) +
                   " && ip -n " + ns("a") + " link set " + dev("a", link) + " up && ip -n " + ns("b") + " link set " +
                   dev("b", link) + " up && ";
        }
        cmd += "true";
        made_ = true;
        const kt::CommandResult r = kt::shell("( " + cmd + " ) 2>&1");
        if (r.status != 0) *why = "cannot make the namespaces: " + r.output;
        return r.status == 0;
    }

    std::string ns(const std::string& side) const { return "hatr" + std::to_string(getpid()) + side; }
    std::string dev(const std::string& side, int link) const {
        return "hatr" + std::to_string(getpid()) + side + std::to_string(link);
    }

    // Runs fn with the calling thread in the namespace: the sockets it makes
    // (and the receiver thread it starts) live there.
    template <class F>
    void In(const std::string& side, F fn) {
        const int home = ::open("/proc/thread-self/ns/net", O_RDONLY);
        const int there = ::open(("/run/netns/" + ns(side)).c_str(), O_RDONLY);
        ASSERT_GE(home, 0);
        ASSERT_GE(there, 0);
        ASSERT_EQ(setns(there, CLONE_NEWNET), 0);
        fn();
        EXPECT_EQ(setns(home, CLONE_NEWNET), 0);
        ::close(there);
        ::close(home);
    }

    kt::CommandResult Shell(const std::string& side, const std::string& cmd) {
        return kt::shell("ip netns exec " + ns(side) + " " + cmd + " 2>&1");
    }

    // The peer sends the datagrams (a JSON list, see seal_peer.py) from bind.
    void PeerSend(const std::string& bind, const std::string& to, const std::string& datagrams) {
        const kt::CommandResult r = kt::run({"ip", "netns", "exec", ns("b"), "/usr/bin/python3", SEAL_PEER, "send",
                                             "--bind", bind, "--to", to, "--port", std::to_string(kPort)},
                                            datagrams);
        ASSERT_EQ(r.status, 0) << r.output;
    }

    std::vector<Logged> TakeLog() {
        for (Logged& l : LogHost::take()) log_.push_back(std::move(l));
        return log_;
    }
    std::vector<std::string> Texts(unsigned id) {
        std::vector<std::string> out;
        for (const Logged& l : TakeLog())
            if (l.id == id) out.push_back(l.text);
        return out;
    }
    // The descriptors "[#n]" of the texts of one id, in order.
    std::vector<int> Descriptors(unsigned id) {
        std::vector<int> out;
        static const std::regex fd("\\[#(\\d+)\\]");
        for (const std::string& t : Texts(id)) {
            std::smatch m;
            if (std::regex_search(t, m, fd)) out.push_back(std::stoi(m[1]));
        }
        return out;
    }

    bool reactor_ = false;
    bool made_ = false;
    std::vector<Logged> log_;
};

// The peer receiving in namespace b: started, then read line by line.
class PeerRecv {
public:
    PeerRecv(const std::string& ns, const std::string& args) {
        pipe_ = popen(("ip netns exec " + ns + " /usr/bin/python3 " + std::string(SEAL_PEER) + " recv --port " +
                       std::to_string(kPort) + " " + args + " 2>&1")
                          .c_str(),
                      "r");
    }
    ~PeerRecv() {
        if (pipe_) pclose(pipe_);
    }
    bool ready() { return line().rfind("ready", 0) == 0; }
    // The next line ("" at the end: the peer's 60-second read time-out ends it).
    std::string line() {
        char buffer[65536];
        if (!pipe_ || !fgets(buffer, sizeof buffer, pipe_)) return "";
        return buffer;
    }

private:
    FILE* pipe_ = nullptr;
};

// One field of the peer's JSON line: its text, "null" for none.
inline std::string field(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\": ";
    size_t at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    if (line.compare(at, 4, "null") == 0) return "null";
    if (line[at] == '"') {
        const size_t end = line.find('"', at + 1);
        return line.substr(at + 1, end - at - 1);
    }
    const size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace hatr
