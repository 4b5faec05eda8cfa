#include "strbuf.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>

TEST(Strbuf, StaysInlineUntilTheTextOutgrowsIt) {
    strbuf_out_t<128> out;
    const std::string first(127, 'a');
    out.str(first);
    EXPECT_FALSE(out.buffer().on_heap());
    EXPECT_EQ(out.buffer().capacity(), 128u);

    out.str("b");
    const strbuf_t<128>& buf = out.buffer();
    EXPECT_TRUE(buf.on_heap());
    EXPECT_EQ(buf.capacity(), 160u);
    EXPECT_EQ(std::string(out.c_str()), first + "b");
    EXPECT_EQ(buf.length(), 128u);
}

TEST(Strbuf, StorageNeverShrinks) {
    strbuf_t<16> buf;
    buf.resize(40);
    EXPECT_EQ(buf.capacity(), 72u);
    buf.resize(2);
    EXPECT_TRUE(buf.on_heap());
    EXPECT_EQ(buf.capacity(), 72u);
    EXPECT_EQ(buf.length(), 2u);
}

TEST(Strbuf, TypedAppends) {
    struct Case {
        std::string (*compose)();
        const char* expected;
    };
    const Case cases[] = {
        {[] {
             strbuf_out_t<64> o;
             const unsigned char b[] = {1, 171};
             return std::string(o.hex(b, 2).c_str());
         },
         "01AB"},
        {[] {
             strbuf_out_t<64> o;
             const unsigned char b[] = {0x00, 0xF0, 0x0F};
             return std::string(o.hex(b, 3).c_str());
         },
         "00F00F"},
        {[] {
             strbuf_out_t<64> o;
             return std::string(o.ip(0xC0A80001u).c_str());
         },
         "192.168.0.1"},
        {[] {
             strbuf_out_t<64> o;
             return std::string(o.ip(0xFFFFFFFFu).c_str());
         },
         "255.255.255.255"},
        {[] {
             strbuf_out_t<64> o;
             return std::string(o.i32(-5).c_str());
         },
         "-5"},
        {[] {
             strbuf_out_t<64> o;
             return std::string(o.i32(INT_MIN).c_str());
         },
         "-2147483648"},
        {[] {
             strbuf_out_t<64> o;
             return std::string(o.u32(UINT_MAX).c_str());
         },
         "4294967295"},
        {[] {
             strbuf_out_t<64> o;
             return std::string(o.u64(1ull << 32).c_str());
         },
         "4294967296"},
        {[] {
             strbuf_out_t<64> o;
             return std::string(o.u64(ULLONG_MAX).c_str());
         },
         "18446744073709551615"},
        {[] {
             strbuf_out_t<64> o;
             return std::string(o.str("id=").u32(7).str(", len ", 6).i32(0).c_str());
         },
         "id=7, len 0"},
        {[] {
             strbuf_out_t<64> o;
             return std::string(o.str(nullptr).str("").hex(nullptr, 4).c_str());
         },
         ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.compose(), c.expected);
}

TEST(Strbuf, CStrEndsTheTextAtThePosition) {
    strbuf_out_t<64> out;
    out.str("abc").u32(12345);  // reserves room beyond what it writes
    out.str("");
    EXPECT_EQ(out.position(), 8u);
    char* text = out.c_str();
    EXPECT_STREQ(text, "abc12345");
    EXPECT_EQ(out.buffer().length(), 8u);

    strbuf_out_t<64> plain;
    EXPECT_STREQ(plain.str("abc").c_str(), "abc");
    EXPECT_EQ(plain.buffer().length(), 3u);
}

TEST(Strbuf, NumberAtTheInlineEdgeMovesToTheHeapIntact) {
    strbuf_out_t<64> out;
    const std::string head(60, 'x');
    out.str(head).u32(4000000000u).ip(0x0A000001u);
    EXPECT_TRUE(out.buffer().on_heap());
    EXPECT_EQ(std::string(out.c_str()), head + "400000000010.0.0.1");
}

TEST(Strbuf, LongTextsAreNeverCut) {
    strbuf_out_t<64> out;
    std::string expected;
    for (unsigned i = 0; i < 2000; ++i) {
        out.str("k").u32(i).str(";");
        expected += "k" + std::to_string(i) + ";";
    }
    const unsigned char bytes[300] = {0xAB};
    out.hex(bytes, sizeof bytes);
    expected += "AB" + std::string(2 * (sizeof bytes - 1), '0');
    EXPECT_EQ(std::string(out.c_str()), expected);
}

TEST(Strbuf, AppendingItsOwnTextSurvivesGrowth) {
    strbuf_out_t<16> out;
    out.str("0123456789");
    out.str(out.buffer().data(), 10);  // grows to the heap while reading itself
    EXPECT_STREQ(out.c_str(), "01234567890123456789");
    out.str(out.c_str());
    EXPECT_EQ(std::string(out.c_str()), std::string("01234567890123456789") + "01234567890123456789");
}

TEST(Strbuf, WriterOverStdString) {
    std::string text = "pre:";
    strout_t<std::string> out(text);
    const unsigned char b[] = {0xde, 0xad};
    char* c = out.u32(42).str("/").ip(0x7F000001u).str("/").hex(b, 2).u64(9).c_str();
    EXPECT_STREQ(c, "pre:42/127.0.0.1/DEAD9");
    EXPECT_EQ(text, "pre:42/127.0.0.1/DEAD9");
}

TEST(Strbuf, CopiesOwnTheirStorage) {
    strbuf_out_t<16> small, large;
    small.str("short");
    large.str(std::string(40, 'z'));
    small.c_str();
    large.c_str();
    strbuf_t<16> a = small.buffer();
    strbuf_t<16> b = large.buffer();
    EXPECT_FALSE(a.on_heap());
    EXPECT_TRUE(b.on_heap());
    EXPECT_NE(b.data(), large.buffer().data());
    EXPECT_STREQ(a.c_str(), "short");
    EXPECT_EQ(std::string(b.c_str()), std::string(40, 'z'));
    a = b;
    EXPECT_EQ(std::string(a.c_str()), std::string(40, 'z'));
    b = small.buffer();
    EXPECT_STREQ(b.c_str(), "short");
}
