// The exchange engine's costs over the test version and the real SA table:
// two-message exchanges between two SAs of this process, in memory (the
// engine's CPU per exchange: walk, form, send, receive, process) and through
// the real IKE sockets on loopback addresses, beside a plain UDP request and
// answer of the same sizes in the same run; the tick with 10,000 half-open
// exchanges retransmitting; datagrams through IkeProcessInMessage for
// malformed and duplicate floods.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_table.h"
#include "ike/ike_ops.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_socket.h"
#include "ike/ike_timer.h"
#include "policy/lp_cfg_services.h"
#include "reactor.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

const uint32_t kLo1 = 0x7F000001, kLo2 = 0x7F000002;

// Exchanges ended, and a wait for the next end.
std::mutex g_endLock;
std::condition_variable g_ended;
uint64_t g_ends = 0;

void ended(bool) {
    std::lock_guard<std::mutex> l(g_endLock);
    ++g_ends;
    g_ended.notify_all();
}

void prepare() {
    host().reset();
    host().record = false;
    ikeSaList.setMode(IKE_MODE_ON);
    ikeSaList.setHaMode(IKE_HA_SINGLE);
    ikeLogger->level = 1;
}

// ---- in memory: datagrams handed from one SA's send to the other's receive ----

struct Wire {
    IkeIpPort local, remote;
    std::vector<uint8_t> bytes;
};
std::deque<Wire> g_wire;
int toWire(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length) {
    g_wire.push_back({local, remote, std::vector<uint8_t>(data, data + length)});
    return 0;
}

void ExchangeInMemory(benchmark::State& state) {
    prepare();
    host().sender = toWire;
    IkeSa* init = newTableSa(false, IkeIpPort(kLo1, 500), IkeIpPort(kLo2, 500), 0);
    const uint64_t ref = init->mySpi;
    ikeSaList.releaseSa(init);
    uint64_t bytes = 0;
    for (auto _ : state) {
        IkeSa* sa = ikeSaList.getSa(ref);
        TableRequest r(ended);
        sa->processEventNR(&r, false);
        ikeSaList.releaseSa(sa);
        while (!g_wire.empty()) {
            Wire w = std::move(g_wire.front());
            g_wire.pop_front();
            bytes += w.bytes.size();
            IkeProcessInMessage(w.remote, w.local, w.bytes.data(), (uint32_t)w.bytes.size());
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes_per_exchange"] = benchmark::Counter((double)bytes / (double)state.iterations());
    destroyTableSas();
    host().reset();
}
BENCHMARK(ExchangeInMemory);

// ---- through the real sockets ----

struct Interfaces : VNetworkInterfacesManager {
    unsigned FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t) override { return names.size(); }
    void GetAllLocalAddresses(std::vector<uint32_t>& out) override { out = {kLo1, kLo2}; }
    uint32_t GetAnyLocalIP() override { return kLo1; }
};

int toSockets(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length) {
    IkeSocketManager* m = ikeSocketManager;
    return m != nullptr && m->SendMessage(remote, local, data, length) ? 0 : -1;
}

// Ports of this process (other runs share the machine).
uint16_t benchPort() { return (uint16_t)(30000 + (getpid() % 5000) * 2); }

void ExchangeOverSockets(benchmark::State& state) {
    prepare();
    auto& ike = LPARAMS::server.IKE;
    const uint16_t port = benchPort();
    ike.IKE_PORT.setValue(port);
    ike.NATT_PORT.setValue((uint16_t)(port + 1));
    if (InitReactor() != 0) {
        state.SkipWithError("the event manager did not start");
        return;
    }
    Interfaces interfaces;
    {
        IkeSocketManager sockets(&interfaces);
        ikeSocketManager = &sockets;
        host().sender = toSockets;
        IkeSa* init = newTableSa(false, IkeIpPort(kLo1, port), IkeIpPort(kLo2, port), 0);
        const uint64_t ref = init->mySpi;
        ikeSaList.releaseSa(init);
        // One exchange runs to its end (through the pool and the sockets).
        auto exchange = [ref] {
            uint64_t before;
            {
                std::lock_guard<std::mutex> l(g_endLock);
                before = g_ends;
            }
            IkeSa* sa = ikeSaList.getSa(ref);
            TableRequest r(ended);
            sa->processEventNR(&r, false);
            ikeSaList.releaseSa(sa);
            std::unique_lock<std::mutex> l(g_endLock);
            return g_ended.wait_for(l, std::chrono::seconds(10), [&] { return g_ends > before; });
        };
        // Not measured: the first makes the responder SA, and the pool's
        // waiting worker watches new sockets only from its next wait.
        exchange();
        for (auto _ : state)
            if (!exchange()) {
                state.SkipWithError("an exchange did not complete");
                break;
            }
        state.SetItemsProcessed(state.iterations());
        destroyTableSas();
        host().sender = nullptr;
        ikeSocketManager = nullptr;
    }
    FreeReactor();
    ike.IKE_PORT.setValue(500);
    ike.NATT_PORT.setValue(4500);
    host().reset();
}
BENCHMARK(ExchangeOverSockets)->MeasureProcessCPUTime()->UseRealTime();

// A plain UDP request of the exchange's request size and its answer of the
// reply's size, between two sockets on the same addresses, a thread answering.
void PlainUdpRoundTrip(benchmark::State& state) {
    const size_t requestSize = 108, replySize = 68;  // the script's request and reply
    const int client = socket(AF_INET, SOCK_DGRAM, 0), server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in c{}, s{};
    c.sin_family = s.sin_family = AF_INET;
    c.sin_addr.s_addr = htonl(kLo1);
    s.sin_addr.s_addr = htonl(kLo2);
    if (bind(client, (sockaddr*)&c, sizeof c) != 0 || bind(server, (sockaddr*)&s, sizeof s) != 0) {
        state.SkipWithError("cannot bind on loopback");
        return;
    }
    socklen_t n = sizeof s;
    getsockname(server, (sockaddr*)&s, &n);
    std::thread answer([&] {
        std::vector<uint8_t> in(2048), out(replySize, 0x22);
        for (;;) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t got = recvfrom(server, in.data(), in.size(), 0, (sockaddr*)&from, &fl);
            if (got <= 1) return;  // the one-byte end mark
            sendto(server, out.data(), out.size(), 0, (sockaddr*)&from, fl);
        }
    });
    std::vector<uint8_t> request(requestSize, 0x11), reply(2048);
    for (auto _ : state) {
        sendto(client, request.data(), request.size(), 0, (sockaddr*)&s, sizeof s);
        recv(client, reply.data(), reply.size(), 0);
    }
    sendto(client, "x", 1, 0, (sockaddr*)&s, sizeof s);
    answer.join();
    close(client);
    close(server);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainUdpRoundTrip)->MeasureProcessCPUTime()->UseRealTime();

// ---- the tick with 10,000 half-open exchanges retransmitting ----

std::atomic<uint64_t> g_sent{0};
int countSent(const IkeIpPort&, const IkeIpPort&, const uint8_t*, uint32_t) {
    ++g_sent;
    return 0;
}

void TickHalfOpen(benchmark::State& state) {
    prepare();
    host().sender = countSent;
    auto& ike = LPARAMS::server.IKE;
    ike.SHORT_EXCHANGE_TIMEOUT.setValue(60);  // none expires within the run
    g_now = 200000;
    ikeSetClock(fakeClock);
    timerService.setBase(g_now - 1);
    const int n = (int)state.range(0);
    for (int i = 0; i < n; ++i) {
        IkeSa* sa = newTableSa(false, IkeIpPort(kLo1, 500), IkeIpPort(0x0A000000u + (uint32_t)i, 500), 0);
        TableRequest r(ended);
        sa->processEventNR(&r, false);
        ikeSaList.releaseSa(sa);
    }
    g_sent = 0;
    for (auto _ : state) {
        ++g_now;
        timerService.tickTimer();
    }
    state.counters["resends_per_tick"] = benchmark::Counter((double)g_sent / (double)state.iterations());
    state.counters["exchanges"] = n;
    destroyTableSas();
    ikeSetClock(nullptr);
    ike.SHORT_EXCHANGE_TIMEOUT.setValue(5);
    host().reset();
}
// 50 seconds: resends at 1, 2, 3, 4, 6, 8, 10, 13, 16, 21, 26, 31, 36, 41, 46.
BENCHMARK(TickHalfOpen)->Arg(10000)->Iterations(50)->Unit(benchmark::kMillisecond);

// ---- floods through IkeProcessInMessage ----

std::vector<uint8_t> header(uint64_t ispi, uint64_t rspi, uint8_t flags, uint32_t mid, uint32_t length) {
    std::vector<uint8_t> h(28, 0);
    memcpy(&h[0], &ispi, 8);  // SPIs in memory order, as the table keeps them
    memcpy(&h[8], &rspi, 8);
    h[17] = 0x20;
    h[18] = 37;
    h[19] = flags;
    ikePut32(&h[20], mid);
    ikePut32(&h[24], length);
    return h;
}

void Flood(benchmark::State& state) {
    prepare();
    host().sender = countSent;
    ikeLogger->level = 2;  // the refusals are formatted as in service
    // A known SA: its peer's datagrams come as responses to nothing it asked.
    IkeSa* sa = newTableSa(false, IkeIpPort(kLo1, 500), IkeIpPort(kLo2, 500), 0x5555555555555555ull);
    const uint64_t spi = sa->mySpi;
    ikeSaList.releaseSa(sa);
    std::vector<std::vector<uint8_t>> grams;
    switch (state.range(0)) {
        case 0:  // malformed: short, bad lengths, bad versions
            for (size_t n = 1; n < 28; ++n) grams.emplace_back(n, (uint8_t)n);
            grams.push_back(header(1, 0, 0x08, 0, 100));
            grams.push_back(header(1, 0, 0x08, 0, 0));
            grams.push_back(header(1, 0, 0x08, 0, 28));
            grams.back()[17] = 0x30;
            break;
        case 1:  // one datagram outside any SA, again and again
            grams.push_back(header(0x1111111111111111ull, 0x2222222222222222ull, 0x08, 5, 28));
            break;
        case 2:  // one datagram to the known SA, again and again
            grams.push_back(header(spi, 0x5555555555555555ull, 0x20, 7, 28));
            break;
    }
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& g = grams[i++ % grams.size()];
        bytes += g.size();
        IkeProcessInMessage(IkeIpPort(kLo1, 500), IkeIpPort(kLo2, 500), g.data(), (uint32_t)g.size());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed((int64_t)bytes);
    destroyTableSas();
    host().reset();
}
BENCHMARK(Flood)->Arg(0)->Arg(1)->Arg(2)->ArgName("kind");  // 0 malformed, 1 outside any SA, 2 to a known SA

}  // namespace

BENCHMARK_MAIN();
