// "-f" in process through the shipped command table against the stand-in
// daemon: the table, dotted ids, "-id", "-tail", rules, "-orderby",
// "-cmd delete", option errors and malformed replies.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmdlink/session.h"
#include "consolekit/sessions_pool.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records_filters.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_main.h"
#include "sawatch/showfilters.h"

namespace {

using A = kt::FakeAnswer;
using kt::rec::FilterId;
using kt::rec::FilterRecord;
const ModuleIdType kFilters = bridge::module::Filters;

std::string run(std::vector<std::string> words, int* status = nullptr) {
    words.insert(words.begin(), "sawatch");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    const int st =
        MON::RunCommandTable(static_cast<int>(words.size()), argv.data(), MON::CommandTable(MON::ShippedHandlers()));
    fflush(stdout);
    if (status != nullptr) *status = st;
    return testing::internal::GetCapturedStdout();
}

unsigned g_sleeps = 0;
void countSleep() { ++g_sleeps; }

// A stand-in clock that the delay's waits move by one second each.
uint32_t g_now = 5000;
uint32_t testNow(void*) { return g_now; }
void tickSleep() {
    ++g_sleeps;
    ++g_now;
}

struct Filter {
    FilterId id;
    FilterRecord record;
};

Filter filter(uint32_t w0, const std::string& name, uint32_t action = 2, uint32_t level = 1) {
    Filter f;
    f.id = {w0, 0, 0};
    f.record.name = name;
    f.record.action = action;
    f.record.log_level = level;
    return f;
}

Filter dynamicOf(uint32_t w0, const Filter& parent, const std::string& name) {
    Filter f = filter(w0, name);
    f.id.dynamic = 1;
    f.record.parent = parent.id;
    f.record.flags = MON::FF_DYNAMIC;
    return f;
}

class ShowFiltersTest : public ::testing::Test {
protected:
    void SetUp() override {
        MON::LC::setlang(MON::LC::LANG_EN);
        SessionsPool::Instance().CloseSession(SESSION_MONITOR);
        MON::SetDelaySleep(countSleep);
        g_sleeps = 0;
    }
    void TearDown() override {
        SessionsPool::Instance().CloseSession(SESSION_MONITOR);
        daemon.stop();
        MON::SetDelaySleep(nullptr);
        MON::FiltDB::SetClock(nullptr);
    }
    // The list reply, then each filter's record in list order (as often as
    // the runs ask: the script's answers repeat round by round).
    void start(const std::vector<Filter>& filters, int rounds = 1) {
        std::vector<FilterId> ids;
        std::vector<A> items;
        for (const Filter& f : filters) ids.push_back(f.id);
        for (int r = 0; r < rounds; ++r)
            for (const Filter& f : filters) items.push_back(A::reply(f.record.bytes()));
        std::vector<A> lists(static_cast<size_t>(rounds), A::reply(kt::rec::filterList(ids)));
        daemon.script(kFilters, 1, lists);
        if (!items.empty()) daemon.script(kFilters, 2, items);
        ASSERT_TRUE(daemon.start());
    }
    std::vector<kt::FakeRequest> requests(long command) const {
        std::vector<kt::FakeRequest> out;
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.command == command) out.push_back(r);
        return out;
    }
    kt::FakeDaemon daemon;
};

std::vector<Filter> five() {
    return {filter(1, "alpha", 2, 0), filter(2, "beta", 1, 1), filter(3, "gamma", 3, 2), filter(4, "delta", 4, 3),
            filter(5, "epsilon", 5, 1)};
}

TEST_F(ShowFiltersTest, TableOfAllFilters) {
    start(five());
    int status = -5;
    const std::string out = run({"-f"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out,
              "id       |Name                                                   |Action     |Log level\n"
              "---------|-------------------------------------------------------|-----------|------------\n"
              "1        |alpha                                                  |PASS       |Disabled\n"
              "2        |beta                                                   |DROP       |Events\n"
              "3        |gamma                                                  |APPLY(DROP)|Details\n"
              "4        |delta                                                  |APPLY(PASS)|Debug\n"
              "5        |epsilon                                                |APPLY      |Events\n"
              "Filters count 5\n");
    const auto items = requests(2);
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].payload, kt::rec::filterItemRequest(FilterId{1, 0, 0}, 0));
    EXPECT_EQ(requests(1).size(), 1u);
}

TEST_F(ShowFiltersTest, DottedIdsInListOrder) {
    const Filter a = filter(1, "a"), b = filter(2, "b"), c = filter(3, "c");
    const Filter c1 = dynamicOf(10, c, "c1"), c11 = dynamicOf(11, c1, "c11");
    start({a, b, c, c1, c11});
    EXPECT_EQ(run({"-f", "-view", "line"}),
              "1\ta\tPASS\tEvents\t\n2\tb\tPASS\tEvents\t\n3\tc\tPASS\tEvents\t\n"
              "3.1\tc1 (dynamic)\tPASS\tEvents\t\n3.1.1\tc11 (dynamic)\tPASS\tEvents\t\nFilters count 5\n");
}

TEST_F(ShowFiltersTest, LineViewLeavesOutEmptyValues) {
    Filter f = filter(1, "n");
    f.record.action = 7;
    start({f});
    EXPECT_EQ(run({"-f", "-view", "line"}), "1\tn\tUNDEFINED\tEvents\t\nFilters count 1\n");
}

TEST_F(ShowFiltersTest, TailCutsTheShownList) {
    const struct {
        const char* tail;
        const char* ids;
    } cases[] = {{"2", "4,5,"}, {"-2", "1,2,"}, {"9", "1,2,3,4,5,"}, {"-9", "1,2,3,4,5,"}, {"0", "1,2,3,4,5,"}};
    start(five(), 5);
    for (const auto& c : cases) {
        const std::string out = run({"-f", "-view", "line", "-tail", c.tail});
        std::string ids;
        size_t at = 0;
        while (at < out.size()) {
            const size_t end = out.find('\n', at);
            const std::string line = out.substr(at, end - at);
            if (line.rfind("Filters count", 0) == 0) {
                EXPECT_EQ(line, "Filters count 5") << c.tail;
            } else {
                ids += line.substr(0, line.find('\t')) + ",";
            }
            at = end + 1;
        }
        EXPECT_EQ(ids, c.ids) << c.tail;
    }
}

TEST_F(ShowFiltersTest, RulesAndCounts) {
    std::vector<Filter> ten;
    for (uint32_t k = 1; k <= 10; ++k) ten.push_back(filter(k, k <= 3 ? "web" + std::to_string(k) : "x"));
    start(ten, 2);
    EXPECT_EQ(run({"-f", "-view", "count", "-filter", "name", "icontain", "web"}),
              "Filters count 10 / filtered count 3\n");
    EXPECT_EQ(run({"-f", "-filter", "name", "==", "none"}),
              "id       |Name                                                   |Action     |Log level\n"
              "---------|-------------------------------------------------------|-----------|------------\n"
              "Filters count 10 / filtered count 0\n");
}

TEST_F(ShowFiltersTest, NoFilterKnown) {
    start({}, 2);
    EXPECT_EQ(run({"-f"}), "No filters loaded\n");
    MON::LC::setlang(MON::LC::LANG_RU);
    EXPECT_EQ(run({"-f", "-cmd", "delete"}), "Нет загруженных фильтров\n");
    MON::LC::setlang(MON::LC::LANG_EN);
    EXPECT_TRUE(requests(6).empty());
}

TEST_F(ShowFiltersTest, OrderBy) {
    std::vector<Filter> fs = {filter(1, "a"), filter(2, "b"), filter(3, "c")};
    fs[0].record.pkt_in = 5;
    fs[1].record.pkt_in = 50;
    fs[2].record.pkt_in = 7;
    // Ids whose key order (flag, second word, first word) differs from the list order.
    fs[0].id = {9, 1, 0};
    fs[1].id = {1, 2, 0};
    fs[2].id = {5, 1, 0};
    start(fs, 3);
    EXPECT_EQ(run({"-f", "-orderby", "name"}), "\nCan't order by field: name\n");
    EXPECT_EQ(run({"-f", "-view", "line", "-orderby", "PKT_IN", "up"}),
              "2\tb\tPASS\tEvents\t\n3\tc\tPASS\tEvents\t\n1\ta\tPASS\tEvents\t\nFilters count 3\n");
    // Without a delay every rate is equal: the later key comes first.
    EXPECT_EQ(run({"-f", "-view", "line", "-orderby", "pps_in"}),
              "2\tb\tPASS\tEvents\t\n1\ta\tPASS\tEvents\t\n3\tc\tPASS\tEvents\t\nFilters count 3\n");
}

// With a delay the list and every item are asked again, the items with
// their update count, so the short records give the rates to sort by.
TEST_F(ShowFiltersTest, DelayTakesASecondSampleForTheRates) {
    MON::FiltDB::clock_ops_t clock{testNow, nullptr};
    MON::FiltDB::SetClock(&clock);
    MON::SetDelaySleep(tickSleep);
    Filter a = filter(1, "a"), b = filter(2, "b");
    a.record.pkt_in = 10;
    b.record.pkt_in = 10;
    Filter a2 = a, b2 = b;
    a2.record.brief = b2.record.brief = true;
    a2.record.pkt_in = 20;   // 10 a second over the 1-second delay
    b2.record.pkt_in = 110;  // 100 a second
    const std::vector<FilterId> ids = {a.id, b.id};
    daemon.script(kFilters, 1, {A::reply(kt::rec::filterList(ids)), A::reply(kt::rec::filterList({}))});
    daemon.script(kFilters, 2,
                  {A::reply(a.record.bytes()), A::reply(b.record.bytes()), A::reply(a2.record.bytes()),
                   A::reply(b2.record.bytes())});
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(run({"-f", "-view", "line", "-delay", "1", "-orderby", "pps_in", "up"}),
              ".\n2\tb\tPASS\tEvents\t\n1\ta\tPASS\tEvents\t\nFilters count 2\n");
    EXPECT_EQ(g_sleeps, 1u);
    EXPECT_EQ(requests(1).size(), 2u);
    const auto items = requests(2);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[2].payload, kt::rec::filterItemRequest(a.id, 1));
    EXPECT_EQ(items[3].payload, kt::rec::filterItemRequest(b.id, 1));
}

TEST_F(ShowFiltersTest, DeleteSendsEveryShownFilter) {
    const Filter a = filter(1, "a"), b = filter(2, "b"), c = filter(3, "c");
    const Filter d = dynamicOf(10, c, "d");
    // The daemon accepts only the dynamic one, the last of each round.
    const A refused = A::withCode(CommandResponse::Refused);
    daemon.script(kFilters, 6, {refused, refused, refused, A::reply(""), refused, refused, refused, A::reply("")});
    start({a, b, c, d}, 2);
    for (const char* tail : {"0", "1"}) {
        const std::string out = run({"-f", "-view", "count", "-tail", tail, "-cmd", "delete"});
        EXPECT_EQ(out, "Filters count 4\nDeleting... 1\n") << tail;
    }
    const auto deletes = requests(6);
    ASSERT_EQ(deletes.size(), 8u);
    EXPECT_EQ(deletes[0].payload, a.id.bytes());
    EXPECT_EQ(deletes[3].payload, d.id.bytes());
    EXPECT_EQ(deletes[7].payload, d.id.bytes());
}

TEST_F(ShowFiltersTest, DetailsById) {
    const Filter a = filter(1, "a"), b = filter(2, "b");
    Filter b1 = dynamicOf(10, b, "b1");
    b1.record.pkt_in = 100;
    std::string reply = b1.id.bytes() + b1.record.bytes();
    daemon.script(kFilters, 3, {A::reply(reply), A::reply("")});
    ASSERT_TRUE(daemon.start());
    const std::string out = run({"-f", "-id", "2.1"});
    EXPECT_EQ(out.substr(0, 25), "Name:\tb1 (dynamic)\nAction") << out;
    EXPECT_NE(out.find("In stats:\tPcap: 100 (0)\nDrop: 0\n"), std::string::npos) << out;
    const auto asked = requests(3);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].payload, kt::rec::filterDetailsRequest({1, 0}, 0));
    EXPECT_EQ(run({"-f", "-id", "99"}), "filter not found.\n");
    for (const char* bad : {"2.0", "2.", "x", "0", "-1", "1..2", ".1"})
        EXPECT_EQ(run({"-f", "-id", bad}), "bad filter num format.\n") << bad;
}

TEST_F(ShowFiltersTest, DetailsWithDelayShowRates) {
    MON::FiltDB::clock_ops_t clock{testNow, nullptr};
    MON::FiltDB::SetClock(&clock);
    MON::SetDelaySleep(tickSleep);
    Filter f = filter(3, "c");
    f.record.pkt_in = 100;
    Filter later = f;
    later.record.brief = true;
    later.record.pkt_in = 300;
    daemon.script(kFilters, 3,
                  {A::reply(f.id.bytes() + f.record.bytes()), A::reply(f.id.bytes() + later.record.bytes())});
    ASSERT_TRUE(daemon.start());
    const std::string out = run({"-f", "-id", "3", "-delay", "2"});
    EXPECT_EQ(out.substr(0, 3), "..\n") << out;
    EXPECT_NE(out.find("In packets per second:\t100.00\n"), std::string::npos) << out;
    EXPECT_EQ(g_sleeps, 2u);
    const auto asked = requests(3);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].payload, kt::rec::filterDetailsRequest({2}, 1));
}

TEST_F(ShowFiltersTest, OptionErrors) {
    ASSERT_TRUE(daemon.start());
    const std::string badView = run({"-f", "-view", "foo"});
    EXPECT_NE(badView.find("foo"), std::string::npos) << badView;
    EXPECT_EQ(badView.find("Show details of the Filter"), std::string::npos) << badView;
    // "-tail" is no option of the second form: the option framework takes it
    // for an extra value of "-id" there.
    const std::string both = run({"-f", "-id", "1", "-tail", "3"});
    EXPECT_EQ(both, "\nValue '-tail' unexpected. Option '-id' has one argument\n-id <id>\n\n") << both;
    // A word neither form knows: the brief help of both.
    const std::string help = run({"-f", "-bogus"});
    EXPECT_NE(help.find("Show all filters"), std::string::npos) << help;
    EXPECT_NE(help.find("Show details of the Filter with specified id"), std::string::npos) << help;
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-f", "-filter"}, std::vector<std::string>{"-f", "-filter", "-tail", "1"},
          std::vector<std::string>{"-f", "-orderby"}}) {
        const std::string out = run(words);
        EXPECT_EQ(out.substr(0, 1), "\n") << out;
        EXPECT_EQ(out.find("Show details"), std::string::npos) << out;
    }
    EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(ShowFiltersTest, BadRuleWordsPrintTheRuleHelp) {
    ASSERT_TRUE(daemon.start());
    const std::string out = run({"-f", "-filter", "bogus", "==", "1"});
    EXPECT_EQ(out.rfind("FiltDB validator: ", 0), 0u) << out;
    EXPECT_NE(out.find("\n-filter <filtering rules>\n"), std::string::npos) << out;
    const size_t example = out.find("\nExample:\nsawatch -f -view list -filter ");
    ASSERT_NE(example, std::string::npos) << out;
    const std::string tail = out.substr(example);
    EXPECT_NE(tail.find(" or "), std::string::npos);
    EXPECT_NE(tail.find(" and "), std::string::npos);
    EXPECT_NE(tail.back(), '\n');
    EXPECT_TRUE(daemon.requests().empty());
}

// A details reply too short for its id, or a record that ends early, ends the
// run as a read error.
TEST_F(ShowFiltersTest, MalformedRepliesEndTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string cut = FilterId{1, 0, 0}.bytes() + filter(1, "a").record.bytes();
    cut.resize(cut.size() - 1);
    for (const std::string& reply : {std::string("12345678901"), cut}) {
        EXPECT_EXIT(
            {
                daemon.script(kFilters, 3, {A::reply(reply)});
                if (!daemon.start()) _exit(99);
                run({"-f", "-id", "1"});
                _exit(0);
            },
            testing::ExitedWithCode(23), "");
    }
}

}  // namespace
