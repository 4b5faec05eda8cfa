// The policy's id stores and lock:
// - find by id with 10, 10k and 1M objects, plain and wrapped, beside a plain
//   vector index over the same objects (the floor);
// - read-locked lookups in the active policy from 1 and 10 threads;
// - swap latency (p50, p99) while 10 threads loop on read-locked lookups,
//   which shows whether the reader-preferring lock starves the writer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "policy/lp_cfg.h"

namespace {

struct item_t {
    uint32_t id = 0;
};

constexpr size_t kProbes = 4096;  // random ids per run, a power of two

// A store of n objects; wrapped: half of them lie before the wrap.
void fill(CfgObjStorage<item_t>& store, size_t n, bool wrapped) {
    if (wrapped) store.first_id = store.next_id = static_cast<uint32_t>(0xFFFFFFFFu - n / 2 + 1);
    for (size_t i = 0; i < n; ++i) (void)store.append(new item_t);  // fixed inputs: the result is not what is measured
}

std::vector<uint32_t> probes(const CfgObjStorage<item_t>& store) {
    std::mt19937 random(7);
    std::vector<uint32_t> out(kProbes);
    for (uint32_t& id : out) id = store.objects[random() % store.objects.size()]->id;
    return out;
}

void BM_StoreFind(benchmark::State& state) {
    CfgObjStorage<item_t> store(1, 0xFFFFFFFFu);
    fill(store, static_cast<size_t>(state.range(0)), state.range(1) != 0);
    const std::vector<uint32_t> ids = probes(store);
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(store.find(ids[i++ & (kProbes - 1)]));
    state.SetLabel(state.range(1) ? "wrapped" : "plain");
}
BENCHMARK(BM_StoreFind)->ArgsProduct({{10, 10000, 1000000}, {0, 1}});

// The floor: the same objects by position in a vector.
void BM_VectorIndex(benchmark::State& state) {
    CfgObjStorage<item_t> store(1, 0xFFFFFFFFu);
    fill(store, static_cast<size_t>(state.range(0)), false);
    std::vector<uint32_t> slots = probes(store);
    for (uint32_t& s : slots) s -= store.first_id;
    const std::vector<item_t*>& objects = store.objects;
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(objects[slots[i++ & (kProbes - 1)]]);
}
BENCHMARK(BM_VectorIndex)->Arg(10)->Arg(10000)->Arg(1000000);

// An active policy of 10k filters and 1k rules of each kind.
LPCFG::lsp_t* make_policy() {
    LPCFG::lsp_t* policy = lp_cfg_lsp_create();
    for (int i = 0; i < 10000; ++i) (void)policy->filters_.append(new LPCFG::cfg_filter_t);
    for (int i = 0; i < 1000; ++i) {
        (void)policy->isakmp_.append(new LPCFG::rule_isakmp_t);  // fixed inputs: the result is not what is measured
        (void)policy->ipsec_.append(new LPCFG::rule_ipsec_t);    // fixed inputs: the result is not what is measured
    }
    return policy;
}

struct active_ids_t {
    std::vector<uint32_t> filters;
};

active_ids_t activate() {
    LPCFG::lsp_t* policy = make_policy();
    active_ids_t ids;
    std::mt19937 random(11);
    for (size_t i = 0; i < kProbes; ++i) ids.filters.push_back(policy->filters()[random() % 10000]->id);
    LPCFG::swap(policy, nullptr, nullptr);
    return ids;
}

void BM_ReadLockedLookup(benchmark::State& state) {
    static active_ids_t ids;
    if (state.thread_index() == 0) ids = activate();
    size_t i = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        LPCFG_read_lock lock;
        benchmark::DoNotOptimize(lp_cfg_get_filter_by_id(ids.filters[i++ & (kProbes - 1)]));
    }
}
BENCHMARK(BM_ReadLockedLookup)->Threads(1)->Threads(10)->UseRealTime();

// Readers loop on read-locked lookups; arg 0: back to back, arg 1: with about
// a microsecond of work outside the lock between lookups (closer to the
// engine's threads). A reader-preferring lock can keep a writer out for as
// long as readers overlap: a swap still waiting after a second makes the
// readers pause until it is through, and counts as starved.
void BM_SwapUnderReaders(benchmark::State& state) {
    const bool spaced = state.range(0) != 0;
    const active_ids_t ids = activate();
    std::atomic<bool> stop{false};
    std::atomic<bool> pause{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 10; ++t)
        readers.emplace_back([&, t] {
            size_t i = static_cast<size_t>(t) * 131;
            while (!stop.load(std::memory_order_relaxed)) {
                if (pause.load(std::memory_order_relaxed)) {
                    std::this_thread::yield();
                    continue;
                }
                {
                    LPCFG_read_lock lock;
                    benchmark::DoNotOptimize(lp_cfg_get_filter_by_id(ids.filters[i++ & (kProbes - 1)]));
                }
                if (spaced) {
                    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
                    while (std::chrono::steady_clock::now() < until) benchmark::ClobberMemory();
                }
            }
        });

    // The watchdog: lets a starved swap through after a second.
    std::mutex lock;
    std::condition_variable changed;
    bool swapping = false, done = false;
    uint64_t generation = 0;
    unsigned starved = 0;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> l(lock);
        while (!done) {
            if (!swapping) {
                changed.wait(l);
                continue;
            }
            const uint64_t g = generation;
            if (!changed.wait_for(l, std::chrono::seconds(1), [&] { return done || !swapping || generation != g; })) {
                ++starved;
                pause = true;
                changed.wait(l, [&] { return done || !swapping || generation != g; });
            }
        }
    });

    std::vector<double> micros;
    for (auto _ : state) {
        state.PauseTiming();
        LPCFG::lsp_t* policy = lp_cfg_lsp_create();
        (void)policy->filters_.append(new LPCFG::cfg_filter_t);  // fixed inputs: the result is not what is measured
        {
            std::lock_guard<std::mutex> l(lock);
            swapping = true;
            ++generation;
        }
        changed.notify_all();
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        LPCFG::swap(policy, nullptr, nullptr);
        const auto end = std::chrono::steady_clock::now();
        state.PauseTiming();
        {
            std::lock_guard<std::mutex> l(lock);
            swapping = false;
        }
        changed.notify_all();
        pause = false;
        micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
        state.ResumeTiming();
    }
    {
        std::lock_guard<std::mutex> l(lock);
        done = true;
    }
    changed.notify_all();
    watchdog.join();
    stop = true;
    for (std::thread& t : readers) t.join();
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["max_us"] = micros.back();
    state.counters["starved"] = starved;
    state.SetLabel(spaced ? "readers with work between lookups" : "readers back to back");
}
BENCHMARK(BM_SwapUnderReaders)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
