// The GOST plug-ins end to end: the module host started as an administrator
// loads the packet module, the registry installs the user plug-in, which
// loads its kernel plug-in into the host, and the crypto provider opens GOST
// algorithms at user level and inside the packet module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "../../../crypto/cp_src/tests/cp_bytes.h"
#include "../../../crypto/cp_src/tests/cp_fixture.h"
#include "cp/cryptofront.h"
#include "csp/testbed.h"
#include "gost_oracle.h"
#include "gostplug/gostplug.h"
#include "kdev/kdev.h"
#include "kt/wait.h"
#include "../pktcore/netns.h"

namespace {

using csptest::Bytes;
using csptest::Hex;
using csptest::ToHex;

std::string devicePath(const char* name) {
    char p[4096];
    EXPECT_TRUE(kdev_device_path(name, p, sizeof p));
    return p;
}

CP_ALG_INFO Request(uint32_t id, uint32_t type, uint32_t mode, uint32_t keylen, uint32_t level) {
    CP_ALG_INFO r = cptest::request(id, type, mode, keylen, level);
    if (keylen) r.KeylenMin = r.KeylenMax = keylen;
    return r;
}

struct GostPlugins : cptest::Registry {
    std::unique_ptr<nt::Host> host;

    void SetUp() override {
        cptest::Registry::SetUp();
        csptestbed::Reset();
        std::string dir = kt::makeTempDir("host");
        // The CSP's build 9944 asks for the module built for version 4.
        ASSERT_EQ(symlink(GOSTPLUG_KERNEL_LIB, (dir + "/gostplug-40.so").c_str()), 0);
        host = std::make_unique<nt::Host>("", std::vector<std::string>{"--no-capture", "--plugin-dir=" + dir});
        ASSERT_TRUE(kt::eventually([&] {
            return kt::fileExists(devicePath("pktcore")) && kt::fileExists(devicePath("kmodctl"));
        })) << host->log();
        static const char zero = 0;
        ASSERT_EQ(CP_Init(&zero, 1, cptest::captureHook), CP_OK);
        CP_SetLogLevel(4);
    }
    void TearDown() override {
        CP_Finit();
        cptest::Registry::TearDown();
        host.reset();
    }
    void Install() { ASSERT_EQ(CP_Conf_InstallPlugin(GOSTPLUG_USER_LIB, nullptr, nullptr), CP_OK); }
    Bytes Mac(CP_HANDLE h, const Bytes& data) {
        Bytes out(32, '\0');
        uint32_t n = 32;
        EXPECT_EQ(cp_vpn_app_transform(h, data.data(), uint32_t(data.size()), &out[0], &n, nullptr), CP_OK);
        return out.substr(0, n);
    }
};

}  // namespace

TEST_F(GostPlugins, TheRegistryInstallsTheUserPluginWhichLoadsItsKernelPlugin) {
    Install();
    EXPECT_TRUE(kt::fileExists(devicePath(GOSTPLUG_MODULE))) << "the kernel plug-in is in the host";

    // User level: HMAC over GOST R 34.11-2012 (RFC 7836).
    CP_ALG_INFO hmac = Request(306, CP_TYPE_MAC, CP_MODE_HMAC, 32, CP_FLAG_USER);
    CP_HANDLE h = nullptr;
    Bytes key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    ASSERT_EQ(cp_vpn_app_open_s(&hmac, key.data(), 32, 0, &h), CP_OK);
    EXPECT_EQ(ToHex(Mac(h, Hex("0126bdb87800af214341456563780100"))),
              "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");

    // Key agreement: both ends of VKO key one HMAC alike.
    CP_ALG_INFO vko = Request(322, CP_TYPE_KEYEXCHANGE, CP_MODE_PLAIN, 0, CP_FLAG_USER);
    CP_HANDLE a = nullptr, b = nullptr, ka = nullptr, kb = nullptr;
    ASSERT_EQ(cp_vpn_app_open_dh(&vko, &a), CP_OK);
    ASSERT_EQ(cp_vpn_app_open_dh(&vko, &b), CP_OK);
    ASSERT_EQ(cp_vpn_app_generate_dh(a), CP_OK);
    ASSERT_EQ(cp_vpn_app_generate_dh(b), CP_OK);
    Bytes pa(256, '\0'), pb(256, '\0');
    uint32_t na = 256, nb = 256;
    ASSERT_EQ(cp_vpn_app_get_public_dh(a, &pa[0], &na), CP_OK);
    ASSERT_EQ(cp_vpn_app_get_public_dh(b, &pb[0], &nb), CP_OK);
    ASSERT_EQ(cp_vpn_app_derive_dh(a, pb.data(), nb, &ka), CP_OK);
    ASSERT_EQ(cp_vpn_app_derive_dh(b, pa.data(), na, &kb), CP_OK);
    CP_HANDLE ma = nullptr, mb = nullptr;
    CP_ALG_INFO prf = Request(50, CP_TYPE_MAC, CP_MODE_HMAC, 32, CP_FLAG_USER);
    ASSERT_EQ(cp_vpn_app_open_h(&prf, ka, 0, &ma), CP_OK);
    prf = Request(50, CP_TYPE_MAC, CP_MODE_HMAC, 32, CP_FLAG_USER);
    ASSERT_EQ(cp_vpn_app_open_h(&prf, kb, 0, &mb), CP_OK);
    Bytes data = "nonces and cookies";
    EXPECT_EQ(Mac(ma, data), Mac(mb, data));

    // Kernel level: an instance inside the packet module, usable on several CPUs.
    CP_ALG_INFO esp = Request(65, CP_TYPE_CIPHER, CP_MODE_CTR, 32, CP_FLAG_KERNEL);
    CP_HANDLE k = nullptr;
    ASSERT_EQ(cp_vpn_app_open_s(&esp, key.data(), 32, CP_VPN_APP_MULTICORE, &k), CP_OK);
    auto* inst = static_cast<CP_ALG_INSTANCE*>(k);
    EXPECT_NE(inst->khandle, 0u);
    EXPECT_TRUE(inst->info.Flags & CP_FLAG_MULTICORE);

    uint32_t used = 0;
    EXPECT_EQ(CP_Conf_UninstallPlugin(GOSTPLUG_USER_NAME, &used), CP_IN_USE);
    for (CP_HANDLE x : {h, a, b, ka, kb, ma, mb}) EXPECT_EQ(cp_vpn_app_close(x), CP_OK);
    EXPECT_EQ(CP_Conf_UninstallPlugin(GOSTPLUG_USER_NAME, &used), CP_IN_USE) << "the kernel instance";
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(cp_vpn_app_close(k), CP_OK);
    ASSERT_EQ(CP_Conf_UninstallPlugin(GOSTPLUG_USER_NAME, &used), CP_OK);
    EXPECT_TRUE(kt::eventually([&] { return !kt::fileExists(devicePath(GOSTPLUG_MODULE)); }))
        << "uninstalling unloads the kernel plug-in from the host";
}

TEST_F(GostPlugins, TheRegistryStartsThePluginAgainAfterARestart) {
    Install();
    CP_Finit();
    cptest::g_log.clear();
    static const char zero = 0;
    ASSERT_EQ(CP_Init(&zero, 1, cptest::captureHook), CP_OK);
    EXPECT_TRUE(cptest::logged("Conf_LoadPlugins: OK. (all=1; active=1; success load=1)"));
    // The kernel plug-in stayed in the host; a new exchange key reaches it.
    CP_ALG_INFO imit = Request(64, CP_TYPE_MAC, CP_MODE_IMIT, 0, CP_FLAG_KERNEL);
    CP_HANDLE k = nullptr;
    ASSERT_EQ(cp_vpn_app_open_s(&imit, std::string(32, 'k').data(), 32, 0, &k), CP_OK);
    EXPECT_NE(static_cast<CP_ALG_INSTANCE*>(k)->khandle, 0u);
    EXPECT_EQ(cp_vpn_app_close(k), CP_OK);
    EXPECT_EQ(CP_Conf_SetPluginsKey("cluster", 7), CP_OK);
}
