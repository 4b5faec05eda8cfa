// The kernel GOST plug-in per packet on one core: GOST 28147-89 in CBC and
// counter mode (plain and with key diversification), the imitation and
// HMAC over GOST R 34.11-2012 (256), each beside the GOST engine for
// OpenSSL doing the same work per packet (a fresh IV or a restarted MAC).
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>

#include <cstring>
#include <vector>

#include "../csp/gost_engine_bench.h"
#include "gp_kern.h"
#include "pktcore/cp_template.h"

extern "C" int kmod_init(void);

namespace {

using gostbench::Buffer;
using gostbench::Engine;
using gostbench::kKey;

// The module started, its provider set up; an instance of a kernel entry
// opened by the packet module with key bytes.
CP_KALG* Open(unsigned index) {
    static bool started = [] {
        if (cpm_drv_init() != 1 || kmod_init() != 0) return false;
        uint8_t req[8] = {4, 0, 0, 0, 75, 0, 0, 0}, reply[4];
        uint32_t n = 0;
        gp_kinit_plugin(req, sizeof req, reply, sizeof reply, &n);  // the provider alone
        return gp_hcsp != nullptr;
    }();
    if (!started) return nullptr;
    CP_ATTRIBUTE a{};
    a.type = CP_ATTR_KEY;
    a.value = const_cast<uint8_t*>(kKey);
    a.len = 32;
    uint32_t t = GetTemplateSizeWithAlignment(&a, 1, CP_TEMPLATE_ALIGN);
    std::vector<uint8_t> buf(8 + CP_K2U_OPEN_FIXED + t);
    Serialize2(buf.data(), CP_K2U_OPEN_FIXED + t, CP_K2U_OPEN_FIXED + t);
    cp_alg_info_encode(buf.data() + 8, &gp_kalgs[index].info);
    for (int i = 0; i < 6; i++)
        Serialize2(buf.data() + 8 + CP_ALG_INFO_SIZE + 8 * i, uint32_t(gp_kalgs[index].slots[i]), 0);
    uint32_t cap = t;
    SerializeTemplate(buf.data() + 8 + CP_K2U_OPEN_FIXED, &cap, &a, 1);
    if (cpm_drv_process_command(CP_K2U_OPEN, buf.data()) != 1) return nullptr;
    uint32_t lo, hi;
    DeSerialize2(buf.data() + 10, &lo, &hi);
    return cpm_instance_get(lo | uint64_t(hi) << 32);
}

// Arguments: kernel entry, bytes per packet. Encryption writes the IV it
// used into iv; decryption takes a fresh one from it per packet, as the
// inbound half of a tunnel does (CBC's decryption may run blocks side by
// side, its encryption may not).
void CryptWithKernel(benchmark::State& state, bool encrypt) {
    CP_KALG* alg = Open(unsigned(state.range(0)));
    if (!alg) {
        state.SkipWithError("no kernel instance");
        return;
    }
    const size_t size = size_t(state.range(1));
    std::vector<uint8_t>& data = Buffer(size);
    uint8_t iv[16] = {8, 7, 6, 5, 4, 3, 2, 1};
    const cp_ktransform_fn run = encrypt ? alg->fn.transform : alg->fn.inverse;
    for (auto _ : state) {
        iv[0]++;
        if (run(alg, data.data(), uint32_t(size), data.data(), nullptr, iv) != CP_OK) {
            state.SkipWithError("transform failed");
            break;
        }
        benchmark::DoNotOptimize(data[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_Kernel_Cipher(benchmark::State& state) { CryptWithKernel(state, true); }
void BM_Kernel_Decipher(benchmark::State& state) { CryptWithKernel(state, false); }

// Arguments: 0 CBC ("gost89-cbc"), 1 counter mode ("gost89-cnt"); bytes per
// packet; 1 to decrypt.
void CryptWithEngine(benchmark::State& state, int encrypt) {
    const EVP_CIPHER* cipher =
        Engine() != nullptr ? EVP_get_cipherbyname(state.range(0) ? "gost89-cnt" : "gost89-cbc") : nullptr;
    if (cipher == nullptr) {
        state.SkipWithError("GOST engine for OpenSSL not available");
        return;
    }
    const size_t size = size_t(state.range(1));
    std::vector<uint8_t>& data = Buffer(size);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t iv[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    for (auto _ : state) {
        int n = 0;
        iv[0]++;
        EVP_CipherInit_ex(ctx, cipher, Engine(), kKey, iv, encrypt);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_CipherUpdate(ctx, data.data(), &n, data.data(), int(size));
        benchmark::DoNotOptimize(data[0]);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_Engine_Cipher(benchmark::State& state) { CryptWithEngine(state, 1); }
void BM_Engine_Decipher(benchmark::State& state) { CryptWithEngine(state, 0); }

// Arguments: kernel entry (imitation or HMAC), bytes per packet.
void BM_Kernel_Mac(benchmark::State& state) {
    CP_KALG* alg = Open(unsigned(state.range(0)));
    if (!alg) {
        state.SkipWithError("no kernel instance");
        return;
    }
    const size_t size = size_t(state.range(1));
    std::vector<uint8_t>& data = Buffer(size);
    uint8_t icv[32];
    uint32_t len = state.range(0) == GOSTPLUG_K_IMIT ? 4 : 16;
    for (auto _ : state) {
        uint32_t n = len;
        if (alg->fn.transform(alg, data.data(), uint32_t(size), icv, &n, nullptr) != CP_OK) {
            state.SkipWithError("transform failed");
            break;
        }
        benchmark::DoNotOptimize(icv[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The engine's "gost-mac" (parameter set A, key meshing), per packet.
void BM_Engine_Imit(benchmark::State& state) {
    if (Engine() == nullptr) {
        state.SkipWithError("GOST engine for OpenSSL not available");
        return;
    }
    EVP_PKEY* key = EVP_PKEY_new_mac_key(OBJ_sn2nid("gost-mac"), Engine(), kKey, 32);
    const EVP_MD* md = EVP_get_digestbyname("gost-mac");
    const size_t size = size_t(state.range(0));
    std::vector<uint8_t>& data = Buffer(size);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        uint8_t out[8];
        size_t n = sizeof out;
        EVP_DigestSignInit(ctx, nullptr, md, Engine(), key);
        EVP_DigestSignUpdate(ctx, data.data(), size);
        EVP_DigestSignFinal(ctx, out, &n);
        benchmark::DoNotOptimize(out[0]);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// HMAC over the engine's "md_gost12_256", restarted per packet with its key.
void BM_Engine_HmacStreebog(benchmark::State& state) {
    const EVP_MD* md = Engine() != nullptr ? EVP_get_digestbyname("md_gost12_256") : nullptr;
    if (md == nullptr) {
        state.SkipWithError("GOST engine for OpenSSL not available");
        return;
    }
    const size_t size = size_t(state.range(0));
    std::vector<uint8_t>& data = Buffer(size);
    HMAC_CTX* ctx = HMAC_CTX_new();
    HMAC_Init_ex(ctx, kKey, 32, md, Engine());
    for (auto _ : state) {
        uint8_t out[32];
        unsigned n = 0;
        HMAC_Init_ex(ctx, nullptr, 0, nullptr, nullptr);
        HMAC_Update(ctx, data.data(), size);
        HMAC_Final(ctx, out, &n);
        benchmark::DoNotOptimize(out[0]);
    }
    HMAC_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

}  // namespace

BENCHMARK(BM_Kernel_Cipher)
    ->ArgsProduct({{GOSTPLUG_K_CBC, GOSTPLUG_K_CTR, GOSTPLUG_K_DIVER_CBC, GOSTPLUG_K_DIVER_CTR}, {1400, 16384}});
BENCHMARK(BM_Engine_Cipher)->ArgsProduct({{0, 1}, {1400, 16384}});
BENCHMARK(BM_Kernel_Decipher)->ArgsProduct({{GOSTPLUG_K_CBC, GOSTPLUG_K_CTR}, {1400, 16384}});
BENCHMARK(BM_Engine_Decipher)->ArgsProduct({{0, 1}, {1400, 16384}});
BENCHMARK(BM_Kernel_Mac)->ArgsProduct({{GOSTPLUG_K_IMIT, GOSTPLUG_K_HMAC_2012}, {1400, 16384}});
BENCHMARK(BM_Engine_Imit)->Arg(1400)->Arg(16384);
BENCHMARK(BM_Engine_HmacStreebog)->Arg(1400)->Arg(16384);

BENCHMARK_MAIN();
