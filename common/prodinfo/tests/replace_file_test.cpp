#include "prodinfo/replace_file.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

TEST(ReplaceFile, KeepsTheOwnerWhereTheProcessMay) {
    std::string dir = kt::makeTempDir("replace");
    std::string path = dir + "/owned";
    ASSERT_EQ(prodinfo::replaceFile(path, "a", 0640), 0);
    // Root may give any owner; another user keeps the owner and group it already has.
    const uid_t owner = kt::isRoot() ? 4321 : getuid();
    const gid_t group = kt::isRoot() ? 4322 : getgid();
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(prodinfo::replaceFile(path, "b", 0600, prodinfo::ReplaceMode::KeepExistingAndOwner), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(kt::readFile(path), "b");
    // KeepExisting alone leaves the new file to the process.
    ASSERT_EQ(prodinfo::replaceFile(path, "c", 0600, prodinfo::ReplaceMode::KeepExisting), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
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

TEST(ReplaceFile, ALinkPlantedAtTheFixedTemporaryIsRemovedNotWrittenThrough) {
    std::string dir = kt::makeTempDir("replace");
    std::string path = dir + "/tokens.cfg";
    std::string bak = path + ".bak";
    std::string victim = dir + "/victim";
    kt::writeFile(path, "old");
    kt::writeFile(victim, "keep");
    // Both a dangling link (O_CREAT would make its target) and one to a file.
    for (const std::string& target : {dir + "/made-through-link", victim}) {
        ASSERT_EQ(symlink(target.c_str(), bak.c_str()), 0);
        prodinfo::ReplaceOptions options;
        options.temporary = bak;
        prodinfo::ReplaceStep step = prodinfo::ReplaceStep::Write;
        options.failedStep = &step;
        ASSERT_EQ(prodinfo::replaceFile(path, "secret", 0600, options), 0);
        EXPECT_EQ(step, prodinfo::ReplaceStep::None);
        EXPECT_EQ(kt::readFile(path), "secret");
        EXPECT_EQ(modeOf(path), 0600u);
    }
    EXPECT_EQ(kt::readFile(victim), "keep");
    EXPECT_FALSE(kt::fileExists(dir + "/made-through-link"));
    EXPECT_FALSE(kt::fileExists(bak));
}

TEST(ReplaceFile, AFixedTemporaryMustLieBesideTheTarget) {
    std::string dir = kt::makeTempDir("replace");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    kt::writeFile(dir + "/f", "old");
    prodinfo::ReplaceOptions options;
    for (const std::string& temporary : {dir + "/sub/f.bak", dir + "/f"}) {
        options.temporary = temporary;
        EXPECT_EQ(prodinfo::replaceFile(dir + "/f", "new", 0600, options), EINVAL) << temporary;
    }
    EXPECT_EQ(kt::readFile(dir + "/f"), "old");
}

// A write that fails part-way (the file size limit stops it after 4 KiB, in a
// child so that the limit stays there) leaves the old file whole and no temporary.
TEST(ReplaceFile, AWriteFailingPartWayLeavesTheOldFileIntact) {
    std::string dir = kt::makeTempDir("replace");
    std::string path = dir + "/settings.ini";
    const std::string old(10000, 'o');
    kt::writeFile(path, old);
    for (bool fixedTemporary : {false, true}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);  // the write returns EFBIG instead
            struct rlimit limit = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            prodinfo::ReplaceOptions options;
            if (fixedTemporary) options.temporary = path + ".bak";
            prodinfo::ReplaceStep step = prodinfo::ReplaceStep::None;
            options.failedStep = &step;
            int rc = prodinfo::replaceFile(path, std::string(100000, 'n'), 0600, options);
            _exit(rc == EFBIG && step == prodinfo::ReplaceStep::Write ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "replaceFile did not report EFBIG at the write step";
        EXPECT_EQ(kt::readFile(path), old);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"settings.ini"});
    }
}

}  // namespace
