// The IKEv1 SA: the SA of a received datagram, the exchange of a request or
// of a message, the SA timer, traffic limits, dead-peer detection, the
// creation trials and the exchange types of requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "ike/ike1_aggressive_mode.h"
#include "ike/ike1_sa.h"
#include "ike/ike_create.h"
#include "ike/ike_version.h"
#include "ike1_fakes.h"
#include "sa_fixture.h"

using namespace ikt;

namespace {

struct Sa1 : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        ike1Host().reset();
        host().ruleLogLevel = 3;
        ikeLogger->level = 3;
    }
    void TearDown() override {
        auto& ike = LPARAMS::server.IKE;
        ike.EXCHANGE_TIMEOUT.setValue(60);
        ike.NATT_POLICY.setValue(1);
        ike.MAX_HALFOPEN.setValue(2048);
        ike.WNDSIZE_RESPONDER.setValue(64);
        SaCore::TearDown();
    }
};

// An IKEv1 datagram with its cookies, header checked.
struct Rcvd : Message {
    explicit Rcvd(const Bytes& b) : Message(b) { (void)checkHeader(); }
};

Bytes datagram(uint64_t icookie, uint64_t rcookie, uint8_t exchange, uint8_t flags, uint32_t mid) {
    Bytes d = Builder(0x10, exchange, flags, mid).payload(1, Bytes(48, 0)).done();
    memcpy(&d[0], &icookie, 8);
    memcpy(&d[8], &rcookie, 8);
    if (flags & 1) {
        d.resize(28 + 32);
        ikePut32(&d[24], (uint32_t)d.size());
    }
    return d;
}

}  // namespace

// What a first message needs to make a responder SA, as a table; a valid
// Main Mode message 1 makes one (IKEv1, responder) that its retransmission finds.
TEST_F(Sa1, FirstMessagesMakeResponderSas) {
    const uint64_t ic = 0x1111111111111111ull;
    struct Case {
        const char* name;
        Bytes d;
        uint32_t reason;
        uint16_t notify;
    } cases[] = {
        {"zero initiator cookie", datagram(0, 0, 2, 0, 0), 115, 4},
        {"message ID not 0", datagram(ic, 0, 2, 0, 7), 0, 0},
        {"informational exchange", datagram(ic, 0, 5, 0, 0), 120, 7},
        {"encrypted", datagram(ic, 0, 2, 1, 0), 123, 8},
        {"responder cookie set", datagram(ic, 0x2222222222222222ull, 2, 0, 0), 117, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rcvd m(c.d);
        EXPECT_EQ(getSA1(&m), nullptr);
        EXPECT_EQ(m.errorReason(), c.reason);
        EXPECT_EQ(m.errorNotify(), c.notify);
        EXPECT_EQ(ikeSaList.size(), 0u);
    }
    Rcvd mm1(datagram(ic, 0, 2, 0, 0));
    IkeSa* sa = getSA1(&mm1);
    ASSERT_NE(sa, nullptr) << mm1.error();
    EXPECT_EQ(sa->constFlags, IKE_SA_V1 | IKE_SA_RESPONDER);
    EXPECT_EQ(sa->getPeerSpi(), ic);
    EXPECT_NE(dynamic_cast<Ike1Sa*>(sa), nullptr);
    Rcvd again(datagram(ic, 0, 2, 0, 0));
    IkeSa* same = getSA1(&again);
    EXPECT_EQ(same, sa) << "the retransmission finds it";
    ikeSaList.releaseSa(same);
    ikeSaList.releaseSa(sa);
    // Aggressive Mode too; the half-open limit refuses once it is reached.
    LPARAMS::server.IKE.MAX_HALFOPEN.setValue(2);
    Rcvd am1(datagram(0x3333333333333333ull, 0, 4, 0, 0));
    IkeSa* am = getSA1(&am1);
    ASSERT_NE(am, nullptr);
    EXPECT_EQ(am->exchangeType, IKE_XCHG_AGGRESSIVE);
    Rcvd more(datagram(0x4444444444444444ull, 0, 2, 0, 0));
    EXPECT_EQ(getSA1(&more), nullptr) << "H >= M refuses";
    ikeSaList.releaseSa(am);
}

TEST_F(Sa1, ExchangeTypesOfRequests) {
    IkeRequestDeleteIPsecSa del(IKE_DELSA_FORCED);
    EXPECT_TRUE(setExchangeType1(&del, nullptr));
    EXPECT_EQ(del.exchangeType, IKE_XCHG_INFO1);
    IkeRequestXauth xauth;
    EXPECT_TRUE(setExchangeType1(&xauth, nullptr));
    EXPECT_EQ(xauth.exchangeType, IKE_XCHG_TRANSACTION);
    IkeRequestCheckLiveness dpd;
    EXPECT_TRUE(setExchangeType1(&dpd, nullptr));
    EXPECT_EQ(dpd.exchangeType, IKE_XCHG_INFO1);
    IkeRequestHaSync ha;
    EXPECT_FALSE(setExchangeType1(&ha, nullptr));
    IkeRequestSendQcdToken qcd;
    EXPECT_FALSE(setExchangeType1(&qcd, nullptr));
    IkeRequestCheckLiveness preset;
    preset.exchangeType = IKE_XCHG_QUICK;
    EXPECT_TRUE(setExchangeType1(&preset, nullptr));
    EXPECT_EQ(preset.exchangeType, IKE_XCHG_QUICK) << "a type already set stays";
}

TEST_F(Sa1, CreationTrials) {
    IkeRequestGetIkeSa get(IKE_GOAL_IPSEC);
    IkeRequestCreateIkeSa create(get, 0);
    IkeIpPort remote(0x0A000002, 500), local(0x0A000001, 500);
    // First trial: the better rating; a tie keeps Main Mode; refused types not taken.
    struct Rate {
        unsigned mm, am;
        bool allowMM, allowAM;
        bool ok;
        uint8_t type;
    } rates[] = {{10, 10, true, true, true, IKE_XCHG_MAIN},
                 {10, 5, true, true, true, IKE_XCHG_AGGRESSIVE},
                 {4095, 4095, true, true, false, 0},
                 {5, 10, false, true, true, IKE_XCHG_AGGRESSIVE},
                 {5, 10, false, false, false, 0}};
    for (const Rate& r : rates) {
        ike1Host().rateMM = r.mm;
        ike1Host().rateAM = r.am;
        ike1Host().allowMM = r.allowMM;
        ike1Host().allowAM = r.allowAM;
        create.exchangeType = 0;
        IkeSaTrial trial;
        EXPECT_EQ(nextSaTrial1(nullptr, &create, &trial, remote, local), r.ok) << r.mm << "/" << r.am;
        if (r.ok) {
            EXPECT_EQ(create.exchangeType, r.type);
            EXPECT_EQ(trial.nattPolicy, LPARAMS::server.IKE.NATT_POLICY.getValue());
        }
    }
    ike1Host().allowMM = ike1Host().allowAM = true;
    ike1Host().rateMM = ike1Host().rateAM = 10;

    // Timeouts: no answer, one retry under policy 4, none under 3; after an
    // answer only with the ports switched and AUTO, then policy 3 keeping FORCE.
    Ike1Sa sa(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, local, remote);
    FakeExchange1 x(&sa, nullptr, 'M');
    x.result = ikeReason(IKE_DEL_TIMEOUT);
    struct Timeout {
        const char* name;
        unsigned policy;
        uint8_t state;
        uint32_t flags;
        bool ok;
        uint8_t natt;
    } timeouts[] = {
        {"no answer, AUTO", 4, 0xF1, 0, true, 0},
        {"no answer, OLD", 3, 0xF1, 0, false, 0},
        {"no answer, DISABLED", 0, 0xF1, 0, false, 0},
        {"answered, ports switched, AUTO", 4, 0xF2, IKE_SA_FOREIGN_PORT, true, 3},
        {"answered, ports switched, AUTO FORCE", 0x84, 0xF2, IKE_SA_FOREIGN_PORT, true, 0x83},
        {"answered, ports kept", 4, 0xF2, 0, false, 0},
        {"answered, ports switched, STD", 1, 0xF2, IKE_SA_FOREIGN_PORT, false, 0},
    };
    for (const Timeout& t : timeouts) {
        SCOPED_TRACE(t.name);
        LPARAMS::server.IKE.NATT_POLICY.setValue(t.policy);
        setState(&sa, t.state);
        sa.setFlags(t.flags, IKE_SA_FOREIGN_PORT);
        IkeSaTrial trial;
        EXPECT_EQ(nextSaTrial1(&x, &create, &trial, remote, local), t.ok);
        if (t.ok && t.natt != 0) {
            EXPECT_EQ(trial.nattPolicy, t.natt);
        }
        if (t.ok && t.natt == 0) {
            EXPECT_EQ(trial.flags & IKE_TRIAL_NATT_PORTS, IKE_TRIAL_NATT_PORTS);
            EXPECT_FALSE(nextSaTrial1(&x, &create, &trial, remote, local)) << "one retry only";
        }
    }
    // An invalid exchange type rates again without that type.
    x.result = ikeReason(120);
    create.exchangeType = 0;
    IkeSaTrial trial;
    EXPECT_TRUE(nextSaTrial1(&x, &create, &trial, remote, local));
    EXPECT_EQ(create.exchangeType, IKE_XCHG_AGGRESSIVE);
    x.result = ikeReason(82);
    EXPECT_FALSE(nextSaTrial1(&x, &create, &trial, remote, local));
    x.result = 0;
}

// Under AUTO, a trial the peer answered on the IKE ports and then not on
// the NAT traversal ports the SA moved to is retried once under the old
// variant, on the IKE ports of both ends: from our IKE port to the peer's
// first port (the creation hands over the SA's switched ports), so nothing
// goes from our NAT traversal port to the peer's IKE port with the non-ESP
// marker. When that retry fails too, the trials end: the NAT traversal
// ports were tried. (The retry kept our port 4500 and was itself retried
// again from there.)
TEST_F(Sa1, RetryAfterTheNatTraversalPortsWentUnansweredReturnsToTheIkePorts) {
    auto& ike = LPARAMS::server.IKE;
    ike.NATT_POLICY.setValue(4);  // NATT_POLICY_AUTO
    const uint16_t ikePort = (uint16_t)ike.IKE_PORT.getValue(), natt = (uint16_t)ike.NATT_PORT.getValue();
    const IkeIpPort ours(0x0A000001, ikePort), peer(0x0A000002, 1500);
    IkeRequestGetIkeSa get(IKE_GOAL_IPSEC);
    IkeRequestCreateIkeSa create(get, 0);
    IkeSaTrial trial;
    IkeIpPort remote = peer, local = ours;
    ASSERT_TRUE(nextSaTrial1(nullptr, &create, &trial, remote, local));
    ASSERT_EQ(4u, trial.nattPolicy);

    // The first trial: NAT seen, both ends moved, then no answer there.
    Ike1Sa first(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, ours, peer);
    first.indexed = true;
    first.indexedRemote = peer;
    first.local.port = natt;
    first.remote.port = (uint16_t)(peer.port + 4000);
    first.setFlags(IKE_SA_FOREIGN_PORT);
    setState(&first, 0xF2);
    FakeExchange1 x(&first, nullptr, 'M');
    x.result = ikeReason(IKE_DEL_TIMEOUT);
    remote = first.remote;
    local = first.local;
    ASSERT_TRUE(nextSaTrial1(&x, &create, &trial, remote, local));
    EXPECT_EQ(ours, local) << "our IKE port";
    EXPECT_EQ(peer, remote) << "the peer's first port";
    EXPECT_EQ(0u, trial.flags & IKE_TRIAL_NATT_PORTS) << "the creation must not move the retry";
    EXPECT_EQ(3u, trial.nattPolicy);

    // The retry: never answered, or answered and then timed out.
    for (uint8_t state : {IKE_STATE_KEYED, IKE_STATE_ACKED}) {
        SCOPED_TRACE(state);
        Ike1Sa retry(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, local, remote);
        setState(&retry, state);
        if (state == IKE_STATE_ACKED) retry.setFlags(IKE_SA_FOREIGN_PORT);
        FakeExchange1 rx(&retry, nullptr, 'M');
        rx.result = ikeReason(IKE_DEL_TIMEOUT);
        IkeSaTrial again = trial;
        IkeIpPort r = retry.remote, l = retry.local;
        EXPECT_FALSE(nextSaTrial1(&rx, &create, &again, r, l)) << "the trials end";
    }
}

// Received messages: the exchanges each state allows, the stored answer of
// a finished exchange and a full responder window.
TEST_F(Sa1, ExchangesOfReceivedMessages) {
    LogCapture log;
    Ike1Sa* sa = static_cast<Ike1Sa*>(
        createSA1(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(0x0A000001, 500), IkeIpPort(0x0A000002, 500)));
    ASSERT_EQ(ikeSaList.addSa(sa, nullptr, nullptr), sa);
    sa->logger.level = 2;
    const uint64_t ic = 0x5555555555555555ull;
    setState(sa, IKE_STATE_USER_AUTH);
    Rcvd qm(datagram(ic, sa->mySpi, 32, 0, 0xABCD));
    EXPECT_EQ(sa->getExchange(&qm), nullptr);
    EXPECT_EQ(qm.errorReason(), 120u);
    EXPECT_EQ(qm.errorNotify(), 7);
    EXPECT_EQ(log.ids().back(), 45u);
    EXPECT_EQ(sa->stats.invalidReceived, 1u);
    setState(sa, IKE_STATE_CONFIGURING);
    Rcvd qm8(datagram(ic, sa->mySpi, 32, 0, 0xABCD));
    EXPECT_EQ(sa->getExchange(&qm8), nullptr);
    EXPECT_FALSE(qm8.hasError());
    EXPECT_TRUE(log.has("Network parameters are being configured for SA"));
    setState(sa, IKE_STATE_ESTABLISHED);
    Rcvd qm7(datagram(ic, sa->mySpi, 32, 0, 0xABCD));
    IkeExchange* x = sa->getExchange(&qm7);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(ike1Host().made, std::vector<char>{'Q'});
    EXPECT_EQ(sa->numExchanges(), 1u);
    EXPECT_EQ(sa->getExchangeStub(htonl(0xABCD))->exchange, x);
    // The exchange ends; its slot keeps the answer it sent.
    IkeExchangeStub* slot = sa->getExchangeStub(htonl(0xABCD));
    slot->lastMessage.newMessage(x, x->formState);
    slot->lastMessage.header().setLength(slot->lastMessage.size() - 4);
    slot->lastMessage.send(slot, sa->local, sa->remote, 0);
    const size_t sent = host().sent.size();
    delete x;
    EXPECT_EQ(slot->exchange, nullptr);
    ++g_now;
    Rcvd repeat(datagram(ic, sa->mySpi, 32, 0, 0xABCD));
    EXPECT_EQ(sa->getExchange(&repeat), nullptr);
    EXPECT_EQ(host().sent.size(), sent + 1) << "the stored answer goes again";
    EXPECT_EQ(sa->stats.oldReceived, 1u);
    // Its timer ends the lingering: the slot goes (it was the caller).
    slot->processTimerEvent();
    EXPECT_EQ(sa->numExchanges(), 0u);
    EXPECT_EQ(sa->getExchangeStub(htonl(0xABCD)), nullptr);
    // A full responder window.
    LPARAMS::server.IKE.WNDSIZE_RESPONDER.setValue(1);
    sa->activeExchanges[IKE_ROLE_RESPONDER] = 1;
    Rcvd ix2(datagram(ic, sa->mySpi, 5, 0, 0x78));
    EXPECT_EQ(sa->getExchange(&ix2), nullptr);
    EXPECT_EQ(log.ids().back(), 50u);
    sa->activeExchanges[IKE_ROLE_RESPONDER] = 0;
    ikeSaList.releaseSa(sa);
}

TEST_F(Sa1, SaTimerDueTimes) {
    struct Case {
        bool responder;
        uint32_t lifetime;
        time_t age;
        uint32_t wait;
    } cases[] = {{false, 3600, 0, 3540},
                 {true, 3600, 0, 3601},
                 {false, 100, 0, 51},
                 {false, 3600, 3000, 540},
                 {false, 3600, 3600, 1}};
    for (const Case& c : cases) {
        Ike1Sa sa(1, IKE_XCHG_MAIN, 0x99, IkeIpPort(1, 500), IkeIpPort(2, 500), 0);
        Ike1Sa init(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(1, 500), IkeIpPort(2, 500));
        Ike1Sa& s = c.responder ? sa : init;
        s.expireTime = c.lifetime;
        s.creationTime = g_now - c.age;
        s.setSaTimer();
        ASSERT_NE(s.saTimerKey, 0u);
        EXPECT_EQ(timerService.dueTime(s.saTimerKey) - g_now, (time_t)c.wait) << c.lifetime << " " << c.age;
        s.delTimer();
    }
}

// The soft traffic limit S + 11264 + 3072 A rekeys at the initiator only;
// the hard limit destroys with reason 25.
TEST_F(Sa1, TrafficLimits) {
    for (bool responder : {false, true}) {
        SCOPED_TRACE(responder ? "responder" : "initiator");
        Ike1Sa* sa = responder ? new Ike1Sa(IKE_VERSION_1, IKE_XCHG_MAIN, 0x4242, IkeIpPort(0x0A000001, 500),
                                            IkeIpPort(0x0A000003, 500), 0)
                               : new Ike1Sa(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(0x0A000001, 500),
                                            IkeIpPort(0x0A000003, 500));
        ASSERT_EQ(ikeSaList.addSa(sa, nullptr, responder ? "first" : nullptr), sa);
        setState(sa, IKE_STATE_ESTABLISHED);
        sa->expireTraffic = 100000;
        sa->activeExchanges[0] = 1;
        sa->stats.encBytesSent = 100000 - 11264 - 3072 - 1;
        sa->checkTraffic();
        EXPECT_EQ(ikeSaList.size(), 1u) << "below the soft limit";
        sa->stats.encBytesSent += 1;
        // The heir's phase 1 is not run here: it stays a new SA.
        ike1Host().makeExchanges = false;
        sa->checkTraffic();
        EXPECT_EQ(ikeSaPhase(sa->getState()), responder ? IKE_STATE_LIVE : IKE_STATE_REKEYING)
            << "the soft limit rekeys at the initiator";
        sa->stats.encBytesReceived = 20000;
        sa->checkTraffic();
        EXPECT_EQ(sa->getDeleteWord() >> 16, 25u);
        sa->activeExchanges[0] = 0;
        ikeSaList.releaseSa(sa);
        drainTable();
    }
}

// One series: 1,1,1,1,2,2,2,3,3,5,5,... each cut to what is left of 60 s
// (a verified peer) or 5 s; when the series has lasted its limit the DPD
// timer destroys the SA as a dead peer.
TEST_F(Sa1, DeadPeerDetectionSeries) {
    for (bool verified : {true, false}) {
        Ike1DPD d;
        std::vector<uint32_t> waits;
        const time_t start = g_now;
        for (int i = 0; i < 16; ++i) {
            const uint32_t w = d.next(verified);
            waits.push_back(w);
            g_now += w;
            if (w == 0) break;
        }
        const std::vector<uint32_t> want = verified
                                               ? std::vector<uint32_t>{1, 1, 1, 1, 2, 2, 2, 3, 3, 5, 5, 5, 5, 5, 5, 5}
                                               : std::vector<uint32_t>{1, 1, 1, 1, 1, 0};
        EXPECT_EQ(waits, want) << verified;
        g_now = start;
    }
    Ike1Sa* sa = static_cast<Ike1Sa*>(
        createSA1(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(0x0A000001, 500), IkeIpPort(0x0A000004, 500)));
    ASSERT_EQ(ikeSaList.addSa(sa, nullptr, nullptr), sa);
    setState(sa, IKE_STATE_ESTABLISHED);
    sa->addDpdTimer(1);
    EXPECT_TRUE(sa->checkLivenessInProgress());
    sa->delDpdTimer();
    EXPECT_FALSE(sa->checkLivenessInProgress());
    sa->dpd.next(false);
    g_now += 5;
    sa->processTimerEvent(IKE_TIMER_VERSION);
    EXPECT_EQ(sa->getDeleteWord() >> 16, 38u);
    ikeSaList.releaseSa(sa);
}

namespace {
// An exchange of a slot that negotiates one ESP SPI.
struct Related1 : Ike1Exchange {
    Related1(IkeSa* sa, uint32_t spi) : Ike1Exchange(sa, 0, nullptr), spi(spi) {}
    ~Related1() override { completed(); }
    uint8_t exchange() const override { return 32; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_QUICK; }
    bool related(IkeProtocolNumber protocol, uint32_t s, unsigned) override {
        return protocol == IKE_PROTO_ESP && s == spi;
    }
    uint32_t spi;
};
}  // namespace

// The exchange an error notification concerns: phase 1 while it runs,
// else the other of exactly two; and the exchange of an IPsec SPI.
TEST_F(Sa1, FindExchange) {
    Ike1Sa* sa = static_cast<Ike1Sa*>(
        createSA1(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(0x0A000001, 500), IkeIpPort(0x0A000002, 500)));
    ASSERT_EQ(ikeSaList.addSa(sa, nullptr, nullptr), sa);
    auto* a = new Related1(sa, 0xA1);
    auto* b = new Related1(sa, 0xB2);
    ASSERT_TRUE(sa->addExchange(a, htonl(5)));
    ASSERT_TRUE(sa->addExchange(b, htonl(9)));
    sa->activeExchanges[IKE_ROLE_INITIATOR] = 1;
    sa->activeExchanges[IKE_ROLE_RESPONDER] = 1;
    EXPECT_EQ(sa->findExchange(a), b);
    EXPECT_EQ(sa->findExchange(b), a);
    EXPECT_EQ(sa->findExchange((IkeExchange*)nullptr), a) << "message-ID order";
    sa->activeExchanges[IKE_ROLE_RESPONDER] = 2;
    EXPECT_EQ(sa->findExchange(a), nullptr) << "three run: none is meant";
    EXPECT_EQ(sa->findExchange(IKE_PROTO_ESP, 0xB2), b);
    EXPECT_EQ(sa->findExchange(IKE_PROTO_ESP, 0xC3), nullptr);
    EXPECT_EQ(sa->findExchange(IKE_PROTO_AH, 0xB2), nullptr);
    auto* phase1 = new Related1(sa, 0);
    ASSERT_TRUE(sa->addExchange(phase1, 0));
    EXPECT_EQ(sa->findExchange(a), phase1) << "phase 1 while it runs";
    for (Ike1Exchange* x : {a, b, phase1}) delete x;
    EXPECT_EQ(sa->findExchange(a), nullptr) << "a slot without an exchange is not phase 1";
    sa->activeExchanges[IKE_ROLE_INITIATOR] = sa->activeExchanges[IKE_ROLE_RESPONDER] = 0;
    ikeSaList.releaseSa(sa);
}

// A rekey of phase 1: the heir runs a Main Mode for the request and
// becomes the old SA's successor when that succeeds, not when it fails.
TEST_F(Sa1, RekeyHandsOverToTheHeir) {
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "phase 1 succeeds" : "phase 1 fails");
        ike1Host().reset();
        ike1Host().exchangeResult = succeeds ? 0 : ikeReason(82) | 1;
        Ike1Sa* sa = static_cast<Ike1Sa*>(
            createSA1(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(0x0A000001, 500), IkeIpPort(0x0A000003, 500)));
        ASSERT_EQ(ikeSaList.addSa(sa, nullptr, nullptr), sa);
        setState(sa, IKE_STATE_ESTABLISHED);
        sa->rekeySa(ikeReason(21), false);
        EXPECT_EQ(ikeSaPhase(sa->getState()), IKE_STATE_REKEYING);
        std::vector<uint64_t> refs;
        ikeSaList.getSaList(refs);
        ASSERT_EQ(refs.size(), 2u);
        const uint64_t heirRef = refs[0] == sa->mySpi ? refs[1] : refs[0];
        IkeSa* heir = ikeSaList.getSa(heirRef);
        ASSERT_NE(heir, nullptr);
        EXPECT_EQ(heir->predecessor, sa->mySpi);
        EXPECT_EQ(ike1Host().made, std::vector<char>{'M'}) << "the heir's phase 1 (its fake runs at once)";
        EXPECT_EQ(sa->successor, succeeds ? heirRef : 0u);
        ikeSaList.releaseSa(heir);
        ikeSaList.releaseSa(sa);
        drainTable();
        EXPECT_EQ(timerService.size(1), 0u) << "slot timers";
    }
}

// While IKE is paused a new exchange of the peer is ignored (event 48);
// after the pause it is served again.
TEST_F(Sa1, PausedIgnoresNewExchangesOfThePeer) {
    LogCapture log;
    Ike1Sa* sa = static_cast<Ike1Sa*>(
        createSA1(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(0x0A000001, 500), IkeIpPort(0x0A000002, 500)));
    ASSERT_EQ(ikeSaList.addSa(sa, nullptr, nullptr), sa);
    sa->logger.level = 2;
    sa->status(IKE_STATE_ESTABLISHED);  // established: no longer a negotiation
    const uint64_t ic = 0x6666666666666666ull;
    // Nothing negotiates, so the pause returns at once.
    ASSERT_EQ(ikeSaList.negotiations(), 0u);
    ASSERT_TRUE(ikeSaList.pause(nullptr));
    Rcvd qm(datagram(ic, sa->mySpi, 32, 0, 0xABCD));
    EXPECT_EQ(sa->getExchange(&qm), nullptr);
    EXPECT_FALSE(qm.hasError()) << "ignored, not refused";
    EXPECT_EQ(log.ids().back(), 48u);
    EXPECT_TRUE(log.has("IKE is paused"));
    EXPECT_TRUE(ike1Host().made.empty());
    ikeSaList.resume();
    Rcvd after(datagram(ic, sa->mySpi, 32, 0, 0xABCD));
    IkeExchange* x = sa->getExchange(&after);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(ike1Host().made, std::vector<char>{'Q'});
    delete x;
    ikeSaList.releaseSa(sa);
}

// Aggressive Mode's transform restrictions, transform after transform of one
// offer: the first sets the class of message 1 and the group; preshared keys
// and signatures may mix, any other class is refused next to them (mixed or
// not), and a second DH group is refused.
TEST_F(Sa1, AggressiveModeTransformRestrictions) {
    constexpr uint32_t psk = 0x2000000, rsa = 0x3000200, eap = 0x1000004;
    constexpr uint32_t g14 = 0x1006200, g5 = 0x1005300;
    const char* const exclusive = "Mutually exclusive Authentication Methods for use in Aggressive Mode";
    const char* const groups = "Multiple DH Groups";
    struct Step {
        uint32_t method, group;
        const char* refusal;
    };
    const struct Case {
        const char* name;
        std::vector<Step> steps;
        uint32_t firstMethod;
    } cases[] = {
        {"one class, one group", {{psk, g14, nullptr}, {psk, g14, nullptr}}, psk},
        {"both classes mix", {{psk, g14, nullptr}, {rsa, g14, nullptr}, {psk, g14, nullptr}}, 0xFF000000u},
        {"EAP next to preshared keys", {{psk, g14, nullptr}, {eap, g14, exclusive}}, psk},
        {"EAP next to both classes", {{rsa, g14, nullptr}, {psk, g14, nullptr}, {eap, g14, exclusive}}, 0xFF000000u},
        {"a second group",
         {{psk, g14, nullptr}, {psk, g5, groups}, {rsa, g5, groups}, {rsa, g14, nullptr}},
         0xFF000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ike1Sa* sa = static_cast<Ike1Sa*>(createSA1(IKE_GOAL_GENERIC, IKE_XCHG_AGGRESSIVE, 7,
                                                    IkeIpPort(0x0A000001, 500), IkeIpPort(0x0A000002, 500)));
        // In the list, so that its release frees it.
        ASSERT_EQ(ikeSaList.addSa(sa, nullptr, nullptr), sa);
        {
            Ike1ExchangeAM x(nullptr, sa);
            x.flags &= ~IKE_XF_RESPONDER;  // the initiator's offer
            for (const Step& step : c.steps) {
                IkeSaParams params;
                params.transform[0] = step.method;
                params.transform[5] = step.group;
                const char* refusal = x.saParamsInconsistent(IKE1_PB_ISAKMP, &params, nullptr);
                EXPECT_STREQ(refusal, step.refusal) << std::hex << step.method << " " << step.group;
            }
            EXPECT_EQ(x.condBytes[1], (uint8_t)(c.steps[0].method >> 24)) << "the first transform's class";
            EXPECT_EQ(x.firstGroup, g14);
            EXPECT_EQ(x.firstMethod, c.firstMethod);
        }
        ikeSaList.releaseSa(sa);
    }
}
