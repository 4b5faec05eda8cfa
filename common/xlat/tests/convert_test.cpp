#include "xlat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kPrivetUtf8 = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";  // "Привет"
const std::string kPrivet1251 = "\xcf\xf0\xe8\xe2\xe5\xf2";
const std::string kPrivetKoi8 = "\xf0\xd2\xc9\xd7\xc5\xd4";

std::string convert(xlat& x, const std::string& text, unsigned outSize) {
    std::string out(outSize, '\0');
    const unsigned n = x.convert_safe(text.data(), static_cast<unsigned>(text.size()), &out[0], outSize);
    out.resize(n);
    return out;
}

}  // namespace

TEST(Convert, UnlistedNameCopiesUnchanged) {
    xlat x("ibm866", "UTF-8");
    EXPECT_EQ(x.from_page(), 6);
    EXPECT_FALSE(x.has_input_handle());
    EXPECT_FALSE(x.has_output_handle());
    const std::string cp866 = "\x8f\xe0\xa8\xa2\xa5\xe2";
    EXPECT_EQ(convert(x, cp866, 16), cp866);
}

TEST(Convert, ToUtf8UsesTheInputHandleAlone) {
    xlat x("KOI8-R", "UTF-8");
    EXPECT_TRUE(x.has_input_handle());
    EXPECT_FALSE(x.has_output_handle());
    EXPECT_EQ(x.get_outsize(kPrivetKoi8.data(), 6), kPrivetUtf8.size());
    EXPECT_EQ(convert(x, kPrivetKoi8, 64), kPrivetUtf8);
}

TEST(Convert, SamePageCopiesAndCuts) {
    xlat x(1251, 1251);
    char out[8] = {};
    EXPECT_EQ(x.convert_safe("abcde", 5, out, 3), 3u);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(out[3], '\0');
    EXPECT_EQ(x.get_outsize("abcde", 5), 5u);
}

TEST(Convert, EmptyTextGivesZero) {
    for (codepage_t from : {6, 1251}) {
        for (codepage_t to : {6, 7, 1251}) {
            xlat x(from, to);
            char out[4];
            EXPECT_EQ(x.convert_safe("", 0, out, sizeof out), 0u) << from << "->" << to;
            EXPECT_EQ(x.get_outsize("", 0), 0u) << from << "->" << to;
        }
    }
}

TEST(Convert, BufferOneByteShortGivesZeroAndStaysUntouched) {
    xlat x(1251, 6);
    const unsigned need = x.get_outsize(kPrivet1251.data(), 6);
    ASSERT_EQ(need, kPrivetUtf8.size());
    std::string out(need - 1, '\xee');
    EXPECT_EQ(x.convert_safe(kPrivet1251.data(), 6, &out[0], need - 1), 0u);
    EXPECT_EQ(out, std::string(need - 1, '\xee'));
    EXPECT_EQ(convert(x, kPrivet1251, need), kPrivetUtf8);  // exactly enough fits
}

// iconv drops Unicode tag characters (U+E0000..U+E007F) that the output page
// lacks, yet wants room past the end while one is still to come: a result
// that fits its buffer exactly must convert all the same.
TEST(Convert, DroppedTagCharacterStillFitsTheMeasuredRoom) {
    const std::string ucs4("\0\0\0A\0\x0e\0\0", 8);  // "A", U+E0000 (big-endian UCS-4)
    const std::string utf8("A\xf3\xa0\x80\x80", 5);
    struct Case {
        codepage_t from, to;
        std::string text;
    };
    const Case cases[] = {{xlat_cp::ucs4be, xlat_cp::koi8r, ucs4},
                          {xlat_cp::ucs4be, xlat_cp::cp1251, ucs4},
                          {xlat_cp::utf8, xlat_cp::koi8r, utf8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        xlat x(c.from, c.to);
        const unsigned length = static_cast<unsigned>(c.text.size());
        ASSERT_EQ(x.get_outsize(c.text.data(), length), 1u);
        EXPECT_EQ(convert(x, c.text, 1), "A");
        EXPECT_EQ(convert(x, c.text, 40), "A");
        EXPECT_EQ(convert(x, c.text, 0), "");
    }
}

TEST(Convert, ShortBufferThroughEveryRoute) {
    struct Case {
        codepage_t from, to;
        std::string text, expected;
    };
    const Case cases[] = {
        {6, 1251, kPrivetUtf8, kPrivet1251},  // output handle alone
        {1251, 6, kPrivet1251, kPrivetUtf8},  // input handle alone
        {1251, 7, kPrivet1251, kPrivetKoi8},  // both, through a UTF-8 copy
    };
    for (const Case& c : cases) {
        xlat x(c.from, c.to);
        const unsigned length = static_cast<unsigned>(c.text.size());
        EXPECT_EQ(x.get_outsize(c.text.data(), length), c.expected.size());
        EXPECT_EQ(convert(x, c.text, static_cast<unsigned>(c.expected.size())), c.expected);
        std::string shortOut(c.expected.size() - 1, '\x55');
        EXPECT_EQ(x.convert_safe(c.text.data(), length, &shortOut[0], static_cast<unsigned>(shortOut.size())), 0u);
        EXPECT_EQ(shortOut, std::string(c.expected.size() - 1, '\x55'));
    }
}

TEST(Convert, RejectedTextGivesZero) {
    char out[64];
    xlat toKoi(6, 7);
    const std::string han = "\xe4\xb8\xad";  // not in KOI8-R
    EXPECT_EQ(toKoi.convert_safe(han.data(), 3, out, sizeof out), 0u);
    EXPECT_EQ(toKoi.get_outsize(han.data(), 3), 0u);
    const std::string broken = "ok\xd0";  // UTF-8 cut inside a character
    EXPECT_EQ(toKoi.convert_safe(broken.data(), 3, out, sizeof out), 0u);
    // The handle is usable again after a failure.
    EXPECT_EQ(toKoi.convert_safe(kPrivetUtf8.data(), 12, out, sizeof out), 6u);
}

TEST(Convert, GrowsTheMeasureUntilTheTextFits) {
    // ASCII to UCS-4 grows fourfold: the measure starts at twice the length.
    xlat x(6, 4);
    EXPECT_EQ(x.get_outsize("abc", 3), 12u);
    char out[12];
    ASSERT_EQ(x.convert_safe("abc", 3, out, sizeof out), 12u);
    EXPECT_EQ(std::string(out, 12), std::string("\0\0\0a\0\0\0b\0\0\0c", 12));
}

TEST(Convert, MeasureLimits) {
    EXPECT_EQ(xlat::get_outsize_utf8(iconv_t(-1), 1, "abc", 3), 0u);
    iconv_t cd = iconv_open("UCS-4BE", "UTF-8");
    ASSERT_NE(cd, iconv_t(-1));
    EXPECT_EQ(xlat::get_outsize_utf8(cd, 5, "abc", 3), 12u);
    EXPECT_EQ(xlat::get_outsize_utf8(cd, 6, "abc", 3), 0u);
    iconv_close(cd);
}

TEST(Convert, UnknownPageNumberConvertsNothing) {
    xlat x(9999, 6);  // iconv cannot open "C" here: no input handle
    char out[8];
    EXPECT_EQ(x.convert_safe("abc", 3, out, sizeof out), 0u);
}

TEST(Convert, EveryListedAliasConverts) {
    // Aliases iconv itself does not know still convert, through the page's iconv name.
    for (const char* alias : {"ANSI1251", "CP_1251", "1251", "WINDOWS-1251"}) {
        xlat x(alias, "65001");
        EXPECT_EQ(convert(x, kPrivet1251, 64), kPrivetUtf8) << alias;
    }
    xlat koi("utf8", "20866");
    EXPECT_EQ(convert(koi, kPrivetUtf8, 64), kPrivetKoi8);
}

TEST(Convert, NullBuffersGiveZero) {
    xlat x(1251, 6);
    char out[8];
    EXPECT_EQ(x.convert_safe(nullptr, 3, out, sizeof out), 0u);
    EXPECT_EQ(x.convert_safe("abc", 3, nullptr, 8), 0u);
}
