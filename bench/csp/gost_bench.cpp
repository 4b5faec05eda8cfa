// The stand-in's GOST core: GOST 28147-89 in counter and feedback modes with
// key meshing, its MAC, GOST R 34.10-2012 signatures and VKO, each beside the
// GOST engine for OpenSSL doing the same work.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <string.h>

#include <vector>

#include "csp/gost89.h"
#include "csp/gost_ec.h"
#include "csp/gost_hash.h"
#include "gost_engine_bench.h"

namespace {

using gostbench::Buffer;
using gostbench::Engine;
using gostbench::kKey;

const uint8_t kIv[8] = {8, 7, 6, 5, 4, 3, 2, 1};

// Arguments: mode (GOST89_MODE_*), meshing, bytes.
void BM_Gost89_Own(benchmark::State& state) {
    const int mode = int(state.range(0));
    const size_t size = size_t(state.range(2));
    std::vector<uint8_t>& data = Buffer(size);
    for (auto _ : state) {
        gost89_cipher_t c;
        gost89_cipher_init(&c, kKey, gost89_sbox(GOST89_PARAMS_CPRO_A), mode, int(state.range(1)), kIv);
        gost89_encrypt(&c, data.data(), data.data(), size);
        benchmark::DoNotOptimize(data[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The engine's "gost89" (feedback, meshing) and "gost89-cnt" (counter, meshing).
void BM_Gost89_Engine(benchmark::State& state) {
    const EVP_CIPHER* cipher = Engine() != nullptr
                                   ? EVP_get_cipherbyname(state.range(0) == GOST89_MODE_CNT ? "gost89-cnt" : "gost89")
                                   : nullptr;
    if (cipher == nullptr) {
        state.SkipWithError("GOST engine for OpenSSL not available");
        return;
    }
    const size_t size = size_t(state.range(2));
    std::vector<uint8_t>& data = Buffer(size);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptInit_ex(ctx, cipher, Engine(), kKey, kIv);
        EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), int(size));
        benchmark::DoNotOptimize(data[0]);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_Imit_Own(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    std::vector<uint8_t>& data = Buffer(size);
    uint8_t mac[4];
    for (auto _ : state) {
        gost89_imit_t m;
        gost89_imit_init(&m, kKey, gost89_sbox(GOST89_PARAMS_CPRO_A), 1, nullptr);
        gost89_imit_update(&m, data.data(), size);
        gost89_imit_final(&m, mac, 4);
        benchmark::DoNotOptimize(mac[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_Imit_Engine(benchmark::State& state) {
    const EVP_MD* md = Engine() != nullptr ? EVP_get_digestbyname("gost-mac") : nullptr;
    EVP_PKEY* key = md != nullptr ? EVP_PKEY_new_mac_key(OBJ_sn2nid("gost-mac"), Engine(), kKey, 32) : nullptr;
    if (key == nullptr) {
        state.SkipWithError("GOST engine for OpenSSL not available");
        return;
    }
    const size_t size = size_t(state.range(0));
    std::vector<uint8_t>& data = Buffer(size);
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        uint8_t mac[8];
        size_t n = sizeof mac;
        EVP_DigestSignInit(ctx, nullptr, md, Engine(), key);
        EVP_DigestSignUpdate(ctx, data.data(), size);
        EVP_DigestSignFinal(ctx, mac, &n);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(mac[0]);
    }
    EVP_PKEY_free(key);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// Argument: curve size in bytes (32: TC26 256-A; 64: TC26 512-A).
const char* CurveOid(int64_t size) { return size == 32 ? "1.2.643.7.1.2.1.1.1" : "1.2.643.7.1.2.1.2.1"; }
const char* EngineAlg(int64_t size) { return size == 32 ? "gost2012_256" : "gost2012_512"; }

struct OwnPair {
    const gost_curve_t* curve = nullptr;
    uint8_t d[64], q[128], digest[64], signature[128];
    explicit OwnPair(int64_t size) : curve(gost_curve_by_oid(CurveOid(size))) {
        gost_ec_generate(curve, d, q);
        memset(digest, 0x5a, sizeof digest);
        gost_ec_sign(curve, d, digest, size_t(size), nullptr, signature);
    }
};

EVP_PKEY* EngineKey(int64_t size) {
    if (Engine() == nullptr) return nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(OBJ_txt2nid(EngineAlg(size)), Engine());
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") <= 0 ||
        EVP_PKEY_keygen(ctx, &key) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return key;
}

void BM_Sign_Own(benchmark::State& state) {
    OwnPair p(state.range(0));
    for (auto _ : state) {
        gost_ec_sign(p.curve, p.d, p.digest, size_t(state.range(0)), nullptr, p.signature);
        benchmark::DoNotOptimize(p.signature[0]);
    }
}

void BM_Verify_Own(benchmark::State& state) {
    OwnPair p(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(gost_ec_verify(p.curve, p.q, p.digest, size_t(state.range(0)), p.signature));
}

void BM_Sign_Engine(benchmark::State& state) {
    EVP_PKEY* key = EngineKey(state.range(0));
    if (key == nullptr) {
        state.SkipWithError("GOST engine for OpenSSL not available");
        return;
    }
    uint8_t digest[64], signature[128];
    memset(digest, 0x5a, sizeof digest);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, Engine());
    EVP_PKEY_sign_init(ctx);
    for (auto _ : state) {
        size_t n = sizeof signature;
        EVP_PKEY_sign(ctx, signature, &n, digest, size_t(state.range(0)));
        benchmark::DoNotOptimize(signature[0]);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
}

void BM_Verify_Engine(benchmark::State& state) {
    EVP_PKEY* key = EngineKey(state.range(0));
    if (key == nullptr) {
        state.SkipWithError("GOST engine for OpenSSL not available");
        return;
    }
    uint8_t digest[64], signature[128];
    memset(digest, 0x5a, sizeof digest);
    size_t n = sizeof signature;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, Engine());
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, signature, &n, digest, size_t(state.range(0)));
    EVP_PKEY_verify_init(ctx);
    for (auto _ : state) benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, signature, n, digest, size_t(state.range(0))));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
}

void BM_Vko_Own(benchmark::State& state) {
    OwnPair a(state.range(0)), b(state.range(0));
    const uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[64];
    for (auto _ : state) {
        gost_ec_vko(a.curve, a.d, b.q, ukm, GOST_HASH_2012_256, out);
        benchmark::DoNotOptimize(out[0]);
    }
}

void BM_Vko_Engine(benchmark::State& state) {
    EVP_PKEY* own = EngineKey(state.range(0));
    EVP_PKEY* peer = EngineKey(state.range(0));
    if (own == nullptr || peer == nullptr) {
        state.SkipWithError("GOST engine for OpenSSL not available");
        EVP_PKEY_free(own);
        EVP_PKEY_free(peer);
        return;
    }
    uint8_t out[64];
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, Engine());
        size_t n = sizeof out;
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peer);
        EVP_PKEY_CTX_ctrl_str(ctx, "ukmhex", "0102030405060708");
        EVP_PKEY_derive(ctx, out, &n);
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(out[0]);
    }
    EVP_PKEY_free(own);
    EVP_PKEY_free(peer);
}

}  // namespace

BENCHMARK(BM_Gost89_Own)
    ->Args({GOST89_MODE_CNT, 1, 64 << 10})
    ->Args({GOST89_MODE_CFB, 1, 64 << 10})
    ->Args({GOST89_MODE_CNT, 0, 64 << 10})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gost89_Engine)
    ->Args({GOST89_MODE_CNT, 1, 64 << 10})
    ->Args({GOST89_MODE_CFB, 1, 64 << 10})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Imit_Own)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Imit_Engine)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign_Own)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign_Engine)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Verify_Own)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Verify_Engine)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Vko_Own)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Vko_Engine)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
