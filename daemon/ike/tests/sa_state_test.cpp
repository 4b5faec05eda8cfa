// The IKE SA's state changes and what establishing does, its lifetimes,
// ports, peer address, end of life, exchange driving and SA timer.
#include <gtest/gtest.h>

#include "ike/ike_natka.h"
#include "ike/ike_proposal.h"
#include "sa_fixture.h"

using namespace ikt;

namespace {

struct SaState : SaCore {};

TEST_F(SaState, StatusCombinesPhaseAndProgress) {
    struct Row {
        uint8_t from, value, expected;
        int timerSets;  // the establishment step ran
    } rows[] = {
        {0xF0, 243, 0xF1, 0},                          // keyed, not yet acknowledged
        {0xF2, 243, 0xF3, 0},                          // keyed after the peer acknowledged
        {0x40, 243, 0xF1, 0},                          // a waiting heir counts as new
        {0xF4, 245, 0xF7, 1},                          // 245 acts as 247
        {0xF4, 247, 0xF7, 1},  {0x40, 247, 0xF7, 1},   // the heir becomes live
        {0xF6, 249, 0xF9, 1},  {0xF7, 0xF5, 0xF7, 0},  // progress never goes back
        {0xF7, 247, 0xF7, 0},                          // already established: no second establishment
        {0xF7, 0xE0, 0xE7, 0},                         // a phase keeps the progress
        {0x35, 0xF7, 0x37, 0},                         // a progress keeps the phase
        {0xF7, 0x20, 0x27, 0}, {0x07, 0xE0, 0x07, 0},  // dead stays dead
    };
    for (const Row& r : rows) {
        FakeSa sa(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500));
        sa.state = r.from;
        sa.deleteWord = 0x00010002;
        EXPECT_EQ(r.expected, sa.status(r.value)) << std::hex << +r.from << " " << +r.value;
        EXPECT_EQ(r.expected, sa.getState());
        EXPECT_EQ(r.timerSets, sa.saTimerSets) << std::hex << +r.from << " " << +r.value;
        EXPECT_EQ(r.timerSets != 0 ? 0u : 0x00010002u, sa.deleteWord) << "establishing clears the delete word";
    }
}

TEST_F(SaState, EstablishingIkev1AdoptsOrphansOrMarksInitialContact) {
    const uint8_t peerA[] = "a.example", peerB[] = "b.example";
    FakeSa* orphaned = add(IKE_VERSION_1);
    orphaned->peerId(IKE_ID_FQDN, peerA, sizeof peerA - 1);
    const uint64_t idA = orphaned->peerIdent.idref();
    host().refsWithSas.insert(idA);  // a deleted SA of the identity left IPsec SAs behind
    EXPECT_EQ(IKE_STATE_WITH_IPSEC, orphaned->status(IKE_STATE_ESTABLISHED));
    ASSERT_EQ(1u, host().movedRefs.size());
    EXPECT_EQ(idA, host().movedRefs[0].first);
    EXPECT_EQ(orphaned->mySpi, host().movedRefs[0].second);
    EXPECT_FALSE(orphaned->getFlags() & IKE_SA_INITIAL_CONTACT);

    FakeSa* only = add(IKE_VERSION_1);
    only->peerId(IKE_ID_FQDN, peerB, sizeof peerB - 1);
    EXPECT_EQ(IKE_STATE_ESTABLISHED, only->status(IKE_STATE_ESTABLISHED));
    EXPECT_TRUE(only->getFlags() & IKE_SA_INITIAL_CONTACT);

    FakeSa* second = add(IKE_VERSION_1);  // another SA of identity B
    second->peerId(IKE_ID_FQDN, peerB, sizeof peerB - 1);
    EXPECT_EQ(IKE_STATE_ESTABLISHED, second->status(IKE_STATE_ESTABLISHED));
    EXPECT_FALSE(second->getFlags() & IKE_SA_INITIAL_CONTACT);

    // IKEv2 and management SAs adopt nothing.
    FakeSa* v2 = add(IKE_VERSION_2);
    v2->peerId(IKE_ID_FQDN, peerA, sizeof peerA - 1);
    host().refsWithSas.insert(idA);
    EXPECT_EQ(IKE_STATE_ESTABLISHED, v2->status(IKE_STATE_ESTABLISHED));
    FakeSa* pmp = add(IKE_VERSION_1, false, IkeIpPort(0x0A000003, 500), 0, IKE_GOAL_PMP);
    pmp->peerId(IKE_ID_FQDN, peerA, sizeof peerA - 1);
    EXPECT_EQ(IKE_STATE_ESTABLISHED, pmp->status(IKE_STATE_ESTABLISHED));
    EXPECT_EQ(1u, host().movedRefs.size());

    for (FakeSa* sa : {orphaned, only, second, v2, pmp}) ikeSaList.releaseSa(sa);
}

TEST_F(SaState, HeirTakesPredecessorsRequestsWhenEstablished) {
    FakeSa* old = add(IKE_VERSION_2);
    setState(old, ikeSaInPhase(IKE_STATE_ESTABLISHED, IKE_STATE_REKEYING));
    old->mayInit = false;
    IkeRequestCreateIPsecSa parked;
    parked.filter = 3;
    old->scheduleRequest(&parked, false);

    auto* heir = new FakeSa(old, 0x55);
    ASSERT_EQ(heir, ikeSaList.addSa(heir, old, nullptr));
    EXPECT_EQ(IKE_STATE_WAITING, heir->getState());
    EXPECT_EQ(old->mySpi, heir->predecessor);
    EXPECT_TRUE(heir->constFlags & IKE_SA_REKEY_HEIR);
    EXPECT_EQ(IKE_STATE_ESTABLISHED, heir->status(IKE_STATE_ESTABLISHED));
    EXPECT_TRUE(old->requestQueue.empty());
    ASSERT_EQ(1u, heir->requestQueue.size());
    EXPECT_EQ((unsigned)IKE_REQ_CREATE_IPSEC_SA, heir->requestQueue.front()->reqType());
    ikeSaList.releaseSa(heir);
    ikeSaList.releaseSa(old);
}

struct RecordingNatKaList : IkeNatKaList {
    std::vector<IkeSa*> added;
    void addNatKa(IkeSa* sa) override { added.push_back(sa); }
};

TEST_F(SaState, EstablishmentStepByRoleAndOrigin) {
    LogCapture log;
    RecordingNatKaList keepalives;
    ikeNatKaList = &keepalives;
    FakeSa responder(IKE_VERSION_2, true, IkeIpPort(0x0A000002, 500));
    responder.state = IKE_STATE_AUTHENTICATED;
    responder.flags = IKE_SA_BEHIND_NAT;
    responder.status(IKE_STATE_ESTABLISHED);
    EXPECT_EQ(1, log.count("IKEv2 SA created"));
    EXPECT_EQ(1u, keepalives.added.size());

    FakeSa initiator(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500));
    initiator.state = IKE_STATE_AUTHENTICATED;
    initiator.status(IKE_STATE_ESTABLISHED);
    FakeSa afterXauth(IKE_VERSION_2, true, IkeIpPort(0x0A000002, 500));
    afterXauth.state = IKE_STATE_USER_AUTH;
    afterXauth.status(IKE_STATE_ESTABLISHED);
    EXPECT_EQ(1, log.count("IKEv2 SA created")) << "initiators and XAUTH responders log their creation elsewhere";

    FakeSa restored(IKE_VERSION_2, IKE_SA_V2_A | IKE_SA_V2_B | IKE_SA_FROM_CLUSTER);
    restored.state = IKE_STATE_AUTHENTICATED;
    restored.flags = IKE_SA_BEHIND_NAT;
    restored.status(IKE_STATE_ESTABLISHED);
    EXPECT_EQ(0, restored.saTimerSets) << "a cluster copy keeps its timers for the mode switch";
    EXPECT_EQ(1u, keepalives.added.size());
    ikeNatKaList = nullptr;
}

TEST_F(SaState, LifetimesOnlyShrink) {
    struct Row {
        uint32_t before, proposed, after;
        int rearmed;
    } rows[] = {
        {3600, 0, 3600, 0},     // no lifetime proposed
        {3600, 7200, 3600, 0},  // longer: the shorter stays
        {3600, 600, 600, 1},
        {0, 600, 600, 1},  // unlimited takes any
    };
    for (const Row& r : rows) {
        FakeSa sa(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500));
        sa.state = IKE_STATE_ESTABLISHED;
        sa.expireTime = r.before;
        IkeSaParams p;
        p.transform[6] = r.proposed;
        sa.setSaLifetime(p);
        EXPECT_EQ(r.after, sa.expireTime);
        EXPECT_EQ(r.rearmed, sa.saTimerSets);
    }
    FakeSa sa(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500));
    sa.expireTraffic = 4096 * 1024;
    IkeSaParams p;
    p.transform[7] = 1024;  // kilobytes, low word
    p.transform[9] = 50;
    sa.setSaLifetime(p);
    EXPECT_EQ(1024u * 1024, sa.expireTraffic);
    EXPECT_EQ(50u, sa.expireEncMessages);
    EXPECT_EQ(0, sa.saTimerSets) << "not yet established: the timer is set when it is";
}

TEST_F(SaState, SwitchPortsToNatTraversal) {
    FakeSa initiator(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500));
    initiator.switchPorts(nullptr);
    EXPECT_EQ(4500, initiator.local.port);
    EXPECT_EQ(4500, initiator.remote.port);
    initiator.switchPorts(nullptr);
    EXPECT_EQ(4500, initiator.remote.port) << "already on NATT_PORT: nothing";

    Message noNat(Bytes(28, 0));
    noNat.condBytes[3] = 0x81;
    FakeSa kept(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500));
    kept.switchPorts(&noNat);
    EXPECT_EQ(500, kept.local.port);

    Message natSeen(Bytes(28, 0));
    natSeen.condBytes[3] = 0x83;
    natSeen.remote = IkeIpPort(0xC0000201, 61000);
    FakeSa responder(IKE_VERSION_2, true, IkeIpPort(0x0A000002, 500));
    responder.switchPorts(&natSeen);
    EXPECT_EQ(natSeen.remote, responder.remote);
    FakeSa switched(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500));
    switched.switchPorts(&natSeen);
    EXPECT_TRUE(switched.flags & IKE_SA_FOREIGN_PORT);
}

TEST_F(SaState, PeerAddressChangesOnlyBehindPeerNat) {
    struct Row {
        uint8_t natKind;
        uint32_t flags;
        bool changes;
    } rows[] = {{0x83, 0, true},
                {0x82, 0, true},
                {0x81, 0, false},
                {0x83, IKE_SA_BEHIND_NAT, false},
                {0x83, IKE_SA_BEHIND_NAT_A, false}};
    for (const Row& r : rows) {
        FakeSa* sa = add(IKE_VERSION_2);
        setState(sa, IKE_STATE_WITH_IPSEC);
        sa->conditions[3] = r.natKind;
        sa->flags = r.flags;
        const IkeIpPort moved(0xC0000202, 4501);
        sa->updateRemoteIpPort(moved);
        EXPECT_EQ(r.changes, sa->getRemote() == moved);
        EXPECT_EQ(r.changes ? 1u : 0u, sa->stats.addressChanges);
        EXPECT_EQ(r.changes ? 1u : 0u, host().remoteUpdates.size());
        if (r.changes) {
            sa->destroy(ikeReason(IKE_DEL_SYSTEM));
            EXPECT_EQ(IkeIpPort(0x0A000002, 500), sa->getRemote()) << "a dead SA keeps its original address";
        }
        host().remoteUpdates.clear();
        ikeSaList.releaseSa(sa);
    }
}

TEST_F(SaState, DestroyKeepsTheFirstReason) {
    FakeSa* sa = add();
    EXPECT_TRUE(sa->destroy(0x00150007));
    EXPECT_EQ(0x00150000u, sa->getDeleteWord()) << "the reason half only";
    EXPECT_TRUE(sa->dead());
    EXPECT_FALSE(sa->destroy(ikeReason(IKE_DEL_TIMEOUT)));
    EXPECT_EQ(0x00150000u, sa->getDeleteWord());
    EXPECT_EQ(IKE_STATE_DEAD, ikeSaPhase(sa->getState()));
    ikeSaList.releaseSa(sa);  // the last reference of a dead SA deletes it
    EXPECT_EQ(0u, ikeSaList.size());
}

TEST_F(SaState, StepWithNothingToDoEndsAnUnauthenticatedSa) {
    FakeSa* idle = add();
    idle->step(nullptr);
    EXPECT_TRUE(idle->dead());
    EXPECT_EQ(ikeReason(IKE_DEL_INTERNAL), idle->getDeleteWord() & 0xFFFF0000u);

    FakeSa* busy = add();
    busy->activeExchanges[0] = 1;
    busy->step(nullptr);
    EXPECT_FALSE(busy->dead());

    // A trial whose attempt count is recorded still ends, and keeps the count.
    FakeSa* trial = add();
    trial->deleteWord = 3;
    trial->step(nullptr);
    EXPECT_TRUE(trial->dead());
    EXPECT_EQ(ikeReason(IKE_DEL_INTERNAL) | 3u, trial->getDeleteWord());
    for (FakeSa* sa : {idle, busy, trial}) ikeSaList.releaseSa(sa);
}

TEST_F(SaState, EventEndsFinishedExchanges) {
    FakeSa* sa = add();
    setState(sa, IKE_STATE_ESTABLISHED);
    IkeRequestNotifyPeer notify(39, 0, IKE_PROTO_IKE);
    sa->processEventNR(&notify, false);
    ASSERT_EQ(1u, sa->slots.size());
    FakeExchange* x = sa->exchangeAt(0);
    EXPECT_EQ(std::vector<uint16_t>{1}, x->steps);
    sa->step(x);
    EXPECT_EQ(1u, sa->slots.size()) << "a payload row is still ahead";
    x->pendingQuery = reinterpret_cast<IkeAsyncQuery*>(1);
    x->script = doneRow();
    sa->step(x);
    EXPECT_EQ(1u, sa->slots.size()) << "waiting for a query";
    x->pendingQuery = nullptr;
    sa->step(x);
    EXPECT_TRUE(sa->slots.empty());

    // A requester that timed out on an established SA asks for a liveness check.
    sa->processEventNR(&notify, false);
    sa->endExchange(sa->exchangeAt(0), false, ikeReason(IKE_DEL_TIMEOUT));
    ASSERT_EQ(3u, sa->requests.size());
    EXPECT_EQ((unsigned)IKE_REQ_CHECK_LIVENESS, sa->requests.back());
    EXPECT_EQ(1u, sa->slots.size()) << "the liveness exchange runs";
    ikeSaList.releaseSa(sa);
}

TEST_F(SaState, SaTimerByState) {
    struct Row {
        uint8_t state;
        bool dies, expires, children, deletes;
    } rows[] = {
        {0x45, true, false, false, false},  // a waiting heir that never got going
        {0x47, false, false, false, true},  // a waiting established one: deleted by exchange
        {0xF5, true, false, false, false}, {0xF7, false, true, false, false}, {0xFA, false, true, true, false},
    };
    for (const Row& r : rows) {
        FakeSa* sa = add(IKE_VERSION_2);
        setState(sa, r.state);
        host().refsWithSas = {sa->mySpi};
        sa->addTimer(10);
        g_now += 10;
        timerService.tickTimer();
        g_now -= 10;
        EXPECT_EQ(r.dies, sa->dead()) << std::hex << +r.state;
        if (r.dies) {
            EXPECT_EQ(ikeReason(IKE_DEL_NO_ACTIVITY), sa->getDeleteWord());
        }
        EXPECT_EQ(r.expires ? 1u : 0u, sa->expiredCalls.size());
        if (r.expires) {
            EXPECT_EQ(r.children, sa->expiredCalls[0]);
        }
        EXPECT_EQ(r.deletes, !sa->requests.empty() && sa->requests[0] == IKE_REQ_DELETE_IKE_SA);
        EXPECT_EQ(0u, sa->saTimerKey);
        ikeSaList.releaseSa(sa);
    }
}

}  // namespace
