// Failed administrator logins of module 21 over a bridge server of the test
// process: the pause before a failed answer holds up no other session, and
// blocks answer 3 until they end, each logged once. The test process runs
// as root, so its sessions pass the check by their credentials, which also
// lets them log in.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "frame/admin_auth.h"
#include "frame_fixture.h"
#include "reactor.h"

namespace {

class AdminLogin : public ::testing::Test {
protected:
    void start(const AdminLoginLimits& limits) {
        ASSERT_TRUE(events.start());
        ASSERT_EQ(0, InitReactor());
        ASSERT_TRUE(AdminAuth_init(limits));
        ASSERT_TRUE(bridge.start());
        started = true;
    }
    void TearDown() override {
        for (BridgeSession* s : sessions) CommandSender::Instance().CloseSession(s);
        if (!started) return;
        bridge.stop();
        AdminAuth_finit();
        FreeReactor();
        events.stop();
    }
    BridgeSession* open() {
        BridgeSession* s = CommandSender::Instance().OpenNewSession("login test", RW_MODE_TIMEOUT);
        if (s != nullptr) sessions.push_back(s);
        return s;
    }
    // The check of a privileged command, which opens the session to logins.
    static bool check(BridgeSession* s) {
        const std::string payload = ft::payload(uint32_t(7), int32_t(6));
        return s->__SendCommand(21, 0, payload.data(), static_cast<unsigned>(payload.size()), nullptr);
    }
    // The login's answer, -1 without one.
    static int login(BridgeSession* s, const std::string& user, const std::string& password) {
        const std::string payload = ft::payload(user, password);
        std::string reply;
        if (!s->__SendCommand(21, 2, payload.data(), static_cast<unsigned>(payload.size()), &reply)) return -1;
        uint32_t answer = 0;
        CommandStreamIn(reply) >> answer;
        return static_cast<int>(answer);
    }
    // The log file lives as long as the test program.
    size_t occurrences(const std::string& part) { return kt::occurrences(events.text(), part); }

    ft::EventLog events;
    ft::Bridge bridge;
    std::vector<BridgeSession*> sessions;
    bool started = false;
};

TEST_F(AdminLogin, TheFailedAnswersPauseHoldsUpNoOtherSession) {
    AdminLoginLimits limits;
    limits.failureDelayMs = 25000;  // far beyond anything the other session needs
    start(limits);
    BridgeSession* guesser = open();
    BridgeSession* other = open();
    ASSERT_NE(guesser, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(check(guesser));

    std::atomic<bool> answered{false};
    std::thread guess([&] {
        EXPECT_EQ(-1, login(guesser, "no-such-user", "guess")) << "its peer hung up before the pause ended";
        answered = true;
    });
    // Logged under the lock before the pause: from here on the guesser waits.
    EXPECT_TRUE(events.waitFor("Permission denied. Login name: 'no-such-user', command 7/6, session: "));
    EXPECT_TRUE(check(other)) << "the check takes the manager's lock";
    EXPECT_FALSE(answered.load()) << "the failed login is still held back";

    // A hang-up ends the pause: the server does not keep the connection.
    const int before = bridge::server::RunningConnectionThreads();
    guesser->Disconnect();
    guess.join();
    EXPECT_TRUE(kt::eventually([&] { return bridge::server::RunningConnectionThreads() < before; }));
}

TEST_F(AdminLogin, BlocksAnswerThreeUntilTheyEndAndAreLoggedOnce) {
    AdminLoginLimits limits;
    limits.failureDelayMs = 0;
    limits.throttle.failures = 2;
    limits.throttle.windowSeconds = 1;
    limits.throttle.blockSeconds = 1;
    start(limits);
    const size_t uidBlocksBefore = occurrences("Administrator login: BLOCKED, peer user id: 0,");
    BridgeSession* s = open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(0, login(s, "guessed-name", "guess")) << "no command was refused yet: nothing to log in to";
    ASSERT_TRUE(check(s));
    EXPECT_EQ(0, login(s, "guessed-name", "guess 1"));
    EXPECT_EQ(0, login(s, "guessed-name", "guess 2"));
    EXPECT_EQ(3, login(s, "guessed-name", "guess 3"));
    EXPECT_EQ(3, login(s, "another-name", "guess 4")) << "the peer's user is blocked too";
    EXPECT_TRUE(events.waitFor("ADMIN\tAdministrator login: BLOCKED, name: 'guessed-name', session: "));
    EXPECT_TRUE(kt::eventually(
        [&] { return occurrences("Administrator login: BLOCKED, peer user id: 0,") > uidBlocksBefore; }));
    EXPECT_EQ(2u, occurrences("Permission denied. Login name: 'guessed-name'")) << "blocked attempts log nothing";

    // Once the blocks are over, passwords are checked again.
    EXPECT_TRUE(kt::eventually([&] { return login(s, "another-name", "guess 5") == 0; }));
    EXPECT_EQ(1u, occurrences("Administrator login: BLOCKED, name: 'guessed-name'"));
    EXPECT_EQ(uidBlocksBefore + 1, occurrences("Administrator login: BLOCKED, peer user id: 0,"));
}

}  // namespace
