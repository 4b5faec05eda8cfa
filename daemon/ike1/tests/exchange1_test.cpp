// The IKEv1 exchange base: copies of messages already seen, the protection
// checks of received messages, padding and encryption of outgoing ones,
// invalid messages, the vendor-ID negotiation of phase 1, slot lingering.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "std_provider_case.h"
#include "ike/ike1_exchange.h"
#include "ike/ike_alg.h"
#include "ike/ike_clock.h"
#include "ike/ike_payloads.h"
#include "ike/ike_requests.h"
#include "ike/ike_timer.h"
#include "ike1_fakes.h"
#include "ike_fakes.h"
#include "kt/support.h"

using namespace ikt;

namespace {

constexpr uint32_t vb(unsigned id) { return 1u << (id - 1); }

// An IKEv1 SA whose key set is a real one.
struct V1Sa : FakeSa {
    V1Sa() : FakeSa(IKE_VERSION_1) {}
    IkeCrypto* crypto() override { return &keys; }
    void checkTraffic() override { ++trafficChecks; }
    Ike1Crypto keys;
    int trafficChecks = 0;
};

const IkeScript kEncrypted[] = {ikeStepRow(0x1000 | IKE_ROW_PROT_ENCRYPTED, init_, resp_),
                                ikeStepRow(0xF000, init_, resp_), ikeEndRow()};
const IkeScript kPlain[] = {ikeStepRow(0x1000 | IKE_ROW_PROT_PLAIN, init_, resp_), ikeStepRow(0xF000, init_, resp_),
                            ikeEndRow()};
const IkeScript kEither[] = {ikeStepRow(0x1000 | IKE_ROW_PROT_PLAIN | IKE_ROW_PROT_ENCRYPTED, init_, resp_),
                             ikeStepRow(0xF000, init_, resp_), ikeEndRow()};

struct X1 : Ike1Exchange {
    X1(IkeSa* sa, IkeRequest* request, const IkeScript* rows) : Ike1Exchange(sa, 0, request) { script = rows; }
    ~X1() override { completed(); }
    uint8_t exchange() const override { return 5; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_INFO1; }
};

// The exchange bound to its slot on the SA.
struct Bound1 {
    explicit Bound1(const IkeScript* rows, bool responder = true) : x(&sa, responder ? nullptr : &request, rows) {
        stub.sa = &sa;
        stub.exchange = &x;
        stub.mid = htonl(0x01020304);
        x.stub = &stub;
        sa.local = IkeIpPort(0x7F000001, 500);
        sa.remote = IkeIpPort(0x7F000002, 500);
        sa.peerSpi = 0x1122334455667788ull;
        sa.makeExchanges = false;
    }
    ~Bound1() {
        // The slot goes with the fixture: nothing lingers.
        stub.exchange = nullptr;
        x.stub = nullptr;
    }
    V1Sa sa;
    FakeStub stub;
    IkeRequestNotifyPeer request{11, 0, IKE_PROTO_IKE};
    X1 x;
};

struct Exchange1 : StdProviderCase {
    void SetUp() override {
        StdProviderCase::SetUp();
        ike1Host().reset();
        g_now = 1000;
        ikeSetClock(fakeClock);
    }
    void TearDown() override {
        ikeSetClock(nullptr);
        StdProviderCase::TearDown();
    }
    // AES-128 keys of a preshared-key SA and the same phase-1 IV on both ends.
    void key(Bound1& b, const Bytes& ke) {
        host().psks = {{"k", "secret"}};
        unsigned words[10] = {0x2000100, 0x1001400, 0x2002F10, 0, 0, 0x1006100, 0, 0, 0, 0};
        b.sa.keys.setAlgs(words);
        Ike1CryptoAuth auth;
        auth.setAlgs(words, b.sa.keys);
        std::string name = "k";
        auth.own.kind = IKE_CRD_PSK;
        auth.own.object = &name[0];
        Ike1KeyContext c;
        c.authClass = 2;
        IkeNonces n;
        n.set(0, ke.data(), 16);
        n.set(1, ke.data() + 16, 16);
        // Both ends of the test share one secret and the nonces: equal keys.
        IkeCryptoHandle secret = nullptr;
        ASSERT_EQ(cryptoOpen(0x6001400, IKE_CLASS_PRF, 0, ke.data(), 32, secret), 0);
        ASSERT_EQ(b.sa.keys.computeSKEYIDs(c, auth, secret, n), 0);
        cryptoClose(secret);
        IkeDataPtr pub[2] = {{16, 0, ke.data()}, {16, 0, ke.data() + 16}};
        ASSERT_EQ(b.x.protect.initIV(b.sa.keys, pub), 0);
    }
};

Bytes rnd(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

// A received IKEv1 datagram, its header checked (E flag: state 2).
struct Rcvd : Message {
    explicit Rcvd(const Bytes& b) : Message(b) { EXPECT_TRUE(checkHeader()) << error(); }
};

Bytes plainMessage(uint8_t payloadType, const Bytes& body, uint32_t mid = 0x01020304) {
    return Builder(0x10, 5, 0, mid).payload(payloadType, body).done();
}

}  // namespace

// Each step accepts encrypted or plain messages or both; a wrong one is
// refused with the reason and INVALID-FLAGS, and nothing is decrypted.
TEST_F(Exchange1, ProtectionChecksAsATable) {
    const Bytes body(32, 0x33);
    Bytes enc = Builder(0x10, 5, 1, 0x01020304).payload(8, Bytes(20, 1)).done();
    struct Case {
        const char* name;
        const IkeScript* rows;
        bool encrypted;
        bool keys;
        uint32_t reason;
        const char* text;
    } cases[] = {
        {"plain at an encrypted step", kEncrypted, false, true, 122, "Message must be encrypted"},
        {"encrypted at a plain step", kPlain, true, true, 123, "Message must not be encrypted"},
        {"encrypted before the keys", kEncrypted, true, false, 124, "Encrypted Message is unexpected"},
        {"plain at a plain step", kPlain, false, false, 0, ""},
        {"plain where either is taken", kEither, false, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bound1 b(c.rows);
        if (c.keys) key(b, rnd(32));
        Bytes d = c.encrypted ? enc : plainMessage(8, body);
        if (c.encrypted) {
            // A whole number of blocks behind the header.
            d.resize(28 + 32);
            ikePut32(&d[24], (uint32_t)d.size());
        }
        Rcvd m(d);
        EXPECT_EQ(m.state(), c.encrypted ? 2u : 0u);
        EXPECT_EQ(b.x.preprocess(&m), c.reason == 0);
        EXPECT_EQ(m.errorReason(), c.reason);
        if (c.reason != 0) {
            EXPECT_EQ(m.errorNotify(), 8) << "INVALID-FLAGS";
            EXPECT_EQ(m.error(), c.text);
        }
        EXPECT_EQ(m.msgFlags & IKE_MF_DECRYPT_COPY, 0u);
    }
}

// Outgoing: E flag, zero padding only to the next block, the Length field
// without the marker, the chain continued; the receiving end decrypts both
// messages in turn, and a forged copy leaves its chain where it was.
TEST_F(Exchange1, EncryptionPadsToTheBlockAndTheReceiverDecrypts) {
    const Bytes ke = rnd(32);
    Bound1 a(kEither, false), b(kEither);
    key(a, ke);
    key(b, ke);
    a.x.flags |= 1;                                  // condition bit 0: encrypt
    std::vector<Bytes> bodies = {rnd(20), rnd(28)};  // 8 + 20 pads to 32; 8 + 28 = 36 pads to 48
    bodies.push_back(rnd(24));                       // 8 + 24 = 32: no padding
    for (const Bytes& body : bodies) {
        SCOPED_TRACE(body.size());
        IkeOutMessage& out = a.stub.lastMessage;
        out.newMessage(&a.x, a.x.formState);
        out.header().setNextPayload(8);
        uint8_t* p = out.allocate(4 + (uint32_t)body.size());
        p[0] = 0;
        p[1] = 0;
        ikePut16(p + 2, (uint16_t)(4 + body.size()));
        memcpy(p + 4, body.data(), body.size());
        const uint32_t plainLen = out.size() - 32;
        ASSERT_TRUE(a.x.postform(&out));
        const uint32_t sent = out.size() - 32;
        EXPECT_EQ(sent % 16, 0u);
        EXPECT_LT(sent - plainLen, 16u) << "padding only to the next block";
        EXPECT_EQ(out.header().flags() & 1, 1);
        EXPECT_EQ(out.header().length(), out.size() - IKE_NON_ESP_MARKER_SIZE);
        const Bytes gram(out.data() + IKE_NON_ESP_MARKER_SIZE, out.data() + out.size());

        Bytes forged = gram;
        forged[40] ^= 1;
        Rcvd f(forged);
        ASSERT_TRUE(b.x.preprocess(&f));  // decrypts; its HASH would fail: no acceptLastBlock
        Rcvd m(gram);
        ASSERT_TRUE(b.x.preprocess(&m)) << m.error();
        EXPECT_EQ(Bytes(m.bytes() + 28 + 4, m.bytes() + 28 + 4 + body.size()), body);
        for (uint32_t i = 28 + 4 + (uint32_t)body.size(); i < m.size(); ++i) EXPECT_EQ(m.bytes()[i], 0) << i;
        b.x.protect.acceptLastBlock();
    }
    EXPECT_EQ(a.sa.stats.encMessagesSent, 3u);
    EXPECT_EQ(b.sa.stats.encMessagesReceived, 6u) << "the forged copies count too";
    EXPECT_EQ(a.sa.trafficChecks, 3);
    // Encryption without keys fails the exchange with 86/201.
    Bound1 c(kEither, false);
    c.x.flags |= 1;
    c.stub.lastMessage.newMessage(&c.x, c.x.formState);
    c.stub.lastMessage.allocate(8);
    EXPECT_FALSE(c.x.postform(&c.stub.lastMessage));
    EXPECT_EQ(c.x.result, 86u << 16 | 201u);
}

// A responder that answered resends its answer once per copy of the newest
// request (one a second), an older message is dropped after log 41; an
// invalid message is processed again up to 5 times (log 42), then it is old.
TEST_F(Exchange1, CopiesOfMessagesAlreadySeen) {
    LogCapture log;
    Bound1 b(kPlain);
    b.sa.logger.level = 2;
    const Bytes first = plainMessage(8, Bytes(40, 1)), second = plainMessage(8, Bytes(40, 2));
    for (const Bytes& d : {first, second}) {
        Rcvd m(d);
        ASSERT_TRUE(b.x.preprocess(&m));
        b.x.checkIn(&m);
    }
    // The answer, sent once.
    IkeOutMessage& out = b.stub.lastMessage;
    out.newMessage(&b.x, b.x.formState);
    out.header().setLength(out.size() - 4);
    out.send(&b.stub, b.sa.local, b.sa.remote, 0);
    ASSERT_EQ(host().sent.size(), 1u);
    for (int copy = 0; copy < 3; ++copy) {
        ++g_now;
        Rcvd m(second);
        EXPECT_EQ(b.x.msgVerdict(&m), 1u);
        Rcvd again(second);
        EXPECT_FALSE(b.x.preprocess(&again));
        EXPECT_EQ(host().sent.size(), 2u + copy) << "one answer per copy";
    }
    EXPECT_TRUE(b.stub.armed.empty()) << "a resent answer arms no timer";
    Rcvd old(first);
    EXPECT_FALSE(b.x.preprocess(&old));
    EXPECT_EQ(host().sent.size(), 4u) << "an older message gets no answer";
    EXPECT_EQ(b.sa.stats.oldReceived, 4u) << "three copies and the older message";
    const std::vector<unsigned> ids = log.ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 41u), 4);

    // An invalid message: 5 more runs, then old.
    Bound1 c(kPlain);
    c.sa.logger.level = 2;
    Rcvd bad(first);
    bad.setError(142);
    c.x.checkIn(&bad);
    for (int i = 0; i < 5; ++i) {
        Rcvd m(first);
        EXPECT_TRUE(c.x.preprocess(&m)) << i;
        EXPECT_NE(m.msgFlags & IKE_MF_REPROCESSED, 0u);
        c.x.checkIn(&m);  // processed again: no new trace
    }
    EXPECT_EQ(c.x.traces.size(), 1u);
    Rcvd sixth(first);
    EXPECT_FALSE(c.x.preprocess(&sixth));
    EXPECT_EQ(c.sa.stats.oldReceived, 6u);
    const std::vector<unsigned> ids2 = log.ids();
    EXPECT_EQ(std::count(ids2.begin(), ids2.end(), 42u), 5);
}

// Authenticated messages that begin with HASH are told apart by their first
// 24 bytes from the Length field (a keyed hash); others by all their bytes.
// At most 16 traces are kept, the oldest dropped.
TEST_F(Exchange1, TracesCompareHashesAndStayBounded) {
    Bound1 b(kPlain);
    const Bytes hash = rnd(20);
    Bytes q1 = Builder(0x10, 32, 0, 7).payload(8, hash).payload(10, Bytes(16, 1)).done();
    Bytes q2 = Builder(0x10, 32, 0, 7).payload(8, hash).payload(10, Bytes(16, 2)).done();
    Rcvd m1(q1);
    m1.setState(6);
    b.x.checkIn(&m1);
    Rcvd m2(q2);
    EXPECT_EQ(b.x.msgVerdict(&m2), 1u) << "same Length and HASH: a copy";
    Bytes q3 = q2;
    q3[28 + 4] ^= 1;  // another HASH
    Rcvd m3(q3);
    EXPECT_EQ(b.x.msgVerdict(&m3), 0u);
    // Not authenticated: every byte counts.
    Bound1 c(kPlain);
    Rcvd p1(q1);
    c.x.checkIn(&p1);
    Rcvd p2(q2);
    EXPECT_EQ(c.x.msgVerdict(&p2), 0u);
    // Bounded.
    std::vector<Bytes> grams;
    for (int i = 0; i < 20; ++i) grams.push_back(plainMessage(8, Bytes(24, (uint8_t)i)));
    for (const Bytes& g : grams) {
        Rcvd m(g);
        c.x.checkIn(&m);
    }
    EXPECT_EQ(c.x.traces.size(), Ike1Exchange::kMaxTraces);
    Rcvd oldest(grams[3]);
    EXPECT_EQ(c.x.msgVerdict(&oldest), 0u) << "dropped";
    Rcvd kept(grams[4]);
    EXPECT_EQ(c.x.msgVerdict(&kept), 2u);
}

// An invalid message with a notify type sends that notification (38 as
// 18); an authenticated one also ends the exchange with its error.
TEST_F(Exchange1, InvalidMessagesNotifyThePeer) {
    Bound1 b(kPlain);
    Rcvd m(plainMessage(8, Bytes(20, 1)));
    m.setError(122, 8);
    EXPECT_FALSE(b.x.processInvMsg(&m));
    ASSERT_EQ(b.sa.requests.size(), 1u);
    EXPECT_EQ(b.sa.requests[0], (unsigned)IKE_REQ_NOTIFY_PEER);
    EXPECT_EQ(b.x.result, IKE_RESULT_NOT_STARTED) << "not authenticated: the exchange goes on";
    Rcvd a(plainMessage(8, Bytes(20, 1)));
    a.setError(101, 24, 7);
    a.setState(6);
    EXPECT_FALSE(b.x.processInvMsg(&a));
    EXPECT_EQ(b.x.result, 101u << 16 | 24u);
    EXPECT_EQ(b.x.resultValue, 7u);
}

TEST_F(Exchange1, PhaseOneVendorIds) {
    // The initiator's offer by NAT traversal policy.
    struct Offer {
        uint8_t policy;
        uint32_t nat;
    } offers[] = {{0, 0},
                  {1, vb(12) | vb(18) | vb(20) | vb(22)},
                  {2, vb(6) | vb(12) | vb(18) | vb(20) | vb(22)},
                  {3, vb(6)},
                  {4, vb(12) | vb(18) | vb(20) | vb(22)}};
    for (const Offer& o : offers) {
        Bound1 b(kPlain, false);
        b.x.nattPolicy = o.policy;
        b.x.offerVids();
        EXPECT_EQ(b.x.offeredVids & 0x2A0820u, o.nat) << (int)o.policy;
        EXPECT_EQ(b.x.offeredVids & (vb(1) | vb(2) | vb(15)), vb(1) | vb(2) | vb(15));
    }
    // The initiator's acceptance of a reply.
    struct Approve {
        const char* name;
        uint32_t ids;
        bool ok;
        uint8_t kind;
    } approvals[] = {
        {"no NAT-T id", vb(1), true, 3},
        {"RFC 3947", vb(12), true, 3},
        {"draft 03", vb(18), true, 2},
        {"Huttunen", vb(6), true, 1},
        {"RFC and 02n without the Microsoft id", vb(12) | vb(20), false, 0},
        {"RFC and 02n with it", vb(12) | vb(20) | vb(4), true, 3},
        {"RFC and draft 03", vb(12) | vb(18), false, 0},
    };
    for (const Approve& a : approvals) {
        SCOPED_TRACE(a.name);
        Bound1 b(kPlain, false);
        b.x.nattPolicy = 2;
        b.x.offerVids();
        EXPECT_EQ(b.x.approveVids(a.ids), a.ok);
        EXPECT_EQ(b.x.condBytes[3], a.kind);
        if (a.ok) {
            EXPECT_EQ(b.x.approvedVids & (vb(20) | vb(22)), 0u);
            EXPECT_EQ(b.sa.peerVendors & (vb(20) | vb(22)) & ~a.ids, 0u);
        } else {
            EXPECT_EQ(b.x.approvedVids, 0u) << "a refusal changes nothing";
        }
    }
    // The responder's choice: RFC 3947, 03, 02n, 02, Huttunen; policy 3 Huttunen first.
    struct Select {
        uint8_t policy;
        uint32_t ids;
        uint32_t nat;
    } selects[] = {
        {1, vb(6) | vb(12) | vb(18) | vb(20) | vb(22), vb(12)},
        {1, vb(6) | vb(18) | vb(20) | vb(22), vb(18)},
        {1, vb(6) | vb(20) | vb(22), vb(20)},
        {1, vb(6) | vb(22), vb(22)},
        {1, vb(6), vb(6)},
        {3, vb(6) | vb(12), vb(6)},
        {3, vb(12) | vb(18), vb(12)},
        {0, vb(12), 0},
    };
    for (const Select& s : selects) {
        Bound1 b(kPlain);
        b.x.nattPolicy = s.policy;
        Rcvd m(plainMessage(13, Bytes(16, 0)));
        m.vids = s.ids | vb(1) | vb(15) | vb(2);
        b.x.selectVids(&m);
        EXPECT_EQ(b.x.approvedVids & 0x2A0820u, s.nat) << (int)s.policy << " " << std::hex << s.ids;
        EXPECT_EQ(b.x.approvedVids & (vb(1) | vb(2) | vb(15)), vb(1) | vb(2) | vb(15));
        EXPECT_EQ(b.sa.peerVendors & vb(15), 0u) << "our id implies MRV's";
    }
}

// An exchange that ends while bound leaves its slot with a timer: 5 s when
// nothing was sent, the effective deadline for a requester that sent.
TEST_F(Exchange1, TheSlotLingersAfterTheExchange) {
    {
        V1Sa sa;
        FakeStub stub;
        stub.sa = &sa;
        auto* x = new X1(&sa, nullptr, kPlain);
        stub.exchange = x;
        x->stub = &stub;
        delete x;
        EXPECT_EQ(stub.exchange, nullptr);
        EXPECT_EQ(stub.armed, std::vector<uint32_t>{5});
    }
    {
        V1Sa sa;
        sa.makeExchanges = false;
        FakeStub stub;
        stub.sa = &sa;
        IkeRequestNotifyPeer r(11, 0, IKE_PROTO_IKE);
        auto* x = new X1(&sa, &r, kPlain);
        stub.exchange = x;
        x->stub = &stub;
        x->started();
        stub.lastMessage.newMessage(x, x->formState);
        stub.lastMessage.sendCount = 1;
        const time_t left = x->effectiveDeadline() - ikeNow();
        ASSERT_GT(left, 0);
        x->request = nullptr;
        delete x;
        EXPECT_EQ(stub.armed, std::vector<uint32_t>{(uint32_t)left});
    }
    {
        // On the real timers: the linger timer replaces the retransmission
        // timer that was armed, none is left behind for the slot.
        V1Sa sa;
        TimerStub stub;
        stub.sa = &sa;
        auto* x = new X1(&sa, nullptr, kPlain);
        stub.exchange = x;
        x->stub = &stub;
        const size_t before = timerService.size(1);
        stub.addTimer(30);
        delete x;
        EXPECT_EQ(timerService.size(1), before + 1);
        stub.delTimer();
        EXPECT_EQ(timerService.size(1), before);
    }
}
