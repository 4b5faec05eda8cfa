// PIN requests of the running daemon for a SoftHSM2 token: the wall message
// when no console answers, and a console whose user logged in as an
// administrator answering them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frame/token_wire.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "sandbox.h"

namespace {

const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
const char kLabel[] = "Lab\"el;1";

class DaemonTokens : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_ROOT();
        KT_REQUIRE_PROGRAM("softhsm2-util");
        if (!kt::fileExists(kSoftHsm)) GTEST_SKIP() << "needs softhsm2";
        const std::string hsm = kt::makeTempDir("softhsm");
        hsmConf = hsm + "/softhsm2.conf";
        kt::writeFile(hsmConf, "directories.tokendir = " + hsm + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        setenv("SOFTHSM2_CONF", hsmConf.c_str(), 1);
        ASSERT_EQ(0, kt::run({"softhsm2-util", "--init-token", "--free", "--label", kLabel, "--so-pin", "5678", "--pin",
                              "1234"})
                         .status);
        kt::writeFile(product.etc + "pkcs11_providers.cfg",
                      "[PROVIDER]\nname=SoftHSM\npath=" + std::string(kSoftHsm) + "\n\n");
    }
    void start(const std::vector<std::string>& log) {
        product.settings({{"LOG", log}, {"ADMIN", {"SESSION_EXPTIME=600"}}});
        daemon.reset(new dt::Daemon(product, &sandbox, {"-f"}, 022, {{"SOFTHSM2_CONF", hsmConf}}));
        ASSERT_TRUE(daemon->waitRunning()) << daemon->stderrText();
    }
    void TearDown() override {
        if (daemon) {
            EXPECT_EQ(0, daemon->stop());
        }
    }
    PKCS11::TokenInfo token() {
        std::string reply;
        EXPECT_EQ(0, dt::rootCall(6, 1, "", &reply));
        std::vector<PKCS11::TokenInfo> list;
        CommandStreamIn in(reply);
        in >> list;
        for (const PKCS11::TokenInfo& t : list)
            if (t.label == kLabel) return t;
        ADD_FAILURE() << "no test token";
        return PKCS11::TokenInfo();
    }
    // 16 random bytes from the token, which needs its PIN first.
    std::string randomRequest() {
        std::string payload;
        CommandStreamOut(payload) << std::string("RSA") << uint32_t(16);
        return payload;
    }
    static uint8_t answerFlag(const std::string& reply) { return reply.empty() ? 0xFF : uint8_t(reply[0]); }

    dt::Product product;
    dt::Sandbox sandbox;
    dt::ModuleHost host;
    std::unique_ptr<dt::Daemon> daemon;
    std::string hsmConf;
};

TEST_F(DaemonTokens, UnansweredPinRequestWarnsLoggedInUsers) {
    start({"LOG_LEVEL=_LL_VERBOSE"});
    const PKCS11::TokenInfo t = token();
    std::string reply;
    ASSERT_EQ(0, dt::rootCall(6, 13, randomRequest(), &reply));
    EXPECT_EQ(0, answerFlag(reply));
    // One argument, the label as plain text: no shell ever sees it. (SoftHSM2's
    // empty token in its free slot is asked for next.)
    const std::string calls = sandbox.wallCalls();
    EXPECT_EQ("1:  Warning: user password required for token: " + std::string(kLabel) + " (" + t.serialNumber + ")\n",
              calls.substr(0, calls.find('\n') + 1));
    const std::string text = std::string(kLabel) + " / " + t.serialNumber;
    EXPECT_TRUE(product.waitEvent("Request for user password on token: " + text + ". Request timeout 120 seconds"));
    EXPECT_TRUE(product.waitEvent("Can't get password on token: " + text));
}

TEST_F(DaemonTokens, NoWallMessageWhenItIsSwitchedOff) {
    start({"LOG_LEVEL=_LL_VERBOSE", "WALL_ON=0"});
    std::string reply;
    ASSERT_EQ(0, dt::rootCall(6, 13, randomRequest(), &reply));
    EXPECT_EQ(0, answerFlag(reply));
    EXPECT_TRUE(product.waitEvent("Can't get password on token: "));
    EXPECT_EQ("", sandbox.wallCalls());
}

TEST_F(DaemonTokens, ConsoleOfALoggedInAdministratorAnswersPinRequests) {
    start({"LOG_LEVEL=_LL_VERBOSE", "WALL_ON=0"});
    dt::Client carol(dt::user("carol"));
    std::string answer;
    CommandStreamOut(answer) << uint8_t(1) << std::string("1234") << uint8_t(0);
    ASSERT_TRUE(carol.console(answer));

    // Carol is no administrator: the daemon does not ask her console.
    std::string reply;
    ASSERT_EQ(0, dt::rootCall(6, 13, randomRequest(), &reply));
    EXPECT_EQ(0, answerFlag(reply));
    EXPECT_EQ(0, carol.pinRequests());

    // Once her program logged in as one, its receive session is asked.
    EXPECT_EQ(5, carol.code(6, 13, randomRequest()));
    ASSERT_EQ(1, carol.login("alice", "pw-alice"));
    const std::string result = carol.call(6, 13, randomRequest());
    EXPECT_EQ("0 01", result.substr(0, 4)) << result;
    EXPECT_EQ(1, carol.pinRequests());
    EXPECT_TRUE(token().userLoggedIn);
}

// Commands open to every user log lines: the levels (14/1) one each, the
// reloads (8/16, 6/14) what the tokens answer. A user outside the
// administrators' group gets one command's lines a minute; root and the
// administrators all of theirs. Whatever a reload logs, none of carol's
// repeated calls may add a line more than once.
TEST_F(DaemonTokens, OpenCommandsOfOtherUsersCannotFillTheLog) {
    const char levels[] = "Application log level: EVENTS";
    // The log lives as long as the test program; the start's own lines are
    // all written once its levels are.
    const size_t earlierLevels = kt::occurrences(product.eventLog(), levels);
    start({"LOG_LEVEL=_LL_EVENTS"});
    ASSERT_TRUE(kt::eventually([&] { return kt::occurrences(product.eventLog(), levels) > earlierLevels; }));
    const std::string atStart = product.eventLog();
    const size_t levelsBefore = kt::occurrences(atStart, levels);

    dt::Client carol(dt::user("carol"));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(0, carol.code(14, 1));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0, carol.code(8, 16)) << "the reload still runs";
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0, carol.code(6, 14));
    dt::Client alice(dt::user("alice"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, dt::rootCall(14, 1, ""));
        ASSERT_EQ(0, alice.code(14, 1));
        ASSERT_EQ(0, alice.code(8, 16));
    }
    // Each call logs before it answers: once the administrators' lines are
    // written, carol's are too.
    EXPECT_TRUE(kt::eventually([&] { return kt::occurrences(product.eventLog(), levels) >= levelsBefore + 7; }));
    const std::string log = product.eventLog();
    EXPECT_EQ(levelsBefore + 1 + 6, kt::occurrences(log, levels));
    EXPECT_EQ(std::string::npos, log.find("were left out")) << "a count goes with the next lines let through";
    // The lines added since the start, without their times: carol's calls
    // give each at most once, alice's reloads three times.
    ASSERT_EQ(0u, log.compare(0, atStart.size(), atStart)) << "the log only grows";
    std::map<std::string, size_t> added;
    std::istringstream lines(log.substr(atStart.size()));
    for (std::string line; std::getline(lines, line);) ++added[line.substr(line.find('\t') + 1)];
    for (const auto& [text, count] : added) {
        if (text.find(levels) == std::string::npos) {
            EXPECT_LE(count, 1u + 3u) << text;
        }
    }
}

}  // namespace
