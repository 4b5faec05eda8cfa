// The filter lookup's cost per packet with 10, 1k and 100k filters, on a
// hash-cache hit and on a miss (the walk, with the cache entry it makes),
// through a selector group of dynamic filters, and the cache hit rate while
// new connections (dynamic filters, each invalidating the cache) arrive at
// 10k per second beside the packets of established ones.
//   build/<dir>/bin/pktcore_filt_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/filt.h"
#include "pktcore/filt_chan.h"
#include "pktcore/filt_lookup.h"
#include "pktcore/filth.h"
#include "pktcore/pcap.h"
#include "pktcore/pktcore.h"

namespace {

struct Module {
    Module() {
        ki_set_log_sink([](int, const char*, void*) {}, nullptr);
        init_module();
        filt_db_set_eviction_threshold(0xFFFFFFFFu);
    }
    ~Module() {
        cleanup_module();
        pktcore_params_reset();
    }
};

_sel_range range(uint32_t lo_addr, uint32_t hi_addr, uint32_t lo_pp, uint32_t hi_pp) {
    _sel_range r;
    r.low = {lo_addr, lo_pp};
    r.high = {hi_addr, hi_pp};
    return r;
}
const uint32_t kTcp = 6u << 24;

// n static pass filters, each for TCP from one remote address 10.x; the one
// for 10.0.0.1 is loaded first, so that the walk finds it last.
filt_t* loadStatics(uint32_t n) {
    filt_t* first = nullptr;
    for (uint32_t i = 0; i < n; i++) {
        sfilt_t* f = filt_alloc_sfilter(2, FILT_ACTION_PASS, 0, 0, 0, "b", 1);
        f->f.handle[0] = i + 1;
        f->sel->split = 1;
        f->sel->ranges[0] = range(0x0A000001u + i, 0x0A000001u + i, kTcp, kTcp | 0xFFFFFFu);
        f->sel->ranges[1] = range(0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu);
        filt_push_static_filter(f, FILT_KIND_ORDINARY, nullptr);
        if (!first) first = &f->f;
    }
    return first;
}

_kpair_sel sel(uint32_t raddr, uint32_t lport) {
    _kpair_sel s;
    s.remote_addr = raddr;
    s.remote_pp = kTcp | 80;
    s.local_addr = 0xC0A80105u;
    s.local_pp = kTcp | lport;
    return s;
}

// A dynamic filter for one connection under parent, as the engine makes one.
filt_t* pushConnection(filt_t* parent, const _kpair_sel& s) {
    dfilt_t* d = filt_alloc_dfilter(parent->action, 0, 0, 1);
    if (!d) return nullptr;
    filt_get(parent);
    d->parent = parent;
    d->root = filt_root(parent);
    d->sel.exact[0] = d->sel.exact[1] = s;
    KI_ATOMIC_SET(&d->expiry, ki_kgetseconds() + 3600);
    KI_ATOMIC_SET(&d->f.refs, 3);
    dyn_info_event_t* ev = alloc_dyn_filt_info_event(d, 1);
    filt_t* got = filt_push_dynamic_filter(d, nullptr, ev, 0, 0);
    if (got != &d->f) {
        free_dyn_filt_info_event(ev);
        filt_destroy_fields_and_free(&d->f);
    }
    return got;
}

filt_t* lookup(pcap_head_t* head, const _kpair_sel& s) {
    uint32_t state = 1;
    _kpair_sel inner{};
    int im = 0;
    filt_t* f = filt_table_lookup(head, nullptr, &s, &state, &inner, &im);
    if (f) filt_put(f);
    return f;
}

void BM_LookupCacheHit(benchmark::State& state) {
    Module m;
    loadStatics(static_cast<uint32_t>(state.range(0)));
    pcap_head_t head{};
    head.index = 2;
    head.flags = PCAP_F_INBOUND;
    const _kpair_sel s = sel(0x0A000001u, 1025);
    lookup(&head, s);
    for (auto _ : state) benchmark::DoNotOptimize(lookup(&head, s));
    state.SetItemsProcessed(state.iterations());
}

// Every lookup misses: the cache is invalidated first (one increment), so
// the walk runs to the filter at the end of the list and makes its entry.
void BM_LookupCacheMiss(benchmark::State& state) {
    Module m;
    loadStatics(static_cast<uint32_t>(state.range(0)));
    pcap_head_t head{};
    head.index = 2;
    head.flags = PCAP_F_INBOUND;
    const _kpair_sel s = sel(0x0A000001u, 1025);
    for (auto _ : state) {
        filth_table_invalidate();
        benchmark::DoNotOptimize(lookup(&head, s));
    }
    state.SetItemsProcessed(state.iterations());
}

// A miss on an established connection among n dynamic filters: one group search.
void BM_LookupDynamicMiss(benchmark::State& state) {
    Module m;
    filt_t* parent = loadStatics(1);
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    for (uint32_t i = 0; i < n; i++) pushConnection(parent, sel(0x0A000001u + i / 60000, 1024 + i % 60000));
    pcap_head_t head{};
    head.index = 2;
    head.flags = PCAP_F_INBOUND;
    uint32_t i = 0;
    for (auto _ : state) {
        filth_table_invalidate();
        uint32_t c = i++ % n;
        benchmark::DoNotOptimize(lookup(&head, sel(0x0A000001u + c / 60000, 1024 + c % 60000)));
    }
    state.SetItemsProcessed(state.iterations());
}

// Packets of range(1) established connections at range(0) packets per
// second, and range(2) new connections per second, interleaved in virtual
// time (a new connection every pps / new packets). The hit rate and the mean
// time per lookup (pushes excluded) are reported; with no new connections
// the cache is never invalidated.
void BM_HitRateUnderNewConnections(benchmark::State& state) {
    Module m;
    filt_t* parent = loadStatics(100);
    const uint32_t pps = static_cast<uint32_t>(state.range(0));
    const uint32_t flows = static_cast<uint32_t>(state.range(1));
    const uint32_t new_per_second = static_cast<uint32_t>(state.range(2));
    for (uint32_t i = 0; i < flows; i++) pushConnection(parent, sel(0x0B000001u, 1024 + i));
    pcap_head_t head{};
    head.index = 2;
    head.flags = PCAP_F_INBOUND;
    const uint32_t between = new_per_second ? pps / new_per_second : 100;  // packets between two new connections
    uint32_t fresh = 0, flow = 0;
    uint8_t before[FILTH_STATS_SIZE], after[FILTH_STATS_SIZE];
    filth_stats_get(before);
    uint64_t lookups = 0;
    double lookup_ns = 0, push_ns = 0;
    uint64_t pushes = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (new_per_second) {
            pushConnection(parent, sel(0x0C000000u + fresh / 60000, 1024 + fresh % 60000));
            fresh++;
            pushes++;
        }
        auto t1 = std::chrono::steady_clock::now();
        for (uint32_t k = 0; k < between; k++) {
            benchmark::DoNotOptimize(lookup(&head, sel(0x0B000001u, 1024 + flow)));
            flow = (flow + 7) % flows;
        }
        auto t2 = std::chrono::steady_clock::now();
        push_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        lookup_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        lookups += between;
    }
    filth_stats_get(after);
    auto delta = [&](size_t off) {
        return static_cast<double>(ki_load_le32(after + off) - ki_load_le32(before + off));
    };
    double hits = delta(88), stale = delta(96), misses = delta(104);
    state.counters["hit_rate"] = hits / (hits + stale + misses);
    state.counters["ns_per_lookup"] = lookups ? lookup_ns / static_cast<double>(lookups) : 0;
    state.counters["ns_per_new_connection"] = pushes ? push_ns / static_cast<double>(pushes) : 0;
    state.SetItemsProcessed(static_cast<int64_t>(lookups));
}

}  // namespace

BENCHMARK(BM_LookupCacheHit)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_LookupCacheMiss)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_LookupDynamicMiss)->Arg(1000)->Arg(100000);
BENCHMARK(BM_HitRateUnderNewConnections)
    ->Args({1000000, 1000, 0})
    ->Args({1000000, 1000, 10000})
    ->Args({1000000, 10, 10000})
    ->Args({100000, 10, 10000})
    ->ArgNames({"pps", "flows", "new_per_s"});

BENCHMARK_MAIN();
