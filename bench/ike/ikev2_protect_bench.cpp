// IKEv2 message protection per message (seal and open of 200 and 1400
// inner bytes with AES-GCM-128 and AES-CBC-128/HMAC-SHA2-256-128) through
// the key set and the provider, beside OpenSSL EVP doing the same work on
// the same buffers; and a stateless cookie generated and verified per
// request from 8 threads.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <filesystem>

#include "../../crypto/cp_src/tests/cp_fixture.h"
#include "ike/ike_clock.h"
#include "ike2/ike2_cookie.h"
#include "ike2/ike2_crypto.h"
#include "ike2/ike2_protect.h"
#include "ike_fakes.h"

using namespace ikt;

namespace {

struct Provider {
    Provider() {
        // The registry's files go under a private product root.
        if (getenv("TOLVANE_ROOT") == nullptr) {
            char dir[] = "/tmp/ike2-bench-XXXXXX";
            if (mkdtemp(dir) != nullptr) setenv("TOLVANE_ROOT", dir, 1);
        }
        std::filesystem::create_directories(systemEtcDir());
        (void)CP_Conf_InitLog(cptest::captureHook);                   // always CP_OK with a hook
        (void)CP_Conf_Init(3, 0, nullptr, 0);                         // without it the install below fails
        (void)CP_Conf_InstallPlugin(STDPLUG_USER, nullptr, nullptr);  // without it the first open fails
        host().record = false;
    }
};
Provider& provider() {
    static Provider p;
    return p;
}

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// A key set that opens what it seals (both directions keyed alike).
void keyed(Ike2Crypto& k, bool gcm) {
    uint32_t w[10] = {0};
    w[1] = gcm ? 0 : 0x66005000;
    w[2] = gcm ? 0x6A002F10 : 0x2002F10;
    w[4] = 0x6005000;
    k.setAlgs(w);
    if (!gcm) {
        (void)k.importKey(1, kKey, 32);  // fixed inputs: the result is not what is measured
        (void)k.importKey(2, kKey, 32);  // fixed inputs: the result is not what is measured
    }
    (void)k.importKey(3, kKey, gcm ? 20 : 16);  // fixed inputs: the result is not what is measured
    (void)k.importKey(4, kKey, gcm ? 20 : 16);  // fixed inputs: the result is not what is measured
}

constexpr uint32_t kEnc = 28;

void ProtectKeySet(benchmark::State& state) {
    provider();
    const bool gcm = state.range(0) != 0;
    const uint32_t size = (uint32_t)state.range(1);
    Ike2Crypto k;
    keyed(k, gcm);
    std::vector<uint8_t> msg(kEnc + 4 + 16 + size + 64, 0x5A), copy(msg.size());
    msg[16] = 46;
    msg[17] = 0x20;
    msg[18] = 37;
    const uint32_t head = kEnc + 4 + k.ivLen;
    for (auto _ : state) {
        uint32_t length = head + size;
        if (ike2SealEncrypted(k, msg.data(), length, (uint32_t)msg.size(), kEnc) != 0) state.SkipWithError("seal");
        Ike2Opened o;
        if (ike2OpenEncrypted(k, msg.data(), copy.data(), length, kEnc, o) != 0) state.SkipWithError("open");
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * size);
}
BENCHMARK(ProtectKeySet)->ArgsProduct({{1, 0}, {200, 1400}})->ArgNames({"gcm", "bytes"});

// The same work straight on EVP: the cipher pass and the checksum (or tag)
// each way, contexts reused as the provider's instances are.
void ProtectEvp(benchmark::State& state) {
    const bool gcm = state.range(0) != 0;
    const uint32_t size = (uint32_t)state.range(1);
    const uint32_t ivLen = gcm ? 8 : 16, icvLen = 16;
    const uint32_t pad = gcm ? 0 : 16 - (size % 16) - 1;
    const uint32_t plain = size + pad + 1, head = kEnc + 4 + ivLen, total = head + plain + icvLen;
    std::vector<uint8_t> msg(total, 0x5A), out(total);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = gcm ? EVP_aes_128_gcm() : EVP_aes_128_cbc();
    EVP_EncryptInit_ex(enc, cipher, nullptr, kKey, nullptr);
    EVP_DecryptInit_ex(dec, cipher, nullptr, kKey, nullptr);
    if (!gcm) {
        EVP_CIPHER_CTX_set_padding(enc, 0);
        EVP_CIPHER_CTX_set_padding(dec, 0);
    }
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(mac, kKey, 32, params);  // keyed once; each message restarts it
    uint8_t iv[16] = {0}, nonce[12] = {0}, tag[32];
    uint64_t counter = 0;
    int n = 0;
    size_t m = 0;
    for (auto _ : state) {
        ++counter;
        memcpy(iv, &counter, 8);
        if (gcm) {
            memcpy(nonce, kKey + 16, 4);
            memcpy(nonce + 4, iv, 8);
            EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
            EVP_EncryptUpdate(enc, nullptr, &n, msg.data(), kEnc + 4);
            EVP_EncryptUpdate(enc, msg.data() + head, &n, msg.data() + head, plain);
            EVP_EncryptFinal_ex(enc, tag, &n);
            EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, msg.data() + head + plain);
            EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
            EVP_DecryptUpdate(dec, nullptr, &n, msg.data(), kEnc + 4);
            EVP_DecryptUpdate(dec, out.data() + head, &n, msg.data() + head, plain);
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, msg.data() + head + plain);
            if (EVP_DecryptFinal_ex(dec, tag, &n) != 1) state.SkipWithError("tag");
        } else {
            EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
            EVP_EncryptUpdate(enc, msg.data() + head, &n, msg.data() + head, plain);
            EVP_MAC_init(mac, nullptr, 0, nullptr);
            EVP_MAC_update(mac, msg.data(), head + plain);
            EVP_MAC_final(mac, tag, &m, sizeof tag);
            memcpy(msg.data() + head + plain, tag, icvLen);
            EVP_MAC_init(mac, nullptr, 0, nullptr);
            EVP_MAC_update(mac, msg.data(), head + plain);
            EVP_MAC_final(mac, tag, &m, sizeof tag);
            if (CRYPTO_memcmp(tag, msg.data() + head + plain, icvLen) != 0) state.SkipWithError("icv");
            EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
            EVP_DecryptUpdate(dec, out.data() + head, &n, msg.data() + head, plain);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * size);
    EVP_MAC_CTX_free(mac);
    EVP_MAC_free(hmac);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
}
BENCHMARK(ProtectEvp)->ArgsProduct({{1, 0}, {200, 1400}})->ArgNames({"gcm", "bytes"});

// An IKE_SA_INIT request with a 32-byte nonce, per thread.
Bytes initRequest(int thread) {
    Builder b(0x20, 34, 0x08, 0);
    b.payload(33, Bytes(40, 0x11));
    b.payload(34, Bytes(264, 0x22));
    b.payload(40, Bytes(32, (uint8_t)thread));
    return b.done();
}

void CookieGenerateVerify(benchmark::State& state) {
    provider();
    Message m(initRequest(state.thread_index()));
    uint8_t cookie[IKE2_COOKIE_LENGTH];
    for (auto _ : state) {
        if (!ikeCookie.generate(&m, cookie)) state.SkipWithError("generate");
        if (ikeCookie.verify(&m, cookie) != IKE2_COOKIE_OK) state.SkipWithError("verify");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CookieGenerateVerify)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
