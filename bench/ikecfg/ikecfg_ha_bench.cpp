// The answer to a get-all request on an active node: every one of 10,000
// leases sent as message 1 over the cluster transport on the loopback (to a
// socket drained by a thread of its own), with the lease lock held for the
// whole export. Measured in one run: how long the lock is held and how many
// datagrams went out, and the latency of the allocations a peer thread makes
// meanwhile (a release and a new identity's request, as in the store's own
// benchmark), p50 and p99, beside the same allocations with no export.
//
// Figures of three runs (Release, 15 CPUs shared with other builds, load 6
// to 7; AES-128-GCM 2.38 GB/s by openssl speed, 16 KiB): the lock is held
// 60 to 79 ms for 10,000 datagrams (6 to 8 us each, HA::Send's syscall
// mostly); alone an allocation takes 13 to 14 us at p50 and 39 to 53 us at
// p99; during the export the allocation that comes in waits for the whole
// of it (p99 60 to 77 ms) and the few that overlap its ends take 33 to 65
// us. "datagrams" also counts the message 1 of the few allocations made
// between the count and the lock.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/machine.h"
#include "clustersync/clustersync.h"
#include "clustersync/hastatistics.h"
#include "ikecfg/lp_cfg_ikecfg_server.h"
#include "ikecfg/lp_cfg_ikecfg_server_ha.h"
#include "lease_bench.h"
#include "null_engine.h"
#include "policy/lp_cfg.h"
#include "reactor.h"
#include "sadb/sadb_ike_delete.h"
#include "settingstore/server.h"

namespace {

using ikbench::ask;
using ikbench::release;
constexpr int kLeases = 10000;

class NoSadb : public LPSADB::RequestsInterface {
public:
    void ClearIPsecSa() override {}
};

uint64_t held(int i) { return (uint64_t)1 << 40 | (uint64_t)i << 1 | 1; }
uint64_t fresh(uint64_t i) { return (uint64_t)2 << 40 | i << 1 | 1; }

// The other node: a socket on 127.0.0.2 that reads and drops every datagram.
class Sink {
public:
    Sink() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = inet_addr("127.0.0.2");
        int size = 8 << 20;
        (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // best effort: loss is counted anyway
        if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) abort();
        socklen_t length = sizeof at;
        (void)getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
        reader_ = std::thread([this] {
            char data[65536];
            while (!stop_) {
                pollfd ready = {fd_, POLLIN, 0};
                if (poll(&ready, 1, 50) == 1) (void)recv(fd_, data, sizeof data, 0);  // dropped
            }
        });
    }
    ~Sink() {
        stop_ = true;
        reader_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, (size_t)(p * (double)values.size()))];
}

uint64_t sync_sent() {
    HA::stats_lock_t stats;
    return (*stats).ikecfg_sync.sent.messages;
}

void BM_ExportAllBesideAllocations(benchmark::State& state) {
    (void)ikbench::activate_policy();  // before the clock runs
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
    Sink sink;
    NullIkeEngine engine;
    NoSadb sadb;
    if (InitReactor() != 0) {
        state.SkipWithError("no event manager");
        return;
    }
    auto& ha = LPARAMS::server.HA;
    ha.HA_MODE.setValue(HA::HA_MULTICAST);
    ha.MULTICAST_GROUP.setValue("127.0.0.2");
    ha.MULTICAST_PORT.setValue(sink.port());
    ha.KEY.setValue("");
    {
        auto& list = ha.MULTICAST_ADDRS;
        LPARAMS::Server::Param::Lock guard(list);
        LPARAMS::Server::listClear(list);
        LPARAMS::Server::listAdd(list)->setValue("127.0.0.1");
    }
    if (!HA::init(nullptr, &engine, &sadb)) {
        state.SkipWithError("no cluster transport");
        FreeReactor();
        return;
    }
    HA::SetModeActive();
    lp_ikecfg_server_clearall_passive();
    for (int i = 0; i < kLeases; ++i) ask(held(i));

    // Each allocation of the peer thread: when it started and ended.
    using clock = std::chrono::steady_clock;
    struct timed_t {
        clock::time_point start, end;
    };
    std::atomic<bool> stop{false};
    std::vector<timed_t> timed;
    std::vector<double> during, alone;  // microseconds
    uint64_t next = 0;
    auto allocate_once = [&next] {
        const clock::time_point t0 = clock::now();
        release(fresh(next));  // a no-op the first time: one release and one request a round
        ask(fresh(++next));
        return timed_t{t0, clock::now()};
    };
    auto micros = [](const timed_t& t) { return std::chrono::duration<double, std::micro>(t.end - t.start).count(); };
    double held_ms = 0;
    uint64_t sent = 0;
    for (auto _ : state) {
        timed.clear();
        std::atomic<bool> started{false};
        std::thread peer([&] {
            while (!stop) {
                timed.push_back(allocate_once());
                started = true;
            }
        });
        while (!started) std::this_thread::yield();
        const uint64_t before = sync_sent();
        const clock::time_point t0 = clock::now();
        lp_ikecfg_server_ha_export_all_params_();
        const clock::time_point t1 = clock::now();
        // The export's own datagrams, and the few of allocations just before it.
        sent = sync_sent() - before;
        held_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        // Let the peer go on as long again after the export, then stop it.
        while (clock::now() - t1 < t1 - t0) std::this_thread::yield();
        stop = true;
        peer.join();
        stop = false;
        // The allocations that overlapped the export waited for the lease lock.
        during.clear();
        for (const timed_t& t : timed)
            if (t.start < t1 && t.end > t0) during.push_back(micros(t));
    }
    // The same number of allocations (at least 1,000) with no export.
    const size_t rounds = std::max<size_t>(during.size(), 1000);
    for (size_t i = 0; i < rounds; ++i) alone.push_back(micros(allocate_once()));

    state.counters["lock_held_ms"] = held_ms;
    state.counters["datagrams"] = (double)sent;
    state.counters["allocs_during"] = (double)during.size();
    state.counters["p50_us_during"] = percentile(during, 0.50);
    state.counters["p99_us_during"] = percentile(during, 0.99);
    state.counters["p50_us_alone"] = percentile(alone, 0.50);
    state.counters["p99_us_alone"] = percentile(alone, 0.99);

    HA::fini();
    LPARAMS::server.HA.HA_MODE.setValue(HA::HA_DISABLED);
    HA::SetModeSingle();
    FreeReactor();
    lp_ikecfg_server_clearall_passive();
}

}  // namespace

BENCHMARK(BM_ExportAllBesideAllocations)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return bench::runWithMachineContext(argc, argv); }
