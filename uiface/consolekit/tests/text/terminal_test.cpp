// Terminal input in a real terminal (a tmux pane): passwords with masked echo,
// single keys without echo, and the terminal left as it was on every path.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kt/support.h"
#include "kt/tmux.h"

namespace {

// The probe's process id from its "ready <pid>" line, or 0.
pid_t readyPid(const std::string& screen) {
    const size_t at = screen.find("ready ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(atoi(screen.c_str() + at + 6));
}

struct Typing {
    const char* name;
    std::string args;                         // of the probe
    std::function<bool(kt::TmuxPane&)> type;  // null: the call returns without input
    const char* shown;                        // the screen holds it at the end
    int status;
    const char* notShown;    // the screen never holds it ("" for no check)
    const char* setup = "";  // run in the pane before the settings are taken
};

// Runs the probe in a pane, types once it reads, and checks the screen, the
// exit status and that `stty -g` is the same before and after.
void expectTyping(const Typing& c) {
    SCOPED_TRACE(c.name);
    kt::TmuxPane pane("cktext");
    ASSERT_TRUE(pane.start(std::string(CLICONV_PROBE) + " " + c.args, c.setup));
    ASSERT_TRUE(pane.waitForScreen("ready ")) << pane.screen();
    if (c.type) {
        const pid_t pid = readyPid(pane.screen());
        ASSERT_NE(pid, 0);
        ASSERT_TRUE(kt::waitBlockedReadingStdin(pid)) << pane.screen();
        ASSERT_TRUE(c.type(pane));
    }
    EXPECT_EQ(pane.waitExit(), c.status) << pane.screen();
    const std::string screen = pane.screen();
    EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
    if (*c.notShown != 0) {
        EXPECT_EQ(screen.find(c.notShown), std::string::npos) << screen;
    }
    EXPECT_FALSE(pane.sttyBefore().empty());
    EXPECT_EQ(pane.sttyAfter(), pane.sttyBefore());
}

bool keys(kt::TmuxPane& pane, std::initializer_list<std::string> names) { return pane.keys(names); }

class TerminalInput : public testing::Test {
protected:
    void SetUp() override {
        if (!kt::haveProgram("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/deps/consolekit.txt)";
    }
};

TEST_F(TerminalInput, PasswordEntry) {
    const Typing cases[] = {
        {"backspace erases one", "passgets 8",
         [](kt::TmuxPane& p) {
             return keys(p, {"a", "b", "C-h", "c", "Enter"});
         },
         "\n**\n", 0, "***"},
        {"result of the erase", "passgets 8",
         [](kt::TmuxPane& p) {
             return keys(p, {"a", "b", "C-h", "c", "Enter"});
         },
         "result=[ac]", 0, ""},
        {"delete (BSpace) erases too", "passgets 8",
         [](kt::TmuxPane& p) {
             return keys(p, {"a", "b", "BSpace", "c", "Enter"});
         },
         "result=[ac]", 0, "***"},
        {"delete erases when the terminal's erase is another key", "passgets 8",
         [](kt::TmuxPane& p) {
             return keys(p, {"a", "b", "BSpace", "c", "Enter"});
         },
         "result=[ac]", 0, "***", "stty erase '^H'"},
        {"the terminal's own erase key erases", "passgets 8",
         [](kt::TmuxPane& p) {
             return keys(p, {"a", "b", "C-u", "c", "Enter"});
         },
         "result=[ac]", 0, "***", "stty erase '^U'"},
        {"erase with nothing taken is ignored", "passgets 8",
         [](kt::TmuxPane& p) {
             return keys(p, {"C-h", "BSpace", "x", "Enter"});
         },
         "result=[x]", 0, ""},
        {"seven characters end the entry at once", "passgets 8", [](kt::TmuxPane& p) { return p.text("abcdefg"); },
         "result=null", 0, ""},
        {"six characters and the line end fit", "passgets 8",
         [](kt::TmuxPane& p) { return p.text("abcdef") && keys(p, {"Enter"}); }, "result=[abcdef]", 0, ""},
        {"byte 255 gives null", "passgets 8", [](kt::TmuxPane& p) { return p.text("ab") && p.bytes({"ff"}); },
         "result=null", 0, ""},
        {"Ctrl-C ends the program", "passgets 8",
         [](kt::TmuxPane& p) {
             return keys(p, {"a", "C-c"});
         },
         "*", 130, "result="},
        {"size 0 returns at once", "passgets 0", nullptr, "result=null", 0, ""},
        {"a null buffer returns at once", "passgets 8 null", nullptr, "result=null", 0, ""},
    };
    for (const Typing& c : cases) expectTyping(c);
}

TEST_F(TerminalInput, OneKeyWithoutEnterOrEcho) {
    const Typing cases[] = {
        {"read_one_char", "readkey", [](kt::TmuxPane& p) { return keys(p, {"q"}); }, "key=113", 0, "q"},
        {"read_one_char Ctrl-C", "readkey", [](kt::TmuxPane& p) { return keys(p, {"C-c"}); }, "ready", 130, "key="},
        {"cli_getch", "getch", [](kt::TmuxPane& p) { return keys(p, {"q"}); }, "key=113", 0, "q"},
        // Signal keys stay active: Ctrl-C ends the program by its signal.
        {"cli_getch Ctrl-C", "getch", [](kt::TmuxPane& p) { return keys(p, {"C-c"}); }, "ready", 130, "key="},
    };
    for (const Typing& c : cases) expectTyping(c);
}

TEST_F(TerminalInput, EchoSwitchesOffAndOn) {
    expectTyping({"SetStdinEcho", "echo", nullptr, "echo=0\necho=1", 0, ""});
}

TEST(PasswordWithoutTerminal, EndOfInputGivesNull) {
    // A pipe: no terminal settings to change, and the input ends without a line end.
    const kt::CommandResult r = kt::run({CLICONV_PROBE, "passgets", "8"}, "ab");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("**\nresult=null"), std::string::npos) << r.output;
    const kt::CommandResult line = kt::run({CLICONV_PROBE, "passgets", "8"}, "ab\n");
    EXPECT_NE(line.output.find("result=[ab]"), std::string::npos) << line.output;
}

}  // namespace
