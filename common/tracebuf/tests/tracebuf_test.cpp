#include <gtest/gtest.h>

#include <string>

#include "kt/support.h"
#include "tracebuf.h"

namespace {

// Every case starts from the empty trace a fresh process has.
class ErrorTrace : public ::testing::Test {
protected:
    void SetUp() override { ClearCallstackInfo(); }
    void TearDown() override { ClearCallstackInfo(); }
};

}  // namespace

TEST(ErrorTraceOfAFreshProcess, IsEmpty) {
    KT_RUN_IN_FRESH_PROCESS();
    EXPECT_STREQ("", GetCallstackInfo());
}

TEST_F(ErrorTrace, ClearedTraceIsEmptyAndTakesNewEntries) {
    AppendCallstackInfo("old", "o.c", 1);
    ClearCallstackInfo();
    EXPECT_STREQ("", GetCallstackInfo());
    AppendCallstackInfo("new", "n.c", 2);
    EXPECT_STREQ("\nnew (file: n.c, line: 2)", GetCallstackInfo());
}

TEST_F(ErrorTrace, EntriesInCallOrderEachOnItsOwnLine) {
    AppendCallstackInfo("Failed to start socket pool", "pool.cpp", 12);
    AppendCallstackInfo("Failed to initialize event manager", "em.cpp", 345);
    EXPECT_EQ(std::string("\nFailed to start socket pool (file: pool.cpp, line: 12)"
                          "\nFailed to initialize event manager (file: em.cpp, line: 345)"),
              GetCallstackInfo());
}

TEST_F(ErrorTrace, ReadIsASnapshotUntilTheNextRead) {
    AppendCallstackInfo("first", "a.c", 1);
    const char* snapshot = GetCallstackInfo();
    std::string before = snapshot;
    AppendCallstackInfo("second", "b.c", 2);
    EXPECT_EQ(before, snapshot);
    EXPECT_EQ(before + "\nsecond (file: b.c, line: 2)", GetCallstackInfo());
}

TEST_F(ErrorTrace, MacroRecordsTheCallingLine) {
    int line = __LINE__ + 1;
    APPEND_CALLSTACK_INFO("here");
    EXPECT_EQ("\nhere (file: " + std::string(__FILE__) + ", line: " + std::to_string(line) + ")", GetCallstackInfo());
}

TEST_F(ErrorTrace, ANullTextKeepsTheEntryAndLaterOnes) {
    AppendCallstackInfo(nullptr, "a.c", 1);
    AppendCallstackInfo("later", nullptr, 2);
    AppendCallstackInfo("last", "c.c", 3);
    EXPECT_EQ(std::string("\n (file: a.c, line: 1)\nlater (file: , line: 2)\nlast (file: c.c, line: 3)"),
              GetCallstackInfo());
}
