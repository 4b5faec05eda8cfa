// Requests: readiness by state, copies, byte buffers, parking and handing
// over, the deletion of an IKE SA with its IPsec SAs, IPsec rekeys and the
// failure texts of management requests.
#include <gtest/gtest.h>

#include <memory>

#include "sa_fixture.h"

using namespace ikt;

namespace {

// Inherits the SaCore setup: the clock stands at 100000 and the host fake is reset before each
// test. Teardown fails the test if an SA is still referenced, so every SA taken with add() needs a
// matching releaseSa().
struct Requests : SaCore {};

// Asks saReady() directly, without queues or exchanges. Both SAs live on the stack and never enter
// the SA list, so nothing is released at the end.
TEST_F(Requests, ReadinessByState) {
    FakeSa other(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500));
    FakeSa rekeyed(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500));
    // The two SPIs must differ, and must be set before the rekey request is built, because that
    // request identifies its SA by SPI. The rows rely on it: the rekey is ready at 0x40 on an SA
    // it does not name, but on the SA it names 0xE5 is ready and 0xE4 and 0xF7 are not.
    rekeyed.mySpi = 0x1234;
    other.mySpi = 0x5678;
    IkeRequestCheckLiveness liveness;
    IkeRequestDeleteIPsecSa deleteIPsec(IKE_DELSA_SYSTEM);
    IkeRequestGetIkeSa get;
    IkeRequestCreateIkeSa create(get, 0);
    IkeRequestRekeyIkeSa rekey(&rekeyed, 0, false, 0);
    IkeRequestCreateIPsecSa createIPsec;
    IkeRequestXauth xauth;
    IkeRequestHaSync haSync;
    IkeRequestDeleteIkeSa deleteIke(0);
    IkeRequestTransaction userAuth, transaction;
    // The class alone separates the two transactions. With 2 the request is ready at 0xF6 and not
    // at 0xF7; with the default it is the other way round.
    userAuth.attrClass = 2;
    struct Row {
        const IkeRequest* request;
        IkeSa* sa;
        uint8_t state;
        bool ready;
    } rows[] = {
        {&liveness, &other, 0xE7, true},     {&liveness, &other, 0xF7, true},
        {&liveness, &other, 0xFA, true},     {&liveness, &other, 0xF6, false},
        {&liveness, &other, 0xC5, false},    {&deleteIPsec, &other, 0x3A, true},
        {&deleteIPsec, &other, 0x2A, true},  {&deleteIPsec, &other, 0x1A, false},
        {&deleteIPsec, &other, 0x0A, false}, {&create, &other, 0xF0, true},
        {&create, &other, 0xF2, false},      {&rekey, &other, 0x40, true},  // the new SA at once
        {&rekey, &rekeyed, 0xE5, true},      {&rekey, &rekeyed, 0xE4, false},
        {&rekey, &rekeyed, 0xF7, false},     {&createIPsec, &other, 0xF7, true},
        {&createIPsec, &other, 0xF6, false}, {&xauth, &other, 0xF6, true},
        {&xauth, &other, 0xF7, false},       {&haSync, &other, 0xF5, true},
        {&haSync, &other, 0xF4, false},      {&deleteIke, &other, 0x10, true},
        {&userAuth, &other, 0xF6, true},     {&userAuth, &other, 0xF7, false},
        {&transaction, &other, 0xF7, true},  {&transaction, &other, 0xF6, false},
    };
    for (const Row& r : rows) {
        // Each row sets the state itself, so the rows share two SAs without depending on their
        // order. No lock is taken because no other thread can reach these SAs.
        r.sa->state = r.state;
        // The unary plus promotes the uint8_t to int; without it the stream would print the state
        // as a character instead of a hex number.
        EXPECT_EQ(r.ready, r.request->saReady(r.sa)) << std::hex << r.request->reqType() << " " << +r.state;
    }
}

TEST_F(Requests, CopiesAreIndependentAndCopyingACopyReturnsIt) {
    IkeRequestCreateIPsecSa original;
    original.filter = 9;
    original.trsel.first[1].first = 0xC0A80001;
    IkeSingleTrSel extra;
    extra.kind = IkeSingleTrSel::SUBNET;
    original.trsel.further[1].push_back(extra);
    // clone() on a request that is not itself a copy allocates a new object, which the caller
    // owns.
    std::unique_ptr<IkeRequestCreateIPsecSa> copy(static_cast<IkeRequestCreateIPsecSa*>(original.clone()));
    EXPECT_TRUE(copy->isClone());
    EXPECT_FALSE(original.isClone());
    // The returned pointer must not be given to a second owner: it is the object the unique_ptr
    // already holds, and it would be deleted twice.
    EXPECT_EQ(copy.get(), copy->clone()) << "a copy is its own copy";
    EXPECT_EQ(9u, copy->filter);
    // dstIp() reads the address from first[1], so index 1 of the selectors is the destination
    // side.
    EXPECT_EQ(0xC0A80001u, copy->dstIp());
    // Growing the copy's list and then changing its first element shows that the vector and its
    // elements are separate: the source still has one selector, still a SUBNET.
    copy->trsel.further[1].push_back(extra);
    copy->trsel.further[1][0].kind = IkeSingleTrSel::RANGE;
    EXPECT_EQ(1u, original.trsel.further[1].size());
    EXPECT_EQ(IkeSingleTrSel::SUBNET, original.trsel.further[1][0].kind);

    IkeRequestNotifyPeer notify(39, 7, IKE_PROTO_ESP);
    const uint8_t data[16] = {1, 2, 3};
    notify.data.assign(data, sizeof data);
    std::unique_ptr<IkeRequestNotifyPeer> n(static_cast<IkeRequestNotifyPeer*>(notify.clone()));
    EXPECT_FALSE(n->data.onHeap()) << "16 bytes stay inline in the copy too";
    // Inline bytes lie inside the request object, so the copy's data pointer has to lead into the
    // copy. A pointer taken over from the source would dangle once the source is gone.
    EXPECT_NE(notify.data.data(), n->data.data());
    EXPECT_EQ(0, memcmp(data, n->data.data(), 16));

    IkeRequestDeleteIPsecSa del(IKE_DELSA_SYSTEM);
    del.addSpi(IKE_PROTO_ESP, 0x100);
    del.addSpi(IKE_PROTO_ESP, 0x200);
    del.addSpi(IKE_PROTO_ESP, 0x300);  // past the 8 inline bytes
    std::unique_ptr<IkeRequestDeleteIPsecSa> d(static_cast<IkeRequestDeleteIPsecSa*>(del.clone()));
    EXPECT_EQ(3u, d->count(IKE_PROTO_ESP));
    EXPECT_TRUE(d->contains(IKE_PROTO_ESP, 0x300));
    // SPIs are kept per protocol: 0x300 was added for ESP, so asking for the same number under AH
    // finds nothing.
    EXPECT_FALSE(d->contains(IKE_PROTO_AH, 0x300));

    IkeRequestInitiatePmpSession pmp;
    pmp.setError(88);
    std::unique_ptr<IkeRequestInitiatePmpSession> p(static_cast<IkeRequestInitiatePmpSession*>(pmp.clone()));
    EXPECT_EQ(0, p->error) << "the error code is not copied";
}

TEST_F(Requests, ByteBufferKeepsUpToItsInlineSize) {
    struct Row {
        uint16_t size;
        bool heap;
    } rows[] = {{0, false}, {16, false}, {17, true}, {300, true}};
    // 16 and 17 are the two sides of the inline limit. Size 0 also covers an assign from an empty
    // vector, whose data() may be null.
    for (const Row& r : rows) {
        IkeData<16> buffer;
        std::vector<uint8_t> bytes(r.size, 0xAB);
        buffer.assign(bytes.data(), r.size, 11);
        EXPECT_EQ(r.heap, buffer.onHeap()) << r.size;
        const auto* self = reinterpret_cast<const uint8_t*>(&buffer);
        // Checks the storage by address, independently of what onHeap() claims: inline data must
        // point within the buffer object's own bytes, heap data outside them. At size 0 the
        // pointer must still lead into the object.
        EXPECT_EQ(!r.heap, buffer.data() >= self && buffer.data() < self + sizeof buffer) << r.size;
        buffer.clear();  // frees the heap buffer (checked by the sanitizer builds)
        EXPECT_EQ(0, buffer.size());
        EXPECT_FALSE(buffer.onHeap());
    }
    IkeData<0> none;
    const uint8_t one = 1;
    none.assign(&one, 1);
    EXPECT_TRUE(none.onHeap()) << "without inline room every byte lives on the heap";
}

TEST_F(Requests, ParkedRequestsAreFoundFailedAndHandedOver) {
    FakeSa* sa = add();
    setState(sa, IKE_STATE_ESTABLISHED);
    sa->mayInit = false;  // nothing may start: everything stays parked
    IkeRequestCreateIPsecSa create;
    create.filter = 5;
    IkeRequestDeleteIPsecSa del(IKE_DELSA_REKEYED);
    del.addSpi(IKE_PROTO_ESP, 0xAAAA);
    IkeRequestNotifyPeer notify(39, 0, IKE_PROTO_IKE);
    IkeRequestRekeyIPsecSa rekey;
    rekey.oldSpi[IKE_PROTO_ESP] = 0xBBBB;
    // Four requests go in, and the later steps account for each: the create and the rekey are
    // failed, the deletion and the notify move to the heir.
    sa->scheduleRequest(&create, false);
    sa->scheduleRequest(&del, false);
    sa->scheduleRequest(&notify, false);
    sa->scheduleRequest(&rekey, true);
    // The argument 0 selects requests of every type, yet all four stay, because mayInit is false.
    sa->processRequests(0);
    EXPECT_EQ(4u, sa->requestQueue.size());

    // The first argument is a mask of request kinds: 0x400 finds the parked deletion, 0x200 the
    // parked rekey, and 0x600 asks for both. Protocol and SPI must match as well, so 0xBBBB under
    // AH is not found although the ESP rekey is parked.
    EXPECT_TRUE(sa->waitingRequest(0x400, IKE_PROTO_ESP, 0xAAAA, false));
    EXPECT_TRUE(sa->waitingRequest(0x400, IKE_PROTO_ESP, 0xAAAA, true)) << "reason 12";
    EXPECT_FALSE(sa->waitingRequest(0x200, IKE_PROTO_ESP, 0xAAAA, false)) << "not a rekey";
    EXPECT_TRUE(sa->waitingRequest(0x200, IKE_PROTO_ESP, 0xBBBB, false));
    EXPECT_FALSE(sa->waitingRequest(0x600, IKE_PROTO_AH, 0xBBBB, false));

    sa->failCreateIPsecSaRequests();  // the create and the rekey end; the create reports it
    ASSERT_EQ(1u, host().bundleErrors.size());
    EXPECT_EQ(5u, host().bundleErrors[0].filter);
    EXPECT_TRUE(host().bundleErrors[0].final);
    ASSERT_EQ(2u, sa->requestQueue.size());

    FakeSa* heir = add();
    // Must be cleared before the handover; otherwise the heir could start the requests on arrival
    // and their order in the queue could not be checked.
    heir->mayInit = false;
    sa->transferRequests(heir);
    EXPECT_TRUE(sa->requestQueue.empty());
    ASSERT_EQ(2u, heir->requestQueue.size());
    EXPECT_EQ((unsigned)IKE_REQ_DELETE_IPSEC_SA, heir->requestQueue.front()->reqType()) << "order kept";
    EXPECT_EQ((unsigned)IKE_REQ_NOTIFY_PEER, heir->requestQueue.back()->reqType());

    // Ready once the version agrees: they leave the parking queue and run
    // (during user authentication the SA itself starts only deletions).
    setState(heir, IKE_STATE_USER_AUTH);
    heir->mayInit = true;
    // The type filter picks the notify although the deletion stands ahead of it. The following
    // call with 0 then runs what is left, so the heir's list shows notify before deletion.
    heir->processRequests(IKE_REQ_NOTIFY_PEER);
    EXPECT_EQ(std::vector<unsigned>{IKE_REQ_NOTIFY_PEER}, heir->requests);
    heir->processRequests(0);
    EXPECT_EQ((std::vector<unsigned>{IKE_REQ_NOTIFY_PEER, IKE_REQ_DELETE_IPSEC_SA}), heir->requests);
    EXPECT_TRUE(heir->requestQueue.empty());
    ikeSaList.releaseSa(heir);
    ikeSaList.releaseSa(sa);
}

// The peer rekeyed the SA while our own rekey of it waited parked: the heir
// replaces the SA, so our request ends there instead of rekeying the heir
// under the old SA's name (whose completion would never take the new SA
// into service). A rekey request naming another SA, the way an IKEv1 rekey
// runs on its new SA, still moves.
TEST_F(Requests, HandingOverEndsTheParkedRekeyOfTheSaItself) {
    FakeSa* sa = add();
    setState(sa, 0xE7);
    sa->mayInit = false;
    FakeSa other(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500));
    // Flipping one bit gives an SPI that surely differs from the SA's own, whatever value that SA
    // was given.
    other.mySpi = sa->mySpi ^ 0x100;
    IkeRequestRekeyIkeSa own(sa, 0x40000, true, 0);
    IkeRequestRekeyIkeSa foreign(&other, 0x40000, true, 0);
    IkeRequestCreateIPsecSa create;
    sa->scheduleRequest(&own, false);
    sa->scheduleRequest(&create, false);
    sa->scheduleRequest(&foreign, false);
    ASSERT_EQ(3u, sa->requestQueue.size());

    FakeSa* heir = add();
    heir->mayInit = false;
    sa->transferRequests(heir);
    EXPECT_TRUE(sa->requestQueue.empty());
    // Records the old SA's reference for a rekey and the type for anything else, so one comparison
    // checks the order and also which of the two rekeys survived.
    std::vector<uint64_t> moved;
    for (IkeRequest* r : heir->requestQueue)
        moved.push_back(r->reqType() == IKE_REQ_REKEY_IKE_SA ? static_cast<IkeRequestRekeyIkeSa*>(r)->oldRef
                                                             : r->reqType());
    EXPECT_EQ((std::vector<uint64_t>{IKE_REQ_CREATE_IPSEC_SA, other.mySpi}), moved) << "order kept";
    ikeSaList.releaseSa(heir);
    ikeSaList.releaseSa(sa);
}

TEST_F(Requests, DeletingAnIkeSaDeletesItsIPsecSasInBatchesFirst) {
    FakeSa* sa = add(IKE_VERSION_1);
    setState(sa, IKE_STATE_WITH_IPSEC);
    // With no exchange possible, the deletion cannot finish through a reply from the peer, which
    // forces the path where the SA is ended locally.
    sa->makeExchanges = false;
    for (uint32_t i = 0; i < 60; ++i) host().saList[IKE_PROTO_AH].push_back(0x1000 + i);
    for (uint32_t i = 0; i < 150; ++i) host().saList[IKE_PROTO_ESP].push_back(0x2000 + i);
    for (uint32_t i = 0; i < 40; ++i) host().saList[IKE_PROTO_IPCOMP].push_back(0x3000 + i);
    IkeRequestDeleteIkeSa request(ikeReason(IKE_DEL_CLEARING));  // reason 10 carries bit 0x20000
    sa->processEventNR(&request, false);
    // Batches fill up across protocols: 60 + 150 + 40 = 250 SPIs give 100, 100 and 50. Batches
    // kept apart by protocol would give 60, 100, 50 and 40.
    EXPECT_EQ((std::vector<unsigned>{100, 100, 50}), sa->deleteSpiCounts);
    EXPECT_EQ(ikeSaInPhase(IKE_STATE_WITH_IPSEC, IKE_STATE_DELETING), sa->getState());
    ASSERT_EQ(1u, sa->requestQueue.size()) << "the deletion waits, first in line";
    EXPECT_EQ((unsigned)IKE_REQ_DELETE_IKE_SA, sa->requestQueue.front()->reqType());
    EXPECT_NE(0u, sa->saTimerKey);

    // A second later the deletion goes on: no exchange can be made here, so it ends the SA.
    g_now += 1;
    // Moving the clock alone runs nothing; the tick is what delivers the SA's due timer.
    timerService.tickTimer();
    EXPECT_TRUE(sa->dead());
    EXPECT_EQ(ikeReason(IKE_DEL_CLEARING), sa->getDeleteWord());
    EXPECT_EQ(3u, sa->deleteSpiCounts.size()) << "the IPsec SAs are not deleted twice";
    ikeSaList.releaseSa(sa);
}

TEST_F(Requests, SystemDeletionOfAnIdleSaRunsTheDeleteExchangeAtOnce) {
    FakeSa* sa = add(IKE_VERSION_1);
    setState(sa, IKE_STATE_WITH_IPSEC);
    // Two SPIs are listed so that the empty deleteSpiCounts below proves the IPsec deletion was
    // skipped, not that there was nothing to delete.
    host().saList[IKE_PROTO_ESP] = {0x10, 0x20};
    IkeRequestDeleteIkeSa request(ikeReason(IKE_DEL_SYSTEM));  // reason 4: bit 0x20000 clear
    sa->processEventNR(&request, false);
    EXPECT_EQ(std::vector<unsigned>{IKE_REQ_DELETE_IKE_SA}, sa->requests);
    EXPECT_TRUE(sa->deleteSpiCounts.empty());
    // The state already says deleted while the delete exchange still occupies its slot; the SA is
    // dead only once that exchange ends.
    EXPECT_EQ(ikeSaInPhase(IKE_STATE_WITH_IPSEC, IKE_STATE_DELETED), sa->getState());
    EXPECT_EQ(1u, sa->slots.size());

    // The exchange's end destroys the SA with the request's reason.
    sa->endExchange(sa->exchangeAt(0), true);
    EXPECT_TRUE(sa->dead());
    EXPECT_EQ(ikeReason(IKE_DEL_SYSTEM), sa->getDeleteWord());
    ikeSaList.releaseSa(sa);
}

TEST_F(Requests, DeletionWaitsForRunningExchanges) {
    FakeSa* sa = add(IKE_VERSION_2);
    setState(sa, IKE_STATE_ESTABLISHED);
    IkeRequestNotifyPeer notify(39, 0, IKE_PROTO_IKE);
    sa->processEventNR(&notify, false);  // an exchange runs
    IkeRequestDeleteIkeSa request(ikeReason(IKE_DEL_SYSTEM));
    sa->processEventNR(&request, false);
    EXPECT_EQ(ikeSaInPhase(IKE_STATE_ESTABLISHED, IKE_STATE_DELETE_WAITING), sa->getState());
    // The 5 seconds are the value teardown restores for this setting, so a test that changes it
    // does not disturb this one.
    EXPECT_EQ(g_now + 5, sa->exchangeAt(0)->deadline) << "shortened to SHORT_EXCHANGE_TIMEOUT";
    EXPECT_EQ(1u, sa->requestQueue.size());
    // The SA is still alive here. This gives up the test's reference only, and teardown's
    // drainTable() destroys the SA.
    ikeSaList.releaseSa(sa);
}

TEST_F(Requests, IPsecRekeyRunsOnlyForCurrentIdleSas) {
    struct Row {
        unsigned status;
        bool busy, runs;
    } rows[] = {{2, false, true}, {1, false, false}, {0, false, false}, {2, true, false}};
    for (const Row& r : rows) {
        // A fresh SA for each row, since the check below relies on its request list starting
        // empty.
        FakeSa* sa = add();
        setState(sa, IKE_STATE_ESTABLISHED);
        sa->opInProgress = r.busy;
        // The status is looked up by the SPI the rekey names as old, so both have to use 0xBEEF.
        // The rows show that only status 2 on an SA that is not busy lets the rekey run.
        host().inSaStatus[0xBEEF] = r.status;
        IkeRequestRekeyIPsecSa rekey;
        rekey.oldSpi[IKE_PROTO_ESP] = 0xBEEF;
        sa->processEventNR(&rekey, false);
        EXPECT_EQ(r.runs, !sa->requests.empty()) << r.status << r.busy;
        ikeSaList.releaseSa(sa);
    }
}

TEST_F(Requests, IPsecRekeyDeletesTheOldSasAfterSuccess) {
    FakeSa* sa = add();
    setState(sa, IKE_STATE_ESTABLISHED);
    IkeRequestRekeyIPsecSa rekey;
    rekey.reason = IKE_DELSA_REKEYED;
    rekey.oldSpi[IKE_PROTO_ESP] = 0xBEEF;
    sa->processEventNR(&rekey, false);
    // Success of the rekey exchange is what triggers the deletion. The order matters to traffic:
    // the replacement SAs must exist before the old ones go.
    sa->endExchange(sa->exchangeAt(0), true);
    EXPECT_EQ(std::vector<unsigned>{1}, sa->deleteSpiCounts);
    EXPECT_EQ((std::vector<unsigned>{IKE_REQ_REKEY_IPSEC_SA, IKE_REQ_DELETE_IPSEC_SA}), sa->requests);
    ikeSaList.releaseSa(sa);
}

TEST_F(Requests, ManagementFailureTexts) {
    struct Row {
        uint16_t code;
        const char* text;
    } rows[] = {{10, "IKE is clearing"},
                {70, "IKE Peer reported fatal error"},
                {78, "IKE SA deleted"},
                {88, "IKE Connection timeout"},
                {90, "IKE Peer reported error"},
                {100, "IKE Authentication failed"},
                {101, "IKE Authentication failed"},
                {5, "IKE Error"},
                {0, "IKE Error"}};
    // Compares the characters, not the pointers. Codes 5 and 0 show the general text for codes
    // without one of their own.
    for (const Row& r : rows) EXPECT_STREQ(r.text, describeError(r.code)) << r.code;

    // A management request that found no SA ends its session with the text of its error.
    int session = 0;
    IkeRequestInitiatePmpSession pmp;
    // The address of a local serves as a non-null session handle.
    pmp.session = &session;
    pmp.setError(88);
    pmp.finish(nullptr);
    EXPECT_EQ(std::vector<std::string>{"IKE Connection timeout"}, host().pmpEnds);
}

}  // namespace

namespace {

TEST_F(Requests, LivenessCheckRunsOnlyWhenAgreedIdleAndNotRunning) {
    struct Row {
        uint8_t version;
        uint32_t vids;
        bool inProgress;
        uint32_t force;
        time_t silentFor;
        bool runs;
    } rows[] = {
        {IKE_VERSION_2, 0, false, 0, 31, true},
        {IKE_VERSION_2, 0, false, 0, 30, false},  // heard from within DPD_IDLE_TIME
        {IKE_VERSION_1, 0, false, 0, 31, false},  // IKEv1 peer did not agree to dead-peer detection
        {IKE_VERSION_1, IKE_VIDS_DPD, false, 0, 31, true},
        {IKE_VERSION_2, 0, true, 0, 31, false},  // a check is running
        {IKE_VERSION_2, 0, true, 1, 31, true},   // unless forced
    };
    for (const Row& r : rows) {
        FakeSa* sa = add(r.version);
        setState(sa, IKE_STATE_ESTABLISHED);
        sa->vids = r.vids;
        sa->livenessInProgress = r.inProgress;
        // The limit is strict: a peer silent for 30 seconds is not yet checked, one silent for 31
        // is.
        sa->lastLiveness = g_now - r.silentFor;
        IkeRequestCheckLiveness check(r.force);
        sa->processEventNR(&check, false);
        EXPECT_EQ(r.runs, !sa->requests.empty()) << +r.version << " " << r.silentFor << r.inProgress << r.force;
        ikeSaList.releaseSa(sa);
    }
}

TEST_F(Requests, RekeyOfTheIkeSaHandsOverToTheNewSa) {
    FakeSa* old = add();
    setState(old, ikeSaInPhase(IKE_STATE_ESTABLISHED, IKE_STATE_REKEYING));
    old->mayInit = false;
    IkeRequestCreateIPsecSa waiting;
    old->scheduleRequest(&waiting, false);
    auto* heir = new FakeSa(old, 0x99);
    // The heir must be in the list before the rekey finishes, because the request is given only
    // its SPI and has to find it by that.
    ASSERT_EQ(heir, ikeSaList.addSa(heir, old, nullptr));
    IkeRequestRekeyIkeSa rekey(old, ikeReason(IKE_DEL_SYSTEM), true, heir->mySpi);
    rekey.reqFlags |= IKE_REQ_FORCED;  // the completion runs without an exchange's success
    // No SA is passed in, so the completion finds both the old SA and the heir through the
    // references stored in the request.
    rekey.finish(nullptr);
    EXPECT_EQ(heir->mySpi, old->successor);
    EXPECT_EQ(IKE_STATE_ESTABLISHED, heir->getState()) << "the heir was told it is created";
    EXPECT_TRUE(old->requestQueue.empty());
    EXPECT_EQ((std::vector<unsigned>{IKE_REQ_CREATE_IPSEC_SA, IKE_REQ_SEND_QCD_TOKEN}), heir->requests)
        << "the waiting request ran on the IKEv2 heir, then its first QCD token";
    // The deletion runs although mayInit is still false on the old SA; that flag held back only
    // the waiting request.
    EXPECT_EQ(std::vector<unsigned>{IKE_REQ_DELETE_IKE_SA}, old->requests) << "the old SA is deleted";
    ikeSaList.releaseSa(heir);
    ikeSaList.releaseSa(old);
}

// The old SA ended before the rekey completed (after a collision the old
// ref names our redundant SA, whose Delete may be answered first): the new
// SA, which the peer holds, still goes into service.
TEST_F(Requests, RekeyWhoseOldSaEndedFirstStillTakesTheNewSaIntoService) {
    FakeSa* old = add();
    setState(old, 0xF3);
    auto* heir = new FakeSa(old, 0x99);
    ASSERT_EQ(heir, ikeSaList.addSa(heir, old, nullptr));
    IkeRequestRekeyIkeSa rekey(old, ikeReason(IKE_DEL_ERRONEOUS), false, heir->mySpi);
    rekey.reqFlags |= IKE_REQ_FORCED;  // the completion runs without an exchange's success
    // Comes after the request was built from the live SA. The test's own reference keeps the
    // object valid, so it can still be inspected after its end.
    old->destroy(ikeReason(IKE_DEL_ERRONEOUS));
    ASSERT_TRUE(old->dead());
    rekey.finish(nullptr);
    EXPECT_EQ(0xF7, heir->getState()) << "the heir was told it is created";
    // Nothing was parked on the old SA this time, so the token request is the heir's only one.
    EXPECT_EQ(std::vector<unsigned>{IKE_REQ_SEND_QCD_TOKEN}, heir->requests);
    EXPECT_TRUE(old->requests.empty()) << "nothing more on the old SA";
    ikeSaList.releaseSa(heir);
    ikeSaList.releaseSa(old);
}

}  // namespace
