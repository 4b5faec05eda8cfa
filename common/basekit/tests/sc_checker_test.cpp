// The single-instance lock across processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "basekit/sc_checker.h"
#include "kt/support.h"

namespace {

std::string runDir() { return kt::testRoot() + "/var/run/tolvane"; }

// Each case starts without the run directory and leaves none behind.
class SCCheckerTest : public ::testing::Test {
protected:
    void SetUp() override { removeRunDir(); }
    void TearDown() override { removeRunDir(); }
    static void removeRunDir() { kt::shell("rm -rf '" + runDir() + "'"); }
};

// Runs lock() in a child process and returns its result.
bool lockInOtherProcess(const char* name) {
    pid_t pid = fork();
    if (pid == 0) {
        SCChecker other;
        bool locked = other.lock(name);
        _exit(locked ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST_F(SCCheckerTest, SecondProcessIsRefusedUntilTheFirstLetsGo) {
    kt::shell("mkdir -p " + runDir());
    SCChecker checker;
    ASSERT_TRUE(checker.lock("tool.lock"));
    EXPECT_TRUE(checker.wasAbsent);
    EXPECT_TRUE(kt::fileExists(runDir() + "/tool.lock"));
    EXPECT_FALSE(lockInOtherProcess("tool.lock"));
    EXPECT_TRUE(lockInOtherProcess("another.lock"));

    SCChecker sameProcess;
    EXPECT_TRUE(sameProcess.lock("tool.lock"));  // a process never conflicts with itself

    checker.unlock();
    EXPECT_FALSE(kt::fileExists(runDir() + "/tool.lock"));
    checker.unlock();  // nothing held: nothing happens
}

TEST_F(SCCheckerTest, FileLeftByAKilledProcessIsTakenOver) {
    kt::shell("mkdir -p " + runDir());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        SCChecker holder;
        char ok = holder.lock("daemon.lock") ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    EXPECT_FALSE(lockInOtherProcess("daemon.lock"));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    SCChecker checker;
    EXPECT_TRUE(checker.lock("daemon.lock"));
    EXPECT_FALSE(checker.wasAbsent);
}

TEST_F(SCCheckerTest, MissingRunDirectoryFails) {
    SCChecker checker;
    EXPECT_FALSE(checker.lock("x.lock"));
}
