// Quick Mode between two of our engines (one process each), for what
// charon does not do: our initiator echoes the commit bit, so our responder
// installs after message 3 and answers with message 4 (HASH(1) and
// CONNECTED, the commit bit set), and our initiator installs only then; and
// RESPONDER-LIFETIME from our responder shortens both ends' bundles.
#include <gtest/gtest.h>

#include "ike/ike1_quick_mode.h"
#include "own_peers1_fixture.h"
#include "quick_mode1_fixture.h"

using namespace ikt;

namespace {

struct QuickMode1Peers : OwnPeers {
    void SetUp() override {
        OwnPeers::SetUp();
        LPARAMS::server.IKE.NATT_POLICY.setValue(0);
        ike1SetPolicy(&qmPolicy);
        ike1Host().realQuickMode = true;
    }
    // Our initiator's request for a bundle between the two addresses.
    void requestBundle() {
        auto* r = new IkeRequestCreateIPsecSa();
        r->exchangeType = IKE_XCHG_QUICK;
        r->ipsecRule = IPSEC_RULE_ID(4);
        r->filter = FILTER_ID(3);
        r->trsel.first[0].kind = r->trsel.first[1].kind = IkeSingleTrSel::SINGLE;
        r->trsel.first[0].first = r->trsel.first[0].second = kA;
        r->trsel.first[1].first = r->trsel.first[1].second = kB;
        request.reset(r);
        initiator->processEventNR(r, false);
    }
    // Phase 1, then a Quick Mode until our initiator installed its bundle;
    // qm gets our initiator's Quick Mode messages as they left, with the
    // number of bundles it had installed by then.
    void quickMode(ResponderEnd& end) {
        auto change = [this](size_t, Bytes& m) {
            if (m.size() >= 28 && m[18] == 32) qm.push_back({m[19], ike1Host().bundles.size()});
        };
        run(0, end, IKE_XCHG_MAIN, change, [this] { requestBundle(); },
            [] { return !ike1Host().bundles.empty(); });
    }
    struct Sent {
        uint8_t flags;
        size_t bundlesBefore;
    };
    // The Quick Mode run, both ends past phase 1 (a Quick Mode moves the
    // state byte on) and our initiator's one bundle installed.
    void bothUp(ResponderEnd& end, LogCapture& logs) {
        quickMode(end);
        ASSERT_NE(nullptr, initiator);
        EXPECT_GE(initiator->progress(), 7) << ::testing::PrintToString(logs.lines());
        EXPECT_TRUE(end.found);
        EXPECT_GE(end.state & 0x0F, 7);
        ASSERT_EQ(1u, ike1Host().bundles.size()) << ::testing::PrintToString(logs.lines());
    }
    std::vector<Sent> qm;
    QmPolicy qmPolicy;
    std::unique_ptr<IkeRequestCreateIPsecSa> request;
};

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
