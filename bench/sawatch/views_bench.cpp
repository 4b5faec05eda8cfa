// The monitor machinery's costs in one run:
//   - a 5-rule list with icontain over 50k records with long texts, beside
//     memmem over the same texts;
//   - 50k table rows and 50k list records to /dev/null, under ru_RU.UTF-8
//     and ru_RU.KOI8-R (each in a process of its own: the code page is read
//     once per process), bytes per second and allocations per line, beside
//     fwrite of the same bytes;
//   - passes over 10k items whose replies come empty once, against the
//     stand-in daemon, beside the same items answered at once: what the
//     idle-pass wait costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "bench/private_root.h"
#include "cmdlink/client.h"
#include "cmdlink/session.h"
#include "kt/fake_daemon.h"
#include "kt/fake_monitor.h"
#include "sawatch/monitor_sync.h"
#include "sawatch/tableview.h"
#include "test_area.h"

// Allocations counted for the views' allocations per line. Not inlined: GCC
// would pair an inlined replacement with malloc and free and warn of a mismatch.
static std::atomic<unsigned long> g_allocations{0};
__attribute__((noinline)) void* operator new(size_t n) {
    ++g_allocations;
    if (void* p = malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

constexpr int kRecords = 50000;

// A long text with a word the rules look for near its end in every 16th one.
std::string longText(int i) {
    std::string text;
    for (int k = 0; k < 12; ++k) text += "Фильтр шлюза " + std::to_string(i * 13 + k) + " passes lan to wan; ";
    if (i % 16 == 0) text += "ЁЛКА";
    return text;
}

const std::vector<testarea::Record>& records() {
    static const std::vector<testarea::Record> all = [] {
        std::vector<testarea::Record> out(kRecords);
        for (int i = 0; i < kRecords; ++i) {
            out[i].text = longText(i);
            out[i].counter = static_cast<uint64_t>(i);
            out[i].level = i % 4;
        }
        return out;
    }();
    return all;
}

void BM_RulesIcontain(benchmark::State& state) {
    const std::vector<std::string> words{"name.icontain(елка).or.name.icontain(zzz).or.name.icontain(шлюз 7)",
                                         "and",
                                         "pkt_in",
                                         ">=",
                                         "0",
                                         "and",
                                         "log.gteq(EVENTS)"};
    testarea::Rules rules;
    if (!MON::createValidators<testarea::Validators>(words, rules)) state.SkipWithError("rules refused");
    size_t passed = 0;
    for (auto _ : state) {
        for (const testarea::Record& r : records()) passed += MON::evaluateRules<testarea::Record>(rules, r);
    }
    benchmark::DoNotOptimize(passed);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_RulesIcontain)->Unit(benchmark::kMillisecond);

void BM_MemmemSameTexts(benchmark::State& state) {
    const char needle[] = "ЁЛКА";
    size_t found = 0;
    for (auto _ : state) {
        for (const testarea::Record& r : records())
            found += memmem(r.text.data(), r.text.size(), needle, sizeof needle - 1) != nullptr;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_MemmemSameTexts)->Unit(benchmark::kMillisecond);

// What print writes, caught in memory (standard output itself is /dev/null,
// whose offset counts nothing).
template <class Print>
std::string printedBy(Print print) {
    char* text = nullptr;
    size_t length = 0;
    FILE* capture = open_memstream(&text, &length);
    FILE* saved = stdout;
    stdout = capture;
    print();
    fflush(capture);
    stdout = saved;
    fclose(capture);
    std::string out(text, length);
    free(text);
    return out;
}

void viewCounters(benchmark::State& state, size_t bytesPerIteration, unsigned long allocations, int lines) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
    state.counters["allocs/line"] =
        benchmark::Counter(static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * lines));
}

// A table of four columns and its 50k rows.
class RowsToPrint {
public:
    RowsToPrint() : counters_(kRecords) {
        table_.AddColumn("Имя", 20);
        table_.AddColumn("Действие", 12);
        table_.AddColumn("Пакеты", 16);
        table_.AddColumn("Комментарий", 30);
        for (int i = 0; i < kRecords; ++i) counters_[i] = std::to_string(i * 7919);
    }
    void print() {
        for (int i = 0; i < kRecords; ++i) {
            table_.row.View_SetText(0, "фильтр-шлюза");
            table_.row.View_SetText(1, "PASS");
            table_.row.View_SetText(2, counters_[i].c_str());
            table_.row.View_SetText(3, "локальная сеть в глобальную сеть через туннель");
            table_.PrintRow(table_.row);
        }
    }

private:
    ConsoleTableViewWrap table_;
    std::vector<std::string> counters_;
};

void BM_TableRows(benchmark::State& state) {
    RowsToPrint rows;
    const size_t bytes = printedBy([&] { rows.print(); }).size();
    const unsigned long before = g_allocations.load();
    for (auto _ : state) rows.print();
    fflush(stdout);
    viewCounters(state, bytes, g_allocations.load() - before, kRecords);
}
BENCHMARK(BM_TableRows)->Unit(benchmark::kMillisecond);

void BM_ListRecords(benchmark::State& state) {
    ConsoleListViewWrap list;
    auto records = [&] {
        for (int i = 0; i < kRecords; ++i) {
            list.Field("Имя", "фильтр-шлюза");
            list.OpenGroup("Связка", "1");
            list.Field("Действие", "PASS");
            list.CloseGroup();
        }
    };
    const size_t bytes = printedBy(records).size();
    const unsigned long before = g_allocations.load();
    for (auto _ : state) records();
    fflush(stdout);
    viewCounters(state, bytes, g_allocations.load() - before, 3 * kRecords);
}
BENCHMARK(BM_ListRecords)->Unit(benchmark::kMillisecond);

// fwrite of the bytes the table benchmark prints, a line a call.
void BM_FwriteSameBytes(benchmark::State& state) {
    RowsToPrint rows;
    const std::string bytes = printedBy([&] { rows.print(); });
    std::vector<std::pair<size_t, size_t>> lines;  // start and length
    for (size_t at = 0; at < bytes.size();) {
        const size_t end = bytes.find('\n', at);
        lines.emplace_back(at, end - at + 1);
        at = end + 1;
    }
    for (auto _ : state) {
        for (const auto& line : lines) fwrite(bytes.data() + line.first, 1, line.second, stdout);
    }
    fflush(stdout);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FwriteSameBytes)->Unit(benchmark::kMillisecond);

// One cycle of 10k items against the stand-in daemon; with range(0) 1 each
// item is answered empty once first.
void BM_PassesOverItems(benchmark::State& state) {
    constexpr uint32_t kItems = 10000;
    kt::FakeDaemon daemon;
    kt::rec::MonitorList list;
    for (uint32_t i = 1; i <= kItems; ++i) list.created.push_back(i);
    kt::rec::MonitorItem item{"item", 1, 2};
    if (!daemon.start()) {
        state.SkipWithError("the stand-in daemon did not start");
        return;
    }
    BridgeSession* session = CommandSender::Instance().OpenNewSession("Monitor", RW_MODE_TIMEOUT);
    for (auto _ : state) {
        state.PauseTiming();
        daemon.script(kt::rec::kTestAreaModule, kt::rec::kTestAreaList, {kt::FakeAnswer::reply(list.bytes())});
        std::vector<kt::FakeAnswer> answers;
        if (state.range(0) == 1) answers.assign(kItems, kt::FakeAnswer::reply(""));
        answers.push_back(kt::FakeAnswer::reply(item.bytes()));
        daemon.script(kt::rec::kTestAreaModule, kt::rec::kTestAreaItem, std::move(answers));
        auto* area = new testarea::List;
        state.ResumeTiming();
        MON::runPasses(*area, session);
        area->doneRequests(0, true);
        state.PauseTiming();
        delete area;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
    CommandSender::Instance().CloseSession(session);
    daemon.stop();
}
BENCHMARK(BM_PassesOverItems)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

int runFiltered(int argc, char** argv, const char* filter) {
    std::vector<char*> args(argv, argv + argc);
    std::string flag = std::string("--benchmark_filter=") + filter;
    args.push_back(&flag[0]);
    bench::runReportingOnStderr(static_cast<int>(args.size()), args.data());
    return 0;
}

}  // namespace

// Under a private product root (the stand-in daemon's socket), as the other
// benchmarks run; the views under each code page in a child process of their
// own, with standard output on /dev/null and the reports on standard error.
int main(int argc, char** argv) {
    const char* root = bench::privateRoot(argv);
    if (root == nullptr) return 2;
    const char* page = getenv("SAWATCH_BENCH_PAGE");
    if (page != nullptr) {
        bench::silenceStdout();
        std::cerr << "-- views under " << page << "\n";
        return runFiltered(argc, argv, "Table|List|Fwrite");
    }
    for (const char* lang : {"ru_RU.UTF-8", "ru_RU.KOI8-R"}) {
        const pid_t child = fork();
        if (child == 0) {
            setenv("LANG", lang, 1);
            setenv("SAWATCH_BENCH_PAGE", lang, 1);
            execv("/proc/self/exe", argv);
            _exit(2);
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    runFiltered(argc, argv, "Rules|Memmem|Passes");
    bench::removePrivateRoot(root);
    return 0;
}
