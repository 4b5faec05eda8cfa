// The received-datagram entry point: keepalives, header failures, messages
// outside any SA, duplicates of a queued datagram and floods of malformed
// datagrams, which change nothing but counters and logs.
#include <gtest/gtest.h>

#include <string.h>

#include <random>

#include "engine_version.h"
#include "ike/ike_ops.h"
#include "sa_fixture.h"

using namespace ikt;

namespace {

const IkeIpPort kLocal(0x7F000002, 500), kRemote(0x7F000001, 500);

unsigned g_runs = 0;
std::vector<Bytes>* g_again = nullptr;

// The responder's step of the request: counts the runs and, the first time,
// delivers the datagrams it was given while its SA is busy.
void respCount(IkeExchange*, IkeEvent*, uint16_t) {
    ++g_runs;
    if (g_again == nullptr) return;
    std::vector<Bytes>* again = g_again;
    g_again = nullptr;
    for (const Bytes& b : *again) IkeProcessInMessage(kLocal, kRemote, b.data(), (uint32_t)b.size());
}

const IkeScript kOneMessage[] = {
    ikeStepRow(0x1002, init_, respCount),
    ikePldRow(40, 0, 0x1000, 0, 1, form_, proc_),
    ikeStepRow(0xF002, init_, resp_),
    ikeEndRow(),
};

struct Ops : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        ikeLogger->level = 2;
        g_runs = 0;
        g_again = nullptr;
    }
    void TearDown() override {
        g_messageSa = nullptr;
        EXPECT_EQ(0, IkeRcvdMessage::live()) << "a received buffer was not freed";
        SaCore::TearDown();
    }
    static Bytes request(uint32_t mid = 0) {
        Builder b(0x20, 34, 0x08, mid);
        memset(b.b.data(), 0x55, 8);
        memset(b.b.data() + 8, 0, 8);
        b.payload(40, Bytes(16, 0x44));
        return b.done();
    }
};

TEST_F(Ops, KeepaliveIsDroppedSilentlyAndAZeroByteIsChecked) {
    LogCapture logs(3);
    TestSa sa(true, kOneMessage, 0x5555555555555555ull);
    g_messageSa = &sa;
    const uint8_t ff = 0xFF, zero = 0x00;
    IkeProcessInMessage(kLocal, kRemote, &ff, 1);
    EXPECT_TRUE(logs.lines().empty());
    IkeProcessInMessage(kLocal, kRemote, &zero, 1);
    const auto ids = logs.ids();
    ASSERT_EQ(1u, ids.size());
    EXPECT_EQ(44u, ids[0]);
    EXPECT_EQ(0u, sa.stats.messagesReceived);
}

TEST_F(Ops, MessageWithoutSaIsLoggedAndDropped) {
    LogCapture logs(3);
    const Bytes b = request();
    IkeProcessInMessage(kLocal, kRemote, b.data(), (uint32_t)b.size());
    EXPECT_TRUE(logs.has("Rcvd message outside any existing IKE SA"));
}

TEST_F(Ops, IdenticalDatagramQueuedTwiceRunsOnce) {
    LogCapture logs(3);
    TestSa sa(true, kOneMessage, 0x5555555555555555ull);
    sa.mySpi = 0x6666666666666666ull;
    g_messageSa = &sa;
    const Bytes first = request(0), second = request(1);
    // While the first runs, its retransmission arrives twice and another request once.
    std::vector<Bytes> again = {second, second, first};
    g_again = &again;
    IkeProcessInMessage(kLocal, kRemote, first.data(), (uint32_t)first.size());
    EXPECT_EQ(3u, g_runs) << "the first, the second request once, and the first's copy";
    EXPECT_EQ(1, logs.count("identical to one being processed"));
    EXPECT_EQ(1u, sa.stats.oldReceived);
    EXPECT_TRUE(sa.eventQueue.empty());
}

TEST_F(Ops, FloodOfMalformedAndDuplicateDatagramsChangesOnlyCounters) {
    TestSa sa(true, kOneMessage, 0x5555555555555555ull);
    sa.mySpi = 0x6666666666666666ull;
    sa.logger.level = 0;
    ikeLogger->level = 0;
    g_messageSa = &sa;
    std::mt19937 rng(30);
    const Bytes good = request(0);
    unsigned sent = 0;
    for (int i = 0; i < 4000; ++i) {
        Bytes b = good;
        switch (i % 4) {
            case 0: b.resize(rng() % good.size()); break;                      // truncated
            case 1: b[rng() % b.size()] ^= (uint8_t)(1 + rng() % 255); break;  // one byte changed
            case 2: b[16 + rng() % 12] = (uint8_t)rng(); break;                // header fields
            default: break;                                                    // duplicate
        }
        ++sent;
        IkeProcessInMessage(kLocal, kRemote, b.data(), (uint32_t)b.size());
    }
    EXPECT_EQ(0, IkeRcvdMessage::live());
    EXPECT_TRUE(sa.eventQueue.empty());
    EXPECT_GT(sa.stats.messagesReceived, 0u);
    EXPECT_LE(sa.stats.messagesReceived, sent);
    EXPECT_EQ(0u, sa.activeExchanges[1]) << "every exchange that ran also ended";
    EXPECT_EQ(1, sa.refCount) << "every reference the lookups took was given back";
}

TEST_F(Ops, RequestOperationsRefuseWhatTheyCannotServe) {
    FakeSa* v2 = add();
    FakeSa* v1 = add(IKE_VERSION_1);
    setState(v2, IKE_STATE_WITH_IPSEC);
    setState(v1, IKE_STATE_WITH_IPSEC);
    v2->makeExchanges = v1->makeExchanges = false;
    // Protocol 8 (the IKE SA itself) or SPI 0 names no IPsec SA: nothing is posted.
    EXPECT_FALSE(IkeDeleteSa(v2->mySpi, IKE_PROTO_IKE, 0x1234, IKE_DELSA_SYSTEM));
    EXPECT_FALSE(IkeDeleteSa(v2->mySpi, IKE_PROTO_ESP, 0, IKE_DELSA_SYSTEM));
    EXPECT_FALSE(IkeDeleteSa(0, IKE_PROTO_ESP, 0x1234, IKE_DELSA_SYSTEM));
    EXPECT_TRUE(v2->requests.empty());
    EXPECT_TRUE(IkeDeleteSa(v2->mySpi, IKE_PROTO_ESP, 0x1234, IKE_DELSA_SYSTEM));
    EXPECT_EQ((std::vector<unsigned>{IKE_REQ_DELETE_IPSEC_SA}), v2->requests);
    // Rekeying the IKE SA: IKEv2 only, and not twice.
    EXPECT_FALSE(IkeRekeyIkeSa(v1->mySpi));
    EXPECT_EQ(0xFAu, v1->getState());
    EXPECT_TRUE(IkeRekeyIkeSa(v2->mySpi));
    EXPECT_EQ(0xEAu, v2->getState());
    EXPECT_FALSE(IkeRekeyIkeSa(v2->mySpi)) << "phase 0xE: already rekeying";
    EXPECT_FALSE(IkeDeleteIkeSa(0));
    EXPECT_FALSE(IkeCheckLiveness(0));
    ikeSaList.releaseSa(v1);
    ikeSaList.releaseSa(v2);
}

TEST_F(Ops, NotifyPeerAnswersUnknownSpisWithOrWithoutAnIkeSa) {
    g_invalidSpiNotices.clear();
    const IkeIpPort peer(0x0A000002, 500), local(0x0A000001, 500);
    IkePartner partner;
    partner.address = peer;
    auto& ike = LPARAMS::server.IKE;

    // No IKE SA: the unprotected INVALID_SPI, only while IKEv2 is enabled.
    ike.IKE2_STATUS.setValue(0);
    EXPECT_FALSE(IkeNotifyPeer(1, partner, local, IKE_PROTO_ESP, 0xABCD, nullptr, 0));
    EXPECT_TRUE(g_invalidSpiNotices.empty());
    ike.IKE2_STATUS.setValue(2);
    EXPECT_TRUE(IkeNotifyPeer(1, partner, local, IKE_PROTO_ESP, 0xABCD, nullptr, 0));
    ASSERT_EQ(1u, g_invalidSpiNotices.size());
    EXPECT_EQ(peer, g_invalidSpiNotices[0].remote);
    EXPECT_EQ(local, g_invalidSpiNotices[0].local);
    EXPECT_EQ(0xABCDu, g_invalidSpiNotices[0].spi);

    // INVALID_SELECTORS needs an IKEv2 SA; other types name nothing.
    EXPECT_FALSE(IkeNotifyPeer(2, partner, local, IKE_PROTO_ESP, 0xABCD, nullptr, 8));
    EXPECT_FALSE(IkeNotifyPeer(3, partner, local, IKE_PROTO_ESP, 0xABCD, nullptr, 0));

    FakeSa* v1 = add(IKE_VERSION_1, false, peer);
    v1->makeExchanges = false;
    host().inSaDefault = 0;  // the SA database does not know the SPI either
    setState(v1, IKE_STATE_ESTABLISHED);
    EXPECT_TRUE(IkeNotifyPeer(1, partner, local, IKE_PROTO_ESP, 0xABCD, nullptr, 0));
    EXPECT_EQ((std::vector<unsigned>{IKE_REQ_NOTIFY_PEER}), v1->requests) << "posted on the SA, not sent bare";
    EXPECT_EQ(1u, g_invalidSpiNotices.size());
    EXPECT_FALSE(IkeNotifyPeer(2, partner, local, IKE_PROTO_ESP, 0xABCD, nullptr, 8)) << "IKEv1 SA only";
    ikeSaList.releaseSa(v1);

    ikeSaList.setMode(IKE_MODE_OFF);
    EXPECT_FALSE(IkeNotifyPeer(1, partner, local, IKE_PROTO_ESP, 0xABCD, nullptr, 0));
    EXPECT_EQ(1u, g_invalidSpiNotices.size());
}

TEST_F(Ops, BundleDeletesAndRekeysGoToTheirIkeSa) {
    FakeSa* sa = add(IKE_VERSION_1);  // IKEv1 deletes no children for forced or expired ends
    sa->makeExchanges = false;
    IkeTrSel selector;
    struct Case {
        uint8_t state;
        uint32_t reason;
        uint32_t spis[3];
        bool result;
        bool posted;
    };
    const Case cases[] = {
        {0xF9, IKE_DELSA_SYSTEM, {0, 0x10, 0}, false, false},   // not established far enough
        {0x0A, IKE_DELSA_SYSTEM, {0, 0x10, 0}, false, false},   // phase 0: dead
        {0xFA, IKE_DELSA_FORCED, {0, 0x10, 0}, false, false},   // expired SAs: the version's flag is needed
        {0xFA, IKE_DELSA_EXPIRED, {0, 0x10, 0}, false, false},  // (the SA database then kills them itself)
        {0xFA, IKE_DELSA_SYSTEM, {0, 0, 0}, true, false},       // accepted, nothing to post
        {0xFA, IKE_DELSA_SYSTEM, {0x20, 0x10, 0x30}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.state);
        sa->requests.clear();
        setState(sa, c.state);
        EXPECT_EQ(c.result, IkeDeleteSaBundle(sa->mySpi, c.spis[0], c.spis[1], c.spis[2], c.reason));
        EXPECT_EQ(c.posted ? 1u : 0u, sa->requests.size());
    }
    EXPECT_FALSE(IkeDeleteSaBundle(0, 0, 0x10, 0, IKE_DELSA_SYSTEM));

    sa->requests.clear();
    EXPECT_FALSE(IkeRekeySa(sa->mySpi, selector, 5, 6, 0, 0, 0, IKE_DELSA_REKEYED)) << "no old SA named";
    EXPECT_TRUE(IkeRekeySa(sa->mySpi, selector, 5, 6, 0, 0x10, 0, IKE_DELSA_REKEYED));
    EXPECT_EQ((std::vector<unsigned>{IKE_REQ_REKEY_IPSEC_SA}), sa->requests);
    // A gone IKE SA's ref cannot carry the rekey; an identity reference
    // (bit 0 set) gets a new IKE SA.
    const uint64_t goneRef = sa->mySpi ^ 0x100;
    EXPECT_FALSE(IkeRekeySa(goneRef, selector, 5, 6, 0, 0x10, 0, IKE_DELSA_REKEYED));
    ikeSaList.releaseSa(sa);
}

// The SA database passes its plain delete reasons (2 for an expired
// lifetime, 3 for a traffic limit); only IKEv2 deletes such SAs with the peer.
TEST_F(Ops, ExpiredSasAreDeletedThroughThePeerByIkev2Only) {
    FakeSa* v1 = add(IKE_VERSION_1);
    FakeSa* v2 = add(IKE_VERSION_2, false, IkeIpPort(0x0A000003, 500));
    for (FakeSa* sa : {v1, v2}) {
        sa->makeExchanges = false;
        setState(sa, IKE_STATE_WITH_IPSEC);
    }
    struct Case {
        FakeSa* sa;
        uint32_t reason;
        bool result;
    };
    const Case cases[] = {
        {v1, IKE_DELSA_FORCED, false}, {v1, IKE_DELSA_EXPIRED, false}, {v1, IKE_DELSA_SYSTEM, true},
        {v1, IKE_DELSA_BY_PEER, true}, {v2, IKE_DELSA_FORCED, true},   {v2, IKE_DELSA_EXPIRED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "IKEv" << (c.sa == v1 ? 1 : 2) << ", reason " << c.reason);
        c.sa->requests.clear();
        EXPECT_EQ(c.result, IkeDeleteSaBundle(c.sa->mySpi, 0, 0x10, 0, c.reason));
        EXPECT_EQ(c.result ? 1u : 0u, c.sa->requests.size());
        c.sa->requests.clear();
        EXPECT_EQ(c.result, IkeDeleteSa(c.sa->mySpi, IKE_PROTO_ESP, 0x10, c.reason));
        EXPECT_EQ(c.result ? 1u : 0u, c.sa->requests.size());
    }
    ikeSaList.releaseSa(v1);
    ikeSaList.releaseSa(v2);
}

TEST_F(Ops, CreateSaReportsAFailedCreationToTheSaDatabase) {
    IkeSimpleTrSel selector;
    selector.side[1].kind = IkeSingleTrSel::SINGLE;
    selector.side[1].first = 0x0A000002;
    // No IKE rule for initiating: the request fails and says so.
    EXPECT_TRUE(IkeCreateSa(selector, 77, 6));
    ASSERT_EQ(1u, host().bundleErrors.size());
    EXPECT_EQ(77u, host().bundleErrors[0].filter);
    ikeSaList.setMode(IKE_MODE_OFF);
    EXPECT_FALSE(IkeCreateSa(selector, 77, 6));
    EXPECT_EQ(1u, host().bundleErrors.size());
}

TEST_F(Ops, RevokedCredentialDeletesThePeersIkeSas) {
    LogCapture logs(3);
    ikeLogger->level = 1;
    IkeId peer;
    const char name[] = "peer.example";
    peer.set((IkeIdentityType)2, name, sizeof name - 1);
    EXPECT_TRUE(IkePeerCredentialRevoked(peer, 1));
    EXPECT_TRUE(logs.lines().empty()) << "no SA of that peer: nothing logged";

    FakeSa* a = add();
    FakeSa* b = add();
    setState(a, IKE_STATE_ESTABLISHED);
    setState(b, IKE_STATE_ESTABLISHED);
    ikeSaList.setPeerID(a, peer.idref());
    ikeSaList.setPeerID(b, peer.idref());
    EXPECT_TRUE(IkePeerCredentialRevoked(peer, 2));
    EXPECT_EQ(0, ikeSaPhase(a->getState()));
    EXPECT_EQ(0, ikeSaPhase(b->getState()));
    EXPECT_EQ(1, logs.count("2 IKE SA(s) were deleted due to <")) << logs.lines().size();
    EXPECT_TRUE(logs.has("credential revocation (reason: Forced)"));
    ikeSaList.releaseSa(a);
    ikeSaList.releaseSa(b);
}

}  // namespace
