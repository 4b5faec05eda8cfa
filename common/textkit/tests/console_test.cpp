// Console output and argument copies.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "textkit/utf8printf.h"

namespace {

std::string captured(FILE* f) {
    fflush(f);
    rewind(f);
    std::string s;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
    return s;
}

TEST(Utf8Printf, WritesAndCuts) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    utf8printf(f, "%s=%d;", "\xD0\x96", 5);
    utf8printf_s(f, nullptr);
    utf8printf_s(f, "");
    const char span[] = "abcdef";
    utf8printf_s(f, span + 1, span + 3);
    EXPECT_EQ(captured(f), "\xD0\x96=5;bc");
    fclose(f);

    f = tmpfile();
    std::string big(40000, 'x');
    utf8printf(f, "%s", big.c_str());
    EXPECT_EQ(captured(f).size(), 32767u);
    fclose(f);
}

TEST(Utf8Args, CopiesUpToNull) {
    char a[] = "prog", b[] = "-x", c[] = "never";
    char* argv[] = {a, b, nullptr, c};
    StringVector<char> out;
    out.appendCopy("stale");
    utf8args(4, argv, out);
    ASSERT_EQ(out.count(), 2);
    EXPECT_STREQ(out[0], "prog");
    EXPECT_STREQ(out[1], "-x");
}

}  // namespace
