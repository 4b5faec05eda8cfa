// Message-id synchronisation after a failover: which protected messages are
// synchronisation requests, the two sides moving their windows through the
// notify handlers, the refusals, and the notifies' log renderings.
#include <gtest/gtest.h>

#include "ike/ike_log.h"
#include "ike/ike_payloads.h"
#include "ike/ike_out_message.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_fragment.h"
#include "ike2/ike2_mid_sync.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_payload_handlers.h"
#include "ike2/ike2_protect.h"
#include "ike2/ike2_sa.h"
#include "v2_support.h"

using namespace ikt;

namespace {

// Both ends are keyed with this pair in SetUp, so what request() seals under a's keys can be
// opened with b's.
constexpr uint32_t kCbcSha256 = 0x66005000, kAesCbc128 = 0x2002F10;

// A notify payload of that type and total length; data bytes 0x10, 0x11, ...
struct Ntf {
    uint16_t type;
    uint16_t length;
};
// Each payload's first byte names the one after it and the last holds 0, so the chain can stand as
// the inner part of an Encrypted payload. chain({kMid, kSn}) gives 32 bytes, with IKE2_PLD_N at
// byte 0 and 0 at byte 20. Protocol and SPI size stay 0. A length must be at least 8, because the
// type is written at bytes 6 and 7 whatever the length.
Bytes chain(const std::vector<Ntf>& list) {
    Bytes out;
    for (size_t i = 0; i < list.size(); ++i) {
        Bytes n(list[i].length, 0);
        n[0] = i + 1 < list.size() ? IKE2_PLD_N : 0;
        ikePut16(&n[2], list[i].length);
        ikePut16(&n[6], list[i].type);
        for (size_t at = 8; at < n.size(); ++at) n[at] = (uint8_t)(0x10 + at);
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}
// The lengths count the 8 bytes before the data: 20 leaves three 32-bit fields (nonce, send id,
// receive id), 12 leaves one 32-bit counter.
const Ntf kMid{IKE2_N_MESSAGE_ID_SYNC, 20}, kSn{IKE2_N_REPLAY_COUNTER_SYNC, 12};

// The INFORMATIONAL exchange as the synchronisation uses it.
struct SyncX : Ike2Exchange, Ike2MidSyncState {
    explicit SyncX(bool responder) {
        script = runningRow();
        if (responder) flags |= IKE_XF_RESPONDER;
        // The cases compare resultLog's text, so the level has to be set before a handler writes
        // to it.
        resultLog.setLevel(3);
    }
    uint8_t exchange() const override { return 37; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_INFO2; }
};

struct Sa : Ike2Sa {
    explicit Sa(uint64_t spi) : Ike2Sa(IKE_VERSION_2, spi, IKE_XCHG_SA_INIT, 0) {}
};

// Two ends of one IKE SA in a single process: a is its initiator and stands for the node taking
// over, b is the peer. Cases carry bytes from one to the other by hand, either as whole sealed
// messages (request, recognised) or as bare notifies (formed, take).
struct MidSync : ProviderCase {
    void SetUp() override {
        ProviderCase::SetUp();
        ike2SetPayloadHandlers();
        ike2SetFragmentUnit();
        ike2SetMidSyncUnit();
        keyIke2Ends(a, a.keys, b, b.keys, kCbcSha256, kAesCbc128);
    }
    void TearDown() override {
        // The exchanges are the case's: take them out of the zero slots.
        for (Ike2Sa* s : {&a, &b})
            for (Ike2Exchanges* w : {&s->initiatorWnd, &s->responderWnd}) w->zeroSlot().exchange = nullptr;
        // The ends are keyed after the base SetUp, so their keys are released before the base
        // TearDown.
        a.keys.release();
        b.keys.release();
        ProviderCase::TearDown();
    }

    // A protected INFORMATIONAL request from a (the IKE SA's initiator) with
    // that inner chain; with fragment, as one Encrypted Fragment payload.
    Bytes request(const Bytes& inner, uint32_t mid = 0, uint8_t exchange = 37, bool fragment = false) {
        // A fragment travels behind four zero bytes, the non-ESP marker of port 4500, so every
        // offset below shifts by marker. enc is where the Encrypted payload starts: 28 without a
        // marker, 32 with one.
        const uint32_t marker = fragment ? 4 : 0, enc = marker + IKE_HEADER_SIZE;
        // The plain layout is marker, IKE header, 4-byte payload header, IV, inner chain. Padding
        // and integrity data are not counted here; sealing needs extra room for them.
        Bytes m(enc + 4 + a.keys.ivLen + inner.size(), 0);
        memcpy(&m[marker], &a.mySpi, 8);
        memcpy(&m[marker + 8], &a.peerSpi, 8);
        m[marker + 16] = IKE2_PLD_E;
        m[marker + 17] = 0x20;
        m[marker + 18] = exchange;
        // Initiator flag set and Response flag clear: a request from the original initiator of the
        // IKE SA, which is why a's own SPI stands first in the header.
        m[marker + 19] = 0x08;
        ikePut32(&m[marker + 20], mid);
        // An Encrypted payload's next-payload byte names the first payload inside it, or 0 when
        // nothing is inside.
        m[enc] = inner.empty() ? 0 : IKE2_PLD_N;
        memcpy(&m[enc + 4 + a.keys.ivLen], inner.data(), inner.size());
        if (fragment) {
            std::vector<Bytes> out;
            // The splitter gets the message still in plain form, and its output is used as the
            // datagram, so this path returns before ike2SealEncrypted. The chains used here are
            // short enough for exactly one fragment.
            EXPECT_EQ(ike2SplitMessage(&a, a.keys, m, enc, IKE2_PLD_EF, out), 0);
            EXPECT_EQ(out.size(), 1u);
            return out.empty() ? Bytes() : out[0];
        }
        // length goes in as the plain size and comes back as the sealed size. The buffer is first
        // grown by 64 bytes as room for the seal, then cut to the returned length, so that no
        // spare bytes trail the datagram.
        uint32_t length = (uint32_t)m.size();
        m.resize(m.size() + 64);
        EXPECT_EQ(ike2SealEncrypted(a.keys, m.data(), length, (uint32_t)m.size(), IKE_HEADER_SIZE, &a), 0);
        m.resize(length);
        return m;
    }
    // The port has to match how request() built the datagram: 4500 when it starts with the marker,
    // 500 otherwise. The header check runs first, and the question is then put to b, the receiving
    // end.
    bool recognised(const Bytes& d, bool fragment = false) {
        Message m(d, fragment ? 4500 : 500);
        if (!m.checkHeader()) return false;
        return isHaSyncMessage(&b, &m);
    }

    // The notify x forms.
    Bytes formed(SyncX& x) {
        // Forming succeeds even when there is nothing to say, so an empty result means that no
        // notify was added, which the refusal cases rely on.
        IkeOutMessage out;
        EXPECT_TRUE(formNtf2_MID_SYNC(&x, &out));
        return Bytes(out.data(), out.data() + out.size());
    }
    // The notify taken by x; the message's error reason (0 none).
    uint32_t take(SyncX& x, const Bytes& ntf) {
        // Builder writes its own generic header, hence the skip of the notify's first 4 bytes. A
        // responder exchange receives a request from the initiator (0x08), an initiator exchange
        // receives a response (0x20).
        Message m(Builder(0x20, 37, x.isResponder() ? 0x08 : 0x20, 0)
                      .payload(IKE2_PLD_N, Bytes(ntf.begin() + 4, ntf.end()))
                      .done());
        const IkePayload p(m.bytes() + IKE_HEADER_SIZE);
        if (Ike2Notify(p).type() == IKE2_N_REPLAY_COUNTER_SYNC)
            procNtf2_SN_SYNC(&x, &m, p);
        else
            procNtf2_MID_SYNC(&x, &m, p);
        return m.errorReason();
    }
    // The ids are from the sender's point of view: snd is the next id it will use, rcv the next it
    // expects. An answer therefore carries the two in the opposite order to the request it agrees
    // with.
    static Bytes midSync(uint32_t nonce, uint32_t snd, uint32_t rcv) {
        Bytes n = chain({kMid});
        ikePut32(&n[8], nonce);
        ikePut32(&n[12], snd);
        ikePut32(&n[16], rcv);
        return n;
    }
    static uint32_t field(const Bytes& ntf, unsigned i) { return ikeGet32(&ntf[8 + 4 * i]); }

    // a's windows as the failed node left them; b's as the peer has them.
    void windows(uint32_t aInit, uint32_t aResp, uint32_t bInit, uint32_t bResp) {
        // a's window sizes enter its proposal: with aInit 9 and aResp 3 it proposes 9 + 4 and 3 +
        // 2, each plus IKE2_MID_SYNC_MARGIN. Changing 4 or 2 here changes the expected ids in the
        // cases.
        a.initiatorWnd.wndSize(4);
        a.responderWnd.wndSize(2);
        a.initiatorWnd.setMargins(aInit, aInit);
        a.responderWnd.setMargins(aResp, aResp);
        b.initiatorWnd.setMargins(bInit, bInit);
        b.responderWnd.setMargins(bResp, bResp);
    }

    Sa a{0x1111111111111111ull}, b{0x2222222222222222ull};
};

}  // namespace

// Accepted is one IKEV2_MESSAGE_ID_SYNC of 20 bytes with at most one IPSEC_REPLAY_COUNTER_SYNC of
// 12 bytes, in either order, in an INFORMATIONAL request with message id 0. Each refused row or
// check below departs from that in one respect.
TEST_F(MidSync, RecognisesOnlyTheRequestsPayloadForms) {
    struct Case {
        const char* name;
        Bytes inner;
        bool sync;
    } cases[] = {
        {"IKEV2_MESSAGE_ID_SYNC alone", chain({kMid}), true},
        {"with IPSEC_REPLAY_COUNTER_SYNC after it", chain({kMid, kSn}), true},
        {"with IPSEC_REPLAY_COUNTER_SYNC before it", chain({kSn, kMid}), true},
        {"a third notify", chain({kMid, kSn, {16384, 8}}), false},
        {"IKEV2_MESSAGE_ID_SYNC of 24 bytes", chain({{IKE2_N_MESSAGE_ID_SYNC, 24}}), false},
        {"twice IKEV2_MESSAGE_ID_SYNC", chain({kMid, kMid}), false},
        {"IPSEC_REPLAY_COUNTER_SYNC of 16 bytes", chain({kMid, {IKE2_N_REPLAY_COUNTER_SYNC, 16}}), false},
        {"IPSEC_REPLAY_COUNTER_SYNC alone", chain({kSn}), false},
        {"another notify", chain({{16384, 20}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recognised(request(c.inner)), c.sync);
    }
    EXPECT_FALSE(recognised(request(chain({kMid}), 1))) << "message id 1";
    EXPECT_FALSE(recognised(request(chain({kMid}), 0, 36))) << "CREATE_CHILD_SA";
    Bytes tampered = request(chain({kMid}));
    // The flipped bit lies 20 bytes before the end, past the IKE header, so the header check still
    // passes and the refusal comes from opening the payload.
    tampered[tampered.size() - 20] ^= 1;
    EXPECT_FALSE(recognised(tampered)) << "integrity check fails";
    // Sent as a single fragment once fragmentation was agreed.
    a.setFlags(IKE_SA_V2_FRAG_B);
    // Both ends need the flag: a forms the fragment and b has to accept one.
    b.setFlags(IKE_SA_V2_FRAG_B);
    EXPECT_TRUE(recognised(request(chain({kMid, kSn}), 0, 37, true), true));
    EXPECT_FALSE(recognised(request(chain({kMid, kSn, kSn}), 0, 37, true), true));
}

// One full round per case: a forms the request, b takes it and forms the answer, a takes the
// answer. Windows are checked after each step because they move at different moments.
TEST_F(MidSync, BothSidesMoveTheirWindowsBeyondTheOldIds) {
    struct Case {
        const char* name;
        uint32_t bInit;  // b's next request id
        uint32_t aResp;  // what a expects of b afterwards
    } cases[] = {
        {"the proposal taken", 3, 3 + 2 + IKE2_MID_SYNC_MARGIN},
        {"b already used a higher id: its next + 1", 5000, 5001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        windows(9, 3, c.bInit, 9);
        SyncX ours(false), theirs(true);
        // Each exchange has to sit in its window's zero slot before anything is formed or taken;
        // the stray exchange in the refusal case shows the handler rejecting one that does not.
        a.initiatorWnd.addZeroExchange(&ours);
        b.responderWnd.addZeroExchange(&theirs);

        const Bytes req = formed(ours);
        ASSERT_EQ(req.size(), IKE2_MID_SYNC_NOTIFY_SIZE);
        const uint32_t snd = 9 + 4 + IKE2_MID_SYNC_MARGIN, rcv = 3 + 2 + IKE2_MID_SYNC_MARGIN;
        EXPECT_EQ(field(req, 1), snd);
        EXPECT_EQ(field(req, 2), rcv);
        // a's windows move as soon as the request is formed, before an answer is seen.
        EXPECT_EQ(a.initiatorWnd.right(), snd);
        EXPECT_EQ(a.responderWnd.right(), rcv);

        EXPECT_EQ(take(theirs, req), 0u);
        EXPECT_EQ(b.responderWnd.zeroSlot().goal, IKE2_GOAL_MID_SYNC);
        EXPECT_EQ(b.responderWnd.right(), snd) << "b expects a's proposed id next";
        // b takes the proposed id when its own next id, 3, lies below it. With 5000 already
        // reached it goes to 5001 instead, so that no id is used twice.
        EXPECT_EQ(b.initiatorWnd.right(), c.aResp);
        const Bytes answer = formed(theirs);
        ASSERT_EQ(answer.size(), IKE2_MID_SYNC_NOTIFY_SIZE);
        EXPECT_EQ(field(answer, 0), field(req, 0)) << "the nonce echoed";
        EXPECT_EQ(field(answer, 1), c.aResp);
        EXPECT_EQ(field(answer, 2), snd);

        EXPECT_EQ(take(ours, answer), 0u);
        EXPECT_EQ(a.initiatorWnd.right(), snd);
        // The answer may raise what a expects above its own proposal, as with 5001, but a's send
        // id stays as proposed.
        EXPECT_EQ(a.responderWnd.right(), c.aResp);
        char initiator[16], responder[16];
        snprintf(initiator, sizeof initiator, "%08X", snd);
        snprintf(responder, sizeof responder, "%08X", c.aResp);
        for (SyncX* x : {&ours, &theirs}) {
            const std::string& log = x->resultLog.text();
            EXPECT_EQ(log, std::string("Message IDs synchronized \\\n\tNext value to be used as Initiator:\t") +
                               (x == &ours ? initiator : responder) + " \\\n\tNext value expected as Responder:\t" +
                               (x == &ours ? responder : initiator))
                << log;
        }
        // Both exchanges are locals of this pass while the windows belong to the fixture, so the
        // links are cut before the next pass or TearDown can follow a dead pointer.
        a.initiatorWnd.zeroSlot().exchange = nullptr;
        b.responderWnd.zeroSlot().exchange = nullptr;
        ours.stub = theirs.stub = nullptr;
    }
}

// At b a refusal leaves the windows as they were set. At a they have already moved to the proposal
// when the request was formed, so there a refusal means that they stay at the proposal.
TEST_F(MidSync, RefusalsChangeNoWindow) {
    const uint32_t snd = 9 + 4 + IKE2_MID_SYNC_MARGIN, rcv = 3 + 2 + IKE2_MID_SYNC_MARGIN;
    struct Case {
        const char* name;
        bool atResponder;
        // Left empty for the two answer rows, since a valid answer needs the nonce that a chooses
        // while forming its request.
        Bytes ntf;
        uint32_t bResp;  // b's next expected id
        uint32_t error;
    } cases[] = {
        {"an expected send id not above the next expected", true, midSync(7, snd, rcv), snd, 162},
        {"an expected send id below the next expected", true, midSync(7, snd, rcv), snd + 5, 162},
        {"IKEV2_MESSAGE_ID_SYNC of 24 bytes", true, chain({{IKE2_N_MESSAGE_ID_SYNC, 24}}), 9, 127},
        {"an answer with another nonce", false, Bytes(), 9, 161},
        {"an answer below the proposal", false, Bytes(), 9, 136},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        windows(9, 3, 3, c.bResp);
        SyncX ours(false), theirs(true);
        a.initiatorWnd.addZeroExchange(&ours);
        b.responderWnd.addZeroExchange(&theirs);
        if (c.atResponder) {
            EXPECT_EQ(take(theirs, c.ntf), c.error);
            EXPECT_EQ(b.responderWnd.right(), c.bResp);
            EXPECT_EQ(b.initiatorWnd.right(), 3u);
            EXPECT_TRUE(formed(theirs).empty()) << "no notify answers a refused request";
        } else {
            const Bytes req = formed(ours);
            const uint32_t nonce = field(req, 0);
            // Each answer is wrong in one field only: the nonce is one off for error 161, or the
            // peer's send id is rcv - 1, just below what a proposed, for 136.
            const Bytes answer = c.error == 161 ? midSync(nonce + 1, rcv, snd) : midSync(nonce, rcv - 1, snd);
            EXPECT_EQ(take(ours, answer), c.error);
            EXPECT_EQ(a.initiatorWnd.right(), snd);
            EXPECT_EQ(a.responderWnd.right(), rcv);
            EXPECT_TRUE(ours.resultLog.text().empty());
        }
        a.initiatorWnd.zeroSlot().exchange = nullptr;
        b.responderWnd.zeroSlot().exchange = nullptr;
        ours.stub = theirs.stub = nullptr;
    }
    // A responder exchange outside the zero slots is no synchronisation.
    windows(9, 3, 3, 9);
    SyncX stray(true);
    // The owner is set by hand, so the exchange is tied to b and differs from the good cases in
    // not occupying the zero slot. Its send id alone would be acceptable, being above 9.
    stray.owner = &b;
    EXPECT_EQ(take(stray, midSync(1, snd, rcv)), 136u);
    EXPECT_EQ(b.responderWnd.right(), 9u);
}

// The data may be a 32-bit or a 64-bit counter, giving total lengths 12 and 16; 14 fits neither.
// An accepted notify marks the exchange as a synchronisation but moves no window.
TEST_F(MidSync, ReplayCounterSyncIsCheckedAndIgnored) {
    struct Case {
        uint16_t length;
        uint32_t error;
    } cases[] = {{12, 0}, {16, 0}, {14, 127}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        windows(9, 3, 3, 9);
        SyncX theirs(true);
        b.responderWnd.addZeroExchange(&theirs);
        EXPECT_EQ(take(theirs, chain({{IKE2_N_REPLAY_COUNTER_SYNC, c.length}})), c.error);
        // The refused length comes after two accepted ones, so the expected 0 also requires that
        // the goal does not survive from an earlier pass in the same slot.
        EXPECT_EQ(b.responderWnd.zeroSlot().goal, c.error == 0 ? IKE2_GOAL_MID_SYNC : 0);
        EXPECT_EQ(b.responderWnd.right(), 9u);
        EXPECT_EQ(b.initiatorWnd.right(), 3u);
        b.responderWnd.zeroSlot().exchange = nullptr;
        theirs.stub = nullptr;
    }
}

// Data of an expected size is decoded: 12 bytes for the ids, 4 or 8 for the counter. Other sizes
// fall back to plain hex, so a malformed notify can still be logged.
TEST(MidSyncLog, NotifyDataRenderings) {
    const Bytes mid = {0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0x04, 0x0D, 0, 0, 0x04, 0x05};
    // Eight bytes are read as one big-endian number: 1 * 4294967296 + 2 = 4294967298.
    const Bytes esn = {0, 0, 0, 1, 0, 0, 0, 2};
    struct Case {
        bool midSync;
        Bytes data;
        const char* text;
    } cases[] = {
        {true, mid, "Nonce=DEADBEEF, Expected.Snd.MID=0000040D, Expected.Rcv.MID=00000405"},
        {true, Bytes(mid.begin(), mid.begin() + 5), "DEADBEEF00"},
        {false, {0, 0, 1, 0}, "SN.Delta=256"},
        {false, esn, "ESN.Delta=4294967298"},
        {false, {1, 2, 3}, "010203"},
    };
    for (const Case& c : cases) {
        IkeLogBuffer out;
        out.setLevel(3);
        if (c.midSync)
            printDataAsMID_SYNC(c.data.data(), (uint32_t)c.data.size(), out);
        else
            printDataAsSN_SYNC(c.data.data(), (uint32_t)c.data.size(), out);
        EXPECT_EQ(out.text(), c.text);
    }
}
