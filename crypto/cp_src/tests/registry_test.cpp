// The registry with real plug-in libraries: install, lookup, use counts,
// enable and disable, removal, start from the file, the name map.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cp_bytes.h"
#include "cp_fixture.h"
#include "cp_ini.h"

namespace {

using cptest::etc;

CP_ALG_INFO request(uint32_t id, uint32_t type, uint32_t mode, uint32_t level = CP_FLAG_USER) {
    return cptest::request(id, type, mode, 0, level);
}

struct Plugins : cptest::Registry {
    void SetUp() override {
        cptest::Registry::SetUp();
        ASSERT_EQ(CP_Conf_Init(3, 0, nullptr, 0), CP_OK);
    }
    void restart() {
        CP_Conf_Finit();
        ASSERT_EQ(CP_Conf_InitLog(cptest::captureHook), CP_OK);
        CP_SetLogLevel(4);
        ASSERT_EQ(CP_Conf_Init(3, 0, nullptr, 0), CP_OK);
    }
    PLGCFG plugin(uint32_t n) {
        PLGCFG p;
        EXPECT_EQ(CP_Conf_GetPluginInfo(n, &p), CP_OK);
        return p;
    }
};

}  // namespace

TEST_F(Plugins, InstalledPluginServesLookupsAndCountsItsInstances) {
    ASSERT_EQ(CP_Conf_InstallPlugin(TESTPLUG_A, nullptr, nullptr), CP_OK);
    std::string cfg = kt::readFile(etc("cpm.cfg"));
    EXPECT_NE(cfg.find("[plg1]\nName=testplug_a\nCompanyName=Test Co\nVersion=2.7\nDate=01.02.2013\nAlgs=2\n"
                       "ActiveAlgs=2\nFlags=user,enable\n"),
              std::string::npos)
        << cfg;
    EXPECT_NE(cfg.find("plg_all=1\nplg_enable=1\nplg_kernel=0\nplg_user=1\nalg_all=2\nalg_enable=2\n"),
              std::string::npos);

    CP_ALG_INFO req = request(CP_ALG_SHA2_256, CP_TYPE_HASH, CP_MODE_PLAIN);
    CP_ALG_INSTANCE* inst = nullptr;
    ASSERT_EQ(CP_Conf_GetAlg(&req, nullptr, &inst), CP_OK);
    ASSERT_NE(inst, nullptr);
    EXPECT_STREQ(inst->info.Name, "test SHA2-256");
    EXPECT_FALSE(inst->info.Flags & CP_FLAG_IN_MODULE);
    EXPECT_EQ(inst->slots.fn.owner->use_count, 1u);

    uint32_t used = 0;
    EXPECT_EQ(CP_Conf_UninstallPlugin("testplug_a", &used), CP_IN_USE);
    EXPECT_EQ(used, 1u);
    EXPECT_TRUE(cptest::logged("1 algorithms used in plugin testplug_a. Plugin may not be removed"));
    CP_Conf_ReturnAlg(inst);
    free(inst);

    // The information form fills the request and the plug-in's identity.
    CP_ALG_INFO info_req = request(CP_ALG_SHA1, CP_TYPE_HASH, CP_MODE_PLAIN);
    CP_PLUGIN_INFO info;
    ASSERT_EQ(CP_Conf_GetAlg(&info_req, &info, nullptr), CP_OK);
    EXPECT_EQ(info_req.Outlen, 20u);
    EXPECT_EQ(info.VersionMajor, 2u);
    EXPECT_STREQ(info.CompanyName, "Test Co");

    EXPECT_EQ(CP_Conf_UninstallPlugin("testplug_a", &used), CP_OK);
    EXPECT_EQ(used, 0u);
    EXPECT_NE(kt::readFile(etc("cpm.cfg")).find("plg_all=0\n"), std::string::npos);
    EXPECT_EQ(CP_Conf_GetAlg(&req, nullptr, &inst), CP_NOT_FOUND);
}

TEST_F(Plugins, InstallRefusals) {
    ASSERT_EQ(CP_Conf_InstallPlugin(TESTPLUG_A, nullptr, nullptr), CP_OK);
    std::string before = kt::readFile(etc("cpm.cfg"));
    EXPECT_EQ(CP_Conf_InstallPlugin(TESTPLUG_A, nullptr, nullptr), CP_ALREADY_EXISTS);
    EXPECT_EQ(CP_Conf_InstallPlugin(TESTPLUG_NOCONF, nullptr, nullptr), CP_NO_PROC_ADDRESS);
    EXPECT_EQ(CP_Conf_InstallPlugin("/nonexistent/lib.so", nullptr, nullptr), CP_LOAD_PLUGIN_ERROR);
    EXPECT_EQ(kt::readFile(etc("cpm.cfg")), before) << "a refused install changes nothing";
    EXPECT_EQ(CP_Conf_UninstallPlugin("TESTPLUG_A", nullptr), CP_NOT_FOUND) << "removal names it exactly";
}

TEST_F(Plugins, ATwinAlgorithmStaysDisabled) {
    ASSERT_EQ(CP_Conf_InstallPlugin(TESTPLUG_A, nullptr, nullptr), CP_OK);
    ASSERT_EQ(CP_Conf_InstallPlugin(TESTPLUG_B, nullptr, nullptr), CP_TWIN_ALGORITHMS);
    std::string cfg = kt::readFile(etc("cpm.cfg"));
    EXPECT_NE(cfg.find("[plg2_alg1]\nId=80\nType=8\nMode=1\nBlocklen=64\nOutlen=32\nName=test SHA2-256\n"
                       "Flags=user,disable\n"),
              std::string::npos)
        << cfg;
    CP_ALG_INFO twin = request(CP_ALG_SHA2_256, CP_TYPE_HASH, CP_MODE_PLAIN);
    strcpy(twin.Name, "test SHA2-256");
    EXPECT_EQ(CP_Conf_EnableAlg("testplug_b", &twin), CP_TWIN_ALGORITHMS);
    EXPECT_TRUE(cptest::logged("Found twin active algorithm (test SHA2-256) in plugin (testplug_a)"));
    EXPECT_EQ(CP_Conf_DisableAlg("testplug_a", &twin), CP_OK);
    EXPECT_EQ(CP_Conf_EnableAlg("TESTPLUG_B", &twin), CP_OK) << "plug-in names compare without case here";
    CP_ALG_INFO none = request(CP_ALG_MD5, CP_TYPE_HASH, CP_MODE_PLAIN);
    strcpy(none.Name, "md5");
    EXPECT_EQ(CP_Conf_DisableAlg("testplug_a", &none), CP_NOT_FOUND);
    EXPECT_EQ(CP_Conf_EnableAlg("testplug_a", &none), CP_NOT_FOUND);
    restart();
    EXPECT_EQ(plugin(1).ActiveAlgs, 1u) << "the change was written";
}

TEST_F(Plugins, DisablingKeepsOpenInstancesWorking) {
    ASSERT_EQ(CP_Conf_InstallPlugin(TESTPLUG_A, nullptr, nullptr), CP_OK);
    CP_ALG_INFO req = request(CP_ALG_SHA1, CP_TYPE_HASH, CP_MODE_PLAIN);
    CP_ALG_INSTANCE* inst = nullptr;
    ASSERT_EQ(CP_Conf_GetAlg(&req, nullptr, &inst), CP_OK);
    ASSERT_EQ(inst->slots.fn.open(inst, nullptr, 0), CP_OK);
    ASSERT_EQ(CP_Conf_DisablePlugin("testplug_a"), CP_OK);
    CP_ALG_INSTANCE* other = nullptr;
    EXPECT_EQ(CP_Conf_GetAlg(&req, nullptr, &other), CP_NOT_FOUND);
    uint8_t out[20];
    uint32_t n = sizeof out;
    EXPECT_EQ(inst->slots.fn.transform(inst, "abc", 3, out, &n, nullptr), CP_OK);
    EXPECT_EQ(out[0], 0xA9);  // SHA-1("abc") begins a9 99 3e
    inst->slots.fn.close(inst);
    CP_Conf_ReturnAlg(inst);
    free(inst);
    EXPECT_EQ(CP_Conf_EnablePlugin("testplug_a"), CP_OK);
    EXPECT_EQ(CP_Conf_GetAlg(&req, nullptr, &other), CP_OK);
    CP_Conf_ReturnAlg(other);
    free(other);
    EXPECT_EQ(CP_Conf_EnablePlugin("nobody"), CP_NOT_FOUND);
    EXPECT_EQ(CP_Conf_EnablePlugin(nullptr), CP_BAD_PARAMS);
}

// The header the writer gives a disabled plug-in counts none of its enabled
// algorithms in alg_enable; the start must take back the file it wrote.
TEST_F(Plugins, ADisabledPluginsFileLoadsAgain) {
    ASSERT_EQ(CP_Conf_InstallPlugin(TESTPLUG_A, nullptr, nullptr), CP_OK);
    ASSERT_EQ(CP_Conf_DisablePlugin("testplug_a"), CP_OK);
    EXPECT_NE(kt::readFile(etc("cpm.cfg")).find("plg_enable=0\nplg_kernel=0\nplg_user=1\nalg_all=2\nalg_enable=0\n"),
              std::string::npos);
    restart();
    EXPECT_EQ(plugin(0).desc.Flags & CP_FLAG_ENABLED, 0u);
    EXPECT_EQ(plugin(0).ActiveAlgs, 2u);
    ASSERT_EQ(CP_Conf_EnablePlugin("testplug_a"), CP_OK);
    restart();
    EXPECT_NE(plugin(0).desc.Flags & CP_FLAG_ENABLED, 0u);
    // A file that counts the disabled plug-in's algorithms as well still loads.
    ASSERT_EQ(CP_Conf_DisablePlugin("testplug_a"), CP_OK);
    std::string cfg = kt::readFile(etc("cpm.cfg"));
    cfg.replace(cfg.find("alg_enable=0\n"), 13, "alg_enable=2\n");
    kt::writeFile(etc("cpm.cfg"), cfg);
    restart();
    EXPECT_EQ(plugin(0).desc.Flags & CP_FLAG_ENABLED, 0u);
}

TEST_F(Plugins, StartLoadsFromTheFileAndRefusesAChangedAlgorithmList) {
    ASSERT_EQ(CP_Conf_InstallPlugin(TESTPLUG_A, nullptr, nullptr), CP_OK);
    restart();
    PLGCFG p = plugin(0);
    EXPECT_FALSE(p.desc.Flags & CP_FLAG_NOT_LOADED);
    EXPECT_TRUE(p.desc.Flags & CP_FLAG_RNG_NOT_SEEDED) << "its CP_CheckPluginRNG answers 54";
    EXPECT_EQ(CP_Conf_InitPluginRNG("testplug_a", "0123456789abcdef", 16, "test"), CP_OK);
    EXPECT_EQ(CP_Conf_InitPluginRNG("nobody", "x", 1, "test"), CP_NOT_FOUND);
    EXPECT_TRUE(cptest::logged("Conf_LoadPlugins: OK. (all=1; active=1; success load=1)"));

    // The same record over another library whose algorithms differ.
    CP_Conf_Finit();
    std::string cfg = kt::readFile(etc("cpm.cfg"));
    cfg.replace(cfg.find(TESTPLUG_A), strlen(TESTPLUG_A), TESTPLUG_B);
    kt::writeFile(etc("cpm.cfg"), cfg);
    restart();
    EXPECT_TRUE(plugin(0).desc.Flags & CP_FLAG_NOT_LOADED);
    EXPECT_TRUE(cptest::logged("Conf_LoadPlugins: plugin not loaded (testplug_a). Status=15"));
    EXPECT_TRUE(cptest::logged("unsuccess load=1"));
}

TEST_F(Plugins, ADescriptionFileBringsItsNameMap) {
    std::string dir = kt::makeTempDir("desc");
    kt::writeFile(dir + "/a.plg",
                  std::string("[plg]\nName=described\nCompanyName=x\nVersion=1.0\nDate=01.01.2020\nAlgs=0\n"
                              "ActiveAlgs=0\nFlags=user,enable\nService=\nPath=") +
                      TESTPLUG_A + "\n[alg_map]\nMYHASH=0x50\nOTHER=20\n");
    ASSERT_EQ(CP_Conf_InstallPlugin((dir + "/a.plg").c_str(), nullptr, nullptr), CP_OK);
    EXPECT_EQ(CP_Conf_DMapLookTable("MYHASH"), 0x50u);
    EXPECT_EQ(CP_Conf_DMapLookTable("OTHER"), 20u);
    EXPECT_EQ(CP_Conf_DMapLookTable("myhash"), 0u) << "exact comparison";
    // The plug-in reports its own name; the map is kept under it.
    EXPECT_EQ(kt::readFile(etc("cpm.map")), "[testplug_a_alg_map]\nMYHASH=0x50\nOTHER=0x14\n");
    restart();
    EXPECT_EQ(CP_Conf_DMapLookTable("MYHASH"), 0x50u) << "read back at start";
    ASSERT_EQ(CP_Conf_UninstallPlugin("testplug_a", nullptr), CP_OK);
    EXPECT_EQ(CP_Conf_DMapLookTable("MYHASH"), 0u);
    EXPECT_EQ(kt::readFile(etc("cpm.map")), "");
}

TEST_F(Plugins, BuiltInAlgorithmsAreFoundAtKernelLevelOnly) {
    CP_ALG_INFO user = request(CP_ALG_NULL, CP_TYPE_CIPHER, CP_MODE_PLAIN, CP_FLAG_USER);
    CP_ALG_INSTANCE* inst = nullptr;
    EXPECT_EQ(CP_Conf_GetAlg(&user, nullptr, &inst), CP_NOT_FOUND);
    CP_ALG_INFO kern = request(CP_ALG_NULL, CP_TYPE_CIPHER, CP_MODE_PLAIN, CP_FLAG_KERNEL);
    kern.Keylen = 12345;  // no limits: any wanted length matches
    ASSERT_EQ(CP_Conf_GetAlg(&kern, nullptr, &inst), CP_OK);
    EXPECT_EQ(inst->info.Flags, (uint32_t)(CP_FLAG_KERNEL | CP_FLAG_MULTICORE | CP_FLAG_IN_MODULE));
    CP_Conf_ReturnAlg(inst);
    free(inst);
    CP_ALG_INFO lzs = request(CP_ALG_LZS, CP_TYPE_COMPRESSION, CP_MODE_PLAIN, CP_FLAG_KERNEL | CP_FLAG_USER);
    EXPECT_EQ(CP_Conf_GetAlg(&lzs, nullptr, nullptr), CP_OK);
    EXPECT_STREQ(lzs.Name, "LZS");
}
