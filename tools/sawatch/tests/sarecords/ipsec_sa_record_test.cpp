// The IPsec SA bundle record and its pairs, decoded from replies written by
// the stand-in daemon's own encoder.
#include <gtest/gtest.h>

#include "cmdlink/stream.h"
#include "kt/fake_records_sa.h"
#include "sawatch/ipsec_sa_record.h"

namespace {

using MON::IPsec::container_t;

// The caller passes the record in, so a test can decode several replies into one record and see
// what a later reply replaces and what it leaves.
void decodeInto(const kt::rec::Bundle& b, container_t& record) {
    const std::string payload = b.bytes();
    CommandStreamIn in(payload);
    container_t::ClientGet(in, record);
    EXPECT_EQ(in.position(), in.size()) << "the whole reply is read";
}

// The common starting point: a tunnel with an ESP pair and neither AH nor IPComp. Tests change
// single fields, so a new default here shifts the expected texts of several of them.
kt::rec::Bundle espBundle() {
    kt::rec::Bundle b;
    b.ike_saref = 0x1122334455667788ull;
    b.ike_id_remote = "gw.example";
    // Flags, local address and port, peer address and port. The low flag bits give the mode, 1 for
    // Tunnel and 2 for Transport; bit 8 makes the role Initiator.
    b.addresses = {1u | 1u << 8, 0xC0A80001, 500, 0x0A000002, 4500};
    // Kind, protocol, two addresses, first and last port. Kind 3 reads the second address as a
    // mask and kind 2 as the end of a range; kind 1 is a single address and does not show it.
    b.peer_sels.push_back({3, 0, 0x0A010000, 0xFFFF0000, 0, 0});
    b.local_sels.push_back({1, 6, 0xC0A80105, 0, 80, 80});
    b.dhgroup = "MODP2048";
    b.filter = "f1";
    b.rule = "r1";
    b.esp.number = 7;
    b.esp.rule = "r1";
    b.esp.spi_in = 0x01020304;
    b.esp.spi_out = 0xA0B0C0D0;
    b.esp.cipher = "AES-GCM-128";
    return b;
}

TEST(IpsecSaRecord, EspAloneLeavesTheOtherPartsNull) {
    container_t r;
    // The id is not part of the reply: the caller sets it before decoding, and idstr is made from
    // it.
    r.id = 42;
    decodeInto(espBundle(), r);
    EXPECT_EQ("42", r.idstr);
    EXPECT_EQ("8877665544332211", r.ike_saref_str);
    EXPECT_EQ(nullptr, r.ah);
    EXPECT_EQ(nullptr, r.ipcomp);
    ASSERT_NE(nullptr, r.esp);
    EXPECT_EQ("Tunnel", r.mode_text);
    EXPECT_EQ("Initiator", r.role_text);
    EXPECT_EQ("10.0.0.2", r.peer_ip_text);
    EXPECT_EQ("4500", r.peer_port_text);
    EXPECT_EQ("192.168.0.1", r.local_ip_text);
    EXPECT_EQ("500", r.local_port_text);
    EXPECT_FALSE(r.peer_id.empty());
    EXPECT_FALSE(r.local_id.empty());
    EXPECT_EQ("COPY", r.df_text);
    EXPECT_EQ("", r.tos_text);
    EXPECT_EQ("04030201", r.esp->spi_in) << "the SPI's bytes in memory order";
    EXPECT_EQ("D0C0B0A0", r.esp->spi_out);
    EXPECT_EQ("AES-GCM-128", r.esp->transform);
    EXPECT_EQ(1u, r.updates);
    EXPECT_EQ(1u, r.esp->updates);
}

// Equal states of the two directions are shown once, different ones as "in / out".
TEST(IpsecSaRecord, StatesLimitsAndLifetimes) {
    const struct {
        uint32_t in, out;
        const char* text;
    } states[] = {
        {0, 1, "Active / Deleting"}, {1, 1, "Deleting"}, {2, 2, "Deleted"}, {5, 5, "???"}, {0, 5, "Active / ???"}};
    for (const auto& s : states) {
        kt::rec::Bundle b = espBundle();
        b.esp.status_in = s.in;
        b.esp.status_out = s.out;
        container_t r;
        decodeInto(b, r);
        EXPECT_EQ(s.text, r.esp->status);
    }
    // The hard limit comes first and the soft one in brackets, both in units of 1024 bytes rounded
    // down: 1048576 and 524288 give "1 024 (512)", 2047 and 1023 give "1 (0)". A hard limit of 0
    // means no limits, whatever the soft one holds.
    const struct {
        uint64_t first, second;
        const char* text;
    } limits[] = {{524288, 1048576, "1 024 (512)"}, {524288, 0, "No limits"}, {1023, 2047, "1 (0)"}};
    for (const auto& l : limits) {
        kt::rec::Bundle b = espBundle();
        b.esp.soft_bytes = l.first;
        b.esp.hard_bytes = l.second;
        container_t r;
        decodeInto(b, r);
        EXPECT_EQ(l.text, r.esp->expire_traffic_text);
    }
    kt::rec::Bundle b = espBundle();
    b.esp.created = 4000000000u;  // later than now: the whole lifetime remains
    // Chosen to differ from the lifetime below: 100 must appear in neither text.
    b.esp.soft_lifetime = 100;
    b.esp.lifetime = 0;
    container_t r;
    decodeInto(b, r);
    EXPECT_EQ("Unlimited", r.esp->lifetime_text) << "whatever the first";
    b.esp.lifetime = 3600;
    decodeInto(b, r);
    EXPECT_EQ("3600 (3600)", r.esp->lifetime_text);
}

TEST(IpsecSaRecord, TosPortsAndDf) {
    kt::rec::Bundle b = espBundle();
    // Zero is a real TOS value and is shown, unlike 0xFF00 further down, which gives an empty
    // text.
    b.tos = 0;
    b.df = 2;
    b.addresses.local_port = 0;
    container_t r;
    decodeInto(b, r);
    EXPECT_EQ("0", r.tos_text);
    EXPECT_EQ("SET", r.df_text);
    EXPECT_EQ("", r.local_port_text) << "a new record keeps it empty";
    b.tos = 0xFF00;
    b.df = 3;
    decodeInto(b, r);
    EXPECT_EQ("", r.tos_text);
    EXPECT_EQ("UNDEFINED", r.df_text);
    // Bit 8 is gone as well, which turns the role from Initiator to Responder.
    b.addresses.flags = 2;
    decodeInto(b, r);
    EXPECT_EQ("Transport", r.mode_text);
    EXPECT_EQ("Responder", r.role_text);
    b.addresses.flags = 7;
    decodeInto(b, r);
    EXPECT_EQ("UNDEFINED", r.mode_text);
}

// Bit 4 alone names the encapsulation NAT-T and bit 5 overrides that name with Huttunen, but the
// original addresses depend on bit 4. Bit 10 appends its note even with no name before it, so that
// text begins with a space.
TEST(IpsecSaRecord, EspEncapsulationTexts) {
    const struct {
        uint32_t flags;
        const char* text;
        bool originals;
    } cases[] = {
        {0, "", false},
        {1u << 4, "NAT-T", true},
        {1u << 4 | 1u << 5, "Huttunen", true},
        {1u << 5, "Huttunen", false},
        {1u << 10, " (peer update)", false},
        {1u << 4 | 1u << 10, "NAT-T (peer update)", true},
    };
    for (const auto& c : cases) {
        kt::rec::Bundle b = espBundle();
        b.esp.esp_addresses = {c.flags, 0xC0A80001, 4500, 0x0A000002, 4500};
        container_t r;
        decodeInto(b, r);
        EXPECT_EQ(c.text, r.esp->encap_text) << c.flags;
        EXPECT_EQ(c.originals ? "10.0.0.2" : "", r.esp->orig_peer_ip_text) << c.flags;
        EXPECT_EQ(c.originals ? "192.168.0.1" : "", r.esp->orig_local_ip_text) << c.flags;
    }
}

// The inbound ratio is bytes after decompression over bytes before: 3000 / 1000 = 3.00. Outbound
// the divisor is 0, so the ratio stays empty instead of being worked out. The traffic text puts
// outbound first, as packets and then bytes in brackets.
TEST(IpsecSaRecord, AhEspIpcompCountersAndRatios) {
    kt::rec::Bundle b = espBundle();
    b.has_ah = b.has_ipcomp = true;
    b.ah.integrity = "HMAC-SHA1";
    // Bit 14 adds "(Multicore)" to the algorithm's text.
    b.ah.flags = 1u << 14;
    b.ipcomp.compression = "Deflate";
    // A CPI has 16 bits, so just 34 12 is shown, not four bytes as for an ESP SPI.
    b.ipcomp.spi_in = 0x00001234;
    b.ipcomp.in[0] = 10;    // packets decapsulated
    b.ipcomp.in[1] = 3000;  // bytes decapsulated
    b.ipcomp.in[7] = 1000;  // bytes before decompression
    b.ipcomp.out_[0] = 1234567;
    b.ipcomp.out_[1] = 9;
    b.ipcomp.out_[3] = 5;
    b.ipcomp.out_[4] = 0;
    b.ipcomp.out_[5] = 700;
    container_t r;
    decodeInto(b, r);
    ASSERT_NE(nullptr, r.ah);
    ASSERT_NE(nullptr, r.ipcomp);
    EXPECT_EQ("HMAC-SHA1 (Multicore)", r.ah->auth);
    EXPECT_EQ("3412", r.ipcomp->spi_in) << "a CPI: its first two bytes";
    EXPECT_EQ("3.00", r.ipcomp->ratio_in);
    EXPECT_EQ("", r.ipcomp->ratio_out) << "bytes before compression 0";
    EXPECT_EQ("1000 / 3000", r.ipcomp->decomp_text);
    EXPECT_EQ("0 / 700", r.ipcomp->comp_text);
    EXPECT_EQ("5", r.ipcomp->compressed_text);
    EXPECT_EQ("1 234 567 (9) / 10 (3 000)", r.ipcomp->traffic_text);
}

TEST(IpsecSaRecord, CountersLeftOutKeepTheirValues) {
    kt::rec::Bundle b = espBundle();
    b.esp.in[0] = 5;
    b.esp.out_[0] = 6;
    container_t r;
    decodeInto(b, r);
    // The reply now leaves out both counter blocks but still carries the pair. The 99 set below is
    // therefore not sent, and the 5 from the first reply must remain.
    b.esp.has_in = b.esp.has_out = false;
    b.has_esp = true;
    b.esp.in[0] = 99;
    decodeInto(b, r);
    EXPECT_EQ(5u, r.esp->pkts_decap);
    EXPECT_EQ(6u, r.esp->pkts_encap);
    // A later reply without the pair leaves its record in place.
    b.has_esp = false;
    decodeInto(b, r);
    ASSERT_NE(nullptr, r.esp);
    // The pair counts its own decodes: two replies carried it, while the bundle has been decoded
    // three times.
    EXPECT_EQ(2u, r.esp->updates);
    EXPECT_EQ(3u, r.updates);
}

// The whole record is read whatever updates holds: decoding the same reply
// twice gives the same texts.
TEST(IpsecSaRecord, OneRecordDecodedTwiceGivesTheSameTexts) {
    kt::rec::Bundle b = espBundle();
    b.has_ipcomp = true;
    b.ipcomp.compression = "LZS";
    container_t r;
    decodeInto(b, r);
    // Copies taken before the second decode. A text that is appended to rather than replaced, such
    // as the joined selectors, would come out longer the second time.
    const std::string peer = r.peer_id, rule = r.rule, df = r.df_text, transform = r.esp->transform,
                      proto = r.esp->proto;
    decodeInto(b, r);
    EXPECT_EQ(2u, r.updates);
    EXPECT_EQ(peer, r.peer_id);
    EXPECT_EQ(rule, r.rule);
    EXPECT_EQ(df, r.df_text);
    EXPECT_EQ(transform, r.esp->transform) << "no second Multicore or other growth";
    EXPECT_EQ(proto, r.esp->proto);
    EXPECT_EQ("LZS", r.ipcomp->compression);
}

TEST(IpsecSaRecord, SelectorCountBeyondTheBytesLeftIsAStreamError) {
    kt::rec::Bundle b = espBundle();
    std::string payload = b.bytes();
    // The peer selector count follows the saref, the identity and the address block.
    const size_t at = 8 + 4 + b.ike_id_remote.size() + 20;
    // 268435456 selectors cannot fit in the few bytes left. The decoder has to end in a stream
    // error; an allocation failure from reserving room for them would fail the test.
    const uint32_t huge = 0x10000000;
    // Offset 42 is not a multiple of 4, so the count is copied bytewise rather than written
    // through a pointer.
    memcpy(&payload[at], &huge, 4);
    CommandStreamIn in(payload);
    container_t r;
    EXPECT_THROW(container_t::ClientGet(in, r), CommandStreamError);
    EXPECT_EQ(0u, r.updates);
    EXPECT_EQ("Tunnel", r.mode_text) << "members read before keep their new values";
}

// With AH, ESP and IPComp all present, the cuts fall inside each kind of pair as well as in the
// bundle's own fields.
TEST(IpsecSaRecord, EveryShorterReplyIsAStreamError) {
    kt::rec::Bundle b = espBundle();
    b.has_ah = b.has_ipcomp = true;
    const std::string payload = b.bytes();
    for (size_t n = 0; n < payload.size(); ++n) {
        const std::string cut = payload.substr(0, n);
        CommandStreamIn in(cut);
        container_t r;
        EXPECT_THROW(container_t::ClientGet(in, r), CommandStreamError) << n;
        EXPECT_EQ(0u, r.updates);
    }
}

TEST(IpsecSaRecord, PresenceOtherThanOneIsAnAbsentPart) {
    kt::rec::Bundle none = espBundle();
    none.has_esp = false;
    std::string bare = none.bytes();
    // A 2 must count as absent, not as any nonzero value would: no ESP body follows, so trying to
    // read one would run past the end.
    bare[bare.size() - 2] = 2;  // the ESP presence byte, before IPComp's
    CommandStreamIn in(bare);
    container_t r;
    container_t::ClientGet(in, r);
    EXPECT_EQ(nullptr, r.esp);
    EXPECT_EQ(in.position(), in.size());
}

TEST(IpsecSaRecord, SelectorTextsOfBothSides) {
    kt::rec::Bundle b = espBundle();
    // For ICMP the port fields hold type and code as type << 8 | code: 8 << 8 | 0 reads "8.0" and
    // 13 << 8 | 255 reads "13.255". Protocol 0 with ports 0 adds nothing after the address.
    b.peer_sels = {{3, 0, 0x0A010000, 0xFFFFFF00, 0, 0}, {1, 1, 0x0A010005, 0, 8 << 8 | 0, 13 << 8 | 255}};
    b.local_sels = {{2, 17, 0xC0A80001, 0xC0A80009, 500, 4500}};
    container_t r;
    decodeInto(b, r);
    EXPECT_EQ("10.1.0.0/255.255.255.0, 10.1.0.5:icmp:8.0-13.255", r.peer_id);
    EXPECT_EQ("192.168.0.1..192.168.0.9:udp:500-4500", r.local_id);
    // Unlike the counters and the ESP pair, selector texts are replaced by every reply, so an
    // empty list clears the old text.
    b.peer_sels.clear();
    decodeInto(b, r);
    EXPECT_EQ("", r.peer_id) << "no selectors, no text";
}

TEST(IpsecSaRecord, PeerIdentityShownEscaped) {
    kt::rec::Bundle b = espBundle();
    // Line feed and ESC become \x0A and \x1B, the same form the IKE record uses for peer
    // identities.
    b.ike_id_remote = "x\ny\x1b";
    container_t r;
    decodeInto(b, r);
    EXPECT_EQ("x\\x0Ay\\x1B", r.ike_id_remote);
}

}  // namespace
