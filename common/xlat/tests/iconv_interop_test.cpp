// Conversions checked against the system's iconv program.
#include "xlat.h"

#include "kt/support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every Cyrillic letter, both cases, with digits and punctuation.
std::string russianSample() {
    std::string text = "0123456789 ,.;:!?()-\"'\n";
    for (unsigned cp = 0x410; cp <= 0x44F; ++cp) {
        text += static_cast<char>(0xC0 | (cp >> 6));
        text += static_cast<char>(0x80 | (cp & 0x3F));
    }
    text += "\xd0\x81\xd1\x91";  // Ё ё
    text += " Съешь же ещё этих мягких французских булок, да выпей чаю.";
    return text;
}

std::string viaIconv(const std::string& from, const std::string& to, const std::string& text) {
    const kt::CommandResult r = kt::run({"iconv", "-f", from, "-t", to}, text);
    EXPECT_EQ(r.status, 0) << from << " -> " << to;
    return r.output;
}

std::string viaXlat(const char* from, const char* to, const std::string& text) {
    xlat x(from, to);
    const unsigned length = static_cast<unsigned>(text.size());
    const unsigned size = x.get_outsize(text.data(), length);
    std::string out(size, '\0');
    const unsigned n = x.convert_safe(text.data(), length, &out[0], size);
    EXPECT_EQ(n, size) << from << " -> " << to;
    out.resize(n);
    return out;
}

const char* const kPages[] = {"CP1251", "CP866", "KOI8-R", "ISO-8859-5"};

}  // namespace

TEST(IconvInterop, FromAndToUtf8) {
    KT_REQUIRE_PROGRAM("iconv");
    const std::string utf8 = russianSample();
    for (const char* page : kPages) {
        const std::string expected = viaIconv("UTF-8", page, utf8);
        ASSERT_FALSE(expected.empty()) << page;
        EXPECT_EQ(viaXlat("UTF-8", page, utf8), expected) << page;
        EXPECT_EQ(viaXlat(page, "UTF-8", expected), viaIconv(page, "UTF-8", expected)) << page;
    }
}

TEST(IconvInterop, BetweenSingleBytePages) {
    KT_REQUIRE_PROGRAM("iconv");
    const std::string utf8 = russianSample();
    for (const char* from : kPages) {
        const std::string text = viaIconv("UTF-8", from, utf8);
        for (const char* to : kPages) {
            if (std::string(from) == to) continue;
            EXPECT_EQ(viaXlat(from, to, text), viaIconv(from, to, text)) << from << " -> " << to;
        }
    }
}

TEST(IconvInterop, WideForms) {
    KT_REQUIRE_PROGRAM("iconv");
    const std::string utf8 = russianSample();
    for (const char* page : {"UCS-2", "UCS-2BE", "UCS-4", "UCS-4BE"}) {
        const std::string expected = viaIconv("UTF-8", page, utf8);
        EXPECT_EQ(viaXlat("UTF-8", page, utf8), expected) << page;
        EXPECT_EQ(viaXlat(page, "CP1251", expected), viaIconv(page, "CP1251", expected)) << page;
    }
}
