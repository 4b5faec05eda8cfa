// The section grammar: sections, fields, values, references and inline
// sections, and the exact text of every diagnostic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/lp_cfg_parse.h"
#include "policy_log.h"
#include "policy_parse_support.h"

using pt::error_at;
using pt::kBreak;
using pt::warning_at;

namespace {

// A section type of the tests only, whose fields take every kind of value
// the grammar knows.
struct held_t {
    std::vector<LPCFG::netobj_t> objs;
    LPCFG::netpeer_t peer;
    LPCFG::schedule_t when;
    std::vector<uint32_t> aliases;
    LPCFG::macaddr_t mac;
    std::string text;
    bool flag = false;
    LPCFG::cfg_pool_t pool;
    uint32_t num = 0;
    LPCFG::schedule_t::day_t days = 0;
};

void holder(cfg::rctx_t& ctx, held_t& h) {
    while (__lpcfg_auto_read_next_field(ctx)) {
        const cfg::word_t& f = ctx.field;
        if (f.equal("obj")) {
            lp_cfg_read_values(ctx, false, [&](cfg::rctx_t& c) {
                h.objs.emplace_back();
                lp_cfg_read_section_value(c, [&](cfg::rctx_t& s) { ___lpcfg_auto_parse__netobj(s, h.objs.back()); });
            });
        } else if (f.equal("peer")) {
            lp_cfg_read_values(ctx, true, [&](cfg::rctx_t& c) {
                lp_cfg_read_section_value(c, [&](cfg::rctx_t& s) { ___lpcfg_auto_parse__netpeer(s, h.peer); });
            });
        } else if (f.equal("when")) {
            lp_cfg_read_values(ctx, true, [&](cfg::rctx_t& c) {
                lp_cfg_read_section_value(c, [&](cfg::rctx_t& s) { ___lpcfg_auto_parse__schedule(s, h.when); });
            });
        } else if (f.equal("pool")) {
            lp_cfg_read_values(ctx, true, [&](cfg::rctx_t& c) {
                lp_cfg_read_section_value(c, [&](cfg::rctx_t& s) { ___lpcfg_auto_parse__ip_pool(s, h.pool); });
            });
        } else if (f.equal("alias")) {
            lp_cfg_read_values(ctx, false, [&](cfg::rctx_t& c) {
                h.aliases.push_back(0);
                ___lpcfg_auto_parse__ifalias(c, h.aliases.back());
            });
        } else if (f.equal("mac")) {
            lp_cfg_read_values(ctx, true, [&](cfg::rctx_t& c) { ___lpcfg_auto_parse__macaddr(c, h.mac); });
        } else if (f.equal("text")) {
            lp_cfg_read_values(ctx, true, [&](cfg::rctx_t& c) { lp_cfg_read_string(c, h.text); });
        } else if (f.equal("flag")) {
            lp_cfg_read_values(ctx, true, [&](cfg::rctx_t& c) { h.flag = lp_cfg_read_bool(c); });
        } else if (f.equal("num")) {
            lp_cfg_read_values(ctx, true, [&](cfg::rctx_t& c) { h.num = lp_cfg_read_uint(c, 1, 10); });
        } else if (f.equal("day")) {
            lp_cfg_read_values(ctx, false, [&](cfg::rctx_t& c) {
                LPCFG::schedule_t::day_t d = 0;
                ___lpcfg_auto_parse__enum_DAYS(c, d);
                h.days |= d;
            });
        } else {
            CFGLOG_FIELD_UNKNOWN(ctx);
        }
    }
}

pt::parsed_t parse_holder(const std::string& text, held_t& h, const char* name = "h") {
    return pt::parse_section(text, name, [&](cfg::rctx_t& ctx) { holder(ctx, h); });
}

const std::string kTimeFormat =
    "hh:mm, where hh number of hours in range [0..23], mm number of minutes in range [0..59]";
const std::string kDateFormat =
    "yyyy.mm.dd, where yyyy - number of year ( >= 2000), mm - number of month in range [1..12], dd - number of day "
    "in range [1..31]";
const std::string kDays = "SUN, MON, TUE, WED, THU, FRI, SAT";

}  // namespace

// Every diagnostic of the grammar, the network objects, pools and schedules,
// as the catalogue row composes it with the parser's attributes; logged with
// its id and severity, and the only one reported.
TEST(Grammar, EachDiagnosticIsExact) {
    struct {
        log_msg_id id;
        const char* text;
        std::string diagnostic;
    } cases[] = {
        {388, "( x holder h ( )",
         std::string("Local Policy parse error at line: 1:1 ") + kBreak + " expected identifier for section type"},
        {389, "holder ( )",
         std::string("Local Policy parse error at line: 1:8 ") + kBreak + " expected identifier for section name"},
        {390, "holder h x",
         std::string("Local Policy parse error at line: 1:10 ") + kBreak + " expected '(' begin of section: holder h"},
        {391, "header h (\n title = \"x\"\n",
         std::string("Local Policy parse error at line: 3:1 ") + kBreak +
             " expected ')' - end of section: header h, started at line: 1:11"},
        {392, "holder h ( = )",
         std::string("Local Policy parse error at line: 1:12 ") + kBreak +
             " in section: holder h ( ... started at line: 1:11 " + kBreak +
             " expected ')' or identifier for field name"},
        {394, "netobj a ( ) netpeer a ( ) holder h ( )",
         std::string("Local Policy parse error at line: 1:25 ") + kBreak + " section with name 'a' already exist " +
             kBreak + " see previous declaration of: netobj a ( ... at line: 1:11"},
        {395, "holder h ( obj = missing ) netobj n ( )",
         error_at("1:25", "obj", "holder", "h") + " section with name 'missing' not found"},
        {390, "holder h ( obj = missing ) netobj n ( ) bad b2 x",  // met while reading ahead: it wins
         std::string("Local Policy parse error at line: 1:48 ") + kBreak + " expected '(' begin of section: bad b2"},
        {396, "holder h ( obj = p ) netpeer p ( )",
         error_at("1:19", "obj", "holder", "h") +
             " unexpected section type: netpeer p, which was declared at line: 1:33"},
        {398, "holder h ( text \"x\" )", error_at("1:17", "text", "holder", "h") + " expected '='"},
        {399, "holder h ( num = 3, 4 )", error_at("1:20", "num", "holder", "h") + " must be one value"},
        {401, "holder h ( day = ( ) )",
         error_at("1:18", "day", "holder", "h") + " enumeration expected, avaliable values: " + kDays},
        {403, "holder h ( day = monday )",
         error_at("1:24", "day", "holder", "h") + " unknown enumeration: monday, avaliable values: " + kDays},
        {404, "holder h ( obj = , )", error_at("1:18", "obj", "holder", "h") + " r-value expected"},
        {405, "holder h ( alias = \"eth0\" )", error_at("1:20", "alias", "holder", "h") + " extref expected"},
        {408, "holder h ( obj = netobj ( port = 70000 ) )",
         error_at("1:39", "port", "netobj", "") + " ip port expected"},
        {409, "holder h ( obj = netobj ( ip = 10.0.0.9 .. 10.0.0.1 ) )",
         error_at("1:52", "ip", "netobj", "") + " ip addr expected"},
        {410, "holder h ( text = notastring )", error_at("1:19", "text", "holder", "h") + " string expected"},
        {411, "holder h ( mac = 00:11:22:33:44:55:66 )",
         error_at("1:38", "mac", "holder", "h") + " hex string expected"},
        {414, "holder h ( obj = netobj ( protocol = 256 ) )",
         error_at("1:41", "protocol", "netobj", "") + " expected integer value in the range [0..255]"},
        {415, "holder h ( when = schedule ( start_time = 25:00 ) )",
         error_at("1:45", "start_time", "schedule", "") + " expected time in format " + kTimeFormat},
        {416, "holder h ( when = schedule ( time = 18:00-09:00 ) )",
         error_at("1:48", "time", "schedule", "") + " expected time range in format hh:mm-" + kTimeFormat},
        {417, "holder h ( when = schedule ( start_date = 1999.12.31 ) )",
         error_at("1:47", "start_date", "schedule", "") + " expected date in format " + kDateFormat},
        {418, "holder h ( when = schedule ( date = 2024.05.01-2024.04.30 ) )",
         error_at("1:58", "date", "schedule", "") + " expected date range in format yyyy.mm.dd-" + kDateFormat},
        {419, "holder h ( flag = true )",
         error_at("1:19", "flag", "holder", "h") + " expected boolean value, 0 - disabled, 1 - enabled, or TRUE|FALSE"},
        {420, "holder h ( bogus = 1 )", error_at("1:17", "bogus", "holder", "h") + " field unknown"},
        {435, "holder h ( pool = ip_pool ( ip = 0.0.0.0 ) )",
         error_at("1:43", "ip", "ip_pool", "") + " IKE-CFG pool malformed"},
    };
    pt::PolicyLog log;
    for (const auto& c : cases) {
        held_t h;
        const pt::parsed_t parsed = parse_holder(c.text, h);
        EXPECT_FALSE(parsed.ok) << c.text;
        EXPECT_EQ(parsed.diagnostics, c.diagnostic) << c.text;
        std::vector<pt::logged_t> written;
        for (const pt::logged_t& l : log.take())
            if (l.id != 387) written.push_back(l);
        ASSERT_EQ(written.size(), 1u) << c.text;
        EXPECT_EQ(written[0].id, c.id) << c.text;
        EXPECT_EQ(written[0].severity, LOG_SEV_ERROR) << c.text;
        EXPECT_EQ(written[0].text, "LP\t" + c.diagnostic) << c.text;
    }
}

TEST(Grammar, WarningsLetTheParseGoOn) {
    struct {
        log_msg_id id;
        const char* text;
        std::string diagnostic;
    } cases[] = {
        {402, "holder h ( day = SUNDAY )",
         warning_at("1:24", "day", "holder", "h") + " deprecated enumeration: SUNDAY"},
        {433, "holder h ( obj = netobj ( protocol = 6, 0, 17 ) )",
         warning_at("1:48", "protocol", "netobj", "") +
             " Protocol with a value of 0 (means any protocol) specified. Other protocols will be ignored"},
    };
    pt::PolicyLog log;
    for (const auto& c : cases) {
        held_t h;
        const pt::parsed_t parsed = parse_holder(c.text, h);
        EXPECT_TRUE(parsed.ok) << c.text;
        EXPECT_EQ(parsed.diagnostics, "#warn: " + c.diagnostic) << c.text;
        std::vector<pt::logged_t> written;
        for (const pt::logged_t& l : log.take())
            if (l.id != 387) written.push_back(l);
        ASSERT_EQ(written.size(), 1u) << c.text;
        EXPECT_EQ(written[0].id, c.id);
        EXPECT_EQ(written[0].severity, LOG_SEV_WARN);
    }
    held_t h;
    ASSERT_TRUE(parse_holder("holder h ( day = SUNDAY, MON )", h).ok);
    EXPECT_EQ(h.days, 0x03) << "SUNDAY stores Sunday's bit";

    // A warning, then an error: one line each, the error last, no second error.
    const pt::parsed_t both = parse_holder("holder h ( day = SUNDAY day = SATURDAY num = 0 num = 99 )", h);
    EXPECT_FALSE(both.ok);
    EXPECT_EQ(both.diagnostics, "#warn: " + warning_at("1:24", "day", "holder", "h") +
                                    " deprecated enumeration: SUNDAY\n" + warning_at("1:39", "day", "holder", "h") +
                                    " deprecated enumeration: SATURDAY\n" + error_at("1:47", "num", "holder", "h") +
                                    " expected integer value in the range [1..10]");
}

TEST(Grammar, ReferencesInlineSectionsAndRepeatedFields) {
    held_t h;
    // A reference to a section written later is read ahead and resolved; the
    // same section named twice is read twice; after an inline section the
    // fields go on behind its ")".
    const pt::parsed_t parsed = parse_holder(
        "holder h ( obj = later, netobj ( ip = 1.1.1.1 ), later num *= 3 num * /* c */ = 4 )\n"
        "netpeer x ( )\n"
        "netobj later ( ip = 10.0.0.1 )",
        h);
    ASSERT_TRUE(parsed.ok) << parsed.diagnostics;
    EXPECT_EQ(parsed.diagnostics, "");
    ASSERT_EQ(h.objs.size(), 3u);
    EXPECT_EQ(h.objs[0].ip[0].first, 0x0A000001u);
    EXPECT_EQ(h.objs[1].ip[0].first, 0x01010101u);
    EXPECT_EQ(h.objs[2].ip[0].first, 0x0A000001u);
    EXPECT_EQ(h.num, 4u) << "\"*=\" reads as \"=\", and the second value of a field wins";

    held_t p;
    ASSERT_TRUE(parse_holder("holder h ( peer = netpeer ( port = 1 port = 2 ip = 10.1.1.1 ) )", p).ok);
    EXPECT_EQ(p.peer.port, 2);
    EXPECT_EQ(p.peer.address, 0x0A010101u);
}

TEST(Grammar, ABlankAfterADotEndsNoAddress) {
    struct {
        const char* text;
        bool ok;
        uint32_t address;
    } cases[] = {
        {" /* c */ 10.0.0.1", true, 0x0A000001},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"010.000.0.007", true, 0x0A000007},
        {"10. 0.0.1", false, 0},
        {"10 .0.0.1", false, 0},
        {"10.0.0", false, 0},
        {"10.0.0.256", false, 0},
        {"1.2.3.4.5", true, 0x01020304},  // what follows is the caller's
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        cfg::reader_t reader;
        reader.init(text.data(), text.size(), nullptr);
        cfg::pos_t pos;
        pos.p = text.data();
        uint32_t address = 0;
        EXPECT_EQ(___lpcfg_auto_read_ipaddr(reader, &pos, &address), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(address, c.address) << c.text;
        else
            EXPECT_EQ(pos.p, text.data()) << "position restored: " << c.text;
    }
}

// Bodies are skipped by counting, so nesting depth costs no stack.
TEST(Grammar, DeeplyNestedBodiesAreSkipped) {
    const size_t depth = 100000;
    const std::string nested = "netobj deep (" + std::string(depth, '(') + std::string(depth, ')') + ")";
    held_t h;
    EXPECT_TRUE(parse_holder(nested + " holder h ( )", h).ok);
    const pt::parsed_t open = parse_holder(nested.substr(0, nested.size() - 1) + " holder h ( )", h);
    EXPECT_FALSE(open.ok);
    EXPECT_NE(open.diagnostics.find("expected ')' - end of section: netobj deep, started at line: 1:14"),
              std::string::npos);
}

TEST(Grammar, SectionNamesAreUniqueAcrossTypesAndCompareAsBytes) {
    held_t h;
    EXPECT_TRUE(parse_holder("netobj a ( ) netobj A ( ) holder h ( obj = A, a )", h).ok);
    EXPECT_EQ(h.objs.size(), 2u);
    const pt::parsed_t dup = parse_holder("holder h ( ) netobj h ( )", h);
    EXPECT_TRUE(dup.ok) << "nothing reads past the section";
    const pt::parsed_t found = parse_holder("holder h ( obj = x ) netobj h ( ) netobj x ( )", h);
    EXPECT_FALSE(found.ok) << "reading ahead meets the second h first";
    EXPECT_NE(found.diagnostics.find("section with name 'h' already exist"), std::string::npos);
}
