#include "prodinfo/replace_file.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kt/support.h"

namespace {

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(ReplaceFile, WritesNewAndReplacesOldLeavingNoTemporary) {
    std::string dir = kt::makeTempDir("replace");
    std::string path = dir + "/f.cfg";
    ASSERT_EQ(prodinfo::replaceFile(path, "one", 0640), 0);
    EXPECT_EQ(kt::readFile(path), "one");
    EXPECT_EQ(modeOf(path), 0640u);
    ASSERT_EQ(prodinfo::replaceFile(path, std::string(100000, 'x'), 0600), 0);
    EXPECT_EQ(kt::readFile(path), std::string(100000, 'x'));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"f.cfg"});
}

TEST(ReplaceFile, KeepsTheExistingModeWhenAsked) {
    std::string dir = kt::makeTempDir("replace");
    std::string path = dir + "/f";
    ASSERT_EQ(prodinfo::replaceFile(path, "a", 0604), 0);
    ASSERT_EQ(prodinfo::replaceFile(path, "b", 0600, prodinfo::ReplaceMode::KeepExisting), 0);
    EXPECT_EQ(modeOf(path), 0604u);
    std::string fresh = dir + "/g";
    ASSERT_EQ(prodinfo::replaceFile(fresh, "c", 0600, prodinfo::ReplaceMode::KeepExisting), 0);
    EXPECT_EQ(modeOf(fresh), 0600u);
}

TEST(ReplaceFile, ASymbolicLinkAtThePathIsReplacedNotFollowed) {
    std::string dir = kt::makeTempDir("replace");
    std::string victim = dir + "/victim";
    kt::writeFile(victim, "keep");
    std::string path = dir + "/f";
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_EQ(prodinfo::replaceFile(path, "new", 0600), 0);
    EXPECT_EQ(kt::readFile(victim), "keep");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(kt::readFile(path), "new");
}

TEST(ReplaceFile, AFailureReportsErrnoAndLeavesTheOldFile) {
    std::string dir = kt::makeTempDir("replace");
    EXPECT_EQ(prodinfo::replaceFile(dir + "/missing/f", "x", 0600), ENOENT);
    EXPECT_EQ(prodinfo::replaceFile("", "x", 0600), EINVAL);
    // A directory at the target: the rename fails, the temporary goes.
    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    kt::writeFile(sub + "/inner", "old");
    EXPECT_NE(prodinfo::replaceFile(sub, "x", 0600), 0);
    EXPECT_EQ(kt::readFile(sub + "/inner"), "old");
    auto names = entries(dir);
    EXPECT_EQ(names, std::vector<std::string>{"sub"});
}

}  // namespace
