// ChArr, ChArr16 and ChPair.
#include <gtest/gtest.h>

#include <string>

#include "kt/support.h"
#include "textkit/charr.h"

namespace {

TEST(ChArr, AssignmentForms) {
    ChArr a("abc");
    ChArr b(a);
    EXPECT_STREQ(b, "abc");
    EXPECT_NE(b.get(), a.get());
    a = a.get();  // its own pointer: nothing changes
    EXPECT_STREQ(a, "abc");
    a.assign(a.get() + 1, a.get() + 3);  // a span of its own text
    EXPECT_STREQ(a, "bc");
    a.assign("xyz", 2);
    EXPECT_STREQ(a, "xy");
    a = static_cast<const char*>(nullptr);
    EXPECT_TRUE(a.isNull());
    const utf16ch_t units[] = {0x41, 0x0416, 0x20AC, 0};
    a = units;
    EXPECT_STREQ(a, "A\xD0\x96\xE2\x82\xAC");
    a.assign(units, 2);
    EXPECT_STREQ(a, "A\xD0\x96");
}

TEST(ChArr, AppendInsertStealFormat) {
    ChArr a;
    a += "ab";
    a += nullptr;
    a += "cd";
    EXPECT_STREQ(a, "abcd");
    a.insert("<");
    a.insert("");
    a.insert(nullptr);
    EXPECT_STREQ(a, "<abcd");
    ChArr b;
    b.stealFrom(a);
    EXPECT_TRUE(a.isNull());
    EXPECT_STREQ(b, "<abcd");
    b.format("%d-%s", 7, "x");
    EXPECT_STREQ(b, "7-x");
    std::string big(5000, 'q');
    b.format("%s", big.c_str());
    EXPECT_EQ(b.length(), 4095);
}

TEST(ChArr, Windows1251) {
    ChArr a;
    const unsigned char bytes[] = {0xC0, 0x98, 0xFF, 'a'};
    a.assign1251(bytes, 4);
    EXPECT_STREQ(a,
                 "\xD0\x90 \xD1\x8F"
                 "a");
    a.assign1251(bytes, 0);
    EXPECT_FALSE(a.isNull());
    EXPECT_STREQ(a, "");
}

// The mapping agrees with the system's converter for every assigned byte.
TEST(ChArr, Windows1251MatchesIconv) {
    KT_REQUIRE_PROGRAM("iconv");
    std::string all;
    for (int c = 1; c < 256; ++c)
        if (c != 0x98) all += static_cast<char>(c);
    kt::CommandResult r = kt::run({"iconv", "-f", "CP1251", "-t", "UTF-8"}, all);
    ASSERT_EQ(r.status, 0);
    ChArr a;
    a.assign1251(all.data(), static_cast<int>(all.size()));
    EXPECT_EQ(std::string(a.str()), r.output);
}

TEST(ChArr16, Conversions) {
    ChArr16 w("A\xD0\x96");
    ASSERT_EQ(w.length(), 2);
    EXPECT_EQ(w.get()[1], 0x0416);
    ChArr16 copy(w);
    EXPECT_EQ(copy.length(), 2);
    copy.assign(w.get(), 1);
    EXPECT_EQ(copy.length(), 1);
    ChArr back(w.get());
    EXPECT_STREQ(back, "A\xD0\x96");
}

TEST(ChPair, TrimAndSplit) {
    const char text[] = "  ab  ";
    ChPair p(text, text + 6);
    p.trimmed();
    EXPECT_EQ(std::string(p.begin, p.end), "ab");

    // A span of spaces only trims to empty without leaving it.
    const char spaces[] = "xx   yy";
    ChPair s(spaces + 2, spaces + 5);
    s.trimmed();
    EXPECT_EQ(s.length(), 0);
    EXPECT_GE(s.begin, spaces + 2);
    EXPECT_LE(s.end, spaces + 5);
    ChPair none;
    none.trimmed();
    EXPECT_EQ(none.begin, nullptr);

    ChPair kv("key=value=x"), left, right;
    ASSERT_TRUE(kv.split(left, '=', right));
    EXPECT_EQ(std::string(left.begin, left.end), "key");
    EXPECT_EQ(std::string(right.begin, right.end), "value=x");
    EXPECT_FALSE(ChPair("novalue").split(left, '=', right));
    ChPair null = static_cast<const char*>(nullptr);
    EXPECT_EQ(null.begin, nullptr);
    EXPECT_EQ(null.end, nullptr);
}

}  // namespace
