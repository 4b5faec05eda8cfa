// Records for the module, byte for byte, and the selector texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/kern_records.h"
#include "test_util.h"

namespace {

using kt45::Bytes;

using kt45::W;

// Writes with a buffer of exactly the expected size, then checks that every shorter one fails.
template <typename Write>
void expectRecord(const Bytes& expected, Write write, const char* what) {
    // The serializer's limit is the expected size, while the buffer has 16 bytes more. A writer
    // that needs too much room therefore fails the check instead of overrunning the vector.
    Bytes out(expected.size() + 16, 0xEE);
    uint8_t* cur = out.data();
    serializer_ctx_t ser = {_simple_serializer_export, out.data() + expected.size()};
    ASSERT_TRUE(write(&cur, &ser)) << what;
    ASSERT_EQ(static_cast<size_t>(cur - out.data()), expected.size()) << what;
    out.resize(expected.size());
    EXPECT_EQ(out, expected) << what;
    Bytes small(expected.size());
    // The expected record must not be empty, since size() - 1 would wrap round. The last size is
    // one byte short, which catches a writer that checks the room for all but its final field.
    for (size_t n : {size_t{0}, expected.size() / 2, expected.size() - 1}) {
        uint8_t* c = small.data();
        serializer_ctx_t s = {_simple_serializer_export, small.data() + n};
        EXPECT_FALSE(write(&c, &s)) << what << " in " << n << " bytes";
    }
}

// A range is address and key from, then address and key to. The key has the protocol in its top
// byte and the port in its low 16 bits: 0x11000035 is protocol 17, port 53. The third range spans
// every address and key.
const kern_sel_range_t k_ranges[] = {
    {0x0A000001, 0x06000000, 0x0A0000FF, 0x0600FFFF},
    {0xC0A80001, 0x11000035, 0xC0A80001, 0x11000035},
    {0, 0, 0xFFFFFFFF, 0xFFFFFFFF},
};

}  // namespace

TEST(Records, StaticFilters) {
    const uint16_t ifaces[] = {1, 3};
    // The selector {1, 3, k_ranges} holds three ranges, the first of them on one side and the
    // other two on the opposite side.
    kern_sfilter_t f = {{0x11, 0}, 0x04, 2, 1, {1, 3, k_ranges}, 2, ifaces, "web", 3, 0, nullptr};
    W plain;
    // The record gives the total number of ranges before the count of the first side, the reverse
    // of the order in the struct.
    plain.u32(0x11).u32(0).u32(0x04).u8(2).u8(1).u32(3).u32(1);
    for (const auto& r : k_ranges) plain.range(r);
    // Interfaces are a 16-bit count and 16-bit ids. The name has a 32-bit length and no
    // terminator. The final zero byte stands where a filter with procedures has a 1.
    plain.u16(2).u16(1).u16(3).u32(3).raw("web").u8(0);
    expectRecord(
        plain.b, [&](uint8_t** c, serializer_ctx_t* s) { return export_sfilter_info(c, s, &f); }, "plain");

    // Unlike the name, the procedures are written with their terminators and one length for the
    // lot: 12 + 1 for the first and 5 + 1 for the second make 19.
    const char* procs[] = {"nat<1.2.3.4>", "log<>"};
    kern_sfilter_t p = f;
    p.flags = 0x06;
    p.proc_count = 2;
    p.procs = procs;
    W with;
    // Called with 1 as its last argument, _export_sfilter puts one more byte in front of the
    // cookie; the rest follows the plain layout.
    with.u8(1).u32(0x11).u32(0).u32(0x06).u8(2).u8(1).u32(3).u32(1);
    for (const auto& r : k_ranges) with.range(r);
    with.u16(2).u16(1).u16(3).u32(3).raw("web").u8(1).u32(19).raw("nat<1.2.3.4>").u8(0).raw("log<>").u8(0);
    expectRecord(
        with.b, [&](uint8_t** c, serializer_ctx_t* s) { return _export_sfilter(c, s, &p, 1); }, "procs");
}

TEST(Records, BundlesInterfacesAndEthernetFilters) {
    // A bundle with a count of zero reads neither array, so both pointers may be null. The record
    // goes straight from the count to the selector.
    kern_bundle_t drop = {0, nullptr, nullptr, {1, 2, k_ranges}, BUNDLE_DROP};
    W d;
    d.u32(0).u32(2).u32(1).range(k_ranges[0]).range(k_ranges[1]).u32(1);
    expectRecord(
        d.b, [&](uint8_t** c, serializer_ctx_t* s) { return export_bundle(c, s, &drop); }, "drop");
    const uint32_t out[] = {0x0E, 0x0A}, in[] = {0x0D, 0x09};
    kern_bundle_t two = {2, out, in, {1, 2, k_ranges}, 0};
    W t;
    // The whole out array comes first and the in array after it; the pairs are not interleaved.
    t.u32(2).u32(0x0E).u32(0x0A).u32(0x0D).u32(0x09).u32(2).u32(1).range(k_ranges[0]).range(k_ranges[1]).u32(0);
    expectRecord(
        t.b, [&](uint8_t** c, serializer_ctx_t* s) { return export_bundle(c, s, &two); }, "bundle");

    // Addresses are already in network order in memory, so they are copied as they lie: on a
    // little-endian machine 0x0100000A is the bytes 10, 0, 0, 1.
    const uint32_t addrs[] = {0x0100000A, 0x0200000A};  // 10.0.0.1, 10.0.0.2 in network order
    niid_k_t table[] = {{2, addrs, "eth0", 0x01}, {0, nullptr, "lo", 0x04}};
    W n;
    n.u32(2).u32(2).u8(10).u8(0).u8(0).u8(1).u8(10).u8(0).u8(0).u8(2).u32(4).raw("eth0").u8(1);
    // An interface without addresses writes a zero count and goes on with the name length, so its
    // null address pointer is not followed.
    n.u32(0).u32(2).raw("lo").u8(4);
    expectRecord(
        n.b, [&](uint8_t** c, serializer_ctx_t* s) { return export_niid_k_array(c, s, table, 2); }, "niid");

    kern_eth_filter_t e = {{7, 0},     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                           2,          3,
                           1,          0x0101A8C0,
                           0x0201A8C0, 47,
                           0x10,       64,
                           "eth-a",    5};
    W eb;
    // The record does not follow the struct: the two addresses come right after the cookie, and
    // the 16-byte array waits until after the single-byte fields.
    eb.u32(7).u32(0).u8(192).u8(168).u8(1).u8(1).u8(192).u8(168).u8(1).u8(2).u16(2).u16(3).u8(1).u8(47).u8(0x10).u8(64);
    for (int i = 1; i <= 16; i++) eb.u8(static_cast<uint8_t>(i));
    eb.raw("eth-a");
    // 24 bytes up to the array, 16 for the array and 5 for the name make 45. The name has neither
    // length nor terminator here, so it has to be the last field.
    ASSERT_EQ(eb.b.size(), 45u);
    expectRecord(
        eb.b, [&](uint8_t** c, serializer_ctx_t* s) { return export_eth_filter(c, s, &e); }, "eth");
}

namespace {

// The fields get differing values so that two swapped in the record show up in the comparison.
// Only the pointer to the selector is stored, so the caller's block must outlive the context.
kern_sa_context_t context(uint8_t proto, uint32_t flags, const kern_sel_block_t* sel) {
    kern_sa_context_t x{};
    x.flags = flags;
    x.proto = proto;
    x.tos = 0x20;
    x.log_level = 3;
    x.sa_idx = 0x16;
    x.spi = 0xA1B2C3D4;
    x.selector = sel;
    x.rule_text = "rule1";
    x.local_addr = 0x0A000001;
    x.ikecfg_addr = 0x0A000063;
    x.dpd_idle = 30;
    x.ike_saref = 0x1122334455667788ull;
    x.dpd_saref = 0x8877665544332211ull;
    x.orig_local_addr = 0x01020304;
    x.orig_remote_addr = 0x05060708;
    x.local_port = 4500;
    x.remote_port = 4501;
    x.remote_addr = 0x0A000002;
    x.soft_time = 3000;
    x.hard_time = 3600;
    x.soft_bytes = 1000000;
    x.hard_bytes = 2000000;
    x.block_len = 16;
    x.iv_len = 8;
    x.icv_len = 12;
    x.cipher_handle = 0xC1;
    x.auth_handle = 0xA1;
    x.replay_window = 64;
    x.comp_handle = 0xD1;
    return x;
}

// The common part as the module reads it, with the given selector-present part.
void common(W& w, const kern_sa_context_t& x, bool selector) {
    // The order is the module's, not that of the struct. The rule text goes with its length, 5 for
    // "rule1", and no terminator.
    w.u32(x.flags).u32(x.sa_idx).u32(x.spi).u32(x.dpd_idle).u64(x.dpd_saref).u32(x.remote_addr).u16(x.remote_port);
    w.u32(x.soft_time).u32(x.hard_time).u64(x.soft_bytes).u64(x.hard_bytes).u8(3).u8(1).u32(5).raw("rule1");
    w.u64(x.ike_saref).u64(0).u32(0).u8(x.tos).u16(x.local_port).u32(x.local_addr).u32(x.ikecfg_addr);
    w.u32(x.orig_local_addr).u32(x.orig_remote_addr).u8(selector ? 1 : 0);
    // Two ranges in total, one of them on the first side, which matches the selector block the ESP
    // case passes.
    if (selector) w.u32(2).u32(1).range(k_ranges[0]).range(k_ranges[1]);
}

}  // namespace

TEST(Records, SaContextsOfEachProtocolAndDirection) {
    kern_sel_block_t sel = {1, 2, k_ranges};
    // Bit 0 of the flags is the direction: 0x100 gives a 0 in the record's second byte, and the
    // 0x101 of the AH context below gives a 1.
    kern_sa_context_t esp_in = context(50, 0x100, &sel);
    W a;
    a.u8(50).u8(0).u32(64);
    common(a, esp_in, true);
    // The tail depends on the protocol. ESP has block, IV and ICV lengths and two handles, AH only
    // the ICV length and the authentication handle.
    a.u16(16).u16(8).u16(12).u64(0xC1).u64(0xA1);
    expectRecord(
        a.b, [&](uint8_t** c, serializer_ctx_t* s) { return export_sa_context(c, s, &esp_in); }, "ESP in");

    // An outbound context says "no selector" even when one is at hand: the module reads none there.
    kern_sa_context_t ah_out = context(51, 0x101, &sel);
    W b;
    b.u8(51).u8(1).u32(64);
    common(b, ah_out, false);
    b.u16(12).u64(0xA1);
    expectRecord(
        b.b, [&](uint8_t** c, serializer_ctx_t* s) { return export_sa_context(c, s, &ah_out); }, "AH out");

    kern_sa_context_t pcp_out = context(108, 0x001, nullptr);
    W p;
    // The IPcomp record has no replay window between the direction byte and the common part, and
    // its tail is the compression handle alone.
    p.u8(108).u8(1);
    common(p, pcp_out, false);
    p.u64(0xD1);
    expectRecord(
        p.b, [&](uint8_t** c, serializer_ctx_t* s) { return export_sa_context(c, s, &pcp_out); }, "IPcomp");

    kern_sa_context_t gre = context(47, 0, nullptr);
    Bytes out(512);
    uint8_t* cur = out.data();
    serializer_ctx_t ser = {_simple_serializer_export, out.data() + out.size()};
    // Protocol 47 is refused although the 512 bytes would be ample, so the failure is not one of
    // room.
    EXPECT_FALSE(export_sa_context(&cur, &ser, &gre));
    // 0x1006C is 108, or 0x6C, in the low 16 bits with bit 16 set.
    EXPECT_EQ(mrv_pmodule_by_proto(108)->proto, 0x1006Cu);
}

TEST(Records, DynamicFilterRecords) {
    W w;
    w.u32(0x08).u8(3).u8(2).u32(0xFFFFFFFF).u32(0x51).u32(0x52).u32(0x11).u32(0);
    // The four ranges are peer and local of sel1, then peer and local of sel2. Alternating two
    // values puts k_ranges[0] in the peers and k_ranges[1] in the locals.
    for (int i = 0; i < 4; i++) w.range(k_ranges[i % 2]);
    w.u8(1);
    ASSERT_EQ(w.b.size(), DFILTER_INFO_SIZE);
    const uint8_t* cur = w.b.data();
    kern_dfilter_info_t r{};
    ASSERT_TRUE(import_dfilter_info(&cur, w.b.data() + w.b.size(), &r));
    EXPECT_EQ(cur, w.b.data() + w.b.size());
    EXPECT_EQ(r.flags, 0x08u);
    EXPECT_EQ(r.action, 3);
    EXPECT_EQ(r.log_level, 2);
    EXPECT_EQ(r.ttl, 0xFFFFFFFFu);
    EXPECT_EQ(r.handle[0], 0x51u);
    EXPECT_EQ(r.handle[1], 0x52u);
    EXPECT_EQ(r.parent[0], 0x11u);
    EXPECT_EQ(r.sel1.peer.addr_from, k_ranges[0].addr_from);
    EXPECT_EQ(r.sel2.local.key_to, k_ranges[1].key_to);
    EXPECT_EQ(r.parent_is_static, 1);
    struct Case {
        size_t at;
        uint8_t value;
    } bad[] = {{4, 0}, {4, 6}, {5, 4}};
    // Byte 4 is the action and byte 5 the log level. Actions 0 and 6 and level 4 are refused, and
    // the cursor must then still be at the start of the record.
    for (const Case& c : bad) {
        Bytes b = w.b;
        b[c.at] = c.value;
        const uint8_t* p = b.data();
        EXPECT_FALSE(import_dfilter_info(&p, b.data() + b.size(), &r)) << c.at << "=" << int(c.value);
        EXPECT_EQ(p, b.data());
    }
    const uint8_t* p = w.b.data();
    // Four bytes of flags, two single bytes, 4 of ttl, 16 for the two handles and 64 of ranges
    // come to 90, so only the final parent_is_static byte is missing.
    EXPECT_FALSE(import_dfilter_info(&p, w.b.data() + 90, &r));
}

namespace {
// The shift binds tighter than the OR. The low part must fit in 24 bits or it would change the
// protocol: a port for TCP and UDP, and type, code and a last byte for ICMP.
uint32_t key(uint32_t proto, uint32_t low) { return proto << 24 | low; }
std::string text(const kern_sel_range_t& r) {
    char buf[128];
    // The printer gets no limit, so the buffer has to be large enough for the longest text. It
    // returns the length, which sets the end of the string.
    return std::string(buf, static_cast<size_t>(_print_sel_range(&r, buf)));
}
}  // namespace

TEST(SelectorText, Ranges) {
    const uint32_t all = 0xFFFFFFFF;
    struct Case {
        kern_sel_range_t r;
        const char* text;
    } cases[] = {
        {{0, key(6, 80), all, key(6, 80)}, "TCP:80"},
        {{0x0A000001, key(6, 80), 0x0A000009, key(6, 80)}, "10.0.0.1..10.0.0.9|TCP:80"},
        {{0x0A000001, 0, 0x0A000001, all}, "10.0.0.1|ANY"},
        {{0, key(0, 80), all, key(255, 80)}, "ANY"},
        {{0, key(6, 0), all, key(17, 0xFFFF)}, "6..17"},
        {{0, key(17, 500), all, key(17, 4500)}, "UDP:500..4500"},
        {{0, key(50, 0), all, key(50, 0xFFFF)}, "ESP"},
        {{0, key(1, 3 << 16 | 4 << 8), all, key(1, 3 << 16 | 4 << 8 | 0xFF)}, "ICMP[3(UNREACH),4(FRAG_NEEDED)]"},
        {{0, key(1, 8 << 16 | 5), all, key(1, 8 << 16 | 9)}, "ICMP[8(ECHO):5..9]"},
        {{0, key(1, 3 << 16 | 1 << 8), all, key(1, 3 << 16 | 3 << 8 | 0xFF)}, "ICMP[3(UNREACH),1..3]"},
        {{0, key(1, 3 << 16), all, key(1, 4 << 16 | 0xFFFF)}, "ICMP[3..4(UNREACH,SOURCEQUENCH)]"},
        {{0, key(1, 20 << 16), all, key(1, 20 << 16 | 0xFFFF)}, "ICMP[20]"},
        {{0, key(1, 0), all, key(1, 0xFFFFFF)}, "ICMP"},
        {{0, key(1, 3 << 16 | 99 << 8), all, key(1, 3 << 16 | 99 << 8 | 0xFF)}, "ICMP[3(UNREACH),99]"},
        {{0, key(47, 0), all, key(47, 0xFFFF)}, "gre"},
        {{0, key(89, 0), all, key(89, 0xFFFF)}, "ospf"},
        {{0, key(253, 0), all, key(253, 0)}, "253"},
    };
    // An address part that spans everything is left out of the text, while an unrestricted key
    // still prints as ANY. For ICMP, type 3 with code 4 and a last byte from 0 to 0xFF names just
    // that type and code; 8 with a last byte from 5 to 9 adds ":5..9". Types and protocols without
    // a known name appear as numbers.
    for (const Case& c : cases) EXPECT_EQ(text(c.r), c.text);
}

TEST(SelectorText, BlocksAndPairs) {
    const uint32_t all = 0xFFFFFFFF;
    kern_sel_range_t r[] = {{0x0A000002, key(6, 80), 0x0A000002, key(6, 80)},
                            {0x0A000001, 0, 0x0A000001, all},
                            {0x0A000003, 0, 0x0A000003, all}};
    // The first count puts r[0] on the right of the arrow; the remaining two ranges are printed on
    // the left, separated by a comma.
    kern_sel_block_t b = {1, 3, r};
    char buf[512];
    char* end = print_sel_block(&b, 1, buf, buf + sizeof buf);
    EXPECT_EQ(std::string(buf, end), "(10.0.0.1|ANY,10.0.0.3|ANY->10.0.0.2|TCP:80)");
    // The direction argument picks the arrow: 1 gives "->", 0 gives "<->" and -1 gives "<-".
    end = print_sel_block(&b, 0, buf, buf + sizeof buf);
    EXPECT_EQ(std::string(buf, end), "(10.0.0.1|ANY,10.0.0.3|ANY<->10.0.0.2|TCP:80)");
    // Too little room for a second range, then for the arrow.
    end = _print_krange_sel(r + 1, 2, r, 1, -1, buf, buf + 90);
    // With 90 bytes the second left range and the whole right side are dropped, but the arrow and
    // the closing bracket still appear.
    EXPECT_EQ(std::string(buf, end), "(10.0.0.1|ANY<-)");
    end = _print_krange_sel(r + 1, 2, r, 1, -1, buf, buf + 1);
    EXPECT_EQ(std::string(buf, end), "(");
    // With no room at all the returned end equals the start, so a caller sees an empty text.
    EXPECT_EQ(_print_krange_sel(r, 1, r, 1, 0, buf, buf), buf);
    // The pair holds the right-hand range first, so r[1] is printed before r[0]. This printer
    // returns a length, not an end pointer.
    kern_kpair_sel_t pair = {r[0], r[1]};
    int n = _print_kpair_sel(&pair, -1, buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "(10.0.0.1|ANY<-10.0.0.2|TCP:80)");
}
