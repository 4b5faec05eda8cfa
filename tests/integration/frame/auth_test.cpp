// Administrator authentication in the running daemon, with the test users of
// the sandbox: who passes by the peer's credentials, logins with a name and
// password, their failures, expiry and end.
#include <gtest/gtest.h>

#include <chrono>

#include "cmdlink/stream.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "sandbox.h"

namespace {

// A privileged command that changes nothing: reading the ADMIN group.
std::string adminGroup() {
    std::string payload;
    CommandStreamOut(payload) << std::string("ADMIN");
    return payload;
}

class AdminAuth : public ::testing::Test {
protected:
    void SetUp() override { KT_REQUIRE_ROOT(); }
    // Logins last long enough that no pause of a loaded machine ends one, unless a test wants them short.
    void start(unsigned exptime = 600) {
        product.settings({{"ADMIN", {"SESSION_EXPTIME=" + std::to_string(exptime), "ADMIN_GROUP=admin"}},
                          {"LOG", {"LOG_LEVEL=_LL_VERBOSE"}}});
        daemon.reset(new dt::Daemon(product, &sandbox));
        ASSERT_TRUE(daemon->waitRunning()) << daemon->stderrText();
    }
    void TearDown() override {
        if (daemon) {
            EXPECT_EQ(0, daemon->stop());
        }
    }
    // The event log lives as long as the test program: cases count what they add.
    size_t occurrences(const std::string& part) const { return kt::occurrences(product.eventLog(), part); }
    dt::Product product;
    dt::Sandbox sandbox;
    dt::ModuleHost host;
    std::unique_ptr<dt::Daemon> daemon;
};

TEST_F(AdminAuth, PeersThatAreAdministratorsNeedNoLogin) {
    start();
    const struct {
        const char* user;
        int code;  // 0 granted, 5 login required
    } peers[] = {{"root", 0}, {"alice", 0}, {"bob", 0}, {"dave", 0}, {"carol", 5}};
    for (const auto& peer : peers) {
        dt::Client client(dt::user(peer.user));
        EXPECT_EQ(peer.code, client.code(13, 1, adminGroup())) << peer.user;
        // Open commands stay open to everyone.
        EXPECT_EQ(0, client.code(9999, 0)) << peer.user;
    }
    EXPECT_TRUE(product.waitEvent("ADMIN\tPermission granted. Command 13/1, session: "));
    EXPECT_EQ(std::string::npos, product.eventLog().find("Permission denied"));
}

// What a user who is no administrator may do: list and read, never act.
TEST_F(AdminAuth, CommandsThatActNeedAnAdministrator) {
    start();
    std::string token, proxyName, proxyLog, policyRequest;
    CommandStreamOut(token) << uint32_t(0) << std::string("t") << std::string() << std::string() << std::string()
                            << std::string() << std::string() << false << false << false << false << false << false;
    CommandStreamOut(proxyName) << std::string("nobody");
    CommandStreamOut(proxyLog) << uint32_t(1) << std::string("a") << std::string("b");
    CommandStreamOut(policyRequest) << std::string("proxy") << std::string();
    const struct {
        uint32_t module;
        long command;
        std::string payload;
        int code;
    } commands[] = {
        {9999, 0, "", 0},
        {15, 21, "", 0},
        {6, 0, "", 0},                                    // providers
        {6, 1, "", 0},                                    // tokens
        {6, 2, token + std::string("\0\0\0\0\0", 5), 5},  // log in
        {6, 3, token, 5},                                 // log out
        {6, 13, std::string("\3\0\0\0RSA", 7), 5},        // random seed
        {6, 15, token + std::string(4, '\0'), 5},         // seed a token
        {23, 7, "", 0},                                   // list the proxies
        {23, 8, proxyName, 4},                            // read one: open, but none is registered
        {23, 5, proxyLog, 5},                             // write to the event log
        {23, 6, proxyName, 5},                            // register
        {20, 3, policyRequest, 5},
        {20, 4, "", 5},
        {7, 4, std::string(4, '\0'), 0},                // plug-in information
        {7, 5, std::string(8, '\0'), 0},                // algorithm information
        {7, 0, proxyName + std::string(124, '\0'), 5},  // enable an algorithm
        {7, 1, proxyName + std::string(124, '\0'), 5},  // disable an algorithm
        {7, 2, "nobody", 5},                            // enable a plug-in
        {7, 3, "nobody", 5},                            // disable a plug-in
        {7, 6, proxyName + proxyName, 5},               // install
        {7, 7, proxyName, 5},                           // remove
    };
    dt::Client carol(dt::user("carol"));
    dt::Client alice(dt::user("alice"));
    for (const auto& c : commands) {
        EXPECT_EQ(c.code, carol.code(c.module, c.command, c.payload)) << c.module << "/" << c.command;
        if (c.code == 5) {
            EXPECT_NE(5, alice.code(c.module, c.command, c.payload)) << c.module << "/" << c.command;
        }
    }
}

TEST_F(AdminAuth, LoginWithAnAdministratorsPassword) {
    start();
    dt::Client carol(dt::user("carol"));
    // Before any refusal there is nothing to log in to.
    EXPECT_EQ(0, carol.login("alice", "pw-alice"));
    ASSERT_EQ(5, carol.code(13, 1, adminGroup()));
    EXPECT_EQ(0, carol.login("alice", "wrong"));
    EXPECT_TRUE(product.waitEvent("ERROR\tADMIN\tPermission denied. Login name: 'alice', command 13/1, session: "));
    EXPECT_EQ(0, carol.login("carol", "pw-carol"));  // right password, no administrator
    EXPECT_EQ(0, carol.login("nobody", "pw-alice"));
    EXPECT_EQ(5, carol.code(13, 1, adminGroup()));

    for (const char* admin : {"alice", "bob", "dave", "root"}) {
        EXPECT_EQ(1, carol.login(admin, "pw-" + std::string(admin))) << admin;
        EXPECT_EQ(0, carol.code(13, 1, adminGroup())) << admin;
    }
    EXPECT_TRUE(product.waitEvent("ADMIN\tAdministrator login: OK, name: 'alice', session: "));
    EXPECT_TRUE(product.waitEvent(", expire after: 600 sec."));
    EXPECT_TRUE(product.waitEvent("ADMIN\tPermission granted. Login name: 'root', command 13/1, session: "));

    // A failed login ends the one before it.
    EXPECT_EQ(0, carol.login("root", "wrong"));
    EXPECT_EQ(5, carol.code(13, 1, adminGroup()));
    EXPECT_EQ(1, carol.login("bob", "pw-bob"));
    carol.closeSession();
    EXPECT_TRUE(product.waitEvent("Administrator logout: reason - close session, name: 'bob', session: "));
    EXPECT_EQ(std::string::npos, product.eventLog().find("pw-"));
}

// The hello's user is the client's own claim (here the test's, root); the
// kernel's word on who asked follows it in every line about the session.
TEST_F(AdminAuth, LogLinesNameThePeerTheKernelSees) {
    start();
    dt::Client carol(dt::user("carol"));
    ASSERT_EQ(5, carol.code(13, 1, adminGroup()));
    EXPECT_EQ(0, carol.login("alice", "wrong"));
    // This process's log holds the other cases' lines too: carol's own ends with her process id.
    const std::string peer = " user: root [peer uid 4203, pid " + std::to_string(carol.pid()) + "]\n";
    ASSERT_TRUE(product.waitEvent(peer));
    const std::string log = product.eventLog();
    const size_t end = log.find(peer);
    const std::string line = log.substr(log.rfind('\n', end) + 1, end - log.rfind('\n', end));
    EXPECT_NE(std::string::npos, line.find("\tPermission denied. Login name: 'alice', command 13/1, session: "))
        << line;
    EXPECT_NE(std::string::npos, line.find("[test client] ")) << line;
}

TEST_F(AdminAuth, IdleLoginsExpire) {
    start(2);
    dt::Client carol(dt::user("carol"));
    ASSERT_EQ(5, carol.code(13, 1, adminGroup()));
    ASSERT_EQ(1, carol.login("alice", "pw-alice"));
    EXPECT_TRUE(product.waitEvent("Administrator logout: reason - expire session, name: 'alice', session: "));
    EXPECT_EQ(5, carol.code(13, 1, adminGroup()));
}

// Password guessing: each failed login is answered after a pause, and five
// failures of one name, from whichever users, block that name for everyone.
TEST_F(AdminAuth, FailedLoginsAreAnsweredLateAndFiveFailuresBlockTheName) {
    start();
    const size_t blocksBefore = occurrences("Administrator login: BLOCKED");
    const size_t deniedBefore = occurrences("Permission denied. Login name: 'bob'");
    const size_t loginsBefore = occurrences("Administrator login: OK, name: 'alice'");
    dt::Client carol(dt::user("carol"));
    dt::Client alice(dt::user("alice"));
    dt::Client dave(dt::user("dave"));
    ASSERT_EQ(5, carol.code(13, 1, adminGroup()));
    // Administrators pass by their credentials, and may log in on the session after it.
    ASSERT_EQ(0, alice.code(13, 1, adminGroup()));
    ASSERT_EQ(0, dave.code(13, 1, adminGroup()));
    // No user fails five times of its own.
    for (dt::Client* from : {&carol, &alice, &dave, &carol, &alice}) {
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(0, from->login("bob", "wrong"));
        EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2)) << "answered without a pause";
    }
    EXPECT_EQ(3, carol.login("bob", "pw-bob")) << "blocked, the right password too";
    EXPECT_EQ(3, dave.login("bob", "pw-bob"));
    EXPECT_EQ(5, carol.code(13, 1, adminGroup()));
    EXPECT_EQ(1, carol.login("alice", "pw-alice")) << "other names stay open";
    EXPECT_EQ(0, carol.code(13, 1, adminGroup()));
    EXPECT_TRUE(product.waitEvent("WARN\tADMIN\tAdministrator login: BLOCKED, name: 'bob', session: "));
    // Everything before the last login has reached the log with it.
    EXPECT_TRUE(kt::eventually([&] { return occurrences("Administrator login: OK, name: 'alice'") > loginsBefore; }));
    EXPECT_EQ(blocksBefore + 1, occurrences("Administrator login: BLOCKED")) << "logged once, when the block began";
    EXPECT_EQ(deniedBefore + 5, occurrences("Permission denied. Login name: 'bob'"));
}

// One user trying many names is blocked after five failures, whatever it
// tries next; root and the administrators go on as before.
TEST_F(AdminAuth, FiveFailuresOfOneUserBlockItsLogins) {
    start();
    const size_t blocksBefore = occurrences("Administrator login: BLOCKED");
    const size_t loginsBefore = occurrences("Administrator login: OK, name: 'alice'");
    dt::Client carol(dt::user("carol"));
    ASSERT_EQ(5, carol.code(13, 1, adminGroup()));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(0, carol.login("guess" + std::to_string(i), "wrong")) << i;
    EXPECT_EQ(3, carol.login("alice", "pw-alice"));
    EXPECT_EQ(3, carol.login("root", "pw-root"));
    EXPECT_EQ(5, carol.code(13, 1, adminGroup()));

    EXPECT_EQ(0, dt::rootCall(13, 1, adminGroup()));
    dt::Client alice(dt::user("alice"));
    EXPECT_EQ(0, alice.code(13, 1, adminGroup()));
    EXPECT_EQ(1, alice.login("alice", "pw-alice")) << "the name is not blocked, only carol";
    const std::string blocked =
        "WARN\tADMIN\tAdministrator login: BLOCKED, peer user id: " + std::to_string(dt::user("carol").uid) +
        ", session: ";
    EXPECT_TRUE(product.waitEvent(blocked));
    EXPECT_TRUE(kt::eventually([&] { return occurrences("Administrator login: OK, name: 'alice'") > loginsBefore; }));
    EXPECT_EQ(blocksBefore + 1, occurrences("Administrator login: BLOCKED"));
    EXPECT_EQ(std::string::npos, product.eventLog().find("pw-"));
}

}  // namespace
