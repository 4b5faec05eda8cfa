// HMAC key preparation, shared by the packet module and the user-space
// provider: the pads it leaves give the RFC 4231 answers for short, one-block
// and long keys, and a failing hash call is reported with its step.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "hmac_sha256_vectors.h"
#include "pktcore/cp_hmac_key.h"

namespace {

// SHA-256 over libcrypto, failing its n-th call (0: never).
struct Hash {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    int calls = 0, failAt = 0;
    Hash() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Hash() { EVP_MD_CTX_free(ctx); }
    bool fails() { return ++calls == failAt; }
};

int transform(void* inst, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len) {
    auto* h = static_cast<Hash*>(inst);
    if (h->fails()) return CP_FAILURE;
    if (len) EVP_DigestUpdate(h->ctx, in, len);
    if (!out) return CP_OK;
    unsigned n = 0;
    EVP_DigestFinal_ex(h->ctx, out, &n);
    *out_len = n;
    return CP_OK;
}

int reopen(void* inst) {
    auto* h = static_cast<Hash*>(inst);
    if (h->fails()) return CP_FAILURE;
    return EVP_DigestInit_ex(h->ctx, EVP_sha256(), nullptr) ? CP_OK : CP_INTERNAL_ERROR;
}

constexpr uint32_t kBlock = 64, kDigest = 32;

}  // namespace

TEST(HmacKey, PadsGiveTheRfc4231Answers) {
    for (const auto& v : hmacvec::sha256()) {
        SCOPED_TRACE(v.name);
        Hash h;
        const cp_hmac_hash_t hash = {&h, transform, reopen};
        uint8_t ipad[kBlock], opad[kBlock], digest[kDigest];
        int step = 0;
        ASSERT_EQ(cp_hmac_key(&hash, reinterpret_cast<const uint8_t*>(v.key.data()), (uint32_t)v.key.size(), kBlock,
                              kDigest, ipad, opad, digest, &step),
                  CP_OK);
        EXPECT_EQ(step, 0);
        EXPECT_EQ(h.calls, v.key.size() > kBlock ? 4 : 1) << "only a key longer than a block is hashed first";
        // The hash was left fed with the inner pad: finish the HMAC by hand.
        uint8_t mac[kDigest];
        uint32_t n = kDigest;
        ASSERT_EQ(transform(&h, reinterpret_cast<const uint8_t*>(v.data.data()), (uint32_t)v.data.size(), mac, &n),
                  CP_OK);
        ASSERT_EQ(reopen(&h), CP_OK);
        ASSERT_EQ(transform(&h, opad, kBlock, nullptr, nullptr), CP_OK);
        ASSERT_EQ(transform(&h, mac, kDigest, mac, &n), CP_OK);
        EXPECT_EQ(hmacvec::hex(mac, n), v.mac);
    }
}

TEST(HmacKey, AFailingHashCallIsReportedWithItsStep) {
    struct Case {
        uint32_t keyLen;
        int failAt, step;
    } cases[] = {
        {131, 1, CP_HMAC_STEP_HASH_KEY},  {131, 2, CP_HMAC_STEP_FINISH_KEY}, {131, 3, CP_HMAC_STEP_RESTART},
        {131, 4, CP_HMAC_STEP_INNER_PAD}, {64, 1, CP_HMAC_STEP_INNER_PAD},   {0, 1, CP_HMAC_STEP_INNER_PAD},
    };
    const std::vector<uint8_t> key(131, 0xaa);
    for (const Case& c : cases) {
        Hash h;
        h.failAt = c.failAt;
        const cp_hmac_hash_t hash = {&h, transform, reopen};
        uint8_t ipad[kBlock], opad[kBlock], digest[kDigest];
        int step = 0;
        EXPECT_EQ(cp_hmac_key(&hash, key.data(), c.keyLen, kBlock, kDigest, ipad, opad, digest, &step), CP_FAILURE)
            << c.keyLen << "/" << c.failAt;
        EXPECT_EQ(step, c.step) << c.keyLen << "/" << c.failAt;
    }
    EXPECT_STREQ(cp_hmac_step_text(CP_HMAC_STEP_HASH_KEY), "bad Transform1 (HMAC)");
    EXPECT_STREQ(cp_hmac_step_text(CP_HMAC_STEP_FINISH_KEY), "bad Transform2 (HMAC)");
    EXPECT_STREQ(cp_hmac_step_text(CP_HMAC_STEP_RESTART), "bad Transform3 (HMAC)");
    EXPECT_STREQ(cp_hmac_step_text(CP_HMAC_STEP_INNER_PAD), "bad Transform4 (update) (HMAC)");
    EXPECT_STREQ(cp_hmac_step_text(0), "");
    EXPECT_STREQ(cp_hmac_step_text(5), "");
}
