// The PIN prompt of the clients' test program in a real terminal (a tmux
// pane), driven by tests/integration/consolekit against a running tunneld:
// KT_PIN_COMMAND is the shell command that imports a certificate without a
// PIN, KT_PIN the PIN to type. Typed, the PIN shows as asterisks only and the
// import ends well; Ctrl-C at the prompt ends the program with 130 and the
// terminal as it was. Skipped without the command or tmux.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "kt/support.h"
#include "kt/tmux.h"

namespace {

class PinPrompt : public testing::Test {
protected:
    void SetUp() override {
        const char* command = getenv("KT_PIN_COMMAND");
        const char* pin = getenv("KT_PIN");
        if (command == nullptr || pin == nullptr) GTEST_SKIP() << "run by tests/integration/consolekit";
        if (!kt::haveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
        command_ = command;
        pin_ = pin;
    }
    // Starts the import and waits until its PIN handler reads the terminal.
    void startAtPrompt(kt::TmuxPane& pane) {
        ASSERT_TRUE(pane.start(command_));
        ASSERT_TRUE(pane.waitForScreen("PIN:")) << pane.screen();  // the screen loses trailing blanks
        const std::string screen = pane.screen();
        const size_t at = screen.find(" tid ");
        ASSERT_NE(at, std::string::npos) << screen;
        ASSERT_TRUE(kt::waitBlockedReadingStdin(static_cast<pid_t>(atoi(screen.c_str() + at + 5)))) << screen;
    }

    std::string command_, pin_;
};

TEST_F(PinPrompt, TypedThePinShowsAsAsterisksAndTheImportEndsWell) {
    kt::TmuxPane pane("ckpin");
    startAtPrompt(pane);
    ASSERT_TRUE(pane.text(pin_));
    ASSERT_TRUE(pane.waitForScreen("PIN: " + std::string(pin_.size(), '*'))) << pane.screen();
    ASSERT_TRUE(pane.keys({"Enter"}));
    EXPECT_EQ(pane.waitExit(), 0) << pane.screen();
    const std::string screen = pane.screen();
    EXPECT_EQ(screen.find(pin_), std::string::npos) << screen;
    EXPECT_NE(screen.find("import 0"), std::string::npos) << screen;
    EXPECT_NE(screen.find("notified 2 "), std::string::npos) << screen;
    EXPECT_NE(screen.find("ok=1"), std::string::npos) << screen;
    EXPECT_NE(screen.find("notified 9"), std::string::npos) << screen;
    EXPECT_FALSE(pane.sttyBefore().empty());
    EXPECT_EQ(pane.sttyAfter(), pane.sttyBefore());
}

TEST_F(PinPrompt, CtrlCAtThePromptEndsWith130AndRestoresTheTerminal) {
    kt::TmuxPane pane("ckpin");
    startAtPrompt(pane);
    ASSERT_TRUE(pane.text(pin_.substr(0, 2)));
    ASSERT_TRUE(pane.waitForScreen("PIN: **")) << pane.screen();
    ASSERT_TRUE(pane.keys({"C-c"}));
    EXPECT_EQ(pane.waitExit(), 130) << pane.screen();
    const std::string screen = pane.screen();
    EXPECT_EQ(screen.find("import "), std::string::npos) << screen;
    EXPECT_FALSE(pane.sttyBefore().empty());
    EXPECT_EQ(pane.sttyAfter(), pane.sttyBefore());
}

}  // namespace
