// Positional payload encoding: exact bytes, round trips and short payloads.
#include <gtest/gtest.h>

#include <cstring>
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
        s& id& name& enabled;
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
    CommandStreamOut(payload) << int32_t(-5) << uint64_t(1) << Red << records << names << std::string("1234")
                              << std::string("tail");

    CommandStreamIn in(payload);
    int32_t i;
    uint64_t u;
    Colour colour;
    std::vector<Record> gotRecords;
    std::list<std::string> gotNames;
    secret::String pin("an older, longer value");  // a PIN goes straight into its holder
    std::string tail;
    in >> i >> u >> colour >> gotRecords >> gotNames >> pin >> tail;
    EXPECT_EQ(-5, i);
    EXPECT_EQ(1u, u);
    EXPECT_EQ(Red, colour);
    ASSERT_EQ(2u, gotRecords.size());
    EXPECT_EQ("one", gotRecords[0].name);
    EXPECT_TRUE(gotRecords[0].enabled);
    EXPECT_EQ(2u, gotRecords[1].id);
    EXPECT_EQ(names, gotNames);
    EXPECT_EQ("1234", pin.view());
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
        {"u32 from 3 bytes", bytes({1, 2, 3}),
         [](CommandStreamIn& in) {
             uint32_t v;
             in >> v;
         }},
        {"string one byte short", bytes({3, 0, 0, 0, 'a', 'b'}),
         [](CommandStreamIn& in) {
             std::string s;
             in >> s;
         }},
        {"string length word short", bytes({3, 0}),
         [](CommandStreamIn& in) {
             std::string s;
             in >> s;
         }},
        {"bool from nothing", std::string(),
         [](CommandStreamIn& in) {
             bool b;
             in >> b;
         }},
        {"vector element missing", bytes({2, 0, 0, 0, 1, 0, 0, 0}),
         [](CommandStreamIn& in) {
             std::vector<uint32_t> v;
             in >> v;
         }},
        // A count far beyond the bytes left is refused before anything is allocated.
        {"huge vector count", bytes({0xFF, 0xFF, 0xFF, 0xFF, 1}),
         [](CommandStreamIn& in) {
             std::vector<std::string> v;
             in >> v;
         }},
        {"huge list count", bytes({0xFF, 0xFF, 0xFF, 0x7F}),
         [](CommandStreamIn& in) {
             std::list<uint64_t> v;
             in >> v;
         }},
        {"huge string length", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}),
         [](CommandStreamIn& in) {
             std::string s;
             in >> s;
         }},
        {"secret one byte short", bytes({4, 0, 0, 0, '1', '2', '3'}),
         [](CommandStreamIn& in) {
             secret::String pin;
             in >> pin;
         }},
        {"huge secret length", bytes({0xFF, 0xFF, 0xFF, 0xFF, '1'}),
         [](CommandStreamIn& in) {
             secret::String pin;
             in >> pin;
         }},
    };
    for (const Case& c : cases) {
        CommandStreamIn in(c.payload);
        try {
            c.read(in);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const CommandStreamError& error) {
            EXPECT_STREQ("CommandStreamError", error.what()) << c.what;
        }
    }
}

// The memory one payload can make its reader allocate is bounded: counts that
// the bytes could carry are still refused once the decoded objects would pass
// the payload's size plus the overhead allowance.
TEST(PayloadStream, DecodedMemoryIsBoundedPerPayload) {
    // 4096 empty strings: 16 KiB on the wire, 128 KiB as strings.
    std::string strings, bytesList;
    CommandStreamOut stringsOut(strings), bytesOut(bytesList);
    stringsOut << std::vector<std::string>(4096);
    bytesOut << std::list<uint8_t>(4096, 7);
    struct Case {
        const char* what;
        const std::string* payload;
        uint64_t cap;
        bool fits;
        void (*read)(CommandStreamIn&);
    } cases[] = {
        {"strings under the cap", &strings, 4096 * sizeof(std::string), true,
         [](CommandStreamIn& in) {
             std::vector<std::string> v;
             in >> v;
         }},
        {"strings over the cap", &strings, 4096 * sizeof(std::string) - 1, false,
         [](CommandStreamIn& in) {
             std::vector<std::string> v;
             in >> v;
         }},
        // List nodes count with their links: far more than the 4 KiB of bytes.
        {"list nodes over the cap", &bytesList, 4096 * 2 * sizeof(void*), false,
         [](CommandStreamIn& in) {
             std::list<uint8_t> v;
             in >> v;
         }},
    };
    for (const Case& c : cases) {
        CommandStreamIn in(c.payload->data(), static_cast<uint32_t>(c.payload->size()), c.cap);
        bool threw = false;
        try {
            c.read(in);
        } catch (const CommandStreamError&) {
            threw = true;
        }
        EXPECT_EQ(!c.fits, threw) << c.what;
    }
    // String contents count too, and the default cap admits a payload's own size.
    std::string text;
    CommandStreamOut(text) << std::string(1000, 'x') << std::string(1000, 'y');
    CommandStreamIn capped(text.data(), static_cast<uint32_t>(text.size()), 1500);
    std::string a, b;
    capped >> a;
    EXPECT_THROW(capped >> b, CommandStreamError);
    CommandStreamIn plain(text);
    EXPECT_NO_THROW(plain >> a >> b);
    EXPECT_EQ(2000u, plain.decoded());
}

// The case the bound is for: a large frame of empty strings is refused before
// its strings are built (about 2 GiB of them for the largest frame).
TEST(PayloadStream, AFrameOfEmptyStringsIsRefusedBeforeItIsBuilt) {
    const uint32_t count = 8u * 1024 * 1024;  // 32 MiB on the wire, 256 MiB as strings
    std::string payload(4 + 4 * static_cast<size_t>(count), '\0');
    std::memcpy(&payload[0], &count, 4);
    CommandStreamIn in(payload);
    std::vector<std::string> v;
    EXPECT_THROW(in >> v, CommandStreamError);
    EXPECT_TRUE(v.empty());
}
