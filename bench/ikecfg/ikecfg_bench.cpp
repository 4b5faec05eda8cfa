// The address server's lease store under churn: a /16 pool filled to 50 %
// or 99 % by allocated leases, then 10,000 working peers (shared out among
// the threads) each
// releasing its address while a new identity asks for one (the release and
// the search of the walk), with IKECFG_MOST_UNUSED on and off, on 1 and 8
// threads. Beside it, meanwhile, a thread looks client addresses up
// (lookups/s) and, in the runs with a listing, another one lists every
// lease the way module 22 does (the idref list, then each record); the
// same inserts and erases in a bare std::map show what the tables alone cost.
// The machine is named in the context (CPUs and one openssl speed line).
//
// Figures of one run (Release), on a machine of 15 CPUs shared with other
// builds (load 1.3 to 6; AES-128-GCM 2.94 GB/s by openssl speed, 16 KiB);
// allocations plus releases per second, all threads together, and the
// lookups per second of the thread beside:
//                          1 thread                  8 threads
//   most unused, fill      ops/s     lookups/s       ops/s     lookups/s
//   off, 50 %              345k      856k            597k      434k
//   on,  50 %              381k      1.39M           539k      448k
//   off, 99 %              21.6k     1.35M           45.6k     160k
//   on,  99 %              210       36k             440       31k
// With a module 22 listing running beside (27 listings/s of 42.8k leases
// at 50 %, 3.4 at 99 %): 335k, 281k, 34k and 724 ops/s on one thread. One
// listing of 10,000 leases takes 0.87 ms (11.5M records/s). A bare std::map
// does the same erase and insert at 13.3M ops/s (50 %) and 11.8M (99 %).
// The walk is the cost at 99 %: with most unused on and no free address
// left, every new peer walks the whole range for the address released
// longest ago (65k entries), and the lease lock is held meanwhile, which the
// lookups beside feel; with it off it walks down to the highest hole a
// release left. Runs on this loaded machine vary by a factor of two to three
// for the 99 % rows.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/machine.h"
#include "ikecfg/lp_cfg_ikecfg_server.h"
#include "lease_bench.h"
#include "policy/lp_cfg.h"
#include "settingstore/server.h"

namespace {

using ikbench::ask;
using ikbench::kPoolSize;
using ikbench::release;
constexpr int kWorking = 10000;  // working peers, shared out among the threads, one round each

// Identity references: background peers, the working peers of each thread,
// and the new identities each thread brings in (odd, as the engine's are).
uint64_t background(uint32_t i) { return (uint64_t)1 << 40 | (uint64_t)i << 1 | 1; }
uint64_t working(int thread, int i) { return (uint64_t)2 << 40 | (uint64_t)thread << 24 | (uint64_t)i << 1 | 1; }
uint64_t incoming(int thread, int i) { return (uint64_t)3 << 40 | (uint64_t)thread << 24 | (uint64_t)i << 1 | 1; }

// What runs beside the measured threads until `stop`.
struct Beside {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> lookups{0}, listings{0};
    std::vector<std::thread> threads;
    std::chrono::steady_clock::time_point start;
};
Beside* g_beside = nullptr;

void start_beside(bool listing) {
    g_beside = new Beside;
    g_beside->start = std::chrono::steady_clock::now();
    g_beside->threads.emplace_back([] {
        uint32_t i = 0;
        uint64_t sum = 0;
        while (!g_beside->stop) {
            sum += LPCFG::ike_cfg_server_instance()->get_client_addr(working(0, (int)(i++ % kWorking)),
                                                                     IPSEC_RULE_ID_INVALID, nullptr);
            ++g_beside->lookups;
        }
        benchmark::DoNotOptimize(sum);
    });
    if (listing)
        g_beside->threads.emplace_back([] {
            uint32_t sum = 0;
            while (!g_beside->stop) {
                std::vector<uint64_t> idrefs;
                LPCFG::ike_cfg_server_mon_list_params(idrefs);
                for (uint64_t idref : idrefs)
                    (void)LPCFG::ike_cfg_server_mon_access_param(  // gone meanwhile: skipped, as module 22 does
                        idref, [](void* c, const ikecfg_params_info_t& l) { *static_cast<uint32_t*>(c) += l.ip; },
                        &sum);
                ++g_beside->listings;
            }
            benchmark::DoNotOptimize(sum);
        });
}

void stop_beside(benchmark::State& state) {
    g_beside->stop = true;
    for (std::thread& t : g_beside->threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_beside->start).count();
    state.counters["lookups/s"] = (double)g_beside->lookups / seconds;
    if (g_beside->threads.size() > 1) state.counters["listings/s"] = (double)g_beside->listings / seconds;
    delete g_beside;
    g_beside = nullptr;
}

// Arguments: IKECFG_MOST_UNUSED (0, 1), pool fill in percent, listing beside (0, 1).
void BM_AllocateRelease(benchmark::State& state) {
    const bool most_unused = state.range(0) != 0;
    const uint32_t fill = (uint32_t)((uint64_t)kPoolSize * (uint64_t)state.range(1) / 100);
    const int threads = state.threads();
    const int each = kWorking / threads;
    if (state.thread_index() == 0) {
        (void)ikbench::activate_policy();  // before the clock runs
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
        LPARAMS::server.IKE.IKECFG_MOST_UNUSED.setValue(most_unused);
        lp_ikecfg_server_clearall_passive();
        const uint32_t others = fill - (uint32_t)(threads * each);
        for (uint32_t i = 0; i < others; ++i) ask(background(i));
        for (int t = 0; t < threads; ++t)
            for (int i = 0; i < each; ++i) ask(working(t, i));
        start_beside(state.range(2) != 0);
    }
    const int me = state.thread_index();
    int i = 0;
    for (auto _ : state) {
        release(working(me, i % each));
        ask(incoming(me, i));
        ++i;
    }
    state.counters["ops/s"] = benchmark::Counter(2.0 * (double)i, benchmark::Counter::kIsRate);
    if (me == 0) {
        stop_beside(state);
        std::vector<uint64_t> idrefs;
        LPCFG::ike_cfg_server_mon_list_params(idrefs);
        state.counters["leases"] = (double)idrefs.size();
        lp_ikecfg_server_clearall_passive();
    }
}

// One listing of 10,000 leases as module 22 makes it: the idref list, then
// each record read under the lock.
void BM_Module22Listing(benchmark::State& state) {
    (void)ikbench::activate_policy();  // before the clock runs
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
    lp_ikecfg_server_clearall_passive();
    for (int i = 0; i < kWorking; ++i) ask(working(0, i));
    uint32_t sum = 0;
    for (auto _ : state) {
        std::vector<uint64_t> idrefs;
        LPCFG::ike_cfg_server_mon_list_params(idrefs);
        for (uint64_t idref : idrefs)
            (void)LPCFG::ike_cfg_server_mon_access_param(  // all present: nothing changes them here
                idref, [](void* c, const ikecfg_params_info_t& l) { *static_cast<uint32_t*>(c) += l.ip; }, &sum);
    }
    benchmark::DoNotOptimize(sum);
    state.counters["records/s"] =
        benchmark::Counter((double)state.iterations() * kWorking, benchmark::Counter::kIsRate);
    lp_ikecfg_server_clearall_passive();
}

// The same addresses into and out of a bare ordered map, the shape of the
// address table: the working peers' addresses erased, the next free ones inserted.
void BM_StdMapInsertErase(benchmark::State& state) {
    const uint32_t fill = (uint32_t)((uint64_t)kPoolSize * (uint64_t)state.range(0) / 100);
    const uint32_t first = 0x0A010001;
    std::map<uint32_t, void*> addrs;
    for (uint32_t i = 0; i < fill; ++i) addrs.emplace(first + i, nullptr);
    uint32_t next = first + fill;
    int i = 0;
    for (auto _ : state) {
        addrs.erase(first + fill - kWorking + (uint32_t)(i % kWorking));
        addrs.emplace(next++, nullptr);
        ++i;
    }
    state.counters["ops/s"] = benchmark::Counter(2.0 * (double)i, benchmark::Counter::kIsRate);
}

}  // namespace

// Each thread runs one round over its share of the working peers.
BENCHMARK(BM_AllocateRelease)
    ->ArgsProduct({{0, 1}, {50, 99}, {0, 1}})
    ->Iterations(kWorking)
    ->Threads(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_AllocateRelease)
    ->ArgsProduct({{0, 1}, {50, 99}, {0, 1}})
    ->Iterations(kWorking / 8)
    ->Threads(8)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Module22Listing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapInsertErase)->Arg(50)->Arg(99)->Iterations(kWorking)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return bench::runWithMachineContext(argc, argv); }
