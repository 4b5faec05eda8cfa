// The running daemon's bridge against local users: the descriptors of a
// client's receive sessions come back when it exits, root is served while an
// ordinary user holds all the bridge lets it, and a name taken before the
// start stops the start with the holder named.
#include <gtest/gtest.h>

#include <string>

#include "daemon_fixture.h"
#include "kt/wait.h"
#include "other_user.h"

namespace {

using dt::DaemonProcess;

TEST_F(DaemonProcess, ReceiveSessionsOfAnExitedClientLeaveNoDescriptors) {
    dt::Daemon daemon(product, &sandbox);
    ASSERT_TRUE(daemon.waitRunning()) << daemon.stderrText();
    // A console is attached throughout: the pool's first receive session
    // starts its watch for hang-ups (a thread and its wake-up pipe).
    OtherUser console(0, [](OtherUser::Script& s) { s.hellos(1, 1); });
    ASSERT_EQ("answered 1 refused 0", console.nextLine());
    const int before = kt::openDescriptors(daemon.pid());
    {
        OtherUser client(0, [](OtherUser::Script& s) { s.hellos(500, 1); });
        ASSERT_EQ("answered 500 refused 0", client.nextLine());
        EXPECT_GE(kt::openDescriptors(daemon.pid()), before + 500);
    }  // it exits without a word on any of them
    EXPECT_TRUE(kt::eventually([&] { return kt::openDescriptors(daemon.pid()) <= before; }))
        << kt::openDescriptors(daemon.pid()) << " descriptors, " << before << " before the client";
    EXPECT_EQ(0, daemon.stop());
}

// carol, no administrator, asks for far more than her share: her surplus
// connections are closed at once, the silent ones she keeps do not lock
// anyone out, and root and the administrators are served as ever.
TEST_F(DaemonProcess, RootIsServedWhileAnOrdinaryUserHoldsAllItMay) {
    dt::Daemon daemon(product, &sandbox);
    ASSERT_TRUE(daemon.waitRunning()) << daemon.stderrText();
    OtherUser carol(dt::user("carol").uid, [](OtherUser::Script& s) {
        s.hellos(40, 1);
        s.idle(100);
    });
    EXPECT_EQ("answered 16 refused 24", carol.nextLine());
    EXPECT_EQ("idle 100", carol.nextLine());
    EXPECT_EQ("done", carol.nextLine());

    const kt::CommandResult info = kt::run({TUNNELQ_BIN, "info"});
    EXPECT_EQ(0, info.status) << info.output;
    EXPECT_EQ(0u, info.output.find("product: ")) << info.output;
    dt::Client alice(dt::user("alice"));
    EXPECT_EQ(0, alice.code(9999, 0));
    // Her own further connection finds her share taken (a raw client: the
    // library's session may not see why its hello went unanswered).
    OtherUser more(dt::user("carol").uid, [](OtherUser::Script& s) { s.hellos(1, 0); });
    EXPECT_EQ("answered 0 refused 1", more.nextLine());
    EXPECT_TRUE(
        product.waitEvent("ADMIN\tCommand bridge: a connection of user id 4203 refused, the share of users "
                          "outside the administrators' group is taken (1 refused since the last report)"));
    EXPECT_TRUE(product.waitEvent("ADMIN\tCommand bridge: a receive session of user id 4203 refused"));
    // Once she has gone, her share is hers again.
    carol.End();
    EXPECT_TRUE(kt::eventually([] {
        OtherUser again(dt::user("carol").uid, [](OtherUser::Script& s) { s.hellos(8, 0); });
        return again.nextLine() == "answered 8 refused 0";
    }));
    EXPECT_EQ(0, daemon.stop());
}

// Any user may bind the bridge's abstract name before the daemon starts.
TEST_F(DaemonProcess, ASquattedBridgeNameStopsTheStartAndNamesTheHolder) {
    OtherUser squatter(dt::user("carol").uid, [](OtherUser::Script& s) { s.squat(); });
    ASSERT_EQ("bound", squatter.nextLine());
    dt::Daemon daemon(product, &sandbox);
    EXPECT_EQ(255, daemon.wait());
    EXPECT_FALSE(product.running());
    const std::string taken =
        "Command bridge: the socket name " + raw::socketName() + " is taken by another process (uid 4203)";
    EXPECT_NE(std::string::npos, product.startLog().find("] detailed error description: \n" + taken))
        << product.startLog();
    EXPECT_TRUE(product.waitEvent("ERROR\tSYSTEM\t" + taken + "; the daemon does not start"));
    EXPECT_TRUE(product.waitEvent("Initialization failed for module: bridge server, error 255"));
    EXPECT_TRUE(sandbox.waitSyslog("tunneld: initialization failed"));
}

}  // namespace
