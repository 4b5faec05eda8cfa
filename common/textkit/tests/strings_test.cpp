// String, UTF-8 and number utilities.
#include <gtest/gtest.h>
#include <locale.h>
#include <string.h>

#include <string>
#include <vector>

#include "textkit/strutil.h"

namespace {

struct Span {
    const char* b;
    const char* e;
    explicit Span(const std::string& s) : b(s.data()), e(s.data() + s.size()) {}
};

TEST(StrNumbers, SpanToInt32) {
    struct Case {
        std::string text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"+0", true, 0},
        {"-17", true, -17},
        {"2147483647", true, 2147483647},
        {"-2147483647", true, -2147483647},
        {"", false, 0},
        {"-", false, 0},
        {"+", false, 0},
        {"12a", false, 0},
        {"2147483648", false, 0},
        {"9999999999", false, 0},
        {std::string(21, '1'), false, 0},
        {" 1", false, 0},
        {"00000000000000000007", true, 7},
    };
    for (const Case& c : cases) {
        int32_t out = 12345;
        Span s(c.text);
        EXPECT_EQ(strtoint(s.b, s.e, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 12345) << c.text;
    }
}

TEST(StrNumbers, SpanToInt64) {
    int64_t out = 0;
    std::string max = "9223372036854775807", over = "9223372036854775808", min = "-9223372036854775807";
    EXPECT_TRUE(strtoint64(max.data(), max.data() + max.size(), out));
    EXPECT_EQ(out, INT64_MAX);
    EXPECT_FALSE(strtoint64(over.data(), over.data() + over.size(), out));
    EXPECT_TRUE(strtoint64(min.data(), min.data() + min.size(), out));
    EXPECT_EQ(out, -INT64_MAX);
}

TEST(StrNumbers, WholeTextConversions) {
    int32_t i = 7;
    EXPECT_TRUE(strtoint("-42", i));
    EXPECT_EQ(i, -42);
    EXPECT_FALSE(strtoint("42x", i));
    EXPECT_FALSE(strtoint("", i));
    EXPECT_FALSE(strtoint(nullptr, i));
    EXPECT_FALSE(strtoint("2147483648", i));
    EXPECT_EQ(i, -42);  // untouched on failure
    uint32_t u = 0;
    EXPECT_TRUE(strtouint("4294967295", u));
    EXPECT_EQ(u, 4294967295u);
    EXPECT_FALSE(strtouint("4294967296", u));
    uint64_t q = 0;
    EXPECT_TRUE(strtoqword("18446744073709551615", q));
    EXPECT_FALSE(strtoqword("18446744073709551616", q));
    int64_t ll = 0;
    EXPECT_TRUE(strtolonglong("-9223372036854775808", ll));
    EXPECT_EQ(ll, INT64_MIN);
    double d = 0;
    EXPECT_TRUE(strtodouble("2.5", d));
    EXPECT_EQ(d, 2.5);
    EXPECT_FALSE(strtodouble("2.5 ", d));
    EXPECT_FALSE(strtodouble("1e999", d));
}

TEST(StrNumbers, HexAndBinary) {
    struct Case {
        const char* text;
        bool hex;
        bool ok;
        uint32_t out;  // expected out; 99 means untouched
    } cases[] = {
        {"1fH", true, true, 31}, {"FF", true, true, 255},      {"H", true, false, 0},    {"", true, false, 0},
        {"1g", true, false, 99}, {"100000001", true, true, 1}, {"101B", false, true, 5}, {"11", false, true, 3},
        {"B", false, false, 0},  {"12", false, false, 99},     {"", false, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t out = 99;
        bool ok = c.hex ? strtohex(c.text, out) : strtobin(c.text, out);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(out, c.out) << c.text;
    }
}

TEST(StrNumbers, NumberRunWithSeparator) {
    std::string text = "10.20.3";
    const char* cursor = text.data();
    const char* end = text.data() + text.size();
    uint32_t v = 0;
    ASSERT_TRUE(strtonumber(cursor, end, v, 3, '.'));
    EXPECT_EQ(v, 10u);
    ASSERT_TRUE(strtonumber(cursor, end, v, 3, '.'));
    EXPECT_EQ(v, 20u);
    ASSERT_TRUE(strtonumber(cursor, end, v, 3, '.'));
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(cursor, end);
    ASSERT_TRUE(strtonumber(cursor, end, v, 3, '.'));  // empty range
    EXPECT_EQ(v, 0u);

    struct Case {
        const char* text;
        int limit;
    } failing[] = {{".1", 3}, {"1a", 3}, {"1234", 3}, {"1234.", 3}, {"1", -1}, {"99999999999", 20}};
    for (const Case& c : failing) {
        const char* p = c.text;
        EXPECT_FALSE(strtonumber(p, c.text + strlen(c.text), v, c.limit, '.')) << c.text;
        EXPECT_EQ(p, c.text) << c.text;
    }
}

TEST(StrNumbers, HexBytes) {
    const unsigned char bytes[] = {0x0A, 0xFF};
    char out[5];
    memset(out, 'x', sizeof out);
    bin2str(bytes, 2, out);
    EXPECT_EQ(std::string(out, 5), "0AFFx");  // no terminator

    unsigned char back[4];
    memset(back, 0xEE, sizeof back);
    str2bin("0aFf1", back, 4);
    EXPECT_EQ(back[0], 0x0A);
    EXPECT_EQ(back[1], 0xFF);
    EXPECT_EQ(back[2], 0);  // "1" and the terminator are no pair
    EXPECT_EQ(back[3], 0);
}

TEST(StrBytes, CompareAndSearch) {
    EXPECT_TRUE(streq("", 0, nullptr, 0));
    EXPECT_FALSE(streq("a", 1, "A", 1));
    EXPECT_TRUE(streq_i_ascii("a", 1, "A", 1));
    EXPECT_FALSE(streq_i_ascii("ab", 2, "A", 1));
    EXPECT_LT(strcmp_i_ascii("a", "B"), 0);
    EXPECT_GT(strcmp_i_ascii("b", "A"), 0);
    EXPECT_EQ(strcmp_i_ascii("abc", "ABC"), 0);
    EXPECT_LT(strcmp_i_ascii("ab", "ABC"), 0);
    EXPECT_EQ(strcmp_i_ascii(nullptr, ""), 0);
    EXPECT_LT(strcompare("ab", 2, "abc", 3), 0);
    EXPECT_GT(strcompare("\xFF", 1, "a", 1), 0);  // unsigned order
    EXPECT_EQ(strcmp0(nullptr, ""), 0);

    const char span[] = "hello world";
    EXPECT_EQ(strfind(span, 11, "", 0), span + 11);
    EXPECT_EQ(strfind(span, 3, "hello", 5), nullptr);
    EXPECT_EQ(strfind(span, 11, "wor", 3), span + 6);
    EXPECT_EQ(strfind(span, 11, "xyz", 3), nullptr);
    EXPECT_EQ(strfind(span, 0, 'h'), nullptr);
    EXPECT_EQ(strfind_i_ascii(span, 11, "WORLD", 5), span + 6);
    EXPECT_EQ(strfind_i_ascii(span, span + 11, 'W'), span + 6);
    EXPECT_EQ(strbchr(span, span + 11, 'o'), span + 7);
    EXPECT_EQ(strbchr(span, span + 4, 'o'), nullptr);

    char small[4];
    strzcpy(small, sizeof small, "abcdef");
    EXPECT_STREQ(small, "abc");
}

TEST(StrUtf8, Validation) {
    struct Case {
        std::string bytes;
        int bad;  // offset of the reported byte, -1 for valid
    } cases[] = {
        {"\xE2\x82\xAC", -1}, {"\xE2\x82", 0}, {"\xF0\x9F\x98\x80", 0},      {"\xC3\x41", 1},
        {"a\x80", 1},         {"abc", -1},     {"\xC3\xA9z\xE2\x28\xA1", 4},
    };
    for (const Case& c : cases) {
        const char* r = strchk_utf8(c.bytes.data(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(r == nullptr ? -1 : static_cast<int>(r - c.bytes.data()), c.bad);
    }
    EXPECT_EQ(strchk_utf8(nullptr, 5), nullptr);
}

TEST(StrUtf8, LengthsAndCoding) {
    EXPECT_EQ(strlen_utf8("\x41\xC3\xA9\xE2\x82\xAC"), 3);
    const utf16ch_t units[] = {0x41, 0xE9, 0x20AC, 0};
    EXPECT_EQ(strlen_utf8(units), 6);

    // A character that does not fit whole is not written at all.
    char out[3] = {0, 0, 0};
    EXPECT_EQ(putch_utf8(0x20AC, out, out + 2), out);
    EXPECT_EQ(std::string(out, 3), std::string(3, '\0'));
    EXPECT_EQ(putch_utf8(0xE9, out, out + 2), out + 2);
    EXPECT_EQ(std::string(out, 2), "\xC3\xA9");
    const utf16ch_t three[] = {0x41, 0x20AC, 0x42};
    char bytes3[3] = {'-', '-', '-'};
    EXPECT_EQ(utf16_to_utf8(three, three + 3, bytes3, bytes3 + 3), bytes3 + 1);
    EXPECT_EQ(std::string(bytes3, 3), "A--");

    const char text[] = "\xD0\x96z";
    utf16ch_t u = 0;
    EXPECT_EQ(getch_utf8(u, text + 3, text + 3), text + 3);
    EXPECT_EQ(u, 0xFFFF);
    EXPECT_EQ(getch_utf8(u, text, text + 3), text + 2);
    EXPECT_EQ(u, 0x0416);
    EXPECT_EQ(getch_utf8(u, nullptr, text), nullptr);
    EXPECT_EQ(chrpass_utf8(text, text + 3), text + 2);
    EXPECT_EQ(chrback_utf8(text, text + 2), text);

    // The two halves of a surrogate pair are encoded each on its own.
    const utf16ch_t pair[] = {0xD83D, 0xDE00};
    char* encoded = strnew(pair, pair + 2);
    EXPECT_EQ(strlen(encoded), 6u);
    utf16ch_t* decoded = strnew16(encoded, encoded + 6);
    EXPECT_EQ(decoded[0], 0xD83D);
    EXPECT_EQ(decoded[1], 0xDE00);
    EXPECT_EQ(decoded[2], 0);
    delete[] encoded;
    delete[] decoded;

    // Malformed bytes decode to U+FFFD and are passed, never read as another character.
    struct Malformed {
        std::string bytes;
        std::vector<utf16ch_t> units;
    } malformed[] = {
        {"\x80"
         "a",
         {0xFFFD, 'a'}},                   // stray continuation byte
        {"\xC3\xA9\xA9", {0xE9, 0xFFFD}},  // one continuation too many
        {"\xC0\x80", {0xFFFD}},            // overlong NUL
        {"\xC1\xBF", {0xFFFD}},            // overlong '\x7F'
        {"\xE0\x80\xAF", {0xFFFD}},        // overlong '/'
        {"\xE0\xA0\x80", {0x0800}},        // the smallest three-byte form
        {"\xE2\x82"
         "a",
         {0xFFFD, 'a'}},     // cut short
        {"\xE2", {0xFFFD}},  // cut short at the end
        {"\xF0\x9F\x98\x80"
         "b",
         {0xFFFD, 'b'}},                 // beyond the 16-bit range
        {"\xFE\xFF", {0xFFFD, 0xFFFD}},  // no lead byte at all
    };
    for (const Malformed& m : malformed) {
        std::vector<utf16ch_t> got;
        const char* p = m.bytes.data();
        const char* stop = p + m.bytes.size();
        while (p < stop) {
            utf16ch_t unit = 0;
            const char* next = getch_utf8(unit, p, stop);
            ASSERT_GT(next, p);
            got.push_back(unit);
            p = next;
        }
        EXPECT_EQ(got, m.units) << ::testing::PrintToString(m.bytes);
    }

    // Conversions stop when the output is full.
    utf16ch_t room[2];
    const char abc[] = "abc";
    EXPECT_EQ(utf8_to_utf16(abc, abc + 3, room, room + 2), abc + 2);
}

// Case mapping beyond ASCII needs a UTF-8 character locale when the tables are built.
class StrUtf8Case : public ::testing::Test {
protected:
    void SetUp() override {
        if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
        chr_tables_prepare();
    }
};

TEST_F(StrUtf8Case, CompareAndFind) {
    std::string a = "\xD0\xB0\xD0\xB1\xD0\xB2";  // абв
    std::string b = "\xD0\x90\xD0\x91\xD0\x92";  // АБВ
    std::string c = "\xD0\x90\xD0\x91\xD0\x93";  // АБГ
    EXPECT_EQ(strcmp_i_utf8(a.data(), a.data() + a.size(), b.data(), b.data() + b.size()), 0);
    EXPECT_LT(strcmp_i_utf8(a.data(), a.data() + a.size(), c.data(), c.data() + c.size()), 0);
    EXPECT_GT(strcmp_i_utf8(c.data(), c.data() + c.size(), a.data(), a.data() + 4), 0);
    EXPECT_EQ(strcmp_i_utf8(nullptr, nullptr, "", ""), 0);
    EXPECT_LT(strcmp_i_utf8("", "", "x", "x" + 1), 0);

    std::string hay = "x\xD0\xB0\xD0\xB1\xD0\xB2y";  // xабвy
    std::string needle = "\xD0\x91\xD0\x92";         // БВ
    const char* found =
        strfind_i_utf8(hay.data(), hay.data() + hay.size(), needle.data(), needle.data() + needle.size());
    EXPECT_EQ(found, hay.data() + 3);
    std::string miss = "\xD0\x91\xD0\x93";
    EXPECT_EQ(strfind_i_utf8(hay.data(), hay.data() + hay.size(), miss.data(), miss.data() + miss.size()), nullptr);
    EXPECT_EQ(strfind_i_utf8(hay.data(), hay.data() + 2, needle.data(), needle.data() + 4), nullptr);
    EXPECT_EQ(strfind_i_utf8(hay.data(), hay.data() + 8, "", ""), hay.data() + 8);
    // A match at the very end of the span.
    std::string tail = "\xD0\x92Y";
    EXPECT_EQ(strfind_i_utf8(hay.data(), hay.data() + hay.size(), tail.data(), tail.data() + 3), hay.data() + 5);

    std::string mixed = "ab\xD0\xB0\xC3\xA9";
    strup_utf8(&mixed[0], &mixed[0] + mixed.size());
    EXPECT_EQ(mixed, "AB\xD0\x90\xC3\x89");
    strlw_utf8(&mixed[0], &mixed[0] + mixed.size());
    EXPECT_EQ(mixed, "ab\xD0\xB0\xC3\xA9");
}

TEST(StrTables, Classes) {
    EXPECT_TRUE(chr_tables_prepare_done);
    EXPECT_EQ(chr_types_table_ascii[static_cast<unsigned char>('a')], 'L');
    EXPECT_EQ(chr_types_table_ascii[static_cast<unsigned char>('Q')], 'U');
    EXPECT_EQ(chr_types_table_ascii[static_cast<unsigned char>('7')], 'D');
    for (char w : {' ', '\t', '\r', '\n'}) EXPECT_EQ(chr_types_table_ascii[static_cast<unsigned char>(w)], 'W');
    EXPECT_EQ(chr_types_table_ascii[static_cast<unsigned char>('#')], '.');
    EXPECT_EQ(chr_upper_table_utf16['q'], 'Q');
    // Numbers are always read with a decimal point.
    EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), "C");
}

TEST(StrDates, Formats) {
    char buffer[64];
    EXPECT_TRUE(sprintf_date(0, buffer, sizeof buffer));
    EXPECT_GT(strlen(buffer), 0u);
    EXPECT_TRUE(sprintf_date_time(86400, buffer, sizeof buffer));
    char tiny[2] = {'x', 'x'};
    EXPECT_FALSE(sprintf_date_time(0, tiny, sizeof tiny));
    EXPECT_EQ(tiny[0], 0);
}

}  // namespace
