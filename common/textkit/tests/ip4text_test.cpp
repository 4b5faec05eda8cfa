// The dotted text of an IPv4 address: every byte in place, in both forms.
#include "ip4text.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

namespace {

TEST(Ip4Text, WritesEachByteInOrder) {
    const struct {
        uint32_t address;
        const char* text;
    } cases[] = {
        {0, "0.0.0.0"},          {0x0A000001, "10.0.0.1"},        {0xC0A80164, "192.168.1.100"},
        {0x01020304, "1.2.3.4"}, {0xFFFFFFFF, "255.255.255.255"},
    };
    for (const auto& c : cases) {
        char out[ip4text::kSize + 1];
        memset(out, '#', sizeof out);
        EXPECT_EQ(ip4text::formatTo(c.address, out), int(strlen(c.text)));
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(out[ip4text::kSize], '#');  // never past the size
        EXPECT_EQ(ip4text::format(c.address), c.text);
    }
    // Every byte value in every place, against the C library's formatting.
    for (unsigned place = 0; place < 4; ++place)
        for (uint32_t byte = 0; byte < 256; ++byte) {
            const uint32_t address = (0x01020304u & ~(0xFFu << (8 * place))) | byte << (8 * place);
            char expected[ip4text::kSize];
            snprintf(expected, sizeof expected, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                     (address >> 8) & 0xFF, address & 0xFF);
            EXPECT_EQ(ip4text::format(address), expected);
        }
    const uint8_t wire[4] = {192, 168, 1, 100};
    EXPECT_EQ(ip4text::fromBytes(wire), 0xC0A80164u);
}

}  // namespace
