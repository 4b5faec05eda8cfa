// The address, unsigned and subnet operation sets and the rules of the lease
// and route areas built from them: which etalons are taken, what each
// operation answers, and membership checked against Python's ipaddress over
// random addresses and etalons.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kt/support.h"
#include "sawatch/ikecfg_view.h"
#include "sawatch/monitor_opers_addr.h"
#include "sawatch/rri_view.h"

namespace {

using MON::ipaddr_Operations;
using MON::RRI::ipsubnet_Operations;
using MON::RRI::uintopers_Operations;

// Octets are packed most significant first, so ip(10, 0, 0, 5) is 0x0A000005 and comparing two
// numbers compares the addresses; the ranges below rely on this. Nothing is masked, so each part
// must stay within 0..255 or it spills into the next octet's bits.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// The verdict of the named operation of set S on value and etalon text;
// false when the operation or the etalon is refused (accepted tells which).
template <class S>
bool perform(const std::string& name, const typename S::value_type& value, const std::string& text,
             bool* accepted = nullptr) {
    S set;
    typename S::etalon_type etalon{};
    // The outcome is kept instead of returned at once, so a misspelt operation name still reaches
    // the failure below even when the etalon is refused too.
    const bool ok = S::etalonFromStr(text, etalon);
    if (accepted != nullptr) *accepted = ok;
    for (auto* info : set.opers) {
        if (info->info.name != name && info->info.symbol != name) continue;
        // operation() hands over an object the caller must delete; the unique_ptr does that on the
        // return in the next line.
        std::unique_ptr<MON::t_Operation<typename S::value_type, typename S::etalon_type>> op(info->operation());
        // The short circuit keeps perform from running on a refused etalon. A false answer alone
        // is therefore ambiguous, and callers that must tell refusal from "does not hold" pass
        // accepted.
        return ok && op->perform(value, etalon);
    }
    ADD_FAILURE() << "no operation " << name;
    return false;
}

TEST(AddressOperations, EtalonFormsAndTheirRanges) {
    const struct {
        const char* text;
        bool accepted;
        uint32_t first, last;
    } kCases[] = {
        {"0.0.0.0/0", true, 0, 0xFFFFFFFFu},
        {"10.0.0.0/24", true, ip(10, 0, 0, 0), ip(10, 0, 0, 255)},
        {"10.0.0.0/255.255.0.0", true, ip(10, 0, 0, 0), ip(10, 0, 255, 255)},
        {"10.0.0.5..10.0.0.5", true, ip(10, 0, 0, 5), ip(10, 0, 0, 5)},
        {"10.1.1.1..10.1.1.255", true, ip(10, 1, 1, 1), ip(10, 1, 1, 255)},
        {"192.168.0.1", true, ip(192, 168, 0, 1), ip(192, 168, 0, 1)},
        {"10.0.0.1/32", true, ip(10, 0, 0, 1), ip(10, 0, 0, 1)},
        {"10.0.0.1/24", false, 0, 0},
        {"10.0.0.0/255.0.255.0", false, 0, 0},
        {"10.0.0.0/33", false, 0, 0},
        {"10.0.0.0/", false, 0, 0},
        {"10.0.0.9..10.0.0.1", false, 0, 0},
        {"10.0.0.1 ", false, 0, 0},
        {"10.0.0", false, 0, 0},
        {"", false, 0, 0},
        {"host", false, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // No row expects 7..7, so a parse that reports success without writing the range fails the
        // comparisons below.
        TIPRange range{7, 7};
        EXPECT_EQ(ipaddr_Operations::etalonFromStr(c.text, range), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(range.first, c.first);
            EXPECT_EQ(range.last, c.last);
        }
        // The subnet set must take and refuse the same texts as the address set, so one column
        // serves both.
        TIPRange subnetRange;
        EXPECT_EQ(ipsubnet_Operations::etalonFromStr(c.text, subnetRange), c.accepted);
    }
    // A zero byte inside the text is no end of it.
    TIPRange range;
    EXPECT_FALSE(ipaddr_Operations::etalonFromStr(std::string("10.0.0.1\0/8", 11), range));
}

TEST(AddressOperations, OperationsAnswerAsTheirTableSays) {
    const struct {
        const char* oper;
        uint32_t value;
        const char* etalon;
        bool holds;
    } kCases[] = {
        {"inrange", ip(10, 1, 1, 1), "10.1.1.1..10.1.1.255", true},
        {"inrange", ip(10, 1, 1, 255), "10.1.1.1..10.1.1.255", true},
        {"inrange", ip(10, 1, 1, 0), "10.1.1.1..10.1.1.255", false},
        {">>", ip(200, 1, 2, 3), "0.0.0.0/0", true},
        {">>", 0, "0.0.0.0/0", true},
        {"not_inrange", ip(10, 1, 1, 0), "10.1.1.1..10.1.1.255", true},
        {"!>>", ip(10, 1, 1, 7), "10.1.1.0/24", false},
        {"equal", ip(10, 0, 0, 0), "10.0.0.0/24", false},
        {"equal", ip(10, 0, 0, 5), "10.0.0.0/24", false},
        {"not_equal", ip(10, 0, 0, 5), "10.0.0.0/24", true},
        {"not_equal", ip(10, 9, 0, 5), "10.0.0.0/24", true},
        {"equal", ip(10, 0, 0, 5), "10.0.0.5", true},
        {"==", ip(10, 0, 0, 5), "10.0.0.5..10.0.0.5", true},
        {"equal", ip(10, 0, 0, 6), "10.0.0.5", false},
        {"equal", 0, "10.0.0.5", true},
        {"equal", 0, "0.0.0.0", true},
        {"not_equal", 0, "10.0.0.5", true},
        {"not_equal", 0, "0.0.0.0", false},
        {"!=", ip(10, 0, 0, 5), "10.0.0.5", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.oper) + " " + c.etalon + " value " + std::to_string(c.value));
        ipaddr_Operations set;
        // Declared outside the loop, so that a name found nowhere leaves it null and the assertion
        // below ends the test before a null pointer is used.
        std::unique_ptr<MON::t_Operation<unsigned int, TIPRange>> op;
        for (auto* info : set.opers) {
            if (info->info.name == c.oper || info->info.symbol == c.oper) {
                op.reset(info->operation());
                break;
            }
        }
        ASSERT_TRUE(op);
        TIPRange etalon;
        // An assertion, not an expectation: a verdict on an etalon that failed to parse would mean
        // nothing.
        ASSERT_TRUE(ipaddr_Operations::etalonFromStr(c.etalon, etalon));
        EXPECT_EQ(op->perform(c.value, etalon), c.holds);
    }
}

TEST(AddressOperations, TheSetInOrderNamesMatchWithCase) {
    ipaddr_Operations set;
    EXPECT_EQ(set.description, "IP address operations");
    EXPECT_EQ(set.example, "");
    const char* const kRows[][3] = {{"inrange", ">>", "10.1.1.1..10.1.1.255"},
                                    {"not_inrange", "!>>", "10.1.1.0/24"},
                                    {"equal", "==", "127.0.0.1"},
                                    {"not_equal", "!=", "192.168.0.1"}};
    // The size is asserted first because the loop indexes four entries; the order of the set is
    // part of what is checked, row by row.
    ASSERT_EQ(set.operations.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(set.operations[i]->name, kRows[i][0]);
        EXPECT_EQ(set.operations[i]->symbol, kRows[i][1]);
        EXPECT_EQ(set.operations[i]->example, kRows[i][2]);
    }
    // The same operations reached through a field validator, the way a filter rule finds them. A
    // found name yields an object that the caller owns.
    MON::IKECFG::Validators fields;
    const std::unique_ptr<MON::t_Validator<MON::IKECFG::container_t>> bySign(
        fields.ip_FieldValidator.operationFromName(">>"));
    EXPECT_NE(bySign, nullptr);
    // Two names in the wrong case, a sign that is only the beginning of "==", and the empty word:
    // a lookup that folded case or matched prefixes would find something here.
    for (const char* word : {"InRange", "EQUAL", "=", ""}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(fields.ip_FieldValidator.operationFromName(word), nullptr);
    }
}

// One random dotted address; parts without leading zeros, as Python reads them.
std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
           std::to_string(a & 255);
}

// Cases of six shapes are generated, written to a file and judged by a Python script that prints
// one word for each line. The answers are then read back in the same order and compared with the
// verdicts of the operations.
TEST(AddressOperations, MembershipAgreesWithPythonIpaddress) {
    if (!kt::haveProgram("python3")) GTEST_SKIP() << "no python3";
    // A constant seed makes a build draw the same cases on each run, so a failure can be repeated.
    std::mt19937 random(20261220);
    std::vector<std::pair<std::string, uint32_t>> cases;
    auto address = [&random] { return static_cast<uint32_t>(random()); };
    for (int i = 0; i < 3000; ++i) {
        const uint32_t a = address();
        const unsigned prefix = random() % 33;
        // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24
        // shifts by 8 and gives 0xFFFFFF00.
        const uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
        std::string etalon;
        uint32_t value = address();
        // With 3000 rounds each shape comes up 500 times. Shapes that do not set value themselves
        // keep the random one drawn above.
        switch (i % 6) {
            case 0: etalon = dotted(a); break;
            case 1: {
                const uint32_t b = address();
                etalon = dotted(a < b ? a : b) + ".." + dotted(a < b ? b : a);
                value = (a < b ? a : b) + static_cast<uint32_t>(random() % 3) - 1;  // around the lower end
                break;
            }
            case 2:
                etalon = dotted(a & mask) + "/" + std::to_string(prefix);
                // Only host bits are changed, so the value lies inside the subnet by construction.
                // The 0xFF variant varies just the low eight bits, which keeps the value near the
                // start of a large subnet.
                value = (a & mask) | (address() & ~mask & (random() % 2 ? 0xFFFFFFFFu : 0xFFu));
                break;
            case 3: etalon = dotted(a & mask) + "/" + dotted(mask); break;
            case 4: etalon = dotted(a) + "/" + std::to_string(prefix); break;  // host bits: mostly refused
            default: {
                const uint32_t b = address();
                etalon = dotted(a > b ? a : b) + ".." + dotted(a > b ? b : a);  // reversed unless equal
                break;
            }
        }
        if (i % 6 == 3 && mask == 0) etalon = dotted(a & mask) + "/0";  // Python reads /0.0.0.0 as a host mask
        cases.emplace_back(etalon, value);
    }
    const std::string dir = kt::makeTempDir("oracle");
    {
        // The enclosing block closes the stream, which flushes the file before Python opens it.
        // The etalons hold no spaces, so the script's split gives exactly two fields, the second a
        // decimal number.
        std::ofstream input(dir + "/cases");
        for (const auto& c : cases) input << c.first << ' ' << c.second << '\n';
    }
    {
        std::ofstream script(dir + "/oracle.py");
        // strict=True makes Python refuse host bits, as the etalons do. Its address and netmask
        // errors derive from ValueError, so one handler covers bad texts and the reversed ranges
        // raised by hand.
        script << "import ipaddress, sys\n"
                  "for line in open(sys.argv[1]):\n"
                  "    text, value = line.split()\n"
                  "    v = ipaddress.IPv4Address(int(value))\n"
                  "    try:\n"
                  "        if '..' in text:\n"
                  "            a, b = (ipaddress.IPv4Address(x) for x in text.split('..'))\n"
                  "            if b < a: raise ValueError\n"
                  "            inside = a <= v <= b\n"
                  "        else:\n"
                  "            inside = v in ipaddress.IPv4Network(text, strict=True)\n"
                  "        print('in' if inside else 'out')\n"
                  "    except ValueError:\n"
                  "        print('refused')\n";
    }
    const kt::CommandResult oracle = kt::run({"/usr/bin/python3", "-B", dir + "/oracle.py", dir + "/cases"});
    ASSERT_EQ(oracle.status, 0);
    std::istringstream answers(oracle.output);
    size_t refused = 0, inside = 0;
    for (const auto& c : cases) {
        std::string expected;
        // Answers are paired with cases by position alone; a missing line has to stop the test.
        ASSERT_TRUE(std::getline(answers, expected));
        bool accepted = false;
        const bool in = perform<ipaddr_Operations>("inrange", c.second, c.first, &accepted);
        const bool out = perform<ipaddr_Operations>("not_inrange", c.second, c.first);
        const std::string ours = !accepted ? "refused" : in ? "in" : "out";
        EXPECT_EQ(ours, expected) << c.first << " value " << dotted(c.second);
        // With an accepted etalon exactly one of the two operations holds. With a refused one
        // perform returns false for both, so the comparison would fail there.
        if (accepted) {
            EXPECT_NE(in, out) << c.first;
        }
        refused += ours == "refused";
        inside += ours == "in";
    }
    // The cases reach every answer often.
    EXPECT_GT(refused, 300u);
    EXPECT_GT(inside, 300u);
    EXPECT_GT(cases.size() - refused - inside, 300u);
}

// A text of digits only is read as decimal: "254" is 254, not 0x254, which would be 596. Letters a
// to f make it hexadecimal even without 0x. The two etalons above 2147483647 are taken but lowered
// to that number, while the compared value keeps its full unsigned range.
TEST(UnsignedOperations, EtalonsAndComparisons) {
    const struct {
        const char* text;
        bool accepted;
        unsigned value;
    } kEtalons[] = {
        {"254", true, 254},
        {"0xFE", true, 254},
        {"fe", true, 254},
        {"FE", true, 254},
        {"0", true, 0},
        {"2147483647", true, 2147483647u},
        {"4294967295", true, 2147483647u},
        {"ffffffff", true, 2147483647u},
        {"-1", false, 0},
        {"254x", false, 0},
        {"254 ", false, 0},
        {"0x", false, 0},
        {"g", false, 0},
        {"-fe", false, 0},
    };
    for (const auto& c : kEtalons) {
        SCOPED_TRACE(c.text);
        // 99 is no expected value, so an accepted text that leaves the variable alone is noticed.
        unsigned etalon = 99;
        EXPECT_EQ(uintopers_Operations::etalonFromStr(c.text, etalon), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(etalon, c.value);
        }
    }
    // The value is the left operand and the etalon the right one: ">=" with 0 and "1" asks whether
    // 0 >= 1 and is false.
    const struct {
        const char* oper;
        unsigned value;
        const char* etalon;
        bool holds;
    } kOps[] = {
        {"equal", 254, "254", true}, {"==", 254, "0xfe", true},      {"not_equal", 254, "254", false},
        {"!=", 3, "254", true},      {"gt", 4294967295u, "1", true}, {">", 1, "1", false},
        {"lt", 0, "1", true},        {"<", 1, "1", false},           {"gteq", 1, "1", true},
        {">=", 0, "1", false},       {"lteq", 1, "1", true},         {"<=", 2, "1", false},
    };
    uintopers_Operations set;
    for (const auto& c : kOps) {
        SCOPED_TRACE(std::string(c.oper) + " " + c.etalon);
        // Keeps an operation missing from the set apart from one that answers false; without it an
        // unknown name would pass unseen.
        bool found = false;
        for (auto* info : set.opers) {
            if (info->info.name != c.oper && info->info.symbol != c.oper) continue;
            std::unique_ptr<MON::t_Operation<unsigned, unsigned>> op(info->operation());
            unsigned etalon = 0;
            ASSERT_TRUE(uintopers_Operations::etalonFromStr(c.etalon, etalon));
            EXPECT_EQ(op->perform(c.value, etalon), c.holds);
            found = true;
            break;
        }
        EXPECT_TRUE(found);
    }
}

TEST(SubnetOperations, ContainWholeRangesOnly) {
    const struct {
        TIPSubnet route;
        const char* etalon;
        bool contains;
    } kCases[] = {
        {{ip(10, 1, 0, 0), ip(255, 255, 0, 0)}, "10.1.2.3", true},
        {{ip(10, 2, 0, 0), ip(255, 255, 0, 0)}, "10.1.2.3", false},
        {{ip(10, 1, 0, 0), ip(255, 255, 0, 0)}, "10.1.0.0/16", true},
        {{ip(10, 0, 0, 0), ip(255, 0, 0, 0)}, "10.1.0.0/16", true},
        {{ip(10, 1, 2, 0), ip(255, 255, 255, 0)}, "10.1.0.0/16", false},
        {{ip(10, 1, 0, 0), ip(255, 255, 0, 0)}, "10.1.0.0..10.1.0.9", true},
        {{ip(10, 1, 0, 0), ip(255, 255, 0, 0)}, "10.0.255.255..10.1.0.9", false},
        {{0, 0}, "1.2.3.4..200.0.0.1", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.etalon);
        EXPECT_EQ(perform<ipsubnet_Operations>("contain", c.route, c.etalon), c.contains);
        EXPECT_EQ(perform<ipsubnet_Operations>("<<", c.route, c.etalon), c.contains);
        // Exact negation can be expected because the etalons in the table all parse; a refused one
        // would make both operations answer false.
        EXPECT_EQ(perform<ipsubnet_Operations>("not_contain", c.route, c.etalon), !c.contains);
        EXPECT_EQ(perform<ipsubnet_Operations>("!<<", c.route, c.etalon), !c.contains);
    }
    TIPRange range;
    EXPECT_FALSE(ipsubnet_Operations::etalonFromStr("10.1.0.1/16", range));
    EXPECT_EQ(ipsubnet_Operations().description, "ip subnet operations");
}

// The route rules of the words, as their verdicts on a route to 10.1.0.0/16 in
// table 254 through eth1 (3); the message printed when refused.
struct Verdict {
    bool built = false;
    bool holds = false;
    std::string printed;
};

// Fields not set here keep the container's defaults. The rows on gateway, localip, refcount and
// details test those defaults.
Verdict routeRule(const std::vector<std::string>& words, uint8_t table = 254) {
    MON::RRI::container_t route;
    route.table_id = table;
    // The field holds the name together with the index, which is why "equal eth1" fails and
    // "contain eth1" holds.
    route.ifname = "eth1 (3)";
    route.dst_subnet = {ip(10, 1, 0, 0), ip(255, 255, 0, 0)};
    MON::RRI::rules_t rules;
    Verdict v;
    // The capture must begin before the rules are built, since that is when refusals are printed,
    // and it must end before the function returns, as gtest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    v.built = MON::createValidators<MON::RRI::Validators>(words, rules);
    // Text still in the stdio buffer would miss the capture and show up later, outside it.
    fflush(stdout);
    v.printed = testing::internal::GetCapturedStdout();
    if (v.built) v.holds = MON::evaluateRules<MON::RRI::container_t>(rules, route);
    return v;
}

// The rows cover spaced and compact rules, words and signs, and both kinds of refusal: an unknown
// operation is a "bad rule", a known one with an unreadable operand a "bad etalon value".
TEST(RouteRules, FieldsOperationsAndEtalonsOfTheRouteArea) {
    const struct {
        std::vector<std::string> words;
        uint8_t table;
        bool built, holds;
        const char* printed;
    } kCases[] = {
        {{"table", "equal", "254"}, 254, true, true, ""},
        {{"table", "==", "254"}, 254, true, true, ""},
        {{"table.equal(0xFE)"}, 254, true, true, ""},
        {{"table", "==", "254"}, 100, true, false, ""},
        {{"table", "gt", "fe"}, 255, true, true, ""},
        {{"table", "EQUAL", "254"}, 254, false, false, "RRI validator: bad rule: table EQUAL 254\n"},
        {{"table", "equal", "-1"}, 254, false, false, "RRI validator: bad etalon value in rule: table equal -1\n"},
        {{"ifname", "equal", "eth1"}, 254, true, false, ""},
        {{"ifname", "contain", "eth1"}, 254, true, true, ""},
        {{"dst_subnet", "contain", "10.1.2.3"}, 254, true, true, ""},
        {{"dst_subnet", "not_contain", "10.1.2.3"}, 254, true, false, ""},
        {{"dst_subnet", "contain", "10.1.0.1/16"},
         254,
         false,
         false,
         "RRI validator: bad etalon value in rule: dst_subnet contain 10.1.0.1/16\n"},
        {{"gateway", "equal", "0.0.0.0"}, 254, true, true, ""},
        {{"localip", "inrange", "10.0.0.0/8"}, 254, true, false, ""},
        {{"refcount", "equal", "0", "and", "details", "equal", ""}, 254, true, true, ""},
    };
    for (const auto& c : kCases) {
        std::string all;
        for (const auto& w : c.words) all += w + " ";
        SCOPED_TRACE(all);
        const Verdict v = routeRule(c.words, c.table);
        EXPECT_EQ(v.built, c.built);
        EXPECT_EQ(v.holds, c.holds);
        // The whole text is compared, so a rule that is accepted must also print nothing.
        EXPECT_EQ(v.printed, c.printed);
    }
}

}  // namespace
