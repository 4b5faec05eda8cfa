// GET and GETNEXT of the extension object against stand-ins of the daemon's
// listeners of modules 15 to 18 on a real bridge server.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cmdlink/client.h"
#include "fake_listeners.h"
#include "netsnmp_value.h"
#include "snmp/mibhook.h"
#include "snmp/snmpmap.h"

namespace {

using fake::Sent;
using fake::u32;

const ModuleIdType kStatus = bridge::module::SnmpStatus;
const ModuleIdType kIke = bridge::module::SnmpIke;
const ModuleIdType kFilters = bridge::module::SnmpFilters;
const ModuleIdType kIpsec = bridge::module::SnmpIpsecSa;
// The same number as kBeforeFirstRow in the extension. In an expected command it shows that a
// column was entered from its start, not continued from a row.
const uint32_t kFirst = 0xFFFFFFFFu;

// The root's arcs followed by those of `below` ("1.1.0").
TIDnotion Oid(const std::string& below) {
    // ParseIDNotion appends to what it is given, so starting from the root yields the full
    // identifier, and an empty text yields the root itself.
    TIDnotion oid = MIBhook::Hive();
    // The helper returns a value, which rules out the ASSERT macros; ADD_FAILURE marks the test as
    // failed and lets it go on.
    if (TMapString::ParseIDNotion(below, oid) != 0) ADD_FAILURE() << "not an identifier: " << below;
    return oid;
}

// The inverse of Oid: the root followed by 1, 2, 0 gives "1.2.0", and the root alone gives an
// empty text. A differing arc within the root's length gives a phrase that matches no expected
// name.
std::string Below(const TIDnotion& oid) {
    TIDnotion root = MIBhook::Hive();
    std::string out;
    for (size_t i = 0; i < oid.size(); ++i) {
        if (i < root.size() && oid[i] == root[i]) continue;
        if (i < root.size()) return "outside the root";
        out += (out.empty() ? "" : ".") + std::to_string(oid[i]);
    }
    return out;
}

// Runs the extension object as the agent's handler does: fill a TSnmpData, use it, release it. The
// tests compare the returned status and name, and also the exact commands that reached the
// listeners.
class Engine : public fake::Daemon {
protected:
    int Get(const std::string& below, snmpvalue::Value* value = nullptr) {
        TSnmpData data;
        int status = hook.ProcessGET(Oid(below), data);
        // Rendered before the release below, which empties data.
        if (value != nullptr) *value = snmpvalue::Render(data);
        data.internalDeleteValue();
        return status;
    }
    // GETNEXT of `below`; the answer's name (below the root) in `name`.
    int Next(const std::string& below, std::string& name, snmpvalue::Value* value = nullptr) {
        // The word has to be caught here: ParseIDNotion would read it as a token without digits
        // and append an arc 0.
        TIDnotion oid = below == "root" ? MIBhook::Hive() : Oid(below);
        TSnmpData data;
        int status = hook.ProcessGET_NEXT(oid, data);
        // The query renames oid in place, for a scalar even before its command is sent, so the
        // name means something only when the status is 0.
        name = Below(oid);
        if (value != nullptr) *value = snmpvalue::Render(data);
        data.internalDeleteValue();
        return status;
    }
    // GETNEXT of `below` among the objects of `row` alone, the range the
    // agent gives the registration of that row: from the row up to the
    // row's last arc and one.
    int NextWithin(const std::string& row, const std::string& below, std::string& name) {
        TIDnotion oid = Oid(below), from = Oid(row), to = from;
        // The upper end is exclusive. The row 1.2.0 gets the range 1.2.0 to 1.2.1, and the column
        // 2.1.2.1.1.1 ends at 2.1.2.1.1.2, which is the next column and stays out.
        ++to.back();
        TSnmpData data;
        int status = hook.ProcessGET_NEXT(oid, data, from, to);
        name = Below(oid);
        data.internalDeleteValue();
        return status;
    }

    // Building it only fills the map; the session is opened by the first query that has a command
    // to send. It is destroyed before the base class part, and its destructor closes the session.
    MIBhook hook;
};

TEST_F(Engine, GetOfAScalarSendsItsCommandEmptyAndAnswersTheValue) {
    snmpvalue::Value value;
    ASSERT_EQ(0, Get("1.1.0", &value));
    // Take also empties the log, so each comparison covers just the commands sent since the one
    // before.
    EXPECT_EQ(log.Take(), (std::vector<Sent>{{kStatus, 21, ""}}));
    EXPECT_EQ(ASN_OCTET_STR, value.type);
    EXPECT_EQ(std::string("KORMINE", 8), value.bytes) << "the name goes out with its zero byte";

    // A scalar answers for any identifier below it.
    snmpvalue::Value below;
    ASSERT_EQ(0, Get("1.1.0.5", &below));
    EXPECT_EQ(value.bytes, below.bytes);
    EXPECT_EQ(log.Take(), (std::vector<Sent>{{kStatus, 21, ""}}));

    ASSERT_EQ(0, Get("2.60.5.1.1.0", &value));
    EXPECT_EQ(log.Take(), (std::vector<Sent>{{kIke, 19, ""}}));
    EXPECT_EQ(ASN_COUNTER, value.type);
}

TEST_F(Engine, GetThatNoRowAnswersIsNoSuchObjectAndSendsNothing) {
    // Three of these, "1.1", the root itself and "0", sort before the first row 1.1.0, so the
    // lookup finds none. The others find a row that is no prefix of them: 1.8.0 finds 1.7.0,
    // 2.1.1.7.0 finds 2.1.1.6.0, and 3.0 finds the very last row.
    for (const char* below : {"1.1", "3.0", "", "1.8.0", "2.1.1.7.0", "0"}) {
        EXPECT_EQ(snmpstatus::NoSuchObject, Get(below)) << below;
    }
    EXPECT_TRUE(log.Take().empty());
}

TEST_F(Engine, GetOfATableCellSendsTheColumnWithoutIndexAndFails) {
    // The column 2.1.2.1.1.1 is a prefix of the request, so ProcessGET picks it and GetRow sends
    // its command with an empty payload; the row index 7 does not reach the listener.
    EXPECT_EQ(snmpstatus::Failure, Get("2.1.2.1.1.1.7"));
    EXPECT_EQ(log.Take(), (std::vector<Sent>{{kFilters, 31, ""}}));
}

TEST_F(Engine, GetNextOfScalarsAnswersTheFollowingRow) {
    struct Case {
        const char* from;
        const char* name;
        Sent sent;
    };
    // The cases cross the borders between runs of the object table. The arcs 7 and 8 under 2.1.1
    // have no rows, yet the commands run on without a gap: arc 6 has command 5 and arc 9 has
    // command 6. The last case passes from one module to another.
    const Case cases[] = {
        {"root", "1.1.0", {kStatus, 21, ""}},         {"1", "1.1.0", {kStatus, 21, ""}},
        {"1.1.0", "1.2.0", {kStatus, 22, ""}},        {"1.7.0", "2.1.1.1.0", {kStatus, 0, ""}},
        {"2.1.1.6.0", "2.1.1.9.0", {kStatus, 6, ""}}, {"2.1.2.7.0", "2.1.3.3.0", {kIpsec, 300, ""}},
    };
    for (const Case& c : cases) {
        std::string name;
        EXPECT_EQ(0, Next(c.from, name)) << c.from;
        EXPECT_EQ(c.name, name) << c.from;
        EXPECT_EQ(log.Take(), (std::vector<Sent>{c.sent})) << c.from;
    }
}

TEST_F(Engine, GetNextWalksAColumnByTheListenersIndices) {
    filters.SetRows({4, 9});
    std::string name;
    snmpvalue::Value value;
    // 2.1.1.23.0 is the last scalar before the filter table, so the row after it is a column and
    // is asked for its first index.
    ASSERT_EQ(0, Next("2.1.1.23.0", name, &value));
    EXPECT_EQ("2.1.2.1.1.1.4", name);
    EXPECT_EQ(log.Take(), (std::vector<Sent>{{kFilters, 31, u32(kFirst)}}));
    EXPECT_EQ(ASN_COUNTER, value.type);

    ASSERT_EQ(0, Next("2.1.2.1.1.1.4", name));
    EXPECT_EQ("2.1.2.1.1.1.9", name);
    // The arc below the column, 4, is sent as it stands, and the listener finds the row after it.
    EXPECT_EQ(log.Take(), (std::vector<Sent>{{kFilters, 31, u32(4)}}));

    // A longer identifier before the column is not under it.
    ASSERT_EQ(0, Next("2.1.2.1.1.0.9.9", name));
    EXPECT_EQ("2.1.2.1.1.1.4", name);
    EXPECT_EQ(log.Take(), (std::vector<Sent>{{kFilters, 31, u32(kFirst)}}));

    // After the last row the next column starts again from its first.
    ASSERT_EQ(0, Next("2.1.2.1.1.1.9", name, &value));
    EXPECT_EQ("2.1.2.1.1.2.4", name);
    // Two commands for one request: the first column reports its end after 9, and the search moves
    // on to the second.
    EXPECT_EQ(log.Take(), (std::vector<Sent>{{kFilters, 31, u32(9)}, {kFilters, 32, u32(kFirst)}}));
    EXPECT_EQ(ASN_OCTET_STR, value.type);
}

TEST_F(Engine, GetNextFromAnyIdentifierAnswersTheNextObjectThatExists) {
    // Filter columns 1 and 2 hold the rows 4 and 9; the IPsec SA table the row 6.
    filters.SetRows({4, 9});
    // The table's row index is 6 and so is one of its columns, hence names such as 2.1.3.10.1.6.6:
    // column 6, row 6.
    ipsec.SetRows({6});
    struct Case {
        const char* what;
        const char* from;
        const char* name;
        std::vector<Sent> sent;
    };
    // Each case lists the commands in the order sent; where there are two, the first column had no
    // further row. For "between columns", 2.1.3.10.1.2 finds column 1, which is not its prefix, so
    // the next row of the map, column 6 with command 279 + 5 = 284, is asked from its start.
    const Case cases[] = {
        {"a column", "2.1.2.1.1.1", "2.1.2.1.1.1.4", {{kFilters, 31, u32(kFirst)}}},
        {"before a column's first row", "2.1.2.1.1.1.0", "2.1.2.1.1.1.4", {{kFilters, 31, u32(0)}}},
        {"a row", "2.1.2.1.1.1.4", "2.1.2.1.1.1.9", {{kFilters, 31, u32(4)}}},
        {"between rows", "2.1.2.1.1.1.5", "2.1.2.1.1.1.9", {{kFilters, 31, u32(5)}}},
        {"below a row", "2.1.2.1.1.1.4.2", "2.1.2.1.1.1.9", {{kFilters, 31, u32(4)}}},
        {"three arcs below a row", "2.1.2.1.1.1.4.9.9", "2.1.2.1.1.1.9", {{kFilters, 31, u32(4)}}},
        {"below a row that does not exist", "2.1.2.1.1.1.3.7", "2.1.2.1.1.1.4", {{kFilters, 31, u32(3)}}},
        {"below the last row",
         "2.1.2.1.1.1.9.1",
         "2.1.2.1.1.2.4",
         {{kFilters, 31, u32(9)}, {kFilters, 32, u32(kFirst)}}},
        {"past the last row",
         "2.1.2.1.1.1.10",
         "2.1.2.1.1.2.4",
         {{kFilters, 31, u32(10)}, {kFilters, 32, u32(kFirst)}}},
        {"below the greatest index", "2.1.2.1.1.1.4294967295.3", "2.1.2.1.1.2.4", {{kFilters, 32, u32(kFirst)}}},
        {"between columns", "2.1.3.10.1.2", "2.1.3.10.1.6.6", {{kIpsec, 284, u32(kFirst)}}},
        {"below the only row of a column",
         "2.1.3.10.1.6.6.0",
         "2.1.3.10.1.7.6",
         {{kIpsec, 284, u32(6)}, {kIpsec, 285, u32(kFirst)}}},
        {"past a table's last column", "2.1.2.1.1.9", "2.1.2.5.0", {{kFilters, 39, ""}}},
        {"past a table", "2.1.2.1.2", "2.1.2.5.0", {{kFilters, 39, ""}}},
        {"below a scalar", "1.1.0.5", "1.2.0", {{kStatus, 22, ""}}},
        {"between scalars", "1.1.1", "1.2.0", {{kStatus, 22, ""}}},
        {"before a scalar", "1.2", "1.2.0", {{kStatus, 22, ""}}},
        {"in a gap of scalars", "2.1.1.7.0", "2.1.1.9.0", {{kStatus, 6, ""}}},
    };
    for (const Case& c : cases) {
        std::string name;
        EXPECT_EQ(0, Next(c.from, name)) << c.what;
        EXPECT_EQ(c.name, name) << c.what;
        EXPECT_EQ(log.Take(), c.sent) << c.what;
    }
    // Past every row nothing is asked.
    for (const char* from : {"2.61", "3", "4294967295"}) {
        // The lookup lands on the map's last row, which is no prefix of these requests, and there
        // is no row after it.
        std::string name;
        EXPECT_EQ(snmpstatus::NoSuchObject, Next(from, name)) << from;
    }
    EXPECT_TRUE(log.Take().empty());
}

TEST_F(Engine, GetNextWithinOneRowAnswersFromThatRowAlone) {
    filters.SetRows({4, 9});
    struct Case {
        const char* what;
        const char* row;
        const char* from;
        int status;
        const char* name;  // on status 0
        std::vector<Sent> sent;
    };
    // The range decides what may be asked. A request before the row starts at the row, so the last
    // row of the column before costs no command to that column. A scalar asked from itself or
    // below has nothing left in its range, and no command is sent. Column 58 has command 155 + 15
    // = 170.
    const Case cases[] = {
        {"a scalar from before it", "1.2.0", "1.1.0", 0, "1.2.0", {{kStatus, 22, ""}}},
        {"a scalar from itself", "1.2.0", "1.2.0", snmpstatus::NoSuchObject, "", {}},
        {"a scalar from below it", "1.2.0", "1.2.0.5", snmpstatus::NoSuchObject, "", {}},
        {"a column from before it", "2.1.2.1.1.1", "2.1.1.23.0", 0, "2.1.2.1.1.1.4", {{kFilters, 31, u32(kFirst)}}},
        {"a column from below a row", "2.1.2.1.1.1", "2.1.2.1.1.1.4.2", 0, "2.1.2.1.1.1.9", {{kFilters, 31, u32(4)}}},
        {"a column from its last row",
         "2.1.2.1.1.1",
         "2.1.2.1.1.1.9",
         snmpstatus::NoSuchObject,
         "",
         {{kFilters, 31, u32(9)}}},
        {"a column from the last row of the column before",
         "2.1.2.1.1.2",
         "2.1.2.1.1.1.9",
         0,
         "2.1.2.1.1.2.4",
         {{kFilters, 32, u32(kFirst)}}},
        {"an empty column",
         "2.60.5.18.1.58",
         "2.60.5.18.1.57.3",
         snmpstatus::NoSuchObject,
         "",
         {{kIke, 170, u32(kFirst)}}},
    };
    for (const Case& c : cases) {
        std::string name;
        EXPECT_EQ(c.status, NextWithin(c.row, c.from, name)) << c.what;
        // Without an answer the request keeps its own name, so there is nothing to compare.
        if (c.status == 0) {
            EXPECT_EQ(c.name, name) << c.what;
        }
        EXPECT_EQ(log.Take(), c.sent) << c.what;
    }
}

TEST_F(Engine, GetNextOfTheGreatestRowIndexMovesPastTheColumn) {
    // The listener would answer its first row again for this index: a name
    // below the request, which stops a walk.
    filters.SetRows({4});
    std::string name;
    // 4294967295 equals the marker for the first row, so command 31 is not sent at all and the
    // search goes on with column 2.
    ASSERT_EQ(0, Next("2.1.2.1.1.1.4294967295", name));
    EXPECT_EQ("2.1.2.1.1.2.4", name);
    EXPECT_EQ(log.Take(), (std::vector<Sent>{{kFilters, 32, u32(kFirst)}}));

    // The last column of a table falls through to the scalar after it.
    ASSERT_EQ(0, Next("2.1.2.1.1.8.4294967295", name));
    EXPECT_EQ("2.1.2.5.0", name);
    EXPECT_EQ(log.Take(), (std::vector<Sent>{{kFilters, 39, ""}}));

    // And the last row of all is the end.
    EXPECT_EQ(snmpstatus::NoSuchObject, Next("2.60.5.18.1.58.4294967295", name));
    EXPECT_TRUE(log.Take().empty());
}

TEST_F(Engine, GetNextOfARowIndexThatDoesNotRiseMovesPastTheColumn) {
    // The filters were renumbered between two requests of a walk.
    filters.SetAnswer([](long command, const std::string& in, std::string& out) {
        // Command 31 answers row 2 to a first request and row 3 to any other, whatever index was
        // sent; the other commands answer row 4.
        out = command == 31 ? fake::rowReply(in == u32(kFirst) ? 2 : 3, fake::u32(7)) : fake::rowReply(4, "f\0");
        return true;
    });
    std::string name;
    // Asked after 3 the listener answers 3, and asked after 4 it answers 3 again. Neither is
    // greater than the request, so both count as the end of the column.
    for (uint32_t start : {3u, 4u}) {
        ASSERT_EQ(0, Next("2.1.2.1.1.1." + std::to_string(start), name));
        EXPECT_EQ("2.1.2.1.1.2.4", name) << start;
        EXPECT_EQ(log.Take(), (std::vector<Sent>{{kFilters, 31, u32(start)}, {kFilters, 32, u32(kFirst)}})) << start;
    }
    // From 2 the same answer, 3, does rise and is accepted as the next row.
    ASSERT_EQ(0, Next("2.1.2.1.1.1.2", name));
    EXPECT_EQ("2.1.2.1.1.1.3", name);
}

TEST_F(Engine, GetNextOverAnEmptyTableAsksEachColumnThenTheNextScalar) {
    std::string name;
    ASSERT_EQ(0, Next("2.1.1.23.0", name));
    EXPECT_EQ("2.1.2.5.0", name);
    std::vector<Sent> want;
    // The eight columns of the filter table have the commands 31 to 38. Each one reports its end
    // at once, so a single request passes through all of them before it reaches the scalar behind
    // the table.
    for (long command = 31; command <= 38; ++command) want.push_back({kFilters, command, u32(kFirst)});
    want.push_back({kFilters, 39, ""});
    EXPECT_EQ(log.Take(), want);
}

TEST_F(Engine, GetNextAtTheEndOfTheLastColumnIsNoSuchObject) {
    // Row 0 is an ordinary index; only 0xFFFFFFFF has a special meaning.
    ike.SetRows({0, 1});
    std::string name;
    ASSERT_EQ(0, Next("2.60.5.18.1.58.0", name));
    EXPECT_EQ("2.60.5.18.1.58.1", name);
    // Drops the command of the first step so that the next comparison sees only the second.
    log.Take();
    EXPECT_EQ(snmpstatus::NoSuchObject, Next("2.60.5.18.1.58.1", name));
    EXPECT_EQ(log.Take(), (std::vector<Sent>{{kIke, 170, u32(1)}}));
    EXPECT_EQ(snmpstatus::NoSuchObject, Next("2.60.5.19", name));
}

TEST_F(Engine, ColumnRepliesAreCheckedBeforeTheirFieldsAreRead) {
    struct Case {
        const char* what;
        std::string reply;
        int status;
        const char* name;  // on status 0
    };
    // A row needs 9 bytes before its value, so 5 and 8 bytes with end flag 0 are too short. A
    // length of 5 with 4 bytes left is refused, as is the greatest length. "ab" passes as a column
    // reply and fails only when the counter is decoded. The flag ends a column only when it is 1,
    // and then 5 bytes are enough.
    const Case cases[] = {
        {"4 bytes", u32(3), snmpstatus::Failure, ""},
        {"5 bytes, end flag 0", u32(3) + std::string(1, '\0'), snmpstatus::Failure, ""},
        {"8 bytes, end flag 0", u32(3) + std::string(1, '\0') + "abc", snmpstatus::Failure, ""},
        {"length past the bytes", u32(3) + std::string(1, '\0') + u32(5) + "abcd", snmpstatus::Failure, ""},
        {"length of 2^32 - 1", u32(3) + std::string(1, '\0') + u32(0xFFFFFFFFu) + "abcd", snmpstatus::Failure, ""},
        {"value too short for a counter", fake::rowReply(3, "ab"), snmpstatus::Failure, ""},
        {"end flag 2 is a row", fake::rowReply(3, "abcd", 2), 0, "2.1.3.10.1.1.3"},
        {"5 bytes, end flag 1 ends the column", u32(3) + std::string(1, '\1'), 0, "2.1.3.10.1.6.5"},
    };
    for (const Case& c : cases) {
        ipsec.SetAnswer([&c](long command, const std::string&, std::string& out) {
            // Command 279 is column 1 and gets the reply under test. When that reply ends the
            // column, the next one asked is column 6, whose row 5 gives the name 2.1.3.10.1.6.5.
            out = command == 279 ? c.reply : fake::rowReply(5, "\x0a\x00\x00\x01");
            return true;
        });
        std::string name;
        EXPECT_EQ(c.status, Next("2.1.3.6.0", name)) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(c.name, name) << c.what;
        }
        log.Take();
    }
}

TEST_F(Engine, ARefusedCommandFailsAndKeepsTheSession) {
    status.SetAnswer([](long, const std::string&, std::string&) { return false; });
    // Counted before the first query, when the extension object has no session yet, so its own
    // connection shows up as one more.
    int opened = bridge::server::RunningConnectionThreads();
    EXPECT_EQ(snmpstatus::Failure, Get("1.1.0"));
    EXPECT_EQ(snmpstatus::Failure, Get("1.2.0"));
    // Both commands reached the listener: a refusal does not make the session unhealthy, so the
    // second query uses it again.
    EXPECT_EQ(2u, log.Take().size());
    EXPECT_EQ(opened + 1, bridge::server::RunningConnectionThreads()) << "one session for both queries";
}

std::atomic<int> g_connectFailures{0};
void countConnectFailure() { ++g_connectFailures; }

TEST_F(Engine, WithTheDaemonStoppedEveryQueryFailsAndTriesANewSession) {
    // Opens the session, so that there is one to break when the server stops.
    ASSERT_EQ(0, Get("1.1.0"));
    StopServer();
    CommandSender::Instance().SetCallbacks(countConnectFailure, nullptr, nullptr, nullptr);
    std::string name;
    // The first query finds the old session broken; every one after it
    // tries to connect again.
    EXPECT_EQ(snmpstatus::Failure, Get("1.1.0"));
    // Read only after the first failing query, so that the count below does not depend on whether
    // that one tried to connect.
    int before = g_connectFailures;
    EXPECT_EQ(snmpstatus::Failure, Get("1.1.0"));
    EXPECT_EQ(snmpstatus::Failure, Next("root", name));
    EXPECT_EQ(snmpstatus::Failure, Next("2.1.1.23.0", name));
    // One attempt for each of the three queries, which cover the three ways in: GET, GETNEXT of a
    // scalar and GETNEXT of a column.
    EXPECT_EQ(before + 3, g_connectFailures.load());
    // The sender is a single shared instance, so the callback would otherwise stay set for the
    // tests that follow.
    CommandSender::Instance().SetCallbacks(nullptr, nullptr, nullptr, nullptr);

    StartServer();
    snmpvalue::Value value;
    // The same extension object recovers by itself, since each query that has a command to send
    // checks its session and opens a new one when needed.
    ASSERT_EQ(0, Get("1.1.0", &value)) << "the first query after the restart answers";
    EXPECT_EQ(std::string("KORMINE", 8), value.bytes);
}

}  // namespace
