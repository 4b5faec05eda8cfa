// sawatch -f's costs in one run:
//   - "-f -view count" over 1k, 10k and 50k filters against the stand-in
//     daemon: wall time, commands sent and the mean per round trip, beside
//     bare __SendCommand loops of as many item requests (their p99 too);
//   - FiltDB_SwapSortedItems over 10k and 100k filters by pkt_in beside
//     std::stable_sort of the same keys, the two orders checked equal;
//   - ParseFilterSelector on sets of 1k and 10k ranges.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "bench/private_root.h"
#include "cmdlink/client.h"
#include "cmdlink/session.h"
#include "consolekit/sessions_pool.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records_filters.h"
#include "sawatch/showfilters.h"

namespace {

using kt::FakeAnswer;

std::vector<kt::rec::FilterId> ids(uint32_t n) {
    std::vector<kt::rec::FilterId> out;
    for (uint32_t i = 1; i <= n; ++i) out.push_back(kt::rec::FilterId{i, i % 7, 0});
    return out;
}

// Since all filters decode from this one record, they all start with pkt_in 12345; Sorted has to
// overwrite the counter to get keys worth sorting.
kt::rec::FilterRecord sampleRecord() {
    kt::rec::FilterRecord r;
    r.name = "filter of the gateway";
    r.sets[0] = {kt::rec::FilterRange{0x0A000000, 0, 0, 6, 0x0A0000FF, 80, 0, 6}};
    r.sets[3] = {kt::rec::FilterRange{0xC0A80000, 0, 0, 0, 0xC0A800FF, 0, 0, 0}};
    r.pkt_in = 12345;
    return r;
}

kt::FakeDaemon& daemon() {
    // A function-local static rather than a global, so nothing starts before main. Callers get a
    // reference and have no failure to test, hence the abort when the start fails.
    static kt::FakeDaemon* d = [] {
        auto* made = new kt::FakeDaemon;  // lives to the end: the bridge threads may still run at exit
        if (!made->start()) abort();
        return made;
    }();
    return *d;
}

void BM_ShowFilters(benchmark::State& state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    const std::string list = kt::rec::filterList(ids(n));
    const std::string record = sampleRecord().bytes();
    kt::FakeDaemon& d = daemon();
    size_t commands = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Scripted again for each iteration, outside the measured time. The single item answer
        // serves all n item requests.
        d.script(bridge::module::Filters, 1, {FakeAnswer::reply(list)});
        d.script(bridge::module::Filters, 2, {FakeAnswer::reply(record)});
        // The daemon outlives each benchmark and its request log is not cleared here, so only the
        // difference in size belongs to this run.
        const size_t before = d.requests().size();
        state.ResumeTiming();
        // The state's own timer cannot be read from inside the loop, so the time for the
        // per-command mean is taken separately.
        const auto start = std::chrono::steady_clock::now();
        (void)MON::ShowFiltersTable(0, MON::FiltDB::VIEW_COUNT, {}, 0, nullptr, false, 0, MON::FiltDB::CMD_NONE);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        commands += d.requests().size() - before;
        state.ResumeTiming();
    }
    state.counters["commands"] = static_cast<double>(commands) / static_cast<double>(state.iterations());
    // Both sums run over all iterations, so they divide directly: 2 s over 20000 commands gives 2
    // * 1e6 / 20000 = 100 us. With no commands the result is 0 instead of a division by zero.
    state.counters["us_per_command"] = commands ? seconds * 1e6 / static_cast<double>(commands) : 0;
}
BENCHMARK(BM_ShowFilters)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BareSendCommand(benchmark::State& state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    kt::FakeDaemon& d = daemon();
    d.script(bridge::module::Filters, 2, {FakeAnswer::reply(sampleRecord().bytes())});
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) {
        state.SkipWithError("no session");
        return;
    }
    // The same request is sent every time; the scripted answer does not depend on the id.
    const std::string payload = kt::rec::filterItemRequest(kt::rec::FilterId{1, 0, 0}, 0);
    std::vector<double> trips;
    trips.reserve(n);
    for (auto _ : state) {
        // Cleared on each pass, so the percentile describes the last iteration only; clear keeps
        // the reserved capacity.
        trips.clear();
        for (uint32_t k = 0; k < n; ++k) {
            std::string reply;
            // The clock starts after reply is constructed and stops before push_back, so a trip
            // covers the call alone.
            const auto start = std::chrono::steady_clock::now();
            (void)session->__SendCommand(bridge::module::Filters, 2, payload.data(),
                                         static_cast<unsigned>(payload.size()), &reply);
            trips.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::sort(trips.begin(), trips.end());
    // For 1000 trips the index is 1000 * 99 / 100 = 990, the 991st smallest. The index stays below
    // the size for any non-empty list.
    state.counters["p99_us"] = trips.empty() ? 0 : trips[trips.size() * 99 / 100];
    state.counters["commands"] = n;
}
BENCHMARK(BM_BareSendCommand)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(2);

// An enumerator whose id map holds n decoded filters with few distinct counters.
struct Sorted {
    FiltersEnumerator filters;
    explicit Sorted(uint32_t n) {
        const std::string record = sampleRecord().bytes();
        for (const kt::rec::FilterId& raw : ids(n)) {
            MON::FiltDB::filter_id_t id;
            id.w[0] = raw.w0;
            id.w[1] = raw.w1;
            auto* item = new FiltersEnumerator::item_type(&filters, id);
            CommandStreamIn in(record);
            MON::FiltDB::container_t::ClientGet(in, *item->record);
            // Scatters the counters over 0 to 999 so that insertion does not meet them already in
            // order; id 1 gets 2654435761 % 1000 = 761. With 10000 filters at least ten share some
            // value, so the handling of ties is exercised too.
            item->record->stats.pkt_in = (raw.w0 * 2654435761u) % 1000;
            filters.items.emplace(id, item);
            // The view is kept on the item because both sort benchmarks collect their input
            // through it.
            item->view = filters.FiltDB_Item_Add(*item->record);
        }
        // The false has to mean ascending order, since the check in BM_SwapSortedItems compares
        // with a plain less-than.
        filters.FiltDB_SortBy("pkt_in", false);
    }
};

void BM_SwapSortedItems(benchmark::State& state) {
    Sorted sorted(static_cast<uint32_t>(state.range(0)));
    std::vector<CmdLineFilterData*> out;
    for (auto _ : state) {
        sorted.filters.FiltDB_SwapSortedItems(out);
        benchmark::DoNotOptimize(out.data());
    }
    // The same order as a stable sort of the map walked backwards (later keys first among equals).
    std::vector<CmdLineFilterData*> expected;
    for (auto it = sorted.filters.items.rbegin(); it != sorted.filters.items.rend(); ++it)
        expected.push_back(it->second->view);
    // It has to be a stable sort: std::sort may leave equal counters in any order, and the
    // comparison below would then fail on a correct result.
    std::stable_sort(expected.begin(), expected.end(), [](const CmdLineFilterData* a, const CmdLineFilterData* b) {
        return a->record->stats.pkt_in < b->record->stats.pkt_in;
    });
    // Compares the pointers one by one, so a missing or repeated filter is caught as well as a
    // misplaced one.
    if (expected != out) state.SkipWithError("the insertion order differs from std::stable_sort's");
}
BENCHMARK(BM_SwapSortedItems)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_StableSortSameKeys(benchmark::State& state) {
    Sorted sorted(static_cast<uint32_t>(state.range(0)));
    std::vector<CmdLineFilterData*> base;
    for (auto it = sorted.filters.items.rbegin(); it != sorted.filters.items.rend(); ++it)
        base.push_back(it->second->view);
    for (auto _ : state) {
        // Copied anew on every iteration, since otherwise all but the first would sort input that
        // is already in order. The copy is part of the measured time.
        std::vector<CmdLineFilterData*> out = base;
        std::stable_sort(out.begin(), out.end(), [](const CmdLineFilterData* a, const CmdLineFilterData* b) {
            return a->record->stats.pkt_in < b->record->stats.pkt_in;
        });
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_StableSortSameKeys)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ParseFilterSelector(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<MON::_sel_range> ranges(n);
    for (size_t k = 0; k < n; ++k) {
        // Each range is a single point, and the step of 3 leaves a gap of two addresses between
        // neighbours. For k = 4 the address is the base plus 12, the protocol 17 and the port
        // 1004.
        ranges[k].fromAddr = ranges[k].toAddr = 0x0A000000u + static_cast<uint32_t>(k * 3);
        ranges[k].fromProto = ranges[k].toProto = k % 3 == 0 ? 6 : 17;
        ranges[k].fromPort = ranges[k].toPort = static_cast<uint16_t>(1000 + k % 50);
    }
    size_t bytes = 0;
    for (auto _ : state) {
        // A new string on each iteration, so every pass pays for growing the text from empty.
        std::string text;
        MON::ParseFilterSelector(ranges.data(), ranges.size(), text);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ParseFilterSelector)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

// Under a private product root (the stand-in daemon's socket); standard
// output (the command's count line) on /dev/null, the reports on standard error.
int main(int argc, char** argv) {
    // The session is closed while the daemon is still running, and only then is the daemon
    // stopped. If no selected benchmark used the daemon, the call here starts it just to stop it.
    return bench::runUnderPrivateRoot(argc, argv, [] {
        SessionsPool::Instance().CloseSession(SESSION_MONITOR);
        daemon().stop();
    });
}
