// The management protocol's attributes over the transaction exchange, on an
// IKE SA charon established with us: charon has no management side, so the
// test speaks for the peer with messages it forms and protects with phase
// 1's keys (from the reference computation), and answers our management
// queries itself. A request answered by our side opens a second message
// that the next transaction exchange sends.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "ike/ike1_attr.h"
#include "ike/ike1_transaction.h"
#include "ike/ike_query.h"
#include "ike/ike_vid.h"
#include "main_mode1_fixture.h"

namespace {

Bytes cat(Bytes a, const Bytes& b) {
    const size_t n = a.size();
    a.resize(n + b.size());
    if (!b.empty()) memcpy(&a[n], b.data(), b.size());
    return a;
}
Bytes lspAttr(uint16_t type, const std::string& value) {
    Bytes a(4);
    ikePut16(&a[0], type);
    ikePut16(&a[2], (uint16_t)value.size());
    return cat(a, Bytes(value.begin(), value.end()));
}

struct Management1 : MainMode1 {
    void SetUp() override {
        MainMode1::SetUp();
        ike1Host().realTransaction = true;
        ike1Host().realInformational = true;
    }
    // The IV of a new exchange: the digest of phase 1's last cipher block
    // (the end of our message 6) and the message ID.
    Bytes ivFor(const Bytes& mid) const {
        const Bytes in = cat(Bytes(wire[5].end() - 16, wire[5].end()), mid);
        uint8_t out[32];
        unsigned n = 0;
        EVP_Digest(in.data(), in.size(), out, &n, EVP_sha256(), nullptr);
        return Bytes(out, out + 16);
    }
    Bytes hashOf(const Bytes& mid, const Bytes& payloads) const {
        const Bytes ska = hex(ref.at("a"));
        const Bytes in = cat(mid, payloads);
        uint8_t out[32];
        unsigned n = 0;
        HMAC(EVP_sha256(), ska.data(), (int)ska.size(), in.data(), in.size(), out, &n);
        return Bytes(out, out + n);
    }
    // A transaction message of the peer's: HASH and one Attribute payload,
    // encrypted under iv.
    Bytes craft(const Bytes& mid, const Bytes& attrBody, Bytes iv, uint8_t exchange = 6) const {
        Bytes attr(4);
        ikePut16(&attr[2], (uint16_t)(4 + attrBody.size()));
        attr = cat(attr, attrBody);
        const Bytes h = hashOf(mid, attr);
        Bytes plain(4);
        plain[0] = IKE1_PLD_ATTR;
        ikePut16(&plain[2], (uint16_t)(4 + h.size()));
        plain = cat(cat(plain, h), attr);
        while (plain.size() % 16 != 0) plain.push_back(0);
        aesCbc(ref.at("key"), iv.data(), plain.data(), plain.size(), true);
        Bytes m(wire[1].begin(), wire[1].begin() + 16);  // both cookies
        m = cat(cat(cat(cat(m, {IKE1_PLD_HASH, 0x10, exchange, 1}), mid), Bytes(4, 0)), plain);
        ikePut32(&m[24], (uint32_t)m.size());
        return m;
    }
    // Ours decrypted: the HASH payload's digest checked, the Attribute
    // payload's body returned (empty when anything is wrong).
    Bytes open(const Bytes& m, Bytes iv) const {
        if (m.size() < 28 + 16 || m[16] != IKE1_PLD_HASH || m[18] != 6 || !(m[19] & 1)) return {};
        Bytes plain(m.begin() + 28, m.end());
        aesCbc(ref.at("key"), iv.data(), plain.data(), plain.size() & ~15u, false);
        const size_t h = ikeGet16(&plain[2]);
        if (plain[0] != IKE1_PLD_ATTR || h + 8 > plain.size()) return {};
        const size_t a = ikeGet16(&plain[h + 2]);
        if (h + a > plain.size()) return {};
        const Bytes attr(plain.begin() + (long)h, plain.begin() + (long)(h + a));
        const Bytes mid(m.begin() + 20, m.begin() + 24);
        if (hashOf(mid, attr) != Bytes(plain.begin() + 4, plain.begin() + (long)h)) return {};
        return Bytes(attr.begin() + 4, attr.end());
    }
    // Our transaction messages, in order.
    static std::vector<Bytes> ours_() {
        std::vector<Bytes> out;
        for (const Datagram& g : host().sent)
            if (g.bytes.size() >= 28 && g.bytes[18] == 6) out.push_back(g.bytes);
        return out;
    }
    void deliver(const Bytes& m) {
        IkeProcessInMessage(local, IkeIpPort(kLo, charon.ikePort), m.data(), (uint32_t)m.size());
    }
    std::map<std::string, std::string> ref;
};

// The peer asks (REQUEST with LSP.Body); our management side answers with
// LSP.Code in the REPLY and opens a SET with LSP.Body, which the next
// exchange sends under a message ID of its own once the first has ended;
// the peer's ACK ends that one, and the management side reads it.
TEST_F(Management1, RequestAnsweredAndASecondMessageChained) {
    LogCapture logs(3);
    ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret, charon.port()));
    run(false);
    ASSERT_NE(nullptr, ours);
    ASSERT_EQ(0xF7, ours->getState()) << ::testing::PrintToString(logs.lines());
    ASSERT_EQ(6u, wire.size());
    ref = reference("sha256", 16, 16);
    {
        basekit::ObjectLevelLockable::Lock lock(*ours);
        ours->vids |= ikeVidBit(IKE_VID_MRV);  // a peer of the product family
    }
    std::vector<unsigned> types;
    std::string asked;
    host().pmp = [&](IkeQueryProcessPmp& q) {
        types.push_back(q.numParams(IKE_QP_CFG_TYPE));
        if (types.back() == IKE1_ATTR_REQUEST) {
            ASSERT_EQ(1u, q.numParams(IKE_QP_CFG_ATTRIBUTES));
            const auto* e = static_cast<const IkeAttrList::Entry*>(q.getParam(IKE_QP_CFG_ATTRIBUTES, 0));
            ASSERT_NE(nullptr, e);
            asked.assign((const char*)e->value, e->length);
            const uint8_t code[2] = {0, 7};
            EXPECT_TRUE(q.addParam(IKE_QP_CFG_ATTRIBUTES, 5, code, 2));  // LSP.Code, into the REPLY
            const uint8_t set = IKE1_ATTR_SET;
            EXPECT_TRUE(q.setParam(IKE_QP_CFG_TYPE, &set));
            EXPECT_FALSE(q.setParam(IKE_QP_CFG_TYPE, &set)) << "one second message";
            EXPECT_TRUE(q.addParam(IKE_QP_CFG_ATTRIBUTES, 1, (const uint8_t*)"policy", 6));  // into the SET
        }
        q.done(0, 0);
    };

    const Bytes mid1 = {0x11, 0x22, 0x33, 0x44};
    const Bytes request = craft(
        mid1,
        [] {
            Bytes b = {IKE1_ATTR_REQUEST, 0, 0x12, 0x34};
            return cat(b, lspAttr(30000, "get"));
        }(),
        ivFor(mid1));
    deliver(request);
    EXPECT_EQ("get", asked);
    std::vector<Bytes> sent = ours_();
    ASSERT_EQ(2u, sent.size()) << ::testing::PrintToString(logs.lines());

    // The REPLY: the request's identifier, LSP.Code; IV the request's last block.
    const Bytes reply = open(sent[0], Bytes(request.end() - 16, request.end()));
    ASSERT_FALSE(reply.empty()) << "HASH(2) holds";
    EXPECT_EQ(IKE1_ATTR_REPLY, reply[0]);
    EXPECT_EQ(0x1234, ikeGet16(&reply[2]));
    EXPECT_EQ((Bytes{0x75, 0x34, 0, 2, 0, 7}), Bytes(reply.begin() + 4, reply.end())) << "LSP.Code";

    // The SET: a message ID of its own, its own identifier, LSP.Body.
    const Bytes mid2(sent[1].begin() + 20, sent[1].begin() + 24);
    EXPECT_NE(mid1, mid2);
    EXPECT_EQ(0, memcmp(sent[1].data(), wire[1].data(), 16)) << "the SA's cookies";
    const Bytes set = open(sent[1], ivFor(mid2));
    ASSERT_FALSE(set.empty()) << "HASH(1) holds";
    EXPECT_EQ(IKE1_ATTR_SET, set[0]);
    const uint16_t identifier = ikeGet16(&set[2]);
    EXPECT_NE(0, identifier);
    EXPECT_EQ(lspAttr(30000, "policy"), Bytes(set.begin() + 4, set.end()));

    // The peer acknowledges; IV the SET's last block. The same under
    // another exchange type first: refused, the exchange waits on.
    Bytes ack = {IKE1_ATTR_ACK, 0, 0, 0};
    ikePut16(&ack[2], identifier);
    deliver(craft(mid2, ack, Bytes(sent[1].end() - 16, sent[1].end()), 5));
    EXPECT_EQ(1u, types.size()) << "not taken";
    EXPECT_TRUE(logs.has("INVALID-EXCHANGE-TYPE")) << ::testing::PrintToString(logs.lines());
    deliver(craft(mid2, ack, Bytes(sent[1].end() - 16, sent[1].end())));
    EXPECT_EQ((std::vector<unsigned>{IKE1_ATTR_REQUEST, IKE1_ATTR_ACK}), types);
    EXPECT_EQ(2u, ours_().size()) << "nothing more to send";
    const std::string text = ::testing::PrintToString(logs.lines());
    EXPECT_NE(std::string::npos, text.find("Exchange completed (Initiator, Transaction)")) << text;
    EXPECT_EQ(std::string::npos, text.find("Exchange failed")) << text;
    EXPECT_FALSE(ours->dead());
}

// Requests our side cannot answer: user authentication (this side forms no
// XAUTH values) and management without a management side. Neither gets a
// reply; the SA stays.
TEST_F(Management1, UnanswerableRequests) {
    LogCapture logs(3);
    ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret, charon.port()));
    run(false);
    ASSERT_NE(nullptr, ours);
    ASSERT_EQ(0xF7, ours->getState()) << ::testing::PrintToString(logs.lines());
    ref = reference("sha256", 16, 16);
    {
        basekit::ObjectLevelLockable::Lock lock(*ours);
        ours->vids |= ikeVidBit(IKE_VID_XAUTH) | ikeVidBit(IKE_VID_MRV);
    }
    const struct Case {
        const char* name;
        Bytes attribute;
        const char* reason;
    } cases[] = {
        {"user authentication", {0xC0, 0x88, 0, 0}, "Internal error (CFG, 801, 00000002)"},  // XAUTH.Type 0
        {"management, no management side", lspAttr(30000, "get"), "Internal error (QUERY, PROCESS_PMP, -1)"},
    };
    uint8_t m = 0x50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = ours_().size();
        const Bytes mid = {0x21, 0x43, 0x65, ++m};
        Bytes body = {IKE1_ATTR_REQUEST, 0, 0, 9};
        deliver(craft(mid, cat(body, c.attribute), ivFor(mid)));
        EXPECT_EQ(before, ours_().size()) << "no reply";
        std::string text;
        for (const std::string& l : logs.lines()) text += l + "\n";
        EXPECT_NE(std::string::npos, text.find("Exchange failed (Responder, Transaction)")) << text;
        EXPECT_NE(std::string::npos, text.find(c.reason)) << text;
        EXPECT_FALSE(ours->dead());
    }
}

}  // namespace
