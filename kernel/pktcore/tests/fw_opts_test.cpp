// The procedures' option language: the options text, the value readers and
// the exact refusal reasons procedures report for bad option texts.
#include <gtest/gtest.h>

#include <string>

#include "fw_fixture.h"

using namespace pt;

namespace {

struct Opt {
    std::string name;
    std::string value;  // up to the next space; "<none>" when not given
};

// An option's value points into the options text and is not terminated at its own end, so it is
// copied up to the next space. A quoted value containing spaces needs an explicit length instead.
std::string valueOf(const fw_opt_t& o) {
    if (!o.value) return "<none>";
    const char* e = o.value;
    while (*e && *e != ' ') e++;
    return std::string(o.value, e);
}

}  // namespace

TEST(FwOptions, ItemsAreReadWithTheirSpacingQuotesAndRepetitions) {
    // The caller supplies the table of known names with null values, and parsing fills in those it
    // finds. A name that does not occur, such as "unset", keeps its null.
    fw_opt_t t[] = {{"a", nullptr}, {"b_2", nullptr}, {"text", nullptr}, {"unset", nullptr}};
    const char* text = "  a=1  b_2 = x text=\"two words\" a=3 other=5";
    const char* cur = text;
    // A null return means success. "other" is not in the table, yet it does not stop the parse:
    // the cursor still reaches the end of the text.
    ASSERT_EQ(fw_get_options(nullptr, &cur, t, 4), nullptr);
    EXPECT_EQ(valueOf(t[0]), "3") << "a later repetition overwrites";
    EXPECT_EQ(valueOf(t[1]), "x") << "spaces around '='";
    // 11 is the nine characters of the phrase plus both quotes, which stay part of the value at
    // this level.
    EXPECT_EQ(std::string(t[2].value, 11), "\"two words\"") << "a quoted value holding a space is one value";
    EXPECT_EQ(valueOf(t[3]), "<none>");
    EXPECT_EQ(*cur, 0);
}

// The cursor is the caller's way to locate a fault. In "a 1" it has passed the name and the space
// and stands on the 1, offset 2; for an unterminated string it stands on the opening quote, not at
// the end of the text.
TEST(FwOptions, BadItemsGiveTheirErrorAndLeaveTheCursorAtTheFault) {
    struct Case {
        const char* text;
        const char* error;
        int at;
    } cases[] = {
        {"a 1", "expecting '=' after option name", 2},
        {"a=1 =2", "expecting option name", 4},
        {"9a=1", "expecting option name", 0},
        {"a=\"open", "unterminated string", 2},
        {"a=\"esc\\\" still open", "unterminated string", 2},
    };
    for (const Case& c : cases) {
        fw_opt_t t[] = {{"a", nullptr}};
        const char* cur = c.text;
        const char* err = fw_get_options(nullptr, &cur, t, 1);
        // ASSERT rather than EXPECT, because the string comparison that follows needs an actual
        // error text.
        ASSERT_NE(err, nullptr) << c.text;
        EXPECT_STREQ(err, c.error) << c.text;
        EXPECT_EQ(cur - c.text, c.at) << c.text;
    }
}

TEST(FwOptions, NumbersAddressesAndVerdictKeywords) {
    uint8_t v8 = 0;
    const char* s = "2559";
    // A reader returns the position after the digits it used, or null when the value does not fit.
    // For 8 bits it takes at most three digits, so "2559" yields 255 and leaves the 9 to the
    // caller, while "256" is refused.
    EXPECT_EQ(_fw_parse_uint8_t("256", &v8), nullptr);
    const char* four = "1234";
    EXPECT_EQ(_fw_parse_uint8_t(four, &v8), four + 3) << "a fourth digit is left unread";
    EXPECT_EQ(v8, 123);
    EXPECT_EQ(_fw_parse_uint8_t(s, &v8), s + 3);
    EXPECT_EQ(v8, 255);
    uint16_t v16;
    EXPECT_EQ(_fw_parse_uint16_t("65536", &v16), nullptr);
    uint32_t v32;
    // 4294967295 is the largest 32-bit value. One more must be refused and not wrap round to 0.
    EXPECT_NE(_fw_parse_uint32_t("4294967295", &v32), nullptr);
    EXPECT_EQ(_fw_parse_uint32_t("4294967296", &v32), nullptr);

    fw_err_t e;
    uint32_t lo, hi;
    ASSERT_NE(fw_parse_addr_spec("10.1.2.3/24", &lo, &hi, "x", &e), nullptr);
    EXPECT_EQ(lo, ip4(10, 1, 2, 3)) << "the low bound as written";
    EXPECT_EQ(hi, ip4(10, 1, 2, 255));
    ASSERT_NE(fw_parse_addr_spec("10.1.2.3/32", &lo, &hi, "x", &e), nullptr);
    EXPECT_EQ(hi, lo);
    ASSERT_NE(fw_parse_addr_spec("10.1.2.3/0", &lo, &hi, "x", &e), nullptr);
    EXPECT_EQ(hi, 0xFFFFFFFFu);

    // -1 stands for a refused keyword. Keywords are case-sensitive and must end at a space or the
    // end of the text, so "PASSED" fails while "NEXT_PASS65535 x" is accepted. A number after NEXT
    // may go up to 65535, and NEXT_PASS without one counts as 0.
    struct {
        const char* text;
        int32_t verdict;
    } keywords[] = {{"PASS", FW_PASS},
                    {"DROP", FW_DROP},
                    {"STOP", FW_STOP},
                    {"SKIP", 1},
                    {"NEXT", FW_NEXT},
                    {"NEXT7", 7},
                    {"NEXT_PASS", FW_NEXT_PASS(0)},
                    {"NEXT_DROP5", FW_NEXT_DROP(5)},
                    {"NEXT_PASS65535 x", FW_NEXT_PASS(65535)},
                    {"pass", -1},
                    {"PASSED", -1},
                    {"NEXT65536", -1},
                    {"NEXT_FOO", -1},
                    {"SKIP1", -1}};
    for (const auto& k : keywords) EXPECT_EQ(__arg_parse_action_value(k.text), k.verdict) << k.text;
}

TEST(FwOptions, TcpFlagsMaskAndFlags) {
    // The form is mask:flags and the colon is required. An empty mask means all flags; an empty
    // flags part means 0, so "FIN,RST:" asks for both to be clear. A trailing comma or names run
    // together are refused, and the error tells which side was at fault.
    struct {
        const char* text;
        uint16_t mask, flags;
        const char* error;
    } cases[] = {
        {":SYN", FW_TCPF_ALL, FW_TCPF_SYN, nullptr},
        {"SYN,ACK:SYN", FW_TCPF_SYN | FW_TCPF_ACK, FW_TCPF_SYN, nullptr},
        {"FIN,RST:", FW_TCPF_FIN | FW_TCPF_RST, 0, nullptr},
        {"NS,CWR,ECE,URG,PSH:NS", FW_TCPF_NS | FW_TCPF_CWR | FW_TCPF_ECE | FW_TCPF_URG | FW_TCPF_PSH, FW_TCPF_NS,
         nullptr},
        {"SYN", 0, 0, "failed to parse tcp_flags mask value"},
        {"SYX:SYN", 0, 0, "failed to parse tcp_flags mask value"},
        {":SYN,", 0, 0, "failed to parse tcp_flags flags value"},
        {":SYNACK", 0, 0, "failed to parse tcp_flags flags value"},
    };
    for (const auto& c : cases) {
        // Both outputs start at 1 so that a case expecting 0 fails if the parser leaves them
        // unwritten.
        uint16_t m = 1, f = 1;
        const char* err = __arg_parse_tcp_flags(c.text, &m, &f);
        // After an error just the text is checked; the mask and flags are not compared.
        if (c.error) {
            EXPECT_STREQ(err, c.error) << c.text;
            continue;
        }
        EXPECT_EQ(err, nullptr) << c.text;
        EXPECT_EQ(m, c.mask) << c.text;
        EXPECT_EQ(f, c.flags) << c.text;
    }
}

TEST(FwOptions, PairListsWithBracesEmptySidesAndElements) {
    fw_err_t e;
    const char* text = "{10.0.0.1,10.0.0.5..10.0.0.9:TCP(80..90)-},{:1-10.1.0.0/16:ICMP(8(0))}";
    // Parsing takes two passes over the same text: the first counts the bytes needed, the second
    // fills a buffer of that size. The buffer must come from a count of the same text, since the
    // fill call is given no size.
    uint32_t bytes = 0;
    ASSERT_EQ(_arg_parse_count_sel_ranges_pairs(text, &bytes, &e), nullptr) << e.text;
    std::vector<uint8_t> out(bytes);
    ASSERT_EQ(_arg_parse_fill_sel_ranges_pairs(text, out.data(), &e), nullptr);
    // Each pair is a header followed at once by its ranges, sources first and then destinations;
    // nsrc gives the number of sources and total that of both. Here two sources and one "any"
    // destination make 3.
    auto* h = reinterpret_cast<fw_pair_hdr_t*>(out.data());
    ASSERT_EQ(h->nsrc, 2u);
    ASSERT_EQ(h->total, 3u);
    auto* r = reinterpret_cast<_sel_range*>(h + 1);
    EXPECT_EQ(r[0].low.addr, ip4(10, 0, 0, 1));
    EXPECT_EQ(r[0].low.pp, 0u) << "no protocol: any service";
    EXPECT_EQ(r[1].low.pp, svc(kTcp, 80));
    EXPECT_EQ(r[1].high.pp, svc(kTcp, 90)) << "TCP: the ICMP-type byte 0";
    EXPECT_TRUE(fw_range_is_any(&r[2])) << "an empty destination set in braces is any";
    // The next pair's header starts right after the ranges of the previous one, so it is found by
    // stepping over total ranges, 3 in this case.
    auto* h2 = reinterpret_cast<fw_pair_hdr_t*>(r + 3);
    ASSERT_EQ(h2->nsrc, 1u);
    ASSERT_EQ(h2->total, 2u);
    auto* r2 = reinterpret_cast<_sel_range*>(h2 + 1);
    EXPECT_EQ(r2[0].low.addr, 0u);
    EXPECT_EQ(r2[0].high.addr, 0xFFFFFFFFu) << "':' alone: any address";
    EXPECT_EQ(r2[0].low.pp, svc(kIcmp));
    // A protocol without types or ports spans the whole lower 24 bits, so ':1' takes in every ICMP
    // type and code while the protocol stays fixed.
    EXPECT_EQ(r2[0].high.pp, svc(kIcmp) | 0xFFFFFFu);
    // For ICMP(8(0)) the type byte is 8 in both bounds, and the 16 bits that hold a port for TCP
    // run from 0x0000 to 0x00FF.
    EXPECT_EQ(r2[1].low.pp, svc(kIcmp, 0, 8));
    EXPECT_EQ(r2[1].high.pp, svc(kIcmp, 0x00FF, 8));

    // Without braces: one pair, and a destination that does not begin with a digit or ':' is any.
    ASSERT_EQ(_arg_parse_count_tcp_udp_ranges_pairs("10.0.0.1:53,10.0.0.2-", 17, &bytes, &e), nullptr) << e.text;
    // One header and three ranges: two sources, of which one has port 53, and one range for the
    // empty destination. An empty side still takes up a range, so the size must include it.
    EXPECT_EQ(bytes, sizeof(fw_pair_hdr_t) + 3 * sizeof(_sel_range));
}

// Refusal reasons, as each procedure reports them for a bad options text.
TEST_F(FwProcs, BadOptionTextsAreRefusedWithTheirReason) {
    // Each row has one fault, except "ihl=4 dscp=64", which has two and must report the ihl one.
    // Near-identical rows separate neighbouring checks: in "ICMP(3(1)-" the single ')' closes the
    // codes, so the one after the types is missing, while "ICMP(3(1-" already lacks the one after
    // the codes. "option_copy=01" shows that the value must be a single digit.
    struct Case {
        const char* proc;
        const char* options;
        // The reason is compared in full, so rewording a message in a procedure means changing its
        // row here. Texts built from an option's name, such as the address and range errors,
        // appear under several names.
        const char* reason;
    } cases[] = {
        // Options text.
        {"sel_action", "ip_src 1.2.3.4", "expecting '=' after option name"},
        {"sel_action", "=1", "expecting option name"},
        {"sel_action", "ip_src=\"1.2", "unterminated string"},
        // Addresses.
        {"sel_action", "ip_src=1.2.3", "failed to parse 'ip_src' address value"},
        {"sel_action", "ip_dst=1.2.3.4..1.2", "failed to parse 'ip_dst' address range value"},
        {"sel_action", "ip_src=1.2.3.4..1.2.3.3", "bad 'ip_src' address range: min > max"},
        {"sel_action", "ip_src=1.2.3.4/x", "failed to parse 'ip_src' address mask value"},
        {"sel_action", "ip_src=1.2.3.4/33", "too big 'ip_src' address mask value: > 32"},
        // Ports, protocols, ICMP.
        {"sel_action", "ip_src=1.2.3.4:x", "failed to parse 'src port' numeric value"},
        {"sel_action", "ip_dst=:80..x", "failed to parse 'dst port' range value"},
        {"sel_action", "ip_dst=:90..80", "bad 'dst port' range: min > max"},
        {"sel_action", "ip_dst=:80 p=6..17", "protocols range is not allowed if ports are specified"},
        {"sel_action", "p=300", "failed to parse 'p' numeric value"},
        {"sel_action", "echo_out=x", "failed to parse 'echo_out' value"},
        {"sel_action", "echo_in=2", "failed to parse 'echo_in' value"},
        {"sel_action", "icmp=3..4:1", "icmp code may not be specified for icmp type range"},
        {"sel_action", "icmp=3:x", "failed to parse 'icmp code' numeric value"},
        {"sel_action", "icmp=x", "failed to parse 'icmp type' numeric value"},
        // Verdicts.
        {"sel_action", "match=pass", "failed to parse 'match' action value"},
        {"sel_action", "else=NEXT_STOP", "failed to parse 'else' action value"},
        // Pair lists.
        {"range_action", "ip={1.2.3.4-5.6.7.8",
         "failed to parse 'ip' value: expecting '}' after source and destination sets pair"},
        {"range_action", "ip={1.2.3.4-},1.2.3.4-",
         "failed to parse 'ip' value: expecting '{' before source and destination sets pair"},
        {"range_action", "ip=1.2.3.4", "failed to parse 'ip' value: expecting '-' between source and destination sets"},
        {"range_action", "ip=1.2.3.4:6..7(80)-",
         "bad 'ip src': cannot specify TCP/UDP ports or ICMP types for protocol range"},
        {"range_action", "ip=-1.2.3.4:50(1)",
         "bad 'ip dst': cannot specify TCP/UDP ports or ICMP types for non-TCP/UDP/ICMP protocol"},
        {"range_action", "ip=1.2.3.4:TCP(80-", "bad 'ip src': ')' expected after TCP/UDP ports or ICMP types"},
        {"range_action", "ip=1.2.3.4:ICMP(3(1)-", "bad 'ip src': ')' expected after TCP/UDP ports or ICMP types"},
        {"range_action", "ip=1.2.3.4:ICMP(3(1-", "bad 'ip src': ')' expected after ICMP codes"},
        {"range_action", "ip=1.2.3.4:ICMP(3..4(1))-", "bad 'ip src': cannot specify ICMP codes for ICMP types range"},
        {"range_action", "ip=1.2.3.4:300-", "failed to parse 'ip src protocol' numeric value"},
        {"range_action", "ip=-:UDP(x)", "failed to parse 'ip dst TCP/UDP port' numeric value"},
        {"range_action", "ip=:ICMP(x)-", "failed to parse 'ip ICMP src type' numeric value"},
        {"range_action", "ip=:ICMP(3(x))-", "failed to parse 'ip src ICMP code' numeric value"},
        {"range_action", "ip=1.2.3-", "failed to parse 'ip source' address value"},
        {"range_action", "match_only=4", "failed to parse match_only value: expecting 1, 2 or 3"},
        // log_packet.
        {"log_packet", "msg_level=EVENTS", "log message text is not specified"},
        {"log_packet", "msg_level=events text=x", "bad msg_level value"},
        // iph_action.
        {"iph_action", "ihl=4", "bad 'ihl' value, must be in range [5..15]"},
        {"iph_action", "ihl=5..16", "bad 'ihl' max value, must be in range [5..15]"},
        {"iph_action", "dscp=64", "bad 'dscp' value, maximum allowed 63"},
        {"iph_action", "dscp=1..64", "bad 'dscp' max value, maximum allowed 63"},
        {"iph_action", "ecn=4", "bad 'ecn' value, maximum allowed 3"},
        {"iph_action", "len=19", "bad 'len' value, minimum allowed 20"},
        {"iph_action", "len=x", "failed to parse 'len' value"},
        {"iph_action", "len=30..x", "failed to parse 'len' max value"},
        {"iph_action", "len=40..30", "bad 'len' range: min > max"},
        {"iph_action", "offs=8192", "bad 'offs' value, maximum allowed 8191"},
        {"iph_action", "ttl=256", "failed to parse 'ttl' value"},
        {"iph_action", "option_number=32", "bad 'option_number' value, maximum allowed 31"},
        {"iph_action", "option_class=4", "bad 'option_class' value, maximum allowed 3"},
        {"iph_action", "option_copy=01", "bad option_copy value: expecting 0 or 1"},
        {"iph_action", "option_length=41", "bad 'option_length' value, must be in range [2..40]"},
        {"iph_action", "flags=DF", "failed to parse IP packet flags mask value"},
        {"iph_action", "flags=:XF", "failed to parse IP packet flags value"},
        {"iph_action", "ihl=4 dscp=64", "bad 'ihl' value, must be in range [5..15]"},
        // tcph_action.
        {"tcph_action", "th_off=16", "bad 'th_off' value, must be in range [5..15]"},
        {"tcph_action", "th_off=5..16", "bad 'th_off' max value, must be in range [5..15]"},
        {"tcph_action", "tcp_flags=SYN", "failed to parse tcp_flags mask value"},
        {"tcph_action", "option_length=1", "bad 'option_length' value, must be in range [2..40]"},
        // tos_modify.
        {"tos_modify", "dscp_in=x", "failed to parse dscp_in value"},
        {"tos_modify", "dscp_out=64", "dscp_out value out of range: 0..63"},
        {"tos_modify", "ecn_in=4", "ecn_in value out of range: 0..3"},
        {"tos_modify", "ecn_out=x", "failed to parse ecn_out value"},
        // icmp_echo.
        {"icmp_echo", "ip_dst=1.2.3.4/40", "too big 'ip_dst' address mask value: > 32"},
        {"icmp_echo", "match_only=x", "failed to parse match_only value: expecting 1, 2 or 3"},
    };
    // EXPECT lets the loop go on after a mismatch, and the procedure and options are printed
    // because the reason alone may not identify the row.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.proc, c.options), c.reason) << c.proc << " " << c.options;
}

TEST_F(FwProcs, ARefusalNamesTheOptionsTextAndTheOptionLines) {
    // A refused options text makes bind return null, so there is no argument to release here.
    EXPECT_EQ(bind("log_packet", "msg_level=LOUD text=x"), nullptr);
    // back() on an empty vector is undefined, so the test must stop here if nothing was logged.
    ASSERT_FALSE(fwMessages().empty());
    EXPECT_EQ(fwMessages().back().text,
              "bad params (bad msg_level value): \"msg_level=LOUD text=x\", correct format:\n"
              "msg_level={EVENTS,DETAILS,VERBOSE}\ntext=string\n");
    EXPECT_EQ(fwMessages().back().who, "log_packet");
    // Clearing first makes sure that the last message read below comes from the second bind.
    fwMessages().clear();
    EXPECT_EQ(bind("icmp_echo", "match_only=9"), nullptr);
    ASSERT_FALSE(fwMessages().empty());
    // rfind with position 0 can match just at the start, so this is a prefix test. Option lines
    // after match_only are not compared, unlike in the log_packet check above, which takes the
    // whole message.
    EXPECT_EQ(
        fwMessages().back().text.rfind(
            "bad params (failed to parse match_only value: expecting 1, 2 or 3): 'match_only=9', correct format:\n"
            "ip_{src,dst}=0.0.0.0[..255.255.255.255|/32]\nmatch_only=3\n",
            0),
        0u)
        << "single quotes for icmp_echo: " << fwMessages().back().text;
}

TEST_F(FwProcs, UnknownOptionsAreLoggedAndIgnored) {
    // The unknown name comes first, so the bind must get past it to reach match=DROP. It still
    // succeeds and returns an argument that has to be released.
    fw_cb_arg_t* a = bind("sel_action", "colour=blue match=DROP");
    ASSERT_NE(a, nullptr);
    fw_release_cb_arg(a);
    ASSERT_FALSE(fwMessages().empty());
    // The message names the option without its value, and it is the first one logged.
    EXPECT_EQ(fwMessages()[0].text, "unknown option: colour\n");
}
