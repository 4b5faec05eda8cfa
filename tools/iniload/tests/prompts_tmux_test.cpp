// The import dialogue and the token PIN prompts typed on a terminal (tmux):
// Esc skips, 1 imports plainly on the token typed, 2 and Enter import as the
// file offers, other keys are ignored; a PIN request of the daemon is
// answered with the PIN and the save byte; Ctrl-C anywhere restores the
// terminal and ends the run with 130.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include <fstream>

#include <memory>
#include <string>
#include <vector>

#include "cmdlink/server_sender.h"
#include "fake_answers.h"
#include "kt/tmux.h"

namespace {

using namespace iniload_test;
using kt::FakeAnswer;
namespace rec = kt::rec;

// A parsed file of certificates with their import modes, all for token 0.
std::string fileOf(const std::vector<std::pair<std::string, uint32_t>>& certificates) {
    std::string out;
    CommandStreamOut stream(out);
    stream << uint32_t(0) << uint32_t(1);
    token("file-token", "SoftHSM v2").write(stream);
    stream << static_cast<uint32_t>(certificates.size());
    for (const auto& c : certificates) {
        rec::ImportOption option;
        option.cert.subject = c.first;
        option.mode = c.second;
        option.tokens = {0};
        option.write(stream);
    }
    stream << uint32_t(0);
    return out;
}

class Prompts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kt::haveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
        dir = kt::makeTempDir("iniload-tmux");
        daemon.reset(new kt::FakeDaemon);
        scriptEverything(*daemon);
    }
    void run(kt::TmuxPane& pane, const std::string& file) {
        if (!daemon->running()) {
            ASSERT_TRUE(daemon->start());
        }
        kt::writeFile(dir + "/settings.ini", file);
        (void)unlink((dir + "/pid").c_str());
        pid = 0;
        const std::string command = "TOLVANE_ROOT='" + kt::testRoot() + "' sh -c 'echo $$ >" + dir + "/pid; exec " +
                                    std::string(INILOAD_PROGRAM) + " adminpw " + dir + "/settings.ini'";
        ASSERT_TRUE(pane.start(command));
    }
    // Waits for the n-th appearance of the text and for the tool to wait for a key.
    void awaitInput(kt::TmuxPane& pane, const std::string& text, size_t n = 1) {
        ASSERT_TRUE(kt::eventually([&] { return count(pane.screen(), text) >= n; })) << pane.screen();
        if (pid == 0) {
            ASSERT_TRUE(kt::eventually([&] { return kt::fileExists(dir + "/pid"); }));
            pid = atoi(kt::readFile(dir + "/pid").c_str());
        }
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(kt::eventually([&] { return kt::someThreadBlockedReadingStdin(pid); })) << pane.screen();
    }
    // Types a key the question ignores and waits until the tool has read it
    // and reads again: each read first drops what was typed before it, so
    // the next key must not come sooner. The reading thread's read count
    // tells a read that returned from one still waiting.
    void typeIgnored(kt::TmuxPane& pane, const std::string& key) {
        const long before = kt::stdinReaderReads(pid);
        ASSERT_GE(before, 0);
        ASSERT_TRUE(pane.keys({key}));
        ASSERT_TRUE(kt::eventually([&] { return kt::stdinReaderReads(pid) > before; })) << pane.screen();
    }
    // A key section whose 8/9 the daemon holds until it stops, so that a PIN
    // request can be pushed while the tool waits for it.
    void startHeldKeyImport(kt::TmuxPane& pane) {
        kt::writeFile(dir + "/k.bin", "key");
        daemon->script(kCerts, 9, {FakeAnswer::never()});
        ASSERT_NO_FATAL_FAILURE(run(pane,
                                    "[KEYS_IMPORT_BIN]\nKeys_Quantity=1\nKey_0_File=k.bin\nKey_0_Name=k\n"
                                    "Key_0_Token_Model=SoftHSM v2\n"));
        ASSERT_TRUE(kt::eventually([&] { return !payloads(*daemon, kCerts, 9).empty(); })) << pane.screen();
        // The tool's receiving session may attach after its first command.
        ASSERT_TRUE(kt::eventually([&] { return bridge::server::CountSendSessions() >= 1; })) << pane.screen();
    }
    std::vector<std::pair<uint32_t, uint32_t>> imports() const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const std::string& payload : payloads(*daemon, kCerts, 3)) {
            CommandStreamIn in(payload);
            skipToken(in);
            uint32_t index, mode;
            in >> index >> mode;
            out.emplace_back(index, mode);
        }
        return out;
    }

    std::unique_ptr<kt::FakeDaemon> daemon;
    std::string dir;
    pid_t pid = 0;
};

const char kPkcs12[] = "[CERTIFICATES_IMPORT_PKCS12]\nCert_File_Path=c.p12\nPKCS12_Password=pw\n";
const char kWithKey[] = "Select action:\ndon't import(Esc); import(1); import with key(2)[2]>";
const char kAsTrusted[] = "Select action:\ndon't import(Esc); import(1); import as trusted(2)[2]>";

TEST_F(Prompts, TheImportDialogueTakesEscOneTwoAndEnter) {
    kt::writeFile(dir + "/c.p12", "container");
    daemon->script(kCerts, 2, {FakeAnswer::reply(fileOf({{"CN=a", 2}, {"CN=b", 2}, {"CN=c", 1}, {"CN=d", 2}}))});
    kt::TmuxPane pane("iniload-dialogue");
    ASSERT_NO_FATAL_FAILURE(run(pane, kPkcs12));
    ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "CERTIFICATES IMPORT PKCS12:  CN=a\n" + std::string(kWithKey)));
    ASSERT_NO_FATAL_FAILURE(typeIgnored(pane, "x"));
    ASSERT_NO_FATAL_FAILURE(typeIgnored(pane, "3"));
    ASSERT_TRUE(pane.keys({"Escape"}));
    ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "CN=b\n" + std::string(kWithKey)));
    ASSERT_TRUE(pane.keys({"1"}));
    ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "1\nEnter token number (-1 for cancel):\n0: SoftHSM v2\n"));
    ASSERT_TRUE(pane.text("0"));
    ASSERT_TRUE(pane.keys({"Enter"}));
    ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "CN=c\n" + std::string(kAsTrusted)));
    ASSERT_TRUE(pane.keys({"Enter"}));
    ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "CN=d\n" + std::string(kWithKey)));
    ASSERT_TRUE(pane.keys({"2"}));
    EXPECT_EQ(pane.waitExit(), 0) << pane.screen();
    EXPECT_EQ(imports(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {2, 1}, {3, 2}})) << pane.screen();
    EXPECT_EQ(count(pane.screen(), "File " + dir + "/c.p12: Import OK."), 3u) << pane.screen();
}

TEST_F(Prompts, APinRequestIsAnsweredWithThePinAndTheSaveByte) {
    struct Case {
        bool so;
        const char* saveKey;  // null: no question
        const char* prompt;
        uint8_t save;
    };
    const Case cases[] = {
        {false, "y", "\nEnter user password for token: gw S-gw:", 1},
        {false, "n", "\nEnter user password for token: gw S-gw:", 0},
        {true, nullptr, "\nEnter SO password: gw S-gw:", 0},
    };
    for (const Case& c : cases) {
        if (daemon->running()) {
            daemon.reset(new kt::FakeDaemon);
            scriptEverything(*daemon);
        }
        std::string answer;
        std::unique_ptr<kt::BackgroundCall> push;  // ends after the pane, whose end ends the tool
        kt::TmuxPane pane("iniload-pin");
        ASSERT_NO_FATAL_FAILURE(startHeldKeyImport(pane));
        push.reset(new kt::BackgroundCall(
            [&] { daemon->notify(1, rec::pinRequest(token("gw", "SoftHSM v2"), c.so), &answer); }));
        ASSERT_NO_FATAL_FAILURE(awaitInput(pane, c.prompt));
        ASSERT_TRUE(pane.text("1234"));
        ASSERT_TRUE(pane.keys({"Enter"}));
        if (c.saveKey != nullptr) {
            ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Save password for future (Y/N) [N]:"));
            ASSERT_TRUE(pane.keys({c.saveKey}));
        }
        push->join();
        EXPECT_EQ(answer, rec::fields(uint8_t(1), std::string("1234"), c.save)) << pane.screen();
        // The daemon's verdict on that PIN: only a refusal is shown.
        EXPECT_EQ(daemon->notify(2, rec::loginResult(token("gw", "SoftHSM v2"), c.so, c.save == 1)),
                  CommandResponse::Success);
        if (c.save == 0) {
            EXPECT_TRUE(pane.waitForScreen("password incorrect!!!")) << pane.screen();
        }
        daemon->stop();  // the held import fails; the run goes on to its end
        EXPECT_EQ(pane.waitExit(), 0) << pane.screen();
        EXPECT_EQ(pane.screen().find("1234"), std::string::npos) << pane.screen();
        EXPECT_EQ(count(pane.screen(), "Save password"), c.saveKey != nullptr ? 1u : 0u) << pane.screen();
        EXPECT_EQ(count(pane.screen(), "password incorrect!!!"), c.save == 0 ? 1u : 0u) << pane.screen();
    }
}

TEST_F(Prompts, CtrlCEndsTheRunWith130AndRestoresTheTerminal) {
    enum Where { AtThePin, AtTheSaveQuestion, InTheDialogue };
    for (Where where : {AtThePin, AtTheSaveQuestion, InTheDialogue}) {
        if (daemon->running()) {
            daemon.reset(new kt::FakeDaemon);
            scriptEverything(*daemon);
        }
        std::unique_ptr<kt::BackgroundCall> push;  // ends after the pane, whose end ends the tool
        kt::TmuxPane pane("iniload-ctrlc");
        if (where == InTheDialogue) {
            kt::writeFile(dir + "/c.p12", "container");
            ASSERT_NO_FATAL_FAILURE(run(pane, kPkcs12));
            ASSERT_NO_FATAL_FAILURE(awaitInput(pane, kWithKey));
        } else {
            ASSERT_NO_FATAL_FAILURE(startHeldKeyImport(pane));
            push.reset(
                new kt::BackgroundCall([&] { daemon->notify(1, rec::pinRequest(token("gw", "SoftHSM v2"), false)); }));
            ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Enter user password for token:"));
            ASSERT_TRUE(pane.text("12"));
            if (where == AtTheSaveQuestion) {
                ASSERT_TRUE(pane.keys({"Enter"}));
                ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Save password for future (Y/N) [N]:"));
            }
        }
        ASSERT_TRUE(pane.keys({"C-c"}));
        EXPECT_EQ(pane.waitExit(), 130) << where << "\n" << pane.screen();
        EXPECT_FALSE(pane.sttyBefore().empty());
        EXPECT_EQ(pane.sttyAfter(), pane.sttyBefore()) << where;
        if (push) push->join();
        EXPECT_TRUE(payloads(*daemon, kCerts, 3).empty());
    }
}

}  // namespace
