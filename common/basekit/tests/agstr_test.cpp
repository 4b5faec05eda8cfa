// The AGStr text class.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "basekit/agstr.h"

TEST(AGStr, EmptinessAndComparison) {
    AGStr empty, fromNull(static_cast<const char*>(nullptr)), fromEmpty("");
    EXPECT_TRUE(empty == nullptr);
    EXPECT_TRUE(empty != "");
    EXPECT_TRUE(fromEmpty == nullptr);
    EXPECT_EQ(empty.GetLength(), 0);
    EXPECT_STREQ(static_cast<const char*>(fromNull), "");
    AGStr abc("abc");
    EXPECT_TRUE(abc == "abc");
    EXPECT_TRUE(abc != "abd");
    EXPECT_TRUE(abc != nullptr);
    EXPECT_EQ(abc.CompareNoCase("ABC"), 0);
    EXPECT_LT(abc.CompareNoCase("ABD"), 0);
    EXPECT_EQ(empty.CompareNoCase(nullptr), 0);
    EXPECT_EQ(empty.CompareNoCase(""), 1);
    EXPECT_EQ(AGStr('\0').GetLength(), 1);
    EXPECT_EQ(AGStr("ab", 5).GetLength(), 5);
}

TEST(AGStr, NumbersAppendAndConcatenate) {
    EXPECT_TRUE(AGStr(3) == "3");
    EXPECT_TRUE(AGStr(0.1) == "0.1");
    EXPECT_TRUE(AGStr(4000000000u) == "4000000000");
    EXPECT_TRUE(AGStr(1e300) == "1e+300");
    AGStr s("x");
    s += 2;
    s += '-';
    s += AGStr();
    s += 1.5;
    EXPECT_TRUE(s == "x2-1.5");
    EXPECT_TRUE(("<" + s + '>') == "<x2-1.5>");
    EXPECT_TRUE((2.5 + AGStr("!")) == "2.5!");
    AGStr target("t:");
    AGStr("v").toStr(target);
    EXPECT_TRUE(target == "t:v");
    s = s;
    EXPECT_TRUE(s == "x2-1.5");
    EXPECT_EQ(TWFormat("%d-%s", 7, "z").GetLength(), 3);
    EXPECT_EQ(s.Format("%s", ""), 0);
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(s.Format(nullptr), 0);
}

TEST(AGStr, SubstringsAndIndexing) {
    AGStr s("hello");
    EXPECT_EQ(s.Mid(9).GetLength(), 0);
    EXPECT_TRUE(s.Mid(1, 3) == "ell");
    EXPECT_TRUE(s.Mid(3, 100) == "lo");
    EXPECT_EQ(s.Left(0).GetLength(), 0);
    EXPECT_TRUE(s.Right(10) == "hello");
    EXPECT_TRUE(s.Right(2) == "lo");
    EXPECT_TRUE(s.SpanIncluding("leh") == "hell");
    EXPECT_TRUE(s.SpanExcluding("l") == "he");
    const AGStr& readOnly = s;
    EXPECT_EQ(readOnly[5], '\0');
    EXPECT_EQ(readOnly[6], '\0');
    EXPECT_EQ(s.GetLength(), 5);
    AGStr two("ab");
    two[5] = 'z';
    EXPECT_TRUE(two == "ab   z");
    EXPECT_EQ(two.GetBufferSetLength(0), nullptr);
    two.GetBufferSetLength(1);
    EXPECT_TRUE(two == "a");
    strcpy(two.GetBufferSetLength(4), "wx");
    EXPECT_EQ(two.SetLengthByBuffer(), 2);
}

TEST(AGStr, SearchAndEdit) {
    AGStr s("abcabc");
    EXPECT_EQ(s.Find('c'), 2);
    EXPECT_EQ(s.Find("ca"), 2);
    EXPECT_EQ(s.Find('a', 1), 3);
    EXPECT_EQ(s.Find("bc", 6), -1);
    EXPECT_EQ(s.ReverseFind('b'), 4);
    EXPECT_EQ(AGStr().Find('a'), -1);

    AGStr two("ab");
    EXPECT_EQ(two.Insert(4, "z"), 5);
    EXPECT_TRUE(two == "ab  z");
    EXPECT_EQ(two.Insert(0, 'q'), 6);
    EXPECT_EQ(two.Insert(1, ""), 6);
    AGStr three("xyz");
    EXPECT_EQ(three.Delete(1, 100), 1);
    EXPECT_TRUE(three == "x");
    EXPECT_EQ(three.Delete(5, 1), 1);

    AGStr letters("aaa");
    EXPECT_EQ(letters.Replace("a", "aa"), 3);
    EXPECT_TRUE(letters == "aaaaaa");
    EXPECT_EQ(letters.Replace("", "b"), 0);
    AGStr mixed("a-b-c");
    EXPECT_EQ(mixed.Remove('-'), 2);
    EXPECT_TRUE(mixed == "abc");
    EXPECT_EQ(mixed.Replace('b', 'B'), 1);
    EXPECT_EQ(mixed.Remove("aB"), 1);
    EXPECT_TRUE(mixed == "c");
    mixed.MakeUpper();
    AGStr rev("abc");
    rev.MakeReverse();
    EXPECT_TRUE(rev == "cba");
}

TEST(AGStr, WildcardMatching) {
    AGStr s;
    struct Case {
        const char *pattern, *text;
        bool match;
    } cases[] = {
        {"a*b?", "axxbz", true}, {"a*b?", "axxbzz", false}, {"", "", true},       {"**", "", true},
        {"*", "anything", true}, {"a?c", "abc", true},      {"a?c", "ac", false}, {"A*", "abc", false},
        {"*b*b", "abab", true},  {"*?", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(s.Match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(AGStr, TypedNumberParsing) {
    int16_t s16 = 0;
    uint8_t u8 = 0;
    int32_t i32 = 0;
    float f = 0;
    unsigned char b = 7;
    EXPECT_FALSE(AGStr("-32768").NumericParse(&s16, 's'));
    EXPECT_TRUE(AGStr("-32767").NumericParse(&s16, 's'));
    EXPECT_EQ(s16, -32767);
    EXPECT_FALSE(AGStr("256").NumericParse(&u8, 'C'));
    EXPECT_FALSE(AGStr("-1").NumericParse(&u8, 'C'));
    EXPECT_TRUE(AGStr(" 3.9\t ").NumericParse(&i32, 'i'));
    EXPECT_EQ(i32, 3);
    EXPECT_TRUE(AGStr("12L").NumericParse(&i32, 'l'));
    EXPECT_EQ(i32, 12);
    EXPECT_TRUE(AGStr("2.5f").NumericParse(&f, 'f'));
    EXPECT_FLOAT_EQ(f, 2.5f);
    EXPECT_FALSE(AGStr("true ").NumericParse(&b, 'b'));
    EXPECT_TRUE(AGStr("TRUE").NumericParse(&b, 'b'));
    EXPECT_EQ(b, 1);
    EXPECT_FALSE(AGStr("-0").NumericParse(&i32, 'i'));
    EXPECT_TRUE(AGStr("0x10").NumericParse(&i32, 'i'));
    EXPECT_EQ(i32, 16);
    EXPECT_FALSE(AGStr("").NumericParse(&i32, 'i'));
    EXPECT_FALSE(AGStr("  ").NumericParse(&i32, 'i'));
    EXPECT_FALSE(AGStr("12x").NumericParse(&i32, 'i'));
}
