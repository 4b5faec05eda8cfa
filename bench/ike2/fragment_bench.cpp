// IKEv2 fragmentation: a 10 KB IKE_AUTH request split into protected
// fragments and rebuilt by the peer's exchange (messages per second and
// heap allocations per message), and the heap an exchange holds under a
// flood of first fragments that announce the largest total accepted.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <vector>

#include "../ike/std_provider.h"
#include "ike/ike_sa.h"
#include "ike/ike_version.h"
#include "ike2/ike2_crypto.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_fragment.h"
#include "ike_fakes.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {
std::atomic<long> g_allocs{0}, g_bytes{0};
}

// Every heap allocation of the process is counted (operator new comes here too).
extern "C" void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    if (p != nullptr) {
        g_allocs.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add((long)malloc_usable_size(p), std::memory_order_relaxed);
    }
    return p;
}
extern "C" void* calloc(size_t n, size_t m) {
    void* p = __libc_calloc(n, m);
    if (p != nullptr) {
        g_allocs.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add((long)malloc_usable_size(p), std::memory_order_relaxed);
    }
    return p;
}
extern "C" void* realloc(void* old, size_t n) {
    const long before = old != nullptr ? (long)malloc_usable_size(old) : 0;
    void* p = __libc_realloc(old, n);
    if (p != nullptr) {
        g_allocs.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add((long)malloc_usable_size(p) - before, std::memory_order_relaxed);
    }
    return p;
}
extern "C" void free(void* p) {
    if (p != nullptr) g_bytes.fetch_sub((long)malloc_usable_size(p), std::memory_order_relaxed);
    __libc_free(p);
}

using namespace ikt;

namespace {

void provider() {
    static const bool installed = (installStdProvider("ike2-frag-bench"), host().record = false, true);
    (void)installed;
}

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// An SA whose key set opens what it seals (AES-CBC-128, HMAC-SHA2-256-128).
struct Sa2 : FakeSa {
    Sa2() : FakeSa(IKE_VERSION_2, IKE_SA_HA_ACTIVE) {
        uint32_t w[10] = {0};
        w[1] = 0x66005000;
        w[2] = 0x2002F10;
        w[4] = 0x6005000;
        keys.setAlgs(w);
        (void)keys.importKey(1, kKey, 32);  // fixed inputs: the result is not what is measured
        (void)keys.importKey(2, kKey, 32);  // fixed inputs: the result is not what is measured
        (void)keys.importKey(3, kKey, 16);  // fixed inputs: the result is not what is measured
        (void)keys.importKey(4, kKey, 16);  // fixed inputs: the result is not what is measured
        setFlags(IKE_SA_V2_FRAG_B | IKE_SA_FRAGMENTING);
        logger.level = 0;
    }
    ~Sa2() override { keys.release(); }
    IkeCrypto* crypto() override { return &keys; }
    void checkTraffic() override {}
    Ike2Crypto keys;
};

struct Xchg : Ike2Exchange {
    Xchg() { script = runningRow(); }
    ~Xchg() override { completed(); }
    uint8_t exchange() const override { return 35; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_AUTH; }
};

struct Rcvd : Message {
    explicit Rcvd(const Bytes& b) : Message(b, 4500) { (void)checkHeader(); }
};

// An IKE_AUTH request before protection: 10 KB of Notify-sized payloads.
Bytes plainAuth(uint32_t inner) {
    const uint32_t start = 32 + 4 + 16;
    Bytes m(start + inner, 0x5A);
    memset(&m[0], 0, 4);
    m[20] = 46;
    m[21] = 0x20;
    m[22] = 35;
    m[23] = 0x08;
    ikePut32(&m[24], 1);
    m[32] = 40;
    for (uint32_t at = start; at < m.size(); at += 200) {
        m[at] = at + 200 < m.size() ? 40 : 0;
        m[at + 1] = 0;
        ikePut16(&m[at + 2], 200);
    }
    return m;
}

void BM_SplitAndRebuild10K(benchmark::State& state) {
    provider();
    Sa2 init, resp;
    FakeStub stub;
    stub.sa = &resp;
    const Bytes plain = plainAuth(10000);
    long allocs = 0, messages = 0;
    for (auto _ : state) {
        const long a0 = g_allocs.load();
        std::vector<Bytes> grams;
        if (ike2SplitMessage(&init, init.keys, plain, 32, 53, grams) != 0) state.SkipWithError("split");
        Xchg x;
        x.stub = &stub;
        x.flags |= IKE_XF_RESPONDER;
        bool held = true;
        for (const Bytes& g : grams) {
            Rcvd m(g);
            held = newFragment(&x, &m);
            if (m.hasError()) state.SkipWithError("refused");
            benchmark::DoNotOptimize(m.bytes());
        }
        if (held) state.SkipWithError("not rebuilt");
        x.stub = nullptr;
        allocs += g_allocs.load() - a0;
        ++messages;
    }
    state.counters["msgs/s"] = benchmark::Counter((double)messages, benchmark::Counter::kIsRate);
    state.counters["allocs/msg"] = messages ? (double)allocs / (double)messages : 0;
}
BENCHMARK(BM_SplitAndRebuild10K)->Unit(benchmark::kMicrosecond);

// Exchanges each holding one first fragment of a message that announces
// the largest accepted total: the heap held per exchange.
void BM_FirstFragmentFlood(benchmark::State& state) {
    provider();
    Sa2 init, resp;
    FakeStub stub;
    stub.sa = &resp;
    // A real first fragment (the total is under its checksum) of a message
    // split into as many fragments as a message may have.
    std::vector<Bytes> grams;
    (void)ike2SplitMessage(&init, init.keys, plainAuth(200 * 590), 32, 53, grams);
    const Bytes first = grams.at(0);
    const unsigned total = (unsigned)grams.size();
    const unsigned n = (unsigned)state.range(0);
    double perExchange = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<Xchg>> xs(n);
        const long b0 = g_bytes.load();
        for (auto& x : xs) {
            x.reset(new Xchg);
            x->stub = &stub;
            x->flags |= IKE_XF_RESPONDER;
            Rcvd m(first);
            if (!newFragment(x.get(), &m)) state.SkipWithError("not held");
        }
        perExchange = (double)(g_bytes.load() - b0) / n;
        for (auto& x : xs) x->stub = nullptr;
    }
    state.counters["total"] = total;
    state.counters["bytes/exchange"] = perExchange;
}
BENCHMARK(BM_FirstFragmentFlood)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

// The receive path's version lookup links the IKEv1 one, which is not built here.
BENCHMARK_MAIN();
