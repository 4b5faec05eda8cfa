// The data path's own cost: packets through capture, ring, worker and release
// with the accept-all dispatcher. With the injection back end (the module's
// cost per packet), and with NFQUEUE on a veth pair between two network
// namespaces against the same path without the module, in the same run
// (root only).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ki/ki.h"
#include "ki/ki_inject.h"
#include "pktcore/pktcore.h"

namespace {

std::vector<uint8_t> udpPacket(uint32_t total) {
    std::vector<uint8_t> p(total, 0x5A);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = 17;
    return p;
}

struct Loaded {
    ki_net_device_t dev{};
    explicit Loaded(int workers) {
        ki_set_log_sink([](int, const char*, void*) {}, nullptr);
        char mask[16];
        snprintf(mask, sizeof mask, "%x", (1u << workers) - 1);
        pktcore_param_set("threads_mask", mask);
        pktcore_param_set("pcap_defcfg", "1");  // capture every interface
        strcpy(dev.name, "eth0");
        dev.ifindex = 2;
        dev.mtu = 1500;
        ki_inject_start();
        ki_inject_keep_outcomes(0);
        init_module();
    }
    ~Loaded() {
        cleanup_module();
        ki_inject_stop();
        pktcore_params_reset();
    }
};

// Throughput: packets kept in flight below the ring size.
void BM_InjectThroughput(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    Loaded mod(static_cast<int>(state.range(1)));
    auto pkt = udpPacket(size);
    uint64_t sent = 0;
    for (auto _ : state) {
        while (ki_inject_in_flight() >= 48) std::this_thread::yield();
        ki_inject_packet(KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, pkt.data(), size, 0, 0x0800, &mod.dev, nullptr, 0);
        sent++;
    }
    ki_inject_wait(static_cast<unsigned>(sent), 10000);
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.SetBytesProcessed(static_cast<int64_t>(sent * size));
}
BENCHMARK(BM_InjectThroughput)->ArgNames({"bytes", "workers"})->Args({64, 1})->Args({1400, 1})->Args({64, 4})->Args({1400, 4})->UseRealTime();

// Added latency: one packet at a time, from the hook to its hand-back.
void BM_InjectLatency(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    Loaded mod(static_cast<int>(state.range(1)));
    auto pkt = udpPacket(size);
    unsigned done = 0;
    for (auto _ : state) {
        ki_inject_packet(KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, pkt.data(), size, 0, 0x0800, &mod.dev, nullptr, 0);
        ki_inject_wait(++done, 1000);
    }
    state.SetItemsProcessed(static_cast<int64_t>(done));
}
BENCHMARK(BM_InjectLatency)
    ->ArgNames({"bytes", "workers"})
    ->Args({64, 1})
    ->Args({1400, 1})
    ->Args({64, 4})
    ->Args({1400, 4})
    ->UseRealTime();

// ---- real traffic on a veth pair ----
struct Veth {
    std::string a, b, va, vb;
    bool up = false;
    pid_t host = -1;
    Veth() {
        std::string id = std::to_string(getpid());
        a = "pkb" + id + "a";
        b = "pkb" + id + "b";
        va = "pb" + id + "a";
        vb = "pb" + id + "b";
        std::string cmd = "ip netns add " + a + " && ip netns add " + b + " && ip link add " + va +
                          " type veth peer name " + vb + " && ip link set " + va + " netns " + a +
                          " && ip link set " + vb + " netns " + b + " && ip -n " + a + " addr add 10.78.0.1/24 dev " +
                          va + " && ip -n " + b + " addr add 10.78.0.2/24 dev " + vb + " && ip -n " + a +
                          " link set " + va + " up && ip -n " + b + " link set " + vb + " up";
        up = geteuid() == 0 && system(cmd.c_str()) == 0;
    }
    ~Veth() {
        stopHost();
        std::string cmd = "ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null";
        if (system(cmd.c_str()) != 0) {
        }
    }
    void startHost() {
        host = fork();
        if (host == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::string q = "--nfqueue=" + std::to_string(2000 + getpid() % 30000);
            execlp("ip", "ip", "netns", "exec", a.c_str(), PKTCORE_BIN, q.c_str(), "pcap_defcfg=1", (char*)nullptr);
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // rules in place
    }
    void stopHost() {
        if (host > 0) {
            kill(host, SIGTERM);
            waitpid(host, nullptr, 0);
            host = -1;
        }
    }
};

// Runs fn in a thread that lives in the named network namespace.
template <class F>
std::thread inNetns(const std::string& ns, F fn) {
    return std::thread([ns, fn] {
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
        close(fd);
        fn();
    });
}

sockaddr_in addr(const char* ip, uint16_t port) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, ip, &s.sin_addr);
    return s;
}

// UDP round trips from one namespace to an echo in the other; arg 1 runs the module host in between.
void BM_VethUdpEcho(benchmark::State& state) {
    Veth net;
    if (!net.up) {
        state.SkipWithError("needs root and ip netns");
        return;
    }
    if (state.range(1)) net.startHost();
    const size_t size = static_cast<size_t>(state.range(0));
    std::atomic<bool> stop{false};
    std::thread echo = inNetns(net.a, [&] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in me = addr("10.78.0.1", 7007);
        bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me);
        timeval tv{0, 100000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[2048];
        while (!stop) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n > 0) sendto(s, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
        close(s);
    });
    int64_t done = 0, lost = 0;
    std::thread client = inNetns(net.b, [&] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        timeval tv{0, 200000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in to = addr("10.78.0.1", 7007);
        std::vector<char> buf(size, 'x');
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto _ : state) {
            sendto(s, buf.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            if (recv(s, buf.data(), size, 0) > 0)
                done++;
            else
                lost++;
        }
        close(s);
    });
    client.join();
    stop = true;
    echo.join();
    state.SetItemsProcessed(done);
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_VethUdpEcho)->ArgNames({"bytes", "module"})->Args({64, 0})->Args({64, 1})->Args({1400, 0})->Args({1400, 1})->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
