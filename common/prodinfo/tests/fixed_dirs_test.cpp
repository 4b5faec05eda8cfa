// The fixed directories, with and without a product root, and the guarded
// creation of directories in the shared temporary directory.
#include "probe_runner.h"
#include "prodinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace prodinfo_test;

namespace {

struct Fixed {
    const char* name;
    const char* (*function)(void);
    const char* path;
};

const Fixed kFixed[] = {
    {"systemEtcDir", systemEtcDir, "/etc/tolvane/"},     {"systemLogDir", systemLogDir, "/var/tolvane/log/"},
    {"systemVarDir", systemVarDir, "/var/tolvane/"},     {"systemVarEtcDir", systemVarEtcDir, "/var/tolvane/etc/"},
    {"systemRunDir", systemRunDir, "/var/run/tolvane/"}, {"systemTmpDir", systemTmpDir, "/tmp/"},
    {"agentTmpDir", agentTmpDir, "/tmp/tolvane/"},
};

std::vector<std::string> fixedNames() {
    std::vector<std::string> names = {"productRootPrefix"};
    for (const Fixed& f : kFixed) names.push_back(f.name);
    return names;
}

// The product's temporary directory is made by the cases themselves: each
// starts without it and leaves none behind.
class AgentTmpDir : public ::testing::Test {
protected:
    void SetUp() override { removeTmp(); }
    void TearDown() override { removeTmp(); }
    static void removeTmp() { kt::shell("rm -rf '" + kt::testRoot() + "/tmp'"); }
};

}  // namespace

TEST(FixedDirs, WithoutRootAreTheSystemDirectories) {
    const Answers a = runProbe(PRODINFO_PROBE, {"-TOLVANE_ROOT"}, fixedNames());
    EXPECT_EQ(a.at("productRootPrefix"), "");
    for (const Fixed& f : kFixed) EXPECT_EQ(a.at(f.name), f.path) << f.name;
}

TEST(FixedDirs, LieUnderTheProductRoot) {
    // The test main set TOLVANE_ROOT before the first call.
    const std::string& root = kt::testRoot();
    EXPECT_EQ(productRootPrefix(), root);
    for (const Fixed& f : kFixed) EXPECT_EQ(f.function(), root + f.path) << f.name;
}

TEST(FixedDirs, RootIsTakenWithoutItsTrailingSlashAndReadOnce) {
    const Answers a = runProbe(PRODINFO_PROBE, {"TOLVANE_ROOT=/srv/t//"}, {"productRootPrefix", "systemEtcDir"});
    EXPECT_EQ(a.at("productRootPrefix"), "/srv/t");
    EXPECT_EQ(a.at("systemEtcDir"), "/srv/t/etc/tolvane/");

    const std::string first = systemLogDir();
    kt::ScopedEnv elsewhere("TOLVANE_ROOT", "/elsewhere");
    EXPECT_EQ(systemLogDir(), first);
    EXPECT_EQ(systemVarDir(), kt::testRoot() + "/var/tolvane/");
}

TEST_F(AgentTmpDir, ForWriteCreatesThePrivateDirectory) {
    const std::string dir = kt::testRoot() + "/tmp/tolvane/";
    ASSERT_FALSE(kt::fileExists(dir));
    EXPECT_EQ(agentTmpDirForWrite(), dir);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0007, 0u) << "no access for others";
    EXPECT_EQ(agentTmpDirForWrite(), dir);  // existing and ours: still given
}

TEST_F(AgentTmpDir, ForWriteRefusesAPlantedLink) {
    const std::string target = kt::makeTempDir("planted");
    ASSERT_EQ(mkdir((kt::testRoot() + "/tmp").c_str(), 0777), 0);
    ASSERT_EQ(symlink(target.c_str(), (kt::testRoot() + "/tmp/tolvane").c_str()), 0);
    EXPECT_STREQ(agentTmpDirForWrite(), "");
    EXPECT_FALSE(agent_fs_mkdir_if_not_exist_rwx_usr(agentTmpDir()));
}

TEST_F(AgentTmpDir, ForWriteRefusesAFileInItsPlace) {
    ASSERT_EQ(mkdir((kt::testRoot() + "/tmp").c_str(), 0777), 0);
    kt::writeFile(kt::testRoot() + "/tmp/tolvane", "x");
    EXPECT_STREQ(agentTmpDirForWrite(), "");
}

TEST_F(AgentTmpDir, ForWriteRefusesAnotherUsersDirectory) {
    KT_REQUIRE_ROOT();
    const std::string dir = kt::testRoot() + "/tmp/tolvane";
    ASSERT_EQ(kt::shell("mkdir -p '" + dir + "' && chown 65534:65534 '" + dir + "'").status, 0);
    EXPECT_STREQ(agentTmpDirForWrite(), "");
    EXPECT_FALSE(agent_fs_mkdir_if_not_exist_inherit(dir.c_str()));
}

TEST(MkdirIfNotExist, CreatesOrAcceptsOneLevel) {
    const std::string base = kt::makeTempDir("mk");
    using Fn = bool (*)(const char*);
    const Fn both[] = {agent_fs_mkdir_if_not_exist_rwx_usr, agent_fs_mkdir_if_not_exist_inherit};
    for (size_t i = 0; i < 2; ++i) {
        const Fn mk = both[i];
        const std::string fresh = base + "/fresh" + std::to_string(i);
        EXPECT_TRUE(mk(fresh.c_str()));
        EXPECT_TRUE(kt::fileExists(fresh));
        EXPECT_TRUE(mk(fresh.c_str())) << "existing directory";
        EXPECT_FALSE(mk((base + "/missing/child").c_str())) << "missing parent";
        EXPECT_FALSE(mk(nullptr));
    }
}

TEST(MkdirIfNotExist, OutsideTmpAnExistingPathCounts) {
    // /proc is no temporary directory; an existing entry there is accepted as before.
    EXPECT_TRUE(agent_fs_mkdir_if_not_exist_inherit("/proc"));
}
