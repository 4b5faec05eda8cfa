// Positional payload encoding: exact bytes, round trips and short payloads.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "cmdlink/stream.h"

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

struct Record {
    uint32_t id = 0;
    std::string name;
    bool enabled = false;
    template <class S>
    void sync(S& s) {
        s & id & name & enabled;
    }
};

enum Colour { Red = 1, Blue = 0x01020304 };

}  // namespace

TEST(PayloadStream, WritesEachValueAtItsWidth) {
    struct Case {
        const char* what;
        std::string written;
        std::string expected;
    };
    auto w = [](auto value) {
        std::string out;
        CommandStreamOut stream(out);
        stream << value;
        return out;
    };
    const Case cases[] = {
        {"u32", w(uint32_t(0x01020304)), bytes({4, 3, 2, 1})},
        {"i32 -1", w(int32_t(-1)), bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"u16", w(uint16_t(0x0102)), bytes({2, 1})},
        {"u8", w(uint8_t(7)), bytes({7})},
        {"char", w('A'), "A"},
        {"u64", w(uint64_t(0x0102030405060708ull)), bytes({8, 7, 6, 5, 4, 3, 2, 1})},
        {"enum as 32 bits", w(Blue), bytes({4, 3, 2, 1})},
        {"true", w(true), bytes({1})},
        {"false", w(false), bytes({0})},
        {"empty string", w(std::string()), bytes({0, 0, 0, 0})},
        {"C string without terminator", w("ab"), bytes({2, 0, 0, 0, 'a', 'b'})},
        {"string with zero byte", w(std::string("a\0b", 3)), bytes({3, 0, 0, 0, 'a', 0, 'b'})},
        {"vector of three u32", w(std::vector<uint32_t>{1, 2, 3}),
         bytes({3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0})},
        {"list of string pairs", w(std::list<std::pair<std::string, std::string>>{{"k", "v"}}),
         bytes({1, 0, 0, 0, 1, 0, 0, 0, 'k', 1, 0, 0, 0, 'v'})},
        {"record fields in order", w(Record{5, "x", true}), bytes({5, 0, 0, 0, 1, 0, 0, 0, 'x', 1})},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.written) << c.what;
    EXPECT_EQ(16u, w(std::vector<uint32_t>{1, 2, 3}).size());
}

TEST(PayloadStream, ReadsBackWhatWasWritten) {
    std::string payload;
    std::vector<Record> records = {{1, "one", true}, {2, "", false}};
    std::list<std::string> names = {"a", "bb"};
    CommandStreamOut(payload) << int32_t(-5) << uint64_t(1) << Red << records << names << std::string("tail");

    CommandStreamIn in(payload);
    int32_t i;
    uint64_t u;
    Colour colour;
    std::vector<Record> gotRecords;
    std::list<std::string> gotNames;
    std::string tail;
    in >> i >> u >> colour >> gotRecords >> gotNames >> tail;
    EXPECT_EQ(-5, i);
    EXPECT_EQ(1u, u);
    EXPECT_EQ(Red, colour);
    ASSERT_EQ(2u, gotRecords.size());
    EXPECT_EQ("one", gotRecords[0].name);
    EXPECT_TRUE(gotRecords[0].enabled);
    EXPECT_EQ(2u, gotRecords[1].id);
    EXPECT_EQ(names, gotNames);
    EXPECT_EQ("tail", tail);
    EXPECT_EQ(payload.size(), in.position());
}

TEST(PayloadStream, OnlyByteOneReadsAsTrue) {
    std::string payload = bytes({1, 2, 0});
    CommandStreamIn in(payload);
    bool a, b, c;
    in >> a >> b >> c;
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
    EXPECT_FALSE(c);
}

TEST(PayloadStream, TrailingBytesAreIgnored) {
    std::string payload = bytes({9, 0, 0, 0, 0xAA, 0xBB});
    CommandStreamIn in(payload);
    uint32_t v;
    in >> v;
    EXPECT_EQ(9u, v);
    EXPECT_EQ(2u, in.remaining());
}

// Every read past the end throws the stream error, never reads beyond it.
TEST(PayloadStream, ShortPayloadsThrowTheStreamError) {
    struct Case {
        const char* what;
        std::string payload;
        void (*read)(CommandStreamIn&);
    };
    const Case cases[] = {
        {"u32 from 3 bytes", bytes({1, 2, 3}), [](CommandStreamIn& in) { uint32_t v; in >> v; }},
        {"string one byte short", bytes({3, 0, 0, 0, 'a', 'b'}),
         [](CommandStreamIn& in) { std::string s; in >> s; }},
        {"string length word short", bytes({3, 0}), [](CommandStreamIn& in) { std::string s; in >> s; }},
        {"bool from nothing", std::string(), [](CommandStreamIn& in) { bool b; in >> b; }},
        {"vector element missing", bytes({2, 0, 0, 0, 1, 0, 0, 0}),
         [](CommandStreamIn& in) { std::vector<uint32_t> v; in >> v; }},
        // A count far beyond the bytes left is refused before anything is allocated.
        {"huge vector count", bytes({0xFF, 0xFF, 0xFF, 0xFF, 1}),
         [](CommandStreamIn& in) { std::vector<std::string> v; in >> v; }},
        {"huge list count", bytes({0xFF, 0xFF, 0xFF, 0x7F}),
         [](CommandStreamIn& in) { std::list<uint64_t> v; in >> v; }},
        {"huge string length", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}),
         [](CommandStreamIn& in) { std::string s; in >> s; }},
    };
    for (const Case& c : cases) {
        CommandStreamIn in(c.payload);
        try {
            c.read(in);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const char* error) {
            EXPECT_STREQ("CommandStreamError", error) << c.what;
        }
    }
}
