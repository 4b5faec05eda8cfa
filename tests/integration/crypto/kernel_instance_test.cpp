// Kernel instances end to end: the module host as its own process, the
// standard kernel plug-in loaded into it by the registry, instances opened
// and closed over the device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cp/cryptofront.h"
#include "../../../crypto/cp_src/tests/cp_bytes.h"
#include "../../../crypto/cp_src/tests/cp_fixture.h"
#include "../../../crypto/cp_src/tests/cp_kernel_host.h"

namespace {

std::string devicePath(const char* name) { return cptest::kernelDevicePath(name); }

CP_ALG_INFO kernelRequest(uint32_t id, uint32_t type, uint32_t mode, uint32_t keylen) {
    CP_ALG_INFO r = cptest::request(id, type, mode, keylen, CP_FLAG_KERNEL);
    r.KeylenMin = r.KeylenMax = keylen;
    return r;
}

// The module host, started as an administrator loads the module.
struct KernelInstances : cptest::Registry {
    cptest::KernelHost host;
    std::string desc;

    void SetUp() override {
        cptest::Registry::SetUp();
        std::string dir = kt::makeTempDir("kernel");
        ASSERT_TRUE(host.start(dir, PKTCORE_HOST, PLUGIN_DIR)) << host.log();
        desc = cptest::writeStdplugDescription(dir);
    }
    void TearDown() override {
        CP_Finit();
        cptest::Registry::TearDown();
        host.stop();
    }
    void init() {
        static const char zero = 0;
        ASSERT_EQ(CP_Init(&zero, 1, cptest::captureHook), CP_OK);
        CP_SetLogLevel(4);
    }
};

}  // namespace

TEST_F(KernelInstances, APluginLoadedIntoTheHostServesInstancesByHandle) {
    init();
    ASSERT_EQ(CP_Conf_InstallPlugin(desc.c_str(), nullptr, nullptr), CP_OK);
    EXPECT_TRUE(kt::fileExists(devicePath("stdplug"))) << "the plug-in registered its device";
    std::string key(16, 'k');
    CP_ALG_INFO req = kernelRequest(CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC, 16);
    CP_HANDLE h = nullptr;
    ASSERT_EQ(cp_vpn_app_open_s(&req, key.data(), 16, CP_VPN_APP_MULTICORE, &h), CP_OK);
    auto* inst = static_cast<CP_ALG_INSTANCE*>(h);
    EXPECT_NE(inst->khandle, 0u);
    EXPECT_TRUE(inst->info.Flags & CP_FLAG_IN_MODULE);
    EXPECT_TRUE(inst->info.Flags & CP_FLAG_MULTICORE) << "asked for, and the plug-in allows it";
    EXPECT_EQ(CP_Transform(inst, key.data(), 16, nullptr, nullptr, nullptr), CP_NOT_SUPPORTED)
        << "it runs in the packet module only";
    EXPECT_EQ(CP_ReOpen(inst, nullptr, 0), CP_NOT_SUPPORTED);

    uint32_t used = 0;
    EXPECT_EQ(CP_Conf_UninstallPlugin("stdplug", &used), CP_IN_USE);
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(cp_vpn_app_close(h), CP_OK);
    EXPECT_TRUE(cptest::logged("CP_U2K_Close: OK"));
    ASSERT_EQ(CP_Conf_UninstallPlugin("stdplug", &used), CP_OK);
    EXPECT_TRUE(kt::eventually([&] { return !kt::fileExists(devicePath("stdplug")); })) << "unloaded from the host";
}

TEST_F(KernelInstances, TheRegistryLoadsItsKernelPluginsAtStart) {
    init();
    ASSERT_EQ(CP_Conf_InstallPlugin(desc.c_str(), nullptr, nullptr), CP_OK);
    CP_Finit();
    init();
    EXPECT_TRUE(cptest::logged("Conf_LoadPlugins: OK. (all=1; active=1; success load=1)"));
    std::string key(20, 'g');
    CP_ALG_INFO req = kernelRequest(CP_ALG_AES, CP_TYPE_AEAD, CP_MODE_GCM, 16);
    req.Noncelen = 4;
    CP_HANDLE h = nullptr;
    ASSERT_EQ(cp_vpn_app_open_s(&req, key.data(), 20, 0, &h), CP_OK);
    EXPECT_FALSE(static_cast<CP_ALG_INSTANCE*>(h)->info.Flags & CP_FLAG_MULTICORE) << "not asked for";
    EXPECT_EQ(cp_vpn_app_close(h), CP_OK);
}

TEST_F(KernelInstances, TheModulesOwnAlgorithmsAndRefusedTemplates) {
    init();
    CP_ALG_INFO nul = kernelRequest(CP_ALG_NULL, CP_TYPE_CIPHER, CP_MODE_PLAIN, 0);
    CP_HANDLE h = nullptr;
    ASSERT_EQ(cp_vpn_app_open_s(&nul, "", 0, CP_VPN_APP_MULTICORE, &h), CP_OK);
    EXPECT_NE(static_cast<CP_ALG_INSTANCE*>(h)->khandle, 0u);
    EXPECT_TRUE(static_cast<CP_ALG_INSTANCE*>(h)->info.Flags & CP_FLAG_MULTICORE);
    EXPECT_EQ(cp_vpn_app_close(h), CP_OK);

    // A wrapped key cannot be serialised for the module: refused before any request.
    ASSERT_EQ(CP_Conf_InstallPlugin(desc.c_str(), nullptr, nullptr), CP_OK);
    CP_ALG_INFO req = kernelRequest(CP_ALG_SHA1, CP_TYPE_MAC, CP_MODE_HMAC, 20);
    EXPECT_EQ(cp_vpn_app_open_s(&req, "01234567890123456789", 20, CP_VPN_APP_WRAPPED, &h), CP_INTERNAL_ERROR);
    EXPECT_TRUE(cptest::logged("CP_U2K_Open: GetTemplateSizeWithAlignment, unsupported attribute type"));
    EXPECT_FALSE(cptest::logged("CP_AppAskKernel"));
    // A key the plug-in refuses fails the open command; nothing stays open.
    CP_ALG_INFO bad = kernelRequest(CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC, 0);
    EXPECT_EQ(cp_vpn_app_open_s(&bad, "short", 5, 0, &h), CP_IOCTL_ERROR);
    uint32_t used = 9;
    EXPECT_EQ(CP_Conf_UninstallPlugin("stdplug", &used), CP_OK);
}

// Opens held on this thread go to the module together at the flush: no
// instance has its handle before, each has its own after; one the plug-in
// refuses fails alone with handle 0 (its close sends nothing); an
// abandoned open never reaches the module.
TEST_F(KernelInstances, OpensHeldTogetherGetTheirHandlesAtTheFlush) {
    init();
    ASSERT_EQ(CP_Conf_InstallPlugin(desc.c_str(), nullptr, nullptr), CP_OK);
    auto inst = [](CP_HANDLE h) { return static_cast<CP_ALG_INSTANCE*>(h); };
    std::string key(16, 'k');
    CP_ALG_INFO cbc = kernelRequest(CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC, 16);
    CP_ALG_INFO bad = kernelRequest(CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC, 0);
    CP_HANDLE a = nullptr, refused = nullptr, c = nullptr;
    ASSERT_EQ(CP_U2K_Defer(), 1);
    EXPECT_EQ(CP_U2K_Defer(), 0) << "held already";
    ASSERT_EQ(cp_vpn_app_open_s(&cbc, key.data(), 16, CP_VPN_APP_MULTICORE, &a), CP_OK);
    ASSERT_EQ(cp_vpn_app_open_s(&bad, "short", 5, 0, &refused), CP_OK) << "held: refused only at the flush";
    ASSERT_EQ(cp_vpn_app_open_s(&cbc, key.data(), 16, 0, &c), CP_OK);
    for (CP_HANDLE h : {a, refused, c}) EXPECT_EQ(inst(h)->khandle, 0u);
    EXPECT_EQ(CP_U2K_Flush(), CP_IOCTL_ERROR);
    EXPECT_NE(inst(a)->khandle, 0u);
    EXPECT_TRUE(inst(a)->info.Flags & CP_FLAG_MULTICORE) << "the module's answer is taken in";
    EXPECT_EQ(inst(refused)->khandle, 0u);
    EXPECT_NE(inst(c)->khandle, 0u);
    EXPECT_NE(inst(a)->khandle, inst(c)->khandle);
    EXPECT_FALSE(inst(c)->info.Flags & CP_FLAG_MULTICORE);
    EXPECT_EQ(CP_U2K_Flush(), CP_OK) << "nothing held any more";
    for (CP_HANDLE h : {a, refused, c}) EXPECT_EQ(cp_vpn_app_close(h), CP_OK);

    CP_HANDLE dropped = nullptr;
    ASSERT_EQ(CP_U2K_Defer(), 1);
    ASSERT_EQ(cp_vpn_app_open_s(&cbc, key.data(), 16, 0, &dropped), CP_OK);
    CP_U2K_Abandon();
    EXPECT_EQ(inst(dropped)->khandle, 0u);
    EXPECT_EQ(cp_vpn_app_close(dropped), CP_OK);
    // Nothing of the batches stays in the module: the plug-in goes at once.
    uint32_t used = 9;
    EXPECT_EQ(CP_Conf_UninstallPlugin("stdplug", &used), CP_OK);
    EXPECT_EQ(used, 0u);
}

TEST(KernelInstancesWithoutHost, TheProviderDoesNotStartWithoutTheModule) {
    static const char zero = 0;
    EXPECT_EQ(CP_Init(&zero, 1, cptest::captureHook), CP_CANT_OPEN_DRIVER);
    CP_Finit();
}

#ifdef KORMINE_KEYFILE
#include <openssl/hmac.h>

#include "cp/cp_keynote.h"

// Test builds with the key file: a kernel instance opened from key material
// notes the bytes it took (the key, then the salt) until it closes; a
// user-level instance notes nothing.
TEST_F(KernelInstances, AKernelInstanceFromKeyMaterialNotesItsKeyUntilItCloses) {
    init();
    ASSERT_EQ(CP_Conf_InstallPlugin(STDPLUG_USER, nullptr, nullptr), CP_OK);
    ASSERT_EQ(CP_Conf_InstallPlugin(desc.c_str(), nullptr, nullptr), CP_OK);
    // 64 bytes of key material: an HMAC-SHA2-512 output, as openssl computes it.
    const std::string secret(16, '\7'), seed = "\1\2\3";
    CP_ALG_INFO prf_req = cptest::request(CP_ALG_SHA2_512, CP_TYPE_MAC, CP_MODE_HMAC, 16, CP_FLAG_USER);
    CP_HANDLE prf = nullptr, km = nullptr;
    ASSERT_EQ(cp_vpn_app_open_s(&prf_req, secret.data(), 16, 0, &prf), CP_OK);
    ASSERT_EQ(cp_vpn_app_transform(prf, seed.data(), 3, nullptr, nullptr, nullptr), CP_OK);
    ASSERT_EQ(cp_vpn_app_open_keymat(prf, &km), CP_OK);
    unsigned char expected[64];
    unsigned n = 0;
    HMAC(EVP_sha512(), secret.data(), 16, reinterpret_cast<const unsigned char*>(seed.data()), 3, expected, &n);

    CP_ALG_INFO gcm = kernelRequest(CP_ALG_AES, CP_TYPE_AEAD, CP_MODE_GCM, 16);
    gcm.Noncelen = 4;
    CP_HANDLE kernel = nullptr, user = nullptr;
    ASSERT_EQ(cp_vpn_app_open_h(&gcm, km, 0, &kernel), CP_OK);
    CP_ALG_INFO mac = cptest::request(CP_ALG_SHA2_256, CP_TYPE_MAC, CP_MODE_HMAC, 32, CP_FLAG_USER);
    ASSERT_EQ(cp_vpn_app_open_h(&mac, km, 0, &user), CP_OK);
    std::string noted;
    ASSERT_TRUE(cp_keynote_get(kernel, noted));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(expected), 20), noted);
    EXPECT_FALSE(cp_keynote_get(user, noted));
    EXPECT_EQ(cp_vpn_app_close(kernel), CP_OK);
    EXPECT_FALSE(cp_keynote_get(kernel, noted));
    cp_vpn_app_close(user);
    cp_vpn_app_close_keymat(km);
    cp_vpn_app_close(prf);
}
#endif
