// Quick Mode between two of our engines (one process each), for what
// charon does not do: our initiator echoes the commit bit, so our responder
// installs after message 3 and answers with message 4 (HASH(1) and
// CONNECTED, the commit bit set), and our initiator installs only then; and
// RESPONDER-LIFETIME from our responder shortens both ends' bundles.
#include <gtest/gtest.h>

#include "quick_mode1_peers_fixture.h"

using namespace ikt;

namespace {

// The commit bit: our responder sets it in message 2, our initiator echoes
// it in message 3 without installing; our responder installs and sends
// message 4 (commit bit, HASH(1), CONNECTED), after which our initiator
// installs.
TEST_F(QuickMode1Peers, EchoedCommitBitGivesMessageFour) {
    LogCapture logs(3);
    ResponderEnd end;
    bothUp(end, logs);
    if (HasFatalFailure()) return;
    ASSERT_EQ(2u, qm.size()) << "messages 1 and 3";
    EXPECT_EQ(0, qm[0].flags & 2);
    EXPECT_EQ(2, qm[1].flags & 2) << "message 3 echoes the commit bit";
    EXPECT_EQ(0u, qm[1].bundlesBefore) << "nothing installed before message 4";
    ASSERT_EQ(2u, end.qmSent) << "messages 2 and 4, message 4 once";
    EXPECT_EQ(2, end.qmFlags[0] & 2) << "commit bit in message 2";
    EXPECT_EQ(2, end.qmFlags[1] & 2) << "and in message 4";
    EXPECT_EQ(1u, end.bundles) << "our responder installed";
    std::string all;
    for (const std::string& l : logs.lines()) all += l + "\n";
    EXPECT_NE(std::string::npos, all.find("CONNECTED")) << all;
    const IkeIPsecSa::Slot& esp = ike1Host().bundles[0].sa.slots[IKE_PROTO_ESP];
    EXPECT_EQ(28800u, esp.hard.seconds);
    EXPECT_EQ(28800u, end.espHardSeconds);
}

// Our initiator proposes 3600 s; our responder's policy allows 1800 s and
// says so in RESPONDER-LIFETIME: both bundles last 1800 s, the initiator's
// soft lifetime a minute less.
TEST_F(QuickMode1Peers, ResponderLifetimeShortensBothEnds) {
    qmPolicy.espSeconds = 3600;
    qmPolicy.respLifeSeconds = 1800;
    LogCapture logs(3);
    ResponderEnd end;
    bothUp(end, logs);
    if (HasFatalFailure()) return;
    const IkeIPsecSa::Slot& esp = ike1Host().bundles[0].sa.slots[IKE_PROTO_ESP];
    EXPECT_EQ(1800u, esp.hard.seconds);
    EXPECT_EQ(1740u, esp.soft.seconds);
    EXPECT_EQ(1800u, end.espHardSeconds);
}

}  // namespace
