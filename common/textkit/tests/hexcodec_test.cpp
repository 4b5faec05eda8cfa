// The one hex codec: both cases out, either case in, and nothing but whole
// pairs of hex digits accepted.
#include "hexcodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secret_wipe.h"

namespace {

TEST(HexCodec, EncodesInTheCaseAsked) {
    const struct {
        std::string bytes;
        const char* upper;
        const char* lower;
    } cases[] = {
        {"", "", ""},
        {std::string("\x00", 1), "00", "00"},
        {"\x01\x23\x45\x67\x89\xAB\xCD\xEF", "0123456789ABCDEF", "0123456789abcdef"},
        {"\xFE\xDC\xBA\x98\x76\x54\x32\x10", "FEDCBA9876543210", "fedcba9876543210"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexcodec::encode(c.bytes), c.upper);
        EXPECT_EQ(hexcodec::encode(c.bytes, hexcodec::Case::Lower), c.lower);
    }
    char out[5] = {'-', '-', '-', '-', '-'};
    hexcodec::encodeTo("\xA5\x0F", 2, out, hexcodec::Case::Lower);
    EXPECT_EQ(std::string(out, 5), "a50f-");  // no terminator
}

TEST(HexCodec, DecodesWholePairsOnly) {
    const struct {
        std::string text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"", true, ""},          {"0aFf", true, "\x0A\xFF"},         {"DEADbeef", true, "\xDE\xAD\xBE\xEF"},
        {"0a1", false, ""},                                           // odd length
        {"0g", false, ""},                                            // not a digit
        {"0x0a", false, ""},                                          // no prefix
        {" 0a", false, ""},                                           // no blanks
        {"0a ", false, ""},      {std::string("0\0", 2), false, ""},  // a NUL is no digit
        {"\xC3\xA9", false, ""},                                      // nor is a non-ASCII byte
    };
    for (const auto& c : cases) {
        std::string out = "keep";
        EXPECT_EQ(hexcodec::decode(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.bytes : std::string("keep")) << c.text;
        std::vector<uint8_t> bytes = {7};
        EXPECT_EQ(hexcodec::decode(c.text, bytes), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(bytes, std::vector<uint8_t>{7}) << c.text;
        }
    }
    for (int c = 0; c < 256; ++c) {
        const int expected = c >= '0' && c <= '9'   ? c - '0'
                             : c >= 'a' && c <= 'f' ? c - 'a' + 10
                             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                    : -1;
        EXPECT_EQ(hexcodec::digitValue(static_cast<char>(c)), expected) << c;
    }
}

TEST(SecretWipe, ZerosTheBytesAndEmpties) {
    std::string pin = "1234";
    char* bytes = pin.data();
    secret::wipe(pin);
    EXPECT_TRUE(pin.empty());
    EXPECT_EQ(std::string(bytes, 4), std::string(4, '\0'));  // the same (inline) storage
    std::string scoped = "secret";
    const char* kept = scoped.data();
    { secret::WipeOnExit guard(scoped); }
    EXPECT_TRUE(scoped.empty());
    EXPECT_EQ(std::string(kept, 6), std::string(6, '\0'));
}

}  // namespace
