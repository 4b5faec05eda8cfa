// Token PINs typed on a terminal (tmux): "-login token <id>" without a PIN
// word asks for it, and "-login token all" walks the tokens, Escape skipping
// one and a refused PIN asking again for the same token; a preshared key
// typed twice must match. The pane shows stars only, never the secret.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_records_clients.h"
#include "kt/tmux.h"
#include "tool_run.h"

namespace {

using kt::FakeAnswer;
using namespace polctl_test;
namespace rec = kt::rec;

const ModuleIdType kTokens = 6;
const long kEnumTokens = 1;
const long kLogin = 2;

// The serial is the label with an S in front, so the token "first" shows up on the screen as
// [first Sfirst]. The handle is 3 for all of them; label and serial tell them apart.
rec::Token token(const std::string& label, bool loggedIn, bool loginRequired) {
    rec::Token t;
    t.handle = 3;
    t.label = label;
    t.serial = "S" + label;
    t.userLoggedIn = loggedIn;
    t.loginRequired = loginRequired;
    return t;
}

// Counts matches that do not overlap, as the search resumes behind the whole match: "aa" is found
// once in "aaa". The part must not be empty, or the search would never move on.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class TokenPins : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kt::haveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
        dir = kt::makeTempDir("tokpin");
    }
    // Starts the daemon as its last step, so a test that needs further scripts sets them before
    // calling this.
    void start(const std::vector<rec::Token>& tokens, std::vector<FakeAnswer> logins) {
        daemon.script(kTokens, kEnumTokens, {FakeAnswer::reply(rec::list(tokens))});
        daemon.script(kTokens, kLogin, std::move(logins));
        ASSERT_TRUE(daemon.start());
    }
    void run(kt::TmuxPane& pane, const std::string& words) {
        // The shell writes its own process id and then execs the tool, which keeps that id, so the
        // pid file names the tool itself. The single quotes leave $$ to the inner sh.
        const std::string command = "TOLVANE_ROOT='" + kt::testRoot() + "' sh -c 'echo $$ >" + dir + "/pid; exec " +
                                    std::string(POLICYCTL_PROGRAM) + " " + words + "'";
        ASSERT_TRUE(pane.start(command));
    }
    // Waits for the n-th appearance of the text and for the tool to wait for a key.
    void awaitInput(kt::TmuxPane& pane, const std::string& text, size_t n = 1) {
        // The count covers the whole screen, earlier prompts included. A prompt shown again needs
        // a higher n, or the old one would satisfy the wait at once.
        ASSERT_TRUE(kt::eventually([&] { return count(pane.screen(), text) >= n; })) << pane.screen();
        // Read once per run. The text above comes from the tool, so by now the shell has written
        // the file and given way to it.
        if (pid == 0) {
            ASSERT_TRUE(kt::eventually([&] { return kt::fileExists(dir + "/pid"); }));
            pid = atoi(kt::readFile(dir + "/pid").c_str());
        }
        ASSERT_GT(pid, 0);
        // A visible prompt does not prove that the tool has reached its read, so the keys wait for
        // that too.
        ASSERT_TRUE(kt::waitBlockedReadingStdin(pid));
    }
    std::vector<std::string> logins() const {
        std::vector<std::string> out;
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == kTokens && r.command == kLogin) out.push_back(r.payload);
        return out;
    }

    kt::FakeDaemon daemon;
    std::string dir;
    pid_t pid = 0;
};

// What a login must carry: the whole token record, then the PIN and whether to save it.
std::string loginPayload(const rec::Token& t, const std::string& pin, bool save) {
    return rec::bytes(t) + rec::fields(pin, save);
}

TEST_F(TokenPins, AMissingPinWordIsAskedForOnATerminal) {
    const rec::Token t = token("tok", false, true);
    start({t}, {FakeAnswer::reply(rec::fields(uint8_t(1)))});
    kt::TmuxPane pane("polctl2-pin");
    ASSERT_NO_FATAL_FAILURE(run(pane, "-login token 0"));
    ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Password:"));
    ASSERT_TRUE(pane.text("1234"));
    ASSERT_TRUE(pane.keys({"Enter"}));
    EXPECT_EQ(pane.waitExit(), 0) << pane.screen();
    const std::string screen = pane.screen();
    EXPECT_EQ(screen.find("1234"), std::string::npos) << screen;
    // One star for each of the four typed characters.
    EXPECT_NE(screen.find("Password: ****"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Login OK."), std::string::npos) << screen;
    EXPECT_EQ(logins(), std::vector<std::string>{loginPayload(t, "1234", false)});
}

TEST_F(TokenPins, CtrlCAtThePinPromptEndsWith130AndRestoresTheTerminal) {
    start({token("tok", false, true)}, {FakeAnswer::reply(rec::fields(uint8_t(1)))});
    kt::TmuxPane pane("polctl2-pin");
    ASSERT_NO_FATAL_FAILURE(run(pane, "-login token 0"));
    ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Password:"));
    ASSERT_TRUE(pane.text("12"));
    ASSERT_TRUE(pane.keys({"C-c"}));
    // 130 is the shell convention for an end by SIGINT: 128 + 2.
    EXPECT_EQ(pane.waitExit(), 130);
    // Guards the next comparison, which two empty strings would also pass.
    EXPECT_FALSE(pane.sttyBefore().empty());
    EXPECT_EQ(pane.sttyAfter(), pane.sttyBefore());
    EXPECT_TRUE(logins().empty());
}

TEST_F(TokenPins, LoginAllSkipsOnEscapeAndAsksAgainAfterARefusedPin) {
    const rec::Token first = token("first", false, true);
    const rec::Token last = token("last", false, true);
    // Only "first" and "last" need a PIN. The two answers are both for "first", a refusal (0) and
    // then an acceptance (1); "last" is skipped and sends no login.
    start({first, token("in", true, true), token("free", false, false), last},
          {FakeAnswer::reply(rec::fields(uint8_t(0))), FakeAnswer::reply(rec::fields(uint8_t(1)))});
    kt::TmuxPane pane("polctl2-all");
    ASSERT_NO_FATAL_FAILURE(run(pane, "-login token all"));
    const std::string press = "Press Enter (set & save password), Escape (ignore)...";
    ASSERT_NO_FATAL_FAILURE(awaitInput(pane, press, 1));
    ASSERT_TRUE(pane.keys({"Enter"}));
    ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Password:", 1));
    ASSERT_TRUE(pane.text("wrongpin"));
    ASSERT_TRUE(pane.keys({"Enter"}));
    // The second prompt is still for "first", after its refused PIN; the third one below belongs
    // to "last".
    ASSERT_NO_FATAL_FAILURE(awaitInput(pane, press, 2));
    ASSERT_TRUE(pane.keys({"Enter"}));
    ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Password:", 2));
    ASSERT_TRUE(pane.text("rightpin"));
    ASSERT_TRUE(pane.keys({"Enter"}));
    ASSERT_NO_FATAL_FAILURE(awaitInput(pane, press, 3));
    ASSERT_TRUE(pane.keys({"Escape"}));
    EXPECT_EQ(pane.waitExit(), 0) << pane.screen();

    const std::string screen = pane.screen();
    EXPECT_EQ(screen.find("wrongpin"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("rightpin"), std::string::npos) << screen;
    // The heading is printed once per token, not again for the second try.
    EXPECT_EQ(count(screen, "Token login: [first Sfirst]:\n"), 1u) << screen;
    EXPECT_NE(screen.find("Password: ********\nLogin failed.\n" + press), std::string::npos) << screen;
    EXPECT_NE(screen.find("Password: ********\nLogin OK.\nToken login: [in Sin]: already logged in.\n"
                          "Token login: [free Sfree]: login is not required.\nToken login: [last Slast]:\n" +
                          press + "\nStay not logged in.\n"),
              std::string::npos)
        << screen;
    // Enter at this prompt means set and save, hence true here, where the login by id sends false.
    EXPECT_EQ(logins(),
              (std::vector<std::string>{loginPayload(first, "wrongpin", true), loginPayload(first, "rightpin", true)}));
}

TEST_F(TokenPins, ATypedPresharedKeyMustBeTypedTheSameTwice) {
    const ModuleIdType certs = 8;
    const long createKey = 9;
    daemon.script(certs, createKey, {FakeAnswer::reply(rec::fields(uint8_t(1)))});
    const rec::Token t = token("tok", true, true);
    start({t}, {FakeAnswer::reply(rec::fields(uint8_t(1)))});
    // Reads the daemon's record anew at each call, so it serves both before and after the second
    // run.
    const auto storedKeys = [&] {
        std::vector<std::string> out;
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == certs && r.command == createKey) out.push_back(r.payload);
        return out;
    };
    {
        kt::TmuxPane pane("polctl2-key");
        ASSERT_NO_FATAL_FAILURE(run(pane, "-add key psk1"));
        ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Enter key:"));
        ASSERT_TRUE(pane.text("abc"));
        ASSERT_TRUE(pane.keys({"Enter"}));
        ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Repeat key:"));
        // Same length as the first entry and different only in the last character.
        ASSERT_TRUE(pane.text("abd"));
        ASSERT_TRUE(pane.keys({"Enter"}));
        EXPECT_EQ(pane.waitExit(), 254) << pane.screen();
        EXPECT_NE(pane.screen().find("Keys are different."), std::string::npos) << pane.screen();
        EXPECT_TRUE(storedKeys().empty());
    }
    // The first tool has ended. With its id kept, awaitInput() would skip the pid file and watch a
    // dead process.
    pid = 0;
    (void)unlink((dir + "/pid").c_str());
    kt::TmuxPane pane("polctl2-key");
    ASSERT_NO_FATAL_FAILURE(run(pane, "-add key psk1"));
    ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Enter key:"));
    ASSERT_TRUE(pane.text("k3y"));
    ASSERT_TRUE(pane.keys({"Enter"}));
    ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Repeat key:"));
    ASSERT_TRUE(pane.text("k3y"));
    ASSERT_TRUE(pane.keys({"Enter"}));
    EXPECT_EQ(pane.waitExit(), 0) << pane.screen();
    EXPECT_EQ(pane.screen().find("k3y"), std::string::npos) << pane.screen();
    // The record spans both runs, so a single entry also confirms that the mismatched pair stored
    // nothing.
    EXPECT_EQ(storedKeys(),
              std::vector<std::string>{rec::bytes(t) + rec::fields(std::string("psk1"), std::string("k3y"))});
}

}  // namespace
