// The IKE application interface: policy algorithm names, key material taken
// from the front, cached keys, and the Diffie-Hellman groups.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "cp/cryptofront.h"
#include "cp_bytes.h"
#include "cp_fixture.h"

namespace {

using namespace cptest;

struct VpnApp : cptest::Registry {
    void start(std::initializer_list<const char*> libs) {
        ASSERT_EQ(CP_Conf_Init(3, 0, nullptr, 0), CP_OK);
        for (const char* l : libs) ASSERT_EQ(CP_Conf_InstallPlugin(l, nullptr, nullptr), CP_OK) << l;
    }
    // An HMAC-SHA2-512 PRF whose output (64 bytes) becomes key material.
    CP_HANDLE keymat64(Bytes& bytes) {
        Bytes key(16, 7), seed = {1, 2, 3};
        CP_ALG_INFO req = request(CP_ALG_SHA2_512, CP_TYPE_MAC, CP_MODE_HMAC);
        CP_HANDLE prf = nullptr, km = nullptr;
        EXPECT_EQ(cp_vpn_app_open_s(&req, key.data(), 16, 0, &prf), CP_OK);
        EXPECT_EQ(cp_vpn_app_transform(prf, seed.data(), 3, nullptr, nullptr, nullptr), CP_OK);
        EXPECT_EQ(cp_vpn_app_open_keymat(prf, &km), CP_OK);
        bytes.resize(64);
        unsigned n = 0;
        HMAC(EVP_sha512(), key.data(), 16, seed.data(), 3, bytes.data(), &n);
        cp_vpn_app_close(prf);
        return km;
    }
};

}  // namespace

TEST(Str2Algorithm, PolicyNames) {
    struct Case {
        const char* name;
        int status;
        uint32_t id, mode, out, key;
    } cases[] = {
        {"aes-CBC-k256", CP_OK, 47, 2, 0, 32},
        {"aes-cbc", CP_BAD_PARAMS, 47, 0, 0, 0},  // mode names are case-sensitive
        {"DES3-K168", CP_OK, 3, 1, 0, 24},        // 168 bits gain one bit in seven
        {"SHA1", CP_OK, 20, 1, 0, 0},
        {"SHA2_256-HMAC-H128", CP_OK, 80, 6, 16, 0},
        {"AES-CBC-CTR", CP_OK, 47, 2, 0, 0},  // only the first mode counts
        {"AES-K128-K256", CP_BAD_PARAMS, 47, 0, 0, 16},
        {"AES-K129", CP_BAD_PARAMS, 47, 0, 0, 0},
        {"AES-X128", CP_BAD_PARAMS, 47, 0, 0, 0},
        {"AES-GCM-K128-12", CP_OK, 47, 10, 0, 16},  // a trailing plain number is read and not used
        {"AES-12-GCM", CP_BAD_PARAMS, 47, 0, 0, 0},
        {"CPI_77-HMAC", CP_OK, 77, 6, 0, 0},
        {"CPI_X", CP_BAD_PARAMS, 0, 0, 0, 0},
        {"NOSUCH", CP_NOT_SUPPORTED, 0, 0, 0, 0},
        {"", CP_NOT_SUPPORTED, 0, 0, 0, 0},
        {"MODP_2048", CP_OK, 99, 1, 0, 0},
        {"AES-CBC-CBC-CBC-CBC-CBC-CBC-garbage!", CP_OK, 47, 2, 0, 0},  // past six suffixes nothing is read
    };
    for (const Case& c : cases) {
        uint32_t id = 9, mode = 9, out = 9, key = 9;
        EXPECT_EQ(cp_vpn_app_str2algorithm(c.name, &id, &mode, &out, &key), c.status) << c.name;
        EXPECT_EQ(id, c.id) << c.name;
        EXPECT_EQ(mode, c.mode) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_EQ(key, c.key) << c.name;
    }
    uint32_t a, b, c, d;
    EXPECT_EQ(cp_vpn_app_str2algorithm(nullptr, &a, &b, &c, &d), CP_BAD_PARAMS);
    EXPECT_EQ(cp_vpn_app_str2algorithm(std::string(256, 'A').c_str(), &a, &b, &c, &d), CP_BUFFER_TOO_SMALL);
}

TEST_F(VpnApp, TheRegistrysNameMapWinsOverTheBuiltInNames) {
    ASSERT_EQ(CP_Conf_Init(3, 0, nullptr, 0), CP_OK);
    std::string dir = kt::makeTempDir("desc");
    kt::writeFile(dir + "/a.plg",
                  std::string("[plg]\nName=a\nCompanyName=x\nVersion=1.0\nDate=01.01.2020\nAlgs=0\nActiveAlgs=0\n"
                              "Flags=user,enable\nService=\nPath=") +
                      TESTPLUG_A + "\n[alg_map]\nSHA1=0x77\n");
    ASSERT_EQ(CP_Conf_InstallPlugin((dir + "/a.plg").c_str(), nullptr, nullptr), CP_OK);
    uint32_t id, mode, out, key;
    ASSERT_EQ(cp_vpn_app_str2algorithm("sha1", &id, &mode, &out, &key), CP_OK);
    EXPECT_EQ(id, 0x77u);
}

TEST_F(VpnApp, KeysAreTakenFromTheFrontOfKeyMaterial) {
    start({STDPLUG_USER});
    Bytes bytes;
    CP_HANDLE km = keymat64(bytes);
    ASSERT_NE(km, nullptr);
    EXPECT_EQ(cp_vpn_app_keymat_len(km), 64u);
    Bytes data = {9, 9, 9};
    for (uint32_t flags : {(uint32_t)CP_VPN_APP_KEYMAT_REUSE, 0u}) {
        CP_ALG_INFO req = request(CP_ALG_SHA1, CP_TYPE_MAC, CP_MODE_HMAC, 20);
        CP_HANDLE mac = nullptr;
        ASSERT_EQ(cp_vpn_app_open_h(&req, km, flags, &mac), CP_OK);
        EXPECT_EQ(cp_vpn_app_keymat_len(km), flags ? 64u : 44u);
        Bytes got(20), want(20);
        uint32_t n = 20;
        unsigned wn = 0;
        ASSERT_EQ(cp_vpn_app_transform(mac, data.data(), 3, got.data(), &n, nullptr), CP_OK);
        HMAC(EVP_sha1(), bytes.data(), 20, data.data(), 3, want.data(), &wn);
        EXPECT_EQ(got, want) << "keyed with the first 20 bytes";
        cp_vpn_app_close(mac);
    }
    // The next key starts where the taken one ended.
    CP_ALG_INFO req = request(CP_ALG_SHA1, CP_TYPE_MAC, CP_MODE_HMAC, 44);
    CP_HANDLE rest = nullptr;
    ASSERT_EQ(cp_vpn_app_open_h(&req, km, CP_VPN_APP_KEYMAT_REUSE, &rest), CP_OK);
    Bytes exported(44);
    uint32_t el = 0;
    cp_vpn_app_close(rest);
    ASSERT_EQ(cp_vpn_app_export_key(km, 0, exported.data(), &el), CP_OK);
    EXPECT_EQ(el, 44u);
    EXPECT_EQ(exported, Bytes(bytes.begin() + 20, bytes.end()));
    req.Keylen = 45;
    EXPECT_EQ(cp_vpn_app_open_h(&req, km, 0, &rest), CP_NOT_SUPPORTED) << "no more than the material holds";
    EXPECT_EQ(cp_vpn_app_keymat_len(km), 44u);
    EXPECT_EQ(cp_vpn_app_close_keymat(km), CP_OK);
}

TEST_F(VpnApp, KeyMaterialHoldingAPluginKeyTakesNoBytes) {
    static int destroyed;
    destroyed = 0;
    CP_TRANSFORM_FN kt = [](void* key, const void*, uint32_t, void* out, uint32_t*, void*) -> int {
        if (key && !out) destroyed++;
        return CP_OK;
    };
    CP_KEY* km = nullptr;
    ASSERT_EQ(CP_CreateKey(&km), CP_OK);
    static uint32_t cell = 42;
    km->attr.type = 32769;
    km->attr.value = &cell;
    km->attr.len = 32;
    km->attr.mark = 4;
    km->transform = kt;
    CP_KEY* bytes = nullptr;
    ASSERT_EQ(CP_CreateKey(&bytes), CP_OK);
    static uint8_t raw[8] = {1};
    bytes->attr.type = CP_ATTR_KEY;
    bytes->attr.value = raw;
    bytes->attr.len = 8;
    EXPECT_EQ(keymat_append_key(km, bytes), CP_NOT_SUPPORTED);
    EXPECT_EQ(km->attr.len, 32);
    EXPECT_EQ(km->attr.value, &cell) << "left as it was";
    free(bytes);
    EXPECT_EQ(cp_vpn_app_close_keymat(km), CP_OK);
    EXPECT_EQ(destroyed, 1) << "the plug-in key was destroyed through its key transform";
}

TEST_F(VpnApp, TransformDropsTheCachedKeyAlsoWhenItFails) {
    start({STDPLUG_USER});
    Bytes key(20, 3);
    CP_ALG_INFO req = request(CP_ALG_SHA1, CP_TYPE_MAC, CP_MODE_HMAC);
    CP_HANDLE prf = nullptr;
    ASSERT_EQ(cp_vpn_app_open_s(&req, key.data(), 20, 0, &prf), CP_OK);
    uint32_t n = 0;
    ASSERT_EQ(cp_vpn_app_export_key(prf, 0, nullptr, &n), CP_OK);
    EXPECT_EQ(n, 20u);
    auto* inst = static_cast<CP_ALG_INSTANCE*>(prf);
    ASSERT_NE(inst->key, nullptr) << "the output became the cached key";
    CP_KEY* wrong = nullptr;
    ASSERT_EQ(CP_CreateKey(&wrong), CP_OK);
    wrong->attr.type = CP_ATTR_WRAPPED_KEY;  // the plug-in mixes in only key bytes
    EXPECT_NE(cp_vpn_app_transform(prf, wrong, 0, nullptr, nullptr, nullptr), CP_OK);
    EXPECT_EQ(inst->key, nullptr);
    free(wrong);
    cp_vpn_app_close(prf);
}

TEST_F(VpnApp, GroupsAgreeAndTheRequestKeepsItsGroupId) {
    start({STDPLUG_USER});
    struct Case {
        uint32_t group;
        uint32_t public_len, secret_len;
    } cases[] = {{CP_GROUP_MODP_2048, 256, 256}, {CP_GROUP_ECP_256, 64, 32}, {CP_GROUP_ECP_521, 132, 66}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        CP_ALG_INFO req = request(c.group, CP_TYPE_KEYEXCHANGE, CP_MODE_PLAIN);
        CP_HANDLE a = nullptr, b = nullptr;
        ASSERT_EQ(cp_vpn_app_open_dh(&req, &a), CP_OK);
        EXPECT_EQ(req.Id, c.group);
        ASSERT_EQ(cp_vpn_app_open_dh(&req, &b), CP_OK);
        ASSERT_EQ(cp_vpn_app_generate_dh(a), CP_OK);
        ASSERT_EQ(cp_vpn_app_generate_dh(b), CP_OK);
        Bytes pa(200 + c.public_len), pb(200 + c.public_len);
        uint32_t la = (uint32_t)pa.size(), lb = (uint32_t)pb.size();
        ASSERT_EQ(cp_vpn_app_get_public_dh(a, pa.data(), &la), CP_OK);
        ASSERT_EQ(cp_vpn_app_get_public_dh(b, pb.data(), &lb), CP_OK);
        EXPECT_EQ(la, c.public_len);
        CP_HANDLE ka = nullptr, kb = nullptr;
        ASSERT_EQ(cp_vpn_app_derive_dh(a, pb.data(), lb, &ka), CP_OK);
        ASSERT_EQ(cp_vpn_app_derive_dh(b, pa.data(), la, &kb), CP_OK);
        Bytes sa(c.secret_len), sb(c.secret_len);
        uint32_t n1 = 0, n2 = 0;
        ASSERT_EQ(cp_vpn_app_export_key(ka, 0, sa.data(), &n1), CP_OK);
        ASSERT_EQ(cp_vpn_app_export_key(kb, 0, sb.data(), &n2), CP_OK);
        EXPECT_EQ(n1, c.secret_len);
        EXPECT_EQ(sa, sb);
        uint32_t small = 10;
        EXPECT_EQ(cp_vpn_app_get_public_dh(a, pa.data(), &small), CP_BUFFER_TOO_SMALL);
        for (CP_HANDLE h : {a, b, ka, kb}) cp_vpn_app_close(h);
    }
    CP_ALG_INFO ec2n = request(CP_GROUP_EC2N_155, CP_TYPE_KEYEXCHANGE, CP_MODE_PLAIN);
    CP_HANDLE h = nullptr;
    EXPECT_EQ(cp_vpn_app_open_dh(&ec2n, &h), CP_NOT_SUPPORTED);
}

TEST_F(VpnApp, AFailedGroupOpenPutsTheIdBack) {
    start({TESTPLUG_A});  // no Diffie-Hellman
    CP_ALG_INFO req = request(CP_GROUP_MODP_2048, CP_TYPE_KEYEXCHANGE, CP_MODE_PLAIN);
    CP_HANDLE h = nullptr;
    EXPECT_EQ(cp_vpn_app_open_dh(&req, &h), CP_NOT_SUPPORTED);
    EXPECT_EQ(req.Id, (uint32_t)CP_GROUP_MODP_2048);
    EXPECT_TRUE(cptest::logged("cp_vpn_app_open_dh: CP_Open(1), error 2"));
}
