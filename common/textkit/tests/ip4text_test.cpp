// The dotted text of an IPv4 address: every byte in place, in both forms.
#include "ip4text.h"

#include <gtest/gtest.h>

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
    const uint8_t wire[4] = {192, 168, 1, 100};
    EXPECT_EQ(ip4text::fromBytes(wire), 0xC0A80164u);
}

}  // namespace
