// The IKEv1 Attribute payload: its structure check and dump, the reading of
// attributes (table, vendor-bound types, lengths, one class per payload)
// and the type, role and identifier rules of a received payload.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "ike/ike1_attr.h"
#include "ike/ike1_informational.h"
#include "ike/ike1_notify.h"
#include "ike/ike_vid.h"
#include "quick_mode1_sa_fixture.h"

using namespace ikt;

namespace {

// The top bit of the type marks a value held in the attribute itself: the last two bytes are the
// value, with no length. Type 16520 (0x4088) therefore goes out as 0xC088.
Bytes shortAttr(uint16_t type, uint16_t value) {
    Bytes b(4);
    ikePut16(b.data(), (uint16_t)(type | 0x8000));
    ikePut16(b.data() + 2, value);
    return b;
}
// The second 16 bits count the value alone, without this 4-byte head: type 1 with kAddr becomes 00
// 01 00 04 0A 01 02 03, eight bytes. An empty value leaves just the head with length 0.
Bytes longAttr(uint16_t type, const Bytes& value) {
    Bytes b(4);
    ikePut16(b.data(), type);
    ikePut16(b.data() + 2, (uint16_t)value.size());
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
// The payload body after the generic header: type, reserved, identifier,
// the attributes.
Bytes attrBody(uint8_t type, uint16_t identifier, std::initializer_list<Bytes> attrs) {
    // The four bytes start as zero, so the reserved byte at index 1 stays 0 without being written.
    Bytes b(4);
    b[0] = type;
    ikePut16(b.data() + 2, identifier);
    for (const Bytes& a : attrs) b.insert(b.end(), a.begin(), a.end());
    return b;
}
const Bytes kAddr = {10, 1, 2, 3};

// A transaction message of the SA's with one Attribute payload.
struct Rcvd : Message {
    explicit Rcvd(const Bytes& body) : Message(make(body)) { (void)checkHeader(); }
    static Bytes make(const Bytes& body) {
        Builder b(0x10, 6, 0, 0x01020304);
        b.payload(IKE1_PLD_ATTR, body);
        return b.done();
    }
    // The fixed IKE header takes 28 bytes, so the first payload's generic header starts there. The
    // view points into this message's own bytes, so the message has to outlive it.
    IkePayload pld() const { return IkePayload(bytes() + 28); }
};

// An exchange whose role the test picks. The flag is set or cleared explicitly, so the role does
// not depend on what the base constructor left there.
struct Tx : Ike1ExchangeIX {
    Tx(IkeSa* sa, bool responder) : Ike1ExchangeIX(nullptr, sa) {
        if (responder)
            flags |= IKE_XF_RESPONDER;
        else
            flags &= ~IKE_XF_RESPONDER;
    }
};

struct Attr1 : Phase1Done {
    void SetUp() override {
        // The base set-up has to run first, since sa is dereferenced below.
        Phase1Done::SetUp();
        ike1SetAttrHandlers();
        sa->logger.level = 2;
        ikeLogger->level = 3;
    }
    std::vector<std::string> ignored;
    Ike1AttrRead reader() {
        Ike1AttrRead r;
        // The callback captures nothing and reaches the fixture's list through this pointer.
        // Reasons pile up over several reads until a test clears the list.
        r.context = &ignored;
        r.ignored = [](void* c, const char* name, const char* why) {
            static_cast<std::vector<std::string>*>(c)->push_back(std::string(name) + ": " + why);
        };
        return r;
    }
    // Steps over the 4-byte body head and calls the attribute reader directly, without a message
    // or an exchange, so the type, role and identifier rules play no part. The body must hold at
    // least those four bytes, or the unsigned subtraction wraps.
    bool read(const Bytes& body, uint32_t vids, IkeAttrList& list) {
        return ike1ReadAttributes(body.data() + 4, (uint32_t)body.size() - 4, vids, list, reader());
    }
};

TEST_F(Attr1, StructureCheckAndDump) {
    const Bytes ok = attrBody(IKE1_ATTR_REPLY, 0x1234, {longAttr(1, kAddr), shortAttr(16520, 0)});
    Rcvd m(ok);
    EXPECT_TRUE(checkPldATTR(&m, m.pld()));
    IkeLogBuffer out(3);
    printPldATTR(m.pld(), out, 0, nullptr);
    const std::string text = out.c_str();
    // Position 0 means the dump begins with this text. The identifier is printed in decimal:
    // 0x1234 is 4660.
    EXPECT_EQ(0u, text.find("(RERLY:4660){IP4.Address")) << text;
    EXPECT_EQ('}', text.back()) << text;
    Bytes broken = attrBody(IKE1_ATTR_REQUEST, 1, {longAttr(1, kAddr)});
    // The byte goes before the message is built, so the attribute still tells 4 value bytes while
    // the body ends after 3.
    broken.pop_back();
    Rcvd bad(broken);
    EXPECT_FALSE(checkPldATTR(&bad, bad.pld())) << "an attribute past the payload";
    Bytes odd = attrBody(IKE1_ATTR_REQUEST, 1, {shortAttr(1, 0)});
    // One stray byte is less than the 4-byte head of a further attribute, so it can't be read as
    // one.
    odd.push_back(0);
    Rcvd tail(odd);
    EXPECT_FALSE(checkPldATTR(&tail, tail.pld())) << "bytes after the last attribute";
}

// Wrong lengths and unsupported types are skipped with the reason; a
// zero-length value asks for the attribute.
TEST_F(Attr1, ReadSkipsWhatItCannotTake) {
    IkeAttrList list;
    // Of the six, the 6-byte address, type 8 and type 200 are skipped. The empty type 1, type 2
    // and type 13 are kept, in that order, which gives the three entries below.
    const Bytes body = attrBody(IKE1_ATTR_REQUEST, 1,
                                {longAttr(1, Bytes(6, 1)), longAttr(1, {}), longAttr(2, kAddr), longAttr(8, Bytes(16)),
                                 longAttr(200, {1}), longAttr(13, Bytes(8, 0xFF))});
    ASSERT_TRUE(read(body, 0, list));
    EXPECT_EQ(IKE_CFG_NETWORK, list.group);
    ASSERT_EQ(3u, list.entries.size());
    EXPECT_EQ(1, list.entries[0].index);
    EXPECT_EQ(0, list.entries[0].length) << "a request";
    EXPECT_EQ(2, list.entries[1].index);
    EXPECT_EQ(0, memcmp(list.entries[1].value, kAddr.data(), 4));
    // The index is not the wire type: type 13 is entry 7, though types 1 and 2 happen to match
    // theirs.
    EXPECT_EQ(7, list.entries[2].index);
    const std::vector<std::string> want = {"IP4.Address: invalid data length (6, expected 4)",
                                           "IP6.Address: unsupported", "<200>: unsupported"};
    // Comparing the whole list also proves the order of the reports and that nothing else was
    // skipped.
    EXPECT_EQ(want, ignored);
}

// XAUTH types need the XAUTH vendor ID, JK.Cookie PMPv2; the LSP types
// PMPv2 or MRV.
TEST_F(Attr1, VendorBoundTypes) {
    {
        IkeAttrList list;
        // A type the peer's vendor IDs do not allow is skipped, not refused: the read succeeds
        // with an empty list.
        ASSERT_TRUE(read(attrBody(IKE1_ATTR_REQUEST, 1, {shortAttr(16520, 0)}), 0, list));
        EXPECT_TRUE(list.entries.empty());
        IkeAttrList with;
        ASSERT_TRUE(read(attrBody(IKE1_ATTR_REQUEST, 1, {shortAttr(16520, 0)}), ikeVidBit(IKE_VID_XAUTH), with));
        EXPECT_EQ(IKE_CFG_XAUTH, with.group);
        EXPECT_EQ(1u, with.entries.size());
    }
    // Reasons reported by the reads above would otherwise break the exact comparison at the end.
    ignored.clear();
    IkeAttrList list;
    ASSERT_TRUE(read(attrBody(IKE1_ATTR_REQUEST, 1, {longAttr(30000, {1, 2}), longAttr(29998, {3})}),
                     ikeVidBit(IKE_VID_MRV), list));
    EXPECT_EQ(IKE_CFG_PMP, list.group);
    ASSERT_EQ(1u, list.entries.size());
    EXPECT_EQ(1, list.entries[0].index) << "LSP.Body";
    EXPECT_EQ(std::vector<std::string>{"JK.Cookie: unsupported"}, ignored);
}

TEST_F(Attr1, OneClassPerPayload) {
    IkeAttrList list;
    // The XAUTH bit is given so that type 16527 is a supported type; the read then fails for the
    // second class and not for a missing vendor ID.
    EXPECT_FALSE(
        read(attrBody(IKE1_ATTR_SET, 1, {longAttr(1, kAddr), shortAttr(16527, 1)}), ikeVidBit(IKE_VID_XAUTH), list));
    EXPECT_EQ(IKE_CFG_NETWORK, list.group);
    // The entry read before the clash stays in the list, so a false result does not mean an empty
    // list.
    EXPECT_EQ(1u, list.entries.size());
}

// REQUEST and SET only to the responder; REPLY only to the initiator that
// sent a REQUEST with that identifier, unless the peer is a Cisco Unity or
// MRV one; anything else is refused (136/16), the payload still taken.
TEST_F(Attr1, TypeRoleAndIdentifier) {
    // The awaited type and the sent identifier describe our own outstanding request, 0 for none;
    // type and identifier are those of the received payload.
    struct Case {
        const char* name;
        bool responder;
        uint8_t awaited, type;
        uint16_t sent, identifier;
        uint32_t peerVendors;
        bool accepted;
    } cases[] = {
        {"request to the responder", true, 0, IKE1_ATTR_REQUEST, 0, 7, 0, true},
        {"request to the initiator", false, IKE1_ATTR_REQUEST, IKE1_ATTR_REQUEST, 7, 7, 0, false},
        {"reply to our request", false, IKE1_ATTR_REQUEST, IKE1_ATTR_REPLY, 7, 7, 0, true},
        {"reply, other identifier", false, IKE1_ATTR_REQUEST, IKE1_ATTR_REPLY, 7, 8, 0, false},
        {"reply, other identifier, Unity peer", false, IKE1_ATTR_REQUEST, IKE1_ATTR_REPLY, 7, 8, IKE1_VB_CISCO_UNITY,
         true},
        {"reply, other identifier, MRV peer", false, IKE1_ATTR_REQUEST, IKE1_ATTR_REPLY, 7, 8, IKE1_VB_MRV_PEER, true},
        {"reply to the responder", true, 0, IKE1_ATTR_REPLY, 0, 7, 0, false},
        {"ack to our set", false, IKE1_ATTR_SET, IKE1_ATTR_ACK, 9, 9, 0, true},
        {"ack to our request", false, IKE1_ATTR_REQUEST, IKE1_ATTR_ACK, 9, 9, 0, false},
        {"type 5", true, 0, 5, 0, 7, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The SA is shared by all cases, so this is set each time; otherwise the Unity or MRV bit
        // would carry over and excuse the identifier of a later case.
        sa->peerVendors = c.peerVendors;
        Tx x(sa, c.responder);
        IkeAttrList list;
        list.awaitedType = c.awaited;
        list.identifier = c.sent;
        Rcvd m(attrBody(c.type, c.identifier, {longAttr(1, kAddr)}));
        // The result is true for refused payloads too; whether one was accepted shows in the
        // message's error reason.
        EXPECT_TRUE(processAttrPayload(&x, &m, m.pld(), list));
        EXPECT_EQ(c.accepted ? 0u : 136u, m.errorReason());
        if (c.accepted) {
            EXPECT_EQ(c.type, list.receivedType);
            // An accepted answer ends the wait: the initiator's awaited type drops to 0, so the
            // ACK to our SET turns SET into 0. A responder's value is left as it was.
            EXPECT_EQ(c.responder ? c.awaited : 0, list.awaitedType);
            EXPECT_EQ(1u, list.entries.size());
        } else {
            // The rules are applied before any attribute is taken, so a refusal leaves the list
            // untouched.
            EXPECT_TRUE(list.entries.empty());
        }
    }
}

// The first class fixes the exchange's goal; mixing classes is refused.
TEST_F(Attr1, ClassSetsTheGoal) {
    Tx x(sa, true);
    IkeExchangeStub stub;
    stub.sa = sa;
    // The goal is reported to the stub as well as to the SA, so the exchange needs one attached
    // here.
    x.stub = &stub;
    IkeAttrList list;
    Rcvd m(attrBody(IKE1_ATTR_REQUEST, 3, {longAttr(30000, {1})}));
    // Without this bit type 30000 would be skipped as unsupported and no class would be found.
    sa->vids |= ikeVidBit(IKE_VID_MRV);
    sa->goal = IKE_GOAL_GENERIC;  // a management SA from here on
    processAttrPayload(&x, &m, m.pld(), list);
    EXPECT_EQ(0u, m.errorReason());
    EXPECT_EQ(15, stub.goal) << "Get LSP";
    EXPECT_EQ(IKE_GOAL_PMP, sa->goal);
    // The stub is declared after x and so destroyed before it; unhooking it keeps x from holding a
    // dangling pointer.
    x.stub = nullptr;
    Tx y(sa, true);
    IkeAttrList mixed;
    // The MRV bit is still set, so type 30000 is taken and fixes the class; the address after it
    // then belongs to another class and the payload is refused.
    Rcvd n(attrBody(IKE1_ATTR_REQUEST, 3, {longAttr(30000, {1}), longAttr(1, kAddr)}));
    processAttrPayload(&y, &n, n.pld(), mixed);
    EXPECT_EQ(136u, n.errorReason());
}

}  // namespace
