// The provider core over real plug-ins: the HMAC it builds over a plug-in's
// hash (against libcrypto's HMAC), reopening, key objects, random bytes,
// and the standard plug-in's user-level algorithms as IKE uses them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cp/cryptofront.h"
#include "cp_bytes.h"
#include "cp_fixture.h"
#include "hmac_sha256_vectors.h"
#include "stdplug/stdplug.h"

namespace {

using namespace cptest;

CP_ATTRIBUTE keyAttr(const Bytes& k, uint16_t type = CP_ATTR_KEY) {
    CP_ATTRIBUTE a{};
    a.type = type;
    a.value = (void*)k.data();
    a.len = (uint16_t)k.size();
    return a;
}

Bytes finish(CP_ALG_INSTANCE* inst, const Bytes& data, uint32_t len = 64) {
    Bytes out(len);
    uint32_t n = len;
    EXPECT_EQ(CP_Transform(inst, data.data(), (uint32_t)data.size(), out.data(), &n, nullptr), CP_OK);
    out.resize(n);
    return out;
}

Bytes opensslHmac(const EVP_MD* md, const Bytes& key, const Bytes& data) {
    Bytes out(64);
    unsigned n = 0;
    HMAC(md, key.data(), (int)key.size(), data.data(), data.size(), out.data(), &n);
    out.resize(n);
    return out;
}

// A registry holding the given plug-ins, started without the packet module.
struct Provider : cptest::Registry {
    void start(std::initializer_list<const char*> libs) {
        ASSERT_EQ(CP_Conf_Init(3, 0, nullptr, 0), CP_OK);
        for (const char* l : libs) ASSERT_EQ(CP_Conf_InstallPlugin(l, nullptr, nullptr), CP_OK) << l;
    }
};

}  // namespace

TEST_F(Provider, HmacOverAPluginsHashEqualsOpensslForShortEqualAndLongKeys) {
    start({TESTPLUG_A});  // hashes only
    Bytes data = randomBytes(77);
    for (size_t klen : {10u, 64u, 100u}) {
        SCOPED_TRACE(klen);
        Bytes key = randomBytes(klen);
        CP_ATTRIBUTE a = keyAttr(key);
        CP_ALG_INFO req = request(CP_ALG_SHA2_256, CP_TYPE_MAC, CP_MODE_HMAC);
        CP_ALG_INSTANCE* inst = nullptr;
        ASSERT_EQ(CP_Open(&inst, &req, &a, 1), CP_OK);
        EXPECT_EQ(req.Type, (uint32_t)CP_TYPE_HASH) << "the request record reads the hash it found";
        EXPECT_EQ(req.Mode, (uint32_t)CP_MODE_PLAIN);
        EXPECT_TRUE(inst->info.Flags & CP_FLAG_PROVIDER_HMAC);
        EXPECT_EQ(inst->info.Type, (uint32_t)CP_TYPE_MAC);
        Bytes want = opensslHmac(EVP_sha256(), key, data);
        EXPECT_EQ(finish(inst, data), want);
        ASSERT_EQ(CP_ReOpen(inst, nullptr, 0), CP_OK);
        EXPECT_EQ(finish(inst, data), want) << "reopened without a key: the same MAC";
        // Re-keyed with a key object.
        CP_KEY* k2 = nullptr;
        ASSERT_EQ(CP_CreateKey(&k2), CP_OK);
        Bytes key2 = randomBytes(33);
        k2->attr = keyAttr(key2);
        ASSERT_EQ(CP_ReOpen(inst, k2, 0), CP_OK);
        EXPECT_EQ(finish(inst, data), opensslHmac(EVP_sha256(), key2, data));
        k2->attr.value = nullptr;
        CP_DestroyKey(k2);
        EXPECT_EQ(CP_Close(inst), CP_OK);
    }
}

TEST_F(Provider, HmacGivesTheRfc4231AnswersForShortOneBlockAndLongKeys) {
    start({TESTPLUG_A});
    for (const auto& v : hmacvec::sha256()) {
        SCOPED_TRACE(v.name);
        Bytes key(v.key.begin(), v.key.end());
        CP_ATTRIBUTE a = keyAttr(key);
        CP_ALG_INFO req = request(CP_ALG_SHA2_256, CP_TYPE_MAC, CP_MODE_HMAC);
        CP_ALG_INSTANCE* inst = nullptr;
        ASSERT_EQ(CP_Open(&inst, &req, &a, 1), CP_OK);
        Bytes mac = finish(inst, Bytes(v.data.begin(), v.data.end()));
        EXPECT_EQ(hmacvec::hex(mac.data(), mac.size()), v.mac);
        EXPECT_EQ(CP_Close(inst), CP_OK);
    }
}

TEST_F(Provider, OpenRefusalsLeaveNothingBehind) {
    start({TESTPLUG_A});
    CP_ALG_INFO req = request(CP_ALG_SHA2_256, CP_TYPE_MAC, CP_MODE_HMAC);
    CP_ALG_INSTANCE* inst = reinterpret_cast<CP_ALG_INSTANCE*>(1);
    EXPECT_EQ(CP_Open(&inst, &req, nullptr, 0), CP_BAD_TEMPLATE) << "an HMAC needs a key";
    EXPECT_EQ(inst, nullptr);
    req = request(CP_ALG_MD5, CP_TYPE_MAC, CP_MODE_HMAC);
    EXPECT_EQ(CP_Open(&inst, &req, nullptr, 0), CP_NOT_SUPPORTED);
    EXPECT_TRUE(cptest::logged("CP_Open: can't find hash alg ID= 0x12"));
    req = request(CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC);
    EXPECT_EQ(CP_Open(&inst, &req, nullptr, 0), CP_NOT_SUPPORTED);
    EXPECT_TRUE(cptest::logged("CP_Open: can't find alg ID= 0x2F"));
    uint32_t used = 99;
    EXPECT_EQ(CP_Conf_UninstallPlugin("testplug_a", &used), CP_OK) << "the failed open gave its count back";
}

TEST_F(Provider, RandomBytesComeWithAResult) {
    uint8_t a[64] = {0}, b[64] = {0};
    ASSERT_EQ(CP_getRandomValue(a, sizeof a), CP_OK);
    ASSERT_EQ(CP_getRandomValue(b, sizeof b), CP_OK);
    EXPECT_NE(0, memcmp(a, b, sizeof a));
    EXPECT_EQ(CP_getRandomValue(a, 0), CP_OK);
}

// Draws of a few bytes are served from a block of the system's bytes: none
// may come twice, across the block's refills and beside draws too large for
// it, and a forked child must not hand out what its parent does.
TEST_F(Provider, RandomDrawsNeverRepeat) {
    std::set<uint64_t> seen;
    std::vector<uint8_t> large(4096);
    for (int i = 0; i < 2000; i++) {
        uint64_t v = 0;
        ASSERT_EQ(CP_getRandomValue(&v, i % 7 == 0 ? 5 : 8), CP_OK);
        EXPECT_TRUE(seen.insert(v).second) << "draw " << i;
        if (i % 500 == 0) {
            ASSERT_EQ(CP_getRandomValue(large.data(), (uint32_t)large.size()), CP_OK);
        }
    }

    expectForkedChildDrawsOtherBytes(
        [](uint8_t* p, size_t n) { return CP_getRandomValue(p, static_cast<uint32_t>(n)) == CP_OK; });
}

TEST_F(Provider, StandardCiphersChainTheirIvAsIkeUsesThem) {
    start({STDPLUG_USER});
    Bytes key = randomBytes(16), iv = randomBytes(16), pt = randomBytes(64);
    CP_ATTRIBUTE a = keyAttr(key);
    CP_ALG_INFO req = request(CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC, 16);
    CP_ALG_INSTANCE* inst = nullptr;
    ASSERT_EQ(CP_Open(&inst, &req, &a, 1), CP_OK);
    EXPECT_EQ(CP_ReOpen(inst, nullptr, 0), CP_NOT_SUPPORTED) << "ciphers do not reopen";
    // Set the IV (the inverse slot with no data), then encrypt in two calls.
    ASSERT_EQ(inst->slots.fn.inverse(inst, nullptr, 0, nullptr, nullptr, iv.data()), CP_OK);
    Bytes ct(64), used_iv(16);
    uint32_t n = 32;
    ASSERT_EQ(inst->slots.fn.transform(inst, pt.data(), 32, ct.data(), &n, used_iv.data()), CP_OK);
    EXPECT_EQ(used_iv, iv);
    ASSERT_EQ(inst->slots.fn.transform(inst, pt.data() + 32, 32, ct.data() + 32, &n, nullptr), CP_OK);
    Bytes want(64);
    int m = 0;
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(x, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(x, 0);
    EVP_EncryptUpdate(x, want.data(), &m, pt.data(), 64);
    EVP_CIPHER_CTX_free(x);
    EXPECT_EQ(ct, want) << "the second call went on from the first's last block";
    Bytes back(64);
    ASSERT_EQ(inst->slots.fn.inverse(inst, ct.data(), 64, back.data(), &n, iv.data()), CP_OK);
    EXPECT_EQ(back, pt);
    CP_Close(inst);
}

TEST_F(Provider, StandardPrfsGiveTheirKnownAnswers) {
    start({STDPLUG_USER});
    struct Case {
        uint32_t id, mode;
        const char *key, *data, *out;
    } cases[] = {
        {CP_ALG_SHA2_256, CP_MODE_HMAC, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        // RFC 4434: AES-XCBC-PRF-128 with keys of 16, 10 and 18 bytes
        {CP_ALG_AES, CP_MODE_XCBC, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f10111213",
         "47f51b4564966215b8985c63055ed308"},
        {CP_ALG_AES, CP_MODE_XCBC, "00010203040506070809", "000102030405060708090a0b0c0d0e0f10111213",
         "0fa087af7d866e7653434e602fdde835"},
        {CP_ALG_AES, CP_MODE_XCBC, "000102030405060708090a0b0c0d0e0fedcb", "000102030405060708090a0b0c0d0e0f10111213",
         "8cd3c93ae598a9803006ffb67c40e9e4"},
        // RFC 4615: AES-CMAC-PRF-128 with keys of 18, 16 and 10 bytes
        {CP_ALG_AES, CP_MODE_CMAC, "000102030405060708090a0b0c0d0e0fedcb", "000102030405060708090a0b0c0d0e0f10111213",
         "84a348a4a45d235babfffc0d2b4da09a"},
        {CP_ALG_AES, CP_MODE_CMAC, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f10111213",
         "980ae87b5f4c9c5214f5b6a8455e4c2d"},
        {CP_ALG_AES, CP_MODE_CMAC, "00010203040506070809", "000102030405060708090a0b0c0d0e0f10111213",
         "290d9e112edb09ee141fcf64c0b72f3d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        Bytes key = hex(c.key);
        CP_ATTRIBUTE a = keyAttr(key);
        CP_ALG_INFO req = request(c.id, CP_TYPE_MAC, c.mode);
        CP_ALG_INSTANCE* inst = nullptr;
        ASSERT_EQ(CP_Open(&inst, &req, &a, 1), CP_OK);
        EXPECT_FALSE(inst->info.Flags & CP_FLAG_PROVIDER_HMAC) << "the plug-in's own";
        EXPECT_EQ(finish(inst, hex(c.data)), hex(c.out));
        // The same output as a key object, the way IKE chains PRFs.
        ASSERT_EQ(CP_ReOpen(inst, nullptr, 0), CP_OK);
        Bytes data = hex(c.data);
        ASSERT_EQ(CP_Transform(inst, data.data(), (uint32_t)data.size(), nullptr, nullptr, nullptr), CP_OK);
        CP_KEY* k = nullptr;
        ASSERT_EQ(handle2key(inst, &k), CP_OK);
        EXPECT_EQ(Bytes((uint8_t*)k->attr.value, (uint8_t*)k->attr.value + k->attr.len), hex(c.out));
        CP_DestroyKey(k);
        inst->key = nullptr;
        CP_Close(inst);
    }
}

TEST_F(Provider, WrappedKeysOpenUnderThePluginCryptKey) {
    start({STDPLUG_USER});
    ASSERT_EQ(CP_Conf_SetPluginsKey("cluster secret", 14), CP_OK);
    void* lib = dlopen(STDPLUG_USER, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto wrap =
        reinterpret_cast<int (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t*)>(dlsym(lib, "stdplug_wrap_key"));
    ASSERT_NE(wrap, nullptr);
    Bytes key = randomBytes(20), blob(64), data = randomBytes(40);
    uint32_t bl = (uint32_t)blob.size();
    ASSERT_EQ(wrap(key.data(), 20, blob.data(), &bl), CP_OK);
    blob.resize(bl);
    CP_HANDLE h = nullptr;
    CP_ALG_INFO req = request(CP_ALG_SHA1, CP_TYPE_MAC, CP_MODE_HMAC);
    ASSERT_EQ(cp_vpn_app_open_s(&req, blob.data(), bl, CP_VPN_APP_WRAPPED, &h), CP_OK);
    EXPECT_EQ(finish(static_cast<CP_ALG_INSTANCE*>(h), data), opensslHmac(EVP_sha1(), key, data));
    cp_vpn_app_close(h);
    blob[3] ^= 1;
    EXPECT_NE(cp_vpn_app_open_s(&req, blob.data(), bl, CP_VPN_APP_WRAPPED, &h), CP_OK);
    dlclose(lib);
}
