// The IKEv2 Traffic Selector payloads: structure check, receipt into the
// peer set, forming the own side, the initiator's checks of an answer, the
// rendering, and tshark's decoding of what is formed.
#include <gtest/gtest.h>

#include "ike/ike_in_message.h"
#include "ike2/ike2_ts.h"
#include "ike_fakes.h"
#include "kt/support.h"
#include "v2_support.h"

using namespace ikt;

namespace {

// Builds one IPv4 selector of 16 bytes: type, protocol, length, both ports and both addresses in
// network order. The length always says 16, whatever type is passed, so a test can give an unknown
// type an intact size.
Bytes sel(uint8_t protocol, uint16_t from, uint16_t to, uint32_t start, uint32_t end, uint8_t type = 7) {
    Bytes b = {type, protocol, 0, 16, (uint8_t)(from >> 8), (uint8_t)from, (uint8_t)(to >> 8), (uint8_t)to};
    for (uint32_t a : {start, end})
        for (int sh = 24; sh >= 0; sh -= 8) b.push_back((uint8_t)(a >> sh));
    return b;
}
// An IPv6 selector of 40 bytes, 8 fixed ones and two 16-byte addresses. Both addresses are the
// same, since the tests need only its size and type.
Bytes sel6() {
    Bytes b = {8, 0, 0, 40, 0, 0, 0xFF, 0xFF};
    b.insert(b.end(), 32, 0x20);
    return b;
}
// Puts the 8-byte payload header before the selectors, with the total length in bytes 2 and 3 and
// the count in byte 4. One IPv4 selector gives length 24 and count 1. Both fields are right here;
// tests that need a lie overwrite them afterwards.
Bytes ts(const std::vector<Bytes>& sels) {
    size_t n = 8;
    for (const Bytes& s : sels) n += s.size();
    Bytes b(n, 0);
    b[2] = (uint8_t)(n >> 8);
    b[3] = (uint8_t)n;
    b[4] = (uint8_t)sels.size();
    size_t at = 8;
    for (const Bytes& s : sels)
        for (uint8_t c : s) b[at++] = c;
    return b;
}
// Leaves second unset, as a single address has no end. The ports default to 0-0, unlike range,
// which defaults to 0-65535.
IkeSingleTrSel one(uint32_t a, uint8_t protocol = 0, uint16_t from = 0, uint16_t to = 0) {
    IkeSingleTrSel s;
    s.kind = IkeSingleTrSel::SINGLE;
    s.first = a;
    s.protocol = protocol;
    s.portFrom = from;
    s.portTo = to;
    return s;
}
IkeSingleTrSel range(uint32_t a, uint32_t b, uint8_t protocol = 0, uint16_t from = 0, uint16_t to = 65535) {
    IkeSingleTrSel s = one(a, protocol, from, to);
    s.kind = IkeSingleTrSel::RANGE;
    s.second = b;
    return s;
}
std::string render(const Bytes& p) {
    IkeLogBuffer out(1);
    printPldTS(IkePayload(p.data()), out, 0, nullptr);
    return out.text();
}

constexpr uint32_t kNet10 = 0x0A000000;

}  // namespace

TEST(Ts2, StructureCheck) {
    // The check works without a message to record errors in. The temporary vector lives until the
    // end of the full expression, so the raw pointer stays valid during the call.
    EXPECT_TRUE(checkPldTS(nullptr, IkePayload(ts({sel(0, 0, 65535, 1, 2)}).data())));
    EXPECT_TRUE(checkPldTS(nullptr, IkePayload(ts({sel(0, 0, 65535, 1, 2), sel6()}).data())));
    // A payload that is just its header, with no selector, is refused.
    const Bytes empty = ts({});
    EXPECT_EQ(empty.size(), 8u);
    EXPECT_FALSE(checkPldTS(nullptr, IkePayload(empty.data())));
    Bytes overCount = ts({sel(0, 0, 65535, 1, 2)});
    // The count promises two selectors, but the 24-byte payload has room for one after its header.
    overCount[4] = 2;
    EXPECT_FALSE(checkPldTS(nullptr, IkePayload(overCount.data())));
    Bytes shortSel = ts({sel(0, 0, 65535, 1, 2)});
    shortSel[8 + 3] = 12;  // the selectors no longer fill the payload
    EXPECT_FALSE(checkPldTS(nullptr, IkePayload(shortSel.data())));
    Bytes tiny = ts({sel(0, 0, 65535, 1, 2)});
    // A length of 3 does not even cover the selector's own type, protocol and length fields, which
    // take 4 bytes.
    tiny[8 + 3] = 3;
    EXPECT_FALSE(checkPldTS(nullptr, IkePayload(tiny.data())));
}

TEST(Ts2, ReceivedSelectors) {
    {
        // Index 1 receives the selectors: the first goes to first[1], later ones to further[1].
        // Equal start and end addresses become a SINGLE, different ones a RANGE.
        const Bytes p = ts({sel(0, 0, 65535, kNet10 | 1, kNet10 | 1), sel(0, 0, 65535, kNet10, kNet10 | 255), sel6()});
        Message m(Bytes(28, 0));
        IkeTrSel peer;
        ASSERT_TRUE(ike2ProcTs(&m, IkePayload(p.data()), 1, peer));
        EXPECT_EQ(peer.first[1].kind, IkeSingleTrSel::SINGLE);
        EXPECT_EQ(peer.first[1].first, kNet10 | 1);
        EXPECT_EQ(peer.first[1].protocol, 0);
        ASSERT_EQ(peer.further[1].size(), 1u) << "the IPv6 selector is skipped";
        EXPECT_EQ(peer.further[1].at(0).kind, IkeSingleTrSel::RANGE);
        EXPECT_EQ(peer.further[1].at(0).second, kNet10 | 255);
        // The other side's index must stay untouched, since each call fills just the one it is
        // given.
        EXPECT_EQ(peer.first[0].kind, IkeSingleTrSel::NONE);
    }
    // Each of these payloads is sound in structure, which the loop asserts first, so the refusal
    // and its reason come from reading the selectors.
    struct Case {
        const char* name;
        Bytes payload;
        uint32_t reason;
        uint16_t notify;
    } cases[] = {
        {"IPv6 only", ts({sel6()}), 150, 38},
        {"protocol 50 with ports 1-2", ts({sel(50, 1, 2, 1, 2)}), 153, 38},
        {"type 9", ts({sel(0, 0, 65535, 1, 2, 9)}), 151, 38},
        {"type 7 of 40 bytes", ts({[] {
             // The length stays 40 while the type now says IPv4, whose selectors are 16 bytes
             // long.
             Bytes s = sel6();
             s[0] = 7;
             return s;
         }()}),
         127, 16},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(checkPldTS(nullptr, IkePayload(c.payload.data()))) << c.name;
        Message m(Bytes(28, 0));
        IkeTrSel peer;
        EXPECT_FALSE(ike2ProcTs(&m, IkePayload(c.payload.data()), 0, peer)) << c.name;
        EXPECT_EQ(m.errorReason(), c.reason) << c.name;
        EXPECT_EQ(m.errorNotify(), c.notify) << c.name;
    }
    // UDP 500-500 comes back formed unchanged.
    const Bytes udp = ts({sel(17, 500, 500, kNet10 | 1, kNet10 | 9)});
    Message m(Bytes(28, 0));
    IkeTrSel peer;
    ASSERT_TRUE(ike2ProcTs(&m, IkePayload(udp.data()), 0, peer));
    EXPECT_EQ(peer.first[0].portFrom, 500);
    Bytes body;
    uint32_t value = 0;
    ASSERT_EQ(ike2FormTsBody(peer, 0, body, &value), 0u);
    // The formed body starts at the selector count, without the 4-byte generic payload header, so
    // the comparison skips those bytes of the received payload.
    EXPECT_EQ(body, Bytes(udp.begin() + 4, udp.end()));
}

TEST(Ts2, FormingTheOwnSide) {
    IkeTrSel own;
    IkeSingleTrSel subnet;
    subnet.kind = IkeSingleTrSel::SUBNET;
    subnet.first = 0xC0A80100;
    subnet.second = 0xFFFFFF00;
    own.first[0] = subnet;
    // For ICMP the port fields carry the type in the high byte and the code in the low one, so
    // 0x0800 is type 8, code 0.
    own.further[0].push_back(one(kNet10 | 5, 1, 0x0800, 0x0800));
    // Belongs to the other side; the expected body below shows that forming index 0 leaves it out.
    own.first[1] = range(kNet10, kNet10 | 255, 6, 80, 80);
    Bytes body;
    uint32_t value = 0;
    ASSERT_EQ(ike2FormTsBody(own, 0, body, &value), 0u);
    // A count of two followed by three reserved zero bytes, then the selectors with first ahead of
    // further.
    Bytes expect = {2, 0, 0, 0};
    for (const Bytes& s : {sel(0, 0, 65535, 0xC0A80100, 0xC0A801FF), sel(1, 0x0800, 0x0800, kNet10 | 5, kNet10 | 5)})
        expect.insert(expect.end(), s.begin(), s.end());
    EXPECT_EQ(body, expect);

    // A selector whose kind was never set cannot be formed. The result packs two numbers, 82 in
    // the upper 16 bits and the specific reason in the lower.
    IkeTrSel bad;
    bad.first[1].protocol = 0;  // kind 0
    body.clear();
    EXPECT_EQ(ike2FormTsBody(bad, 1, body, &value), 82u << 16 | 703);
    // The same protocol and ports that ike2ProcTs refuses on receipt are refused when forming too.
    bad.first[0] = one(1, 50, 1, 2);
    EXPECT_EQ(ike2FormTsBody(bad, 0, body, &value), 82u << 16 | 708);
    // One first selector and 255 further ones make 256, one more than the single count byte can
    // hold; value reports that total.
    IkeTrSel many;
    many.first[0] = one(1);
    for (int i = 0; i < 255; ++i) many.further[0].push_back(one(2));
    EXPECT_EQ(ike2FormTsBody(many, 0, body, &value), 82u << 16 | 710);
    EXPECT_EQ(value, 256u);
}

// An answer may narrow what was proposed but not widen it, and it must still cover the packet that
// started the negotiation.
TEST(Ts2, InitiatorChecksTheAnswer) {
    IkeTrSel own;
    own.first[0] = range(kNet10, kNet10 | 255);
    own.first[1] = range(0x0A010000, 0x0A0100FF);
    {
        IkeTrSel widened;
        widened.first[0] = range(kNet10, kNet10 | 0x1FF);
        widened.first[1] = own.first[1];
        Message m(Bytes(28, 0));
        EXPECT_FALSE(ike2CheckTsAnswer(&m, own, widened, false, 0, 0));
        EXPECT_EQ(m.errorReason(), 148u);
        IkeTrSel narrowed;
        narrowed.first[0] = range(kNet10, kNet10 | 15);
        narrowed.first[1] = own.first[1];
        Message ok(Bytes(28, 0));
        EXPECT_TRUE(ike2CheckTsAnswer(&ok, own, narrowed, false, 0, 0));
    }
    {
        // The initial packet TCP 10.0.0.5:80 -> 10.1.0.7:80 leads the proposal.
        IkeTrSel initial;
        initial.first[0] = one(kNet10 | 5, 6, 80, 80);
        initial.first[1] = one(0x0A010007, 6, 80, 80);
        initial.further[0].push_back(range(kNet10, kNet10 | 255, 6, 0, 65535));
        initial.further[1].push_back(range(0x0A010000, 0x0A0100FF, 6, 0, 65535));
        IkeTrSel missing;
        missing.first[0] = range(kNet10 | 16, kNet10 | 31, 6, 0, 65535);
        missing.first[1] = range(0x0A010000, 0x0A0100FF, 6, 0, 65535);
        Message m(Bytes(28, 0));
        EXPECT_FALSE(ike2CheckTsAnswer(&m, initial, missing, false, 0, 0));
        EXPECT_EQ(m.errorReason(), 149u);
        // With port 0 for TCP the first selectors name no packet: no check.
        initial.first[0].portFrom = initial.first[0].portTo = 0;
        initial.first[1].portFrom = initial.first[1].portTo = 0;
        // The check takes the answer by reference and can rewrite it, as the transport case below
        // shows, so it is given a copy.
        IkeTrSel again = missing;
        Message ok(Bytes(28, 0));
        EXPECT_TRUE(ike2CheckTsAnswer(&ok, initial, again, false, 0, 0)) << ok.errorReason();
    }
    {
        // Transport mode: the answer's addresses become the IKE SA's before the check.
        IkeTrSel hosts;
        hosts.first[0] = one(0x0A000001);
        hosts.first[1] = one(0x0A000002);
        IkeTrSel answer;
        answer.first[0] = one(0xC0A80001);
        answer.first[1] = one(0xC0A80002);
        Message m(Bytes(28, 0));
        EXPECT_TRUE(ike2CheckTsAnswer(&m, hosts, answer, true, 0x0A000001, 0x0A000002));
        EXPECT_EQ(answer.first[0].first, 0x0A000001u);
        EXPECT_EQ(answer.first[1].first, 0x0A000002u);
    }
}

TEST(Ts2, Rendering) {
    // Ports 65535 down to 0 are the OPAQUE marking and print as a dash, while the full range
    // 0-65535 in the next case prints no port at all.
    EXPECT_EQ(render(ts({sel(6, 65535, 0, kNet10, kNet10 | 255)})), "(:1){10.0.0.0-10.0.0.255:tcp:-}");
    EXPECT_EQ(render(ts({sel(6, 0, 65535, kNet10, kNet10 | 255)})), "(:1){10.0.0.0-10.0.0.255:tcp}");
    EXPECT_EQ(render(ts({sel(17, 500, 500, 1, 1), sel(17, 1, 1024, 1, 1)})),
              "(:2){0.0.0.1-0.0.0.1:udp:500, 0.0.0.1-0.0.0.1:udp:1-1024}");
    // ICMP bounds print as type.code, so 0x0B01 becomes 11.1.
    EXPECT_EQ(render(ts({sel(1, 0x0800, 0x0B01, 1, 2)})), "(:1){0.0.0.1-0.0.0.2:icmp:8.0-11.1}");
    // For a protocol without named ports the four port bytes print as raw hex, even when they span
    // the full range. upper() makes the comparison independent of the hex digits' case.
    EXPECT_EQ(upper(render(ts({sel(50, 0, 65535, 1, 2)}))), "(:1){0.0.0.1-0.0.0.2:50:0000FFFF}");
    EXPECT_EQ(render(ts({sel(0, 0, 65535, 1, 2)})), "(:1){0.0.0.1-0.0.0.2}");
    // An unknown type prints as type and protocol, the length in brackets, and then the remaining
    // 12 of the 16 bytes in hex.
    EXPECT_EQ(upper(render(ts({sel(0, 0, 65535, 1, 2, 9)}))), "(:1){(9:0)[16]0000FFFF0000000100000002}");
}

TEST(Ts2, TsharkDecodesWhatWeForm) {
    KT_REQUIRE_PROGRAM("tshark");
    IkeTrSel own;
    own.first[0] = range(kNet10, kNet10 | 255, 17, 500, 500);
    // This selector has protocol 0 and ports 0-0, yet it must go out as 0-65535 with the same
    // address at both ends, as the port and address columns below confirm.
    own.further[0].push_back(one(0xC0A80001));
    Bytes body;
    uint32_t value = 0;
    ASSERT_EQ(ike2FormTsBody(own, 0, body, &value), 0u);
    // The body travels as payload 44, the initiator's Traffic Selectors, in a message of its own,
    // so tshark reads the selectors in context.
    const Bytes gram = Builder(0x20, 35, 0x08, 1).payload(44, body).done();
    const auto rows = tsharkFields(
        kt::makeTempDir(), {gram},
        {"isakmp.ts.number", "isakmp.ts.type", "isakmp.ts.protoid", "isakmp.ts.start_port", "isakmp.ts.end_port",
         "isakmp.ts.start_ipv4", "isakmp.ts.end_ipv4", "_ws.malformed", "_ws.expert.severity"});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 9u);
    EXPECT_EQ(rows[0][0], "2");
    // tshark joins the values of a repeated field with commas, one per selector in wire order.
    EXPECT_EQ(rows[0][1], "7,7");
    EXPECT_EQ(rows[0][2], "17,0");
    EXPECT_EQ(rows[0][3], "500,0");
    EXPECT_EQ(rows[0][4], "500,65535");
    EXPECT_EQ(rows[0][5], "10.0.0.0,192.168.0.1");
    EXPECT_EQ(rows[0][6], "10.0.0.255,192.168.0.1");
    EXPECT_EQ(rows[0][7], "");
    // Rules out one severity value; expert notes of another severity do not fail the test.
    EXPECT_EQ(rows[0][8].find("8388608"), std::string::npos) << rows[0][8];
}
