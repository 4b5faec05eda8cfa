// Two of our IKEv2 ends rekeying at once, and the retries of an IKE SA
// rekey the peer cannot take now (TEMPORARY_FAILURE) or wants with another
// Diffie-Hellman group (INVALID_KE_PAYLOAD). The ends' requests cross: each
// end's request reaches the other while its own is still unanswered.
#include <set>

#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike2/ike2_sa.h"
#include "ike2_forged_answer.h"
#include "ike2_two_hosts.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

std::set<uint32_t> inSpis(const IkeSa* sa) {
    std::set<uint32_t> out;
    for (const khost::Bundle& b : Ike2TwoHosts::bundlesOf(sa))
        for (const khost::InstalledSa& s : b.sas) out.insert(s.spi[1]);
    return out;
}
std::set<uint32_t> outSpis(const IkeSa* sa) {
    std::set<uint32_t> out;
    for (const khost::Bundle& b : Ike2TwoHosts::bundlesOf(sa))
        for (const khost::InstalledSa& s : b.sas) out.insert(s.spi[0]);
    return out;
}
uint32_t onlyNew(const std::set<uint32_t>& before, const std::set<uint32_t>& after) {
    for (uint32_t spi : after)
        if (!before.count(spi)) return spi;
    return 0;
}

// The nonces of the two crossing exchanges: A's (its Ni, B's Nr) and B's.
struct Nonces {
    uint8_t aNi, aNr, bNi, bNr;
};

struct Collisions : Ike2TwoHosts {
    size_t last() const { return host().sent.size() - 1; }
    // A's CREATE_CHILD_SA requests to B recorded from that index on.
    static std::vector<size_t> rekeyRequests(size_t from) {
        std::vector<size_t> out;
        for (size_t i = from; i < host().sent.size(); ++i) {
            const Datagram& d = host().sent[i];
            if (d.remote.address == kB && d.bytes.size() > 20 && d.bytes[18] == 36 && !(d.bytes[19] & 0x20))
                out.push_back(i);
        }
        return out;
    }
    // The last datagram is A's CREATE_CHILD_SA request to B.
    static bool rekeyRequestOut() { return !rekeyRequests(host().sent.size() - 1).empty(); }
    // A's and B's requests go out, each reaches the other end, then the
    // answers come back (A's first); the exchanges' nonces as given.
    template <typename StartA, typename StartB>
    void cross(const Nonces& n, StartA startA, StartB startB, uint32_t* aOwnNew = nullptr,
               uint32_t* aPartnersNew = nullptr) {
        scriptNonce(n.aNi);
        startA();
        const size_t aRequest = last();
        scriptNonce(n.bNi);
        startB();
        const size_t bRequest = last();
        ASSERT_NE(aRequest, bRequest) << "both requests out";
        scriptNonce(n.aNr);
        deliver(aRequest);
        const size_t bAnswer = last();
        scriptNonce(n.bNr);
        const std::set<uint32_t> beforeAnswering = inSpis(a);
        deliver(bRequest);
        const size_t aAnswer = last();
        const std::set<uint32_t> beforeAnswer = inSpis(a);
        if (aPartnersNew != nullptr) *aPartnersNew = onlyNew(beforeAnswering, beforeAnswer);
        deliver(bAnswer);
        if (aOwnNew != nullptr) *aOwnNew = onlyNew(beforeAnswer, inSpis(a));
        deliver(aAnswer);
        pump();
    }
};

}  // namespace

// Both ends rekey the one child SA at once. The exchange with the lowest
// nonce made the redundant pair: its initiator deletes that pair in place
// of the old one, and each end is left with the other pair (the same pair
// on both ends). With equal lowest nonces each end takes the partner's pair
// as the redundant one, so neither deletes a new pair: both stay.
TEST_F(Collisions, ChildSaRekeyedByBothEnds) {
    enum Survivor { A_EXCHANGE, B_EXCHANGE, BOTH };
    struct Case {
        const char* what;
        Nonces nonces;
        Survivor survivor;
        const char* aResolved;  // A's log 67
    } cases[] = {
        {"A's exchange first",
         {0x10, 0x20, 0x05, 0x30},
         A_EXCHANGE,
         "peer lost and should delete erroneous IPsec SA(s)"},
        {"B's exchange first", {0x05, 0x30, 0x10, 0x20}, B_EXCHANGE, "peer won, erroneous IPsec SA(s) will be deleted"},
        {"equal nonces", {0x10, 0x20, 0x10, 0x20}, BOTH, "peer lost and should delete erroneous IPsec SA(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        establish();
        LogCapture log;
        const uint32_t aOld = *inSpis(a).begin(), bOld = *inSpis(b).begin();
        IkeRequestRekeyIPsecSa rekeyA, rekeyB;
        fillRekey(rekeyA, a, aOld);
        fillRekey(rekeyB, b, bOld);
        uint32_t aOwn = 0, aPartners = 0;
        cross(
            c.nonces, [&] { a->processEventNR(&rekeyA, false); }, [&] { b->processEventNR(&rekeyB, false); }, &aOwn,
            &aPartners);
        ASSERT_NE(0u, aOwn) << "A installed its own exchange's pair";
        ASSERT_NE(0u, aPartners) << "A installed the pair of B's exchange";
        EXPECT_EQ(2, log.count("simultaneous IPsec SA(s) rekeying")) << "detected on both ends";
        EXPECT_TRUE(log.has(c.aResolved));
        const std::set<uint32_t> expected = c.survivor == A_EXCHANGE   ? std::set<uint32_t>{aOwn}
                                            : c.survivor == B_EXCHANGE ? std::set<uint32_t>{aPartners}
                                                                       : std::set<uint32_t>{aOwn, aPartners};
        EXPECT_EQ(expected, inSpis(a));
        EXPECT_EQ(inSpis(a), outSpis(b)) << "the same pairs on both ends";
        EXPECT_EQ(inSpis(b), outSpis(a));
        EXPECT_FALSE(inSpis(a).count(aOld)) << "the old pair is gone";
        EXPECT_FALSE(inSpis(b).count(bOld));
        EXPECT_EQ(IKE_STATE_WITH_IPSEC, a->getState());
        EXPECT_EQ(IKE_STATE_WITH_IPSEC, b->getState());
        TearDown();
        SetUp();
    }
}

// B rekeys the child SA and A answers; A's own rekey of it (its soft
// lifetime ended meanwhile) comes before B's deletion of the replaced pair
// has reached A: right after A answered, or once B holds the answer. A
// sends nothing for the replaced pair, keeps B's new pair alone, and the
// old pair goes with B's deletion as after any rekey. A request sent would
// reach B before A's answer now and then, and meet B's own exchange as a
// collision: both would complete, and A keep a redundant pair.
TEST_F(Collisions, OwnRekeyOfAChildThePeerHasJustRekeyedEndsUnrun) {
    struct Case {
        const char* what;
        bool answerArrived;  // at B, before A's request runs
        bool overtakes;      // what A sends then reaches B before A's answer
    } cases[] = {
        {"right after A answered", false, false},
        {"right after A answered, anything sent overtaking the answer", false, true},
        {"B's deletion on its way", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        establish();
        LogCapture log;
        const uint32_t aOld = *inSpis(a).begin(), bOld = *inSpis(b).begin();
        IkeRequestRekeyIPsecSa rekeyA, rekeyB;
        fillRekey(rekeyA, a, aOld);
        fillRekey(rekeyB, b, bOld);
        const size_t deletions = khost::sadb().deletions().size();
        b->processEventNR(&rekeyB, false);
        deliver(last());
        const size_t aAnswer = last();
        const uint32_t aNew = onlyNew({aOld}, inSpis(a));
        ASSERT_NE(0u, aNew) << "A installed the pair of B's exchange";
        if (c.answerArrived) {
            deliver(aAnswer);
            ASSERT_GT(last(), aAnswer) << "B's deletion of the old pair went out";
            ASSERT_TRUE(inSpis(a).count(aOld)) << "and has not reached A";
        }
        const size_t before = host().sent.size();
        a->processEventNR(&rekeyA, false);
        EXPECT_EQ(before, host().sent.size()) << "A sent no CREATE_CHILD_SA for the replaced pair";
        if (c.overtakes) pump(before);
        pump();
        EXPECT_EQ(std::set<uint32_t>{aNew}, inSpis(a)) << "B's pair alone, the old one gone";
        EXPECT_EQ(inSpis(a), outSpis(b));
        EXPECT_EQ(inSpis(b), outSpis(a));
        EXPECT_EQ(1u, inSpis(b).size());
        EXPECT_FALSE(inSpis(b).count(bOld));
        // The old pair went by B's deletion, the only one at A.
        std::vector<khost::Deletion> atA;
        for (size_t i = deletions; i < khost::sadb().deletions().size(); ++i)
            if (khost::sadb().deletions()[i].ref == a->mySpi) atA.push_back(khost::sadb().deletions()[i]);
        ASSERT_EQ(1u, atA.size());
        EXPECT_EQ(bOld, atA[0].spi) << "named by B's inbound SPI";
        EXPECT_EQ((uint32_t)IKE_DELSA_BY_PEER, atA[0].reason);
        EXPECT_EQ(0, log.count("Collision detected"));
        EXPECT_FALSE(log.has("Peer tried to rekey"));
        EXPECT_EQ(IKE_STATE_WITH_IPSEC, a->getState());
        TearDown();
        SetUp();
    }
}

// Both ends rekey the IKE SA at once: the redundant heir (of the exchange
// with the lowest nonce) goes on both ends, the other one is the common IKE
// SA with the child SA moved to it, and the old SA is gone.
TEST_F(Collisions, IkeSaRekeyedByBothEnds) {
    struct Case {
        const char* what;
        Nonces nonces;
        bool aExchangeSurvives;
        const char* aResolved;
    } cases[] = {
        {"A's exchange first", {0x10, 0x20, 0x05, 0x30}, true, "peer lost and should delete erroneous IKE SA"},
        {"B's exchange first", {0x05, 0x30, 0x10, 0x20}, false, "peer won, erroneous IKE SA will be deleted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        establish();
        LogCapture log;
        const uint32_t child = *inSpis(a).begin();
        cross(
            c.nonces, [&] { static_cast<Ike2Sa*>(a)->rekeySa(ikeReason(IKE_DEL_SYSTEM), true); },
            [&] { static_cast<Ike2Sa*>(b)->rekeySa(ikeReason(IKE_DEL_SYSTEM), true); });
        EXPECT_EQ(2, log.count("simultaneous IKE SA rekeying"));
        EXPECT_TRUE(log.has(c.aResolved));
        // The redundant heir the peer was to delete and the old SA expire.
        advance(6);
        pump();
        EXPECT_TRUE(a->dead()) << std::hex << (unsigned)a->getState();
        EXPECT_TRUE(b->dead()) << std::hex << (unsigned)b->getState();
        const std::vector<IkeSa*> aSas = liveSas(kB), bSas = liveSas(kA);
        ASSERT_EQ(1u, aSas.size());
        ASSERT_EQ(1u, bSas.size());
        IkeSa* aNew = aSas[0];
        IkeSa* bNew = bSas[0];
        EXPECT_EQ(aNew->mySpi, bNew->peerSpi) << "one common IKE SA";
        EXPECT_EQ(aNew->peerSpi, bNew->mySpi);
        EXPECT_EQ(c.aExchangeSurvives, !aNew->isResponder()) << "the heir of the exchange with the higher nonces";
        EXPECT_EQ(IKE_STATE_WITH_IPSEC, aNew->getState());
        EXPECT_EQ(IKE_STATE_WITH_IPSEC, bNew->getState());
        EXPECT_EQ(std::set<uint32_t>{child}, inSpis(aNew)) << "the child moved to the common SA";
        EXPECT_EQ(inSpis(aNew), outSpis(bNew));
        TearDown();
        SetUp();
    }
}

// B is busy rekeying its child SA when A's IKE SA rekey comes: B answers
// TEMPORARY_FAILURE. A's request waits for its defer timer (nothing goes
// out before it fires) and then goes again, and again while B stays busy;
// once B is done the rekey succeeds. Deferring longer than EXCHANGE_TIMEOUT
// gives up: the IKE SA is destroyed (the state got too meshed).
TEST_F(Collisions, TemporaryFailureOfIkeSaRekeyIsRetriedUnderTheDeferTimer) {
    establish();
    IkeRequestRekeyIPsecSa busy;
    fillRekey(busy, b, *inSpis(b).begin());
    b->processEventNR(&busy, false);
    const size_t bRekey = last();
    LogCapture log;
    static_cast<Ike2Sa*>(a)->rekeySa(ikeReason(IKE_DEL_SYSTEM), true);
    size_t request = last();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        deliver(request);
        deliver(last());  // B's TEMPORARY_FAILURE
        EXPECT_EQ(0u, a->successor);
        EXPECT_EQ(IKE_STATE_REKEYING, ikeSaPhase(a->getState())) << "still to be rekeyed";
        const size_t quiet = host().sent.size();
        EXPECT_TRUE(rekeyRequests(quiet - 1).empty()) << "nothing before the defer timer fires";
        advance(1);  // B's own request goes again too (its retransmission)
        const std::vector<size_t> again = rekeyRequests(quiet);
        ASSERT_EQ(1u, again.size()) << "the rekey again when the defer timer fired";
        request = again[0];
    }
    EXPECT_EQ(2, log.count("Peer reported request cannot be processed now, it will be retried later"));
    // B's child SA rekey goes through; A's rekey follows on its timer.
    drop(request);
    for (size_t i = bRekey + 1; i < host().sent.size(); ++i)
        if (host().sent[i].remote.address == kA) drop(i);  // B's retransmissions
    deliver(bRekey);
    pump();
    for (int second = 0; second < 5 && a->successor == 0; ++second) {
        advance(1);
        pump();
    }
    ASSERT_NE(0u, a->successor);
    IkeSa* heir = ikeSaList.getSa(a->successor);
    ASSERT_NE(nullptr, heir);
    EXPECT_EQ(IKE_STATE_WITH_IPSEC, heir->getState());
    EXPECT_EQ(1u, inSpis(heir).size());
    EXPECT_EQ(inSpis(heir), outSpis(liveSas(kA).at(0)));
    EXPECT_TRUE(a->dead());
    ikeSaList.releaseSa(heir);
    TearDown();
    SetUp();

    // B stays busy: each retry gets TEMPORARY_FAILURE until deferring ends.
    LPARAMS::server.IKE.EXCHANGE_TIMEOUT.setValue(60);
    establish();
    fillRekey(busy, b, *inSpis(b).begin());
    b->processEventNR(&busy, false);
    LPARAMS::server.IKE.EXCHANGE_TIMEOUT.setValue(4);
    static_cast<Ike2Sa*>(a)->rekeySa(ikeReason(IKE_DEL_SYSTEM), true);
    unsigned tries = 0;
    for (size_t from = last(); tries < 10 && !a->dead(); advance(1)) {
        for (size_t request : rekeyRequests(from)) {
            ++tries;
            deliver(request);
            deliver(last());  // TEMPORARY_FAILURE
        }
        from = host().sent.size();
    }
    LPARAMS::server.IKE.EXCHANGE_TIMEOUT.setValue(60);
    EXPECT_TRUE(a->dead());
    EXPECT_EQ(58u, a->getDeleteWord() >> 16);
    EXPECT_GE(tries, 3u);
}

// B rekeys the IKE SA while A's own rekey of it waits on its defer timer
// (B had answered it TEMPORARY_FAILURE, busy with a child SA rekey). A
// answers B's exchange, and B's heir is then the one IKE SA on both ends,
// carrying the child SA: A's waiting request is satisfied by it. Taken
// over by the heir it would rekey the heir at once under the old SA's
// name, and its completion, finding the old SA gone, would never take A's
// new SA into service: B's next exchange on that SA would reach A outside
// any IKE SA, and the SA would be set up again from scratch.
TEST_F(Collisions, PeersIkeSaRekeySatisfiesTheRekeyWaitingOnTheDeferTimer) {
    establish();
    IkeRequestRekeyIPsecSa busy;
    fillRekey(busy, b, *inSpis(b).begin());
    b->processEventNR(&busy, false);
    const size_t bChildRekey = last();
    static_cast<Ike2Sa*>(a)->rekeySa(ikeReason(IKE_DEL_SYSTEM), true);
    ASSERT_TRUE(rekeyRequestOut());
    deliver(last());
    deliver(last());  // B's TEMPORARY_FAILURE
    ASSERT_EQ(0xE0, a->getState() & 0xF0) << "A's rekey waits for its defer timer";
    deliver(bChildRekey);
    pump();  // A's answer, B's deletion of the replaced child SA
    ASSERT_EQ(1u, inSpis(a).size());
    const uint32_t child = *inSpis(a).begin();

    LogCapture log;
    static_cast<Ike2Sa*>(b)->rekeySa(ikeReason(IKE_DEL_SYSTEM), true);
    const size_t bIkeRekey = last();
    pump();
    EXPECT_TRUE(rekeyRequests(bIkeRekey).empty()) << "A rekeyed B's heir at once";
    EXPECT_EQ(0, log.count("simultaneous IKE SA rekeying"));
    // The old SA's last seconds, and longer than A's defer timer would have waited.
    for (int second = 0; second < 8; ++second) {
        advance(1);
        pump();
    }
    EXPECT_TRUE(a->dead()) << std::hex << (unsigned)a->getState();
    EXPECT_TRUE(b->dead()) << std::hex << (unsigned)b->getState();
    const std::vector<IkeSa*> aSas = liveSas(kB), bSas = liveSas(kA);
    ASSERT_EQ(1u, aSas.size());
    ASSERT_EQ(1u, bSas.size());
    IkeSa* aNew = aSas[0];
    IkeSa* bNew = bSas[0];
    EXPECT_EQ(a->successor, aNew->mySpi);
    EXPECT_EQ(aNew->mySpi, bNew->peerSpi) << "one common IKE SA";
    EXPECT_EQ(aNew->peerSpi, bNew->mySpi);
    EXPECT_TRUE(aNew->isResponder()) << "B's heir";
    EXPECT_EQ(0xFA, aNew->getState());
    EXPECT_EQ(0xFA, bNew->getState());
    EXPECT_EQ(std::set<uint32_t>{child}, inSpis(aNew)) << "the child moved to the heir";
    EXPECT_EQ(inSpis(aNew), outSpis(bNew));
    EXPECT_TRUE(rekeyRequests(bIkeRekey).empty());
}

// A crafted B answers A's IKE SA rekey requests with INVALID_KE_PAYLOAD
// naming the group A sent (MODP-2048: a rekey offers the SA's own suite):
// A tries again with it, three times at most, then the request ends with
// "Peer incorrectly guessed preferred DH Group" and the SA stays as it was.
// When B itself takes the retry, the rekey completes.
// A synchronisation of the message IDs ends the rekey exchange still
// waiting for its answer; its request goes again under the new IDs.
TEST_F(Collisions, IkeSaRekeyCutByMessageIdSyncGoesAgain) {
    establish();
    auto* ours = static_cast<Ike2Sa*>(a);
    const uint32_t mid = ours->initiatorWnd.right();
    ours->rekeySa(ikeReason(IKE_DEL_SYSTEM), true);
    const size_t lost = last();
    drop(lost);
    ASSERT_EQ(mid + 1, ours->initiatorWnd.right()) << "the rekey took the next message ID";
    const size_t before = host().sent.size();
    ours->initiatorWnd.setLeftMargin(mid);  // as a synchronisation setting the lost ID again
    EXPECT_EQ(IKE_STATE_REKEYING, ikeSaPhase(a->getState())) << "still to be rekeyed";
    // What the SA runs once the synchronising exchange has ended.
    a->processRequests(IKE_REQ_REKEY_IKE_SA);
    const std::vector<size_t> again = rekeyRequests(before);
    ASSERT_EQ(1u, again.size()) << "the rekey request went again";
    pump(again[0]);
    ASSERT_NE(0u, a->successor);
    IkeSa* heir = ikeSaList.getSa(a->successor);
    ASSERT_NE(nullptr, heir);
    EXPECT_EQ(IKE_STATE_WITH_IPSEC, heir->getState());
    EXPECT_EQ(inSpis(heir), outSpis(liveSas(kA).at(0))) << "B's heir holds the moved child";
    ikeSaList.releaseSa(heir);
}

TEST_F(Collisions, InvalidKeOfIkeSaRekeyIsRetriedThreeTimes) {
    struct Case {
        const char* what;
        unsigned refusals;
        unsigned requests;
        bool rekeyed;
    } cases[] = {
        {"once", 1, 2, true},
        {"always", 100, 4, false},
    };
    const Bytes invalidKe = {0, 0, 0, 10, 0, 0, 0, 17, 0, 14};  // INVALID_KE_PAYLOAD, MODP-2048
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        establish();
        LogCapture log;
        // B's own engine answers only the request after the crafted answers,
        // whose message ID it then takes as within its window.
        static_cast<Ike2Sa*>(b)->responderWnd.wndSize(8);
        static_cast<Ike2Sa*>(a)->rekeySa(ikeReason(IKE_DEL_SYSTEM), true);
        unsigned requests = 0;
        for (size_t seen = 0; requests < 10 && last() != seen && rekeyRequestOut();) {
            const size_t request = seen = last();
            ++requests;
            if (requests > c.refusals) {
                deliver(request);
                deliver(last());
                break;
            }
            drop(request);
            Bytes model = host().sent[request].bytes;
            model[19] = 0x20;  // B's answer: the R flag, B began nothing
            receive(Datagram{IkeIpPort(kB, 500), IkeIpPort(kA, 500), forgedAnswer(a, model, 41, invalidKe, 0)});
        }
        pump();
        EXPECT_EQ(c.requests, requests);
        EXPECT_EQ(c.rekeyed, a->successor != 0);
        EXPECT_NE(c.rekeyed, log.has("Peer incorrectly guessed preferred DH Group"));
        EXPECT_EQ(c.rekeyed, a->dead()) << "a rekeyed SA goes";
        if (!c.rekeyed) {
            EXPECT_EQ(IKE_STATE_WITH_IPSEC, a->getState()) << "back in service";
        }
        TearDown();
        SetUp();
    }
}

// An IKE SA rekey the peer refuses (NO_PROPOSAL_CHOSEN) takes the SA out of
// service neither: it is back in phase F, its child SA is rekeyed and a
// later IKE SA rekey completes.
TEST_F(Collisions, ARefusedIkeSaRekeyLeavesTheSaInService) {
    establish();
    // B takes the message IDs behind the one it never saw.
    static_cast<Ike2Sa*>(b)->responderWnd.wndSize(8);
    static_cast<Ike2Sa*>(a)->rekeySa(ikeReason(IKE_DEL_SYSTEM), true);
    ASSERT_TRUE(rekeyRequestOut());
    const size_t request = last();
    drop(request);
    Bytes model = host().sent[request].bytes;
    model[19] = 0x20;  // B's answer
    const Bytes noProposal = {0, 0, 0, 8, 0, 0, 0, 14};
    receive(Datagram{IkeIpPort(kB, 500), IkeIpPort(kA, 500), forgedAnswer(a, model, 41, noProposal, 0)});
    pump();
    ASSERT_FALSE(a->dead());
    EXPECT_EQ(0u, a->successor);
    EXPECT_EQ(IKE_STATE_WITH_IPSEC, a->getState()) << std::hex << unsigned(a->getState());

    const uint32_t child = *inSpis(a).begin();
    IkeRequestRekeyIPsecSa rekey;
    fillRekey(rekey, a, child);
    a->processEventNR(&rekey, false);
    pump();
    EXPECT_EQ(1u, inSpis(a).size());
    EXPECT_FALSE(inSpis(a).count(child)) << "the child SA was rekeyed";
    EXPECT_EQ(inSpis(a), outSpis(b));

    static_cast<Ike2Sa*>(a)->rekeySa(ikeReason(IKE_DEL_SYSTEM), true);
    pump();
    ASSERT_NE(0u, a->successor) << "the later rekey";
    IkeSa* heir = ikeSaList.getSa(a->successor);
    ASSERT_NE(nullptr, heir);
    EXPECT_EQ(IKE_STATE_WITH_IPSEC, heir->getState());
    EXPECT_EQ(inSpis(heir), outSpis(liveSas(kA).at(0))) << "B's heir holds the moved child";
    ikeSaList.releaseSa(heir);
}
