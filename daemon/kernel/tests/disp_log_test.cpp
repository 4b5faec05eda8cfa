// The packet-event log's handlers: payload forms, their texts and messages,
// and the refusal of malformed payloads.
#include <gtest/gtest.h>

#include <string>

#include "kern_log.h"
#include "kernel/disp_log.h"
#include "kernel/kern_receivers.h"
#include "test_util.h"

namespace {

using kt45::Bytes;
using kt45::W;

// The common form of the handlers: true for an accepted payload, which is then logged. The tests
// pass no channel.
typedef bool (*handler_t)(app_wrap_channel_t*, const uint8_t*, uint32_t);

// Summaries as the module copies them from the IPv4 header.
struct Sum {
    uint8_t src[4], dst[4];
    // frag holds the flags and the offset in units of 8 bytes: 0x2000 | 185 means more fragments
    // follow, at offset 185 * 8 = 1480.
    uint16_t total, ident, frag;
    // The low four bits are the header length in 32-bit words and bit 7 announces a transport
    // part: 0x85 is a 20-byte header with one, 0x05 without.
    uint8_t hl_flags, proto;
    int t0 = -1, t1 = 0, t2 = 0, t3 = 0;  // transport bytes, none when t0 < 0
    // Gives 16 bytes, or 20 with the transport part. The 16-bit fields go high byte first, as in
    // the packet.
    Bytes bytes() const {
        Bytes b(src, src + 4);
        b.insert(b.end(), dst, dst + 4);
        for (uint16_t v : {total, ident, frag}) {
            b.push_back(v >> 8);
            b.push_back(v & 0xFF);
        }
        b.push_back(hl_flags);
        b.push_back(proto);
        if (t0 >= 0) b.insert(b.end(), {uint8_t(t0), uint8_t(t1), uint8_t(t2), uint8_t(t3)});
        return b;
    }
};
// TCP 10.0.0.2:1234 -> 10.0.0.1:80, 60 bytes, 20-byte header.
const Sum kTcp = {{10, 0, 0, 2}, {10, 0, 0, 1}, 60, 1, 0x4000, 0x85, 6, 0x04, 0xD2, 0, 80};
// The second fragment of a UDP packet, identification 7, offset 185, more to come.
const Sum kFrag = {{10, 0, 0, 2}, {10, 0, 0, 1}, 1500, 7, 0x2000 | 185, 0x05, 17};
// For an echo the transport bytes are type, code and identifier, printed as <8:5>. The one below
// has type and code alone in its text, <3,3>.
const Sum kEcho = {{10, 0, 0, 2}, {10, 0, 0, 1}, 84, 2, 0, 0x85, 1, 8, 0, 0, 5};
const Sum kUnreach = {{10, 0, 0, 2}, {10, 0, 0, 1}, 56, 3, 0, 0x85, 1, 3, 3, 0, 9};

std::string summaryText(const Sum& s, bool inbound) {
    Bytes b = s.bytes();
    char text[DISP_LOG_SUMMARY_TEXT];
    // disp_log_print_summary takes no length for its data, so the size is checked before it is
    // called.
    EXPECT_EQ(disp_log_summary_size(b.data(), b.size()), b.size());
    disp_log_print_summary(b.data(), inbound, text, sizeof text);
    return text;
}

// Twenty bytes counting up from first, so a byte out of place changes the text; the default runs
// from AB to BE.
Bytes cookie(uint8_t first = 0xAB) {
    Bytes c(20);
    for (size_t i = 0; i < c.size(); i++) c[i] = static_cast<uint8_t>(first + i);
    return c;
}
// The 20 bytes as hex in groups of 8, 8 and 4.
const char kCookieText[] = "ABACADAEAFB0B1B2.B3B4B5B6B7B8B9BA.BBBCBDBE";

// The filter block: filter cookie 8, dynamic-filter number, 8 unread.
Bytes filterBlock(uint32_t number = 0x2A) {
    // Adds up to 20 bytes, the same as a cookie. The default number 0x2A is what appears as
    // "(#2a)" behind rule names.
    W w;
    w.u8(0x11).u8(0x22).u8(0x33).u8(0x44).u8(0x55).u8(0x66).u8(0x77).u8(0x88).u32(number).zeros(8);
    return w.b;
}

// Returns w so that it can be used inside a chain of the writer's own calls.
W& append(W& w, const Bytes& b) {
    w.b.insert(w.b.end(), b.begin(), b.end());
    return w;
}

// Feeds payloads straight to a handler and reads back what was logged. one() wraps call(), and
// both rely on the log being emptied after each payload.
struct DispLog : ::testing::Test {
    kt45::KernLog log{3};
    // What one call wrote: nothing when refused.
    std::vector<kt45::Logged> call(handler_t h, const Bytes& b) {
        bool accepted = h(nullptr, b.data(), static_cast<uint32_t>(b.size()));
        auto got = log.take();
        // A refused payload must leave no message and an accepted one must leave some, so the
        // return value and the log are checked against each other.
        EXPECT_EQ(accepted, !got.empty());
        return got;
    }
    // The one message of an accepted payload; every shorter cut is refused.
    kt45::Logged one(handler_t h, const Bytes& b, bool cuts_refused = true) {
        // Tries the lengths 0 to size - 1. Pass false where a cut is valid by itself, as a 22-byte
        // ARP payload cut to 8, or where the cuts add nothing new.
        if (cuts_refused) {
            for (size_t n = 0; n < b.size(); n++)
                EXPECT_TRUE(call(h, Bytes(b.begin(), b.begin() + n)).empty()) << "cut to " << n;
        }
        auto got = call(h, b);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? kt45::Logged{0, "", ""} : got[0];
    }
};

}  // namespace

TEST(DispLogText, PacketSummaries) {
    // Inbound text puts the destination first with "<=", outbound the source with "=>". In "[9]
    // 24/100:80" the identification is 9, the header 6 * 4 = 24 bytes, the total 100 and the
    // offset 10 * 8 = 80; a 20-byte header is not shown.
    struct Case {
        Sum s;
        bool inbound;
        const char* text;
    } cases[] = {
        {kTcp, true, "TCP 60 10.0.0.1:80 <= 10.0.0.2:1234"},
        {kTcp, false, "TCP 60 10.0.0.2:1234 => 10.0.0.1:80"},
        {kFrag, false, "FRAG(UDP)[7] 1500:1480+ 10.0.0.2 => 10.0.0.1"},
        {kEcho, false, "ICMP 84 <8:5> 10.0.0.2 => 10.0.0.1"},
        {kUnreach, true, "ICMP 56 <3,3> 10.0.0.1 <= 10.0.0.2"},
        // The last fragment: offset without "+"; a 24-byte header shows its size.
        {{{1, 2, 3, 4}, {5, 6, 7, 8}, 100, 9, 10, 0x06, 50}, false, "FRAG(ESP)[9] 24/100:80 1.2.3.4 => 5.6.7.8"},
        {{{1, 2, 3, 4}, {5, 6, 7, 8}, 40, 0, 0, 0x05, 47}, false, "gre 40 1.2.3.4 => 5.6.7.8"},
        {{{1, 2, 3, 4}, {5, 6, 7, 8}, 40, 0, 0, 0x05, 253}, false, "IP{253} 40 1.2.3.4 => 5.6.7.8"},
        {{{1, 2, 3, 4}, {5, 6, 7, 8}, 40, 3, 0x2000, 0x05, 253}, false, "FRAG(IP{253})[3] 40:0+ 1.2.3.4 => 5.6.7.8"},
        {{{1, 2, 3, 4}, {5, 6, 7, 8}, 52, 0, 0, 0x05, 141}, true, "WESP 52 5.6.7.8 <= 1.2.3.4"},
    };
    for (const Case& c : cases) EXPECT_EQ(summaryText(c.s, c.inbound), c.text);

    // Bit 7 makes a transport part only for ICMP, TCP and UDP.
    Bytes esp = Sum{{1, 2, 3, 4}, {5, 6, 7, 8}, 40, 0, 0, 0x85, 50}.bytes();
    // Bit 7 is set in 0x85, but for protocol 50 it adds nothing, so the size stays 16 out of the
    // 20 offered.
    EXPECT_EQ(disp_log_summary_size(esp.data(), 20), 16u);
    Bytes tcp = kTcp.bytes();
    // A TCP summary with bit 7 needs 20 bytes. A size of 0 means that it does not fit; 15 is too
    // short even for the fixed part.
    EXPECT_EQ(disp_log_summary_size(tcp.data(), 19), 0u);
    EXPECT_EQ(disp_log_summary_size(tcp.data(), 15), 0u);
}

TEST(DispLogText, ArpFormsAndCookies) {
    char text[DISP_LOG_ARP_TEXT];
    // The 8-byte form is hardware type, protocol, the two address sizes and the operation. The
    // protocol prints in hex, 806, without its leading zero.
    Bytes shortForm = {0, 6, 0x08, 0x06, 6, 4, 0, 3};
    ASSERT_TRUE(disp_log_print_arp(shortForm.data(), 8, text, sizeof text));
    EXPECT_STREQ(text, "ARP(3) hw:6(sz=6), proto:806(sz=4)");
    // The 22-byte form is the operation, then hardware and IP address of the sender and of the
    // target: 2 + 6 + 4 + 6 + 4. The text names the target first and the sender behind the arrow.
    Bytes request = {0, 1, 0x02, 0, 0, 0, 0, 0x0A, 10, 0, 0, 2, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1};
    ASSERT_TRUE(disp_log_print_arp(request.data(), 22, text, sizeof text));
    EXPECT_STREQ(text, "ARP(request) 10.0.0.1[0:0:0:0:0:0] -> 10.0.0.2[2:0:0:0:0:a]");
    request[1] = 2;
    ASSERT_TRUE(disp_log_print_arp(request.data(), 22, text, sizeof text));
    EXPECT_EQ(std::string(text).rfind("ARP(reply) ", 0), 0u) << text;
    // The length alone picks the form, and it must be exactly 8 or 22.
    for (uint32_t n : {0u, 7u, 9u, 21u, 23u}) EXPECT_FALSE(disp_log_print_arp(request.data(), n, text, sizeof text));

    char c[DISP_LOG_COOKIE_TEXT];
    Bytes ck = cookie();
    EXPECT_STREQ(disp_log_cookie_source(ck.data(), c), kCookieText);
    Bytes zero(20);
    // A zero cookie has no text; the handlers then log an empty source.
    EXPECT_EQ(disp_log_cookie_source(zero.data(), c), nullptr);
}

TEST_F(DispLog, PacketFormsTakeTheirExactLengthAndTheCookieAsSource) {
    // Inbound no-filter with a cookie, outbound with a value; one byte more is refused too.
    W in;
    // Cookie, interface, summary. Interface 0 prints as "lan" and 1 as "wan".
    append(append(in, cookie()).u32(0), kTcp.bytes());
    kt45::Logged l = one(disp_in_log_no_flt_wrapper, in.b);
    EXPECT_EQ(l.id, 222u);
    EXPECT_EQ(l.source, kCookieText);
    EXPECT_NE(l.text.find("lan:DROP TCP 60 10.0.0.1:80 <= 10.0.0.2:1234. Filter not found"), std::string::npos)
        << l.text;
    // The length must match exactly, so a byte too many is refused like a byte too few.
    Bytes longer = in.b;
    longer.push_back(0);
    EXPECT_TRUE(call(disp_in_log_no_flt_wrapper, longer).empty());

    W out;
    // This form has an error code in place of the cookie, so its source is empty. The code is sent
    // as an unsigned word and printed signed.
    append(out.u32(static_cast<uint32_t>(-5)).u32(1), kFrag.bytes());
    l = one(disp_out_log_bad_header_wrapper, out.b);
    EXPECT_EQ(l.id, 217u);
    EXPECT_EQ(l.source, "");
    EXPECT_NE(l.text.find("wan:DROP FRAG(UDP)[7] 1500:1480+ 10.0.0.2 => 10.0.0.1. Invalid ip-packet header "
                          "(error code -5)"),
              std::string::npos)
        << l.text;

    // An all-zero cookie: no source.
    W zero;
    append(zero.zeros(20).u32(0), kTcp.bytes());
    EXPECT_EQ(one(disp_in_log_no_flt_wrapper, zero.b, false).source, "");

    // A 20-byte summary whose transport part is missing does not fit.
    Bytes cut = in.b;
    // Bit 7 in the summary still promises the four transport bytes, so the 16 that are left do not
    // count as a shorter form.
    cut.resize(cut.size() - 4);
    EXPECT_TRUE(call(disp_in_log_no_flt_wrapper, cut).empty());

    // The context count is printed as sent (no byte-order change).
    W many;
    append(append(many, cookie()).u32(7).u32(0), kTcp.bytes());
    l = one(disp_in_log_too_many_contexts_wrapper, many.b);
    EXPECT_EQ(l.id, 230u);
    EXPECT_NE(l.text.find("Too many security contexts: 7"), std::string::npos) << l.text;

    W lookup;
    // The SPI goes in byte by byte in the order it is printed, 12 34 56 78.
    append(append(lookup, cookie()).u8(0x12).u8(0x34).u8(0x56).u8(0x78).u32(1), kTcp.bytes());
    l = one(disp_in_log_sa_not_found_wrapper, lookup.b);
    EXPECT_EQ(l.id, 267u);
    EXPECT_NE(l.text.find("SPI[12345678]. No SA found"), std::string::npos) << l.text;

    // This payload is a bare summary, with neither cookie nor interface before it, and the text
    // has no interface either.
    l = one(disp_in_log_reasm_expired_drop_wrapper, kFrag.bytes());
    EXPECT_EQ(l.id, 305u);
    EXPECT_NE(l.text.find("DROP FRAG(UDP)[7] 1500:1480+ 10.0.0.1 <= 10.0.0.2. Cannot reassemble"), std::string::npos)
        << l.text;
}

TEST_F(DispLog, SaFormsCarryTheSpiRuleTextAndValues) {
    // Cookie, SPI, the handler's own values, interface, summary and the rule text with its NUL.
    // The number of values differs between handlers, which is why it is a list.
    auto sa = [](std::initializer_list<uint32_t> extra, const Sum& s, const char* rule) {
        W w;
        append(w, cookie()).u8(0xC0).u8(0xFF).u8(0xEE).u8(0x01);
        for (uint32_t v : extra) w.u32(v);
        append(w.u32(0), s.bytes()).text(rule);
        return w.b;
    };
    // 64-bit counts come as two words, low one first: {5, 1} is 4294967296 + 5 = 4294967301. The
    // replay form has the last number seen before the wrong one. An address keeps network byte
    // order, so 0x0100000A prints as 10.0.0.1.
    struct Case {
        handler_t h;
        Bytes payload;
        unsigned id;
        const char* part;
    } cases[] = {
        {disp_in_log_ipsec_auth_failure_wrapper, sa({}, kTcp, "r1"), 269,
         "lan:DROP TCP 60 10.0.0.1:80 <= 10.0.0.2:1234. SA[C0FFEE01] \"r1\" - Integrity Check Value"},
        {disp_in_log_ipsec_failure_wrapper, sa({static_cast<uint32_t>(-3)}, kTcp, "r2"), 272,
         "SA[C0FFEE01] \"r2\" - decapsulation error, internal error code: -3"},
        {disp_out_log_sa_too_big_pkt_wrapper, sa({1400}, kTcp, "r3"), 296,
         "TCP 60 10.0.0.2:1234 => 10.0.0.1:80. SA[C0FFEE01] \"r3\" - too big initial packet to encapsulate, maximum "
         "initial packet size: 1400 bytes"},
        {disp_in_log_ipsec_replay_failure_wrapper, sa({10, 4}, kTcp, "r4"), 271,
         "wrong sequence number 4 (possible replay attack, last packet has number 10)"},
        {disp_in_log_traffic_exceeded_wrapper, sa({5, 1}, kTcp, "r5"), 297,
         "input traffic exceeded hard limit: 4294967301 bytes"},
        {disp_out_log_traffic_exceeded_wrapper, sa({5, 0}, kTcp, "r5"), 298,
         "output traffic exceeded hard limit: 5 bytes"},
        {disp_in_log_bad_esp_udp_wrapper, sa({8u << 16 | 16}, kTcp, "r6"), 280,
         "SA type is NATT but packet type is HUTTUNEN"},
        {disp_in_log_bad_esp_udp_wrapper, sa({3}, kTcp, "r6"), 280, "SA type is NONE but packet type is UNKNOWN"},
        {disp_in_log_bad_icf_client_wrapper, sa({0x0100000A}, kTcp, "r7"), 225,
         "SA[C0FFEE01] \"r7\" - unknown IKE-CFG client ip-address, expecting 10.0.0.1"},
    };
    for (const Case& c : cases) {
        kt45::Logged l = one(c.h, c.payload);
        EXPECT_EQ(l.id, c.id);
        EXPECT_EQ(l.source, kCookieText);
        EXPECT_NE(l.text.find(c.part), std::string::npos) << l.text;
        Bytes unterminated = c.payload;
        // The last byte was the rule text's NUL; without it the text would run past the payload,
        // so the handler has to refuse.
        unterminated.back() = 'x';
        EXPECT_TRUE(call(c.h, unterminated).empty());
    }
    // The minimum: an empty rule text right after a 16-byte summary.
    Bytes least = sa({}, kFrag, "");
    // 20 cookie + 4 SPI + 4 interface + 16 summary + 1 NUL.
    EXPECT_EQ(least.size(), 45u);
    EXPECT_EQ(one(disp_in_log_tunnel_policy_wrapper, least).id, 279u);
}

TEST_F(DispLog, SaNoticesWithoutAPacket) {
    W soft;
    // No interface and no summary here: cookie, SPI, a 64-bit count, text. The count 1 << 33 does
    // not fit 32 bits, so a dropped high word would show.
    append(soft, cookie()).u8(0).u8(0).u8(0).u8(0x42).u64(1ull << 33).text("rule");
    kt45::Logged l = one(disp_out_log_soft_traffic_wrapper, soft.b);
    EXPECT_EQ(l.id, 300u);
    EXPECT_NE(l.text.find("SA[00000042] \"rule\" - output traffic exceeded soft limit: 8589934592 bytes"),
              std::string::npos)
        << l.text;
    // The same payload serves the inbound twin; its cuts were tried just above.
    EXPECT_EQ(one(disp_in_log_soft_traffic_wrapper, soft.b, false).id, 299u);

    W seq;
    append(seq, cookie()).u32(0).text("");
    // 20 cookie + 4 SPI + 1 NUL, the smallest notice of this kind.
    EXPECT_EQ(seq.b.size(), 25u);
    EXPECT_EQ(one(disp_out_log_soft_seq_number_wrapper, seq.b).id, 301u);

    // MTU, address B, address A: "A -> B".
    W mtu;
    append(mtu, cookie()).u32(0).u32(1400).u8(10).u8(0).u8(0).u8(9).u8(10).u8(0).u8(0).u8(8).text("m");
    l = one(disp_out_log_new_mtu_sa_wrapper, mtu.b);
    EXPECT_EQ(l.id, 283u);
    EXPECT_NE(l.text.find("Rule: \"m\" MTU was set from ICMP message (10.0.0.8 -> 10.0.0.9) (destination "
                          "unreachable, fragmentation needed): 1400"),
              std::string::npos)
        << l.text;

    W outer;
    // The interface follows the SPI, then the two outer addresses, the later one printed first,
    // and the error code before the text.
    append(outer, cookie()).u32(0).u32(1).u8(10).u8(0).u8(0).u8(9).u8(10).u8(0).u8(0).u8(8).u32(6).text("o");
    l = one(disp_in_log_inv_tunnel_outer_wrapper, outer.b);
    EXPECT_EQ(l.id, 287u);
    EXPECT_NE(l.text.find("wan:DROP 10.0.0.8 -> 10.0.0.9. SA[00000000] \"o\" - tunnel contains corrupted ip packet "
                          "(error code 6)"),
              std::string::npos)
        << l.text;

    W del;
    // The filter's number prints in hex, 0x1F as "#1f". The four 64-bit values are packets and
    // bytes in, then packets and bytes out. There is no cookie, so the source is empty.
    del.u32(0x1F).u32(0).u64(1).u64(100).u64(2).u64(200);
    l = one(disp_out_log_fw_del_dynfilter_wrapper, del.b);
    EXPECT_EQ(l.id, 241u);
    EXPECT_EQ(l.source, "");
    EXPECT_NE(l.text.find("Dynamic filter deleted (#1f). Packets (bytes) in/out: 1(100)/2(200)"), std::string::npos)
        << l.text;

    // ARP: exactly 8 or 22 bytes.
    Bytes arp(22);
    arp[1] = 1;
    // The cuts are not tried, because the first 8 bytes make a valid short form.
    EXPECT_EQ(one(disp_in_log_arp_drop_wrapper, arp, false).id, 308u);
    EXPECT_EQ(one(disp_in_log_arp_send_wrapper, Bytes(8), false).id, 309u);
    for (size_t n : {21u, 7u, 9u, 23u}) EXPECT_TRUE(call(disp_in_log_arp_drop_wrapper, Bytes(n)).empty()) << n;
}

TEST_F(DispLog, FilterFormsNameTheRuleAndTagDynamicFilters) {
    // Filter packet form: filter block, interface, summary, flag byte, unread byte, rule text.
    W syn;
    // The flag byte 1 marks a dynamic filter, and the rule name then gets the number from the
    // filter block, "web(#2a)". With 0, as in the next payload, the name stands alone.
    append(append(syn, filterBlock()).u32(0), kTcp.bytes()).u8(1).u8(0).text("web");
    kt45::Logged l = one(disp_in_log_tcp_syn_wrapper, syn.b);
    EXPECT_EQ(l.id, 231u);
    EXPECT_EQ(l.source, "1122334455667788");
    EXPECT_NE(l.text.find("SYN TCP packet was rejected because refuse_tcp=ON in the rule \"web(#2a)\""),
              std::string::npos)
        << l.text;

    W mtu;
    // The handler's own value, 1300, stands between the filter block and the interface.
    append(append(mtu, filterBlock()).u32(1300).u32(1), kTcp.bytes()).u8(0).u8(0).text("big");
    l = one(disp_out_log_filt_reduce_mtu_wrapper, mtu.b);
    EXPECT_EQ(l.id, 302u);
    EXPECT_NE(l.text.find("Rule \"big\" - cannot pass packet, sent request to reduce initial packet size to 1300"),
              std::string::npos)
        << l.text;

    // A zero filter cookie is an empty source.
    W zero;
    append(zero.zeros(20).u32(0), kFrag.bytes()).u8(0).u8(0).text("");
    // 20 filter block + 4 interface + 16 summary + 2 flag bytes + 1 NUL.
    EXPECT_EQ(zero.b.size(), 43u);
    EXPECT_EQ(one(disp_out_log_filt_qovf_wrapper, zero.b).source, "");

    // Filter action: each code its message; 17 and above are refused.
    const unsigned messages[] = {246, 247, 264, 233, 234, 235, 251, 252, 253, 254, 255, 257, 256, 258, 259, 260, 263};
    // messages is indexed by the code and has 17 entries, 0 to 16. The ids follow no order, codes
    // 11 and 12 being 257 and 256, so they cannot be computed from the code.
    for (uint8_t code = 0; code <= 17; code++) {
        W a;
        // The code is the third byte after the summary, behind the flag and the unread byte.
        append(append(a, filterBlock()).u32(0), kTcp.bytes()).u8(0).u8(0).u8(code).text("rule");
        auto got = call(disp_out_log_filt_action_wrapper, a.b);
        if (code == 17) {
            EXPECT_TRUE(got.empty());
            // Leaves before messages[17], which does not exist.
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << int(code);
        EXPECT_EQ(got[0].id, messages[code]);
        // Codes 3-5 write a firewall-procedure message: without a procedure it is named "".
        if (code >= 3 && code <= 5)
            EXPECT_NE(got[0].text.find("irewall procedure \"\" (rule \"rule\") action"), std::string::npos)
                << got[0].text;
        else
            EXPECT_NE(got[0].text.find("\"rule\""), std::string::npos) << got[0].text;
    }
    // With a procedure, a code whose message names none leaves it out.
    W named;
    // The form for firewall procedures has a second text, the procedure's name, behind the rule
    // text.
    append(append(named, filterBlock()).u32(0), kTcp.bytes()).u8(0).u8(0).u8(0).text("rule").text("proc");
    kt45::Logged dropped = one(disp_out_log_fw_action_wrapper, named.b);
    EXPECT_EQ(dropped.id, 246u);
    EXPECT_NE(dropped.text.find("Rule \"rule\" action"), std::string::npos) << dropped.text;
    W fw;
    append(append(fw, filterBlock()).u32(0), kTcp.bytes()).u8(1).u8(0).u8(4).text("rule").text("proc");
    l = one(disp_in_log_fw_action_wrapper, fw.b);
    EXPECT_EQ(l.id, 234u);
    EXPECT_NE(l.text.find("DROP TCP 60 10.0.0.1:80 <= 10.0.0.2:1234. Firewall procedure \"proc\" (rule "
                          "\"rule(#2a)\") action"),
              std::string::npos)
        << l.text;
    // The procedure name must start inside the payload.
    Bytes noProc(fw.b.begin(), fw.b.end() - 5);
    EXPECT_TRUE(call(disp_in_log_fw_action_wrapper, noProc).empty());

    // Filter apply: SPI before the interface.
    W apply;
    append(append(apply, filterBlock()).u8(0xDE).u8(0xAD).u8(0xBE).u8(0xEF).u32(0), kTcp.bytes())
        .u8(0)
        .u8(0)
        .text("tun")
        .text("p");
    l = one(disp_in_log_fw_apply_wrapper, apply.b);
    EXPECT_EQ(l.id, 236u);
    EXPECT_NE(l.text.find("DECAP TCP 60 10.0.0.1:80 <= 10.0.0.2:1234. SA[DEADBEEF] Firewall procedure \"p\" (rule "
                          "\"tun\") action"),
              std::string::npos)
        << l.text;
    // Without "p" and its NUL the payload is the plain filter form, which has no procedure, and
    // the other handler takes it.
    Bytes plain(apply.b.begin(), apply.b.end() - 2);
    l = one(disp_out_log_filt_apply_wrapper, plain);
    EXPECT_EQ(l.id, 249u);
    EXPECT_NE(l.text.find("ENCAP TCP 60 10.0.0.2:1234 => 10.0.0.1:80. SA[DEADBEEF] Rule \"tun\" action"),
              std::string::npos)
        << l.text;
}

TEST_F(DispLog, FirewallMessagesCannotForgeLogLines) {
    W m;
    // The three texts are the rule, the procedure and the procedure's message, which holds a line
    // break.
    append(append(m, filterBlock()).u32(0), kTcp.bytes()).u8(0).u8(0).text("rule").text("ftp").text("one\ntwo");
    kt45::Logged l = one(disp_out_log_fw_warn_msg_wrapper, m.b);
    EXPECT_EQ(l.id, 238u);
    // The break keeps a backslash before it (the log shows the break itself as \x0a).
    EXPECT_NE(l.text.find("Firewall procedure \"ftp\" of rule \"rule\": one\\"), std::string::npos) << l.text;
    // A break that reached the log would let the rest of the message appear as a line of its own.
    EXPECT_EQ(l.text.find('\n'), std::string::npos);
    // The same payload fits the three handlers of this form; they differ in the message id, 237,
    // 238 and 239.
    EXPECT_EQ(one(disp_in_log_fw_err_msg_wrapper, m.b, false).id, 237u);
    EXPECT_EQ(one(disp_in_log_fw_info_msg_wrapper, m.b, false).id, 239u);
    // Each of the three texts must start inside the payload.
    W least;
    append(append(least, filterBlock()).u32(0), kFrag.bytes()).u8(0).u8(0).text("").text("").text("");
    // 20 filter block + 4 interface + 16 summary + 2 flag bytes + 3 NULs.
    EXPECT_EQ(least.b.size(), 45u);
    EXPECT_EQ(one(disp_in_log_fw_info_msg_wrapper, least.b).id, 239u);
}

TEST_F(DispLog, NewDynamicFiltersPrintTheirSelectors) {
    // Pair: peer range then local range, each addr_from, key_from, addr_to, key_to.
    auto pair = [](W& w, uint32_t peer, uint32_t local) {
        // Both ends of a range are the same, so it prints as a single address and port; 6 << 24 |
        // 21 is TCP port 21. A pair takes 32 bytes.
        return w.u32(peer)
            .u32(6u << 24 | 21)
            .u32(peer)
            .u32(6u << 24 | 21)
            .u32(local)
            .u32(6u << 24 | 1025)
            .u32(local)
            .u32(6u << 24 | 1025);
    };
    auto tail = [](W& w) -> W& {
        // Two numbers are in play: 0x2A in the filter block belongs to the rule, and 0x77 is the
        // new filter. The ttl of 60 comes after them.
        append(w, filterBlock(0x2A)).u32(0x77).u32(0).u32(60).u32(0);
        return append(w, kTcp.bytes()).u8(1).u8(0).text("ftp-rule").text("ftp");
    };
    W symm;
    // The peer is sent first but the text starts with the local side, as in _print_kpair_sel; a
    // symmetric filter gets "<->".
    pair(symm, 0x0A000001, 0x0A000002);
    tail(symm);
    kt45::Logged l = one(disp_in_log_fw_new_symm_dynfilter_wrapper, symm.b);
    EXPECT_EQ(l.id, 240u);
    EXPECT_EQ(l.source, "1122334455667788");
    EXPECT_NE(l.text.find("Firewall procedure \"ftp\" of rule \"ftp-rule(#2a)\": dynamic filter created (#77) with ttl "
                          "60 and selector for output and input packets (10.0.0.2|TCP:1025<->10.0.0.1|TCP:21)"),
              std::string::npos)
        << l.text;

    // Asymmetric: the input pair, then the output pair; printed output first.
    W asym;
    pair(asym, 0x0A000001, 0x0A000002);
    pair(asym, 0x0A000003, 0x0A000004);
    tail(asym);
    // The 120 are 64 for the pairs, 20 for the filter block, 16 for four words, 16 of summary, 2
    // flag bytes and 2 NULs.
    EXPECT_EQ(asym.b.size(), 120u + 4 + 8 + 3);  // the transport part and the two texts
    l = one(disp_out_log_fw_new_asymm_dynfilter_wrapper, asym.b);
    EXPECT_NE(l.text.find("(10.0.0.4|TCP:1025->10.0.0.3|TCP:21),(10.0.0.2|TCP:1025<-10.0.0.1|TCP:21)"),
              std::string::npos)
        << l.text;
    // The message for a failed creation is made from the same payload, so the form is not built
    // again.
    l = one(disp_out_log_fw_dfilt_create_fail_wrapper, asym.b, false);
    EXPECT_EQ(l.id, 242u);
    // A payload that does not end with a NUL is refused.
    W nul;
    pair(nul, 1, 2);
    tail(nul).b.back() = 'x';
    EXPECT_TRUE(call(disp_in_log_fw_new_symm_dynfilter_wrapper, nul.b).empty());
}
