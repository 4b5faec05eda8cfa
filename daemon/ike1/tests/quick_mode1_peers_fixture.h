// Quick Mode between two of our engines after their Main Mode: our
// initiator's bundle request and the run until it installed.
#pragma once

#include <memory>
#include <vector>

#include "ike/ike1_quick_mode.h"
#include "own_peers1_fixture.h"
#include "quick_mode1_fixture.h"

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
    void quickMode(ResponderEnd& end, uint8_t trialNattPolicy = 0) {
        auto change = [this](size_t, Bytes& m) {
            if (m.size() >= 28 && m[18] == 32) qm.push_back({m[19], ike1Host().bundles.size()});
        };
        run(
            trialNattPolicy, end, IKE_XCHG_MAIN, change, [this] { requestBundle(); },
            [] { return !ike1Host().bundles.empty(); });
    }
    struct Sent {
        uint8_t flags;
        size_t bundlesBefore;
    };
    // The Quick Mode run, both ends past phase 1 (a Quick Mode moves the
    // state byte on) and our initiator's one bundle installed.
    void bothUp(ResponderEnd& end, LogCapture& logs, uint8_t trialNattPolicy = 0) {
        quickMode(end, trialNattPolicy);
        ASSERT_NE(nullptr, initiator);
        EXPECT_TRUE(initiator->reached(IKE_STATE_ESTABLISHED)) << ::testing::PrintToString(logs.lines());
        EXPECT_TRUE(end.found);
        EXPECT_TRUE(ikeSaReached(end.state, IKE_STATE_ESTABLISHED));
        ASSERT_EQ(1u, ike1Host().bundles.size()) << ::testing::PrintToString(logs.lines());
    }
    // Each end's outbound SPI of the protocol is the other's inbound one.
    static void expectCrossed(const IkeIPsecSa& ours, const ResponderEnd& end, int protocol) {
        const IkeIPsecSa::Slot& s = ours.slots[protocol];
        EXPECT_NE(0u, s.spi[0]);
        EXPECT_NE(0u, s.spi[1]);
        EXPECT_EQ(s.spi[0], end.spis[protocol][1]) << "protocol " << protocol;
        EXPECT_EQ(s.spi[1], end.spis[protocol][0]) << "protocol " << protocol;
    }
    std::vector<Sent> qm;
    QmPolicy qmPolicy;
    std::unique_ptr<IkeRequestCreateIPsecSa> request;
};

}  // namespace
