// The base of the IKEv2 exchanges that create IPsec SAs: the responder's
// selector decision, the bundle handed to the SA database (lifetimes,
// encapsulation, selectors) and what a failed exchange takes back.
#include <gtest/gtest.h>

#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike2/ike2_create_sa.h"
#include "ike2/ike2_sa.h"
#include "sa_fixture.h"
#include "settingstore/server.h"
#include "v2_exchanges.h"

using namespace ikt;

namespace {

typedef basekit::ObjectLevelLockable::Lock Lock;

IkeSingleTrSel single(uint32_t address, uint8_t protocol = 0, uint16_t port = 0) {
    IkeSingleTrSel s;
    s.kind = IkeSingleTrSel::SINGLE;
    s.first = address;
    s.protocol = protocol;
    s.portFrom = s.portTo = port;
    return s;
}
IkeSingleTrSel subnet(uint32_t network, uint32_t mask) {
    IkeSingleTrSel s;
    s.kind = IkeSingleTrSel::SUBNET;
    s.first = network;
    s.second = mask;
    return s;
}
IkeTrSel pair(const IkeSingleTrSel& local, const IkeSingleTrSel& remote) {
    IkeTrSel t;
    t.first[0] = local;
    t.first[1] = remote;
    return t;
}

struct Child : Ike2ExchangeCreateSa {
    Child(IkeSa* sa, IkeRequest* request) : Ike2ExchangeCreateSa(sa, 0, request) { script = runningRow(); }
    ~Child() override { completed(); }
    uint8_t exchange() const override { return type; }
    IkeExchangeType exchangeType() const override { return type == IKE2_AUTH ? IKE_XCHG_AUTH : IKE_XCHG_CHILD; }
    uint8_t type = IKE2_CREATE_CHILD_SA;
};

struct CreateSa : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        v2().reset();
        LPARAMS::server.IKE.IPSEC_LIFETIME_JITTER.setValue(false);
        sa_ = new Ike2Sa(IKE_VERSION_2, IKE_GOAL_GENERIC, IKE_XCHG_SA_INIT, 0x77, IkeIpPort(0x0A000001, 500),
                         IkeIpPort(0x0A000002, 500), IKE_RULE_ID(3), IKE_SA_RESPONDER, 0);
        ASSERT_EQ(static_cast<IkeSa*>(sa_), ikeSaList.addSa(sa_, nullptr, "first message"));
        setState(sa_, IKE_STATE_WITH_IPSEC);
    }
    void TearDown() override {
        sa_->keys.skD = nullptr;
        {
            Lock lock(*sa_);
            sa_->currentEvent = nullptr;
            for (IkeEvent* e : sa_->eventQueue) e->delEvent();
            sa_->eventQueue.clear();
        }
        ikeSaList.releaseSa(sa_);
        LPARAMS::server.IKE.IPSEC_LIFETIME_JITTER.setValue(true);
        LPARAMS::server.IKE.IPSEC_PROV_TRAFFIC.setValue(2048);
        SaCore::TearDown();
    }
    // An SK_d that lets the key step run over slots without algorithms: the
    // derivation itself is the key set's (its own tests); here only what
    // surrounds it counts.
    void keyStepRuns() { sa_->keys.skD = reinterpret_cast<IkeCryptoHandle>(&keyStand_); }
    // A responder exchange with ESP negotiated on a reserved SPI and AH not.
    Child* exchange(bool responder = true) {
        auto* x = new Child(sa_, responder ? nullptr : &request_);
        x->stub = &slot_;
        slot_.sa = sa_;
        slot_.exchange = x;
        x->negotiated[1] = true;
        x->entries.slots[1].spi[1] = 0xE5;
        x->entries.slots[0].spi[1] = 0xA4;  // reserved for AH, which the peer did not take
        x->encap.mode = 1;
        return x;
    }
    void end(Child* x) {
        slot_.exchange = nullptr;
        x->stub = nullptr;
        x->request = nullptr;
        delete x;
    }

    Ike2Sa* sa_ = nullptr;
    IkeExchangeStub slot_;
    IkeRequestNotifyPeer request_{11, 1, IKE_PROTO_ESP};
    int keyStand_ = 0;
};

}  // namespace

TEST_F(CreateSa, ResponderSelectorDecision) {
    const IkeTrSel wide = pair(subnet(0x0A010000, 0xFFFF0000), subnet(0x0A020000, 0xFFFF0000));
    const IkeTrSel narrow = pair(single(0x0A010001), single(0x0A020001));
    struct Case {
        const char* what;
        bool ruleFound, narrows, grantTransport;
        uint8_t mode;
        IkeTrSel answer;
        uint32_t result;
        uint8_t modeAfter;
        bool additional;
    };
    const Case cases[] = {
        {"no rule", false, true, true, 1, wide, IKE2_TS_UNACCEPTABLE, 1, false},
        {"nothing left", true, false, true, 1, wide, IKE2_TS_UNACCEPTABLE, 1, false},
        {"as proposed", true, true, true, 1, wide, 0, 1, false},
        {"narrowed", true, true, true, 1, narrow, 0, 1, true},
        {"transport granted", true, true, true, 2, wide, 0, 2, false},
        {"transport refused", true, true, false, 2, wide, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        v2().reset();
        v2().ruleFound = c.ruleFound;
        v2().narrows = c.narrows;
        v2().grantTransport = c.grantTransport;
        v2().narrowTo = c.answer;
        Child* x = exchange();
        x->peerSel = wide;
        x->encap.mode = c.mode;
        EXPECT_EQ(c.result, x->processTrSel());
        EXPECT_EQ(c.mode == 2, v2().sawTransport);
        if (c.result == 0) {
            EXPECT_EQ(c.modeAfter, x->encap.mode);
            EXPECT_EQ(c.additional, (x->flags & IKE2_XF_ADDITIONAL_TS) != 0);
            EXPECT_EQ(5u, (uint32_t)x->filter);
            EXPECT_EQ(6u, (uint32_t)x->ipsecRule);
        }
        end(x);
    }
}

// The policy's rewrite of the peer's selectors (a client's leased address,
// say) is what the narrowing starts from and what the answer is judged
// against; the received selectors stay. A side narrowed to nothing cannot
// be answered: TS_UNACCEPTABLE.
TEST_F(CreateSa, ResponderNarrowsThePolicysRewriteAndRefusesAnEmptySide) {
    const IkeTrSel wide = pair(subnet(0x0A010000, 0xFFFF0000), subnet(0x0A020000, 0xFFFF0000));
    const IkeTrSel lease = pair(subnet(0x0A010000, 0xFFFF0000), single(0x0A020007));
    struct Case {
        const char* what;
        IkeTrSel answer;
        uint32_t result;
    } cases[] = {
        {"the rewrite answered", lease, 0},
        {"a side left empty", pair(subnet(0x0A010000, 0xFFFF0000), IkeSingleTrSel()), IKE2_TS_UNACCEPTABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        v2().reset();
        v2().rewrite = true;
        v2().rewriteTo = lease;
        v2().narrowTo = c.answer;
        Child* x = exchange();
        x->peerSel = wide;
        x->encap.mode = 1;
        EXPECT_EQ(c.result, x->processTrSel());
        EXPECT_TRUE(v2().sawNarrowing.encompass(lease) && lease.encompass(v2().sawNarrowing));
        EXPECT_TRUE(x->peerSel.encompass(wide) && wide.encompass(x->peerSel)) << "the received selectors stay";
        if (c.result == 0) {
            EXPECT_EQ(0u, x->flags & IKE2_XF_ADDITIONAL_TS) << "nothing narrower than the rewrite";
        }
        end(x);
    }
}

TEST_F(CreateSa, LifetimesOfTheBundle) {
    keyStepRuns();
    LPARAMS::server.IKE.EXCHANGE_TIMEOUT.setValue(30);
    struct Case {
        uint32_t seconds;
        uint64_t bytes, packets;
        IkeIPsecSa::Lifetime hard, soft;
    };
    const uint64_t packetMargin = 2048ull * 1024 / 100;  // 20971
    const Case cases[] = {
        // Neither limit: 8 hours.
        {0, 0, 0, {28800, 0, 0}, {28770, 0, 0}},
        // Above three margins: hard - margin; else 2q + 1 with q = hard / 3.
        {3600, 100000000, 0, {3600, 100000000, 0}, {3570, 100000000 - 2048, 0}},
        {90, 0, 1000, {90, 0, 1000}, {61, 0, 667}},
        {0, 5000, 3 * packetMargin + 3, {0, 5000, 3 * packetMargin + 3}, {0, 3333, 2 * packetMargin + 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + "/" + std::to_string(c.bytes));
        v2().reset();
        Child* x = exchange();
        x->proposalSeconds[1] = c.seconds;
        x->proposalBytes[1] = c.bytes;
        x->entries.slots[1].hard.packets = c.packets;
        x->negotiated[2] = true;
        x->entries.slots[2].spi[1] = 0x1234;
        x->entries.slots[2].hard.seconds = 99;
        x->loadBundle(nullptr, 0);
        ASSERT_EQ(1u, v2().bundles.size());
        const IkeIPsecSa::Slot& esp = v2().bundles[0].entries.slots[1];
        EXPECT_EQ(c.hard.seconds, esp.hard.seconds);
        EXPECT_EQ(c.hard.bytes, esp.hard.bytes);
        EXPECT_EQ(c.hard.packets, esp.hard.packets);
        EXPECT_EQ(c.soft.seconds, esp.soft.seconds);
        EXPECT_EQ(c.soft.bytes, esp.soft.bytes);
        EXPECT_EQ(c.soft.packets, esp.soft.packets);
        const IkeIPsecSa::Slot& ipcomp = v2().bundles[0].entries.slots[2];
        EXPECT_EQ(0u, ipcomp.hard.seconds) << "IPComp SAs have no limits";
        // The SPI reserved for AH, which was not negotiated, goes back.
        EXPECT_EQ((std::vector<std::pair<unsigned, uint32_t>>{{IKE_PROTO_AH, 0xA4}}), v2().releasedSpis);
        EXPECT_EQ(0u, v2().bundles[0].entries.slots[0].spi[1]);
        x->result = 0;
        end(x);
    }
    LPARAMS::server.IKE.EXCHANGE_TIMEOUT.setValue(30);
}

TEST_F(CreateSa, EncapsulationAndSelectorsByRoleAndNat) {
    keyStepRuns();
    const IkeTrSel ours = pair(single(1), single(2)), theirs = pair(single(3), single(4));
    const uint16_t natt = LPARAMS::server.IKE.NATT_PORT.getValue();
    struct Case {
        const char* what;
        bool responder, noTfc;
        uint32_t saFlags;
        uint16_t localPort, remotePort;
        uint8_t mode, modeAfter, flags;
        uint16_t encLocal, encRemote;
    };
    const Case cases[] = {
        {"initiator", false, false, 0, 500, 500, 1, 1, 0x23, 0, 0},
        {"responder without TFC padding", true, true, 0, 500, 500, 2, 2, 0x12, 0, 0},
        {"behind a NAT", false, false, IKE_SA_BEHIND_NAT, natt, natt, 1, 17, 0x2B, natt, natt},
        {"peer behind a NAT", true, false, IKE_SA_BEHIND_NAT_A, natt, 4600, 2, 18, 0x36, natt, 4600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        v2().reset();
        {
            Lock lock(*sa_);
            sa_->flags = c.saFlags;
            sa_->local.port = c.localPort;
            sa_->remote.port = c.remotePort;
        }
        Child* x = exchange(c.responder);
        x->ownSel = ours;
        x->peerSel = theirs;
        x->encap.mode = c.mode;
        if (c.noTfc) x->flags |= IKE2_XF_NO_TFC;
        x->loadBundle(nullptr, 0);
        ASSERT_EQ(1u, v2().bundles.size());
        const auto& b = v2().bundles[0];
        EXPECT_EQ(c.modeAfter, b.encap.mode);
        EXPECT_EQ(c.flags, b.encap.flags);
        EXPECT_EQ(c.encLocal, b.encap.localPort);
        EXPECT_EQ(c.encRemote, b.encap.remote.port);
        EXPECT_EQ(0x0A000002u, b.encap.remote.address);
        EXPECT_EQ(sa_->mySpi, b.ref);
        // The responder installs its narrowed answer, the initiator the peer's.
        EXPECT_EQ(c.responder ? 1u : 3u, b.selector.first[0].first);
        EXPECT_TRUE(x->flags & IKE2_XF_BUNDLE_LOADED);
        EXPECT_TRUE(sa_->getFlags() & 0x20000);
        x->result = 0;
        end(x);
    }
}

// A successful exchange tells the packet module the peer is alive, except
// right after IKE_AUTH loaded the SA's first child SAs, whose record there
// began alive.
TEST_F(CreateSa, TheModuleHearsThePeerAliveUnlessItsRecordBeganSoJustNow) {
    keyStepRuns();
    struct Case {
        const char* what;
        uint8_t exchange;
        time_t endsLater;  // seconds from the load to the exchange's end
        bool told;
    };
    const Case cases[] = {
        {"IKE_AUTH ending at once", IKE2_AUTH, 0, false},
        {"IKE_AUTH ending a second later", IKE2_AUTH, 1, false},
        {"IKE_AUTH ending two seconds later", IKE2_AUTH, 2, true},
        {"CREATE_CHILD_SA", IKE2_CREATE_CHILD_SA, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        v2().reset();
        host().peerAlive.clear();
        Child* x = exchange();
        x->type = c.exchange;
        x->loadBundle(nullptr, 0);
        ASSERT_TRUE(x->flags & IKE2_XF_BUNDLE_LOADED);
        g_now += c.endsLater;
        x->result = 0;
        x->request = nullptr;
        delete x;  // still tied to its slot: the end of a tied exchange
        slot_.exchange = nullptr;
        EXPECT_EQ(c.told ? std::vector<uint64_t>{sa_->mySpi} : std::vector<uint64_t>{}, host().peerAlive);
    }
}

TEST_F(CreateSa, FailuresAndWhatAFailedExchangeTakesBack) {
    {
        // No key material: CRYPTO 209, nothing installed; the end gives the SPI and the CPI back.
        Child* x = exchange();
        x->negotiated[2] = true;
        x->entries.slots[2].spi[1] = 0x4321;
        x->loadBundle(nullptr, 0);
        EXPECT_EQ((86u << 16) | 209, x->result);
        EXPECT_TRUE(v2().bundles.empty());
        v2().releasedSpis.clear();
        end(x);
        EXPECT_EQ((std::vector<std::pair<unsigned, uint32_t>>{{IKE_PROTO_ESP, 0xE5}, {IKE_PROTO_IPCOMP, 0x4321}}),
                  v2().releasedSpis);
        EXPECT_TRUE(v2().deletedInSas.empty());
    }
    keyStepRuns();
    {
        // The SA database refuses the bundle: internal error 0x288.
        v2().reset();
        v2().bundleTaken = false;
        Child* x = exchange();
        x->loadBundle(nullptr, 0);
        EXPECT_EQ((81u << 16) | 0x288, x->result);
        EXPECT_FALSE(x->flags & IKE2_XF_BUNDLE_LOADED);
        end(x);
    }
    {
        // Loaded, then the exchange failed: its inbound SAs are deleted.
        v2().reset();
        Child* x = exchange();
        x->loadBundle(nullptr, 0);
        ASSERT_TRUE(x->flags & IKE2_XF_BUNDLE_LOADED);
        x->reportError(IKE2_TS_UNACCEPTABLE, 0);
        end(x);
        EXPECT_EQ((std::vector<std::pair<unsigned, uint32_t>>{{IKE_PROTO_ESP, 0xE5}}), v2().deletedInSas);
    }
    {
        // A successful one keeps everything.
        v2().reset();
        Child* x = exchange();
        x->loadBundle(nullptr, 0);
        x->result = 0;
        v2().releasedSpis.clear();
        end(x);
        EXPECT_TRUE(v2().deletedInSas.empty());
        EXPECT_TRUE(v2().releasedSpis.empty());
    }
}

// The IKEv2 count of created bundles (the monitor's "IPsec SA bundles
// created") takes a bundle of an exchange that succeeded, and nothing else:
// neither a refused bundle nor one whose exchange failed after it, and no
// other counter (the IKEv1 bundles, the COOKIE requests) moves.
TEST_F(CreateSa, OnlyABundleOfASuccessfulExchangeCountsAsCreated) {
    keyStepRuns();
    const struct {
        const char* what;
        bool taken, fails;
        uint32_t counted;
    } cases[] = {
        {"loaded and succeeded", true, false, 1},
        {"refused by the SA database", false, false, 0},
        {"loaded, then the exchange failed", true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        v2().reset();
        v2().bundleTaken = c.taken;
        IkeInfo before, after;
        ikeSaList.getInfo(before);
        Child* x = exchange();
        x->loadBundle(nullptr, 0);
        if (c.fails) x->reportError(IKE2_TS_UNACCEPTABLE, 0);
        if (c.taken && !c.fails) x->result = 0;
        end(x);
        ikeSaList.getInfo(after);
        EXPECT_EQ(before.w[IKE_STAT_IKE2_BUNDLES] + c.counted, after.w[IKE_STAT_IKE2_BUNDLES]);
        for (unsigned word : {IKE_STAT_IKE1_BUNDLES, IKE_STAT_COOKIES_SENT, IKE_STAT_COOKIES_REQUESTED})
            EXPECT_EQ(before.w[word], after.w[word]) << "word " << word;
    }
}

TEST_F(CreateSa, DeleteRequestAndQueryParameters) {
    Child* x = exchange(false);
    x->entries.slots[0].spi[1] = 0xA4;
    {
        Lock lock(*sa_);
        sa_->currentEvent = &IkeSa::dummy;  // the SA runs: the request is queued
    }
    x->deleteIPsecSAs(ikeReason(7));
    {
        Lock lock(*sa_);
        ASSERT_EQ(1u, sa_->eventQueue.size());
        auto* del = dynamic_cast<IkeRequestDeleteIPsecSa*>(sa_->eventQueue.front());
        ASSERT_NE(nullptr, del);
        EXPECT_EQ(ikeReason(7), del->reason);
        EXPECT_TRUE(del->contains(IKE_PROTO_AH, 0xA4));
        EXPECT_TRUE(del->contains(IKE_PROTO_ESP, 0xE5));
    }
    // The own selector pair only when each side is one point.
    struct Case {
        IkeSingleTrSel local, remote;
        bool given;
    };
    const Case cases[] = {
        {single(1, 6, 80), single(2, 6, 1024), true},
        {single(1, 50), single(2, 50), true},     // ESP has no ports: any port is one
        {single(1, 6), single(2, 6, 80), false},  // TCP with any port
        {single(1), single(2), false},            // any protocol
        {subnet(1, 0xFFFFFF00), single(2, 6, 80), false},
    };
    for (const Case& c : cases) {
        x->ownSel = pair(c.local, c.remote);
        void* p = x->getQueryParam(IKE2_QP_OWN_SELECTOR_PAIR, 0);
        EXPECT_EQ(c.given, p != nullptr);
        if (p != nullptr) {
            EXPECT_EQ(c.remote.first, static_cast<IkeSingleTrSel*>(p)[1].first);
        }
    }
    end(x);
    Child* r = exchange(true);
    r->ownSel = pair(single(1, 6, 80), single(2, 6, 80));
    EXPECT_EQ(nullptr, r->getQueryParam(IKE2_QP_OWN_SELECTOR_PAIR, 0)) << "not for a responder";
    // The reauthentication time: the earliest wins.
    for (uint32_t t : {5000u, 7000u, 4000u}) EXPECT_TRUE(r->setQueryParam(IKE2_QP_REAUTH_TIME, 0, (const uint8_t*)&t));
    EXPECT_EQ(4000u, sa_->timers.reauthTime);
    end(r);
    Ike2IpCompList list;
    list.add(2, 0x100);
    list.add(2, 0x100);
    list.add(3, 0x100);
    EXPECT_EQ(2u, list.size());
}
