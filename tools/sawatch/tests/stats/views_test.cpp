// "-s" and "-algproxy" run in process through the shipped command table
// against the stand-in daemon: the requests each sends and their order, the
// tables, separators and lines printed, what a refused or wrongly sized
// record leaves out, the Russian labels, and how a short reply or a daemon
// that never finishes ends the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "cmdlink/session.h"
#include "consolekit/sessions_pool.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records.h"
#include "kt/fake_records_stats.h"
#include "kt/support.h"
#include "sawatch/monitor_localizer.h"
#include "run_table.h"
#include "sawatch/monitor_main.h"
#include "sawatch/monitor_utils.h"

namespace {

using A = kt::FakeAnswer;
using kt::rec::IkeCounters;
namespace mod = bridge::module;

// Refusal answer shared by the tests that have the daemon turn a request down.
const A kRefused = A::withCode(CommandResponse::Refused);

// Expected output kept in a file. It can hold only what is the same on each run, so the tests
// append startLines(), whose date moves with the clock.
std::string golden(const std::string& name) { return kt::readFile(std::string(GOLDEN_DIR) + "/" + name); }

using statstest::run;
using statstest::runTable;

// One request as the tests compare it. Equality over module and command lets a whole vector be
// checked at once, which pins the number of requests and their order as well.
struct Sent {
    ModuleIdType module;
    long command;
    bool operator==(const Sent& o) const { return module == o.module && command == o.command; }
};
// Makes gtest print a mismatch as 3/5 rather than as raw bytes, and names the case in the death
// test's trace.
std::ostream& operator<<(std::ostream& out, const Sent& s) { return out << s.module << "/" << s.command; }

// The lines of text.
std::vector<std::string> lines(const std::string& text) {
    // A final newline adds no empty last element, but an empty line in the middle is kept:
    // "a\n\nb\n" gives "a", "" and "b".
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// The 29 dashes match the label column that hasRow() pads to, so the bar stands under the bar of
// the rows.
const std::string kSeparator = std::string(29, '-') + "|" + std::string(30, '-');

// Counts whole-line matches only; a longer line that contains the text does not count.
size_t countLines(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (const std::string& l : lines(text)) n += l == line;
    return n;
}
// A line shorter than start compares unequal, and an empty line is fine because position 0 is
// valid in any string.
bool hasLineStarting(const std::string& text, const std::string& start) {
    for (const std::string& l : lines(text))
        if (l.compare(0, start.size(), start) == 0) return true;
    return false;
}
// The printed table's row of label (first column, padded).
bool hasRow(const std::string& text, const std::string& label) {
    // The bar after the padding makes this an exact match of the label. "HA" becomes HA, 27 spaces
    // and the bar, so the line "HA mode: active" is not taken for the HA table's title.
    return hasLineStarting(text, label + std::string(label.size() < 29 ? 29 - label.size() : 0, ' ') + "|");
}

// Holds one complete set of good answers and a daemon to serve them. The language and the pooled
// monitor session outlive a single test, so both are reset on the way in and on the way out.
class StatsViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        MON::LC::setlang(MON::LC::LANG_EN);
        SessionsPool::Instance().CloseSession(SESSION_MONITOR);
        started = static_cast<uint32_t>(time(nullptr)) + 100000;  // later than now: worked 0
        IkeCounters ike;
        ike.u32(IkeCounters::V1_SAS_INIT, 2).u32(IkeCounters::V1_SAS_RESP, 1).u32(IkeCounters::V2_SAS_RESP, 1);
        kt::rec::DispatcherStats disp;
        disp.u64(kt::rec::DispatcherStats::RECEIVED, 1234567).u64(kt::rec::DispatcherStats::IN_DROPPED, 3);
        disp.u64(kt::rec::DispatcherStats::OUT_DROPPED, 2);
        kt::rec::FilterCacheStats cache;
        // With 100 allocated entries, these figures give the byte totals that the "-s all" test
        // expects.
        cache.geometry(4, 1024, 8, 44, 20, 488).u64(kt::rec::FilterCacheStats::ALLOCATED, 100);
        // The order here is free, since answers are registered by module and command. The tests
        // name the modules by number: 3 is IpsecSa, 4 Filters, 2 Ike, 19 Cluster and 9999
        // ProductInfo.
        scripted = {
            {mod::IpsecSa, 5, {A::reply(kt::rec::IPsecCounts().set(1, 0, 0, 1).bytes())}},
            {mod::Filters, 4, {A::reply(kt::rec::FilterCounts().set(1, 4, 0, 3).bytes())}},
            {mod::Ike, 5, {A::reply(ike.bytes())}},
            {mod::IpsecSa, 6, {A::reply(disp.bytes())}},
            {mod::Cluster, 4, {A::reply(kt::rec::ClusterStats().mode(kt::rec::ClusterStats::SINGLE, 0, 0, 0).bytes())}},
            {mod::Filters, 5, {A::reply(cache.bytes())}},
            {mod::Cluster, 3, {A::reply(kt::rec::word(2))}},
            {mod::ProductInfo, 1, {A::reply(kt::rec::word(started))}},
        };
    }
    void TearDown() override {
        // The client side is closed before its daemon is stopped.
        SessionsPool::Instance().CloseSession(SESSION_MONITOR);
        daemon.stop();
        MON::LC::setlang(MON::LC::LANG_EN);
    }
    // Scripts every command, answer replaced where given, and starts.
    void start(const std::vector<std::pair<Sent, std::vector<A>>>& replaced = {}) {
        // Works on a copy of each answer list, so scripted stays good and a test may call this
        // once per case. A replacement takes effect only if its command is among the scripted
        // ones; if a command is given twice, the later entry wins.
        for (auto& s : scripted) {
            std::vector<A> answers = s.answers;
            for (const auto& r : replaced)
                if (r.first == Sent{s.module, s.command}) answers = r.second;
            daemon.script(s.module, s.command, answers);
        }
        ASSERT_TRUE(daemon.start());
    }
    // Also checks that each request used the "Monitor" session and carried no payload. Tests call
    // it right after their first run, so the list covers that run alone.
    std::vector<Sent> sent() const {
        std::vector<Sent> out;
        for (const kt::FakeRequest& q : daemon.requests()) {
            EXPECT_EQ(q.sessionName, "Monitor") << q.module << "/" << q.command;
            EXPECT_EQ(q.payload, "") << q.module << "/" << q.command;
            out.push_back(Sent{q.module, q.command});
        }
        return out;
    }
    // The date goes through the program's own formatter, so the tests pin where it stands, not how
    // it is written. The zero seconds rely on started lying in the future.
    std::string startLines() const {
        MON::fmt_t f;
        return std::string("\ntunneld started at: ") + f.format_time_string(started) + "\n       worked: 0 seconds\n";
    }

    struct Script {
        ModuleIdType module;
        long command;
        std::vector<A> answers;
    };
    std::vector<Script> scripted;
    uint32_t started = 0;
    kt::FakeDaemon daemon;
};

TEST_F(StatsViewTest, DefaultRunSendsItsRequestsInOrderAndPrintsTheIPsecTable) {
    start();
    // Starts at a value no test expects, so a later 0 must have been stored by the run.
    int status = -5;
    const std::string out = run({"-s"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sent(), (std::vector<Sent>{{3, 5}, {4, 4}, {2, 5}, {3, 6}, {19, 3}, {9999, 1}}));
    EXPECT_EQ(out, golden("stats_default.txt") + startLines());
    // "-s ipsec" is the same command.
    EXPECT_EQ(run({"-s", "ipsec"}), out);
}

TEST_F(StatsViewTest, SelectionsPrintTheirTablesWithSeparatorsBetween) {
    start();
    const std::string ike = run({"-s", "ike"});
    // The default list without 3/6, the dispatcher record. Module 2 is asked once: the same IKE
    // record serves both the summary and the table.
    EXPECT_EQ(sent(), (std::vector<Sent>{{3, 5}, {4, 4}, {2, 5}, {19, 3}, {9999, 1}}));
    EXPECT_EQ(ike, golden("stats_ike.txt") + startLines());
    const std::string ike2 = run({"-s", "ike2"});
    EXPECT_EQ(countLines(ike2, kSeparator), 1u) << ike2;  // the header's only
    EXPECT_FALSE(hasRow(ike2, "IKEv1"));
    EXPECT_TRUE(hasRow(ike2, "IKEv2"));
    // The selection name is matched without regard to case.
    EXPECT_EQ(run({"-s", "IKE1"}), run({"-s", "ike1"}));
    const std::string all = run({"-s", "all"});
    // One separator under the header and four between the five tables.
    EXPECT_EQ(countLines(all, kSeparator), 1u + 4u) << all;
    for (const char* title : {"IPsec", "IKEv1", "IKEv2", "HA", "FiltDB Cache"})
        EXPECT_TRUE(hasRow(all, title)) << title;
    // Maximum: 4 * 1024 * 8 = 32768 entries of 44 bytes are 1441792, plus 4096 * 20 = 81920, plus
    // 488, gives 1524200. Allocated: 100 * 44 = 4400 plus the same 81920 and 488 gives 86808. The
    // label is cut to 29 characters, the last being the tilde.
    EXPECT_NE(all.find("\nHash table size (bytes max/a~|4 * 1024 * 8 (1524200/86808)\n"), std::string::npos) << all;
    // The cluster's single-mode times of 0 leave their rows out, the count stays.
    EXPECT_FALSE(hasRow(all, "Single start at"));
    EXPECT_TRUE(hasRow(all, "Single start count"));
    EXPECT_EQ(all.find("FiltDB:\talt: 1, main: 4, dynamic: 0, deleted: 3\n") != std::string::npos, true) << all;
}

TEST_F(StatsViewTest, RecordsOfTheWrongSizeOrRefusedAreLeftOutWithoutAMessage) {
    // Rows are table titles, lines are the summaries. A bad IKE record removes both kinds, because
    // both are built from it.
    struct Case {
        const char* name;
        Sent command;
        std::vector<A> answers;
        std::vector<const char*> absentRows;
        std::vector<const char*> absentLines;  // line starts
    };
    // A full record is 436 bytes, so the 435 and 437 cases lie one byte to either side of it.
    const std::string ike = IkeCounters().u32(IkeCounters::V1_SAS_INIT, 2).bytes();
    const std::string ha = kt::rec::ClusterStats().bytes();
    const Case cases[] = {
        {"IKE 435", {2, 5}, {A::reply(ike.substr(0, 435))}, {"IKEv1", "IKEv2"}, {"IKEv1:", "IKEv2:"}},
        {"IKE 437", {2, 5}, {A::reply(ike + '\0')}, {"IKEv1", "IKEv2"}, {"IKEv1:", "IKEv2:"}},
        {"HA 520", {19, 4}, {A::reply(ha + std::string(4, '\0'))}, {"HA"}, {}},
        {"IPsec counts refused", {3, 5}, {kRefused}, {}, {"IPsec:"}},
        {"filter counts 15", {4, 4}, {A::reply(std::string(15, '\1'))}, {}, {"FiltDB:"}},
        {"hash cache 121", {4, 5}, {A::reply(std::string(121, '\0'))}, {"FiltDB Cache"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pooled session belongs to the previous case's daemon, so it is dropped before the
        // next one starts.
        daemon.stop();
        SessionsPool::Instance().CloseSession(SESSION_MONITOR);
        start({{c.command, c.answers}});
        int status = -5;
        const std::string out = run({"-s", "all"}, &status);
        EXPECT_EQ(status, 0);
        // Every table still tried keeps its separator.
        EXPECT_EQ(countLines(out, kSeparator), 5u) << out;
        for (const char* row : c.absentRows) EXPECT_FALSE(hasRow(out, row)) << row << "\n" << out;
        for (const char* line : c.absentLines) EXPECT_FALSE(hasLineStarting(out, line)) << line << "\n" << out;
        // The mode line comes after the summaries, so its presence shows that the run went on past
        // the bad record.
        EXPECT_TRUE(hasLineStarting(out, "HA mode: active"));
    }
}

TEST_F(StatsViewTest, RefusedDispatcherStillSeparatesTheIkeTable) {
    start({{{3, 6}, {kRefused}}});
    const std::string out = run({"-s", "all"});
    const std::vector<std::string> l = lines(out);
    // The header, its separator, then at once the separator before IKEv1.
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[1], kSeparator);
    EXPECT_EQ(l[2], kSeparator);
    // The trailing space tells the padded table title from the summary line, which starts with
    // "IKEv1:".
    EXPECT_EQ(l[3].compare(0, 6, "IKEv1 "), 0) << out;
}

TEST_F(StatsViewTest, ModeAndStartTimeLines) {
    struct Case {
        const char* name;
        std::vector<std::pair<Sent, std::vector<A>>> answers;
        std::string tail;  // what follows the summaries
    };
    const std::string times = startLines();
    // Mode 2, the scripted answer, is active; 3 has no name and leaves the text empty. Bytes after
    // the word are ignored, unlike in the counter records, which must have their exact size.
    const Case cases[] = {
        {"mode 3", {{{19, 3}, {A::reply(kt::rec::word(3))}}}, "\nHA mode: \n" + times},
        {"mode 0 with more bytes", {{{19, 3}, {A::reply(kt::rec::word(0) + "xx")}}}, "\nHA mode: single\n" + times},
        {"mode 1", {{{19, 3}, {A::reply(kt::rec::word(1))}}}, "\nHA mode: passive\n" + times},
        {"mode refused", {{{19, 3}, {kRefused}}}, times},
        {"start refused", {{{9999, 1}, {kRefused}}}, "\nHA mode: active\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.stop();
        SessionsPool::Instance().CloseSession(SESSION_MONITOR);
        start(c.answers);
        const std::string out = run({"-s"});
        const std::string summaryEnd = "deleted: 3\n";
        const size_t at = out.find(summaryEnd);
        ASSERT_NE(at, std::string::npos) << out;
        // Compares everything to the end of the output, so nothing may follow the expected tail.
        EXPECT_EQ(out.substr(at + summaryEnd.size()), c.tail);
    }
}

TEST_F(StatsViewTest, StartTimeOfZeroPrintsNoDate) {
    start({{{9999, 1}, {A::reply(kt::rec::word(0))}}});
    const std::string out = run({"-s"});
    EXPECT_NE(out.find("\ntunneld started at: \n       worked: "), std::string::npos) << out;
    // Counted from 1970: days.
    EXPECT_NE(out.find(" days "), std::string::npos) << out;
}

// Lengths here are UTF-8 bytes, two to a Cyrillic letter. The heading's 8 letters make 16. The cut
// label is the Latin C (1), seven letters (14), " IKE SA: " (9), two letters (4) and the tilde
// (1): 29 in all.
TEST_F(StatsViewTest, RussianLabels) {
    start();
    MON::LC::setlang(MON::LC::LANG_RU);
    const std::string out = run({"-s", "all"});
    EXPECT_EQ(out.compare(0, 16, "параметр"), 0) << out;
    EXPECT_NE(out.find("HA режим: активный\n"), std::string::npos);
    EXPECT_NE(out.find("tunneld стартовал в: "), std::string::npos);
    // The unit word stays English in the Russian output.
    EXPECT_NE(out.find("       проработал: 0 seconds\n"), std::string::npos);
    EXPECT_NE(out.find("FiltDB Кэш"), std::string::npos);
    // The Latin C, and the column cut by bytes.
    EXPECT_NE(out.find("\nC\xd0\xbe\xd0\xb7дание IKE SA: по~|"), std::string::npos) << out;
    EXPECT_EQ(out.find("Create IKE SA"), std::string::npos);
    EXPECT_EQ(out.find("Packets (bytes)"), std::string::npos);
}

// Short mode and start-time replies end the run as a bridge read error.
TEST_F(StatsViewTest, ShortWordRepliesEndTheRunAsAReadError) {
    // The threadsafe style starts the test binary again for each death check and repeats the test
    // up to it, so the child has a fixture and daemon of its own rather than a forked copy of a
    // threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Sent which : {Sent{19, 3}, Sent{9999, 1}}) {
        SCOPED_TRACE(testing::Message() << which);
        // No session needs closing here, since the runs take place in child processes and leave
        // this process's pool untouched.
        daemon.stop();
        start({{which, {A::reply("\1\0\0")}}});
        // Only the child's stderr is matched, so dup2 sends stdout there too, and the closing $
        // then requires the error line to be the last thing printed. The handlers are installed
        // inside the child, which leaves the other tests' process as it was.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                MON::InstallBridgeHandlers();
                _exit(runTable({"-s"}) & 255);
            },
            ::testing::ExitedWithCode(23), "tunneld command bridge read/write error\n$");
    }
}

}  // namespace
