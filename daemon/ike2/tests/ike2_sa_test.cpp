// The IKEv2 SA: finding or making the SA of a received datagram, choosing
// the exchange of a message or a request, the end of an exchange, and the
// engine's IKEv2 entry points.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>

#include "ike/ike_create.h"
#include "ike/ike_payloads.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_info.h"
#include "ike/ike_version.h"
#include "ike/ike_vid.h"
#include "ike2/ike2_cookie.h"
#include "ike2/ike2_sa.h"
#include "sa_fixture.h"
#include "settingstore/server.h"
#include "v2_exchanges.h"

using namespace ikt;

namespace {

typedef basekit::ObjectLevelLockable::Lock Lock;

// Filled through the ikeProtocol.notifyPeer hook that SetUp installs. It is global, so SetUp
// clears it, and a test that loops over cases clears it again for each case.
std::vector<std::pair<uint16_t, size_t>> g_notified;  // notifyPeer: (type, message size)
void recordNotify(IkeInMessage* m, uint16_t type) { g_notified.emplace_back(type, m->size()); }

// The fill is fixed, so two calls of the same size give equal bytes. The retransmission tests rely
// on this to build the same datagram twice.
Bytes nonce(size_t n = 20) { return Bytes(n, 0x5A); }
// Lays out the body of an IKEv2 notify payload: protocol, SPI length, type with its high byte
// first, SPI, data. For example notify(3, {1, 2, 3, 4}, 11, {9}) gives 03 04 00 0B 01 02 03 04 09.
// Those 9 bytes and the 4-byte generic payload header make the 13-byte notify of the refusal
// table. The SPI length takes one byte, so an SPI may have at most 255.
Bytes notify(uint8_t protocol, const Bytes& spi, uint16_t type, const Bytes& data = {}) {
    Bytes b = {protocol, (uint8_t)spi.size(), (uint8_t)(type >> 8), (uint8_t)type};
    b.insert(b.end(), spi.begin(), spi.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
// Bytes 8 to 15 of an IKE header hold the responder SPI. They become B8 to BF, so the datagram
// claims to belong to an SA that already exists and is not a first message. The input must hold at
// least 16 bytes.
Bytes withResponderSpi(Bytes b) {
    for (int i = 8; i < 16; ++i) b[i] = (uint8_t)(0xB0 + i);
    return b;
}
// A datagram that can wait in an SA's queue.
struct Queued : Message {
    explicit Queued(const Bytes& b) : Message(b), copy_(b) {}
    // Builds a new heap object from the saved bytes, so the clone can outlive the datagram it came
    // from, which the tests keep on the stack.
    IkeEvent* clone() override { return new Queued(copy_); }
    Bytes copy_;
};
bool hasId(LogCapture& log, unsigned id) {
    for (unsigned i : log.ids())
        if (i == id) return true;
    return false;
}

// Fixture for the IKEv2 SA tests. It records peer notifications in place of the real call, makes
// SAs in a chosen state and keeps track of the references and global settings that must be given
// back. An SA made by responder() or initiator() stays in owned_ until finish() or TearDown
// releases it.
struct Ike2SaCore : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        v2().reset();
        ikeCookie.reset();
        g_notified.clear();
        // ikeProtocol outlives the fixture, so the earlier function is kept here and put back in
        // TearDown. Otherwise later tests would still call recordNotify.
        savedNotify_ = ikeProtocol.notifyPeer;
        ikeProtocol.notifyPeer = recordNotify;
        ikeLogger->level = 3;
    }
    void TearDown() override {
        // Running SAs are emptied before any reference is dropped: releasing first could leave
        // leave() working on an SA that is already gone.
        for (Ike2Sa* sa : running_) leave(sa);
        for (Ike2Sa* sa : owned_) ikeSaList.releaseSa(sa);
        ikeProtocol.notifyPeer = savedNotify_;
        // The settings belong to the whole process, so a limit or policy changed by one test has
        // to be put back before the next one runs.
        auto& ike = LPARAMS::server.IKE;
        ike.MAX_HALFOPEN.setValue(2048);
        ike.NATT_POLICY.setValue(defaultNatt_);
        SaCore::TearDown();
    }

    // A responder SA in the table at that state; the test's reference is
    // the creator's (dropped by the table's drain).
    Ike2Sa* responder(uint8_t state, bool run = false) {
        auto* sa = new Ike2Sa(IKE_VERSION_2, IKE_GOAL_GENERIC, IKE_XCHG_SA_INIT, 0xA0A1A2A3A4A5A6A7ull,
                              IkeIpPort(0x0A000001, 500), IkeIpPort(0x0A000002, 500), IKE_RULE_ID_INVALID,
                              IKE_SA_RESPONDER, 0);
        // addSa returns the SA that holds the place in the table. Getting the same object back
        // shows that no earlier SA with this SPI and these addresses was still there.
        EXPECT_EQ(static_cast<IkeSa*>(sa), ikeSaList.addSa(sa, nullptr, "first message"));
        setState(sa, state);
        owned_.push_back(sa);
        if (run) {
            Lock lock(*sa);
            // With a current event set the SA counts as busy, so events added to it stay in
            // eventQueue where a test can read them. leave() takes this mark off again.
            sa->currentEvent = &IkeSa::dummy;
            running_.push_back(sa);
        }
        return sa;
    }
    Ike2Sa* initiator(uint8_t state) {
        auto* sa = static_cast<Ike2Sa*>(
            createSA2(IKE_GOAL_IPSEC, IKE_XCHG_SA_INIT, 7, IkeIpPort(0x0A000001, 500), IkeIpPort(0x0A000002, 500)));
        EXPECT_EQ(static_cast<IkeSa*>(sa), ikeSaList.addSa(sa, nullptr, nullptr));
        setState(sa, state);
        owned_.push_back(sa);
        return sa;
    }
    // Ends the busy mark and disposes of each waiting event through delEvent() before the pointers
    // are cleared. A second call finds an empty queue and does no harm, which matters because a
    // test may call it before TearDown does.
    static void leave(IkeSa* sa) {
        Lock lock(*sa);
        sa->currentEvent = nullptr;
        for (IkeEvent* e : sa->eventQueue) e->delEvent();
        sa->eventQueue.clear();
    }
    static uint32_t deleteWord(IkeSa* sa) {
        Lock lock(*sa);
        return sa->deleteWord;
    }

    // Drops the creator's reference and every SA of the table.
    void finish(Ike2Sa* sa) {
        // The SA leaves both lists before its reference goes, so TearDown cannot release it a
        // second time. It must be in owned_, since erasing the end iterator is undefined. It may
        // be missing from running_, because the remove-erase form accepts an empty range.
        owned_.erase(std::find(owned_.begin(), owned_.end(), sa));
        running_.erase(std::remove(running_.begin(), running_.end(), sa), running_.end());
        ikeSaList.releaseSa(sa);
        drainTable();
    }

    // Each SA in running_ is also in owned_: the first list says whose busy mark must be taken
    // off, the second whose creator's reference must be released.
    std::vector<Ike2Sa*> running_, owned_;
    void (*savedNotify_)(IkeInMessage*, uint16_t) = nullptr;
    // Read when the fixture is constructed, before the test body can change the policy. GoogleTest
    // makes a new fixture for each test, so TearDown writes back the value found at the start of
    // that test.
    int64_t defaultNatt_ = LPARAMS::server.IKE.NATT_POLICY.getValue();
};

}  // namespace

// ---- getSA2 ----

TEST_F(Ike2SaCore, RefusedFirstMessages) {
    struct Case {
        const char* what;
        Bytes datagram;
        unsigned event;
        uint32_t reason;  // recorded in the message (0: none)
        std::vector<uint16_t> notified;
    };
    // The first 8 bytes of the header are the initiator SPI, which IKEv2 does not allow to be 0.
    Bytes zeroSpi = Builder(0x20, 34, 0x08).payload(40, nonce()).done();
    for (int i = 0; i < 8; ++i) zeroSpi[i] = 0;
    // Flags 0x28 join the initiator bit 0x08 with the response bit 0x20, so an IKE_SA_INIT that
    // would open an SA claims to be an answer.
    Bytes badFlags = Builder(0x20, 34, 0x28).payload(40, nonce()).done();
    // Both unknown-SA cases log event 47, but just the request is answered, with notify type 4. A
    // response gets no answer, as two peers could otherwise go on answering each other.
    const Case cases[] = {
        {"initiator SPI 0", zeroSpi, 44, 115, {}},
        {"unknown SA, request", withResponderSpi(Builder(0x20, 37, 0x08, 3).done()), 47, 0, {4}},
        {"unknown SA, response", withResponderSpi(Builder(0x20, 37, 0x20, 3).done()), 47, 0, {}},
        {"message id 1", Builder(0x20, 34, 0x08, 1).payload(40, nonce()).done(), 46, 119, {}},
        {"IKE_SA_INIT with R set", badFlags, 46, 125, {}},
        {"INVALID_SPI notify of 13 bytes",
         Builder(0x20, 37, 0x08).payload(41, notify(3, {1, 2, 3, 4}, 11, {9})).done(),
         46,
         127,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_notified.clear();
        LogCapture log;
        Message m(c.datagram);
        EXPECT_EQ(nullptr, getSA2(&m));
        EXPECT_TRUE(hasId(log, c.event));
        // A reason of 0 skips the comparison, so the unknown-SA cases are judged by their event
        // and notifications alone.
        if (c.reason != 0) {
            EXPECT_EQ(c.reason, m.errorReason());
        }
        std::vector<uint16_t> types;
        for (auto& n : g_notified) types.push_back(n.first);
        EXPECT_EQ(c.notified, types);
        EXPECT_EQ(0u, ikeSaList.size());
    }
}

TEST_F(Ike2SaCore, FirstRequestMakesResponderSaAndRetransmissionFindsIt) {
    Message m(Builder(0x20, 34, 0x08).payload(40, nonce()).done());
    IkeSa* sa = getSA2(&m);
    ASSERT_NE(nullptr, sa);
    auto* v2sa = dynamic_cast<Ike2Sa*>(sa);
    ASSERT_NE(nullptr, v2sa);
    EXPECT_TRUE(sa->isResponder());
    EXPECT_EQ(IKE_SA_RESPONDER | IKE_SA_V2_A | IKE_SA_V2_B, sa->constFlags);
    EXPECT_EQ(m.header().initiatorSpi64(), sa->getPeerSpi());
    EXPECT_EQ(IKE_XCHG_SA_INIT, sa->exchangeType);
    // The same request again (responder SPI still 0) reaches the same SA.
    Message again(Builder(0x20, 34, 0x08).payload(40, nonce()).done());
    // getSA2 hands out a reference with each SA it returns. The same SA found twice therefore has
    // to be released twice, once for each call.
    IkeSa* same = getSA2(&again);
    EXPECT_EQ(sa, same);
    ikeSaList.releaseSa(same);
    ikeSaList.releaseSa(sa);
}

// The new SA's IKE_SA_INIT is checked on arrival and again here: the text
// the "Rcvd message" line takes still lists its payloads once.
TEST_F(Ike2SaCore, FirstRequestKeepsItsPayloadListOnce) {
    Message m(Builder(0x20, 34, 0x08).payload(40, nonce()).done());
    ASSERT_TRUE(m.checkReceived());
    const std::string arrival = m.log.text();
    // Makes sure the arrival text is not empty, as two empty texts would also compare equal below.
    ASSERT_NE(std::string::npos, arrival.find("NONCE"));
    IkeSa* sa = getSA2(&m);
    ASSERT_NE(nullptr, sa);
    EXPECT_EQ(arrival, m.log.text());
    ikeSaList.releaseSa(sa);
}

TEST_F(Ike2SaCore, NonInitFirstMessageReachesNewSaWithItsReasonAndIsRefusedThere) {
    Message m(Builder(0x20, 37, 0x08).done());
    // An exchange type other than IKE_SA_INIT with responder SPI 0 still gets an SA here. getSA2
    // records reason 121 in the message and leaves the SA's exchange type at NONE; the refusal
    // itself comes later, in getExchange, which logs event 45 and counts it on the SA.
    IkeSa* sa = getSA2(&m);
    ASSERT_NE(nullptr, sa);
    EXPECT_EQ(IKE_XCHG_NONE, sa->exchangeType);
    EXPECT_EQ(121u, m.errorReason());
    LogCapture log;
    EXPECT_EQ(nullptr, sa->getExchange(&m));
    EXPECT_TRUE(hasId(log, 45));
    EXPECT_EQ("", v2().made) << "a fresh SA admits no INFORMATIONAL";
    EXPECT_EQ(1u, sa->stats.invalidReceived);
    ikeSaList.releaseSa(sa);
}

TEST_F(Ike2SaCore, HalfOpenLimit) {
    // With a limit of 0 even the first SA is over it, so the test needs no half-open SAs to reach
    // this path.
    LPARAMS::server.IKE.MAX_HALFOPEN.setValue(0);
    {
        // A non-INIT message is refused and counted.
        LogCapture log;
        Message m(Builder(0x20, 37, 0x08).done());
        EXPECT_EQ(nullptr, getSA2(&m));
        EXPECT_TRUE(hasId(log, 50));
        EXPECT_EQ(0u, ikeSaList.size());
    }
    // An IKE_SA_INIT request without a cookie gets the COOKIE answer, no SA.
    Message first(Builder(0x20, 34, 0x08).payload(40, nonce()).done());
    EXPECT_EQ(nullptr, getSA2(&first));
    ASSERT_EQ(1u, host().sent.size());
    const Bytes& answer = host().sent[0].bytes;
    // The answer is the 28-byte IKE header, 4 bytes of generic payload header, 4 bytes of notify
    // fields and a 24-byte cookie: 28 + 4 + 4 + 24 = 60. The notify type therefore lies at 28 + 6
    // = 34 and the cookie starts at 36.
    ASSERT_EQ(60u, answer.size());
    EXPECT_EQ(IKE2_NOTIFY_COOKIE, ikeGet16(&answer[28 + 6]));
    EXPECT_EQ(0u, ikeSaList.size());
    // The retry carries the cookie first: accepted, marked, SA made.
    const Bytes cookie(answer.begin() + 36, answer.end());
    // The limit is still 0 here, so it is the returned cookie alone that lets this request
    // through. The rest repeats the first request.
    Message retry(
        Builder(0x20, 34, 0x08).payload(41, notify(0, {}, IKE2_NOTIFY_COOKIE, cookie)).payload(40, nonce()).done());
    IkeSa* sa = getSA2(&retry);
    ASSERT_NE(nullptr, sa);
    EXPECT_TRUE(retry.msgFlags & IKE2_MF_COOKIE_VERIFIED);
    ikeSaList.releaseSa(sa);
}

TEST_F(Ike2SaCore, UnprotectedInvalidSpiChecksOnlyASilentOwner) {
    const time_t idle = (time_t)LPARAMS::server.IKE.DPD_IDLE_TIME.getValue();
    for (bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent" : "recently heard");
        FakeSa* owner = add();
        setState(owner, IKE_STATE_WITH_IPSEC);
        {
            Lock lock(*owner);
            // One second past the idle time counts as silent: with an idle time of n seconds the
            // peer was last heard n + 1 seconds ago. In the other round it was heard just now.
            owner->lastLiveness = silent ? g_now - idle - 1 : g_now;
        }
        // The SA database holds the SPI as its wire bytes lie.
        const uint8_t wire[4] = {1, 2, 3, 4};
        host().saRefs[{IKE_PROTO_ESP, ikeChildSpiAt(wire)}] = owner->mySpi;
        host().saRefQueries.clear();
        LogCapture log;
        // Protocol 3 is ESP and type 11 is INVALID_SPI, with the SPI bytes registered above. The
        // notify is not protected, so it must not end anything by itself. At most it makes the
        // owning SA ask its peer for a sign of life.
        Message m(Builder(0x20, 37, 0x08).payload(41, notify(3, {1, 2, 3, 4}, 11)).done());
        EXPECT_EQ(nullptr, getSA2(&m));
        EXPECT_TRUE(hasId(log, 53));
        // AH first, then ESP where the owner is; the sender came without the marker.
        ASSERT_EQ(2u, host().saRefQueries.size());
        EXPECT_EQ(0, host().saRefQueries[0].port);
        EXPECT_EQ(silent ? std::vector<unsigned>{IKE_REQ_CHECK_LIVENESS} : std::vector<unsigned>{}, owner->requests);
        EXPECT_EQ(1u, ikeSaList.size()) << "no SA made";
        // Both the owner and the table are cleared in each round, or the second round would find
        // two SAs where it expects one.
        ikeSaList.releaseSa(owner);
        drainTable();
    }
}

TEST_F(Ike2SaCore, WaitingAndClosingSas) {
    Ike2Sa* sa = responder(0x40);
    // The datagram names our SPI as the responder's.
    Bytes b = Builder(0x20, 37, 0x08, 2).done();
    // Copies the SPI as it lies in memory into bytes 8 to 15, the responder SPI field, which is
    // what getSA2 needs to find this SA again.
    memcpy(&b[8], &sa->mySpi, 8);
    for (int i = 0; i < 20; ++i) {
        b[27] = (uint8_t)i;  // distinct datagrams (an equal one is not queued twice)
        // The datagram dies at the end of each round, so the queue has to hold clones. Of the 20
        // sent, 16 are kept and the last four are dropped; the caller gets nullptr in both cases.
        Queued dg(b);
        EXPECT_EQ(nullptr, getSA2(&dg));
    }
    {
        Lock lock(*sa);
        EXPECT_EQ(16u, sa->eventQueue.size()) << "a waiting SA keeps at most 16";
    }
    // In this state the SA is still in the table but is not handed out. The datagram ends with
    // event 47, the same one as for an unknown SA.
    setState(sa, ikeSaInPhase(IKE_STATE_KEYED_ACKED, IKE_STATE_WAITING));
    LogCapture log;
    Message late(b);
    EXPECT_EQ(nullptr, getSA2(&late));
    EXPECT_TRUE(hasId(log, 47));
    setState(sa, IKE_STATE_ESTABLISHED);
    Message live(b);
    IkeSa* found = getSA2(&live);
    EXPECT_EQ(static_cast<IkeSa*>(sa), found);
    ikeSaList.releaseSa(found);
    // This SA was made without the busy mark, so TearDown would not empty its queue. The 16 clones
    // are disposed of here.
    leave(sa);
}

// ---- the exchange of a received message ----

TEST_F(Ike2SaCore, RequestsInAndBeyondTheWindow) {
    // The SA is made busy so that the INVALID_MESSAGE_ID request stays in its queue and can be
    // examined further down.
    Ike2Sa* sa = responder(0xF7, true);
    Message first(Builder(0x20, 37, 0x08, 0).done());
    auto* x = static_cast<V2Exchange*>(sa->getExchange(&first));
    ASSERT_NE(nullptr, x);
    // The made string gains one letter for each exchange the factories build: lower case for a
    // received message, upper case for a request of our own. "f" is an INFORMATIONAL exchange from
    // the peer.
    EXPECT_EQ("f", v2().made);
    EXPECT_EQ(1, x->inits);
    EXPECT_TRUE(x->isResponder());
    EXPECT_EQ(1u, sa->responderWnd.tied());
    EXPECT_EQ(first.remote.address, x->remoteIpPort().address);
    // Still open: the retransmission goes to the same exchange.
    Message again(Builder(0x20, 37, 0x08, 0).done());
    EXPECT_EQ(x, sa->getExchange(&again));
    // Answered and ended: the stored answer goes again, nothing is made.
    sa->responderWnd.approveExchange(x);
    IkeExchangeStub* slot = x->stub;
    memset(slot->lastMessage.allocate(40), 0x33, 40);
    delete x;
    EXPECT_EQ(0u, sa->responderWnd.tied());
    EXPECT_FALSE(slot->lastMessage.empty()) << "a responder slot keeps its answer";
    {
        LogCapture log;
        Message old(Builder(0x20, 37, 0x08, 0).done());
        EXPECT_EQ(nullptr, sa->getExchange(&old));
        EXPECT_TRUE(hasId(log, 41));
        ASSERT_EQ(1u, host().sent.size());
        // 40 bytes were stored and 36 are sent. The first 4 are room for the non-ESP marker, which
        // is used just on the NAT traversal port.
        EXPECT_EQ(Bytes(36, 0x33), host().sent[0].bytes) << "without the marker off the NAT traversal port";
        EXPECT_EQ(1u, sa->stats.oldReceived);
        EXPECT_EQ("f", v2().made);
    }
    // Far beyond the window: INVALID_MESSAGE_ID with the 4-byte id, queued.
    {
        LogCapture log;
        // The id has four different bytes, so a wrong byte order would show: 0x01020305 must come
        // back as 1, 2, 3, 5.
        Message far(Builder(0x20, 37, 0x08, 0x01020305).done());
        EXPECT_EQ(nullptr, sa->getExchange(&far));
        EXPECT_TRUE(hasId(log, 45));
        EXPECT_EQ(119u, far.errorReason());
        Lock lock(*sa);
        ASSERT_EQ(1u, sa->eventQueue.size());
        auto* n = dynamic_cast<IkeRequestNotifyPeer*>(sa->eventQueue.back());
        ASSERT_NE(nullptr, n);
        EXPECT_EQ(9, n->type);
        EXPECT_EQ(Bytes({1, 2, 3, 5}), Bytes(n->data.data(), n->data.data() + n->data.size()));
        EXPECT_EQ(1u, sa->stats.invalidReceived);
    }
    // Drops the notification queued above and then sets the busy mark again, so the queue starts
    // empty for the two messages that must add nothing.
    leave(sa);
    {
        Lock lock(*sa);
        sa->currentEvent = &IkeSa::dummy;
    }
    // Not while the rate allows none, nor before the SA is active.
    LPARAMS::server.IKE.ERRNTF_POLICY.setValue(0);
    Message far2(Builder(0x20, 37, 0x08, 77).done());
    EXPECT_EQ(nullptr, sa->getExchange(&far2));
    // The rate allows notifications again, so in the next step it is the SA's state alone that
    // holds one back.
    LPARAMS::server.IKE.ERRNTF_POLICY.setValue(100);
    setState(sa, IKE_STATE_USER_AUTH);
    Message far3(Builder(0x20, 37, 0x08, 78).done());
    EXPECT_EQ(nullptr, sa->getExchange(&far3));
    // One look covers both refused messages. The lock is let go when the test body ends, before
    // TearDown takes it again in leave().
    Lock lock(*sa);
    EXPECT_TRUE(sa->eventQueue.empty());
}

TEST_F(Ike2SaCore, WhichRequestTypesTheStateAdmits) {
    struct Case {
        uint8_t state, exchange;
        const char* made;  // "" refused with 121
    };
    // Types 34 to 37 are IKE_SA_INIT, IKE_AUTH, CREATE_CHILD_SA and INFORMATIONAL. IKE_AUTH makes
    // no exchange of its own even in state 0xFA, since it continues the one that answered
    // IKE_SA_INIT. The id is 0 in each case, so it lies in the window and the state or type alone
    // decides.
    const Case cases[] = {
        {0xF0, 34, "i"}, {0xF7, 34, ""}, {0xC7, 36, "c"}, {0xF6, 36, ""}, {0xB7, 36, ""},
        {0x13, 37, "f"}, {0xF2, 37, ""}, {0xFA, 35, ""},  {0xFA, 40, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.exchange));
        v2().reset();
        Ike2Sa* sa = responder(c.state);
        Message m(Builder(0x20, c.exchange, 0x08, 0).done());
        IkeExchange* x = sa->getExchange(&m);
        EXPECT_EQ(std::string(c.made), v2().made);
        EXPECT_EQ(*c.made != 0, x != nullptr);
        if (*c.made == 0) {
            EXPECT_EQ(121u, m.errorReason());
            EXPECT_EQ(1u, sa->stats.invalidReceived);
        }
        // responder() builds each SA from the same SPI and addresses, so this one must leave the
        // table before the next is added.
        finish(sa);
    }
    // A factory that makes nothing: refused, counted.
    v2().reset();
    v2().make = false;
    Ike2Sa* sa = responder(0xF0);
    Message m(Builder(0x20, 34, 0x08, 0).done());
    EXPECT_EQ(nullptr, sa->getExchange(&m));
    EXPECT_EQ(1u, sa->stats.invalidReceived);
    // A failed factory must leave no slot tied, or the window would stay blocked by an exchange
    // that does not exist.
    EXPECT_EQ(0u, sa->responderWnd.tied());
}

TEST_F(Ike2SaCore, ResponsesPausedIkeAndOwnSynchronisation) {
    Ike2Sa* sa = responder(0xFA);
    {
        // A response with no exchange of ours.
        LogCapture log;
        // Flag 0x20 marks a response. Nothing was sent from this side, so no exchange waits for id
        // 0, and the message gets 119, the reason that is also used for an id outside the window.
        Message m(Builder(0x20, 37, 0x20, 0).done());
        EXPECT_EQ(nullptr, sa->getExchange(&m));
        EXPECT_EQ(119u, m.errorReason());
        EXPECT_TRUE(hasId(log, 45));
    }
    {
        // The pause waits for the SA's negotiation; IKE is paused meanwhile.
        kt::BackgroundCall pause([] { (void)ikeSaList.pause(nullptr); });
        // The pause runs on another thread, so the test waits until the flag is visible before it
        // sends the message.
        ASSERT_TRUE(kt::eventually([] { return ikeSaList.paused(); }));
        LogCapture log;
        Message m(Builder(0x20, 37, 0x08, 0).done());
        EXPECT_EQ(nullptr, sa->getExchange(&m));
        ikeSaList.resume();
        pause.join();
        EXPECT_TRUE(hasId(log, 48));
        EXPECT_EQ("", v2().made);
    }
    // Our synchronisation request runs: nothing else is taken.
    IkeRequestHaSync sync;
    V2Exchange own(sa, &sync, 37, IKE_XCHG_INFO2);
    sa->initiatorWnd.addZeroExchange(&own);
    Message m(Builder(0x20, 37, 0x08, 0).done());
    EXPECT_EQ(nullptr, sa->getExchange(&m));
    EXPECT_EQ("", v2().made);
    // Both own and sync live on the stack. The slot, the stub and the request are unlinked by
    // hand, so neither the SA nor the destructor of own follows a pointer to an object that is
    // going away.
    sa->initiatorWnd.zeroSlot().exchange = nullptr;
    own.stub = nullptr;
    own.request = nullptr;
}

TEST_F(Ike2SaCore, SynchronisationRequests) {
    v2().haSync = true;
    Ike2Sa* sa = responder(0xFA);
    // The synchronisation request uses message id 0 like an ordinary first request, so the key is
    // what tells a repeat from a new one. The last four bytes are 00 00 00 44, read as 0x44.
    Bytes b = Builder(0x20, 37, 0x08, 0).payload(46, Bytes(20, 0)).done();
    b.back() = 0x44;  // the key: the checksum's last four bytes
    {
        // Without the negotiated feature: ignored.
        Message m(b);
        EXPECT_EQ(nullptr, sa->getExchange(&m));
        EXPECT_EQ("", v2().made);
    }
    // The message-id-0 slots are made by the first synchronisation only.
    EXPECT_EQ(nullptr, sa->responderWnd.zeroSlotIfAny());
    EXPECT_EQ(nullptr, sa->initiatorWnd.zeroSlotIfAny());
    sa->setFlags(IKE2_SA_MID_SYNC);
    EXPECT_TRUE(sa->clusterSyncNegotiated());
    Message m(b);
    auto* x = static_cast<V2Exchange*>(sa->getExchange(&m));
    ASSERT_NE(nullptr, x);
    // The exchange sits in the separate message-id-0 slot and not in the ordinary window.
    EXPECT_EQ(&sa->responderWnd.zeroSlot(), x->stub);
    EXPECT_EQ(0x44u, sa->haSyncKey);
    memset(sa->responderWnd.zeroSlot().lastMessage.allocate(36), 0x77, 36);
    delete x;
    // Deleting the exchange frees the slot but keeps the slot and its stored answer. The initiator
    // side still has no such slot, because receiving a synchronisation makes just the responder's.
    EXPECT_EQ(nullptr, sa->responderWnd.zeroExchange());
    EXPECT_EQ(nullptr, sa->initiatorWnd.zeroSlotIfAny());
    // The same request again, after its exchange ended: the stored answer.
    Message same(b);
    EXPECT_EQ(nullptr, sa->getExchange(&same));
    ASSERT_EQ(1u, host().sent.size());
    EXPECT_FALSE(host().sent[0].bytes.empty());
    EXPECT_EQ(Bytes(host().sent[0].bytes.size(), 0x77), host().sent[0].bytes);
    EXPECT_EQ(1u, sa->stats.oldReceived);
    // Another key: a new exchange.
    b.back() = 0x45;
    Message other(b);
    EXPECT_NE(nullptr, sa->getExchange(&other));
    EXPECT_EQ("ff", v2().made);
}

TEST_F(Ike2SaCore, AuthRequestReachesTheInitExchangeThatAnswered) {
    Ike2Sa* sa = responder(0xF0);
    Message init(Builder(0x20, 34, 0x08, 0).done());
    auto* x = static_cast<V2Exchange*>(sa->getExchange(&init));
    ASSERT_NE(nullptr, x);
    Message auth(Builder(0x20, 35, 0x08, 1).done());
    // The IKE_SA_INIT exchange holds the first slot under id 0 and the IKE_AUTH request comes with
    // id 1. It finds that slot only if the exchange says it continues; otherwise there is no slot
    // for it.
    EXPECT_EQ(nullptr, sa->getExchangeStub(&auth)) << "the exchange does not take it";
    x->continues = true;
    EXPECT_EQ(&sa->responderWnd.inlineSlot(), sa->getExchangeStub(&auth));
    x->messageId = 1;  // the exchange moved on to the IKE_AUTH request
    EXPECT_EQ(x, sa->getExchange(&auth));
}

// ---- the exchange of a request ----

TEST_F(Ike2SaCore, ExchangeForEachRequestType) {
    struct Case {
        IkeExchangeType type;
        const char* made;
    };
    const Case cases[] = {{IKE_XCHG_SA_INIT, "I"}, {IKE_XCHG_AUTH, "A"}, {IKE_XCHG_CHILD, "C"}, {IKE_XCHG_INFO2, "F"}};
    Ike2Sa* sa = initiator(0xFA);
    uint32_t mid = 0;
    for (const Case& c : cases) {
        // Just the letters are cleared, so the other factory settings stay as they are between the
        // cases.
        v2().made.clear();
        IkeRequestNotifyPeer r(11, 1, IKE_PROTO_ESP);
        r.exchangeType = c.type;
        auto* x = static_cast<V2Exchange*>(sa->getExchange(&r));
        ASSERT_NE(nullptr, x);
        EXPECT_EQ(std::string(c.made), v2().made);
        EXPECT_EQ(&r, x->initRequest);
        EXPECT_EQ(mid, x->messageId) << "the next message id";
        EXPECT_EQ(htonl(mid), x->MID());
        ++mid;
        // The request lives on the stack, so the exchange must let go of it before it is deleted.
        // The delete also frees the slot; the next request would otherwise be parked and not given
        // an exchange.
        x->request = nullptr;
        delete x;
    }
    // Four exchanges used ids 0 to 3, so the right edge of the window now stands at 4, the next id
    // to give out.
    EXPECT_EQ(4u, sa->initiatorWnd.right());
    // No request: the exchange in the first slot.
    EXPECT_EQ(sa->initiatorWnd.inlineSlot().exchange, sa->getExchange((IkeRequest*)nullptr));
}

TEST_F(Ike2SaCore, NoExchangeSetsTheInternalErrorWord) {
    struct Case {
        IkeExchangeType type;
        bool make;
        uint32_t before, after;
    };
    // The upper half of the word is the reason, the lower half its detail. If the factory makes
    // nothing, a word that already has reason 0x51 is kept, so 0x510386 stays. Any other reason is
    // replaced, as 0x150000 becomes 0x510000. A request with type NONE writes 0x510000 in either
    // case, so there 0x510386 loses its detail.
    const Case cases[] = {
        {IKE_XCHG_NONE, true, 0, 0x510000},          {IKE_XCHG_CHILD, false, 0, 0x510000},
        {IKE_XCHG_MAIN, true, 0, 0x510000},          {IKE_XCHG_CHILD, false, 0x510100, 0x510100},
        {IKE_XCHG_CHILD, false, 0x510386, 0x510386}, {IKE_XCHG_NONE, true, 0x510386, 0x510000},
        {IKE_XCHG_CHILD, false, 0x150000, 0x510000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.before));
        v2().make = c.make;
        Ike2Sa* sa = initiator(0xFA);
        {
            Lock lock(*sa);
            sa->deleteWord = c.before;
        }
        IkeRequestNotifyPeer r(11, 1, IKE_PROTO_ESP);
        r.exchangeType = c.type;
        EXPECT_EQ(nullptr, sa->getExchange(&r));
        EXPECT_EQ(c.after, deleteWord(sa));
        finish(sa);
    }
}

TEST_F(Ike2SaCore, MayInitExchange) {
    Ike2Sa* sa = initiator(0xFA);
    IkeRequestNotifyPeer notifyReq(11, 1, IKE_PROTO_ESP);
    IkeRequestDeleteIkeSa del(0x150000);
    IkeRequestHaSync sync;
    EXPECT_TRUE(sa->mayInitExchange(&notifyReq, false));
    EXPECT_FALSE(sa->mayInitExchange(&notifyReq, true)) << "paused";
    EXPECT_TRUE(sa->mayInitExchange(&del, true)) << "deletions go while paused";
    EXPECT_FALSE(sa->mayInitExchange(&sync, true));
    EXPECT_TRUE(sa->mayInitExchange(&sync, false));
    // Deferred: only deletions.
    ASSERT_TRUE(sa->setDeferTimer(false));
    EXPECT_FALSE(sa->mayInitExchange(&notifyReq, false));
    EXPECT_TRUE(sa->mayInitExchange(&del, false));
    sa->delDeferTimer();
    // The window's slot is busy: nothing, deletions included; a refused
    // request is parked on the SA.
    notifyReq.exchangeType = IKE_XCHG_INFO2;
    // Takes the one slot the initiator window has at first. From here on even a deletion has to
    // wait.
    auto* x = static_cast<V2Exchange*>(sa->getExchange(&notifyReq));
    ASSERT_NE(nullptr, x);
    EXPECT_FALSE(sa->mayInitExchange(&del, false));
    IkeRequestNotifyPeer second(11, 2, IKE_PROTO_ESP);
    second.exchangeType = IKE_XCHG_INFO2;
    EXPECT_EQ(nullptr, sa->getExchange(&second));
    {
        Lock lock(*sa);
        EXPECT_EQ(1u, sa->requestQueue.size());
    }
    // The own synchronisation slot busy: no second one.
    V2Exchange own(sa, &sync, 37, IKE_XCHG_INFO2);
    sa->initiatorWnd.addZeroExchange(&own);
    EXPECT_FALSE(sa->mayInitExchange(&sync, false));
    sa->initiatorWnd.zeroSlot().exchange = nullptr;
    own.stub = nullptr;
    own.request = nullptr;
    // The exchange is still in its slot when the test ends, while notifyReq is on the stack, so
    // the link is cut here.
    x->request = nullptr;
}

// ---- the end of an exchange ----

TEST_F(Ike2SaCore, EndOfExchanges) {
    {
        // Success: the peer is alive, the initiator window grows.
        Ike2Sa* sa = initiator(0xFA);
        IkeRequestNotifyPeer r(11, 1, IKE_PROTO_ESP);
        r.exchangeType = IKE_XCHG_INFO2;
        auto* x = static_cast<V2Exchange*>(sa->getExchange(&r));
        ASSERT_NE(nullptr, x);
        // Stores something as our sent request, so the check further down can show that the end of
        // the exchange empties the slot. A responder's slot would keep its answer for
        // retransmissions.
        memset(x->stub->lastMessage.allocate(30), 1, 30);
        IkeExchangeStub* slot = x->stub;
        x->result = 0;
        // The window size the peer announced takes effect when the exchange ends: the window goes
        // from one slot to 8.
        x->peerWndSize = 8;
        x->request = nullptr;
        delete x;
        EXPECT_EQ(8u, sa->initiatorWnd.size());
        EXPECT_EQ(std::vector<uint64_t>{sa->mySpi}, host().peerAlive);
        EXPECT_EQ(g_now, sa->lastLiveness);
        EXPECT_TRUE(slot->lastMessage.empty()) << "our stored request goes";
        EXPECT_EQ(0u, sa->numExchanges());
        EXPECT_FALSE(sa->dead());
    }
    struct Case {
        uint16_t notify;
        uint32_t result;
        bool stored;
        uint32_t reason;  // 0: the SA lives
    };
    // Notifies 1 and 16 end the SA with reason 0x88, while 24, which is AUTHENTICATION_FAILED,
    // keeps its own 0x64. A timeout, 88 in the upper half, ends the SA only if a request was
    // stored in the slot. Result 92 leaves it alive even then.
    const Case cases[] = {
        {1, 0x640001, false, 0x880010},  {16, 0x640010, false, 0x880010}, {24, 0x640018, false, 0x640018},
        {0, 88u << 16, true, 88u << 16}, {0, 88u << 16, false, 0},        {0, 92u << 16, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.notify) + " " + std::to_string(c.result >> 16));
        Ike2Sa* sa = initiator(0xFA);
        IkeRequestNotifyPeer r(11, 1, IKE_PROTO_ESP);
        r.exchangeType = IKE_XCHG_INFO2;
        auto* x = static_cast<V2Exchange*>(sa->getExchange(&r));
        ASSERT_NE(nullptr, x);
        if (c.stored) memset(x->stub->lastMessage.allocate(30), 1, 30);
        x->result = c.result;
        if (c.notify != 0) x->reportError(c.result, 0);
        x->request = nullptr;
        delete x;
        EXPECT_EQ(c.reason != 0, sa->dead());
        if (c.reason != 0) {
            // Just the upper halves are compared: for 0x880010 the word must hold 0x880000.
            EXPECT_EQ(c.reason & 0xFFFF0000u, deleteWord(sa)) << "the deletion word keeps the reason";
        }
        // The list still has the entry of the successful exchange above, so at most one means that
        // a failed exchange does not count as a sign of life.
        EXPECT_TRUE(host().peerAlive.size() <= 1u);
        finish(sa);
    }
}

TEST_F(Ike2SaCore, AdvanceMidAndInitiatedExchanges) {
    Ike2Sa* sa = initiator(0xFA);
    IkeRequestNotifyPeer a(11, 1, IKE_PROTO_ESP);
    a.exchangeType = IKE_XCHG_SA_INIT;
    auto* x = static_cast<V2Exchange*>(sa->getExchange(&a));
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(0u, x->messageId);
    // Moves the same exchange on to the next message id without a new slot: its id goes from 0 to
    // 1, the slot holds the new id in network byte order, and both window edges move to 2.
    sa->advanceMID(x);
    EXPECT_EQ(1u, x->messageId);
    EXPECT_EQ(htonl(1), x->stub->mid);
    EXPECT_EQ(2u, sa->initiatorWnd.right());
    EXPECT_EQ(2u, sa->initiatorWnd.left());
    unsigned index = 0;
    // The index is both input and output. The search starts there and leaves it behind the slot it
    // found, so a repeated call goes on to the next match and ends with nullptr. It must be set
    // back to 0 for a new search.
    EXPECT_EQ(x, sa->getInitiatedExchange(0x8000, index));
    EXPECT_EQ(1u, index);
    EXPECT_EQ(nullptr, sa->getInitiatedExchange(0x8000, index));
    index = 0;
    EXPECT_EQ(nullptr, sa->getInitiatedExchange(0x0002, index));
    // Operations in progress on the initiator side.
    EXPECT_TRUE(sa->operationInProgress(IKE_ROLE_INITIATOR, 0x8000, 1, 0, false));
    EXPECT_FALSE(sa->operationInProgress(IKE_ROLE_INITIATOR, 0x0400, 1, 0, false));
    x->relatedSpi = 5;
    EXPECT_FALSE(sa->operationInProgress(IKE_ROLE_INITIATOR, 0x8000, 1, 5, false)) << "not an IPsec SA request";
    EXPECT_EQ(x, static_cast<V2Exchange*>(sa->getExchangeInfo(0)->exchange));
    EXPECT_EQ(nullptr, sa->getExchangeInfo(1));
    x->request = nullptr;
}

TEST_F(Ike2SaCore, ResponderOperationsInProgress) {
    Ike2Sa* sa = responder(0xFA);
    Message m(Builder(0x20, 36, 0x08, 0).done());
    auto* x = static_cast<V2Exchange*>(sa->getExchange(&m));
    ASSERT_NE(nullptr, x);
    // The goal in the slot decides which operation bit matches: 6 answers to 0x200 and 14 to
    // 0x400. The SPI must match as well. The caller names 0x11 while the exchange holds 0x99, so
    // they meet only once outSa gives 0x99 as the outbound partner.
    x->stub->goal = 6;
    x->relatedSpi = 0x99;
    EXPECT_FALSE(sa->operationInProgress(IKE_ROLE_RESPONDER, 0x200, 1, 0x11, false)) << "no outbound pair";
    v2().outSa = 0x99;
    EXPECT_TRUE(sa->operationInProgress(IKE_ROLE_RESPONDER, 0x200, 1, 0x11, false));
    EXPECT_FALSE(sa->operationInProgress(IKE_ROLE_RESPONDER, 0x400, 1, 0x11, false));
    x->stub->goal = 14;
    EXPECT_TRUE(sa->operationInProgress(IKE_ROLE_RESPONDER, 0x400, 1, 0x11, false));
}

// ---- received messages before their payloads ----

TEST_F(Ike2SaCore, PreprocessUnprotectedInvalidIkeSpi) {
    Ike2Sa* sa = initiator(0xFA);
    IkeRequestNotifyPeer r(11, 1, IKE_PROTO_ESP);
    r.exchangeType = IKE_XCHG_INFO2;
    auto* x = static_cast<V2Exchange*>(sa->getExchange(&r));
    ASSERT_NE(nullptr, x);
    // An unprotected response with notify type 4, INVALID_IKE_SPI. The exchange above is open
    // under the same id 0, so this looks like the answer to it.
    const Bytes answer = Builder(0x20, 37, 0x20, 0).payload(41, notify(0, {}, 4)).done();
    {
        LogCapture log;
        Message m(answer);
        EXPECT_FALSE(x->preprocess(&m));
        EXPECT_TRUE(hasId(log, 53));
        EXPECT_FALSE(sa->dead()) << "without a QCD token it is ignored";
    }
    {
        // The return value says whether the payloads may be processed now. An encrypted message
        // (46) passes. One that already has an error does not, nor does a fragment (53) that is
        // kept for later.
        Message plain(Builder(0x20, 37, 0x20, 0).payload(46, Bytes(20, 0)).done());
        EXPECT_TRUE(x->preprocess(&plain));
        plain.setError(112);
        EXPECT_FALSE(x->preprocess(&plain));
        v2().keepFragment = true;
        Message part(Builder(0x20, 37, 0x20, 0).payload(53, Bytes(20, 0)).done());
        EXPECT_FALSE(x->preprocess(&part));
        v2().keepFragment = false;
    }
    // The same answer now counts as proof that the peer lost the SA, because its crash-detection
    // token is accepted. The SA ends with reason 0x42, but the message itself is still not
    // processed further.
    v2().qcdValid = true;
    Message m(answer);
    EXPECT_FALSE(x->preprocess(&m));
    EXPECT_TRUE(sa->dead());
    EXPECT_EQ(0x420000u, deleteWord(sa));
    x->request = nullptr;
}

// ---- the SA's own parts ----

TEST_F(Ike2SaCore, HeirTakesReauthenticationTimeAndDhGroup) {
    struct Case {
        uint32_t lifetime;
        uint32_t reauthIn;  // seconds from now; 0 none
        uint32_t heirLifetime;
    };
    // The heir's lifetime is the shorter of the parent's lifetime and the time left until
    // reauthentication. 3600 with 600 left gives 600, and 3600 with 7200 left stays 3600. A 0 on
    // either side means no limit from that side, so 0 with 600 left gives 600.
    const Case cases[] = {{3600, 0, 3600}, {3600, 600, 600}, {3600, 7200, 3600}, {0, 600, 600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lifetime) + "/" + std::to_string(c.reauthIn));
        Ike2Sa* parent = initiator(0xFA);
        {
            Lock lock(*parent);
            parent->expireTime = c.lifetime;
            parent->creationTime = g_now;
        }
        parent->preferredDh = 19;
        // The reauthentication time is a point in time, while the lifetime counts from creation.
        // With creationTime at g_now the two can be compared directly.
        parent->timers.reauthTime = c.reauthIn != 0 ? (uint32_t)(g_now + c.reauthIn) : 0;
        Ike2Sa heir(parent, 0x42, IKE_XCHG_CHILD, IKE_SA_REKEY_HEIR);
        EXPECT_EQ(19u, heir.preferredDh);
        EXPECT_EQ(parent->timers.reauthTime, heir.timers.reauthTime);
        EXPECT_EQ(c.heirLifetime, heir.expireTime);
        finish(parent);
    }
}

TEST_F(Ike2SaCore, InfoAndFeatures) {
    Ike2Sa* sa = initiator(0xFA);
    sa->keys.integrity = 12;
    sa->keys.prf = 5;
    {
        IkeLogBuffer out(3);
        sa->getFeatures(out);
        EXPECT_STREQ("", out.c_str());
    }
    // The features are read from different places: flags give the first three, and a stored token
    // alone adds QCD. The second fragmentation flag is what puts "(active)" behind the name.
    sa->setFlags(IKE2_SA_MOBIKE | IKE2_SA_MID_SYNC | IKE_SA_V2_FRAG_B | IKE_SA_FRAGMENTING);
    sa->qcdToken.assign((const uint8_t*)"token", 5);
    IkeLogBuffer out(3);
    sa->getFeatures(out);
    EXPECT_STREQ("MOBIKE, MID Sync, IKEv2 Fragmentation (active), QCD", out.c_str());
    IkeSaInfo info;
    sa->getInfo(info);
    EXPECT_EQ(IKE2_INFO_MOBIKE | IKE2_INFO_MID_SYNC | IKE2_INFO_FRAGMENTATION | IKE2_INFO_QCD, info.features);
    EXPECT_EQ(0u, info.hash);
    EXPECT_EQ(12u, info.integrity);
    EXPECT_EQ(5u, info.prf);
    ikt::expectEachInfoWordReadAlone(*sa);
}

// ---- the entry points ----

TEST_F(Ike2SaCore, EntryPointsBuildTheirSas) {
    // These SAs never enter the table, so a unique_ptr owns them and no reference has to be
    // released.
    std::unique_ptr<IkeSa> a(createSA2(IKE_GOAL_IPSEC, IKE_XCHG_SA_INIT, 7, IkeIpPort(1, 500), IkeIpPort(2, 500)));
    EXPECT_EQ(IKE_VERSION_2, a->version);
    EXPECT_EQ(0x006, a->constFlags);
    EXPECT_EQ(0u, a->getPeerSpi());
    EXPECT_FALSE(a->isResponder());
    std::unique_ptr<IkeSa> b(createSA2(IKE_GOAL_IPSEC, IKE_XCHG_UNKNOWN, 7, IkeIpPort(1, 500), IkeIpPort(2, 500)));
    // An exchange type of UNKNOWN adds 0x400 to the bits 0x006 that a created or imported IKEv2 SA
    // has here.
    EXPECT_EQ(0x406, b->constFlags);
    std::unique_ptr<IkeSa> c(importSa2(0x20, 0x1234, IKE_XCHG_SA_INIT, IKE_SA_FROM_CLUSTER | IKE_SA_RESPONDER));
    EXPECT_EQ(IKE_SA_FROM_CLUSTER | IKE_SA_RESPONDER | 0x6, c->constFlags);
    // An imported SA keeps the SPI it is given, since the peer already knows it by that value.
    EXPECT_EQ(0x1234u, c->mySpi);
    EXPECT_NE(nullptr, dynamic_cast<Ike2Sa*>(c.get()));
}

TEST_F(Ike2SaCore, SetExchangeType2) {
    struct Case {
        IkeRequest* request;
        uint8_t preset;
        bool chosen;
        uint8_t type;
    };
    IkeRequestDeleteIkeSa del(0);
    IkeRequestHaSync sync;
    IkeRequestNotifyPeer notifyReq(11, 1, IKE_PROTO_ESP);
    IkeRequestCheckLiveness live;
    IkeRequestCreateIPsecSa create;
    IkeRequestDeleteIPsecSa delIPsec(0);
    IkeRequestXauth xauth;
    IkeRequestTransaction transaction;
    // A type that is already set wins, as the last case shows. With 0 the kind of request decides.
    // Xauth and transaction requests have no IKEv2 exchange, so they get false and the type stays
    // 0.
    const Case cases[] = {
        {&del, 0, true, IKE_XCHG_INFO2},
        {&sync, 0, true, IKE_XCHG_INFO2},
        {&notifyReq, 0, true, IKE_XCHG_INFO2},
        {&live, 0, true, IKE_XCHG_INFO2},
        {&delIPsec, 0, true, IKE_XCHG_INFO2},
        {&create, 0, true, IKE_XCHG_CHILD},
        {&xauth, 0, false, 0},
        {&transaction, 0, false, 0},
        {&xauth, IKE_XCHG_AUTH, true, IKE_XCHG_AUTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.request->reqType()));
        // The cases share their request objects and xauth appears twice, so the type is written
        // anew before each call.
        c.request->exchangeType = c.preset;
        EXPECT_EQ(c.chosen, setExchangeType2(c.request, nullptr));
        EXPECT_EQ(c.type, c.request->exchangeType);
    }
}

TEST_F(Ike2SaCore, NextSaTrial2RetriesOnceAfterATimeout) {
    Ike2Sa* sa = initiator(0xF1);
    IkeRequestGetIkeSa get;
    IkeRequestCreateIkeSa request(get, 0);
    IkeIpPort local(0x0A000001, 500), remote(0x0A000002, 500);
    IkeSaTrial trial;
    // A first attempt: IKE_SA_INIT when allowed.
    EXPECT_TRUE(nextSaTrial2(nullptr, &request, &trial, remote, local));
    // Without a failed exchange this is a first attempt, and the request gets its exchange type
    // here.
    EXPECT_EQ(IKE_XCHG_SA_INIT, request.exchangeType);
    v2().allowInit = false;
    EXPECT_FALSE(nextSaTrial2(nullptr, &request, &trial, remote, local));
    v2().allowInit = true;

    // Stands for the attempt that just ended. The steps below remove one obstacle after another:
    // the result must be a timeout (88 in the upper half), NAT traversal must be on, and the peer
    // must not have answered.
    V2Exchange failed(sa, nullptr, 34, IKE_XCHG_SA_INIT);
    failed.result = 81u << 16;
    EXPECT_FALSE(nextSaTrial2(&failed, &request, &trial, remote, local)) << "not a timeout";
    failed.result = 88u << 16;
    LPARAMS::server.IKE.NATT_POLICY.setValue(0);
    EXPECT_FALSE(nextSaTrial2(&failed, &request, &trial, remote, local)) << "NAT traversal off";
    // The default policy may itself be 0, in which case 1 is used so that the remaining checks are
    // reached.
    LPARAMS::server.IKE.NATT_POLICY.setValue(defaultNatt_ != 0 ? defaultNatt_ : 1);
    setState(sa, IKE_STATE_ACKED);
    EXPECT_FALSE(nextSaTrial2(&failed, &request, &trial, remote, local)) << "the peer answered";
    setState(sa, IKE_STATE_KEYED);
    EXPECT_TRUE(nextSaTrial2(&failed, &request, &trial, remote, local));
    // The trial remembers that the NAT traversal ports were tried. This flag refuses the next
    // call, so a peer that never answers does not cause endless retries.
    EXPECT_TRUE(trial.flags & IKE_TRIAL_NATT_PORTS);
    EXPECT_FALSE(nextSaTrial2(&failed, &request, &trial, remote, local)) << "only once";
}

TEST_F(Ike2SaCore, VendorIdsOfferedAndSelected) {
    Ike2Sa* sa = responder(0xF0);
    V2Exchange x(sa, nullptr, 34, IKE_XCHG_SA_INIT);
    x.offerVids();
    EXPECT_EQ(ikeVidBit(IKE_VID_OWN), x.offeredVids);
    struct Case {
        uint32_t has;
        bool anyconnect;
        uint32_t approved;
        uint8_t goal;
    };
    const uint32_t own = ikeVidBit(IKE_VID_OWN), pmp = ikeVidBit(IKE_VID_PMPV2), ac = ikeVidBit(IKE_VID_ANYCONNECT),
                   other = ikeVidBit(IKE_VID_DPD);
    // The PMPv2 case must stay last. It changes the SA's goal, which no round sets back, so a case
    // after it that expects the generic goal would fail.
    const Case cases[] = {
        {0, false, 0, IKE_GOAL_GENERIC},  {own | other, false, own, IKE_GOAL_GENERIC}, {ac, false, 0, IKE_GOAL_GENERIC},
        {ac, true, ac, IKE_GOAL_GENERIC}, {pmp, false, pmp, IKE_GOAL_PMPV2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.has);
        LPARAMS::server.IKE.ANYCONNECT.setValue(c.anyconnect);
        // Approved ids and the peer's vendors start afresh in each round, with the MRV id alone
        // among the vendors, so every case shows whether that id is replaced.
        x.approvedVids = 0;
        {
            Lock lock(*sa);
            sa->peerVendors = ikeVidBit(IKE_VID_MRV);
        }
        Message m(Builder(0x20, 34, 0x08).done());
        m.vids = c.has;
        x.selectVids(&m);
        EXPECT_EQ(c.approved, x.approvedVids);
        EXPECT_EQ(c.approved, x.offeredVids) << "the selected ids are the ones sent back";
        EXPECT_EQ(c.goal, sa->goal);
        // The own id replaces the MRV one among the peer's.
        const uint32_t expectPeer =
            (c.has & own) ? (c.has & ~ikeVidBit(IKE_VID_MRV)) : (c.has | ikeVidBit(IKE_VID_MRV));
        EXPECT_EQ(expectPeer, sa->peerVendors);
    }
    LPARAMS::server.IKE.ANYCONNECT.setValue(false);
    x.offeredVids = 0;
    // The goal is still PMPv2 from the last case, so the offer now holds two ids, where the same
    // call at the start of the test gave one.
    x.offerVids();
    EXPECT_EQ(own | pmp, x.offeredVids) << "a PMPv2 session offers its id";
}
