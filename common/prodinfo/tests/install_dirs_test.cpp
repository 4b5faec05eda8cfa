// The installation directories of an executable placed in a real tree.
#include "probe_runner.h"
#include "prodinfo.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

using namespace prodinfo_test;

namespace {

std::string realUser() {
    const struct passwd* pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_name : "";
}

}  // namespace

TEST(InstallDirs, FollowTheExecutablesLocation) {
    const std::string root = kt::makeTempDir("inst");
    const std::string prog = placeProbe(root, "opt/x/bin/prog");
    const Answers a = runProbe(prog, {}, {"agentBinDir", "agentLibDir", "agentEtcDir", "curproc_userName"});
    EXPECT_EQ(a.at("agentBinDir"), root + "/opt/x/bin/");
    EXPECT_EQ(a.at("agentLibDir"), root + "/opt/x/lib/");
    EXPECT_EQ(a.at("agentEtcDir"), root + "/opt/x/etc/");
    EXPECT_EQ(a.at("curproc_userName"), realUser());
}

TEST(InstallDirs, LinkedExecutableResolvesToItsTarget) {
    const std::string root = kt::makeTempDir("inst");
    const std::string prog = placeProbe(root, "opt/x/bin/prog");
    ASSERT_EQ(kt::shell("mkdir -p '" + root + "/usr/bin' && ln -s '" + prog + "' '" + root + "/usr/bin/prog'").status,
              0);
    const Answers a = runProbe(root + "/usr/bin/prog", {}, {"agentBinDir", "agentEtcDir"});
    EXPECT_EQ(a.at("agentBinDir"), root + "/opt/x/bin/");
    EXPECT_EQ(a.at("agentEtcDir"), root + "/opt/x/etc/");
}

TEST(InstallDirs, InThisProcessMatchTheTestExecutable) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string dir(exe, static_cast<size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    EXPECT_EQ(agentBinDir(), dir);
    EXPECT_EQ(std::string(agentLibDir()).back(), '/');
}
