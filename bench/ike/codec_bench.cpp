// The codec's share of the 1.5 ms CPU goal per IKE_SA + CHILD_SA: checking
// and parsing a datagram at log levels 0 and 3 beside a bare length walk of
// the same chain; one IKE SA's prf+ and Diffie-Hellman through the binding
// beside OpenSSL EVP, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ec.h>
#include <stdlib.h>

#include <filesystem>
#include <openssl/hmac.h>

#include "../../crypto/cp_src/tests/cp_fixture.h"
#include "ike/ike_crypto.h"
#include "ike/ike_vid.h"
#include "ike_fakes.h"

using namespace ikt;

namespace {

Bytes vidOf(unsigned e) { return Bytes(viddata[e].bytes, viddata[e].bytes + viddata[e].length()); }

Bytes datagram(int kind) {
    switch (kind) {
        case 0:  // IKE_SA_INIT request
            return Builder()
                .payload(33, Bytes(44, 0))
                .payload(34, Bytes(260, 1))
                .payload(40, Bytes(32, 2))
                .payload(41, Bytes(24, 3))
                .payload(41, Bytes(24, 4))
                .payload(43, vidOf(34))
                .done();
        case 1: {  // Main Mode message 1 with six vendor ids
            Builder b(0x10, 2, 0);
            b.payload(1, Bytes(52, 0));
            for (unsigned e : {2u, 34u, 19u, 35u, 28u, 12u}) b.payload(13, vidOf(e));
            return b.done();
        }
        default:  // 1.5 KB with a certificate
            return Builder()
                .payload(35, Bytes(40, 5))
                .payload(37, Bytes(1300, 0x30))
                .payload(39, Bytes(72, 6))
                .payload(44, Bytes(20, 7))
                .payload(45, Bytes(20, 8))
                .done();
    }
}

void Check(benchmark::State& state) {
    const Bytes d = datagram((int)state.range(0));
    const uint32_t level = (uint32_t)state.range(1);
    for (auto _ : state) {
        Message m(d);
        m.log.setLevel(level);
        benchmark::DoNotOptimize(m.checkReceived());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d.size());
}
BENCHMARK(Check)->ArgsProduct({{0, 1, 2}, {0, 3}})->ArgNames({"datagram", "level"});

// The same chain walked by lengths only.
void BareWalk(benchmark::State& state) {
    const Bytes d = datagram((int)state.range(0));
    for (auto _ : state) {
        uint32_t left = ikeGet32(&d[24]) - 28, o = 28, count = 0;
        uint8_t type = d[16];
        while (type != 0 && left >= 4) {
            const uint16_t len = ikeGet16(&d[o + 2]);
            if (len < 4 || len > left) break;
            type = d[o];
            o += len;
            left -= len;
            ++count;
        }
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BareWalk)->Arg(0)->Arg(1)->Arg(2)->ArgName("datagram");

struct Provider {
    Provider() {
        // The registry's files go under a private product root.
        if (getenv("TOLVANE_ROOT") == nullptr) {
            char dir[] = "/tmp/ike-bench-XXXXXX";
            if (mkdtemp(dir) != nullptr) setenv("TOLVANE_ROOT", dir, 1);
        }
        std::filesystem::create_directories(systemEtcDir());
        (void)CP_Conf_InitLog(cptest::captureHook);                   // always CP_OK with a hook
        (void)CP_Conf_Init(3, 0, nullptr, 0);                         // without it the install below fails
        (void)CP_Conf_InstallPlugin(STDPLUG_USER, nullptr, nullptr);  // without it the first open fails
    }
};
Provider& provider() {
    static Provider p;
    return p;
}

// SKEYSEED and prf+ of 7 SHA2-256 outputs through the binding.
void PrfPlusBinding(benchmark::State& state) {
    provider();
    Bytes nonces(64, 1), s(80, 2), gir(256, 3);
    for (auto _ : state) {
        IkeCryptoHandle prf = nullptr, plus = nullptr, km = nullptr;
        (void)cryptoOpen(0x6005000, 12, 0, nonces.data(), 64, prf);  // fixed inputs: the result is not what is measured
        (void)cryptoKdfMixData(prf, gir.data(), 256);                // fixed inputs: the result is not what is measured
        (void)cryptoOpen(0x6005000, 12, 0, prf, plus);               // fixed inputs: the result is not what is measured
        for (uint8_t i = 1; i <= 7; ++i) {
            if (i > 1) (void)cryptoKdfMixKey(plus, plus);  // fixed inputs: the result is not what is measured
            (void)cryptoKdfMixData(plus, s.data(), 80);    // fixed inputs: the result is not what is measured
            (void)cryptoKdfMixData(plus, &i, 1);           // fixed inputs: the result is not what is measured
            (void)cryptoKdfFiniAndExpandKeymat(plus, km);  // fixed inputs: the result is not what is measured
        }
        cp_vpn_app_close_keymat(km);
        cryptoClose(plus);
        cryptoClose(prf);
    }
}
BENCHMARK(PrfPlusBinding);

void PrfPlusEvp(benchmark::State& state) {
    Bytes nonces(64, 1), s(80, 2), gir(256, 3);
    for (auto _ : state) {
        uint8_t seed[32], t[32], out[7 * 32];
        unsigned n = 0;
        HMAC(EVP_sha256(), nonces.data(), 64, gir.data(), 256, seed, &n);
        for (uint8_t i = 1; i <= 7; ++i) {
            HMAC_CTX* c = HMAC_CTX_new();
            HMAC_Init_ex(c, seed, 32, EVP_sha256(), nullptr);
            if (i > 1) HMAC_Update(c, t, 32);
            HMAC_Update(c, s.data(), 80);
            HMAC_Update(c, &i, 1);
            HMAC_Final(c, t, &n);
            HMAC_CTX_free(c);
            memcpy(out + (i - 1) * 32, t, 32);
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(PrfPlusEvp);

void DhBinding(benchmark::State& state) {
    provider();
    const uint32_t group = state.range(0) ? 0x1007400 : 0x1006300;
    for (auto _ : state) {
        IkeCryptoHandle a = nullptr, b = nullptr, k = nullptr;
        (void)cryptoDhOpen(group, 0, a);  // fixed inputs: the result is not what is measured
        (void)cryptoDhOpen(group, 0, b);  // fixed inputs: the result is not what is measured
        uint8_t pub[512];
        uint32_t n = sizeof pub;
        (void)cryptoDhExportPubKey(b, pub, n);     // fixed inputs: the result is not what is measured
        (void)cryptoDhImportPubKey(a, pub, n, k);  // fixed inputs: the result is not what is measured
        cryptoClose(k);
        cryptoClose(a);
        cryptoClose(b);
    }
}
BENCHMARK(DhBinding)->Arg(0)->Arg(1)->ArgName("ecp256");

void DhEvp(benchmark::State& state) {
    const bool ecp = state.range(0) != 0;
    EVP_PKEY* params = nullptr;
    if (!ecp) {
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        EVP_PKEY_paramgen_init(pc);
        OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string("group", (char*)"modp_2048", 0), OSSL_PARAM_construct_end()};
        EVP_PKEY_CTX_set_params(pc, p);
        EVP_PKEY_paramgen(pc, &params);
        EVP_PKEY_CTX_free(pc);
    }
    for (auto _ : state) {
        EVP_PKEY *a = ecp ? EVP_EC_gen("P-256") : nullptr, *b = ecp ? EVP_EC_gen("P-256") : nullptr;
        if (!ecp) {
            EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new(params, nullptr);
            EVP_PKEY_keygen_init(kc);
            EVP_PKEY_keygen(kc, &a);
            EVP_PKEY_keygen(kc, &b);
            EVP_PKEY_CTX_free(kc);
        }
        EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(a, nullptr);
        EVP_PKEY_derive_init(d);
        EVP_PKEY_derive_set_peer(d, b);
        uint8_t secret[256];
        size_t n = sizeof secret;
        EVP_PKEY_derive(d, secret, &n);
        EVP_PKEY_CTX_free(d);
        EVP_PKEY_free(a);
        EVP_PKEY_free(b);
    }
    EVP_PKEY_free(params);
}
BENCHMARK(DhEvp)->Arg(0)->Arg(1)->ArgName("ecp256");

}  // namespace

BENCHMARK_MAIN();
