// Datagrams per second delivered to callbacks from one and from four sending
// threads over loopback, queued events per second through EM_PutEventEx, and,
// as the yardstick, a plain recvfrom loop on one socket fed the same way.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "reactor.h"

namespace {

constexpr int kBatch = 2000;
constexpr size_t kDatagram = 200;  // about an IKE message
constexpr int kRecvBuf = 30719;    // what the pool sets on its sockets

std::atomic<uint64_t> g_delivered{0};

void onDatagram(const _em_dest_t* event) {
    EM_FreeData(static_cast<udp_task*>(event->data)->buffer);
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}

void onEvent(const _em_dest_t*) { g_delivered.fetch_add(1, std::memory_order_relaxed); }

// Threads that send datagrams to a loopback port as fast as they can; the
// receiver's rate is what is measured, the rest is dropped by the kernel.
class Senders {
public:
    Senders(uint16_t port, int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this, port] { run(port); });
    }
    ~Senders() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }

private:
    void run(uint16_t port) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = port;
        char payload[kDatagram] = {};
        while (!stop_) sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(fd);
    }
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Waits until the deliveries reach `target`; false after five seconds without progress.
bool awaitDeliveriesUntil(uint64_t target) {
    uint64_t last = g_delivered.load();
    auto lastProgress = std::chrono::steady_clock::now();
    while (true) {
        const uint64_t now = g_delivered.load(std::memory_order_relaxed);
        if (now >= target) return true;
        if (now != last) {
            last = now;
            lastProgress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(5)) {
            return false;
        }
        std::this_thread::yield();
    }
}

bool awaitDeliveries(uint64_t count) { return awaitDeliveriesUntil(g_delivered.load() + count); }

void BM_PlainRecvfrom(benchmark::State& state) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kRecvBuf, sizeof kRecvBuf);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    Senders senders(local.sin_port, static_cast<int>(state.range(0)));
    char buf[2048];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen) < 0) {
                state.SkipWithError("no datagrams");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    close(fd);
}

void BM_ReactorDatagrams(benchmark::State& state) {
    if (InitReactor() != 0) {
        state.SkipWithError("event manager did not start");
        return;
    }
    const int slot = EM_SocketAddUdp(0, htonl(INADDR_LOOPBACK), 0, onDatagram);
    {
        Senders senders(static_cast<uint16_t>(EM_GetLocalPort(slot)), static_cast<int>(state.range(0)));
        // The first delivery starts the senders' stream: timing begins after it.
        if (!awaitDeliveries(1)) state.SkipWithError("no datagrams");
        for (auto _ : state) {
            if (!awaitDeliveries(kBatch)) {
                state.SkipWithError("deliveries stopped");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    FreeReactor();
}

// A socket added while the worker waits: the time until its first datagram
// is handled (the worker used to watch it only after its wait ran out).
void BM_FirstDatagramOfANewSocket(benchmark::State& state) {
    if (InitReactor() != 0) {
        state.SkipWithError("event manager did not start");
        return;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    char payload[kDatagram] = {};
    for (auto _ : state) {
        const int slot = EM_SocketAddUdp(0, htonl(INADDR_LOOPBACK), 0, onDatagram);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = static_cast<uint16_t>(EM_GetLocalPort(slot));
        const uint64_t target = g_delivered.load() + 1;
        sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        const bool delivered = awaitDeliveriesUntil(target);
        EM_SocketDel(slot);
        if (!delivered) {
            state.SkipWithError("the datagram never came");
            break;
        }
    }
    close(fd);
    FreeReactor();
}

void BM_QueuedEvents(benchmark::State& state) {
    if (InitReactor() != 0) {
        state.SkipWithError("event manager did not start");
        return;
    }
    if (!EM_AddEntryPoint(7, onEvent)) {
        state.SkipWithError("entry point refused");
        FreeReactor();
        return;
    }
    for (auto _ : state) {
        const uint64_t target = g_delivered.load() + kBatch;
        bool queued = true;  // without a limit only a closing pool refuses
        for (int i = 0; i < kBatch && queued; ++i) queued = EM_PutEventEx(0, 1, 7, i, nullptr);
        if (!queued || !awaitDeliveriesUntil(target)) {
            state.SkipWithError("events stopped");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    FreeReactor();
}

}  // namespace

BENCHMARK(BM_PlainRecvfrom)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_ReactorDatagrams)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_FirstDatagramOfANewSocket)->UseRealTime();
BENCHMARK(BM_QueuedEvents)->UseRealTime();

BENCHMARK_MAIN();
