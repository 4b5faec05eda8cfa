// The management bodies: compressing policy texts as the relay compresses
// the server's answers, and inflating received bodies as an agent does,
// beside zlib's one-pass uncompress into a buffer of exactly the right size
// (what a reader that knew the size beforehand would pay).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <zlib.h>

#include <map>
#include <random>
#include <string>

#include "pmp/pmp_tools.h"
#include "policy_text.h"

namespace {

void BM_CompressPolicy(benchmark::State& state) {
    const std::string text = policyText(static_cast<size_t>(state.range(0)) * 1000);
    if (text.size() != static_cast<size_t>(state.range(0)) * 1000) {
        state.SkipWithError("no policy text (python3 and bench/policy/gen_policy.py)");
        return;
    }
    std::string packed;
    for (auto _ : state) {
        if (!pmp_tools_compress_data(text, packed)) state.SkipWithError("compress failed");
        benchmark::DoNotOptimize(packed.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["ratio"] = static_cast<double>(text.size()) / static_cast<double>(packed.size());
}
BENCHMARK(BM_CompressPolicy)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

const size_t kPlainSize = 4u << 20;

// A body of kPlainSize that deflates about ratio:1: each 64 KiB segment
// begins with random bytes, the rest repeats one byte (which alone deflates
// about 1030:1).
struct Body {
    std::string plain, packed;
};
const Body& bodyAt(int ratio) {
    static std::map<int, Body> bodies;
    Body& body = bodies[ratio];
    if (!body.plain.empty()) return body;
    const double runRatio = 1030.0;
    const double share = ratio >= runRatio ? 0 : (1.0 / ratio - 1.0 / runRatio) / (1.0 - 1.0 / runRatio);
    const size_t segment = 64 * 1024, randomPart = static_cast<size_t>(share * segment);
    std::mt19937 gen(ratio);
    body.plain.reserve(kPlainSize);
    while (body.plain.size() < kPlainSize) {
        for (size_t i = 0; i < randomPart; ++i) body.plain.push_back(static_cast<char>(gen()));
        body.plain.append(segment - randomPart, 'a');
    }
    body.plain.resize(kPlainSize);
    if (!pmp_tools_compress_data(body.plain, body.packed)) body.packed.clear();
    return body;
}

void ratioCounters(benchmark::State& state, const Body& body) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.plain.size()));
    state.counters["ratio"] = static_cast<double>(body.plain.size()) / static_cast<double>(body.packed.size());
}

void BM_Uncompress(benchmark::State& state) {
    const Body& body = bodyAt(static_cast<int>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        if (!pmp_tools_uncompress_data(body.packed, out) || out.size() != body.plain.size())
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(out.data());
    }
    ratioCounters(state, body);
}
BENCHMARK(BM_Uncompress)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ZlibUncompressKnownSize(benchmark::State& state) {
    const Body& body = bodyAt(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string out(body.plain.size(), '\0');
        uLongf length = out.size();
        if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(body.packed.data()),
                       body.packed.size()) != Z_OK ||
            length != body.plain.size())
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(out.data());
    }
    ratioCounters(state, body);
}
BENCHMARK(BM_ZlibUncompressKnownSize)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
