// The OID map: parsing dotted identifiers, the prefix test, the lookup that
// GET and GETNEXT rest on, and the map's ownership of its rows.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "snmp/snmpmap.h"

namespace {

TEST(SnmpOidMap, ParseIDNotionReadsDottedArcs) {
    struct Case {
        const char* text;
        TIDnotion arcs;
        int status;
    } const cases[] = {
        {"1.3.6.1", {1, 3, 6, 1}, 0},
        {"", {}, 0},
        {".1..2.", {1, 2}, 9},  // dots before, between and after
        {"...", {}, 9},
        {"1.", {1}, 9},
        {"1.x.3", {1, 0, 3}, 0},                           // a token without digits is 0
        {" 7.+8.12abc", {7, 8, 12}, 0},                    // strtol's blanks, sign and stop
        {"4294967295.-1", {0xFFFFFFFFu, 0xFFFFFFFFu}, 0},  // taken as unsigned 32-bit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TIDnotion oid;
        EXPECT_EQ(c.status, TMapString::ParseIDNotion(c.text, oid));
        EXPECT_EQ(c.arcs, oid) << oid.text();
    }
}

TEST(SnmpOidMap, ParseIDNotionAppendsToWhatTheIdentifierHolds) {
    TIDnotion oid{1, 3};
    EXPECT_EQ(0, TMapString::ParseIDNotion("6.1", oid));
    EXPECT_EQ((TIDnotion{1, 3, 6, 1}), oid);

    // A zero byte inside the token stops strtol there, not the token.
    TIDnotion embedded;
    EXPECT_EQ(0, TMapString::ParseIDNotion(std::string("4\0"
                                                       "9.2",
                                                       5),
                                           embedded));
    EXPECT_EQ((TIDnotion{4, 2}), embedded);
}

TEST(SnmpOidMap, RowKindFollowsTheLastArc) {
    struct Case {
        const char* text;
        uint32_t tableFlag;
    } const cases[] = {{"1.2.0", 0}, {"1.2.5", 1}, {"", 0}, {"7", 1}, {"0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TMapString row(c.text, 2, 15, 21);
        EXPECT_EQ(c.tableFlag, row.tableFlag());
        EXPECT_EQ(2u, row.valueType());
        EXPECT_EQ(15u, row.module());
        EXPECT_EQ(21, row.command());
    }
}

TEST(SnmpOidMap, IsBaseEqIsThePrefixTest) {
    const TMapString row("1.2.3", 7, 17, 31);
    struct Case {
        TIDnotion oid;
        bool prefix;
    } const cases[] = {
        {{1, 2, 3}, true}, {{1, 2, 3, 4}, true}, {{1, 2}, false}, {{1, 2, 4}, false}, {{}, false}, {{2, 2, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oid.text());
        EXPECT_EQ(c.prefix, row.IsBaseEq(c.oid));
    }
    EXPECT_TRUE(TMapString("", 7, 17, 31).IsBaseEq(TIDnotion{}));
}

TEST(SnmpOidMap, IdentifiersOrderArcByArcUnsignedPrefixFirst) {
    EXPECT_LT((TIDnotion{1, 3, 6}), (TIDnotion{1, 3, 6, 0}));
    EXPECT_LT((TIDnotion{1, 3, 6, 0}), (TIDnotion{1, 3, 6, 1}));
    EXPECT_LT((TIDnotion{1, 0x7FFFFFFFu}), (TIDnotion{1, 0x80000000u}));
    EXPECT_LT((TIDnotion{1, 2, 9, 9}), (TIDnotion{1, 3}));
}

TEST(SnmpOidMap, GetStringIterFindsTheGreatestRowNotAbove) {
    TMapTbl map;
    EXPECT_EQ(map.end(), map.GetStringIter(TIDnotion{1, 1, 0}));  // empty map

    map.AddNewMAPString(std::make_unique<TMapString>("1.1.0", 2, 15, 21));
    map.AddNewMAPString(std::make_unique<TMapString>("1.2.0", 1, 15, 22));
    struct Case {
        TIDnotion oid;
        const char* found;  // null: the end
    } const cases[] = {
        {{1, 1, 0}, "1.1.0"}, {{1, 1, 0, 7}, "1.1.0"}, {{1, 1, 5}, "1.1.0"}, {{1, 1}, nullptr},
        {{1, 9}, "1.2.0"},    {{}, nullptr},           {{1, 2, 0}, "1.2.0"}, {{0xFFFFFFFFu}, "1.2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oid.text());
        auto it = map.GetStringIter(c.oid);
        if (c.found == nullptr) {
            EXPECT_EQ(map.end(), it);
        } else {
            ASSERT_NE(map.end(), it);
            EXPECT_EQ(c.found, it->second->text());
            EXPECT_EQ(it->first, *it->second);  // every key is its row's identifier
        }
    }
}

// A row that records its deletion, to see that the map deletes each once.
class CountedRow : public TMapString {
public:
    CountedRow(const char* text, int id, std::map<int, int>& deletions)
        : TMapString(text, 7, 16, 19), id_(id), deletions_(deletions) {}
    ~CountedRow() override { ++deletions_[id_]; }

private:
    int id_;
    std::map<int, int>& deletions_;
};

TEST(SnmpOidMap, TheMapDeletesEachRowOnce) {
    std::map<int, int> deletions;
    {
        auto map = std::make_unique<TMapTbl>();
        map->AddNewMAPString(std::make_unique<CountedRow>("1.2.0", 1, deletions));
        map->AddNewMAPString(std::make_unique<CountedRow>("1.1.5", 2, deletions));
        map->AddNewMAPString(std::make_unique<CountedRow>("1.3.0", 3, deletions));
        // The same identifier again: the new row takes the key's place and
        // the one it replaces is deleted there and then.
        map->AddNewMAPString(std::make_unique<CountedRow>("1.2.0", 4, deletions));
        map->AddNewMAPString(nullptr);
        EXPECT_EQ((std::map<int, int>{{1, 1}}), deletions);
        ASSERT_EQ(3u, map->size());
        EXPECT_EQ(16u, map->GetStringIter(TIDnotion{1, 2, 0})->second->module());
        std::unique_ptr<TMapTbl> base = std::move(map);  // through the virtual destructor
    }
    EXPECT_EQ((std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}), deletions);
}

}  // namespace
