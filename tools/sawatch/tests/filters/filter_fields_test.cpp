// The filter area's rule fields over records decoded from the stand-in
// daemon's encoder: the filter type, addresses and ports in selectors, the
// field list of the rule help.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_records_filters.h"
#include "sawatch/filter_fields.h"

namespace {

using MON::FiltDB::container_t;
using MON::FiltDB::Validators;
// The list that createValidators fills from the words and evaluateRules then applies to a record.
typedef MON::t_Validators<container_t>::list_t Rules;

// Both protocols come before the ports in the argument list. Addresses are plain numbers with the
// first octet highest, so 0x0A000000 is 10.0.0.0.
kt::rec::FilterRange range(uint32_t from, uint32_t to, uint8_t pfrom = 0, uint8_t pto = 0, uint16_t portFrom = 0,
                           uint16_t portTo = 0) {
    kt::rec::FilterRange r;
    r.from_addr = from;
    r.to_addr = to;
    r.from_proto = pfrom;
    r.to_proto = pto;
    r.from_port = portFrom;
    r.to_port = portTo;
    return r;
}

container_t decoded(const kt::rec::FilterRecord& rec, uint8_t dynamic = 0) {
    const std::string payload = rec.bytes();
    CommandStreamIn in(payload);
    container_t record;
    // The flag is set on the record before decoding and is not written into rec, so the type rules
    // below rely on ClientGet leaving it as it is.
    record.id.dynamic = dynamic;
    container_t::ClientGet(in, record);
    return record;
}

// The verdict of the rule words on record; -1 when the words are no rule.
int verdict(const std::string& words, const container_t& record) {
    std::vector<std::string> list;
    size_t at = 0;
    // Splits at each single blank, so "type == dynamic" becomes three words; two blanks in a row
    // would yield an empty word.
    while (at < words.size()) {
        size_t end = words.find(' ', at);
        if (end == std::string::npos) end = words.size();
        list.push_back(words.substr(at, end - at));
        at = end + 1;
    }
    Rules rules;
    // Anything printed while the words are parsed is captured and dropped. The capture has to end
    // before the early return, because only one may be open at a time in googletest.
    testing::internal::CaptureStdout();
    const bool ok = MON::createValidators<Validators>(list, rules);
    testing::internal::GetCapturedStdout();
    if (!ok) return -1;
    return MON::evaluateRules<container_t>(rules, record) ? 1 : 0;
}

// The two records differ only in the dynamic flag. The cases show that the value is matched
// without regard to case, and that an unknown value or an ordering operator is refused for both
// records alike.
TEST(FilterFields, FilterType) {
    const container_t dyn = decoded(kt::rec::FilterRecord{}, 1), stat = decoded(kt::rec::FilterRecord{}, 0);
    const struct {
        const char* rule;
        int dynamic, statical;
    } cases[] = {
        {"type == dynamic", 1, 0},        {"type != STATIC", 1, 0},      {"type equal Static", 0, 1},
        {"type not_equal DYNAMIC", 0, 1}, {"type == permanent", -1, -1}, {"type < dynamic", -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(c.rule, dyn), c.dynamic) << c.rule;
        EXPECT_EQ(verdict(c.rule, stat), c.statical) << c.rule;
    }
}

TEST(FilterFields, AddressInSelector) {
    kt::rec::FilterRecord rec;
    rec.sets[0] = {range(0x0A000000, 0x0A0000FF), range(0xC0A80105, 0xC0A80105)};
    const container_t record = decoded(rec);
    const container_t empty = decoded(kt::rec::FilterRecord{});
    const struct {
        const char* rule;
        int holding, none;
    } cases[] = {
        {"srcsel_ip << 10.0.0.0/25", 1, 0},       {"srcsel_ip << 10.0.0.200..10.0.1.3", 0, 0},
        {"srcsel_ip !<< 192.168.1.5", 0, 1},      {"srcsel_ip contain 192.168.1.5", 1, 0},
        {"srcsel_ip not_contain 10.0.1.0", 1, 1}, {"dstsel_ip << 10.0.0.1", 0, 0},
        {"srcsel_ip << 10.0.0.300", -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(c.rule, record), c.holding) << c.rule;
        EXPECT_EQ(verdict(c.rule, empty), c.none) << c.rule;
    }
}

TEST(FilterFields, PortInSelector) {
    kt::rec::FilterRecord rec;
    // Set 3 is the destination. The second range has protocol 1, ICMP, and covers the whole port
    // span, yet 1500..2500 must still fail: only the protocol 6 range, 1000 to 2000, may count.
    rec.sets[3] = {range(0, 0xFFFFFFFF, 6, 6, 1000, 2000), range(0, 0xFFFFFFFF, 1, 1, 0, 0xFFFF)};
    const container_t record = decoded(rec);
    kt::rec::FilterRecord span;
    // This range spans all protocols from 0 to 255, and its full port span must not match a port
    // either, so "contain 1500" is 0 and its negation 1.
    span.sets[3] = {range(0, 0xFFFFFFFF, 0, 255, 0, 0xFFFF)};
    const container_t spanning = decoded(span);
    const struct {
        const char* rule;
        int tcp, span;
    } cases[] = {
        {"dstsel_port contain 1500", 1, 0}, {"dstsel_port contain 1500..2500", 0, 0},
        {"dstsel_port !<< 1500", 0, 1},     {"dstsel_port << 0", 0, 0},
        {"srcsel_port << 1500", 0, 0},      {"dstsel_port << 70000", -1, -1},
    };
    // 70000 is above the highest port, 65535, so those words are no rule and give -1, not 0. The
    // srcsel_port case gives 0 because only the destination set was filled.
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(c.rule, record), c.tcp) << c.rule;
        EXPECT_EQ(verdict(c.rule, spanning), c.span) << c.rule;
    }
}

// Each rule reads a decoded value or its text: log level 2 is matched as "details", and icontain
// finds "web" in "Web-In". The action is not set here, so the PASS case rests on the encoder's
// default record.
TEST(FilterFields, CountersAndTexts) {
    kt::rec::FilterRecord rec;
    rec.name = "Web-In";
    rec.pkt_in = 10;
    rec.fh_count = 3;
    rec.log_level = 2;
    const container_t record = decoded(rec);
    EXPECT_EQ(verdict("pkt_in > 9 and fh_count == 3", record), 1);
    // A counter left unset decodes as 0, so the rule is valid but false: 0, not -1.
    EXPECT_EQ(verdict("pkt_out > 0", record), 0);
    EXPECT_EQ(verdict("name icontain web", record), 1);
    EXPECT_EQ(verdict("action == PASS", record), 1);
    EXPECT_EQ(verdict("log_level == details", record), 1);
}

TEST(FilterFields, HelpFieldList) {
    testing::internal::CaptureStdout();
    MON::printValidatorsFields<Validators>();
    const std::string out = testing::internal::GetCapturedStdout();
    const char* const names[] = {"type",          "name",      "action",        "log_level", "flags_str",
                                 "comment",       "if_names",  "srcsel_as_str", "srcsel_ip", "srcsel_port",
                                 "dstsel_as_str", "dstsel_ip", "dstsel_port",   "pkt_in",    "pkt_out",
                                 "bytes_in",      "bytes_out", "drop_in",       "drop_out",  "miss_in",
                                 "miss_out",      "fh_count",  "fwprocs"};
    // 23 lines, each "%s\t\t<%s>", in the table's order.
    size_t lines = 0, at = 0;
    for (const char* name : names) {
        const std::string head = std::string(name) + "\t\t<";
        // Fatal on purpose: each offset follows from the line before, so after one mismatch the
        // later comparisons would mean nothing.
        ASSERT_EQ(out.compare(at, head.size(), head), 0) << name << " at line " << lines;
        // Skips the rest of the line, whose operations text is checked separately for four fields
        // below.
        at = out.find('\n', at) + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 23u);
    // Ending exactly at the size shows that no further field follows the last name.
    EXPECT_EQ(at, out.size());
    EXPECT_NE(out.find("type\t\t<filter type operations>\n"), std::string::npos);
    EXPECT_NE(out.find("srcsel_ip\t\t<filter selector ip operations>\n"), std::string::npos);
    EXPECT_NE(out.find("dstsel_port\t\t<filter selector port operations>\n"), std::string::npos);
    EXPECT_NE(out.find("name\t\t<string operations>\n"), std::string::npos);
}

}  // namespace
