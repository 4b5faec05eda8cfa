// The daemon's token notifications answered on a terminal (tmux): -wait as
// the PIN agent (user and SO PINs, the save question, login results, Ctrl-C
// at rest and while a PIN is typed), -wait noinput reporting only requests
// that no client answered, and the prompt held by -add key and -remove cert
// while their command is in flight. The pane shows stars, never the PIN.
// A PIN piped in off a terminal answers as well.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmdlink/server_sender.h"
#include "kt/fake_records_clients.h"
#include "kt/tmux.h"
#include "tool_run.h"

namespace {

using kt::FakeAnswer;
using namespace polctl_test;
namespace rec = kt::rec;

const ModuleIdType kTokens = 6;
const long kEnumTokens = 1;
const ModuleIdType kCerts = 8;
const long kCreateKey = 9;
const long kEnumKeys = 8;
const long kDeleteKey = 10;
const long kNotifyTimeout = 120;  // seconds; the notification waits for a person typing

rec::Token token(const std::string& label, const std::string& serial) {
    rec::Token t;
    t.handle = 5;
    t.label = label;
    t.serial = serial;
    t.loginRequired = true;
    return t;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// One notification pushed on a thread of its own, since the tool's answer
// waits for keys the test types meanwhile.
struct Pushed {
    int code = -1;
    std::string answer;
};

class PinPrompts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kt::haveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
        dir = kt::makeTempDir("pinprompt");
    }
    void start(kt::TmuxPane& pane, const std::string& words) {
        if (!daemon.running()) {
            ASSERT_TRUE(daemon.start());
        }
        const std::string command = "TOLVANE_ROOT='" + kt::testRoot() + "' sh -c 'echo $$ >" + dir + "/pid; exec " +
                                    std::string(POLICYCTL_PROGRAM) + " " + words + "'";
        ASSERT_TRUE(pane.start(command));
        ASSERT_TRUE(
            kt::eventually([&] { return kt::fileExists(dir + "/pid") && !kt::readFile(dir + "/pid").empty(); }));
        pid = atoi(kt::readFile(dir + "/pid").c_str());
        ASSERT_GT(pid, 0);
    }
    // Waits until the tool's receive session is there.
    void awaitListener() {
        ASSERT_TRUE(kt::eventually([] { return bridge::server::CountSendSessions() >= 1; }));
    }
    std::future<Pushed> push(long id, const std::string& payload) {
        return std::async(std::launch::async, [this, id, payload] {
            Pushed p;
            p.code = daemon.notify(id, payload, &p.answer, kNotifyTimeout);
            return p;
        });
    }
    // Waits for the n-th appearance of the text (the screen's lines come
    // without their trailing blanks) and for the tool to read a key.
    void awaitInput(kt::TmuxPane& pane, const std::string& text, size_t n = 1) {
        ASSERT_TRUE(kt::eventually([&] { return count(pane.screen(), text) >= n; })) << pane.screen();
        ASSERT_TRUE(kt::eventually([&] { return kt::someThreadBlockedReadingStdin(pid); })) << pane.screen();
    }
    bool sentCommand(long certCommand) const {
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == kCerts && r.command == certCommand) return true;
        return false;
    }
    static Pushed result(std::future<Pushed>& pushed) {
        EXPECT_EQ(pushed.wait_for(kt::kWaitDeadline), std::future_status::ready);
        return pushed.valid() ? pushed.get() : Pushed{};
    }

    kt::FakeDaemon daemon;
    std::string dir;
    pid_t pid = 0;
};

// The bytes of a PIN answer: 1, the PIN's u32 length (little-endian) and
// bytes, the save flag.
std::string pinAnswer(const std::string& pin, uint8_t save) {
    std::string out("\x01", 1);
    const uint32_t n = static_cast<uint32_t>(pin.size());
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((n >> shift) & 0xff);
    return out + pin + static_cast<char>(save);
}

TEST_F(PinPrompts, WaitAnswersEachPinRequestUntilCtrlC) {
    struct Case {
        const char* name;
        bool so;
        std::string pin;
        const char* saveKey;  // the key at the save question, null when none may be asked
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"user PIN, Enter saves", false, "1234", "Enter", pinAnswer("1234", 1)},
        {"user PIN, N does not save", false, "9876", "n", pinAnswer("9876", 0)},
        {"user PIN, Y saves", false, "5555", "Y", pinAnswer("5555", 1)},
        {"SO PIN asks nothing and never saves", true, "4321", nullptr, pinAnswer("4321", 0)},
    };
    const rec::Token t = token("card", "SN77");
    kt::TmuxPane pane("polctl4-wait");
    ASSERT_NO_FATAL_FAILURE(start(pane, "-wait"));
    ASSERT_NO_FATAL_FAILURE(awaitListener());
    std::map<std::string, size_t> prompts;  // how often each prompt was shown
    size_t questions = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::future<Pushed> pushed = push(NOTIFY_PIN_REQUEST, rec::pinRequest(t, c.so));
        const std::string prompt = c.so ? "Enter SO password: " : "Enter user password: ";
        const std::string header = "Token login: [card SN77]:\n" + prompt.substr(0, prompt.size() - 1);
        ASSERT_NO_FATAL_FAILURE(awaitInput(pane, header, ++prompts[header]));
        ASSERT_TRUE(pane.text(c.pin));
        ASSERT_TRUE(pane.keys({"Enter"}));
        if (c.saveKey != nullptr) {
            ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Save password for future requests? (Y/N) [Y]:", ++questions));
            ASSERT_TRUE(pane.keys({c.saveKey}));
        }
        const Pushed p = result(pushed);
        EXPECT_EQ(p.code, CommandResponse::Success);
        EXPECT_EQ(p.answer, c.answer);
        const std::string screen = pane.screen();
        EXPECT_EQ(screen.find(c.pin), std::string::npos) << screen;
        EXPECT_NE(screen.find(prompt + std::string(c.pin.size(), '*') + "\n"), std::string::npos) << screen;
        EXPECT_EQ(count(screen, "Save password for future requests?"), questions) << screen;
    }

    std::string answer = "x";
    EXPECT_EQ(daemon.notify(NOTIFY_LOGIN_RESULT, rec::loginResult(t, false, false), &answer), CommandResponse::Success);
    EXPECT_EQ(answer, "");
    ASSERT_TRUE(pane.waitForScreen("Bad password.\n")) << pane.screen();
    EXPECT_EQ(daemon.notify(NOTIFY_LOGIN_RESULT, rec::loginResult(t, true, true)), CommandResponse::Success);
    ASSERT_TRUE(pane.waitForScreen("Bad password.\nPassword OK.\n")) << pane.screen();
    // The agent does not report unanswered requests: that is noinput's work.
    EXPECT_NE(daemon.notify(NOTIFY_PIN_NOT_ANSWERED, rec::bytes(t) + rec::fields(false)), CommandResponse::Success);

    ASSERT_TRUE(pane.keys({"C-c"}));
    EXPECT_EQ(pane.waitExit(), 0) << pane.screen();
    const std::string screen = pane.screen();
    // The terminal echoes the key as ^C before the tool's line.
    EXPECT_NE(screen.find("Password OK.\n^CNormal termination.\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Warning"), std::string::npos) << screen;
    EXPECT_EQ(pane.sttyAfter(), pane.sttyBefore());
}

TEST_F(PinPrompts, WaitNoinputReportsOnlyUnansweredRequestsAndEndsOnSigint) {
    const rec::Token t = token("card", "SN77");
    kt::TmuxPane pane("polctl4-noinput");
    ASSERT_NO_FATAL_FAILURE(start(pane, "-wait NoInput"));
    ASSERT_NO_FATAL_FAILURE(awaitListener());
    // A PIN request is not this mode's to answer: refused, nothing printed.
    std::string answer = "x";
    EXPECT_NE(daemon.notify(NOTIFY_PIN_REQUEST, rec::pinRequest(t, false), &answer), CommandResponse::Success);
    EXPECT_EQ(answer, "");
    EXPECT_NE(daemon.notify(NOTIFY_LOGIN_RESULT, rec::loginResult(t, false, true)), CommandResponse::Success);
    EXPECT_EQ(daemon.notify(NOTIFY_PIN_NOT_ANSWERED, rec::bytes(t) + rec::fields(false)), CommandResponse::Success);
    EXPECT_EQ(daemon.notify(NOTIFY_PIN_NOT_ANSWERED, rec::bytes(token("so card", "SN9")) + rec::fields(true)),
              CommandResponse::Success);
    ASSERT_TRUE(pane.waitForScreen("PolicyCtl. Warning: SO password required: so card (SN9)\n")) << pane.screen();

    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(pane.waitExit(), 0) << pane.screen();
    const std::string screen = pane.screen();
    EXPECT_NE(screen.find("PolicyCtl. Warning: user password required: card (SN77)\n"
                          "PolicyCtl. Warning: SO password required: so card (SN9)\n"
                          "Normal termination.\n"),
              std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("Token login"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Password OK"), std::string::npos) << screen;
}

TEST_F(PinPrompts, WaitTakesNoWordButNoinput) {
    ASSERT_TRUE(daemon.start());
    const kt::CommandResult run = tool({"-wait", "noinput", "more"}, {"TOLVANE_ROOT=" + kt::testRoot()});
    EXPECT_EQ(run.status, 255) << run.output;
    EXPECT_NE(run.output.find("more"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Normal termination."), std::string::npos) << run.output;
}

// True when `stty -g` settings (hexadecimal fields, the local modes fourth)
// have echo on.
bool echoOn(const std::string& settings) {
    unsigned long iflag, oflag, cflag, lflag;
    return sscanf(settings.c_str(), "%lx:%lx:%lx:%lx", &iflag, &oflag, &cflag, &lflag) == 4 && (lflag & ECHO) != 0;
}

TEST_F(PinPrompts, CtrlCWhileAPinIsTypedEndsWith130AndRestoresEcho) {
    struct Case {
        const char* words;
        long inFlight;  // module 8 command held while the PIN is asked for, 0 for none
    };
    const rec::Token t = token("card", "SN77");
    for (const Case& c : std::vector<Case>{{"-wait", 0}, {"-add key psk1 inline k3y", kCreateKey}}) {
        SCOPED_TRACE(c.words);
        daemon.script(kTokens, kEnumTokens, {FakeAnswer::reply(rec::list(std::vector<rec::Token>{t}))});
        if (c.inFlight != 0) daemon.script(kCerts, c.inFlight, {FakeAnswer::never()});
        kt::TmuxPane pane("polctl4-abort");
        ASSERT_NO_FATAL_FAILURE(start(pane, c.words));
        if (c.inFlight != 0) {
            ASSERT_TRUE(kt::eventually([&] { return sentCommand(c.inFlight); }));
        }
        ASSERT_NO_FATAL_FAILURE(awaitListener());
        std::future<Pushed> pushed = push(NOTIFY_PIN_REQUEST, rec::pinRequest(t, false));
        ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Enter user password:"));
        ASSERT_TRUE(pane.text("12"));
        ASSERT_TRUE(pane.keys({"C-c"}));
        EXPECT_EQ(pane.waitExit(), 130) << pane.screen();
        const Pushed p = result(pushed);
        EXPECT_NE(p.code, CommandResponse::Success);
        EXPECT_EQ(p.answer.find("12"), std::string::npos);
        EXPECT_TRUE(echoOn(pane.sttyBefore())) << pane.sttyBefore();
        EXPECT_EQ(pane.sttyAfter(), pane.sttyBefore());
        EXPECT_EQ(pane.screen().find("Normal termination."), std::string::npos) << pane.screen();
        daemon.stop();
        (void)unlink((dir + "/pid").c_str());
    }
}

TEST_F(PinPrompts, SigtermOrSighupAtThePinOrItsQuestionRestoresTheTerminal) {
    // A signal from outside, not a key: the prompt's handlers must put the
    // terminal back before the signal ends the tool.
    struct Case {
        int signal;
        bool atQuestion;  // at "Save password" (one key read) instead of the PIN
    };
    const rec::Token t = token("card", "SN78");
    for (const Case& c : std::vector<Case>{{SIGTERM, false}, {SIGHUP, false}, {SIGTERM, true}, {SIGHUP, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.atQuestion ? " at the question" : " at the PIN"));
        daemon.script(kTokens, kEnumTokens, {FakeAnswer::reply(rec::list(std::vector<rec::Token>{t}))});
        kt::TmuxPane pane("polctl4-signal");
        ASSERT_NO_FATAL_FAILURE(start(pane, "-wait"));
        ASSERT_NO_FATAL_FAILURE(awaitListener());
        std::future<Pushed> pushed = push(NOTIFY_PIN_REQUEST, rec::pinRequest(t, false));
        ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Enter user password:"));
        ASSERT_TRUE(pane.text("12"));
        if (c.atQuestion) {
            ASSERT_TRUE(pane.keys({"Enter"}));
            ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Save password"));
        }
        ASSERT_EQ(0, kill(pid, c.signal));
        EXPECT_EQ(pane.waitExit(), 128 + c.signal) << pane.screen();
        (void)result(pushed);  // its answer does not matter here
        EXPECT_TRUE(echoOn(pane.sttyBefore())) << pane.sttyBefore();
        EXPECT_EQ(pane.sttyAfter(), pane.sttyBefore());
        daemon.stop();
        (void)unlink((dir + "/pid").c_str());
    }
}

// -add key and -remove cert answer the daemon's PIN request while their
// command is in flight (the daemon never answers it here; once it stops the
// command fails).
TEST_F(PinPrompts, CommandsThatMayNeedAPinHoldThePrompt) {
    const rec::Token t = token("card", "SN77");
    // One preshared key on the token: the list of module 8 command 8.
    const std::string keys = rec::fields(uint32_t(1)) + rec::bytes(t) + rec::fields(std::string("psk1"));
    struct Case {
        const char* words;
        long inFlight;  // module 8 command the daemon holds
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"-add key psk1 inline k3y", kCreateKey, "Pre-shared key import error."},
        {"-remove cert 5/0", kDeleteKey, "Cannot delete pre-shared key."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        daemon.script(kTokens, kEnumTokens, {FakeAnswer::reply(rec::list(std::vector<rec::Token>{t}))});
        daemon.script(kCerts, kEnumKeys, {FakeAnswer::reply(keys)});
        daemon.script(kCerts, c.inFlight, {FakeAnswer::never()});
        kt::TmuxPane pane("polctl4-cmd");
        ASSERT_NO_FATAL_FAILURE(start(pane, c.words));
        ASSERT_TRUE(kt::eventually([&] { return sentCommand(c.inFlight); }));
        ASSERT_NO_FATAL_FAILURE(awaitListener());
        std::future<Pushed> pushed = push(NOTIFY_PIN_REQUEST, rec::pinRequest(t, false));
        ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Token login: [card SN77]:\nEnter user password:"));
        ASSERT_TRUE(pane.text("2468"));
        ASSERT_TRUE(pane.keys({"Enter"}));
        ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Save password for future requests? (Y/N) [Y]:"));
        ASSERT_TRUE(pane.keys({"Enter"}));
        const Pushed p = result(pushed);
        EXPECT_EQ(p.code, CommandResponse::Success);
        EXPECT_EQ(p.answer, pinAnswer("2468", 1));
        daemon.stop();
        EXPECT_EQ(pane.waitExit(), 254) << pane.screen();
        const std::string screen = pane.screen();
        EXPECT_NE(screen.find(c.failure), std::string::npos) << screen;
        EXPECT_EQ(screen.find("2468"), std::string::npos) << screen;
        (void)unlink((dir + "/pid").c_str());
    }
}

}  // namespace

namespace {

// Off a terminal, a PIN piped in by a script still answers the request of
// -add key (the save question read from the pipe as well).
TEST_F(PinPrompts, APinPipedInAnswersTheRequestOfACommand) {
    const rec::Token t = token("card", "SN77");
    daemon.script(kTokens, kEnumTokens, {FakeAnswer::reply(rec::list(std::vector<rec::Token>{t}))});
    daemon.script(kCerts, kCreateKey, {FakeAnswer::never()});
    ASSERT_TRUE(daemon.start());
    const std::string command = "TOLVANE_ROOT='" + kt::testRoot() + "' " + std::string(POLICYCTL_PROGRAM) +
                                " -add key psk1 inline k3y >" + dir + "/out 2>&1";
    FILE* tool = popen(command.c_str(), "w");
    ASSERT_NE(tool, nullptr);
    fputs("2468\nn", tool);
    fflush(tool);
    ASSERT_TRUE(kt::eventually([&] { return sentCommand(kCreateKey); }));
    ASSERT_NO_FATAL_FAILURE(awaitListener());
    std::future<Pushed> pushed = push(NOTIFY_PIN_REQUEST, rec::pinRequest(t, false));
    const Pushed p = result(pushed);
    EXPECT_EQ(p.code, CommandResponse::Success);
    EXPECT_EQ(p.answer, pinAnswer("2468", 0));
    daemon.stop();
    const int status = pclose(tool);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 254) << status;
    const std::string out = kt::readFile(dir + "/out");
    EXPECT_NE(out.find("Pre-shared key import error."), std::string::npos) << out;
    EXPECT_EQ(out.find("2468"), std::string::npos) << out;
}

}  // namespace
