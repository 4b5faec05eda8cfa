// The published objects: the 209 rows under the enterprise root, run by run
// as the object table lists them, with its gaps.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "journal/snmp_enterprise.h"
#include "snmp/snmpmap.h"

namespace {

// One run of the object table, as written there: first and last identifier
// below the root, value type, module, first and last command, kind, rows.
struct ObjectRun {
    const char* first;
    const char* last;
    unsigned type;
    unsigned module;
    // Commands rise by one along with the identifiers, so the row at offset i of a run has
    // firstCommand + i.
    long firstCommand;
    long lastCommand;
    // True for a column, whose identifier ends in the column's arc and takes a row index after it;
    // false for a scalar, whose identifier already ends in 0.
    bool column;
    size_t rows;
};

// The runs must stay in ascending identifier order, because the test walks the map once beside
// them. Gaps differ: commands run straight on from 5 to 6 across the missing 2.1.1.7.0 and
// 2.1.1.8.0, but below 2.1.3.10.1 they skip with the arcs, so arc 1 is 279 and arc 6 is 284.
const ObjectRun kRuns[] = {
    {"1.1.0", "1.1.0", 2, 15, 21, 21, false, 1},
    {"1.2.0", "1.7.0", 1, 15, 22, 27, false, 6},
    {"2.1.1.1.0", "2.1.1.6.0", 13, 15, 0, 5, false, 6},
    {"2.1.1.9.0", "2.1.1.23.0", 13, 15, 6, 20, false, 15},
    {"2.1.2.1.1.1", "2.1.2.1.1.1", 7, 17, 31, 31, true, 1},
    {"2.1.2.1.1.2", "2.1.2.1.1.2", 2, 17, 32, 32, true, 1},
    {"2.1.2.1.1.3", "2.1.2.1.1.8", 13, 17, 33, 38, true, 6},
    {"2.1.2.5.0", "2.1.2.7.0", 7, 17, 39, 41, false, 3},
    {"2.1.3.3.0", "2.1.3.6.0", 7, 18, 300, 303, false, 4},
    {"2.1.3.10.1.1", "2.1.3.10.1.1", 7, 18, 279, 279, true, 1},
    {"2.1.3.10.1.6", "2.1.3.10.1.6", 6, 18, 284, 284, true, 1},
    {"2.1.3.10.1.7", "2.1.3.10.1.7", 1, 18, 285, 285, true, 1},
    {"2.1.3.10.1.8", "2.1.3.10.1.9", 2, 18, 286, 287, true, 2},
    {"2.1.3.10.1.11", "2.1.3.10.1.18", 13, 18, 289, 296, true, 8},
    {"2.1.3.10.1.21", "2.1.3.10.1.21", 13, 18, 299, 299, true, 1},
    {"2.60.5.1.1.0", "2.60.5.1.39.0", 7, 16, 19, 57, false, 39},
    {"2.60.5.2.1.0", "2.60.5.2.55.0", 7, 16, 58, 112, false, 55},
    {"2.60.5.18.1.1", "2.60.5.18.1.1", 7, 16, 113, 113, true, 1},
    {"2.60.5.18.1.2", "2.60.5.18.1.2", 2, 16, 114, 114, true, 1},
    {"2.60.5.18.1.3", "2.60.5.18.1.4", 1, 16, 115, 116, true, 2},
    {"2.60.5.18.1.5", "2.60.5.18.1.5", 8, 16, 117, 117, true, 1},
    {"2.60.5.18.1.6", "2.60.5.18.1.9", 1, 16, 118, 121, true, 4},
    {"2.60.5.18.1.10", "2.60.5.18.1.10", 10, 16, 122, 122, true, 1},
    {"2.60.5.18.1.11", "2.60.5.18.1.13", 2, 16, 123, 125, true, 3},
    {"2.60.5.18.1.14", "2.60.5.18.1.15", 6, 16, 126, 127, true, 2},
    {"2.60.5.18.1.16", "2.60.5.18.1.17", 8, 16, 128, 129, true, 2},
    {"2.60.5.18.1.18", "2.60.5.18.1.24", 1, 16, 130, 136, true, 7},
    {"2.60.5.18.1.25", "2.60.5.18.1.25", 6, 16, 137, 137, true, 1},
    {"2.60.5.18.1.26", "2.60.5.18.1.27", 8, 16, 138, 139, true, 2},
    {"2.60.5.18.1.28", "2.60.5.18.1.33", 2, 16, 140, 145, true, 6},
    {"2.60.5.18.1.34", "2.60.5.18.1.34", 1, 16, 146, 146, true, 1},
    {"2.60.5.18.1.35", "2.60.5.18.1.35", 10, 16, 147, 147, true, 1},
    {"2.60.5.18.1.36", "2.60.5.18.1.36", 13, 16, 148, 148, true, 1},
    {"2.60.5.18.1.37", "2.60.5.18.1.38", 7, 16, 149, 150, true, 2},
    {"2.60.5.18.1.39", "2.60.5.18.1.42", 13, 16, 151, 154, true, 4},
    {"2.60.5.18.1.43", "2.60.5.18.1.58", 7, 16, 155, 170, true, 16},
};

const std::string kRoot = "1.3.6.1.4.1." + std::to_string(elog::SNMP_ENTERPRISE);

// Uses EXPECT because gtest's ASSERT macros need a function returning void. An identifier that
// does not parse fails the running test, but the call still returns.
TIDnotion below(const char* arcs) {
    TIDnotion oid;
    EXPECT_EQ(0, TMapString::ParseIDNotion(kRoot + "." + arcs, oid));
    return oid;
}

TEST(SnmpObjectTable, RootIsTheTrapsEnterprise) {
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ((TIDnotion{1, 3, 6, 1, 4, 1, elog::SNMP_ENTERPRISE}), mibtable::Root());
    EXPECT_EQ(kRoot, mibtable::RootText());
}

TEST(SnmpObjectTable, RowsFollowTheTableRunByRun) {
    TMapTbl map;
    mibtable::AddObjectRows(map);
    // Checks the size before the walk. The constant is compared as well, so adding or removing an
    // object means changing the constant, the runs and the counts in this test together.
    ASSERT_EQ(209u, map.size());
    ASSERT_EQ(209u, mibtable::kObjectCount);

    size_t total = 0;
    // Carried across all runs and not looked up again for each, so a row that is missing, extra or
    // out of order shifts the ones after it and shows up as a mismatch.
    auto row = map.begin();
    for (const ObjectRun& run : kRuns) {
        SCOPED_TRACE(run.first);
        total += run.rows;
        const TIDnotion first = below(run.first), last = below(run.last);
        // The arc that rises within a run: the last of a column, the one
        // before the 0 of a scalar.
        const size_t rising = first.size() - (run.column ? 1 : 2);
        // Checks the expected list against itself first: commands 22 to 27 must go with 6 rows. A
        // slip in kRuns then stops here and does not look like a fault in the map.
        ASSERT_EQ(run.lastCommand - run.firstCommand + 1, long(run.rows));
        for (size_t i = 0; i < run.rows; ++i, ++row) {
            ASSERT_NE(map.end(), row);
            TIDnotion expected = first;
            // In the run from 1.2.0 the arc before the final 0 rises, so i = 3 expects 1.5.0 with
            // command 25. In the run from 2.1.2.1.1.3 the last arc rises, so i = 3 expects
            // 2.1.2.1.1.6 with command 36.
            expected[rising] += static_cast<uint32_t>(i);
            const TMapString& r = *row->second;
            EXPECT_EQ(expected, r) << r.text();
            // The map's key and the row's own identifier are separate copies of the name and must
            // agree, or a lookup would find a row that calls itself something else.
            EXPECT_EQ(expected, row->first);
            EXPECT_EQ(run.type, r.valueType()) << r.text();
            EXPECT_EQ(run.module, r.module()) << r.text();
            EXPECT_EQ(run.firstCommand + long(i), r.command()) << r.text();
            EXPECT_EQ(run.column ? 1u : 0u, r.tableFlag()) << r.text();
            // Ties the run's written end to the row actually reached, so first, last and rows
            // cannot drift apart.
            if (i + 1 == run.rows) {
                EXPECT_EQ(last, r);
            }
        }
    }
    EXPECT_EQ(map.end(), row);
    EXPECT_EQ(209u, total);
}

TEST(SnmpObjectTable, GapsHoldNoRowsAndTheirCommandsAreNeverSent) {
    TMapTbl map;
    mibtable::AddObjectRows(map);
    for (const char* gap : {"2.1.1.7.0", "2.1.1.8.0", "2.1.3.10.1.2", "2.1.3.10.1.3", "2.1.3.10.1.4", "2.1.3.10.1.5",
                            "2.1.3.10.1.10", "2.1.3.10.1.19", "2.1.3.10.1.20"}) {
        EXPECT_EQ(0u, map.rows().count(below(gap))) << gap;
    }

    // Serves only as the base for the prefix check below; its type, module and command are zero
    // and go unused here.
    const TMapString root(kRoot, 0, 0, 0);
    // Keyed by module and command together, since numbers repeat between modules: 19 is used by
    // both module 15 and module 16.
    std::set<std::pair<unsigned, long>> sent;
    for (const auto& entry : map) {
        const TMapString& r = *entry.second;
        EXPECT_TRUE(sent.emplace(r.module(), r.command()).second) << "command sent twice: " << r.text();
        EXPECT_TRUE(root.IsBaseEq(r)) << r.text() << " is not below the root";
        // Rules out a row that is the root itself and not something beneath it.
        EXPECT_GT(r.size(), mibtable::Root().size());
    }
    // These are the numbers that fall to the absent columns of module 18: 280 to 283 for arcs 2 to
    // 5, 288 for arc 10, and 297 and 298 for arcs 19 and 20.
    for (long command : {280, 281, 282, 283, 288, 297, 298}) {
        EXPECT_EQ(0u, sent.count({18u, command})) << command;
    }
}

}  // namespace
