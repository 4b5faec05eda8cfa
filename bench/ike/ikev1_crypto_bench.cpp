// IKEv1 per-message protection through the key schedule's cipher state
// (3DES, AES-128-CBC, AES-256-CBC) beside OpenSSL EVP over the same bytes,
// one IKEv1 key schedule, and reading a Main Mode SA payload of 64
// transforms (structure check and every transform read).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include "../../daemon/ike1/tests/sa1_build.h"
#include "ike/ike1_crypto.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_alg.h"
#include "ike1_fakes.h"
#include "ike_fakes.h"
#include "std_provider.h"

namespace {

struct Provider {
    Provider() {
        installStdProvider("ike1-bench");
        ike1Host().reset();
        ikt::host().psks = {{"bench", "bench secret"}};
    }
};
Provider& provider() {
    static Provider p;
    return p;
}

const uint32_t kCiphers[] = {0x2000318, 0x2002F10, 0x2002F20};
const char* const kNames[] = {"3des", "aes128", "aes256"};

// A preshared-key key set of SHA1 and the cipher.
struct Keys {
    Ike1Crypto keys;
    Ike1CryptoAuth auth;
    std::string name = "bench";
    explicit Keys(uint32_t cipher) {
        unsigned words[10] = {0x2000100, 0x1001400, cipher, 0, 0, 0x1006100, 0, 0, 0, 0};
        keys.setAlgs(words);
        auth.setAlgs(words, keys);
        auth.own.kind = IKE_CRD_PSK;
        auth.own.object = &name[0];
        Ike1KeyContext x;
        x.authClass = 2;
        IkeNonces n;
        const uint8_t ni[16] = {1}, nr[16] = {2};
        n.set(0, ni, 16);
        n.set(1, nr, 16);
        const uint8_t g[128] = {3};
        IkeCryptoHandle secret = nullptr;
        // The secret as a key object: a PRF's output stands in for g^xy.
        (void)cryptoOpen(0x6001400, IKE_CLASS_PRF, 0, g, 128, secret);
        if (keys.computeSKEYIDs(x, auth, secret, n) != 0) abort();
        cryptoClose(secret);
    }
};

void ProtectMessage(benchmark::State& state) {
    provider();
    Keys k(kCiphers[state.range(0)]);
    const uint8_t ke[128] = {4};
    IkeDataPtr pub[2] = {{128, 0, ke}, {128, 0, ke}};
    Ike1CryptoProtect out, in;
    (void)out.initIV(k.keys, pub);  // fixed inputs: the result is not what is measured
    (void)in.initIV(k.keys, pub);   // fixed inputs: the result is not what is measured
    const size_t n = (size_t)state.range(1);
    std::vector<uint8_t> msg(n, 0x5A), plain(n);
    for (auto _ : state) {
        if (out.encrypt(msg.data(), (uint32_t)n) != 0) abort();
        if (in.decrypt(msg.data(), plain.data(), (uint32_t)n) != 0) abort();
        in.acceptLastBlock();
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetLabel(kNames[state.range(0)]);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n * 2);
}
BENCHMARK(ProtectMessage)->ArgsProduct({{0, 1, 2}, {96, 1024}})->ArgNames({"cipher", "bytes"});

// The same CBC encryption and decryption with one EVP context each, the
// IV chained by hand.
void ProtectMessageEvp(benchmark::State& state) {
    const EVP_CIPHER* c = state.range(0) == 0   ? EVP_des_ede3_cbc()
                          : state.range(0) == 1 ? EVP_aes_128_cbc()
                                                : EVP_aes_256_cbc();
    const uint8_t key[32] = {7};
    uint8_t iv[16] = {0}, iv2[16] = {0};
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
    const size_t n = (size_t)state.range(1);
    const int block = EVP_CIPHER_block_size(c);
    std::vector<uint8_t> msg(n, 0x5A), enc(n), plain(n);
    // Keyed once; each message only sets its IV, as the cipher state does.
    EVP_EncryptInit_ex(e, c, nullptr, key, iv);
    EVP_DecryptInit_ex(d, c, nullptr, key, iv2);
    EVP_CIPHER_CTX_set_padding(e, 0);
    EVP_CIPHER_CTX_set_padding(d, 0);
    for (auto _ : state) {
        int len = 0;
        EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(e, enc.data(), &len, msg.data(), (int)n);
        memcpy(iv, enc.data() + n - block, block);
        EVP_DecryptInit_ex(d, nullptr, nullptr, nullptr, iv2);
        EVP_DecryptUpdate(d, plain.data(), &len, enc.data(), (int)n);
        memcpy(iv2, enc.data() + n - block, block);
        benchmark::DoNotOptimize(plain.data());
    }
    EVP_CIPHER_CTX_free(e);
    EVP_CIPHER_CTX_free(d);
    state.SetLabel(kNames[state.range(0)]);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n * 2);
}
BENCHMARK(ProtectMessageEvp)->ArgsProduct({{0, 1, 2}, {96, 1024}})->ArgNames({"cipher", "bytes"});

// SKEYID, SKEYID_d/a/e and the cipher key of one IKE SA.
void KeySchedule(benchmark::State& state) {
    provider();
    for (auto _ : state) {
        Keys k(kCiphers[state.range(0)]);
        benchmark::DoNotOptimize(k.keys.cipherKey);
    }
    state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(KeySchedule)->Arg(0)->Arg(2)->ArgName("cipher");

// An MM1 SA payload of 64 ISAKMP transforms: the structure check and every
// transform read (the readers' share of a responder's choice).
void ReadMm1Of64(benchmark::State& state) {
    using namespace sa1;
    ike1Host().reset();
    Bytes transforms;
    const unsigned ciphers[] = {1, 5, 7, 7};
    for (unsigned i = 0; i < 64; ++i) {
        Bytes attrs = cat({tv(1, ciphers[i % 4]), tv(2, 1 + (i / 4) % 2), tv(3, 1), tv(4, 2 + (i / 8) % 2 * 12),
                           tv(11, 1), tlv(12, {0, 0, 0x70, 0x80})});
        if (ciphers[i % 4] == 7) attrs = cat({attrs, tv(14, i % 8 < 4 ? 128 : 256)});
        transforms = cat({transforms, mkTransform(i + 1, 1, attrs, i == 63)});
    }
    const Bytes payload = mkSa(mkProposal(1, 1, {}, 64, transforms));
    ikt::Message msg(Bytes(28, 0));
    unsigned accepted = 0;
    for (auto _ : state) {
        IkePayload pld(payload.data());
        if (!checkPldSA1(&msg, pld)) abort();
        const Ike1PayloadPROPOSAL prop(payload.data() + 12);
        const uint8_t* t = prop.firstTransform();
        accepted = 0;
        for (unsigned i = 0; i < prop.transforms(); ++i) {
            const Ike1PayloadTRANSFORM tr(t);
            CrossDeps d;
            IkeSaParams p;
            accepted += processTransformIKE(&tr, 0, d, &p) ? 1 : 0;
            t += tr.length();
        }
        benchmark::DoNotOptimize(accepted);
    }
    if (accepted != 64) state.SkipWithError("not every transform was read");
}
BENCHMARK(ReadMm1Of64);

}  // namespace

BENCHMARK_MAIN();
