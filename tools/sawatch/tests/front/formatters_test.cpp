// The monitor's formatters: numbers, times, lifetimes, cookies, case-folded
// comparison (also under a single-byte locale), filter selectors with masks
// checked by Python's ipaddress, filter flags and IKE traffic selectors.
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kt/support.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_utils.h"

namespace {

using namespace MON;

uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

_sel_range range(uint32_t from, uint32_t to, uint8_t proto0 = 0, uint8_t proto1 = 255, uint16_t port0 = 0,
                 uint16_t port1 = 65535) {
    _sel_range r;
    r.fromAddr = from;
    r.toAddr = to;
    r.fromProto = proto0;
    r.toProto = proto1;
    r.fromPort = port0;
    r.toPort = port1;
    r.toType = 255;
    return r;
}

TEST(Formatters, NumbersAndTimes) {
    fmt_t f;
    struct Case {
        std::string got;
        const char* want;
    };
    const Case cases[] = {
        {f.GetInt64Str_(0), "0"},
        {f.GetInt64Str_(999), "999"},
        {f.GetInt64Str_(1000), "1 000"},
        {f.GetInt64Str_(UINT64_MAX), "18 446 744 073 709 551 615"},
        {f.GetPacketsBytesStr_(0, 1234567), "0 (1 234 567)"},
        {f.GetPacketsBytesStr_(1234, 5678901), "1 234 (5 678 901)"},
        {f.WorkTimeToStr(59), "59 seconds"},
        {f.WorkTimeToStr(61), "1 minutes 1 seconds"},
        {f.WorkTimeToStr(3600), "1 hours 0 minutes 0 seconds"},
        {f.WorkTimeToStr(90061), "1 days 1 hours 1 minutes 1 seconds"},
        {f.GetPercentageStr_(0, 5), ""},
        {f.GetPercentageStr_(5, 0), ""},
        {f.GetPercentageStr_(1, 3), "0.33"},
        {f.GetProtocolName_(0), "Any"},
        {f.GetPortName_(443), "443"},
        {f.GetSumInt64Str_(2, 3), "5 (2 / 3)"},
        {f.GetRatio4IntStr_(1, 2, 3, 4), "1 (2) / 3 (4)"},
        {f.GetIpStr_(ip(10, 1, 2, 3)), "10.1.2.3"},
        {f.format_time_string(0), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

    IkeInfo info;
    info.w[IkeInfo::SAS + 2] = 1;  // IKEv1 initiator
    info.w[IkeInfo::SAS + 3] = 2;
    info.w[IkeInfo::HALF_OPEN + 1] = 3;
    info.w[IkeInfo::SAS + 5] = 9;  // IKEv2 responder
    EXPECT_STREQ(f.Ike1StatisticsToString_(info), "IKEv1:  init: 1, resp: 2, halfopen: 3");
    EXPECT_STREQ(f.Ike2StatisticsToString_(info), "IKEv2:  init: 0, resp: 9, halfopen: 0");
}

TEST(Formatters, LocalTimeAsDatePrintsIt) {
    const time_t stamps[] = {0, 86399, 1700000000, 2000000000};
    fmt_t f;
    for (time_t t : stamps) {
        const kt::CommandResult date =
            kt::run({"date", "-d", "@" + std::to_string(static_cast<long long>(t)), "+%Y.%m.%d %H:%M:%S"});
        ASSERT_EQ(date.status, 0);
        EXPECT_EQ(std::string(f.GetTimeStr_(t)) + "\n", date.output) << t;
    }
}

TEST(Formatters, LifeTimes) {
    std::string out;
    GetLifeTimeStr(1000, 0, out);
    EXPECT_EQ(out, "Unlimited");
    const time_t start = time(nullptr) - 1000;
    GetLifeTimeStr(start, start + 90, out);  // ended long ago
    EXPECT_EQ(out, "0 (90)");
    GetLifeTimeStr(time(nullptr) + 100, time(nullptr) + 160, out);  // not yet started: the whole lifetime
    EXPECT_EQ(out, "60 (60)");
}

TEST(Formatters, CookiesAndIds) {
    fmt_t f;
    EXPECT_EQ(str_to_id_uint64_t("0123456789abcde"), 0u) << "15 digits";
    EXPECT_EQ(str_to_id_uint64_t("0123456789abcdeg"), 0u);
    const uint64_t id = str_to_id_uint64_t("0123456789abcdef");
    EXPECT_NE(id, 0u);
    EXPECT_STREQ(f.GetCookieStr_(id), "0123456789ABCDEF");
    EXPECT_EQ(str_to_id_uint64_t("0123456789ABCDEF-and-more"), id);
    const uint8_t first[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(memcmp(&id, first, 8), 0) << "the first two digits give the lowest byte";
    EXPECT_STREQ(f.GetCookieStr_(id, 0), "0123456789ABCDEF.0000000000000000");
    uint32_t spi;
    const uint8_t spiBytes[4] = {0xC0, 0x01, 0xD0, 0x0D};
    memcpy(&spi, spiBytes, 4);
    EXPECT_STREQ(f.GetSpiStr_(spi, 4), "C001D00D");
    EXPECT_STREQ(f.GetSpiStr_(spi, 2), "C001");
}

// The verdicts of the case-folding comparisons, the same under every LC_CTYPE.
std::vector<bool> compareVerdicts() {
    struct Case {
        const char* text;
        const char* prefix;
    };
    const Case cases[] = {
        {"ЁЛКА", "елка"}, {"ЁЛКА", "ёлка"}, {"елка", "ЁЛ"}, {"Привет", "пРИ"}, {"ab", "abc"},
        {"abc", ""},      {"ABC", "ab"},    {"abc", "abd"}, {"Яx", "яX"},      {"ж", "з"},
    };
    std::vector<bool> v;
    for (const Case& c : cases) v.push_back(c_str_compare_ignorecase(c.text, c.prefix));
    v.push_back(std_string_contain_ignorecase("the ЁЛКА tree", "елка"));
    v.push_back(std_string_contain_ignorecase("", ""));
    v.push_back(std_string_contain_ignorecase("", "a"));
    v.push_back(std_string_contain_ignorecase("ab", "abc"));
    v.push_back(std_string_contain_ignorecase("xxABc", "abC"));
    return v;
}

TEST(Formatters, CaseFoldingIsTheSameUnderKoi8AndUtf8) {
    const std::vector<bool> expected = {true, true,  true, true, false, true,  true, false,
                                        true, false, true, true, false, false, true};
    EXPECT_EQ(compareVerdicts(), expected) << "C locale";

    // A KOI8-R locale of the test's own: there toupper changes bytes of UTF-8 texts.
    const std::string dir = kt::makeTempDir("locales");
    ASSERT_EQ(kt::run({"localedef", "-i", "ru_RU", "-f", "KOI8-R", dir + "/ru_RU.KOI8-R"}).status, 0);
    ASSERT_EQ(kt::run({"localedef", "-i", "ru_RU", "-f", "UTF-8", dir + "/ru_RU.UTF-8"}).status, 0);
    kt::ScopedEnv locpath("LOCPATH", dir.c_str());
    for (const char* name : {"ru_RU.KOI8-R", "ru_RU.UTF-8"}) {
        ASSERT_NE(setlocale(LC_CTYPE, name), nullptr) << name;
        EXPECT_EQ(compareVerdicts(), expected) << name;
    }
    ASSERT_NE(setlocale(LC_CTYPE, "ru_RU.KOI8-R"), nullptr);
    EXPECT_NE(toupper(0xD0), 0xD0) << "KOI8-R folds a UTF-8 lead byte, which the comparison must not";
    setlocale(LC_CTYPE, "C");
}

TEST(Formatters, RussianUpperCase) {
    const unsigned char yo[] = {0xD1, 0x91}, a[] = {0xD0, 0xB0}, ya[] = {0xD1, 0x8F}, latin[] = {'a', 'b'};
    EXPECT_EQ(utf8_ru_toupper_(yo), 0xD095);
    EXPECT_EQ(utf8_ru_toupper_(a), 0xD090);
    EXPECT_EQ(utf8_ru_toupper_(ya), 0xD0AF);
    EXPECT_EQ(utf8_ru_toupper_(latin), 0);
}

// The dotted mask of a prefix length, as Python's ipaddress writes it.
std::string pythonMask(const std::string& network) {
    const kt::CommandResult r =
        kt::run({"/usr/bin/python3", "-c",
                 "import ipaddress,sys; print(ipaddress.ip_network(sys.argv[1]).netmask, end='')", network});
    EXPECT_EQ(r.status, 0) << network;
    return r.output;
}

TEST(Formatters, FilterSelectors) {
    struct Case {
        std::vector<_sel_range> ranges;
        std::string want;
        int pieces;
    };
    const Case cases[] = {
        {{range(0, 0xFFFFFFFF, 6, 6, 80, 80)}, "Protocol: 6 Port: 80", 2},
        {{range(ip(10, 1, 1, 0), ip(10, 1, 1, 255))}, "IP: 10.1.1.0/" + pythonMask("10.1.1.0/24"), 1},
        {{range(ip(10, 0, 0, 0), ip(10, 255, 255, 255))}, "IP: 10.0.0.0/" + pythonMask("10.0.0.0/8"), 1},
        {{range(ip(10, 1, 1, 4), ip(10, 1, 1, 7), 17, 17, 500, 4500)},
         "IP: 10.1.1.4/" + pythonMask("10.1.1.4/30") + "\nProtocol: 17 Port: 500..4500",
         3},
        {{range(ip(10, 1, 1, 1), ip(10, 1, 1, 1)), range(ip(10, 1, 1, 5), ip(10, 1, 1, 9))},
         "IP: 10.1.1.1, 10.1.1.5..10.1.1.9",
         1},
        {{range(0, 0xFFFFFFFF, 6, 17)}, "Protocol: 6..17", 1},
        {{range(ip(1, 1, 1, 1), ip(1, 1, 1, 1), 6, 6, 22, 22), range(ip(2, 2, 2, 2), ip(2, 2, 2, 2), 47, 47)},
         "IP: 1.1.1.1\nProtocol: 6 Port: 22\nIP: 2.2.2.2\nProtocol: 47",
         5},
        {{}, "", 0},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(ParseFilterSelector(c.ranges.data(), c.ranges.size(), out), c.pieces) << c.want;
        EXPECT_EQ(out, c.want);
    }

    _sel_range icmp = range(0, 0xFFFFFFFF, 1, 1);
    icmp.fromType = icmp.toType = 8;
    icmp.fromPort = 0;     // code 0
    icmp.toPort = 0xFF00;  // code 255
    std::string out;
    EXPECT_EQ(ParseFilterSelector(&icmp, 1, out), 2);
    EXPECT_EQ(out, "Protocol: 1 Type: 8");
    icmp.toPort = 0x0300;  // codes 0..3
    out.clear();
    (void)ParseFilterSelector(&icmp, 1, out);
    EXPECT_EQ(out, "Protocol: 1 Type: 8, Code: 0..3");

    // Eleven single addresses in one group: a line break after the tenth.
    std::vector<_sel_range> many;
    for (unsigned i = 1; i <= 11; ++i) many.push_back(range(ip(10, 0, 0, i), ip(10, 0, 0, i)));
    out.clear();
    EXPECT_EQ(ParseFilterSelector(many.data(), many.size(), out), 1);
    EXPECT_EQ(out,
              "IP: 10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4, 10.0.0.5, 10.0.0.6, 10.0.0.7, 10.0.0.8, 10.0.0.9, "
              "10.0.0.10, \n    10.0.0.11");
}

TEST(Formatters, SelectorRangeWireForm) {
    const uint8_t wire[16] = {0x00, 0x01, 0x01, 0x0A, 0x50, 0x03, 0x08, 0x01,
                              0xFF, 0x01, 0x01, 0x0A, 0x51, 0x04, 0x09, 0x01};
    const _sel_range r = _sel_range::decode(wire);
    EXPECT_EQ(r.fromAddr, ip(10, 1, 1, 0));
    EXPECT_EQ(r.toAddr, ip(10, 1, 1, 255));
    EXPECT_EQ(r.fromProto, 1);
    EXPECT_EQ(r.fromType, 8);
    EXPECT_EQ(r.fromCode(), 3);
    EXPECT_EQ(r.toType, 9);
    EXPECT_EQ(r.toCode(), 4);
}

TEST(Formatters, FilterFlags) {
    struct Case {
        uint32_t flags;
        uint32_t ttl;
        const char* want;
    };
    const Case cases[] = {
        {0, 0, "start"},
        {FF_FW, 0, "start:fw"},
        {FF_DYNAMIC | FF_IMMORTAL, 30, "start:dynamic, IMMORTAL"},
        {FF_DYNAMIC | FF_LEACH | FF_FW | FF_REFUSE_TCP | FWF_NAT, 5,
         "start:dynamic, LEACH, ttl=5, DYNI, DYNW, FWF_NAT"},
        {FF_REFUSE_TCP | FWF_NAT | FF_ONE_BREQ, 0, "start:ONE_BREQ, refuse_tcp"},
        {FF_FW | FWF_REASM | FF_NS | 0x10000, 7, "start:fw, ttl=7, FWF_REASM, FF_NS"},
    };
    for (const Case& c : cases) {
        std::string text = "start";
        if (c.flags != 0 || c.ttl != 0) text += ":";
        AppendFlagsAndTTLString(text, c.flags, c.ttl);
        if (text == "start:") text = "start";
        EXPECT_EQ(text, c.want) << c.flags;
    }
    std::string none = "x";
    AppendFlagsAndTTLString(none, 0, 0);
    EXPECT_EQ(none, "x");
}

TEST(Formatters, IkeTrafficSelectors) {
    auto sel = [](uint8_t kind, uint32_t a, uint32_t b, uint8_t proto, uint16_t p0, uint16_t p1) {
        IkeSingleTrSel s;
        s.kind = kind;
        s.first = a;
        s.second = b;
        s.protocol = proto;
        s.portFrom = p0;
        s.portTo = p1;
        return s;
    };
    struct Case {
        IkeSingleTrSel s;
        const char* want;
    };
    const Case cases[] = {
        {sel(2, ip(10, 0, 0, 1), ip(10, 0, 0, 9), 6, 80, 80), "10.0.0.1..10.0.0.9:tcp:80"},
        {sel(1, ip(10, 0, 0, 1), 0, 1, 0x0800, 0x0800), "10.0.0.1:icmp:8.0"},
        {sel(1, ip(10, 0, 0, 1), 0, 1, 0, 0xFFFF), "10.0.0.1:icmp"},
        {sel(1, ip(10, 0, 0, 1), 0, 1, 0x0300, 0x0B01), "10.0.0.1:icmp:3.0-11.1"},
        {sel(3, ip(10, 0, 0, 0), ip(255, 255, 255, 0), 47, 0, 0), "10.0.0.0/255.255.255.0:47"},
        {sel(1, ip(10, 0, 0, 1), 0, 17, 500, 4500), "10.0.0.1:udp:500-4500"},
        {sel(1, ip(10, 0, 0, 1), 0, 132, 0, 0xFFFF), "10.0.0.1:sctp"},
        {sel(1, ip(10, 0, 0, 1), 0, 0, 0, 0), "10.0.0.1"},
        {sel(9, ip(10, 0, 0, 1), 0, 6, 1, 1), ""},
    };
    for (const Case& c : cases) {
        std::string text;
        print_IkeSingleTrSel(c.s, text);
        EXPECT_EQ(text, c.want);
    }
    const IkeSingleTrSel two[] = {cases[0].s, cases[1].s};
    std::string list = "old";
    print_list_IkeSingleTrSel(two, 2, list);
    EXPECT_EQ(list, "10.0.0.1..10.0.0.9:tcp:80, 10.0.0.1:icmp:8.0");

    const uint8_t wire[16] = {2, 6, 0, 0, 1, 0, 0, 10, 9, 0, 0, 10, 80, 0, 80, 0};
    const IkeSingleTrSel w = IkeSingleTrSel::decode(wire);
    std::string text;
    print_IkeSingleTrSel(w, text);
    EXPECT_EQ(text, "10.0.0.1..10.0.0.9:tcp:80");
}

}  // namespace

namespace {

TEST(Language, WordsSelectTheLanguageAndEveryOtherValueIsEnglish) {
    const struct {
        const char* word;
        bool known;
        const char* shown;
    } cases[] = {{"rus", true, "ru"}, {"-EN", true, "en"}, {"Ru", true, "ru"}, {"-eng", true, "en"},
                 {"de", false, "en"}, {"-ru", true, "ru"}, {"", false, "ru"}};
    MON::g_curlang = 0;
    EXPECT_STREQ(MON::LC::getstr_EN_RU("en", "ru"), "en") << "the language at start";
    for (const auto& c : cases) {
        EXPECT_EQ(MON::LC::setlangStr(c.word), c.known) << c.word;
        EXPECT_STREQ(MON::LC::getstr_EN_RU("en", "ru"), c.shown) << c.word;
    }
    std::string out;
    MON::GetLifeTimeStr(0, 0, out);
    EXPECT_EQ(out, "Неограниченно");
    MON::g_curlang = 7;
    EXPECT_STREQ(MON::LC::getstr_EN_RU("en", "ru"), "en");
    MON::g_curlang = 0;
}

}  // namespace
