// The kernel crypto provider: the open and close commands byte for byte,
// entry points named by registered ids, reference-counted instances, and
// the HMAC it builds from a plug-in's hash (against OpenSSL's HMAC).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../src/cpm_internal.h"
#include "hmac_sha256_vectors.h"
#include "pktcore/cp_template.h"

namespace {

// A test plug-in: SHA-256 over OpenSSL, with an instance counter.
int g_pins, g_unpins, g_opens, g_closes;

int hashOpen(CP_KALG* alg, CP_ATTRIBUTE*, uint32_t) {
    g_opens++;
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    alg->state = c;
    return CP_OK;
}
int hashReopen(CP_KALG* alg, CP_ATTRIBUTE*, uint32_t) {
    return EVP_DigestInit_ex((EVP_MD_CTX*)alg->state, EVP_sha256(), nullptr) ? CP_OK : CP_INTERNAL_ERROR;
}
int hashClose(CP_KALG* alg) {
    g_closes++;
    EVP_MD_CTX_free((EVP_MD_CTX*)alg->state);
    alg->state = nullptr;
    return CP_OK;
}
int hashTransform(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void*) {
    auto* c = (EVP_MD_CTX*)alg->state;
    if (len) EVP_DigestUpdate(c, in, len);
    if (!out) return CP_OK;
    unsigned n = 0;
    EVP_DigestFinal_ex(c, out, &n);
    *out_len = n;
    return CP_OK;
}

cp_kplugin_t* g_plugin;
uint64_t g_slots[6];

struct Provider : ::testing::Test {
    void SetUp() override {
        g_pins = g_unpins = g_opens = g_closes = 0;
        ASSERT_EQ(cpm_drv_init(), 1);
        static const cp_kplugin_ops_t ops = {"test", [] { g_pins++; }, [] { g_unpins++; }};
        uint64_t owner = 0;
        ASSERT_EQ(cpm_register_plugin(&ops, &g_plugin, &owner), 1);
        cp_kalg_entries_t e = {hashOpen, hashReopen, hashClose, hashTransform, hashTransform};
        ASSERT_EQ(cpm_register_entries(g_plugin, &e, g_slots), 1);
        EXPECT_EQ(g_slots[5], owner);
    }
    void TearDown() override {
        cpm_drv_fini();
        EXPECT_EQ(cpm_unregister_plugin(g_plugin), 1);
    }
};

CP_ALG_INFO hashInfo(uint32_t flags = CP_FLAG_KERNEL) {
    CP_ALG_INFO i{};
    i.Id = CP_ALG_SHA2_256;
    i.Type = CP_TYPE_HASH;
    i.Mode = CP_MODE_PLAIN;
    i.Blocklen = 64;
    i.Outlen = 32;
    strcpy(i.Name, "SHA2-256");
    i.Flags = flags;
    return i;
}

CP_ALG_INFO hmacInfo() {
    CP_ALG_INFO i = hashInfo(CP_FLAG_KERNEL | CP_FLAG_PROVIDER_HMAC);
    i.Type = CP_TYPE_MAC;
    i.Mode = CP_MODE_HMAC;
    i.Noncelen = 32;
    return i;
}

// The open command as user space builds it.
std::vector<uint8_t> openCommand(const CP_ALG_INFO& info, const std::vector<CP_ATTRIBUTE>& tmpl,
                                 const uint64_t* slots = g_slots) {
    uint32_t t = tmpl.empty() ? 0 : GetTemplateSizeWithAlignment(tmpl.data(), (uint32_t)tmpl.size(), 8);
    std::vector<uint8_t> buf(std::max<size_t>(180 + t, 18));
    Serialize2(buf.data(), 172 + t, (uint32_t)buf.size() - 8);
    cp_alg_info_encode(buf.data() + 8, &info);
    for (int i = 0; i < 6; i++)
        Serialize2(buf.data() + 8 + 124 + 8 * i, (uint32_t)slots[i], (uint32_t)(slots[i] >> 32));
    if (t) {
        uint32_t cap = t;
        EXPECT_EQ(SerializeTemplate(buf.data() + 180, &cap, tmpl.data(), (uint32_t)tmpl.size()), CP_OK);
    }
    return buf;
}

struct OpenReply {
    long rc;
    uint32_t len, status;
    uint16_t flags;
    uint64_t handle;
};

OpenReply openVia(std::vector<uint8_t> buf) {
    OpenReply r{};
    r.rc = kapi_drv_cp_process_command(CP_K2U_OPEN, (unsigned long)buf.data());
    DeSerialize2(buf.data(), &r.len, &r.status);
    r.flags = (uint16_t)(buf[8] | buf[9] << 8);
    uint32_t lo, hi;
    DeSerialize2(buf.data() + 10, &lo, &hi);
    r.handle = lo | (uint64_t)hi << 32;
    return r;
}

uint32_t closeStatus(uint64_t handle) {
    uint8_t buf[16];
    Serialize4(buf, 8, 8, (uint32_t)handle, (uint32_t)(handle >> 32));
    cpm_drv_process_command(CP_K2U_CLOSE, buf);
    uint32_t len, status;
    DeSerialize2(buf, &len, &status);
    EXPECT_EQ(len, 4u);
    return status;
}

CP_ATTRIBUTE keyAttr(const std::string& k, uint16_t flags = 0) {
    CP_ATTRIBUTE a{};
    a.type = CP_ATTR_KEY;
    a.flags = flags;
    a.value = (void*)k.data();
    a.len = (uint16_t)k.size();
    return a;
}

std::vector<uint8_t> opensslHmac(const std::string& key, const std::string& data) {
    unsigned n = 0;
    std::vector<uint8_t> out(32);
    HMAC(EVP_sha256(), key.data(), (int)key.size(), (const uint8_t*)data.data(), data.size(), out.data(), &n);
    return out;
}

}  // namespace

TEST_F(Provider, OpenAnswersFourteenBytesAndCloseFour) {
    OpenReply r = openVia(openCommand(hashInfo(), {}));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.len, 14u);
    EXPECT_EQ(r.status, (uint32_t)CP_OK);
    EXPECT_NE(r.handle, 0u);
    EXPECT_EQ(r.handle >> 32, 0u);
    EXPECT_EQ(g_pins, 1);
    EXPECT_EQ(cpm_plugin_use_count(g_plugin), 1u);
    EXPECT_EQ(cpm_unregister_plugin(g_plugin), 0) << "a plug-in with open instances stays";

    uint8_t buf[16];
    Serialize4(buf, 8, 8, (uint32_t)r.handle, 0);
    ASSERT_EQ(kapi_drv_cp_process_command(CP_K2U_CLOSE, (unsigned long)buf), 0);
    uint32_t len, status;
    DeSerialize2(buf, &len, &status);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(status, (uint32_t)CP_OK);
    EXPECT_EQ(g_unpins, 1);
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(cpm_plugin_use_count(g_plugin), 0u);
    EXPECT_EQ(closeStatus(r.handle), (uint32_t)CP_INVALID_HANDLE) << "a second close";
    EXPECT_EQ(closeStatus(0x12345), (uint32_t)CP_INVALID_HANDLE);
    EXPECT_EQ(closeStatus(r.handle | (1ull << 32)), (uint32_t)CP_INVALID_HANDLE);
}

TEST_F(Provider, MalformedBuffersAreRefusedWithoutAnswer) {
    auto good = openCommand(hashInfo(), {});
    struct Case {
        const char* what;
        uint32_t n, c;
    };
    for (Case c : {Case{"input beyond capacity", 172, 100}, Case{"input shorter than the fixed data", 100, 172},
                   Case{"reply does not fit", 172, 4}}) {
        auto buf = good;
        Serialize2(buf.data(), c.n, c.c);
        auto before = buf;
        EXPECT_EQ(kapi_drv_cp_process_command(CP_K2U_OPEN, (unsigned long)buf.data()), -1) << c.what;
        EXPECT_EQ(buf, before) << c.what;
    }
    EXPECT_EQ(kapi_drv_cp_process_command(0xC00C6FA2u, (unsigned long)good.data()), -1);
    EXPECT_EQ(cpm_live_instances(), 0u);
}

TEST_F(Provider, EntryPointsMustBeRegisteredIdsOfOnePlugin) {
    struct Case {
        const char* what;
        int slot;
        uint64_t value;
    };
    for (Case c : {Case{"unknown entry", 0, 999999}, Case{"entry of another kind", 0, g_slots[3]},
                   Case{"address-sized value", 3, 0x7f0012345678ull}, Case{"no owner", 5, 0},
                   Case{"another owner id", 5, g_slots[1]}}) {
        uint64_t slots[6];
        memcpy(slots, g_slots, sizeof slots);
        slots[c.slot] = c.value;
        auto buf = openCommand(hashInfo(), {}, slots);
        EXPECT_EQ(kapi_drv_cp_process_command(CP_K2U_OPEN, (unsigned long)buf.data()), -1) << c.what;
        EXPECT_EQ(cpm_drv_process_command(CP_K2U_OPEN, openCommand(hashInfo(), {}, slots).data()), 0);
        uint32_t status;
        auto again = openCommand(hashInfo(), {}, slots);
        cpm_drv_process_command(CP_K2U_OPEN, again.data());
        DeSerialize1(again.data() + 4, &status);
        EXPECT_EQ(status, (uint32_t)CP_BAD_PARAMS) << c.what;
    }
    EXPECT_EQ(g_opens, 0);
    EXPECT_EQ(cpm_plugin_use_count(g_plugin), 0u);
}

TEST_F(Provider, MulticoreIsKeptOnlyWhenBothAskForIt) {
    std::string key(16, 'k');
    uint64_t none[6] = {0};
    CP_ALG_INFO nul{};
    nul.Id = CP_ALG_NULL;
    nul.Type = CP_TYPE_CIPHER;
    nul.Mode = 1;
    OpenReply r = openVia(openCommand(nul, {keyAttr(key, CP_ATTR_FLAG_MULTICORE)}, none));
    ASSERT_EQ(r.status, (uint32_t)CP_OK);
    EXPECT_TRUE(r.flags & CP_FLAG_MULTICORE) << "the module's own algorithms run on several CPUs";
    r = openVia(openCommand(nul, {keyAttr(key)}, none));
    ASSERT_EQ(r.status, (uint32_t)CP_OK);
    EXPECT_FALSE(r.flags & CP_FLAG_MULTICORE);

    auto buf = openCommand(hashInfo(), {keyAttr(key, CP_ATTR_FLAG_MULTICORE)});
    cpm_drv_process_command(CP_K2U_OPEN, buf.data());
    uint32_t status;
    DeSerialize1(buf.data() + 4, &status);
    EXPECT_EQ(status, (uint32_t)CP_NOT_SUPPORTED);
    EXPECT_EQ(cpm_plugin_use_count(g_plugin), 0u);
}

TEST_F(Provider, AnSaReferenceOutlivesTheUserClose) {
    OpenReply r = openVia(openCommand(hashInfo(), {}));
    ASSERT_EQ(r.status, (uint32_t)CP_OK);
    CP_KALG* held = cpm_instance_get(r.handle);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(closeStatus(r.handle), (uint32_t)CP_OK);
    EXPECT_EQ(g_closes, 0) << "still named by the SA context";
    EXPECT_EQ(closeStatus(r.handle), (uint32_t)CP_INVALID_HANDLE) << "the user's reference is gone";
    uint8_t digest[32];
    uint32_t n = sizeof digest;
    EXPECT_EQ(CP_Transform(held, (const uint8_t*)"abc", 3, digest, &n, nullptr), CP_OK);
    cpm_instance_put(held);
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(cpm_instance_get(r.handle), nullptr);
    EXPECT_EQ(cpm_live_instances(), 0u);
}

TEST_F(Provider, HmacBuiltFromTheHashEqualsOpenssl) {
    const std::string data = "what do ya want for nothing?";
    for (size_t klen : {4u, 20u, 64u, 100u, 131u}) {
        std::string key(klen, '\0');
        for (size_t i = 0; i < klen; i++) key[i] = (char)(0xA0 + i);
        OpenReply r = openVia(openCommand(hmacInfo(), {keyAttr(key)}));
        ASSERT_EQ(r.status, (uint32_t)CP_OK) << klen;
        CP_KALG* alg = cpm_instance_get(r.handle);
        ASSERT_NE(alg, nullptr);
        auto want = opensslHmac(key, data);
        for (int round = 0; round < 2; round++) {  // it restarts itself for the next packet
            uint8_t mac[32];
            uint32_t n = sizeof mac;
            ASSERT_EQ(CP_Transform(alg, (const uint8_t*)data.data(), 10, nullptr, nullptr, nullptr), CP_OK);
            ASSERT_EQ(
                alg->fn.transform(alg, (const uint8_t*)data.data() + 10, (uint32_t)data.size() - 10, mac, &n, nullptr),
                CP_OK);
            EXPECT_EQ(std::vector<uint8_t>(mac, mac + 32), want) << "key length " << klen << " round " << round;
        }
        // Truncated value and verification against an expected ICV.
        uint8_t icv[12];
        uint32_t n = sizeof icv;
        ASSERT_EQ(CP_Transform(alg, (const uint8_t*)data.data(), (uint32_t)data.size(), icv, &n, nullptr), CP_OK);
        EXPECT_EQ(n, 12u);
        EXPECT_EQ(0, memcmp(icv, want.data(), 12));
        n = 12;
        EXPECT_EQ(CP_Transform(alg, (const uint8_t*)data.data(), (uint32_t)data.size(), nullptr, &n, icv), CP_OK);
        icv[11] ^= 1;
        EXPECT_EQ(CP_Transform(alg, (const uint8_t*)data.data(), (uint32_t)data.size(), nullptr, &n, icv),
                  CP_NOT_EQUAL);
        cpm_instance_put(alg);
        EXPECT_EQ(closeStatus(r.handle), (uint32_t)CP_OK);
    }
}

TEST_F(Provider, HmacGivesTheRfc4231AnswersForShortOneBlockAndLongKeys) {
    for (const auto& v : hmacvec::sha256()) {
        SCOPED_TRACE(v.name);
        OpenReply r = openVia(openCommand(hmacInfo(), {keyAttr(v.key)}));
        ASSERT_EQ(r.status, (uint32_t)CP_OK);
        CP_KALG* alg = cpm_instance_get(r.handle);
        ASSERT_NE(alg, nullptr);
        uint8_t mac[32];
        uint32_t n = sizeof mac;
        ASSERT_EQ(CP_Transform(alg, (const uint8_t*)v.data.data(), (uint32_t)v.data.size(), mac, &n, nullptr), CP_OK);
        EXPECT_EQ(hmacvec::hex(mac, n), v.mac);
        cpm_instance_put(alg);
        EXPECT_EQ(closeStatus(r.handle), (uint32_t)CP_OK);
    }
}

TEST_F(Provider, HmacLengthsFromUserSpaceAreBounded) {
    std::string key(16, 'k');
    struct Case {
        uint32_t block, digest;
    } cases[] = {{0xFFFFFFF0u, 32}, {64, 0}, {64, 65}, {32, 64}, {300, 32}};
    for (Case c : cases) {
        CP_ALG_INFO info = hmacInfo();
        info.Blocklen = c.block;
        info.Noncelen = c.digest;
        auto buf = openCommand(info, {keyAttr(key)});
        cpm_drv_process_command(CP_K2U_OPEN, buf.data());
        uint32_t status;
        DeSerialize1(buf.data() + 4, &status);
        EXPECT_EQ(status, (uint32_t)CP_BAD_PARAMS) << c.block << "/" << c.digest;
    }
    EXPECT_EQ(cpm_live_instances(), 0u);
    EXPECT_EQ(cpm_plugin_use_count(g_plugin), 0u);
}

TEST_F(Provider, HmacWithoutKeyBytesIsAnInconsistentTemplate) {
    auto buf = openCommand(hmacInfo(), {});
    cpm_drv_process_command(CP_K2U_OPEN, buf.data());
    uint32_t status;
    DeSerialize1(buf.data() + 4, &status);
    EXPECT_EQ(status, (uint32_t)CP_BAD_TEMPLATE);
    EXPECT_EQ(cpm_live_instances(), 0u);
}

// Instances of many SAs: the table grows past its first size, a handle finds
// its live instance, a closed one's handle finds nothing, and the slots it
// frees are reused under handles that no live or closed instance had.
TEST_F(Provider, HandlesOfManyInstancesFindMissAndReuse) {
    constexpr int kCount = 300;  // past the table's first 64 slots, twice
    std::vector<uint64_t> live;
    for (int i = 0; i < kCount; ++i) {
        OpenReply r = openVia(openCommand(hashInfo(), {}));
        ASSERT_EQ(r.status, (uint32_t)CP_OK);
        live.push_back(r.handle);
    }
    std::set<uint64_t> seen(live.begin(), live.end());
    EXPECT_EQ(seen.size(), live.size()) << "every handle its own";
    std::vector<uint64_t> closed;
    for (int i = kCount - 1; i >= 0; i -= 3) {  // the last, then every third before it
        EXPECT_EQ(closeStatus(live[i]), (uint32_t)CP_OK);
        closed.push_back(live[i]);
        live.erase(live.begin() + i);
    }
    EXPECT_EQ(cpm_live_instances(), live.size());
    for (uint64_t h : closed) EXPECT_EQ(cpm_instance_get(h), nullptr) << std::hex << h;
    for (size_t i = 0; i < closed.size(); ++i) {
        OpenReply r = openVia(openCommand(hashInfo(), {}));
        ASSERT_EQ(r.status, (uint32_t)CP_OK);
        EXPECT_TRUE(seen.insert(r.handle).second) << "a new handle, not a closed one's: " << std::hex << r.handle;
        live.push_back(r.handle);
    }
    for (uint64_t h : closed) EXPECT_EQ(cpm_instance_get(h), nullptr) << "reused slot, stale handle " << std::hex << h;
    EXPECT_EQ(cpm_live_instances(), (uint32_t)kCount);
    for (uint64_t h : live) {
        CP_KALG* alg = cpm_instance_get(h);
        ASSERT_NE(alg, nullptr) << std::hex << h;
        EXPECT_EQ(alg->handle, h);
        cpm_instance_put(alg);
        EXPECT_EQ(closeStatus(h), (uint32_t)CP_OK);
    }
    EXPECT_EQ(cpm_live_instances(), 0u);
    EXPECT_EQ(g_closes, kCount + (int)closed.size()) << "every instance closed once";
}
