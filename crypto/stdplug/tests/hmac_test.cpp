// The HMAC states over the digests' own functions, and the libcrypto MAC
// the others keep: libcrypto's one-shot HMAC is the oracle for every key
// length about the block, for data fed in pieces, and for value after value
// from one keyed state.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "../../cp_src/tests/cp_bytes.h"
#include "std_core.h"

namespace {

using cptest::Bytes;
using cptest::randomBytes;

const std_alg_t* hmacAlg(uint32_t id) {
    unsigned n = 0;
    const std_alg_t* t = std_alg_table(&n);
    for (unsigned i = 0; i < n; i++)
        if (t[i].family == STD_HMAC && t[i].info.Id == id) return &t[i];
    return nullptr;
}

TEST(Hmac, EveryDigestMatchesLibcryptoForEachKeyLengthPiecesAndSuccessiveValuesHeldOrTransient) {
    const struct {
        uint32_t id;
        const EVP_MD* md;
        bool direct;  // over the digest's own functions rather than libcrypto's MAC
    } mds[] = {
        {CP_ALG_MD5, EVP_md5(), true},         {CP_ALG_SHA1, EVP_sha1(), true},
        {CP_ALG_SHA2_256, EVP_sha256(), true}, {CP_ALG_SHA2_384, EVP_sha384(), true},
        {CP_ALG_SHA2_512, EVP_sha512(), true}, {CP_ALG_SHA3_256, EVP_sha3_256(), false},
    };
    // Transient: the running state is made for each value (user level).
    for (int transient = 0; transient < 2; transient++)
        for (const auto& m : mds) {
            const int block = EVP_MD_get_block_size(m.md);
            for (int klen : {0, 5, block, block + 17}) {
                SCOPED_TRACE(std::string(EVP_MD_get0_name(m.md)) + " key " + std::to_string(klen) +
                             (transient ? " transient" : ""));
                const Bytes key = randomBytes((size_t)klen);
                std_state_t* s = nullptr;
                ASSERT_EQ((transient ? std_state_new_transient : std_state_new)(hmacAlg(m.id), key.data(),
                                                                                (uint32_t)key.size(), &s),
                          CP_OK);
                EXPECT_EQ(s->hmac != nullptr, m.direct);
                EXPECT_EQ(s->mac != nullptr, !m.direct);
                // Three values in a row from one state, as IKE's integrity key
                // makes one per message; the data fed in two pieces.
                for (size_t len : {100u, 0u, 300u}) {
                    const Bytes data = randomBytes(len);
                    ASSERT_EQ(std_mac_update(s, data.data(), (uint32_t)(len / 3)), CP_OK);
                    ASSERT_EQ(std_mac_update(s, data.data() + len / 3, (uint32_t)(len - len / 3)), CP_OK);
                    Bytes got(64), want(64);
                    uint32_t n = 0;
                    unsigned wn = 0;
                    ASSERT_EQ(std_mac_final(s, got.data(), &n), CP_OK);
                    ASSERT_EQ(std_mac_restart(s), CP_OK);
                    static const uint8_t none = 0;  // libcrypto's HMAC takes no null data, even empty
                    HMAC(m.md, key.data(), klen, len ? data.data() : &none, len, want.data(), &wn);
                    got.resize(n);
                    want.resize(wn);
                    EXPECT_EQ(got, want) << "data " << len;
                }
                // A restart drops what was fed before it.
                const Bytes junk = randomBytes(10), data = randomBytes(33);
                ASSERT_EQ(std_mac_update(s, junk.data(), 10), CP_OK);
                ASSERT_EQ(std_mac_restart(s), CP_OK);
                ASSERT_EQ(std_mac_update(s, data.data(), 33), CP_OK);
                Bytes got(64), want(64);
                uint32_t n = 0;
                unsigned wn = 0;
                ASSERT_EQ(std_mac_final(s, got.data(), &n), CP_OK);
                HMAC(m.md, key.data(), klen, data.data(), 33, want.data(), &wn);
                got.resize(n);
                want.resize(wn);
                EXPECT_EQ(got, want);
                std_state_free(s);
            }
        }
}

}  // namespace
