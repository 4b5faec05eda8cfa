// The reply-buffer reallocator of the network-interface export.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "frame/service_frame.h"

namespace {

uint32_t headWord(void* data, int index) {
    uint32_t value;
    memcpy(&value, static_cast<uint8_t*>(data) - 12 + 4 * index, 4);
    return value;
}

TEST(ReplyReallocator, BlocksCarryTheirSizeAndReplaceThePreviousOne) {
    EXPECT_EQ(nullptr, reqreply_reallocator(nullptr, nullptr, 0, 0));
    void* first = reqreply_reallocator(nullptr, nullptr, 0, 100);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(100u, headWord(first, 1));
    EXPECT_EQ(100u, headWord(first, 2));
    memset(first, 0xAB, 100);  // the whole size is usable
    // A new size frees the previous block; size 0 only frees it.
    void* second = reqreply_reallocator(nullptr, first, 100, 1);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(1u, headWord(second, 1));
    EXPECT_EQ(nullptr, reqreply_reallocator(nullptr, second, 1, 0));
}

}  // namespace
