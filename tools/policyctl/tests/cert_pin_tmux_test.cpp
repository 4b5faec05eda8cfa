// -add cert, -export cert and -add request on a terminal (tmux) hold the PIN
// prompt while their command is in flight: the daemon's PIN request is
// answered with the typed PIN (N at the save question: not saved) and its
// login result printed. The daemon never answers the command here; once it
// stops, the command fails. The pane shows stars, never the PIN.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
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
enum CertCommand : long { ENUM_CERTS = 0, PARSE_FILE = 2, IMPORT_CERT = 3, EXPORT_CERT = 5, KEY_INFO = 6, REQUEST = 7 };
// These two travel the other way, from the daemon to the running tool.
enum Notification : long { PIN_REQUEST = 1, LOGIN_RESULT = 2 };
const long kNotifyTimeout = 120;  // seconds; the answer waits for a person typing

// Label and serial both appear in the prompt, as '[card SN77]', so the test can tell that the
// prompt speaks of this token.
rec::Token token() {
    rec::Token t;
    t.handle = 5;
    t.label = "card";
    t.serial = "SN77";
    t.loginRequired = true;
    return t;
}

class CertPinPrompts : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so nothing below has to cope with
        // a missing tmux or an empty 'dir'.
        if (!kt::haveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
        dir = kt::makeTempDir("certpin");
    }
    void start(kt::TmuxPane& pane, const std::string& words) {
        ASSERT_TRUE(daemon.start());
        // The inner shell writes its own process id and then uses exec, which keeps that id, so
        // the file ends up naming the tool itself. The words stand inside single quotes and must
        // not contain one.
        const std::string command = "TOLVANE_ROOT='" + kt::testRoot() + "' sh -c 'echo $$ >" + dir + "/pid; exec " +
                                    std::string(POLICYCTL_PROGRAM) + " " + words + "'";
        ASSERT_TRUE(pane.start(command));
        // The redirection creates the file before echo fills it, so existence alone is not enough.
        // The test deletes the file after each case, so the id read here belongs to the current
        // run.
        ASSERT_TRUE(
            kt::eventually([&] { return kt::fileExists(dir + "/pid") && !kt::readFile(dir + "/pid").empty(); }));
        pid = atoi(kt::readFile(dir + "/pid").c_str());
        ASSERT_GT(pid, 0);
    }
    // Text on the screen does not yet mean that the tool is reading. Keys are sent only once one
    // of its threads is blocked on standard input, so that they reach the prompt meant for them.
    // Needs the pid set by start.
    void awaitInput(kt::TmuxPane& pane, const std::string& text) {
        ASSERT_TRUE(pane.waitForScreen(text)) << pane.screen();
        ASSERT_TRUE(kt::eventually([&] { return kt::someThreadBlockedReadingStdin(pid); })) << pane.screen();
    }
    bool sent(long command) const {
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == kCerts && r.command == command) return true;
        return false;
    }

    kt::FakeDaemon daemon;
    std::string dir;
    pid_t pid = 0;
};

// 1, the PIN as a u32 length and its bytes, the save flag.
std::string pinAnswer(const std::string& pin, bool save) { return rec::fields(uint8_t(1), pin, uint8_t(save ? 1 : 0)); }

TEST_F(CertPinPrompts, TheCommandsAnswerTheDaemonsPinRequestInFlight) {
    const std::string file = dir + "/gw.p12";
    kt::writeFile(file, "a container");
    // Token position 0 is the only one in the parse answer below, so the import has somewhere to
    // go.
    rec::ImportOption personal;
    personal.cert.subject = "CN=gw";
    personal.tokens = {0};
    // The closing zero word stands where the list of CRLs goes: a count of none.
    const std::string parsed = rec::word(0) + rec::list(std::vector<rec::Token>{token()}) +
                               rec::list(std::vector<rec::ImportOption>{personal}) + rec::word(0);
    rec::Cert cert;
    cert.subject = "CN=gw";
    // Needed by the third case alone: the tool asks for the available key kinds before it sends
    // the request.
    rec::RequestKeyKind rsa;
    rsa.keyAlg = 1;
    rsa.keyBits = {2048};
    rsa.hashAlgs = {0x40000};
    struct Case {
        std::string words;
        long inFlight;
        int status;
        const char* failure;  // what the command prints once the daemon stopped
    };
    // The import ends with 0 although it failed, since a failed item is only reported; the export
    // and the request end with 254.
    const std::vector<Case> cases = {
        {"-add cert " + file + " password pw", IMPORT_CERT, 0, "Can't create certificate object on token."},
        {"-export cert 0/0 " + dir + "/out.p12 key password pw2", EXPORT_CERT, 254, "Certificate export error."},
        {"-add request card rsa 2048 sha256 CN=gw1", REQUEST, 254, "Unknown error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        daemon.script(kTokens, kEnumTokens, {FakeAnswer::reply(rec::list(std::vector<rec::Token>{token()}))});
        daemon.script(kCerts, PARSE_FILE, {FakeAnswer::reply(parsed)});
        daemon.script(kCerts, ENUM_CERTS,
                      {FakeAnswer::reply(rec::pairs(std::vector<std::pair<rec::Token, rec::Cert>>{{token(), cert}}))});
        daemon.script(kCerts, KEY_INFO, {FakeAnswer::reply(rec::list(std::vector<rec::RequestKeyKind>{rsa}))});
        // The unanswered command stays in flight, which keeps the tool alive and waiting while the
        // PIN request arrives.
        daemon.script(kCerts, c.inFlight, {FakeAnswer::never()});
        kt::TmuxPane pane("polctl5-pin");
        ASSERT_NO_FATAL_FAILURE(start(pane, c.words));
        // The PIN request must come after the command has reached the daemon, or the test would
        // not show a prompt during the command.
        ASSERT_TRUE(kt::eventually([&] { return sent(c.inFlight); }));
        // The tool's receive session may still be on its way when its command arrives.
        ASSERT_TRUE(kt::eventually([] { return bridge::server::CountSendSessions() >= 1; }));
        // Declared before the future on purpose: if an assertion returns early, the future is
        // destroyed first and its destructor waits for the thread, which may still write here.
        std::string answer;
        // notify waits for the tool's answer, which depends on keys this thread has still to type,
        // so calling it here directly would block until the timeout.
        auto pushed = std::async(std::launch::async, [&] {
            return daemon.notify(PIN_REQUEST, rec::pinRequest(token(), false), &answer, kNotifyTimeout);
        });
        ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Token login: [card SN77]:\nEnter user password:"));
        ASSERT_TRUE(pane.text("2468"));
        ASSERT_TRUE(pane.keys({"Enter"}));
        ASSERT_NO_FATAL_FAILURE(awaitInput(pane, "Save password for future requests? (Y/N) [Y]:"));
        // No Enter follows: one key answers this question. The default is Y, so only an explicit n
        // shows that the choice reaches the save flag.
        ASSERT_TRUE(pane.text("n"));
        // The bounded wait makes a lost answer fail here. 'answer' may be read only after get,
        // when the thread has finished writing it.
        ASSERT_EQ(pushed.wait_for(kt::kWaitDeadline), std::future_status::ready);
        EXPECT_EQ(pushed.get(), CommandResponse::Success);
        EXPECT_EQ(answer, pinAnswer("2468", false));
        EXPECT_EQ(daemon.notify(LOGIN_RESULT, rec::loginResult(token(), false, true)), CommandResponse::Success);
        ASSERT_TRUE(pane.waitForScreen("Password OK.")) << pane.screen();
        // Only this ends the command left open above; before it, waitExit would have nothing to
        // wait for.
        daemon.stop();
        EXPECT_EQ(pane.waitExit(), c.status) << pane.screen();
        const std::string screen = pane.screen();
        EXPECT_NE(screen.find(c.failure), std::string::npos) << screen;
        // Checked on the final screen, after both the prompt and the command's own output.
        EXPECT_EQ(screen.find("2468"), std::string::npos) << screen;
        (void)unlink((dir + "/pid").c_str());
    }
}

}  // namespace
