// Network namespaces joined by veth pairs, named by this test process and
// removed however the test ends; the module host started inside one of them;
// and calls into the module over its device.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kdev/kdev.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "pktcore/kapi_ioctl.h"
#include "pktcore/mod_serial.h"

namespace nt {

inline const std::string& pidTag() {
    static const std::string tag = std::to_string(getpid());
    return tag;
}

// Namespaces <prefix><pid><name> and the links between them; up is false
// (with why) where namespaces or veth pairs are refused.
class Namespaces {
public:
    explicit Namespaces(const std::string& prefix) : prefix_(prefix) {}
    ~Namespaces() {
        for (const auto& ns : made_) kt::shell("ip netns del " + ns + " 2>/dev/null; true");
    }
    std::string name(const std::string& short_name) const { return prefix_ + pidTag() + short_name; }
    // A namespace of that name already there is a leftover of an earlier
    // process that had our PID and was killed before its cleanup.
    bool add(const std::string& short_name) {
        const std::string ns = name(short_name);
        return step("ip netns del " + ns + " 2>/dev/null; ip netns add " + ns + " && ip -n " + ns + " link set lo up",
                    ns);
    }
    // A veth pair from namespace a (address addr_a, MAC mac_a) to b; the
    // interfaces are named <a><b> and <b><a> with the pid in between.
    bool link(const std::string& a, const std::string& addr_a, const std::string& b, const std::string& addr_b,
              const std::string& mac_a = "", const std::string& mac_b = "") {
        std::string ia = dev(a, b), ib = dev(b, a);
        // Made inside the namespaces, the pair takes their own small interface
        // indexes, not the host's, which grow with every device a busy machine
        // has made and would pass the module's action map.
        std::string cmd = "ip -n " + name(a) + " link add " + ia + " type veth peer name " + ib + " netns " + name(b) +
                          " && ip -n " + name(a) + " addr add " + addr_a + " dev " + ia + " && ip -n " + name(b) +
                          " addr add " + addr_b + " dev " + ib;
        if (!mac_a.empty()) cmd += " && ip -n " + name(a) + " link set " + ia + " address " + mac_a;
        if (!mac_b.empty()) cmd += " && ip -n " + name(b) + " link set " + ib + " address " + mac_b;
        cmd += " && ip -n " + name(a) + " link set " + ia + " up && ip -n " + name(b) + " link set " + ib + " up";
        return step(cmd, "");
    }
    // The interface in namespace a that leads to b.
    std::string dev(const std::string& a, const std::string& b) const { return "pk" + pidTag() + a + b; }
    bool run(const std::string& short_name, const std::string& cmd) { return step(in(short_name, cmd), ""); }
    kt::CommandResult shell(const std::string& short_name, const std::string& cmd) {
        return kt::shell(in(short_name, cmd));
    }
    std::string in(const std::string& short_name, const std::string& cmd) const {
        return "ip netns exec " + name(short_name) + " " + cmd;
    }
    const std::string& why() const { return why_; }

private:
    bool step(const std::string& cmd, const std::string& made) {
        auto r = kt::shell("( " + cmd + " ) 2>&1");
        if (!made.empty() && r.status == 0) made_.push_back(made);
        if (r.status != 0) why_ = cmd + ": " + r.output;
        return r.status == 0;
    }
    std::string prefix_;
    std::vector<std::string> made_;
    std::string why_;
};

// Runs fn on a thread that lives in the namespace (its sockets are made there).
template <class F>
void inNamespace(const std::string& ns, F fn) {
    std::thread t([&] {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << "cannot enter " << ns;
            return;
        }
        ::close(fd);
        fn();
    });
    t.join();
}

// The module host in a namespace (none: this one), its standard error kept
// in a log file; env ("NAME=value") is added to its environment (a root of
// its own gives it its own device).
class Host {
public:
    Host(const std::string& ns, std::vector<std::string> args, const std::string& log_name = "host.log",
         const std::vector<std::string>& env = {}) {
        log_ = kt::testRoot() + "/" + log_name;
        // Emptied before the host starts, so that an earlier host's lines are not taken for its own.
        int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fd, 2);
            std::vector<std::string> all{"ip", "netns", "exec", ns, program(args)};
            if (ns.empty()) all = {program(args)};
            if (!env.empty()) {
                all.insert(all.end() - 1, "env");
                all.insert(all.end() - 1, env.begin(), env.end());
            }
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& s : all) argv.push_back(&s[0]);
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (fd >= 0) ::close(fd);
    }
    ~Host() { stop(); }
    // The dispatcher's test modes are the tests' host's alone.
    static std::string program(const std::vector<std::string>& args) {
#ifdef PKTCORE_TEST_HOST_BIN
        for (const auto& a : args)
            if (a.rfind("--test-dispatch=", 0) == 0) return PKTCORE_TEST_HOST_BIN;
#else
        (void)args;
#endif
        return PKTCORE_BIN;
    }
    // True once the host logged text; false when it exited without.
    bool waitFor(const std::string& text) {
        kt::eventually([&] { return log().find(text) != std::string::npos || !running(); });
        return log().find(text) != std::string::npos;
    }
    // False once the host has exited (its status is then kept for stop).
    bool running() {
        int status;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = status;
            pid_ = -1;
        }
        return pid_ > 0;
    }
    int stop(int sig = SIGTERM) {
        if (pid_ > 0) {
            kill(pid_, sig);
            waitpid(pid_, &exited_, 0);
            pid_ = -1;
        }
        return exited_;
    }
    std::string log() const { return kt::readFile(log_); }

private:
    pid_t pid_ = -1;
    int exited_ = -1;
    std::string log_;
};

// A call of a kernel module's procedure (its position) over the device: the answer, or empty with ok false.
inline std::vector<uint8_t> callKernel(int fd, const char* module, const std::vector<uint8_t>& in, uint32_t capacity,
                                       bool* ok, uint32_t proc = 0) {
    *ok = false;
    std::vector<uint8_t> blk(12 + 0xFFF8, 0);
    size_t n = strlen(module) + 1;
    ki_store_le32(blk.data(), PROC_LINK_FETCH);
    ki_store_le32(blk.data() + 4, static_cast<uint32_t>(n));
    ki_store_le32(blk.data() + 8, 0xFFF8);
    memcpy(blk.data() + 12, module, n);
    if (kdev_ioctl(fd, KAPI_IOCTL_CALL, reinterpret_cast<unsigned long>(blk.data())) != 0) return {};
    const uint8_t* cur = blk.data() + 4;
    imported_mod_info_t* im = import_mod_info(&cur, blk.data() + 4 + ki_load_le32(blk.data()));
    if (!im) return {};
    uint32_t word = im->id | proc << 16;
    free_imported_mod_info(im);
    capacity = std::max<uint32_t>(capacity, static_cast<uint32_t>(in.size()));  // the input shares the area
    std::vector<uint8_t> ask(12 + capacity + 8, 0);
    ki_store_le32(ask.data(), word);
    ki_store_le32(ask.data() + 4, static_cast<uint32_t>(in.size()));
    ki_store_le32(ask.data() + 8, capacity);
    if (!in.empty()) memcpy(ask.data() + 12, in.data(), in.size());
    if (kdev_ioctl(fd, KAPI_IOCTL_CALL, reinterpret_cast<unsigned long>(ask.data())) != 0) return {};
    *ok = true;
    uint32_t len = ki_load_le32(ask.data());
    return std::vector<uint8_t>(ask.begin() + 4, ask.begin() + 4 + len);
}

// Counter index of the dispatcher statistics block (u64 each).
inline uint64_t counter(const std::vector<uint8_t>& block, int index) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | block[8 * index + static_cast<size_t>(i)];
    return v;
}

// The rules of the host in a namespace, from every chain it uses.
inline std::string hostRules(Namespaces& net, const std::string& ns) {
    return net.shell(ns, "iptables -S -t raw").output + net.shell(ns, "iptables -S -t mangle").output;
}

inline int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// An interface table of one captured interface with its address.
inline std::vector<uint8_t> capturedInterfaceTable(const std::string& name, const std::array<uint8_t, 4>& addr) {
    std::vector<uint8_t> b(4 + 4 + 4 + 4 + name.size() + 1);
    ki_store_le32(b.data(), 1);
    ki_store_le32(b.data() + 4, 1);
    memcpy(b.data() + 8, addr.data(), 4);
    ki_store_le32(b.data() + 12, static_cast<uint32_t>(name.size()));
    memcpy(b.data() + 16, name.data(), name.size());
    b.back() = 0;  // captured
    return b;
}

// A load request of a pass filter over everything with the procedure list
// given (entries "name<options>", each followed by a NUL).
inline std::vector<uint8_t> passFilterWithProcs(const std::string& filter_name, const std::string& procs) {
    std::vector<uint8_t> b;
    auto u32 = [&](uint32_t v) {
        b.resize(b.size() + 4);
        ki_store_le32(&b[b.size() - 4], v);
    };
    b.push_back(0);
    u32(1);
    u32(0);
    u32(0x2);        // carries procedures
    b.push_back(2);  // pass
    b.push_back(0);
    u32(2);
    u32(1);
    for (int i = 0; i < 2; i++) {
        u32(0);
        u32(0);
        u32(0xFFFFFFFFu);
        u32(0xFFFFFFFFu);
    }
    b.push_back(0);
    b.push_back(0);
    u32(static_cast<uint32_t>(filter_name.size()));
    for (char c : filter_name) b.push_back(static_cast<uint8_t>(c));
    b.push_back(1);
    u32(static_cast<uint32_t>(procs.size()));
    for (char c : procs) b.push_back(static_cast<uint8_t>(c));
    return b;
}

// The module's device opened as the daemon's writer, closed with this.
struct Writer {
    int fd = -1;
    bool open() {
        char path[512];
        if (!kdev_device_path("pktcore", path, sizeof path)) return false;
        fd = kdev_open(path, O_WRONLY);
        return fd >= 0 && kdev_ioctl(fd, KAPI_IOCTL_OPEN_WRITER, static_cast<unsigned long>(fd)) == 0;
    }
    ~Writer() {
        if (fd >= 0) kdev_close(fd);
    }
};

}  // namespace nt
