// Limits on the log lines of outside input: one line (or one command's
// lines, or a burst) per key and interval, the count held back handed to the next, the
// bounds of the table, the lines a thread holds back, and bridge peers
// limited by user id unless they are administrators.
#include "journal/log_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmdlink/session.h"
#include "journal/log_ids.h"
#include "journal/log_queue.h"
#include "kt/wait.h"
#include "settingstore/server.h"
#include "settings_tree_guard.h"
#include "test_host.h"

namespace {

// "+n" when the key is admitted with n held back before, "-" when refused.
std::string admit(elog::LogLimiter& limiter, const std::string& key, int64_t now) {
    uint32_t heldBack = 0;
    return limiter.Admit(key, now, heldBack) ? "+" + std::to_string(heldBack) : "-";
}

TEST(LogLimiter, OneLinePerKeyAndIntervalAndTheCountGoesWithTheNext) {
    elog::LogLimiter limiter(10, 8);
    const struct {
        const char* key;
        int64_t now;
        const char* expected;
    } steps[] = {
        {"a", 100, "+0"}, {"a", 100, "-"}, {"a", 109, "-"},  {"b", 109, "+0"},  // keys have intervals of their own
        {"a", 110, "+2"}, {"a", 111, "-"}, {"a", 500, "+1"}, {"a", 1000, "+0"},
    };
    for (const auto& step : steps) EXPECT_EQ(step.expected, admit(limiter, step.key, step.now)) << step.key << step.now;
    // A caller that counts a command's lines itself.
    uint32_t heldBack = 0;
    EXPECT_FALSE(limiter.Admit("a", 1001, heldBack, 0));
    limiter.HoldBack("a", 5);
    EXPECT_EQ("+5", admit(limiter, "a", 2000));
}

TEST(LogLimiter, KeysBeyondTheBoundShareOneInterval) {
    elog::LogLimiter limiter(10, 3);
    for (const char* key : {"a", "b", "c"}) EXPECT_EQ("+0", admit(limiter, key, 0));
    EXPECT_EQ("+0", admit(limiter, "d", 1)) << "the shared interval's first line";
    EXPECT_EQ("-", admit(limiter, "e", 2)) << "no room: limited with d";
    EXPECT_EQ(3u, limiter.Keys());
    // Keys whose interval has passed with nothing held back make room.
    EXPECT_EQ("-", admit(limiter, "a", 5));
    EXPECT_EQ("+0", admit(limiter, "f", 10));
    EXPECT_LE(limiter.Keys(), 3u);
    EXPECT_EQ("+1", admit(limiter, "a", 10)) << "a held a line back, so it kept its slot";
}

TEST(LogLimiter, ABurstPerIntervalThenOneLineWithTheCount) {
    elog::LogLimiter limiter(5, 1, 3);
    const struct {
        int64_t now;
        const char* expected;
    } steps[] = {
        {100, "+0"}, {100, "+0"}, {100, "+0"}, {100, "-"},  {104, "-"},  {105, "+2"},
        {105, "+0"}, {106, "+0"}, {106, "-"},  {160, "+1"}, {160, "+0"},
    };
    for (const auto& step : steps) EXPECT_EQ(step.expected, admit(limiter, "", step.now)) << step.now;
}

// The refusals of what arrives from the network: 10 lines in 5 seconds.
TEST(LogLimiter, RefusalsGetTenLinesInFiveSeconds) {
    elog::LogLimiter limiter(elog::LogLimiter::kRefusalIntervalSeconds, 1, elog::LogLimiter::kRefusalBurst);
    for (int i = 0; i < 10; ++i) EXPECT_EQ("+0", admit(limiter, "", 0)) << i;
    for (int i = 0; i < 1000; ++i) EXPECT_EQ("-", admit(limiter, "", 4)) << i;
    EXPECT_EQ("+1000", admit(limiter, "", 5));
}

// Threads refusing at once: exactly the burst written, every other line counted.
TEST(LogLimiter, ThreadsTogetherGetTheBurstAndTheCount) {
    elog::LogLimiter limiter(3600, 1, 10);
    std::atomic<unsigned> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            uint32_t heldBack = 0;
            for (int i = 0; i < 1000; ++i)
                if (limiter.Admit(std::string(), heldBack)) ++written;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(written.load(), 10u);
    EXPECT_EQ("+3990", admit(limiter, "", elog::LogLimiter::Now() + 3600));
}

class HeldBack : public jt::RecordingLog {
protected:
    HeldBack() : RecordingLog(1) {}
    static void line(const char* text) { add_log_message(nullptr, LOG_MSG_SYSTEM_VPN_DRIVER_VERSION, text); }
    static std::vector<std::string> texts() {
        jt::timer_host::run_timers();
        std::vector<std::string> out;
        for (const jt::written_t& w : jt::written()) out.push_back(w.text);
        return out;
    }
};

TEST_F(HeldBack, LinesOfTheThreadAreCountedInsteadOfWritten) {
    line("1");
    {
        elog::HeldBackLines outer;
        line("2");
        {
            elog::HeldBackLines inner;
            line("3");
            line("4");
            EXPECT_EQ(2u, inner.Count());
        }
        std::thread([] { line("other thread"); }).join();
        add_log_message(nullptr, LOG_MSG_SYSTEM_ATTENTION_LOG_MESSAGES_LOST, 9u);
        EXPECT_EQ(1u, outer.Count());
    }
    line("5");
    const std::vector<std::string> written = texts();
    ASSERT_EQ(4u, written.size());
    EXPECT_EQ("SYSTEM\tVPN driver version: 1", written[0]);
    EXPECT_EQ("SYSTEM\tVPN driver version: other thread", written[1]);
    EXPECT_EQ(0u, written[2].find("SYSTEM\tATTENTION: 9 log messages")) << "lost lines are always reported";
    EXPECT_EQ("SYSTEM\tVPN driver version: 5", written[3]);
}

// Sessions as the bridge server makes them, with the credentials the
// kernel gave for the peer.
std::unique_ptr<BridgeSession> peer(uint32_t uid) {
    std::unique_ptr<BridgeSession> session(new BridgeSession(new BridgeSession::BridgeSessionPrivate, RW_MODE_TIMEOUT));
    bridge::PeerCredentials credentials;
    credentials.known = true;
    credentials.pid = 4242;
    credentials.uid = uid;
    credentials.gid = uid;
    session->SetCredentials(credentials);
    return session;
}

class PeerLines : public HeldBack {
protected:
    // One command's work: two lines.
    static void command(elog::PeerLogLimiter& limiter, const BridgeSession& session, const char* text) {
        const elog::PeerLogLimiter::Scope lines(limiter, session);
        line(text);
        line(text);
    }
    settings_test::SettingsTreeGuard tree_;
};

TEST_F(PeerLines, OtherUsersGetOneCommandsLinesPerIntervalAndTheCountAfterTheNext) {
    LPARAMS::server.ADMIN.ADMIN_GROUP.setValue("admin");
    elog::PeerLogLimiter limiter(1);
    const auto nobody = peer(65534), root = peer(0);
    command(limiter, *nobody, "first");
    command(limiter, *nobody, "held");
    command(limiter, *root, "root");
    command(limiter, *nobody, "held");
    command(limiter, *root, "root");
    EXPECT_EQ((std::vector<std::string>{"SYSTEM\tVPN driver version: first", "SYSTEM\tVPN driver version: first",
                                        "SYSTEM\tVPN driver version: root", "SYSTEM\tVPN driver version: root",
                                        "SYSTEM\tVPN driver version: root", "SYSTEM\tVPN driver version: root"}),
              texts());

    jt::written().clear();
    ASSERT_TRUE(kt::eventually([&] {
        const elog::PeerLogLimiter::Scope lines(limiter, *nobody);
        if (lines.Admitted()) line("next");
        return lines.Admitted();
    }));
    EXPECT_EQ((std::vector<std::string>{"SYSTEM\tVPN driver version: next",
                                        "SYSTEM\t4 messages of the same kind as the ones before, asked for by user id "
                                        "65534, were left out since these were last written (at most once per 1 "
                                        "sec.)"}),
              texts());
}

TEST_F(PeerLines, MembersOfTheAdministratorsGroupAreNotLimited) {
    // nobody's primary group as the administrators' group.
    LPARAMS::server.ADMIN.ADMIN_GROUP.setValue("nogroup");
    elog::PeerLogLimiter limiter(3600);
    const auto nobody = peer(65534);
    for (int i = 0; i < 3; ++i) command(limiter, *nobody, "admin");
    EXPECT_EQ(6u, texts().size());
}

}  // namespace
