// The login dialogue on a terminal (tmux): the password never shows, and the
// terminal's settings are the same afterwards, also when SIGINT (C-c) or
// SIGTERM ends the run at the password prompt (130, 143).
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "cmdlink/stream.h"
#include "kt/fake_daemon.h"
#include "kt/support.h"
#include "kt/tmux.h"
#include "kt/wait.h"
#include "sawatch/monitor_main.h"

namespace {

const long kLogin = 2;

class LoginOnTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kt::haveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
        daemon.script(bridge::module::Cluster, HAcmd::SINGLE, {kt::FakeAnswer::reply().needsAdmin()});
        daemon.scriptLogin(1);
        ASSERT_TRUE(daemon.start());
        dir = kt::makeTempDir("login");
    }
    // Starts "-single" in the pane and answers the login prompt; returns once
    // the password is awaited (the screen trims trailing blanks of prompts).
    void startSingle(kt::TmuxPane& pane) {
        const std::string command = "TOLVANE_ROOT='" + kt::testRoot() + "' sh -c 'echo $$ >" + dir + "/pid; exec " +
                                    MONITOR_PROBE + " -single'";
        ASSERT_TRUE(pane.start(command));
        ASSERT_TRUE(pane.waitForScreen("login:")) << pane.screen();
        ASSERT_TRUE(pane.text("admin"));
        ASSERT_TRUE(pane.keys({"Enter"}));
        ASSERT_TRUE(pane.waitForScreen("password:")) << pane.screen();
        pid = atoi(kt::readFile(dir + "/pid").c_str());
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(kt::waitBlockedReadingStdin(pid));
    }

    kt::FakeDaemon daemon;
    std::string dir;
    pid_t pid = 0;
};

TEST_F(LoginOnTerminal, PasswordNeverShowsAndTheTerminalIsLeftAsFound) {
    kt::TmuxPane pane("sawlogin");
    ASSERT_NO_FATAL_FAILURE(startSingle(pane));
    ASSERT_TRUE(pane.text("s3cretpw"));
    ASSERT_TRUE(pane.keys({"Enter"}));
    EXPECT_EQ(pane.waitExit(), 0);
    EXPECT_EQ(pane.screen().find("s3cretpw"), std::string::npos) << pane.screen();
    EXPECT_FALSE(pane.sttyBefore().empty());
    EXPECT_EQ(pane.sttyAfter(), pane.sttyBefore());
    std::string payload;
    CommandStreamOut(payload) << std::string("admin") << std::string("s3cretpw");
    bool loggedIn = false;
    for (const kt::FakeRequest& r : daemon.requests())
        if (r.module == bridge::module::AdminAuth && r.command == kLogin) loggedIn = r.payload == payload;
    EXPECT_TRUE(loggedIn);
    EXPECT_EQ(daemon.requests().back().module, bridge::module::Cluster) << "the refused command is sent again";
}

TEST_F(LoginOnTerminal, SignalsAtThePasswordPromptRestoreTheTerminal) {
    // Half a password is typed before C-c only. Keys reach the terminal some
    // time after tmux takes them, and C-c travels behind them; a signal sent
    // straight to the process may overtake them, and keys that come after
    // the terminal is restored are echoed, as they should be.
    const struct {
        const char* what;
        int sig;  // 0: C-c typed
        int status;
        const char* typed;
    } cases[] = {{"C-c", 0, 130, "half"}, {"SIGTERM", SIGTERM, 128 + SIGTERM, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kt::TmuxPane pane("sawlogin");
        ASSERT_NO_FATAL_FAILURE(startSingle(pane));
        if (*c.typed != '\0') {
            ASSERT_TRUE(pane.text(c.typed));
        }
        if (c.sig == 0)
            ASSERT_TRUE(pane.keys({"C-c"}));
        else {
            ASSERT_GT(pid, 0) << "never signal a process group";
            ASSERT_EQ(kill(pid, c.sig), 0);
        }
        EXPECT_EQ(pane.waitExit(), c.status);
        EXPECT_EQ(pane.sttyAfter(), pane.sttyBefore());
        if (*c.typed != '\0') {
            EXPECT_EQ(pane.screen().find(c.typed), std::string::npos) << pane.screen();
        }
    }
}

}  // namespace
