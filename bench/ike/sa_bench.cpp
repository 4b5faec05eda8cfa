// The SA core's costs: table lookups of a received message by SPI and of a
// partner by identity and by address with 10, 1k, 10k and 100k SAs, beside
// a std::unordered_map of the same keys under a shared lock in the same run
// (the keys are read from arrays of their own, so neither side pays for the
// harness touching an SA), and beside the floor of taking each SA's own
// lock from a plain array, random and over a hot set of 1000; misses;
// registering and deleting an SA; timers armed and deleted, ticks with 100k
// armed; the run loop uncontended and with 8 posting threads; clearing the
// table of SAs of many peers and of one. 1 and 8 threads where the table is
// shared.
#include <benchmark/benchmark.h>

#include <atomic>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "ike/ike_sa_list.h"
#include "ike/ike_timer.h"
#include "ike_fakes.h"

using namespace ikt;

namespace {

IkeIpPort peerAt(size_t i) { return IkeIpPort(0x0A000000u + (uint32_t)i, 500); }

// A table of n established SAs, each with its own peer address and identity.
struct Table {
    std::vector<FakeSa*> sas;
    std::vector<uint64_t> spis;  // sas[i]'s own SPI, peer and identity reference
    std::vector<IkeIpPort> peers;
    std::vector<uint64_t> ids;
    // The hot set, every n/1000-th SA, with its keys side by side: reading
    // them from the arrays above would touch a page per key at 100k, a cost
    // of the harness and not of either table.
    static constexpr size_t kHot = 1000;
    std::vector<FakeSa*> hotSas;
    std::vector<uint64_t> hotSpis;
    std::vector<IkeIpPort> hotPeers;
    std::unordered_map<uint64_t, FakeSa*> bySpi;
    std::unordered_map<uint64_t, FakeSa*> byId;
    mutable std::shared_mutex mapLock;

    explicit Table(size_t n) {
        host().record = false;  // the fakes keep no journal of millions of calls
        ikeSaList.setMode(IKE_MODE_ON);
        for (size_t i = 0; i < n; ++i) {
            auto* sa = new FakeSa(IKE_VERSION_2, false, peerAt(i), 0, 7);
            ikeSaList.addSa(sa, nullptr, nullptr);
            char id[32];
            const int len = snprintf(id, sizeof id, "peer%zu.example", i);
            sa->peerId(IKE_ID_FQDN, (const uint8_t*)id, (uint16_t)len);
            basekit::ObjectLevelLockable::Lock lock(*sa);
            sa->state = IKE_STATE_ESTABLISHED;
            sas.push_back(sa);
            spis.push_back(sa->mySpi);
            peers.push_back(sa->remote);
            ids.push_back(sa->peerIdent.idref());
            bySpi.emplace(sa->mySpi, sa);
            byId.emplace(ids.back(), sa);
        }
        for (FakeSa* sa : sas) ikeSaList.releaseSa(sa);
        const size_t stride = n >= kHot ? n / kHot : 1;
        for (size_t i = 0; i < kHot && i * stride < n; ++i) {
            hotSas.push_back(sas[i * stride]);
            hotSpis.push_back(spis[i * stride]);
            hotPeers.push_back(peers[i * stride]);
        }
    }
    ~Table() {
        for (FakeSa* sa : sas) {
            IkeSa* held = ikeSaList.getSa(sa->mySpi);
            held->destroy(ikeReason(IKE_DEL_CLEARING));
            ikeSaList.releaseSa(held);
        }
        host().reset();
    }
};

Table* g_table = nullptr;

void setUp(const benchmark::State& state) {
    if (state.thread_index() == 0) g_table = new Table((size_t)state.range(0));
}
void tearDown(const benchmark::State& state) {
    if (state.thread_index() == 0) {
        delete g_table;
        g_table = nullptr;
    }
}

// A pseudo-random index per thread, cheap beside the lookups.
struct Picker {
    uint64_t x;
    explicit Picker(int thread) : x(0x9E3779B97F4A7C15ull * (uint64_t)(thread + 1)) {}
    size_t next(size_t n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return (size_t)(x % n);
    }
};

void LookupBySpi(benchmark::State& state) {
    setUp(state);
    Picker pick(state.thread_index());
    const size_t n = (size_t)state.range(0);
    for (auto _ : state) {
        const size_t i = pick.next(n);
        IkeSa* sa = ikeSaList.getSa(g_table->peers[i], g_table->spis[i], 0, false);
        benchmark::DoNotOptimize(sa);
        ikeSaList.releaseSa(sa);
    }
    tearDown(state);
}

// The same over 1000 SAs spread through the table (every n/1000-th): what
// the table's own structure costs at each size once the SAs looked up are
// in the cache, apart from the memory latency of cold ones.
void LookupBySpiHot(benchmark::State& state) {
    setUp(state);
    Picker pick(state.thread_index());
    for (auto _ : state) {
        const size_t i = pick.next(Table::kHot);
        IkeSa* sa = ikeSaList.getSa(g_table->hotPeers[i], g_table->hotSpis[i], 0, false);
        benchmark::DoNotOptimize(sa);
        ikeSaList.releaseSa(sa);
    }
    tearDown(state);
}

// A received SPI that names no SA (odd: every SA's own SPI has bit 0
// clear): the index alone, one slot line per miss whatever the size.
void LookupBySpiMiss(benchmark::State& state) {
    setUp(state);
    Picker pick(state.thread_index());
    const size_t n = (size_t)state.range(0);
    for (auto _ : state) {
        const size_t i = pick.next(n);
        IkeSa* sa = ikeSaList.getSa(g_table->peers[i], pick.x | 1, 0, false);
        benchmark::DoNotOptimize(sa);
    }
    tearDown(state);
}

// The floor under both: the SA's own lock taken and released, the SA
// picked from a plain array with no index at all. Any table that hands out
// a referenced SA pays this; over 100k cold SAs it is the memory latency
// of the SA object (its page and its line), whatever the index.
void saLockOnly(benchmark::State& state, bool hot) {
    setUp(state);
    Picker pick(state.thread_index());
    const size_t n = (size_t)state.range(0);
    for (auto _ : state) {
        FakeSa* sa = hot ? g_table->hotSas[pick.next(Table::kHot)] : g_table->sas[pick.next(n)];
        basekit::ObjectLevelLockable::Lock lock(*sa);
        benchmark::DoNotOptimize(sa->refCount);
    }
    tearDown(state);
}
void SaLockFloor(benchmark::State& state) { saLockOnly(state, false); }
void SaLockFloorHot(benchmark::State& state) { saLockOnly(state, true); }

void MapBySpiHot(benchmark::State& state) {
    setUp(state);
    Picker pick(state.thread_index());
    for (auto _ : state) {
        const uint64_t spi = g_table->hotSpis[pick.next(Table::kHot)];
        std::shared_lock<std::shared_mutex> lock(g_table->mapLock);
        benchmark::DoNotOptimize(g_table->bySpi.find(spi));
    }
    tearDown(state);
}

void MapBySpi(benchmark::State& state) {
    setUp(state);
    Picker pick(state.thread_index());
    const size_t n = (size_t)state.range(0);
    for (auto _ : state) {
        const uint64_t spi = g_table->spis[pick.next(n)];
        std::shared_lock<std::shared_mutex> lock(g_table->mapLock);
        benchmark::DoNotOptimize(g_table->bySpi.find(spi));
    }
    tearDown(state);
}

void LookupByIdentity(benchmark::State& state) {
    setUp(state);
    Picker pick(state.thread_index());
    const size_t n = (size_t)state.range(0);
    for (auto _ : state) {
        IkePartner partner;
        partner.idRef = g_table->ids[pick.next(n)];
        IkeSa* sa = ikeSaList.getSa(partner, false, IKE_VERSION_ANY, IKE_GOAL_IPSEC, IKE_RULE_ID_INVALID);
        benchmark::DoNotOptimize(sa);
        ikeSaList.releaseSa(sa);
    }
    tearDown(state);
}

void MapByIdentity(benchmark::State& state) {
    setUp(state);
    Picker pick(state.thread_index());
    const size_t n = (size_t)state.range(0);
    for (auto _ : state) {
        const uint64_t id = g_table->ids[pick.next(n)];
        std::shared_lock<std::shared_mutex> lock(g_table->mapLock);
        benchmark::DoNotOptimize(g_table->byId.find(id));
    }
    tearDown(state);
}

void LookupByAddress(benchmark::State& state) {
    setUp(state);
    Picker pick(state.thread_index());
    const size_t n = (size_t)state.range(0);
    for (auto _ : state) {
        IkePartner partner;
        partner.address = peerAt(pick.next(n));
        IkeSa* sa = ikeSaList.getSa(partner, false, IKE_VERSION_2, IKE_GOAL_IPSEC, IKE_RULE_ID_INVALID);
        benchmark::DoNotOptimize(sa);
        ikeSaList.releaseSa(sa);
    }
    tearDown(state);
}

// A new SA registered (its SPI drawn) and deleted again, beside n others.
void AddAndRelease(benchmark::State& state) {
    setUp(state);
    const IkeIpPort peer = peerAt(1000000 + (size_t)state.thread_index());
    for (auto _ : state) {
        IkeSa* sa = ikeSaList.addSa(new FakeSa(IKE_VERSION_2, false, peer, 0, 7), nullptr, nullptr);
        sa->destroy(ikeReason(IKE_DEL_SYSTEM));
        ikeSaList.releaseSa(sa);
    }
    if (state.thread_index() == 0) state.counters["table"] = (double)ikeSaList.size();
    tearDown(state);
}

void MapAddAndErase(benchmark::State& state) {
    setUp(state);
    Picker pick(state.thread_index());
    for (auto _ : state) {
        const uint64_t key = pick.next(~0ull >> 1) << 1;
        std::unique_lock<std::shared_mutex> lock(g_table->mapLock);
        g_table->bySpi.emplace(key, nullptr);
        g_table->bySpi.erase(key);
    }
    tearDown(state);
}

// ---- timers ----

struct Armed {
    std::vector<uint64_t> keys;
    int owner = 0;
    explicit Armed(size_t n) {
        for (size_t i = 0; i < n; ++i) keys.push_back(timerService.addTimer(60 + (unsigned)(i % 3600), 3, &owner));
    }
    ~Armed() {
        for (uint64_t& k : keys) timerService.delTimer(k, 3, &owner);
    }
};

void TimerArmAndDelete(benchmark::State& state) {
    Armed background((size_t)state.range(0));
    int owner = 0;
    for (auto _ : state) {
        uint64_t key = timerService.addTimer(30, 1, &owner);
        timerService.delTimer(key, 1, &owner);
    }
}

void TickNothingDue(benchmark::State& state) {
    Armed background((size_t)state.range(0));
    for (auto _ : state) timerService.tickTimer();
}

// A tick that delivers one timer to each of 1000 idle SAs, beside 100k armed.
void TickDelivering(benchmark::State& state) {
    Armed background(100000);
    Table table(1000);
    for (auto _ : state) {
        state.PauseTiming();
        for (FakeSa* sa : table.sas) timerService.addTimer(0, IKE_TIMER_VERSION, sa);
        state.ResumeTiming();
        timerService.tickTimer();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 1000);
}

// ---- the run loop ----

struct Nothing : IkeEvent {
    bool copy = false;
    IkeEvent* clone() override {
        auto* c = new Nothing;
        c->copy = true;
        return c;
    }
    bool isClone() const override { return copy; }
    void process(IkeSa*) override { benchmark::ClobberMemory(); }
};

FakeSa* g_sa = nullptr;

void ProcessEvent(benchmark::State& state) {
    if (state.thread_index() == 0) {
        host().record = false;
        ikeSaList.setMode(IKE_MODE_ON);
        g_sa = new FakeSa(IKE_VERSION_2, false, peerAt(1), 0, 7);
        ikeSaList.addSa(g_sa, nullptr, nullptr);
        basekit::ObjectLevelLockable::Lock lock(*g_sa);
        g_sa->state = IKE_STATE_ESTABLISHED;
    }
    for (auto _ : state) {
        Nothing e;
        g_sa->processEventNR(&e, false);
    }
    if (state.thread_index() == 0) {
        g_sa->destroy(ikeReason(IKE_DEL_SYSTEM));
        ikeSaList.releaseSa(g_sa);
        host().reset();
    }
}

// ---- clearing ----

// Clears n SAs, each of its own peer, or (onePeer) all of one peer address
// and identity, as a gateway's stop finds the tunnels of one large site.
void clearTable(benchmark::State& state, bool onePeer) {
    const size_t n = (size_t)state.range(0);
    const uint8_t id[] = "site.example";
    for (auto _ : state) {
        state.PauseTiming();
        host().record = false;
        ikeSaList.setMode(IKE_MODE_ON);
        std::vector<IkeSa*> sas;
        for (size_t i = 0; i < n; ++i) {
            IkeSa* sa =
                ikeSaList.addSa(new FakeSa(IKE_VERSION_2, false, peerAt(onePeer ? 0 : i), 0, 7), nullptr, nullptr);
            if (onePeer) sa->peerId(IKE_ID_FQDN, id, sizeof id - 1);
            sas.push_back(sa);
        }
        for (IkeSa* sa : sas) ikeSaList.releaseSa(sa);
        state.ResumeTiming();
        (void)ikeSaList.clear(IKE_CLEAR_ALL, nullptr, IKE_RULE_ID_INVALID);  // refused only while a clear runs
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)n);
}
void Clear(benchmark::State& state) { clearTable(state, false); }
void ClearOnePeer(benchmark::State& state) { clearTable(state, true); }

void tableSizes(benchmark::internal::Benchmark* b) {
    for (int n : {10, 1000, 10000, 100000}) b->Arg(n);
}

}  // namespace

BENCHMARK(LookupBySpi)->Apply(tableSizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(MapBySpi)->Apply(tableSizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(LookupBySpiHot)->Arg(1000)->Arg(10000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(MapBySpiHot)->Arg(1000)->Arg(10000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(LookupBySpiMiss)->Arg(1000)->Arg(10000)->Arg(100000)->Threads(1)->UseRealTime();
BENCHMARK(SaLockFloor)->Arg(1000)->Arg(10000)->Arg(100000)->Threads(1)->UseRealTime();
BENCHMARK(SaLockFloorHot)->Arg(1000)->Arg(10000)->Arg(100000)->Threads(1)->UseRealTime();
BENCHMARK(LookupByIdentity)->Apply(tableSizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(MapByIdentity)->Apply(tableSizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(LookupByAddress)->Apply(tableSizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(AddAndRelease)->Apply(tableSizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(MapAddAndErase)->Apply(tableSizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(TimerArmAndDelete)->Arg(0)->Arg(100000);
BENCHMARK(TickNothingDue)->Arg(100000);
BENCHMARK(TickDelivering)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProcessEvent)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Clear)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ClearOnePeer)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
