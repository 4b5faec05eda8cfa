// The whole-policy parse of generated policies (bench/policy/gen_policy.py),
// beside the tokenizer alone over the same text (the floor), in one run:
// wall time, time and bytes allocated per filter, and the process's peak RSS.
//
//   policy_parse_bench POLICY... [benchmark options]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_parse.h"

namespace {
// Only ever grows, as the deletes subtract nothing. The difference between two readings is thus
// the total requested in between, temporaries included, and not the memory still in use. It is
// atomic because any thread may allocate.
std::atomic<uint64_t> g_allocated{0};
}  // namespace

// Every allocation of the process is counted.
void* operator new(size_t size) {
    // Relaxed order is enough for a plain sum that guards no other data.
    g_allocated.fetch_add(size, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // return a valid pointer even for size 0.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// A path that cannot be opened yields an empty string, not an error.
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Linux gives ru_maxrss in kilobytes. It is a high-water mark of the whole process, so a later
// benchmark never reports less than an earlier one.
double peak_rss_mb() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

void BM_Parse(benchmark::State& state, const std::string& text) {
    size_t filters = 0;
    uint64_t bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        // Read before the clock starts and again after it stops, so the counter reads stay out of
        // the measured time.
        const uint64_t before = g_allocated.load();
        const auto begin = std::chrono::steady_clock::now();
        LPCFG::lsp_t* policy = lp_cfg_parse_at(text.data(), text.size(), nullptr, 1709546400);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        bytes = g_allocated.load() - before;
        if (policy == nullptr) {
            state.SkipWithError("the policy does not parse");
            return;
        }
        filters = policy->filters().size();
        // Freeing the policy is kept out of the benchmark's own timing; it must still happen in
        // every iteration, or the peak memory would grow with the iteration count.
        state.PauseTiming();
        policy->release();
        state.ResumeTiming();
    }
    state.counters["filters"] = static_cast<double>(filters);
    // The seconds are a sum over all iterations, so they are divided by both counts: 1.2 s for 10
    // passes over 24000 filters is 5 us each. The bytes below belong to the last pass alone and
    // are divided by the filters only. Zero filters count as one to avoid a division by zero.
    state.counters["us_per_filter"] =
        seconds * 1e6 / (static_cast<double>(state.iterations()) * static_cast<double>(filters ? filters : 1));
    state.counters["bytes_per_filter"] = static_cast<double>(bytes) / static_cast<double>(filters ? filters : 1);
    state.counters["peak_rss_mb"] = peak_rss_mb();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Every token of the text, as the reader delimits them.
void BM_Tokenize(benchmark::State& state, const std::string& text) {
    cfg::reader_t reader;
    reader.init(text.data(), text.size(), nullptr);
    size_t tokens = 0;
    for (auto _ : state) {
        tokens = 0;
        cfg::pos_t pos{text.data()};
        cfg::word_t word;
        uint32_t number;
        while (cfg::lp_cfg_reader_skip_blanks_and_comments_(reader, &pos) && pos.p < reader.text_end) {
            // The first character picks the reader. One that starts no string, number or word is
            // stepped over singly and still counts as a token, which keeps the loop moving.
            const char c = *pos.p;
            if (c == '"')
                (void)reader.readString(&pos, &word);  // fixed inputs: the result is not what is measured
            else if (c >= '0' && c <= '9')
                (void)reader.readUint32(&pos, false, &number);  // fixed inputs: the result is not what is measured
            else if (!cfg::lp_cfg_reader_read_word_(reader, &pos, &word))
                ++pos.p;
            ++tokens;
        }
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

int main(int argc, char** argv) {
    // Removes the options it knows from argv, so what remains is taken as policy paths.
    benchmark::Initialize(&argc, argv);
    // All files are read before the first registration, so the vector no longer grows once its
    // strings are passed on.
    static std::vector<std::string> texts;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        texts.push_back(read_file(argv[i]));
        const std::string path = argv[i];
        // Without a slash find_last_of returns npos, and adding one wraps to 0, which keeps the
        // whole name.
        names.push_back(path.substr(path.find_last_of('/') + 1));
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        benchmark::RegisterBenchmark(("Parse/" + names[i]).c_str(), BM_Parse, texts[i])
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("Tokenize/" + names[i]).c_str(), BM_Tokenize, texts[i])
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
