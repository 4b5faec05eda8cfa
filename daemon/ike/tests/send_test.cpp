// Forming and sending on a fake clock: the script rows that form a message,
// deferred rows, the marker, once per second, the backoff tables, the
// deadline and IKEv1 fragmentation.
#include <gtest/gtest.h>

#include "ike/ike_cert.h"
#include "ike/ike_payloads.h"
#include "ike/ike_vid.h"
#include "ike_fakes.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

struct Sending : ::testing::Test {
    void SetUp() override {
        host().reset();
        g_now = 1000;
        ikeSetClock(fakeClock);
        ikeProtocol = IkeProtocolSlots();
    }
    void TearDown() override {
        ikeSetClock(nullptr);
        ikeProtocol = IkeProtocolSlots();
        LPARAMS::server.IKE.EXCHANGE_TIMEOUT.setValue(60);
        LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.setValue(5);
    }
};

struct NoEvent : IkeEvent {
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa*) override {}
};

std::vector<std::string> g_calls;
long g_fraction = 0;
IkeNonces g_nonces;

bool formNonce(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    g_calls.push_back("nonce");
    return formPld_NONCE(x, out, g_nonces, 0);
}
// A deferred row of its pass: inserts a 12-byte payload at its place.
template <int Pass>
bool deferred(IkeExchange*, IkeOutMessage* out, uint32_t at, IkeEvent*, uint16_t param, uint16_t) {
    if (at == 0) return false;
    g_calls.push_back("deferred" + std::to_string(Pass));
    IkePayload p = out->insPld((uint8_t)param, at, 12);
    memset(p.body(), Pass, 8);
    return true;
}

const IkeScript kScript[] = {
    ikeStepRow(0x1000, init_, resp_),
    ikePldRow(40, 0, 0x1000, 0, 0, formNonce, proc_),
    ikePldRow(41, 0, 0x1003, 0, 41, deferred<3>, proc_),
    ikePldRow(43, 0, 0xF000, 0, 0, formVID, procVID),
    ikePldRow(41, 0, 0x1001, 0, 41, deferred<1>, proc_),
    ikePldRow(41, 0, 0x1002, 0, 41, deferred<2>, proc_),
    ikePldRow(33, 0, 0x2000, 0, 0, formNonce, proc_),  // another variant: skipped
    ikePldRow(42, 3, 0x1000, 0, 0, formNonce, proc_),  // a vendor id not offered: skipped
    ikePldRow(39, 0, 0x1008, 0, 0, formNonce, proc_),  // condition 0 inverted: never
    ikePldRow(38, 0, 0x1000, 0, 0, form_, proc_),
    ikeStepRow(0xF000, init_, resp_),
    ikeEndRow(),
};

// The payload chain of a formed message: (type, length) in order.
std::vector<std::pair<int, int>> chain(const IkeOutMessage& out) {
    std::vector<std::pair<int, int>> c;
    const uint8_t* d = out.data();
    uint8_t type = d[4 + 16];
    uint32_t o = 32;
    while (type != 0 && o + 4 <= out.size()) {
        c.emplace_back(type, ikeGet16(d + o + 2));
        type = d[o];
        o += ikeGet16(d + o + 2);
    }
    return c;
}

}  // namespace

TEST_F(Sending, FormRunsRowsDeferredPassesAndSends) {
    g_calls.clear();
    g_nonces = IkeNonces();
    Bound b;
    b.x.flags |= IKE_XF_REQUESTER;
    b.x.offeredVids = ikeVidBit(IKE_VID_DPD);
    b.x.script = kScript;
    NoEvent e;
    IkeOutMessage& out = b.stub.lastMessage;
    out.newMessage(&b.x, b.x.formState);
    ASSERT_TRUE(out.form(&b.x, &e, 0, b.x.formState));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"nonce", "deferred1", "deferred2", "deferred3"}));
    // Deferred payloads sit where their rows stood.
    EXPECT_EQ(chain(out), (std::vector<std::pair<int, int>>{{40, 36}, {41, 12}, {43, 20}, {41, 12}, {41, 12}}));
    EXPECT_EQ(b.x.script, &kScript[10]) << "the position moves to the next step row";
    EXPECT_EQ(b.x.postforms, 1u);
    ASSERT_EQ(host().sent.size(), 1u);
    const Bytes& d = host().sent[0].bytes;
    EXPECT_EQ(d.size(), out.size() - 4) << "from the IKE port without the marker";
    EXPECT_EQ(ikeSpiAt(d.data()), b.sa.mySpi) << "the initiator's SPI first";
    EXPECT_EQ(ikeGet32(&d[24]), d.size());
    EXPECT_EQ(b.stub.armed, (std::vector<uint32_t>{1}));

    // Resending within the same second sends nothing.
    out.send(&b.stub, b.sa.local, b.sa.remote, 1);
    EXPECT_EQ(host().sent.size(), 1u);
    ++g_now;
    out.send(&b.stub, b.sa.local, b.sa.remote, 1);
    EXPECT_EQ(host().sent.size(), 2u);
    EXPECT_EQ(b.sa.stats.retransmitted, 1u);
    EXPECT_EQ(b.sa.stats.messagesSent, 2u);
}

TEST_F(Sending, InsertedPayloadLinksIntoTheChain) {
    Bound b;
    IkeOutMessage out;
    out.newMessage(&b.x, b.x.formState);
    // Two payloads: NONCE then VID.
    uint8_t* p = out.allocate(8);
    p[0] = 43;
    p[1] = 0;
    ikePut16(p + 2, 8);
    p = out.allocate(6);
    p[0] = 0;
    p[1] = 0;
    ikePut16(p + 2, 6);
    out.data()[20] = 40;
    IkePayload ins = out.insPld(41, 40, 10);
    EXPECT_EQ(ins.next(), 43) << "takes over the next of the payload that pointed there";
    EXPECT_EQ(ins.length(), 10);
    EXPECT_EQ(out.data()[32], 41);
    EXPECT_EQ(out.currentPld, 40u);
    EXPECT_EQ(out.size(), 32u + 8 + 10 + 6);
    IkePayload front = out.insPld(33, 32, 4);
    EXPECT_EQ(front.next(), 40);
    EXPECT_EQ(out.data()[20], 33) << "the header's next payload";
}

TEST_F(Sending, MarkerOnlyFromTheNatTraversalPort) {
    Bound b;
    b.sa.local.port = 4500;
    b.x.flags |= IKE_XF_REQUESTER;
    IkeOutMessage out;
    out.newMessage(&b.x, b.x.formState);
    out.header().setLength(28);
    out.send(&b.stub, b.sa.local, b.sa.remote, 0);
    ASSERT_EQ(host().sent.size(), 1u);
    EXPECT_EQ(host().sent[0].bytes.size(), 32u);
    EXPECT_EQ(ikeGet32(host().sent[0].bytes.data()), 0u);
    EXPECT_TRUE(b.stub.armed.empty()) << "no reply expected, no timer";
}

TEST_F(Sending, BackoffTablesByRole) {
    struct Case {
        uint32_t flags;
        std::vector<uint32_t> waits;
    } cases[] = {
        {IKE_XF_REQUESTER, {1, 1, 1, 1, 2, 2, 2, 3, 3, 5, 5, 5}},
        {IKE_XF_RESPONDER, {1, 2, 4, 8, 16, 16, 16}},
    };
    for (const Case& c : cases) {
        host().reset();
        g_now = 1000;
        Bound b;
        b.sa.state = IKE_STATE_ESTABLISHED;
        b.x.flags |= c.flags;
        b.x.deadline = g_now + 100000;
        IkeOutMessage out;
        out.newMessage(&b.x, b.x.formState);
        for (size_t i = 0; i < c.waits.size(); ++i) {
            out.send(&b.stub, b.sa.local, b.sa.remote, 1);
            g_now += b.stub.armed.back();
        }
        EXPECT_EQ(b.stub.armed, c.waits);
        EXPECT_EQ(host().sent.size(), c.waits.size());
    }
    // Bit 7 of the send count: the next wait is one second.
    Bound r;
    r.sa.state = IKE_STATE_ESTABLISHED;
    r.x.deadline = g_now + 1000;
    IkeOutMessage out;
    out.newMessage(&r.x, r.x.formState);
    out.sendCount = 0x80 | 4;
    out.send(&r.stub, r.sa.local, r.sa.remote, 1);
    EXPECT_EQ(r.stub.armed.back(), 1u);
    EXPECT_EQ(out.sendCount, 0x80 | 5);
    // No exchange in the slot: the responder table.
    Bound n;
    n.stub.exchange = nullptr;
    IkeOutMessage lone;
    lone.newMessage(&n.x, n.x.formState);
    lone.sendCount = 3;
    lone.send(&n.stub, n.sa.local, n.sa.remote, 1);
    EXPECT_EQ(n.stub.armed.back(), 8u);
}

// Part of the second gone by at the send: the wait is armed one second
// further, since the tick delivers a timer as soon as its second begins and
// a wait of one second could otherwise end a moment after the send. At the
// start of a second the table's wait; the deadline still clamps.
TEST_F(Sending, AWaitArmedWithinASecondLastsItsWholeSeconds) {
    struct Case {
        uint32_t flags;
        long fraction;  // nanoseconds
        long left;      // seconds to the deadline
        uint32_t wait;
    } cases[] = {
        {IKE_XF_RESPONDER, 0, 100, 1},
        {IKE_XF_RESPONDER, 999000000, 100, 2},
        {IKE_XF_REQUESTER, 1, 100, 2},
        {IKE_XF_RESPONDER, 500000000, 1, 1},
    };
    for (const Case& c : cases) {
        g_fraction = c.fraction;
        ikeSetClock(fakeClock, [] { return g_fraction; });
        Bound b;
        b.sa.state = IKE_STATE_ESTABLISHED;
        b.x.flags |= c.flags;
        b.x.deadline = g_now + c.left;
        IkeOutMessage out;
        out.newMessage(&b.x, b.x.formState);
        out.send(&b.stub, b.sa.local, b.sa.remote, 1);
        ASSERT_FALSE(b.stub.armed.empty());
        EXPECT_EQ(b.stub.armed.back(), c.wait) << c.fraction << " ns, " << c.left << " s left";
    }
}

TEST_F(Sending, DeadlineClamps) {
    struct Case {
        const char* what;
        long left;
        uint8_t count;
        uint32_t wait;
    } cases[] = {{"3 s left, table 5", 3, 9, 3}, {"deadline passed", -2, 9, 1}, {"at the deadline", 0, 0, 1}};
    for (const Case& c : cases) {
        Bound b;
        b.sa.state = IKE_STATE_ESTABLISHED;
        b.x.flags |= IKE_XF_REQUESTER;
        b.x.deadline = g_now + c.left;
        IkeOutMessage out;
        out.newMessage(&b.x, b.x.formState);
        out.sendCount = c.count;
        out.send(&b.stub, b.sa.local, b.sa.remote, 1);
        EXPECT_EQ(b.stub.armed.back(), c.wait) << c.what;
        ++g_now;
    }
    // A requester of an SA below progress 2: with 60 and 20, never past 20 s
    // after its creation.
    LPARAMS::server.IKE.EXCHANGE_TIMEOUT.setValue(60);
    LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.setValue(20);
    const time_t created = g_now;
    Bound b;
    b.sa.state = IKE_STATE_KEYED;
    b.x.flags |= IKE_XF_REQUESTER;
    b.x.deadline = created + 60;
    IkeOutMessage out;
    out.newMessage(&b.x, b.x.formState);
    time_t fires = created;
    for (int i = 0; i < 14; ++i) {
        out.send(&b.stub, b.sa.local, b.sa.remote, 1);
        fires = g_now + b.stub.armed.back();
        if (g_now < created + 20) {
            EXPECT_LE(fires, created + 20) << "send " << i;
        }
        g_now = fires;
    }
    // The same exchange answering the peer keeps the whole deadline.
    Bound resp;
    resp.sa.state = IKE_STATE_KEYED;
    resp.x.flags |= IKE_XF_RESPONDER;
    resp.x.deadline = g_now + 60;
    IkeOutMessage r;
    r.newMessage(&resp.x, resp.x.formState);
    r.sendCount = 4;
    r.send(&resp.stub, resp.sa.local, resp.sa.remote, 1);
    EXPECT_EQ(resp.stub.armed.back(), 16u);
}

namespace {
bool splitInTwo(IkeOutMessage& out, bool) {
    out.fragmentCount = 2;
    out.fragments.push_back({Bytes(40, 0)});
    ikePut32(out.fragments[0].bytes.data() + 4 + 24, 36);
    return true;
}
}  // namespace

TEST_F(Sending, Ike1FragmentsAtTheFifthSendForAPeerThatAnnouncedIt) {
    LogCapture log(3);
    ikeProtocol.fragment1 = splitInTwo;
    Bound b(IKE_VERSION_1);
    b.sa.logger.level = 3;
    b.sa.state = IKE_STATE_ESTABLISHED;
    b.x.flags |= IKE_XF_REQUESTER;
    b.x.deadline = g_now + 1000;
    b.x.approvedVids = ikeVidBit(IKE_VID_FRAGMENTATION);
    IkeOutMessage out;
    out.newMessage(&b.x, b.x.formState);
    out.header().setLength(28);
    for (int i = 0; i < 7; ++i) {
        out.send(&b.stub, b.sa.local, b.sa.remote, 1);
        g_now += 5;
    }
    // Sends 1-4 whole, send 5 and later as two fragments.
    EXPECT_EQ(host().sent.size(), 4u + 3 * 2u);
    EXPECT_NE(b.sa.getFlags() & IKE_SA_FRAGMENTING, 0u);
    EXPECT_EQ(b.sa.stats.fragmentsSent, 6u);
    EXPECT_EQ(log.count("No reply from peer, activating IKE Fragmentation"), 1);
    EXPECT_EQ(log.count("Re-sending fragmented message (2 fragments)"), 1);
    EXPECT_EQ(log.count("Re-sent message fragment #2"), 3);

    // Without the vendor id the message stays whole.
    host().reset();
    Bound q(IKE_VERSION_1);
    q.sa.state = IKE_STATE_ESTABLISHED;
    q.x.flags |= IKE_XF_REQUESTER;
    q.x.deadline = g_now + 1000;
    IkeOutMessage whole;
    whole.newMessage(&q.x, q.x.formState);
    for (int i = 0; i < 7; ++i) {
        whole.send(&q.stub, q.sa.local, q.sa.remote, 1);
        g_now += 5;
    }
    EXPECT_EQ(host().sent.size(), 7u);
}

TEST_F(Sending, SentMessagesAreLoggedByLevel) {
    LogCapture log(3);
    Bound b;
    b.sa.logger.level = 2;
    b.sa.state = IKE_STATE_ESTABLISHED;
    b.x.deadline = g_now + 100;
    b.x.flags |= IKE_XF_REQUESTER;
    b.x.resultLog.setLevel(2);
    b.x.script = kScript + 10;  // a step with no payload rows
    NoEvent e;
    IkeOutMessage& out = b.stub.lastMessage;
    out.newMessage(&b.x, b.x.formState);
    ASSERT_TRUE(out.form(&b.x, &e, 0, b.x.formState));
    ++g_now;
    out.send(&b.stub, b.sa.local, b.sa.remote, 1);  // level 2 does not log resends
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0].rfind("IKE\tSent message: 127.0.0.2:500<-127.0.0.1:500  0102030405060708.8877665544332211.00000000 "
                       "IKEv2 I<-R(IKE SA Init)[0]",
                       0),
        0u)
        << lines[0];
}

// The sent-message line with its payload list from level 2 on; at level 1
// and at -1 (a rule without a level of its own) no line.
TEST_F(Sending, SentMessageLineWithItsPayloadsFromLevelTwo) {
    for (int level : {-1, 1, 2}) {
        SCOPED_TRACE(level);
        g_nonces = IkeNonces();
        LogCapture log(3);
        Bound b;
        b.sa.logger.level = level;
        b.x.flags |= IKE_XF_REQUESTER;
        b.x.offeredVids = ikeVidBit(IKE_VID_DPD);
        b.x.resultLog.setLevel((uint32_t)level);
        b.x.script = kScript;
        NoEvent e;
        IkeOutMessage& out = b.stub.lastMessage;
        out.newMessage(&b.x, b.x.formState);
        ASSERT_TRUE(out.form(&b.x, &e, 0, b.x.formState));
        const auto lines = log.lines();
        if (level < 2) {
            EXPECT_TRUE(lines.empty()) << lines[0];
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("IKE\tSent message: "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("NONCE"), std::string::npos) << lines[0];
    }
}
