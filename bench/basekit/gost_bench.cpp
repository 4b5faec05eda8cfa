// Throughput of GOST R 34.11-2012-256: our code against the GOST engine for
// OpenSSL, on 64 KiB and 16 MiB inputs, with the ratio printed at the end.
#define OPENSSL_SUPPRESS_DEPRECATED  // the engine is reached through the ENGINE API
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "basekit/gost3411_2012.h"

namespace {

ENGINE* gostEngine() {
    static ENGINE* engine = [] {
        ENGINE* e = ENGINE_by_id("gost");
        if (e && !ENGINE_init(e)) {
            ENGINE_free(e);
            e = nullptr;
        }
        return e;
    }();
    return engine;
}

const EVP_MD* engineDigest() {
    ENGINE* e = gostEngine();
    return e ? ENGINE_get_digest(e, NID_id_GostR3411_2012_256) : nullptr;
}

const std::vector<unsigned char>& input(size_t size) {
    static std::vector<unsigned char> data;
    if (data.size() < size) {
        data.resize(size);
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    return data;
}

void hashOwn(size_t size) {
    Hash_Calc_GOST_34_11_2012 calc;
    calc.Update(input(size).data(), unsigned(size));
    Hash_GOST_34_11_2012 digest(calc, true);
    benchmark::DoNotOptimize(digest.bytes()[0]);
}

bool hashEngine(size_t size) {
    const EVP_MD* md = engineDigest();
    if (md == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[64];
    unsigned int outLength = 0;
    bool ok = EVP_DigestInit_ex(ctx, md, gostEngine()) && EVP_DigestUpdate(ctx, input(size).data(), size) &&
              EVP_DigestFinal_ex(ctx, out, &outLength);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(out[0]);
    return ok;
}

void BM_Own(benchmark::State& state) {
    size_t size = size_t(state.range(0));
    for (auto _ : state) hashOwn(size);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_Engine(benchmark::State& state) {
    size_t size = size_t(state.range(0));
    if (engineDigest() == nullptr) {
        state.SkipWithError("GOST engine for OpenSSL not available");
        return;
    }
    for (auto _ : state) hashEngine(size);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

BENCHMARK(BM_Own)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Engine)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

template <class F>
double secondsFor(F f, int rounds) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void printRatios() {
    if (engineDigest() == nullptr) {
        std::printf("GOST engine for OpenSSL not available: no ratio\n");
        return;
    }
    for (size_t size : {size_t(64) << 10, size_t(16) << 20}) {
        int rounds = size < (1u << 20) ? 400 : 4;
        double own = secondsFor([&] { hashOwn(size); }, rounds);
        double engine = secondsFor([&] { hashEngine(size); }, rounds);
        std::printf("GOST R 34.11-2012-256, %zu bytes: own %.1f MB/s, engine %.1f MB/s, own/engine speed %.2f\n", size,
                    double(size) * rounds / own / 1e6, double(size) * rounds / engine / 1e6, engine / own);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    return 0;
}
