// The IKEv2 Configuration payload (types against roles, attributes by the
// table, classes, the management format behind its vendor ID) and the EAP
// payload's check and dump.
#include <gtest/gtest.h>

#include <algorithm>

#include "ike/ike_in_message.h"
#include "codec_case.h"
#include "ike2/ike2_cfg_eap.h"
#include "ike_fakes.h"

using namespace ikt;

namespace {

// The parts one after the other (sized first: no growing inserts).
Bytes join(const std::vector<Bytes>& parts) {
    size_t n = 0;
    for (const Bytes& p : parts) n += p.size();
    Bytes out(n);
    size_t at = 0;
    for (const Bytes& p : parts)
        for (uint8_t c : p) out[at++] = c;
    return out;
}
Bytes attr(uint16_t type, const Bytes& value) {
    // Type and length are big-endian and the length counts the value alone: attr(1, {10, 9, 0, 7})
    // gives 0 1 0 4 10 9 0 7.
    return join({{(uint8_t)(type >> 8), (uint8_t)type, (uint8_t)(value.size() >> 8), (uint8_t)value.size()}, value});
}
// The length includes these 4 bytes, so a body of 4 gives 8. It is kept in 16 bits, which limits a
// body to 65531 bytes.
Bytes header(size_t bodySize) { return {0, 0, (uint8_t)((bodySize + 4) >> 8), (uint8_t)(bodySize + 4)}; }
Bytes cp(uint8_t type, const std::vector<Bytes>& attrs) {
    // The type and three reserved bytes come first, so attributes start at offset 8 of the
    // finished payload.
    const Bytes body = join({{type, 0, 0, 0}, join(attrs)});
    return join({header(body.size()), body});
}
// The message's own length field is left as given, so a test can make it disagree with the
// payload's.
Bytes eap(const Bytes& message) { return join({header(message.size()), message}); }

struct Cfg : CodecCase {};

}  // namespace

// A responder takes REQUEST and SET. An initiator takes only the answer to what it sent: REPLY to
// a REQUEST, ACK to a SET.
TEST_F(Cfg, TypesAgainstRoles) {
    struct Case {
        const char* name;
        uint8_t type;
        bool responder;
        // The type of the own payload still waiting for its answer, 0 for none.
        uint8_t awaited;
        bool ok;
    } cases[] = {
        {"REQUEST to the responder", IKE2_CFG_REQUEST, true, 0, true},
        {"SET to the responder", IKE2_CFG_SET, true, 0, true},
        {"REQUEST to the initiator", IKE2_CFG_REQUEST, false, 0, false},
        {"REPLY without a REQUEST", IKE2_CFG_REPLY, false, 0, false},
        {"REPLY after a REQUEST", IKE2_CFG_REPLY, false, IKE2_CFG_REQUEST, true},
        {"ACK after a REQUEST", IKE2_CFG_ACK, false, IKE2_CFG_REQUEST, false},
        {"ACK after a SET", IKE2_CFG_ACK, false, IKE2_CFG_SET, true},
        {"REPLY to the responder", IKE2_CFG_REPLY, true, IKE2_CFG_REQUEST, false},
        {"type 5", 5, true, 0, false},
    };
    for (const Case& c : cases) {
        // One empty attribute that is valid in itself, so only type, role and awaited type decide
        // the result.
        const Bytes p = cp(c.type, {attr(1, {})});
        Message m(Bytes(28, 0));
        IkeAttrList list;
        list.awaitedType = c.awaited;
        EXPECT_EQ(ike2ProcCfg(&m, IkePayload(p.data()), c.responder, 0, list, IkeLogger::lid, 0), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(list.receivedType, c.type) << c.name;
            EXPECT_EQ(list.entries.size(), 1u) << c.name;
            if (!c.responder) {
                // An accepted answer uses up the wait, so a second REPLY would meet the same state
                // as the row without a REQUEST and be refused.
                EXPECT_EQ(list.awaitedType, 0) << c.name;
            }
        } else {
            EXPECT_EQ(m.errorReason(), 136u) << c.name;
            EXPECT_EQ(m.errorNotify(), 16) << c.name;
        }
    }
}

TEST_F(Cfg, AttributesByTheTable) {
    // Attributes 1, 3 and 7 are good. Attribute 8 has a proper length but is not supported, and
    // attribute 2 carries 6 bytes where 4 are expected.
    const Bytes p =
        cp(IKE2_CFG_REPLY, {attr(1, {10, 9, 0, 7}), attr(8, Bytes(17, 0)), attr(2, {255, 255, 255, 0, 0, 0}),
                            attr(3, {10, 0, 0, 53}), attr(7, {'v', '1'})});
    Message m(Bytes(28, 0));
    // The structure check takes all five, since each length agrees with the bytes held. Whether an
    // attribute is known and its value has the right size is decided later, by ike2ProcCfg, which
    // skips it without refusing the payload.
    ASSERT_TRUE(checkPldCFG(&m, IkePayload(p.data())));
    IkeAttrList list;
    list.awaitedType = IKE2_CFG_REQUEST;
    LogCapture capture;
    ASSERT_TRUE(ike2ProcCfg(&m, IkePayload(p.data()), false, 0, list, IkeLogger::lid, 2));
    ASSERT_EQ(list.entries.size(), 3u) << "IP6.Address and the 6-byte netmask skipped";
    EXPECT_EQ(list.entries[0].index, 1);
    EXPECT_EQ(Bytes(list.entries[0].value, list.entries[0].value + 4), (Bytes{10, 9, 0, 7}));
    EXPECT_EQ(list.entries[1].index, 3);
    // The index is not always the attribute's number on the wire: attribute 7 is listed as 4095.
    EXPECT_EQ(list.entries[2].index, 4095);
    EXPECT_EQ(list.group, 1);
    EXPECT_TRUE(capture.has("Attribute IP6.Address ignored: unsupported"));
    EXPECT_TRUE(capture.has("Attribute IP4.Netmask ignored: invalid data length (6, expected 4)"));
    {
        const std::vector<unsigned> ids = capture.ids();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), (unsigned)LOG_MSG_IKE_ATTRIBUTE_IGNORED), 2)
            << "event 72 for each";
    }
    // A 6-byte IP4.Address is skipped alike; the attributes beside it are kept.
    const Bytes wide = cp(IKE2_CFG_REPLY, {attr(1, {10, 9, 0, 7, 0, 0}), attr(3, {10, 0, 0, 53})});
    IkeAttrList one;
    one.awaitedType = IKE2_CFG_REQUEST;
    ASSERT_TRUE(ike2ProcCfg(&m, IkePayload(wide.data()), false, 0, one, IkeLogger::lid, 2));
    ASSERT_EQ(one.entries.size(), 1u);
    EXPECT_EQ(one.entries[0].index, 3);
    EXPECT_TRUE(capture.has("Attribute IP4.Address ignored: invalid data length (6, expected 4)"));

    // The management attributes count only with the PMPv2 vendor ID; classes do not mix.
    const Bytes pmp = cp(IKE2_CFG_REQUEST, {attr(29999, {0, 2})});
    IkeAttrList without, with;
    // Without the vendor ID the attribute is dropped and the payload still succeeds, so callers
    // must expect an empty list after success.
    EXPECT_TRUE(ike2ProcCfg(&m, IkePayload(pmp.data()), true, 0, without, IkeLogger::lid, 0));
    EXPECT_TRUE(without.entries.empty());
    EXPECT_TRUE(ike2ProcCfg(&m, IkePayload(pmp.data()), true, IKE2_VB_PMP2, with, IkeLogger::lid, 0));
    ASSERT_EQ(with.entries.size(), 1u);
    EXPECT_EQ(with.group, 3);
    const Bytes mixed = cp(IKE2_CFG_REQUEST, {attr(29999, {0, 2}), attr(1, {})});
    IkeAttrList both;
    // A fresh message, so the reason checked below can only come from this call.
    Message bad(Bytes(28, 0));
    EXPECT_FALSE(ike2ProcCfg(&bad, IkePayload(mixed.data()), true, IKE2_VB_PMP2, both, IkeLogger::lid, 0));
    EXPECT_EQ(bad.errorReason(), 136u);
}

TEST_F(Cfg, StructureAndRendering) {
    // 2-byte attributes only from a peer with the PMPv2 vendor ID.
    const Bytes shortForm = cp(IKE2_CFG_SET, {Bytes{0xF5, 0x33, 0x00, 0x01}});
    Message plain(Bytes(28, 0)), pmp(Bytes(28, 0));
    // Must be set before the check, which looks at the message to learn whether the short form is
    // allowed.
    pmp.condVids = IKE2_VB_PMP2;
    EXPECT_FALSE(checkPldCFG(&plain, IkePayload(shortForm.data())));
    EXPECT_TRUE(checkPldCFG(&pmp, IkePayload(shortForm.data())));
    Bytes overrun = cp(IKE2_CFG_REQUEST, {attr(1, {1, 2, 3, 4})});
    // Offset 11 is the low byte of the attribute's length. Raised from 4 to 5, it makes the value
    // end at 17 in a payload of 16.
    overrun[8 + 3] = 5;
    EXPECT_FALSE(checkPldCFG(&plain, IkePayload(overrun.data())));
    // The length is honest, but one byte short of the 8 that the generic header and the type with
    // its reserved bytes take up.
    const Bytes seven = {0, 0, 0, 7, 1, 0, 0};
    EXPECT_FALSE(checkPldCFG(&plain, IkePayload(seven.data())));

    IkeLogBuffer out(1);
    const Bytes p = cp(IKE2_CFG_REQUEST, {attr(1, {}), attr(3, {})});
    printPldCFG(IkePayload(p.data()), out, 0, nullptr);
    // rfind from position 0 finds only a match at the very start, so this tests the prefix.
    EXPECT_EQ(out.text().rfind("(REQUEST){", 0), 0u) << out.text();
    EXPECT_EQ(out.text().back(), '}');
    EXPECT_NE(out.text().find(", "), std::string::npos) << out.text();
}

TEST(Eap2, CheckAndDump) {
    const Bytes success = eap({3, 7, 0, 4});
    EXPECT_TRUE(checkPldEAP(nullptr, IkePayload(success.data())));
    // The EAP length says 5 while the payload carries 4 bytes; the two must agree exactly.
    const Bytes mismatch = eap({3, 7, 0, 5});
    EXPECT_FALSE(checkPldEAP(nullptr, IkePayload(mismatch.data())));
    const Bytes tooShort = eap({3, 7});
    EXPECT_FALSE(checkPldEAP(nullptr, IkePayload(tooShort.data())));
    // The dump reads code:identifier[length], then the type and its data. Numbers without a name
    // are printed as they are: code 9, type 200 and method 99 in the Nak. For Identity the length
    // 10 is 4 header bytes, 1 type byte and the 5 letters of alice.
    struct Case {
        Bytes message;
        const char* text;
    } cases[] = {
        {{3, 7, 0, 4}, "{Success:7[4]}"},
        {{2, 1, 0, 10, 1, 'a', 'l', 'i', 'c', 'e'}, "{Response:1[10] Identity=alice}"},
        {{2, 2, 0, 8, 3, 26, 29, 99}, "{Response:2[8] Nak=MS-EAP,MSCHAPv2,99}"},
        {{1, 3, 0, 6, 26, 1}, "{Request:3[6] MS-EAP=Challenge}"},
        {{9, 4, 0, 5, 200}, "{9:4[5] 200}"},
    };
    for (const Case& c : cases) {
        const Bytes p = eap(c.message);
        // The dump is only tried on payloads that pass the check, so a failure ends the test
        // before printing.
        ASSERT_TRUE(checkPldEAP(nullptr, IkePayload(p.data())));
        IkeLogBuffer out(1);
        printPldEAP(IkePayload(p.data()), out, 0, nullptr);
        EXPECT_EQ(out.text(), c.text);
    }
}
