// The entry as a child process over the whole command table (views recorded
// by the probe), against the stand-in daemon or none: brief help, command
// choice, parse errors with whole outputs held in golden files, the exit
// statuses, the cluster switch and the login dialogue. The bridge time-out
// runs in process under a death test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_words.h"
#include "cmdlink/stream.h"
#include "kt/fake_daemon.h"
#include "kt/support.h"
#include "sawatch/monitor_main.h"

namespace {

using namespace std::string_literals;

const long kLogin = 2;

std::string golden(const std::string& name) { return kt::readFile(std::string(GOLDEN_DIR) + "/" + name); }

kt::CommandResult probe(std::vector<std::string> words, const std::string& input = {}) {
    words.insert(words.begin(), MONITOR_PROBE);
    return kt::run(words, input);
}

std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += w + " ";
    return line;
}

TEST(Entry, CommandLinesWithoutTheDaemon) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string output;
    };
    const std::string help = golden("brief_help.txt");
    const Case cases[] = {
        {{"--help"}, 255, help},
        {{"nonsense"}, 255, help},
        {{"-x", "-s"}, 255, help},
        {{}, 0, "[stats 0 1]\n"},
        {{"-s"}, 0, "[stats 0 1]\n"},
        {{"-S"}, 0, "[stats 0 1]\n"},
        {{"-s", "IKE"}, 0, "[stats 0 6]\n"},
        {{"-s", "all"}, 0, "[stats 0 31]\n"},
        {{"-s", "ike2"}, 0, "[stats 0 4]\n"},
        {{"-s", "foo"}, 255, golden("stats_bad_value.txt")},
        {{"-s", "ike", "x"}, 255, golden("stats_unexpected.txt")},
        {{"-I", "-view", "list"}, 0, "[states -view list]\n"},
        {{"-i"}, 0, "[states]\n"},
        {{"-i", "a", "-i", "b"}, 0, "[states b]\n"},
        {{"-f", "--help"}, 0, "[filters --help]\n"},
        {{"-IKE-CFG", "x"}, 0, "[ikecfg x]\n"},
        {{"-algproxy"}, 0, "[algproxy]\n"},
        {{"-rri", "-delay", "5"}, 0, "[routes -delay 5]\n"},
        {{"-p"}, 0, "[policy]\n"},
        {{"-pp"}, 0, "[policy details]\n"},
        {{"-p", "x"}, 255, "\nValue 'x' unexpected. Option '-p' doesn't have arguments\n-p \n"},
        {{"-passive", "now"}, 255, "\nValue 'now' unexpected. Option '-passive' doesn't have arguments\n-passive \n"},
        // A malformed reply met by any view ends the run as a read error.
        {{"-i", "stream-error"}, 23, "[states stream-error]\ntunneld command bridge read/write error\n"},
        {{"-rri", "stream-error"}, 23, "[routes stream-error]\ntunneld command bridge read/write error\n"},
        {{"-ike-cfg", "option-error"}, 1, "[ikecfg option-error]\n"},
        {{"-single"}, 23, "tunneld command bridge read/write error\n"},
        {{"-f", "read-u32"}, 23, "[filters read-u32]\ntunneld command bridge read/write error\n"},
    };
    for (const Case& c : cases) {
        const kt::CommandResult r = probe(c.words);
        EXPECT_EQ(r.status, c.status) << joined(c.words);
        EXPECT_EQ(r.output, c.output) << joined(c.words);
    }
}

TEST(Entry, TheTableKeepsOnlyRowsWithAHandler) {
    EXPECT_TRUE(MON::CommandTable(MON::MonitorHandlers()).empty());
    MON::MonitorHandlers h;
    h.setHaMode = [](HAcmd::cmd_t) { return 0; };
    h.policyInfo = [] {};
    std::vector<std::string> words;
    for (const MON::CommandRow& row : MON::CommandTable(h)) words.push_back(row.word);
    EXPECT_EQ(words, (std::vector<std::string>{"-p", "-single", "-active", "-passive"}));
    // The shipped table: every row it offers runs a handler that exists.
    for (const MON::CommandRow& row : MON::CommandTable(MON::ShippedHandlers()))
        EXPECT_TRUE(static_cast<bool>(row.run)) << row.word;
}

TEST(Entry, ShippedProgramOffersItsRowsAndFailsWithoutTheDaemon) {
    kt::CommandResult r = kt::run({SAWATCH_PROGRAM, "--help"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.output.find("switch cluster node to single mode: \n  -single\n"), std::string::npos) << r.output;
    r = kt::run({SAWATCH_PROGRAM, "-active"});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.output, "tunneld command bridge read/write error\n");
}

class WithDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.script(bridge::module::Cluster, HAcmd::SINGLE, {kt::FakeAnswer::reply().needsAdmin()});
        daemon.script(bridge::module::Cluster, HAcmd::PASSIVE, {kt::FakeAnswer::reply()});
        daemon.script(bridge::module::Cluster, HAcmd::ACTIVE, {kt::FakeAnswer::reply()});
        daemon.script(4, 1, {kt::FakeAnswer::reply("ab")});  // shorter than its count word
        ASSERT_TRUE(daemon.start());
    }
    // The commands of the monitor's session, as "module/command" words.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const kt::FakeRequest& r : daemon.requests())
            out.push_back(std::to_string(r.module) + "/" + std::to_string(r.command));
        return out;
    }
    kt::FakeDaemon daemon;
};

TEST_F(WithDaemon, ModeSwitchesSendTheirCommandWithoutPayloadAndPrintNothing) {
    const struct {
        const char* word;
        long command;
    } cases[] = {{"-passive", HAcmd::PASSIVE}, {"-ACTIVE", HAcmd::ACTIVE}};
    for (const auto& c : cases) {
        const size_t before = daemon.requests().size();
        const kt::CommandResult r = probe({c.word});
        EXPECT_EQ(r.status, 0) << c.word;
        EXPECT_EQ(r.output, "") << c.word;
        const std::vector<kt::FakeRequest> requests = daemon.requests();
        ASSERT_EQ(requests.size(), before + 1) << c.word;
        EXPECT_EQ(requests.back().module, bridge::module::Cluster);
        EXPECT_EQ(requests.back().command, c.command);
        EXPECT_EQ(requests.back().payload, "");
        EXPECT_EQ(requests.back().sessionName, "Monitor");
    }
}

TEST_F(WithDaemon, AShortReplyMetByAViewIsAReadError) {
    const kt::CommandResult r = probe({"-f", "read-u32"});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.output, "[filters read-u32]\ntunneld command bridge read/write error\n");
}

std::string loginPayload(const std::string& user, const std::string& password) {
    std::string p;
    CommandStreamOut(p) << user << password;
    return p;
}

TEST_F(WithDaemon, LoginAnswers) {
    struct Case {
        const char* what;
        uint32_t answer;
        std::vector<kt::FakeAnswer> script;  // replaces the answer when not empty
        std::string input;
        std::string output;
        std::vector<std::string> sent;
    };
    const std::string prompts = "\nlogin: password: ";
    const Case cases[] = {
        {"granted", 1, {}, "admin\nsecret\n", prompts, {"19/0", "21/2", "19/0"}},
        {"expired", 2, {}, "admin\nsecret\n", prompts + "Login expired\n", {"19/0", "21/2"}},
        {"blocked", 3, {}, "admin\nsecret\n", prompts + "Admin login blocked\n", {"19/0", "21/2"}},
        {"refused", 0, {}, "admin\nsecret\n", prompts + "Admin login failed\n", {"19/0", "21/2"}},
        {"short reply",
         0,
         {kt::FakeAnswer::reply("\1\0"s)},
         "admin\nsecret\n",
         prompts + "Admin login failed\n",
         {"19/0", "21/2"}},
        {"login command refused",
         0,
         {kt::FakeAnswer::withCode(4)},
         "admin\nsecret\n",
         prompts + "Login failed: can't send command to tunneld\n",
         {"19/0", "21/2"}},
        {"end of input at login", 1, {}, "", "\nlogin: ", {"19/0"}},
        {"end of input at password", 1, {}, "admin\n", prompts, {"19/0"}},
        {"last line without its end", 1, {}, "admin\nsecret", prompts, {"19/0", "21/2", "19/0"}},
    };
    for (const Case& c : cases) {
        daemon.stop();
        daemon.scriptLogin(c.answer);
        daemon.script(bridge::module::AdminAuth, kLogin, c.script);
        ASSERT_TRUE(daemon.start());
        const size_t before = daemon.requests().size();
        const kt::CommandResult r = probe({"-single"}, c.input);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.output, c.output) << c.what;
        std::vector<std::string> all = sent();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.sent) << c.what;
        for (const kt::FakeRequest& q : daemon.requests()) {
            if (q.module != bridge::module::AdminAuth || q.command != kLogin) continue;
            EXPECT_EQ(q.payload, loginPayload("admin", "secret")) << c.what;
        }
    }
}

// No answer within the session time-out: the time-out callback ends the
// process with 22 and its message.
TEST(EntryDeathTest, NoAnswerEndsTheRunWithTheTimeout) {
    kt::FakeDaemon daemon;
    daemon.script(bridge::module::Cluster, HAcmd::ACTIVE, {kt::FakeAnswer::never()});
    ASSERT_TRUE(daemon.start());
    const std::string out = kt::makeTempDir("out") + "/stdout";
    sawtest::Argv argv({"sawatch", "-active"});
    EXPECT_EXIT(
        {
            if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(99);
            BridgeSession::SetDefaultTimeout(1);
            MON::InstallBridgeHandlers();
            MON::MonitorHandlers h;
            h.setHaMode = SetHaModeCommand;
            _exit(MON::RunCommandTable(argv.argc(), argv.argv(), MON::CommandTable(h)) & 255);
        },
        ::testing::ExitedWithCode(22), "");
    EXPECT_EQ(kt::readFile(out), "tunneld command bridge read/write timeout\n");
}

}  // namespace
