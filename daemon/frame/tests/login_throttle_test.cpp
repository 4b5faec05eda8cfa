// The counts of failed administrator logins: blocks by name and by peer
// user, their windows and ends, attempts still running, and the bounds of
// the tables that a local user fills with names of its choice.
#include "frame/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace {

LoginThrottle::Limits limits(unsigned failures = 3, unsigned window = 100, unsigned block = 200, size_t keys = 16) {
    LoginThrottle::Limits l;
    l.failures = failures;
    l.windowSeconds = window;
    l.blockSeconds = block;
    l.maxKeys = keys;
    return l;
}

// One failed attempt; the blocks it started as "n" (name), "u" (uid), or "-"
// when Begin refused it.
std::string fail(LoginThrottle& t, const std::string& name, uint32_t uid, int64_t now) {
    if (!t.Begin(name, uid, now)) return "-";
    const LoginThrottle::Blocks b = t.Failed(name, uid, now);
    return std::string(b.name ? "n" : "") + (b.uid ? "u" : "");
}

TEST(LoginThrottle, FailuresOfOneNameFromManyPeersBlockThatName) {
    LoginThrottle t(limits());
    EXPECT_EQ("", fail(t, "alice", 1001, 0));
    EXPECT_EQ("", fail(t, "alice", 1002, 1));
    EXPECT_EQ("n", fail(t, "alice", 1003, 2)) << "the third failure starts the block, once";
    EXPECT_FALSE(t.Begin("alice", 1004, 3));
    EXPECT_FALSE(t.Begin("alice", 1001, 201)) << "blocked for 200 s from the failure that started it";
    EXPECT_TRUE(t.Begin("bob", 1001, 3)) << "other names and these peers stay open";
    t.Succeeded("bob", 1001);
    EXPECT_TRUE(t.Begin("alice", 1001, 202)) << "the block is over";
}

TEST(LoginThrottle, FailuresOfOnePeerWithManyNamesBlockThatPeer) {
    LoginThrottle t(limits());
    EXPECT_EQ("", fail(t, "a", 1001, 0));
    EXPECT_EQ("", fail(t, "b", 1001, 0));
    EXPECT_EQ("u", fail(t, "c", 1001, 0));
    EXPECT_FALSE(t.Begin("alice", 1001, 1)) << "not even a name it never tried";
    EXPECT_TRUE(t.Begin("alice", 1002, 1)) << "another peer may log in with it";
}

TEST(LoginThrottle, OneNameFromOnePeerStartsBothBlocks) {
    LoginThrottle t(limits(2));
    EXPECT_EQ("", fail(t, "alice", 1001, 0));
    EXPECT_EQ("nu", fail(t, "alice", 1001, 0));
    EXPECT_EQ("-", fail(t, "alice", 1001, 1)) << "refused attempts start nothing";
}

TEST(LoginThrottle, FailuresOutsideTheWindowStartAfresh) {
    LoginThrottle t(limits(3, 100));
    EXPECT_EQ("", fail(t, "alice", 1001, 0));
    EXPECT_EQ("", fail(t, "alice", 1001, 99));
    EXPECT_EQ("", fail(t, "alice", 1001, 100)) << "the window of the first failure has ended";
    EXPECT_EQ("", fail(t, "alice", 1001, 150));
    EXPECT_EQ("nu", fail(t, "alice", 1001, 199));
}

TEST(LoginThrottle, ASuccessClearsTheCountsOfItsNameAndPeer) {
    LoginThrottle t(limits(3));
    EXPECT_EQ("", fail(t, "alice", 1001, 0));
    EXPECT_EQ("", fail(t, "alice", 1001, 0));
    ASSERT_TRUE(t.Begin("alice", 1001, 0));
    t.Succeeded("alice", 1001);
    EXPECT_EQ("", fail(t, "alice", 1001, 1));
    EXPECT_EQ("", fail(t, "alice", 1001, 1));
    EXPECT_EQ(1u, t.TrackedNames());
}

// Parallel sessions: every admitted attempt holds a share of the allowance
// until its check ends, so no more passwords are checked than it allows;
// the first of them to fail starts the block.
TEST(LoginThrottle, AttemptsStillRunningTakeTheirShare) {
    LoginThrottle t(limits(3));
    EXPECT_TRUE(t.Begin("alice", 1001, 0));
    EXPECT_TRUE(t.Begin("alice", 1002, 0));
    EXPECT_TRUE(t.Begin("alice", 1003, 0));
    EXPECT_FALSE(t.Begin("alice", 1004, 0));
    EXPECT_TRUE(t.Failed("alice", 1001, 0).name);
    EXPECT_FALSE(t.Failed("alice", 1002, 0).name) << "a block starts once";
    EXPECT_FALSE(t.Failed("alice", 1003, 0).name);
    EXPECT_FALSE(t.Begin("alice", 1004, 1));
}

TEST(LoginThrottle, NamesAreCountedByTheirFirstBytes) {
    LoginThrottle t(limits(2));
    const std::string base(LoginThrottle::kMaxNameKey, 'x');
    EXPECT_EQ("", fail(t, base + "1", 1001, 0));
    EXPECT_EQ("n", fail(t, base + "2", 1002, 0));
    EXPECT_EQ(1u, t.TrackedNames());
}

TEST(LoginThrottle, TheTablesStayWithinTheirBounds) {
    LoginThrottle t(limits(2, 100, 200, 4));
    // Names that failed once, each from a peer of its own: the oldest make room.
    for (int i = 0; i < 20; ++i) EXPECT_EQ("", fail(t, "n" + std::to_string(i), 2000 + i, i));
    EXPECT_LE(t.TrackedNames(), 4u);
    EXPECT_LE(t.TrackedUids(), 4u);

    // Blocked names stay until their blocks end; with no other room a new
    // name is refused rather than counted nowhere.
    LoginThrottle full(limits(1, 100, 200, 4));
    for (int i = 0; i < 4; ++i) EXPECT_EQ("nu", fail(full, "b" + std::to_string(i), 3000 + i, 0));
    EXPECT_FALSE(full.Begin("fresh", 3100, 10));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(full.Begin("b" + std::to_string(i), 3200, 10));
    EXPECT_TRUE(full.Begin("fresh", 3100, 200)) << "ended blocks make room";
    EXPECT_LE(full.TrackedNames(), 4u);
}

}  // namespace
