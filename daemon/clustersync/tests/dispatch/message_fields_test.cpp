// The field list of a listener message: its parse, the set of fields by tag
// and the reading of one field's value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clustersync/hamulticast.h"
#include "dispatch_support.h"

namespace {

using hadi::bytes;

// The field-list parse alone: what the visitor sees and the error it leaves.
TEST(MessageFieldsParse, FieldsAndTheirCuts) {
    struct case_t {
        const char* name;
        std::string fields;
        bool ok;
        std::vector<std::string> seen;  // "tag:value" in order
        int32_t code;
        uint8_t tag;
        uint16_t size16;
        uint32_t size32;
    };
    const case_t cases[] = {
        {"empty", "", true, {}, 0, 0, 0, 0},
        {"a count of 0", bytes({0}), true, {}, 0, 0, 0, 0},
        {"two fields, bytes after them ignored",
         bytes({2, 5, 0, 1, 'a', 6, 0, 2, 'b', 'c', 0xFF}),
         true,
         {"5:a", "6:bc"},
         0,
         0,
         0,
         0},
        {"a field of length 0 at the very end", bytes({1, 9, 0, 0}), true, {"9:"}, 0, 0, 0, 0},
        {"two declared, one present", bytes({2, 5, 0, 1, 'a'}), false, {"5:a"}, HA::MERR_FIELD_HEAD, 0, 3, 0},
        {"a field head of two bytes", bytes({1, 8, 0}), false, {}, HA::MERR_FIELD_HEAD, 8, 3, 2},
        {"a value one past the end", bytes({1, 5, 0, 3, 'a', 'b'}), false, {}, HA::MERR_FIELD_PAST_END, 5, 3, 2},
        {"a length of 65535", bytes({1, 5, 0xFF, 0xFF, 'a'}), false, {}, HA::MERR_FIELD_PAST_END, 5, 0xFFFF, 1},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        const uint8_t* base = reinterpret_cast<const uint8_t*>(c.fields.data());
        auto visit = [&](uint8_t tag, uint16_t length, const uint8_t* value) {
            EXPECT_GE(value, base);
            EXPECT_LE(value + length, base + c.fields.size());
            seen.push_back(std::to_string(tag) + ":" + std::string(reinterpret_cast<const char*>(value), length));
        };
        HA::MessageError error;
        EXPECT_EQ(HA::MessageFieldsParse(visit, error, base, static_cast<uint32_t>(c.fields.size())), c.ok);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.tag, c.tag);
        EXPECT_EQ(error.size16, c.size16);
        EXPECT_EQ(error.size32, c.size32);
    }
}

// Of two fields with one tag the first stays; each value lies inside the list.
TEST(MessageFields, OrderedByTagFirstOneStays) {
    const std::string list = bytes({4, 9, 0, 1, 'x', 2, 0, 2, 'a', 'b', 9, 0, 1, 'y', 5, 0, 0});
    const uint8_t* base = reinterpret_cast<const uint8_t*>(list.data());
    HA::MessageFields fields;
    HA::MessageError error;
    ASSERT_TRUE(HA::MessageFieldsParse(fields, error, base, static_cast<uint32_t>(list.size())));
    EXPECT_EQ(fields.size(), 3u);
    const HA::MessageField* nine = fields.find(9);
    ASSERT_NE(nine, nullptr);
    EXPECT_EQ(nine->length, 1u);
    EXPECT_EQ(nine->value, base + 4);
    ASSERT_NE(fields.find(2), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fields.find(2)->value), 2), "ab");
    ASSERT_NE(fields.find(5), nullptr);
    EXPECT_EQ(fields.find(5)->length, 0u);
    EXPECT_EQ(fields.find(7), nullptr);
}

// A value read piece by piece; a piece past its end reads nothing and
// reports the bytes needed from the value's start and the value's length.
TEST(MessageFieldStreamIn, ReadsPiecesAndStopsAtTheValuesEnd) {
    const uint8_t value[] = {2, 'o', 'k', 0xC0, 0xA8};
    const HA::MessageField field = {12, sizeof value, value};
    HA::MessageError error;
    HA::MessageFieldStreamIn in(field, error);
    uint8_t length = 0;
    char text[2];
    ASSERT_TRUE(in.readBytes(&length, 1));
    ASSERT_TRUE(in.readBytes(text, length));
    EXPECT_EQ(std::string(text, 2), "ok");
    EXPECT_EQ(in.left(), 2u);
    uint8_t address[4] = {0, 0, 0, 0};
    EXPECT_FALSE(in.readBytes(address, sizeof address));
    EXPECT_EQ(error.code, HA::MERR_FIELD_HEAD);
    EXPECT_EQ(error.tag, 12);
    EXPECT_EQ(error.size16, 7u);
    EXPECT_EQ(error.size32, 5u);
    EXPECT_EQ(address[0], 0) << "nothing read";
    EXPECT_EQ(in.left(), 2u);
    HA::MessageError huge;
    HA::MessageFieldStreamIn far(field, huge);
    EXPECT_FALSE(far.readBytes(address, 0xFFFFFFFFu));
    EXPECT_EQ(huge.size16, 0xFFFFu) << "the bytes needed, capped at the width of size16";
}

}  // namespace
