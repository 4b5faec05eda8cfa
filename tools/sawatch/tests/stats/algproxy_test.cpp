// "-algproxy" in process through the shipped command table against the
// stand-in daemon: the list request, one item request per id with its
// payload, both views in id order, proxies gone between list and item,
// empty records, the view option and its errors, and how a daemon that
// never finishes or cuts a record ends the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmdlink/session.h"
#include "consolekit/sessions_pool.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records_stats.h"
#include "kt/support.h"
#include "sawatch/monitor_localizer.h"
#include "run_table.h"
#include "sawatch/monitor_main.h"

namespace {

using A = kt::FakeAnswer;
using kt::rec::AlgProxyStatus;
const ModuleIdType kAlg = bridge::module::AlgProxy;
const A kRefused = A::withCode(CommandResponse::Refused);

using statstest::run;
using statstest::runTable;

AlgProxyStatus proxy(const std::string& version, uint8_t started = 1) {
    AlgProxyStatus s;
    s.version = version;
    s.listenerPort = "3128";
    s.lastLogMessage = "ready";
    s.started = started;
    return s;
}

class AlgProxyViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        MON::LC::setlang(MON::LC::LANG_EN);
        SessionsPool::Instance().CloseSession(SESSION_MONITOR);
    }
    void TearDown() override {
        SessionsPool::Instance().CloseSession(SESSION_MONITOR);
        daemon.stop();
    }
    // The list, then one answer per item request in the order they come.
    void start(const std::vector<std::string>& ids, std::vector<A> items) {
        daemon.script(kAlg, 7, {A::reply(kt::rec::algProxyList(ids))});
        if (!items.empty()) daemon.script(kAlg, 8, items);
        ASSERT_TRUE(daemon.start());
    }
    std::vector<kt::FakeRequest> requests() const { return daemon.requests(); }
    kt::FakeDaemon daemon;
};

const char kDetailsAB[] =
    "param              |value\n"
    "-------------------|------------------------------------------------------------\n"
    "a                  |Started\n"
    "Version            |1.0\n"
    "Proto_ListenerPort |3128\n"
    "Last Log Message   |ready\n"
    "-------------------|------------------------------------------------------------\n"
    "b                  |Stopped\n"
    "Version            |2.0\n"
    "Proto_ListenerPort |3128\n"
    "Last Log Message   |ready\n"
    "-------------------|------------------------------------------------------------\n"
    "ALG proxy count 2\n";
const char kListAB[] =
    "a:\tStarted\n"
    "  Version:\t1.0\n"
    "  Proto_ListenerPort:\t3128\n"
    "  Last Log Message:\tready\n"
    ".\n"
    "\n"
    "b:\tStopped\n"
    "  Version:\t2.0\n"
    "  Proto_ListenerPort:\t3128\n"
    "  Last Log Message:\tready\n"
    ".\n"
    "\n"
    "ALG proxy count 2\n";

TEST_F(AlgProxyViewTest, BothViewsListTheProxiesInIdOrder) {
    // The items are asked in the list's order, b first; printed in id order.
    start({"b", "a"}, {A::reply(proxy("2.0", 0).bytes()), A::reply(proxy("1.0").bytes())});
    int status = -5;
    EXPECT_EQ(run({"-algproxy", "-view", "details"}, &status), kDetailsAB);
    EXPECT_EQ(status, 0);
    const std::vector<kt::FakeRequest> q = requests();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].command, 7);
    EXPECT_EQ(q[0].payload, "");
    EXPECT_EQ(q[1].command, 8);
    EXPECT_EQ(q[1].payload, kt::rec::algProxyItemRequest("b", 0));
    EXPECT_EQ(q[2].payload, kt::rec::algProxyItemRequest("a", 0));
    for (const kt::FakeRequest& r : q) {
        EXPECT_EQ(r.module, kAlg);
        EXPECT_EQ(r.sessionName, "Monitor");
    }
}

TEST_F(AlgProxyViewTest, ListViewIsTheDefaultAndTheWordsAreCaseBlind) {
    std::vector<A> items;
    for (int i = 0; i < 4; ++i) {
        items.push_back(A::reply(proxy("1.0").bytes()));
        items.push_back(A::reply(proxy("2.0", 0).bytes()));
    }
    start({"a", "b"}, items);
    EXPECT_EQ(run({"-algproxy"}), kListAB);
    EXPECT_EQ(run({"-algproxy", "-view", "list"}), kListAB);
    EXPECT_EQ(run({"-ALGPROXY", "-VIEW", "DETAILS"}), kDetailsAB);
    EXPECT_EQ(run({"-algproxy", "-view", "details"}), kDetailsAB);
}

TEST_F(AlgProxyViewTest, AProxyGoneAtItsItemIsNeitherPrintedNorCounted) {
    start({"a", "b", "c"}, {A::reply(proxy("1.0").bytes()), kRefused, A::reply(proxy("3.0").bytes())});
    const std::string out = run({"-algproxy", "-view", "details"});
    EXPECT_NE(out.find("\na                  |Started\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\nb "), std::string::npos) << out;
    EXPECT_NE(out.find("\nc                  |Started\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 18), "ALG proxy count 2\n");
}

TEST_F(AlgProxyViewTest, NoProxyPrintsNothingAtAll) {
    start({}, {});
    for (const char* view : {"list", "details"}) {
        int status = -5;
        EXPECT_EQ(run({"-algproxy", "-view", view}, &status), "") << view;
        EXPECT_EQ(status, 0);
    }
}

TEST_F(AlgProxyViewTest, EmptyRecordAndStartedBytes) {
    AlgProxyStatus empty;
    empty.started = 2;  // only 1 means started
    std::vector<A> items(2, A::reply(empty.bytes()));
    start({"x"}, items);
    EXPECT_EQ(run({"-algproxy", "-view", "details"}),
              "param              |value\n"
              "-------------------|------------------------------------------------------------\n"
              "x                  |Stopped\n"
              "-------------------|------------------------------------------------------------\n"
              "ALG proxy count 1\n");
    EXPECT_EQ(run({"-algproxy"}), "x:\tStopped\n.\n\nALG proxy count 1\n");
}

TEST_F(AlgProxyViewTest, RussianLabels) {
    start({"a"}, {A::reply(proxy("1.0").bytes())});
    MON::LC::setlang(MON::LC::LANG_RU);
    EXPECT_EQ(run({"-algproxy"}),
              "a:\tStarted\n  Версия:\t1.0\n  Proto_ListenerPort:\t3128\n  Last Log Message:\tready\n.\n\n"
              "ALG proxy count 1\n");
    MON::LC::setlang(MON::LC::LANG_EN);
}

TEST_F(AlgProxyViewTest, OptionErrorsArePrintedByTheViewAndLeaveTheStatusAlone) {
    start({"a"}, {A::reply(proxy("1.0").bytes())});
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-algproxy", "-view", "tree"}, std::vector<std::string>{"-algproxy", "-bogus"},
          std::vector<std::string>{"-algproxy", "-view", "list", "x"}}) {
        int status = -5;
        const std::string out = run(words, &status);
        EXPECT_EQ(status, 0) << words.back();
        EXPECT_FALSE(out.empty()) << words.back();
        EXPECT_EQ(out.find("ALG proxy count"), std::string::npos) << out;
    }
    // Nothing was asked of the daemon.
    EXPECT_TRUE(requests().empty());
}

// A daemon that never lets the passes finish ends the run as a time-out; a
// cut record as a read error.
TEST_F(AlgProxyViewTest, EndlessOrCutAnswersEndTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string cut = proxy("1.0").bytes();
    cut.resize(cut.size() - 1);
    struct Case {
        const char* name;
        std::vector<A> list;
        std::vector<A> items;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"list refused forever", {kRefused}, {}, 22, "tunneld command bridge read/write timeout\n$"},
        {"item answered empty forever",
         {A::reply(kt::rec::algProxyList({"a"}))},
         {A::reply("")},
         22,
         "tunneld command bridge read/write timeout\n$"},
        {"item cut",
         {A::reply(kt::rec::algProxyList({"a"}))},
         {A::reply(cut)},
         23,
         "tunneld command bridge read/write error\n$"},
        {"list cut",
         {A::reply(kt::rec::algProxyList({"a", "b"}).substr(0, 11))},
         {},
         23,
         "tunneld command bridge read/write error\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.stop();
        daemon.script(kAlg, 7, c.list);
        if (!c.items.empty()) daemon.script(kAlg, 8, c.items);
        ASSERT_TRUE(daemon.start());
        EXPECT_EXIT(
            {
                dup2(2, 1);
                BridgeSession::SetDefaultTimeout(1);
                MON::InstallBridgeHandlers();
                _exit(runTable({"-algproxy"}) & 255);
            },
            ::testing::ExitedWithCode(c.status), c.message);
    }
}

}  // namespace
