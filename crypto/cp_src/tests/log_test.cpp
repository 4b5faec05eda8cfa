// The crypto log: the level from the environment, the host's hook, the file
// of its own and its truncation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cp/cp_log.h"
#include "kt/support.h"
#include "prodinfo.h"

namespace {

std::string g_task;
int g_hook_calls;
void hook(const char* task, int, int, const char*) {
    g_task = task;
    g_hook_calls++;
}

struct Log : ::testing::Test {
    void TearDown() override {
        CP_FinitLog();
        unsetenv("CP_LOG_LEVEL");
    }
};

}  // namespace

TEST_F(Log, LevelComesFromTheEnvironment) {
    struct Case {
        const char* value;
        int level;
    } cases[] = {{"3", 3}, {"0", 0}, {"7", 1}, {"-1", 1}, {"1234567890", 1}, {"abc", 0}, {nullptr, 1}};
    for (const Case& c : cases) {
        if (c.value)
            setenv("CP_LOG_LEVEL", c.value, 1);
        else
            unsetenv("CP_LOG_LEVEL");
        ASSERT_EQ(CP_Conf_InitLog(hook), CP_OK);
        EXPECT_EQ(CP_GetLogLevel(), c.level) << (c.value ? c.value : "unset");
        CP_FinitLog();
    }
}

TEST_F(Log, NothingIsLoggedBeforeAStartAndAHostHookGetsAnEmptyTaskName) {
    EXPECT_EQ(CP_Log(0, "early"), CP_INVALID_HANDLE);
    g_hook_calls = 0;
    ASSERT_EQ(CP_Conf_InitLog(hook), CP_OK);
    EXPECT_EQ(CP_Log(0, "x %d", 1), CP_OK);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(g_task, "");
    EXPECT_FALSE(kt::fileExists(std::string(systemLogDir()) + "cp_log.txt"));
    EXPECT_EQ(CP_Conf_GetLogHook(), &hook);
}

TEST_F(Log, TheFileKeepsLevelsAndStartsOverBeyondItsLimit) {
    if (geteuid() != 0) GTEST_SKIP() << "the log file is given to root";
    std::string file = std::string(systemLogDir()) + "cp_log.txt";
    setenv("CP_LOG_LEVEL", "2", 1);
    ASSERT_EQ(CP_Conf_InitLog(nullptr), CP_OK);
    CP_Log(2, "kept %s", "message");
    CP_Log(3, "too detailed");
    std::string text = kt::readFile(file);
    EXPECT_NE(text.find(" 2 ["), std::string::npos) << text;
    EXPECT_NE(text.find("kept message"), std::string::npos);
    EXPECT_EQ(text.find("too detailed"), std::string::npos);
    ASSERT_EQ(truncate(file.c_str(), 10000001), 0);
    CP_Log(0, "after");
    text = kt::readFile(file);
    EXPECT_EQ(text.rfind("logfile was truncated\n", 0), 0u);
    EXPECT_LT(text.size(), 1000u);
    EXPECT_NE(text.find("after"), std::string::npos);
}
