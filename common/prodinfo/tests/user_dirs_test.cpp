// The per-user data directories, under HOME and without it.
#include "probe_runner.h"
#include "prodinfo.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace prodinfo_test;

namespace {

const std::vector<std::string> kUserQueries = {"userDataBaseDir_utf8", "userDataCommonDir_utf8", "userDataDir_utf8",
                                               "vendorShortName", "productName"};

bool isDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(UserDirs, LieUnderHomeConfig) {
    const std::string home = kt::makeTempDir("home");
    const Answers a = runProbe(PRODINFO_PROBE, {"HOME=" + home}, kUserQueries);
    const std::string vendor = home + "/.config/" + a.at("vendorShortName") + "/";
    EXPECT_EQ(a.at("userDataBaseDir_utf8"), vendor);
    EXPECT_EQ(a.at("userDataCommonDir_utf8"), vendor + "Common/");
    EXPECT_EQ(a.at("userDataDir_utf8"), vendor + a.at("productName") + "/");
    EXPECT_FALSE(isDir(home + "/.config")) << "reading a name must not create it";
}

TEST(UserDirs, WithoutHomeLieUnderEtcDirAndUserName) {
    const std::string root = kt::makeTempDir("inst");
    const std::string prog = placeProbe(root, "opt/x/bin/prog");
    const struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const Answers a = runProbe(prog, {"-HOME"}, kUserQueries);
    const std::string vendor = root + "/opt/x/etc/" + pw->pw_name + "/" + a.at("vendorShortName") + "/";
    EXPECT_EQ(a.at("userDataBaseDir_utf8"), vendor);
    EXPECT_EQ(a.at("userDataDir_utf8"), vendor + a.at("productName") + "/");
}

TEST(UserDirs, ForWriteCreatesEachMissingLevel) {
    const std::string home = kt::makeTempDir("home");
    const Answers a =
        runProbe(PRODINFO_PROBE, {"HOME=" + home},
                 {"userDataDirForWrite_utf8", "userDataCommonDirForWrite_utf8", "productName", "vendorShortName"});
    const std::string vendor = home + "/.config/" + a.at("vendorShortName") + "/";
    EXPECT_EQ(a.at("userDataDirForWrite_utf8"), vendor + a.at("productName") + "/");
    EXPECT_EQ(a.at("userDataCommonDirForWrite_utf8"), vendor + "Common/");
    EXPECT_TRUE(isDir(vendor + a.at("productName")));
    EXPECT_TRUE(isDir(vendor + "Common"));
}

TEST(UserDirs, ForWriteReturnsTheTextWhenCreationFails) {
    // HOME points below a file: no level can be made, the text is still given.
    const std::string dir = kt::makeTempDir("home");
    kt::writeFile(dir + "/file", "x");
    const Answers a =
        runProbe(PRODINFO_PROBE, {"HOME=" + dir + "/file"}, {"userDataCommonDirForWrite_utf8", "vendorShortName"});
    EXPECT_EQ(a.at("userDataCommonDirForWrite_utf8"), dir + "/file/.config/" + a.at("vendorShortName") + "/Common/");
}

TEST(UserDirs, HomeIsReadAtLoad) {
    // The test process's HOME was fixed before main ran; changing it now changes nothing.
    const std::string before = userDataBaseDir_utf8();
    kt::ScopedEnv home("HOME", "/nonexistent-home");
    EXPECT_EQ(userDataDir_utf8(), before + productName() + "/");
}
