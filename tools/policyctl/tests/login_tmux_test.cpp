// "-login admin <user>" without a password word on a terminal (tmux): the
// password is asked for, shows as stars only, and the terminal is left as it
// was found, also when C-c ends the run at the prompt (130).
#include <gtest/gtest.h>

#include <string>

#include "cmdlink/stream.h"
#include "kt/tmux.h"
#include "tool_run.h"

namespace {

using kt::FakeAnswer;
using namespace polctl_test;

// The tests run the login in a tmux pane, type at its password prompt and then check the screen,
// the exit status, the terminal settings and the requests the daemon received. The fixture scripts
// the daemon before starting it. startLogin returns only once the tool is reading, so a test may
// type straight after it.
class LoginOnTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kt::haveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
        daemon.script(kPolicy, GET_SETTINGS, {FakeAnswer::reply(kt::rec::bytes(kt::rec::PolicySettings()))});
        daemon.script(kPolicy, SET_SETTINGS, {FakeAnswer::reply(byteReply(1)).needsAdmin()});
        daemon.script(kPolicy, ACTIVATE_DDP, {FakeAnswer::reply().needsAdmin()});
        daemon.scriptLogin(1);
        ASSERT_TRUE(daemon.start());
        dir = kt::makeTempDir("login");
    }
    // Starts the login and an activation in the pane; returns once the
    // password is awaited.
    void startLogin(kt::TmuxPane& pane) {
        // exec keeps the shell's process id, so the number written to the file is that of the tool
        // itself.
        const std::string command = "TOLVANE_ROOT='" + kt::testRoot() + "' sh -c 'echo $$ >" + dir + "/pid; exec " +
                                    std::string(POLICYCTL_PROGRAM) + " -login admin u -activate lsp ddp pass'";
        ASSERT_TRUE(pane.start(command));
        ASSERT_TRUE(pane.waitForScreen("Password:")) << pane.screen();
        const pid_t pid = atoi(kt::readFile(dir + "/pid").c_str());
        ASSERT_GT(pid, 0);
        // The prompt can be on the screen before the tool reads. Keys sent in that gap might still
        // be echoed.
        ASSERT_TRUE(kt::waitBlockedReadingStdin(pid));
    }

    kt::FakeDaemon daemon;
    std::string dir;
};

TEST_F(LoginOnTerminal, TheTypedPasswordLogsInAndShowsAsStarsOnly) {
    kt::TmuxPane pane("polctl-login");
    // A failed ASSERT leaves only the helper, so this wrapper is needed to end the test as well.
    ASSERT_NO_FATAL_FAILURE(startLogin(pane));
    ASSERT_TRUE(pane.text("s3cretpw"));
    ASSERT_TRUE(pane.keys({"Enter"}));
    EXPECT_EQ(pane.waitExit(), 0) << pane.screen();
    const std::string screen = pane.screen();
    EXPECT_EQ(screen.find("s3cretpw"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Password: ********\nAdministrator password OK.\nDDP parameters were set\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Default driver policy was activated"), std::string::npos) << screen;
    // Two empty strings would compare equal, so the settings must have been captured for the next
    // check to mean anything.
    EXPECT_FALSE(pane.sttyBefore().empty());
    EXPECT_EQ(pane.sttyAfter(), pane.sttyBefore());
    std::string payload;
    CommandStreamOut(payload) << std::string("u") << std::string("s3cretpw");
    // The last login request decides, and with none at all the flag stays false.
    bool loggedIn = false;
    for (const kt::FakeRequest& r : daemon.requests())
        if (r.module == bridge::module::AdminAuth) loggedIn = r.payload == payload;
    EXPECT_TRUE(loggedIn);
}

TEST_F(LoginOnTerminal, CtrlCAtThePromptEndsWith130AndRestoresTheTerminal) {
    kt::TmuxPane pane("polctl-login");
    ASSERT_NO_FATAL_FAILURE(startLogin(pane));
    ASSERT_TRUE(pane.text("half"));
    ASSERT_TRUE(pane.keys({"C-c"}));
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EQ(pane.waitExit(), 130);
    EXPECT_EQ(pane.sttyAfter(), pane.sttyBefore());
    EXPECT_EQ(pane.screen().find("half"), std::string::npos) << pane.screen();
    for (const kt::FakeRequest& r : daemon.requests()) EXPECT_NE(r.module, bridge::module::AdminAuth);
}

}  // namespace
