// Received IKEv1 notifications: the row filter and the DOI and protocol
// checks, errors that end the exchange they concern, INVALID-SPI, and
// dead-peer detection in both directions (probes of the peer are answered
// whatever our own liveness check is doing).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include "ike/ike1_ke_hash.h"
#include "ike/ike1_notify.h"
#include "ike/ike1_sa.h"
#include "ike/ike_version.h"
#include "ike1_fakes.h"
#include "sa_fixture.h"

using namespace ikt;

namespace {

constexpr uint64_t kCkyI = 0x1122334455667788ull;

struct Ntf1 : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        ike1Host().reset();
        host().ruleLogLevel = 3;
        ikeLogger->level = 3;
        sa = static_cast<Ike1Sa*>(
            createSA1(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(0x0A000001, 500), IkeIpPort(0x0A000002, 500)));
        ASSERT_EQ(ikeSaList.addSa(sa, nullptr, nullptr), sa);
        setState(sa, IKE_STATE_WITH_IPSEC);  // established
        sa->logger.level = 2;
        sa->vids = IKE1_VB_DPD;
        sa->lastLiveness = g_now;
    }
    void TearDown() override {
        sa->delDpdTimer();
        ikeSaList.releaseSa(sa);
        LPARAMS::server.IKE.DPD_IDLE_TIME.setValue(idleTime);
        SaCore::TearDown();
    }
    Ike1Sa* sa = nullptr;
    const int64_t idleTime = LPARAMS::server.IKE.DPD_IDLE_TIME.getValue();
};

// An exchange of the SA of a wire type (5: informational), not bound to a slot.
struct X1 : Ike1Exchange {
    X1(IkeSa* sa, uint8_t type) : Ike1Exchange(sa, 0, nullptr), type(type) {}
    ~X1() override {
        completed();
        if (ended != nullptr) *ended = {result, errNotify[0]};
    }
    uint8_t exchange() const override { return type; }
    IkeExchangeType exchangeType() const override { return type == 5 ? IKE_XCHG_INFO1 : IKE_XCHG_MAIN; }
    uint8_t type;
    std::pair<uint32_t, uint16_t>* ended = nullptr;  // result and last notify, when deleted
};

// Body of a notify: DOI, protocol id, SPI, type, data.
Bytes ntfBody(uint32_t doi, uint8_t protocol, const Bytes& spi, uint16_t type, const Bytes& data = {}) {
    Bytes b(8);
    ikePut32(b.data(), doi);
    b[4] = protocol;
    b[5] = (uint8_t)spi.size();
    ikePut16(b.data() + 6, type);
    b.insert(b.end(), spi.begin(), spi.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes be32(uint32_t v) {
    Bytes b(4);
    ikePut32(b.data(), v);
    return b;
}

// An informational message of the SA's cookies that carries the notify.
struct Rcvd : Message {
    Rcvd(const Ike1Sa* sa, const Bytes& body, bool authentic, uint32_t vids = IKE1_VB_DPD) : Message(make(sa, body)) {
        (void)checkHeader();  // the case reads the recorded outcome itself
        if (authentic) setState(IKE1_MSG_AUTHENTICATED);
        this->vids = vids;
    }
    static Bytes make(const Ike1Sa* sa, const Bytes& body) {
        Bytes d = Builder(0x10, 5, 0, 0x01020304).payload(11, body).done();
        memcpy(&d[0], &kCkyI, 8);
        memcpy(&d[8], &sa->mySpi, 8);
        return d;
    }
    IkePayload ntf() const { return IkePayload(bytes() + 28); }
    Bytes cookies() const { return Bytes(bytes(), bytes() + 16); }
};

}  // namespace

// The row filter decides whether the row takes the payload at all; a DOI
// above 1 is an error unless the peer is an MRV one; a bad protocol id
// fails the message.
TEST_F(Ntf1, RowFilterDoiAndProtocol) {
    struct Case {
        const char* name;
        uint16_t filter;
        uint32_t doi;
        uint8_t protocol;
        uint16_t type;
        uint32_t peerVendors;
        bool taken;
        uint32_t reason;
        uint16_t notify;
    } cases[] = {
        {"filter 0 takes a status", 0, 1, 1, 0x6001, 0, true, 0, 0},
        {"any error takes an error", 0x3FFF, 1, 1, 14, 0, true, 0, 0},
        {"any error refuses a status", 0x3FFF, 1, 1, 0x6001, 0, false, 0, 0},
        {"any error refuses CONNECTED", 0x3FFF, 1, 1, 0x4000, 0, false, 0, 0},
        {"exact filter refuses another type", 0x6002, 1, 1, 0x6001, 0, false, 0, 0},
        {"exact filter takes its type", 0x6001, 1, 1, 0x6001, 0, true, 0, 0},
        {"DOI 2 from another peer", 0, 2, 1, 0x6001, 0, true, 140, 2},
        {"DOI 2 from an MRV peer", 0, 2, 1, 0x6001, IKE1_VB_MRV_PEER, true, 0, 0},
        {"protocol 5", 0, 1, 5, 0x6001, 0, true, 137, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sa->peerVendors = c.peerVendors;
        X1 x(sa, 5);
        Rcvd m(sa, ntfBody(c.doi, c.protocol, Bytes(16, 0), c.type), true);
        EXPECT_EQ(procNTF1(&x, &m, m.ntf(), c.filter), c.taken);
        EXPECT_EQ(m.errorReason(), c.reason);
        EXPECT_EQ(m.errorNotify(), c.notify);
        EXPECT_EQ(x.result, IKE_RESULT_NOT_STARTED);
    }
    sa->peerVendors = 0;
}

// An authenticated R-U-THERE is answered with an ACK of its sequence even
// while our own check runs and right after the peer was heard from (where
// the engine's liveness request stays quiet); a repeated number is answered
// again, a lower one, an unprotected probe and one without the DPD vendor
// ID are not.
TEST_F(Ntf1, PeerProbesAnswered) {
    LogCapture log;
    sa->addDpdTimer(30);
    ASSERT_TRUE(sa->checkLivenessInProgress());
    IkeRequestCheckLiveness engine(0, 5);
    engine.process(sa);
    ASSERT_TRUE(ike1Host().made.empty()) << "the engine's request keeps the idle rule";

    struct Case {
        const char* name;
        uint32_t sequence;
        bool authentic;
        uint32_t vids;
        bool answered;
        unsigned event;  // 0 none
    } cases[] = {
        {"first probe", 5, true, IKE1_VB_DPD, true, 0},
        {"retransmitted probe", 5, true, IKE1_VB_DPD, true, 0},
        {"later probe", 9, true, IKE1_VB_DPD, true, 0},
        {"older probe", 8, true, IKE1_VB_DPD, false, 0},
        {"unprotected probe", 10, false, IKE1_VB_DPD, false, LOG_MSG_IKE_PAYLOAD_IGNORED},
        {"without the DPD vendor ID", 11, true, 0, false, 54},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ike1Host().livenessSequences.clear();
        host().peerAlive.clear();
        log.ids();
        g_now += 1;
        // The vendor IDs agreed in phase 1; the probe's message has none.
        sa->vids = c.vids;
        X1 x(sa, 5);
        Rcvd m(sa, ntfBody(0, 1, Bytes(16, 0x33), IKE1_NTF_R_U_THERE, be32(c.sequence)), c.authentic, 0);
        EXPECT_TRUE(procNTF1(&x, &m, m.ntf(), 0));
        EXPECT_EQ(ike1Host().livenessSequences,
                  c.answered ? std::vector<uint32_t>{c.sequence} : std::vector<uint32_t>{});
        EXPECT_EQ(sa->lastLiveness == g_now, c.answered);
        EXPECT_EQ(host().peerAlive, c.answered ? std::vector<uint64_t>{sa->mySpi} : std::vector<uint64_t>{});
        const std::vector<unsigned> ids = log.ids();
        if (c.event != 0) {
            EXPECT_EQ(std::count(ids.begin(), ids.end(), c.event), 1);
        }
        EXPECT_TRUE(sa->checkLivenessInProgress()) << "our own check goes on";
    }
    EXPECT_EQ(sa->dpd.peerSequence, 9u);
}

// Only an authenticated ACK of our current sequence ends the check: timer
// gone, retries reset, next sequence. Any other leaves everything, the
// timer included.
TEST_F(Ntf1, AcksOfOurProbes) {
    struct Case {
        const char* name;
        uint32_t sequence;
        bool authentic;
        bool counts;
    } cases[] = {
        {"another sequence", 0x1233, true, false},
        {"unprotected", 0x1234, false, false},
        {"our sequence", 0x1234, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sa->dpd = Ike1DPD();
        sa->dpd.sequence = 0x1234;
        sa->addDpdTimer(sa->dpd.next(true));
        sa->dpd.next(true);
        const uint64_t timer = sa->dpd.timerKey;
        const time_t heard = sa->lastLiveness;
        g_now += 1;
        X1 x(sa, 5);
        Rcvd m(sa, ntfBody(0, 1, Bytes(16, 0x33), IKE1_NTF_R_U_THERE_ACK, be32(c.sequence)), c.authentic);
        EXPECT_TRUE(procNTF1(&x, &m, m.ntf(), 0));
        if (c.counts) {
            EXPECT_FALSE(sa->checkLivenessInProgress());
            EXPECT_EQ(sa->dpd.count, 0u);
            EXPECT_EQ(sa->dpd.sequence, 0x1235u);
            EXPECT_EQ(sa->lastLiveness, g_now);
            EXPECT_NE(std::string(x.resultLog.c_str()).find("Peer alive"), std::string::npos);
        } else {
            EXPECT_EQ(sa->dpd.timerKey, timer);
            EXPECT_EQ(sa->dpd.count, 2u);
            EXPECT_EQ(sa->dpd.sequence, 0x1234u);
            EXPECT_EQ(sa->lastLiveness, heard);
        }
        sa->delDpdTimer();
    }
}

// An error notify fails the exchange it concerns only when authenticated
// (an unprotected one records its type); in an informational message a
// 16-byte SPI other than the message's cookies concerns no exchange.
TEST_F(Ntf1, ErrorsEndTheExchangeTheyConcern) {
    // In the exchange itself.
    for (bool authentic : {false, true}) {
        SCOPED_TRACE(authentic);
        X1 mm(sa, 2);
        Rcvd m(sa, ntfBody(0, 1, Bytes(16, 0x44), 24), authentic);
        EXPECT_TRUE(procNTF1(&mm, &m, m.ntf(), IKE1_NTF_ANY_ERROR));
        EXPECT_EQ(mm.errNotify[0], 24);
        EXPECT_EQ(mm.result >> 16, authentic ? 90u : IKE_RESULT_NOT_STARTED >> 16);
    }
    // Reported in an informational message about the running phase 1.
    auto* phase1 = new X1(sa, 2);
    ASSERT_TRUE(sa->addExchange(phase1, 0));
    {
        X1 info(sa, 5);
        Rcvd m(sa, ntfBody(0, 1, Bytes(16, 0x55), 14), true);
        EXPECT_TRUE(procNTF1(&info, &m, m.ntf(), 0));
        EXPECT_EQ(phase1->errNotify[0], 0) << "another SA's cookies";
        EXPECT_EQ(phase1->result, IKE_RESULT_NOT_STARTED);
        EXPECT_NE(std::string(info.resultLog.c_str()).find("Received Notification NO-PROPOSAL-CHOSEN"),
                  std::string::npos);
    }
    {
        X1 info(sa, 5);
        Rcvd probe(sa, {}, true);
        Rcvd m(sa, ntfBody(0, 1, probe.cookies(), 14), false);
        EXPECT_TRUE(procNTF1(&info, &m, m.ntf(), 0));
        EXPECT_EQ(phase1->errNotify[0], 14) << "recorded";
        EXPECT_EQ(phase1->result, IKE_RESULT_NOT_STARTED) << "but unprotected";
    }
    std::pair<uint32_t, uint16_t> ended{IKE_RESULT_NOT_STARTED, 0};
    phase1->ended = &ended;
    {
        X1 info(sa, 5);
        Rcvd probe(sa, {}, true);
        Rcvd m(sa, ntfBody(0, 1, probe.cookies(), 18), true);
        EXPECT_TRUE(procNTF1(&info, &m, m.ntf(), 0));
        EXPECT_NE(info.result, IKE_RESULT_NOT_STARTED) << "the informational exchange counts as started";
    }
    // The SA's step for the failed exchange ended and deleted it.
    EXPECT_EQ(ended.first >> 16, 90u);
    EXPECT_EQ(ended.second, 18);
    EXPECT_TRUE(sa->getExchangeStub(0) == nullptr || sa->getExchangeStub(0)->exchange == nullptr);
}

// In an informational message an error notify that names no IPsec SA (ESP
// with SPI 0: a responder that chose no proposal; ISAKMP with the
// message's cookies or no SPI) concerns the one exchange the SA runs, a
// Quick Mode; an SPI that no exchange negotiates concerns none, nor does a
// zero SPI while two exchanges could be meant. Each case adds one Quick
// Mode; a concerned one ends, the others stay.
TEST_F(Ntf1, ErrorWithoutSpiConcernsTheOnlyExchange) {
    Rcvd probe(sa, {}, true);
    struct Case {
        const char* name;
        uint8_t protocol;
        Bytes spi;
        bool concerned;
    } cases[] = {
        {"ESP, zero SPI, one Quick Mode", 3, Bytes(4, 0), true},
        {"ISAKMP, the cookies, one Quick Mode", 1, probe.cookies(), true},
        {"ISAKMP, no SPI, one Quick Mode", 1, {}, true},
        {"ESP, an SPI of no exchange", 3, be32(0x1E000001), false},
        {"ESP, zero SPI, two Quick Modes", 3, Bytes(4, 0), false},
    };
    uint32_t mid = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X1* qm = new X1(sa, 32);
        ASSERT_TRUE(sa->addExchange(qm, htonl(++mid)));
        std::pair<uint32_t, uint16_t> ended{IKE_RESULT_NOT_STARTED, 0};
        qm->ended = &ended;
        {
            X1 info(sa, 5);
            Rcvd m(sa, ntfBody(1, c.protocol, c.spi, 14), true);
            EXPECT_TRUE(procNTF1(&info, &m, m.ntf(), 0));
            EXPECT_NE(std::string(info.resultLog.c_str()).find("Received Notification NO-PROPOSAL-CHOSEN"),
                      std::string::npos);
        }
        if (c.concerned) {
            EXPECT_EQ(ended.first >> 16, 90u) << "Peer reported error";
            EXPECT_EQ(ended.second, 14);
        } else {
            EXPECT_EQ(qm->result, IKE_RESULT_NOT_STARTED);
            EXPECT_EQ(qm->errNotify[0], 0);
            qm->ended = nullptr;
        }
    }
}

// INVALID-SPI: authenticated, the outbound SA and its partner go; unprotected,
// nothing is deleted and a liveness check starts only after DPD_IDLE_TIME of
// silence and only when none runs; about ISAKMP it is an error of the message.
TEST_F(Ntf1, InvalidSpi) {
    LPARAMS::server.IKE.DPD_IDLE_TIME.setValue(10);
    const Bytes spi = be32(0xCAFE0001);
    {
        X1 info(sa, 5);
        Rcvd m(sa, ntfBody(1, 3, spi, IKE1_NTF_INVALID_SPI), true);
        EXPECT_TRUE(procNTF1(&info, &m, m.ntf(), 0));
        ASSERT_EQ(ike1Host().deletedOut.size(), 1u);
        const auto& d = ike1Host().deletedOut[0];
        EXPECT_EQ(d.ref, sa->mySpi);
        EXPECT_EQ(d.peer, IkeIpPort(0x0A000002, 0)) << "no NAT traversal: any port";
        EXPECT_EQ(d.protocol, IKE_PROTO_ESP);
        EXPECT_EQ(d.spi, htonl(0xCAFE0001)) << "the SPI as its wire bytes lie";
        EXPECT_TRUE(d.pair);
        EXPECT_EQ(d.reason, (unsigned)IKE_DELSA_INVALID_SPI);
    }
    ike1Host().deletedOut.clear();
    struct Case {
        const char* name;
        time_t silent;
        bool checking;
        const char* text;
        bool check;
    } cases[] = {
        {"heard from lately", 10, false, "", false},
        {"silent, a check runs", 11, true, "DPD in progress", false},
        {"silent", 11, false, "DPD initiated", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sa->lastLiveness = g_now - c.silent;
        if (c.checking) sa->addDpdTimer(30);
        ike1Host().livenessSequences.clear();
        X1 info(sa, 5);
        Rcvd m(sa, ntfBody(1, 3, spi, IKE1_NTF_INVALID_SPI), false);
        EXPECT_TRUE(procNTF1(&info, &m, m.ntf(), 0));
        EXPECT_TRUE(ike1Host().deletedOut.empty());
        const std::string text = info.resultLog.c_str();
        EXPECT_NE(text.find("Received unprotected Notification INVALID-SPI for ESP with SPI"), std::string::npos);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(ike1Host().livenessSequences, c.check ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
        sa->delDpdTimer();
    }
    X1 info(sa, 5);
    Rcvd m(sa, ntfBody(1, 1, Bytes(16, 0), IKE1_NTF_INVALID_SPI), true);
    EXPECT_TRUE(procNTF1(&info, &m, m.ntf(), 0));
    EXPECT_EQ(m.errorReason(), 137u);
    EXPECT_EQ(m.errorNotify(), 16);
    EXPECT_TRUE(ike1Host().deletedOut.empty());
}

// RESPONDER-LIFETIME shortens the IKE SA's lifetime once, only at the
// initiator and only in a protected message; a longer one is refused with
// event 72, a second one is "repeated", anything else "misplaced".
TEST_F(Ntf1, ResponderLifetime) {
    auto seconds = [](uint32_t v) {
        Bytes b{0x80, 11, 0, 1, 0, 12, 0, 4};
        Bytes w = be32(v);
        b.insert(b.end(), w.begin(), w.end());
        return b;
    };
    struct Case {
        const char* name;
        uint8_t protocol;
        bool authentic;
        Bytes data;
        bool applied;  // the flag was set before
        uint32_t expireAfter;
        unsigned event;  // 0 none
        const char* text;
    } cases[] = {
        {"shorter", 1, true, seconds(600), false, 600, 0, ""},
        {"repeated", 1, true, seconds(300), true, 3600, LOG_MSG_IKE_PAYLOAD_IGNORED, "repeated request"},
        {"longer", 1, true, seconds(7200), false, 3600, 72, "Life Time extending not permitted"},
        {"unprotected", 1, false, seconds(600), false, 3600, LOG_MSG_IKE_PAYLOAD_IGNORED, "misplaced request"},
        {"about an ESP SA", 3, true, seconds(600), false, 3600, LOG_MSG_IKE_PAYLOAD_IGNORED, "misplaced request"},
        {"attribute cut short", 1, true, Bytes{0x80, 11, 0, 1, 0, 12, 0, 4, 0, 0}, false, 3600,
         LOG_MSG_IKE_PAYLOAD_IGNORED, "invalid data length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        {
            basekit::ObjectLevelLockable::Lock lock(*sa);
            sa->expireTime = 3600;
        }
        const uint32_t applied = IKE1_SA_RESP_LIFETIME_APPLIED;
        sa->setFlags(c.applied ? applied : 0u, c.applied ? 0u : applied);
        X1 info(sa, 5);
        Rcvd m(sa,
               ntfBody(0, c.protocol, c.protocol == 1 ? Bytes(16, 0x66) : be32(0x1234), IKE1_NTF_RESPONDER_LIFETIME,
                       c.data),
               c.authentic);
        EXPECT_TRUE(procNTF1(&info, &m, m.ntf(), 0));
        EXPECT_EQ(m.errorReason(), 0u);
        {
            basekit::ObjectLevelLockable::Lock lock(*sa);
            EXPECT_EQ(sa->expireTime, c.expireAfter);
        }
        EXPECT_EQ((sa->getFlags() & IKE1_SA_RESP_LIFETIME_APPLIED) != 0, c.applied || c.event == 72 || c.event == 0);
        const std::vector<unsigned> ids = log.ids();
        if (c.event != 0) {
            EXPECT_EQ(std::count(ids.begin(), ids.end(), c.event), 1);
            EXPECT_TRUE(log.has(c.text));
        } else {
            EXPECT_EQ(std::count(ids.begin(), ids.end(), (unsigned)LOG_MSG_IKE_PAYLOAD_IGNORED), 0);
        }
    }
}

// INITIAL-CONTACT of an authenticated message deletes the older keyed SA of
// the same peer identity (reason 42, this SA its successor) and what this
// SA holds from before (the IPsec SA group, the configuration leases);
// a young twin is spared; an unprotected one does nothing.
TEST_F(Ntf1, InitialContact) {
    auto other = [&](time_t age) {
        auto* o = static_cast<Ike1Sa*>(
            createSA1(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(0x0A000001, 500), IkeIpPort(0x0A000002, 500)));
        EXPECT_EQ(ikeSaList.addSa(o, nullptr, nullptr), o);
        setState(o, IKE_STATE_WITH_IPSEC);
        basekit::ObjectLevelLockable::Lock lock(*o);
        o->creationTime = g_now - age;
        return o;
    };
    Ike1Sa* old = other(100);
    Ike1Sa* twin = other(1);
    for (IkeSa* s : {static_cast<IkeSa*>(sa), static_cast<IkeSa*>(old), static_cast<IkeSa*>(twin)})
        ikeSaList.setPeerID(s, 0x77);
    for (bool authentic : {false, true}) {
        SCOPED_TRACE(authentic);
        X1 mm(sa, 2);
        Rcvd m(sa, ntfBody(0, 1, Bytes(16, 0x11), IKE1_NTF_INITIAL_CONTACT), authentic);
        EXPECT_TRUE(procNTF1(&mm, &m, m.ntf(), IKE1_NTF_INITIAL_CONTACT));
        EXPECT_EQ(old->getDeleteWord() >> 16, authentic ? 42u : 0u);
        EXPECT_EQ(twin->getDeleteWord(), 0u) << "younger than SHORT_EXCHANGE_TIMEOUT";
        EXPECT_EQ(sa->getDeleteWord(), 0u);
        using Groups = std::vector<std::pair<uint64_t, uint32_t>>;
        const Groups group{{sa->mySpi, IKE_DELSA_INITIAL_CONTACT}};
        EXPECT_EQ(host().deletedGroups, authentic ? group : Groups{});
        EXPECT_EQ(host().releasedParams.size(), authentic ? 1u : 0u);
    }
    {
        basekit::ObjectLevelLockable::Lock lock(*old);
        EXPECT_EQ(old->successor, sa->mySpi);
    }
    ikeSaList.releaseSa(old);
    ikeSaList.releaseSa(twin);
}
