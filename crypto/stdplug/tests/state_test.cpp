// The keyed states of the ciphers and combined modes: each direction's
// context is made when that direction is first used, so a state that only
// ever decrypts (or encrypts) holds one; libcrypto is the oracle for the
// bytes, whichever direction comes first and however often they alternate.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../cp_src/tests/cp_bytes.h"
#include "std_core.h"

namespace {

using cptest::Bytes;
using cptest::randomBytes;

const std_alg_t* findAlg(std_family_t family, uint32_t id) {
    unsigned n = 0;
    const std_alg_t* t = std_alg_table(&n);
    for (unsigned i = 0; i < n; i++)
        if (t[i].family == family && t[i].info.Id == id) return &t[i];
    return nullptr;
}

struct Case {
    std_family_t family;
    uint32_t id;
    size_t key, salt;
    const char* evp;
};

const Case kCases[] = {
    {STD_CBC, CP_ALG_AES, 16, 0, "AES-128-CBC"},   {STD_CBC, CP_ALG_AES, 32, 0, "AES-256-CBC"},
    {STD_CBC, CP_ALG_DES3, 24, 0, "DES-EDE3-CBC"}, {STD_CTR, CP_ALG_AES, 16, 4, "AES-128-CTR"},
    {STD_GCM, CP_ALG_AES, 16, 4, "AES-128-GCM"},   {STD_GCM, CP_ALG_AES, 32, 4, "AES-256-GCM"},
    {STD_CCM, CP_ALG_AES, 16, 3, "AES-128-CCM"},
};

bool aead(const Case& c) { return c.family == STD_GCM || c.family == STD_CCM; }

// The IV block libcrypto starts from: CBC the IV itself, CTR salt || IV || 1
// (RFC 3686), combined modes salt || IV as the nonce.
Bytes oracleIv(const Case& c, const Bytes& key, const Bytes& iv) {
    Bytes salt(key.end() - (long)c.salt, key.end());
    if (c.family == STD_CBC) return iv;
    Bytes b = salt;
    b.insert(b.end(), iv.begin(), iv.begin() + 8);
    if (c.family == STD_CTR) b.insert(b.end(), {0, 0, 0, 1});
    return b;
}

// libcrypto's pass over data; for the combined modes the ICV (16 bytes) is
// written after the output when encrypting, and checked when decrypting.
Bytes oracle(const Case& c, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& data,
             const Bytes& icv = {}) {
    const Bytes k(key.begin(), key.end() - (long)c.salt), start = oracleIv(c, key, iv);
    const bool ccm = c.family == STD_CCM;
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(x, EVP_get_cipherbyname(c.evp), nullptr, nullptr, nullptr, encrypt);
    if (aead(c)) {
        EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_IVLEN, (int)start.size(), nullptr);
        if (ccm) EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, 16, encrypt ? nullptr : (void*)icv.data());
    }
    EVP_CipherInit_ex(x, nullptr, nullptr, k.data(), start.data(), encrypt);
    EVP_CIPHER_CTX_set_padding(x, 0);
    int n = 0;
    if (ccm) EVP_CipherUpdate(x, nullptr, &n, nullptr, (int)data.size());
    if (aead(c)) EVP_CipherUpdate(x, nullptr, &n, aad.data(), (int)aad.size());
    Bytes out(data.size() + 16);
    EXPECT_EQ(EVP_CipherUpdate(x, out.data(), &n, data.data(), (int)data.size()), 1);
    if (aead(c) && !encrypt && !ccm) EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, 16, (void*)icv.data());
    // CCM checks its ICV in the update when decrypting.
    if (!ccm || encrypt) {
        EXPECT_EQ(EVP_CipherFinal_ex(x, out.data() + data.size(), &n), 1);
    }
    if (aead(c) && encrypt) EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + data.size());
    EVP_CIPHER_CTX_free(x);
    out.resize(data.size() + (aead(c) && encrypt ? 16 : 0));
    return out;
}

// One pass through the state, in the form the plug-ins drive it; the
// combined modes' ICV follows the output when encrypting.
Bytes run(const Case& c, std_state_t* s, bool encrypt, const Bytes& iv, const Bytes& aad, const Bytes& data,
          const Bytes& icv = {}) {
    Bytes out(data.size());
    if (!aead(c)) {
        EXPECT_EQ(std_cipher_run(s, encrypt, iv.data(), data.data(), out.data(), (uint32_t)data.size()), CP_OK);
        return out;
    }
    Bytes tag(16);
    EXPECT_EQ(std_aead_begin(s, encrypt, iv.data(), 16), CP_OK);
    EXPECT_EQ(std_aead_aad(s, encrypt, aad.data(), (uint32_t)aad.size()), CP_OK);
    EXPECT_EQ(std_aead_data(s, encrypt, data.data(), out.data(), (uint32_t)data.size()), CP_OK);
    EXPECT_EQ(std_aead_final(s, encrypt, tag.data(), encrypt ? nullptr : icv.data()), CP_OK);
    if (encrypt) out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

TEST(KeyedState, EachDirectionIsKeyedOnFirstUseAndStaysRightWhenReusedAndAlternated) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.evp);
        const std_alg_t* a = findAlg(c.family, c.id);
        ASSERT_NE(a, nullptr);
        // Two keys in turn: a rekeyed SA is a fresh state under another key.
        for (int rekey = 0; rekey < 2; rekey++) {
            const Bytes key = randomBytes(c.key + c.salt), aad = randomBytes(8);
            std_state_t* s = nullptr;
            ASSERT_EQ(std_state_new(a, key.data(), (uint32_t)key.size(), &s), CP_OK);
            EXPECT_EQ(s->enc, nullptr);
            EXPECT_EQ(s->dec, nullptr);

            // Decryption first, as an inbound SA or the peer's IKE key: only its context is made.
            Bytes iv = randomBytes(16), pt = randomBytes(48);
            Bytes ct = oracle(c, true, key, iv, aad, pt);
            Bytes body(ct.begin(), ct.begin() + (long)pt.size()), icv(ct.begin() + (long)pt.size(), ct.end());
            EXPECT_EQ(run(c, s, false, iv, aad, body, icv), pt);
            // CTR runs both directions on its one keystream context.
            EXPECT_EQ(s->enc != nullptr, c.family == STD_CTR);
            EXPECT_EQ(s->dec != nullptr, c.family != STD_CTR);

            // Then both directions alternating on the same state, several packets each.
            for (int round = 0; round < 3; round++) {
                iv = randomBytes(16);
                pt = randomBytes(16 * (size_t)(round + 1));
                EXPECT_EQ(run(c, s, true, iv, aad, pt), oracle(c, true, key, iv, aad, pt)) << "round " << round;
                ct = oracle(c, true, key, iv, aad, pt);
                body.assign(ct.begin(), ct.begin() + (long)pt.size());
                icv.assign(ct.begin() + (long)pt.size(), ct.end());
                EXPECT_EQ(run(c, s, false, iv, aad, body, icv), pt) << "round " << round;
            }
            std_state_free(s);
        }
    }
}

TEST(KeyedState, AStateThatOnlyEncryptsHoldsNoDecryptionContext) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.evp);
        const Bytes key = randomBytes(c.key + c.salt), aad = randomBytes(8), iv = randomBytes(16), pt = randomBytes(32);
        std_state_t* s = nullptr;
        ASSERT_EQ(std_state_new(findAlg(c.family, c.id), key.data(), (uint32_t)key.size(), &s), CP_OK);
        for (int i = 0; i < 2; i++) EXPECT_EQ(run(c, s, true, iv, aad, pt), oracle(c, true, key, iv, aad, pt));
        EXPECT_NE(s->enc, nullptr);
        EXPECT_EQ(s->dec, nullptr);
        std_state_free(s);
    }
}

TEST(KeyedState, ATransientStateHoldsNoContextBetweenRunsAndStaysRight) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.evp);
        const Bytes key = randomBytes(c.key + c.salt), aad = randomBytes(8);
        std_state_t* s = nullptr;
        ASSERT_EQ(std_state_new_transient(findAlg(c.family, c.id), key.data(), (uint32_t)key.size(), &s), CP_OK);
        for (int round = 0; round < 3; round++) {
            const Bytes iv = randomBytes(16), pt = randomBytes(16 * (size_t)(round + 1));
            const Bytes ct = oracle(c, true, key, iv, aad, pt);
            EXPECT_EQ(run(c, s, true, iv, aad, pt), ct) << "round " << round;
            EXPECT_EQ(s->enc, nullptr);
            const Bytes body(ct.begin(), ct.begin() + (long)pt.size()), icv(ct.begin() + (long)pt.size(), ct.end());
            EXPECT_EQ(run(c, s, false, iv, aad, body, icv), pt) << "round " << round;
            EXPECT_EQ(s->dec, nullptr);
        }
        if (aead(c)) {  // a refused ICV ends the run too
            const Bytes iv = randomBytes(16), pt = randomBytes(16);
            const Bytes ct = oracle(c, true, key, iv, aad, pt);
            Bytes body(ct.begin(), ct.begin() + 16), icv(ct.begin() + 16, ct.end()), out(16), tag(16);
            icv[0] ^= 1;
            ASSERT_EQ(std_aead_begin(s, 0, iv.data(), 16), CP_OK);
            ASSERT_EQ(std_aead_aad(s, 0, aad.data(), (uint32_t)aad.size()), CP_OK);
            ASSERT_EQ(std_aead_data(s, 0, body.data(), out.data(), 16), CP_OK);
            EXPECT_EQ(std_aead_final(s, 0, tag.data(), icv.data()), CP_NOT_EQUAL);
            EXPECT_EQ(s->dec, nullptr);
        }
        std_state_free(s);
    }
}

// The ciphers are fetched once per algorithm and key length and shared by
// the states made after: states of every case made on several threads at
// once, from the first fetch on, each encrypt as libcrypto does.
TEST(KeyedState, StatesMadeOnManyThreadsAtOnceEncryptRight) {
    auto make = [](unsigned seed, int& wrong) {
        for (unsigned i = 0; i < 60; i++) {
            const Case& c = kCases[(seed + i) % (sizeof kCases / sizeof kCases[0])];
            const Bytes key = randomBytes(c.key + c.salt), aad = randomBytes(8), iv = randomBytes(16),
                        pt = randomBytes(32);
            std_state_t* s = nullptr;
            if (std_state_new(findAlg(c.family, c.id), key.data(), (uint32_t)key.size(), &s) != CP_OK) {
                wrong++;
                continue;
            }
            if (run(c, s, true, iv, aad, pt) != oracle(c, true, key, iv, aad, pt)) wrong++;
            std_state_free(s);
        }
    };
    int wrong[8] = {0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; t++) threads.emplace_back(make, t, std::ref(wrong[t]));
    for (std::thread& t : threads) t.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(KeyedState, AWrongKeyLengthIsRefusedAtOnce) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.evp);
        const Bytes key = randomBytes(c.key + c.salt + 1);
        std_state_t* s = nullptr;
        EXPECT_EQ(std_state_new(findAlg(c.family, c.id), key.data(), (uint32_t)key.size(), &s), CP_BAD_PARAMS);
        EXPECT_EQ(s, nullptr);
    }
}

// IVs and counters come from a block of random bytes each thread keeps: no
// draw may repeat another, of its own thread across the block's refills or
// of another thread, and a forked child must not hand out its parent's.
TEST(StdRandom, DrawsNeverRepeat) {
    auto draws = [](std::vector<uint64_t>& out) {
        for (int i = 0; i < 1000; i++) {
            uint64_t v = 0;
            if (std_random(reinterpret_cast<uint8_t*>(&v), i % 5 == 0 ? 6 : 8) != CP_OK) return;
            out.push_back(v);
        }
    };
    std::vector<uint64_t> a, b;
    std::thread other(draws, std::ref(b));
    draws(a);
    other.join();
    ASSERT_EQ(a.size(), 1000u);
    ASSERT_EQ(b.size(), 1000u);
    std::set<uint64_t> seen(a.begin(), a.end());
    seen.insert(b.begin(), b.end());
    EXPECT_EQ(seen.size(), 2000u);

    cptest::expectForkedChildDrawsOtherBytes(
        [](uint8_t* p, size_t n) { return std_random(p, static_cast<uint32_t>(n)) == CP_OK; }, 16);
}

}  // namespace
