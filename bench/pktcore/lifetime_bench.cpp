// Inserting SA groups' lifetimes into the soft-expiry list, as SA setups do:
// N groups whose soft seconds spread over a ten-minute jitter window (so a
// new group is rarely the latest), with many equal seconds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "../../kernel/pktcore/src/sadb_internal.h"

namespace {

std::vector<uint32_t> softSeconds(size_t n) {
    std::mt19937 rng(52);
    std::uniform_int_distribution<uint32_t> jitter(0, 599);
    std::vector<uint32_t> soft(n);
    for (size_t i = 0; i < n; i++) soft[i] = 1000 + static_cast<uint32_t>(i / 8) + 3000 + jitter(rng);
    return soft;
}

void BM_LifetimeInsert(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<uint32_t> soft = softSeconds(n);
    std::vector<sa_group_t> groups(n);
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < n; i++) {
            groups[i] = sa_group_t{};
            groups[i].soft = soft[i];
        }
        sa_expiry_list_t list;
        sa_expiry_list_init(&list);
        state.ResumeTiming();
        for (size_t i = 0; i < n; i++)
            insert_into_lifetime_list_unlocked(&list, &groups[i].lifetime, group_soft_exp_time_cb);
        benchmark::DoNotOptimize(list.head.next);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_LifetimeInsert)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
