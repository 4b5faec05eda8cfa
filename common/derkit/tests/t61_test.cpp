// T.61 to UTF-8, checked against iconv where the two agree.
#include <gtest/gtest.h>

#include "t61.h"
#include "test_util.h"

using dk::hex;
using dk::unhex;

namespace {

bool convert(const std::string& in, std::string& out) {
    out.clear();
    return ldap_t61s_to_utf8s(dk::u8(in), dk::len(in), out);
}

std::string utf8(uint32_t cp) {
    char buf[6];
    int n = ldap_x_wc_to_utf8(buf, cp, sizeof buf);
    return std::string(buf, size_t(n > 0 ? n : 0));
}

// iconv's conversion, or "!" when it refuses the input.
std::string iconvT61(const std::string& in) {
    auto r = kt::run({"sh", "-c", "iconv -f T.61-8BIT -t UTF-8 2>/dev/null || printf '!'"}, in);
    return r.output;
}

}  // namespace

TEST(T61, DiacriticsAndTable) {
    struct Case {
        const char* in;
        bool ok;
        std::string out;
    } cases[] = {
        {"C2 65", true, utf8(0xE9)},
        {"C8 75", true, utf8(0xFC)},
        {"C2 20", true, utf8(0xB4)},
        {"C2 00", true, utf8(0xB4)},         // NUL ends the diacritic as a space does
        {"C2", true, utf8(0xB4)},            // at the end of the input
        {"CC 61", true, "a" + utf8(0x332)},  // no composition: base, then combining mark
        {"CC 20", true, " " + utf8(0x332)},  // 0xCC has no spacing form
        {"C2 E1", true, utf8(0x1FC)},
        {"C7 49", true, utf8(0x130)},
        {"C7 69", true, "i" + utf8(0x307)},  // no lower-case i with dot above
        {"CF 6A", true, utf8(0x1F0)},
        {"C8 74", true, utf8(0x1E97)},
        {"41 A4 A6 B4 E0 FB", true, "A$#" + utf8(0xD7) + utf8(0x2126) + utf8(0xDF)},
        {"23", false, ""},
        {"41 5C", false, ""},
        {"C9 41", false, ""},
        {"00", false, ""},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        std::string out = "keep";
        bool ok = ldap_t61s_to_utf8s(dk::u8(unhex(c.in)), dk::len(unhex(c.in)), out);
        EXPECT_EQ(ok, c.ok) << c.in;
        EXPECT_EQ(out, "keep" + (c.ok ? c.out : std::string())) << c.in;
    }
}

TEST(T61, Utf8Forms) {
    struct Case {
        uint32_t cp;
        int len;
        const char* bytes;
    } cases[] = {
        {0x41, 1, "41"},
        {0x7FF, 2, "DF BF"},
        {0xFFFF, 3, "EF BF BF"},
        {0x10FFFF, 4, "F4 8F BF BF"},
        {0x3FFFFFF, 5, "FB BF BF BF BF"},
        {0x7FFFFFFF, 6, "FD BF BF BF BF BF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ldap_x_wc_to_utf8(nullptr, c.cp, 0), c.len);
        char buf[6];
        EXPECT_EQ(ldap_x_wc_to_utf8(buf, c.cp, size_t(c.len) - 1), 0);
        ASSERT_EQ(ldap_x_wc_to_utf8(buf, c.cp, sizeof buf), c.len);
        EXPECT_EQ(hex(std::string(buf, size_t(c.len))), c.bytes);
    }
    EXPECT_EQ(ldap_x_wc_to_utf8(nullptr, 0x80000000u, 6), -1);
}

TEST(T61, AgreesWithIconvOnSingleBytes) {
    KT_REQUIRE_PROGRAM("iconv");
    // iconv has no mapping for 0xA0 (no-break space), which the T.61 table maps to U+00A0.
    std::vector<int> differ;
    for (int b = 1; b < 256; ++b) {
        if (b >= 0xC1 && b <= 0xCF) continue;  // diacritics need a following byte
        std::string in(1, char(b)), ours;
        bool ok = convert(in, ours);
        if ((ok ? ours : std::string("!")) != iconvT61(in)) differ.push_back(b);
    }
    EXPECT_EQ(differ, std::vector<int>{0xA0});
}

TEST(T61, AgreesWithIconvOnCompositions) {
    KT_REQUIRE_PROGRAM("iconv");
    // Every diacritic with every letter; iconv refuses some pairs we write as
    // base plus combining mark, and those are the only differences allowed.
    int compared = 0;
    for (int d = 0xC1; d <= 0xCF; ++d) {
        if (d == 0xC9) continue;
        for (int base : std::initializer_list<int>{'A', 'a', 'E', 'e', 'I', 'i', 'O', 'o', 'U', 'u', 'Y', 'y',  'C',
                                                   'c', 'S', 's', 'Z', 'z', 'N', 'n', 'T', 't', 'W', 'w', 0xE1, 0xF1}) {
            std::string in{char(d), char(base)}, ours;
            ASSERT_TRUE(convert(in, ours));
            std::string theirs = iconvT61(in);
            if (theirs == "!") continue;
            EXPECT_EQ(hex(ours), hex(theirs)) << std::hex << d << " " << base;
            ++compared;
        }
    }
    EXPECT_GT(compared, 120);
}
