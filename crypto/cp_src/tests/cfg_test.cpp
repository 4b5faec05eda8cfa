// The registry file cpm.cfg: its checks, what is read and written, the
// backup, and flag texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cp_fixture.h"
#include "cp_ini.h"
#include "cp_registry.h"

namespace {

using cptest::etc;

// A registry of one plug-in with two algorithms, with what a case changes.
std::string cfgText(const std::string& header =
                        "plg_all=1\nplg_enable=1\nplg_kernel=0\nplg_user=1\n"
                        "alg_all=2\nalg_enable=2\nalg_kernel=0\nalg_user=2\n",
                    const std::string& plugin_name = "plugA", const std::string& date = "01.02.2013",
                    const std::string& alg2 = "Id=20\nType=8\nMode=1\nMaxinlen=16\nName=second\nFlags=user,enable\n") {
    return "[crypto_plugins]\n" + header + "[plg1]\nName=" + plugin_name +
           "\nCompanyName=Co\nVersion=2.7\nDate=" + date +
           "\nAlgs=2\nActiveAlgs=2\nFlags=user,enable\nService=\nPath=/nowhere/plugA.so\n"
           "[plg1_alg1]\nId=80\nType=8\nMode=1\nBlocklen=64\nOutlen=32\nName=first\nFlags=USER ,\tENABLE\n"
           "[plg1_alg2]\n" +
           alg2;
}

struct Cfg : cptest::Registry {
    void TearDown() override {
        FreeAllConf();
        cptest::Registry::TearDown();
    }
};

}  // namespace

TEST_F(Cfg, AMissingFileIsAnEmptyRegistry) {
    ASSERT_EQ(CP_Conf_Init(3, 0, nullptr, 0), CP_OK);
    PLGCFG p;
    EXPECT_EQ(CP_Conf_GetPluginInfo(0, &p), CP_NOT_FOUND);
    EXPECT_EQ(CP_Conf_Init(3, 0, nullptr, 0), CP_OK) << "a second start only answers";
}

TEST_F(Cfg, ReadsRecordsAndWritesThemBackTheSame) {
    kt::writeFile(etc("cpm.cfg"), cfgText());
    cpreg::Registry reg;
    ASSERT_EQ(cpreg::readToMemory(reg, etc("cpm.cfg").c_str()), CP_OK);
    ASSERT_EQ(reg.plugins.size(), 1u);
    const PLGCFG& p = reg.plugins[0];
    EXPECT_STREQ(p.desc.Name, "plugA");
    EXPECT_EQ(p.desc.VersionMajor, 2u);
    EXPECT_EQ(p.desc.VersionMinor, 7u);
    EXPECT_EQ(std::string(p.desc.Date, 8), "20130201");
    EXPECT_EQ(p.desc.Flags, (uint32_t)(CP_FLAG_USER | CP_FLAG_ENABLED));
    EXPECT_EQ(p.DevFd, -1);
    ASSERT_EQ(reg.algs.size(), 2u);
    EXPECT_EQ(reg.algs[0].info.Outlen, 32u);
    EXPECT_EQ(reg.algs[0].info.Flags, (uint32_t)(CP_FLAG_USER | CP_FLAG_ENABLED));
    EXPECT_EQ(reg.algs[1].info.Noncelen, 16u) << "older files name it Maxinlen";
    EXPECT_EQ(reg.hdr.size, cpreg::blockSize(1, 2));

    std::string before = kt::readFile(etc("cpm.cfg"));
    ASSERT_EQ(cpreg::writeDb(reg), CP_OK);
    EXPECT_EQ(kt::readFile(etc("cpm.bak")), before);
    std::string text = kt::readFile(etc("cpm.cfg"));
    EXPECT_EQ(text.find("ModeSize"), std::string::npos) << "zero numbers are not written";
    EXPECT_NE(text.find("Date=01.02.2013\n"), std::string::npos);
    EXPECT_NE(text.find("Flags=user,enable\n"), std::string::npos);
    EXPECT_NE(text.find("[plg1_alg2]\nId=20\nType=8\nMode=1\nNoncelen=16\n"), std::string::npos) << text;
    RereadConf(etc("cpm.cfg").c_str());
    cpreg::Registry again;
    ASSERT_EQ(cpreg::readToMemory(again, etc("cpm.cfg").c_str()), CP_OK);
    ASSERT_EQ(again.algs.size(), 2u);
    EXPECT_EQ(0, memcmp(&again.algs[1].info, &reg.algs[1].info, sizeof(CP_ALG_INFO)));
    EXPECT_EQ(0, memcmp(&again.plugins[0].desc, &reg.plugins[0].desc, sizeof(CP_PLUGIN_DESC)));
}

TEST_F(Cfg, InconsistentFilesAreRefused) {
    const std::string good =
        "plg_all=1\nplg_enable=1\nplg_kernel=0\nplg_user=1\nalg_all=2\nalg_enable=2\n"
        "alg_kernel=0\nalg_user=2\n";
    std::string sums = good, counts = good;
    sums.replace(sums.find("plg_all=1"), 9, "plg_all=2");
    counts.replace(counts.find("alg_enable=2"), 12, "alg_enable=1");
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"header sums", cfgText(sums),
         "inconsistence header plg_all=2 plg_user=1 plg_kernel=0 alg_all=2 alg_user=2 alg_kernel=0"},
        {"counts against the plug-ins", cfgText(counts), "inconsistence plugin description."},
        {"date form", cfgText(good, "plugA", "1.2.2013"), "can't transform Date"},
        {"bad flags", cfgText(good, "plugA", "01.02.2013", "Id=20\nType=8\nMode=1\nName=second\nFlags=somewhere\n"),
         "can't parse Flags"},
        {"a number with trailing text",
         cfgText(good, "plugA", "01.02.2013", "Id=20x\nType=8\nMode=1\nName=second\nFlags=user,enable\n"),
         "can't get key Id. Status=19"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreeAllConf();
        kt::writeFile(etc("cpm.cfg"), c.text);
        uint32_t size = 0;
        EXPECT_NE(cpreg::getAllSize(&size, etc("cpm.cfg").c_str()), CP_OK);
        EXPECT_TRUE(cptest::logged(c.message));
        EXPECT_NE(CP_Conf_Init(3, 0, nullptr, 0), CP_OK) << "the start fails with the check";
    }
}

TEST_F(Cfg, PluginsNamedAlikeAreTwins) {
    std::string two =
        "[crypto_plugins]\nplg_all=2\nplg_enable=2\nplg_kernel=0\nplg_user=2\nalg_all=0\nalg_enable=0\n"
        "alg_kernel=0\nalg_user=0\n";
    for (const char* n : {"A", "a"})
        two += std::string("[plg") + (n[0] == 'A' ? "1" : "2") + "]\nName=" + n +
               "\nCompanyName=c\nVersion=1.0\nDate=01.01.2020\nAlgs=0\nActiveAlgs=0\nFlags=user,enable\n"
               "Service=\nPath=x\n";
    kt::writeFile(etc("cpm.cfg"), two);
    uint32_t size = 0;
    EXPECT_EQ(cpreg::getAllSize(&size, etc("cpm.cfg").c_str()), CP_FAILURE);
    EXPECT_TRUE(cptest::logged("exist plugin twins: A and a."));
}

TEST_F(Cfg, APluginWhoseAlgorithmHasNoLevelIsLeftOutOfTheFile) {
    kt::writeFile(etc("cpm.cfg"), cfgText());
    cpreg::Registry reg;
    ASSERT_EQ(cpreg::readToMemory(reg, etc("cpm.cfg").c_str()), CP_OK);
    PLGCFG second = reg.plugins[0];
    strcpy(second.desc.Name, "plugB");
    second.FirstAlg = 2;
    reg.plugins.push_back(second);
    reg.algs.push_back(reg.algs[0]);
    reg.algs.push_back(reg.algs[1]);
    reg.algs[3].info.Flags = CP_FLAG_ENABLED;  // neither level bit
    ASSERT_EQ(cpreg::recalculate(reg), CP_OK);
    EXPECT_EQ(cpreg::writeDb(reg), CP_NOT_EQUAL);
    std::string text = kt::readFile(etc("cpm.cfg"));
    EXPECT_EQ(text.find("plugB"), std::string::npos);
    EXPECT_NE(text.find("plg_all=1\n"), std::string::npos);
    RereadConf(etc("cpm.cfg").c_str());
    uint32_t size = 0;
    EXPECT_EQ(cpreg::getAllSize(&size, etc("cpm.cfg").c_str()), CP_OK) << "what was written is consistent";
}

TEST_F(Cfg, FlagTexts) {
    struct Case {
        const char* text;
        int status;
        uint32_t flags;
    } cases[] = {
        {"kernel,enable", CP_OK, CP_FLAG_KERNEL | CP_FLAG_ENABLED},
        {"User , Disable\n", CP_OK, CP_FLAG_USER},
        {"KERNEL USER ENABLE", CP_OK, CP_FLAG_KERNEL | CP_FLAG_ENABLED},
        {"enable", CP_BAD_PARAMS, 0},
        {"user", CP_BAD_PARAMS, 0},
    };
    for (const Case& c : cases) {
        uint32_t f = 0x999;
        EXPECT_EQ(CP_Conf_ParseFlags(c.text, &f), c.status) << c.text;
        if (c.status == CP_OK) {
            EXPECT_EQ(f, c.flags) << c.text;
        }
    }
    char buf[32];
    EXPECT_EQ(CP_Conf_ExpandFlags(CP_FLAG_USER | CP_FLAG_ENABLED, buf, sizeof buf), CP_OK);
    EXPECT_STREQ(buf, "user,enable");
    EXPECT_EQ(CP_Conf_ExpandFlags(CP_FLAG_KERNEL | CP_FLAG_USER, buf, sizeof buf), CP_OK);
    EXPECT_STREQ(buf, "kernel,disable");
    EXPECT_EQ(CP_Conf_ExpandFlags(CP_FLAG_ENABLED, buf, sizeof buf), CP_BAD_FLAGS);
}

TEST_F(Cfg, StatusTexts) {
    char buf[32];
    EXPECT_STREQ(CP_Conf_StatusToStr(0, nullptr), "Unknown error");
    EXPECT_STREQ(CP_Conf_StatusToStr(99, buf), "error code 99");
    EXPECT_STREQ(CP_Conf_StatusToStr(50, nullptr), "Twin algorithms");
    EXPECT_STREQ(CP_Conf_StatusToStr(54, nullptr), "Not initialized");
}
