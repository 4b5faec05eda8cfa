// The policy text tokenizer: words, comments, numbers, strings, positions,
// comment blocks and the text's encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kt/support.h"
#include "policy/lp_cfg_parse.h"
#include "policy/lp_cfg_reader.h"
#include "policy_log.h"
#include "policy_parse_support.h"

using cfg::pos_t;
using cfg::reader_t;
using cfg::word_t;

namespace {

// A reader over one text; the text lives as long as the fixture.
struct Text {
    explicit Text(std::string t) : text(std::move(t)) {
        reader.init(text.data(), text.size(), nullptr);
        pos.p = text.data();
    }
    size_t offset() const { return static_cast<size_t>(pos.p - text.data()); }
    std::string rest() const { return std::string(pos.p, text.data() + text.size()); }
    std::string text;
    reader_t reader;
    pos_t pos;
};

}  // namespace

TEST(Reader, WordsAndCommentsBetweenThem) {
    struct {
        const char* text;
        std::vector<std::string> words;  // identifiers read in turn until none
    } cases[] = {
        {"a/b-c.d:e_f", {"a/b-c.d:e_f"}},
        {"10.0.0.1-10.0.0.9 x", {"10.0.0.1-10.0.0.9", "x"}},
        {"abc*def", {"abc"}},               // "*" ends a word and is no word itself
        {"abc#note\ndef", {"abc", "def"}},  // a "#" right after a word starts a comment
        {"abc/*c*/def", {"abc", "def"}},    // a block comment right after a word ends it
        {"abc/def", {"abc/def"}},
        {"a(b)c=d,e<f>g\"h", {"a"}},
        {"\xC0\xFF\x80", {"\xC0\xFF\x80"}},  // bytes from 0x80 belong to words
        {"  # last line without a line break", {}},
        {"x /**/ y", {"x", "y"}},
        {"x /*/", {"x"}},
        {"x /* never closed", {"x"}},
    };
    for (const auto& c : cases) {
        Text t(c.text);
        std::vector<std::string> got;
        for (word_t w; t.reader.readIdentifier(&t.pos, &w);) got.push_back(w.str());
        EXPECT_EQ(got, c.words) << c.text;
    }
}

TEST(Reader, BlankSkippingAtTheEdgesOfBlockComments) {
    struct {
        const char* text;
        bool result;
        size_t stop;  // where the position stands afterwards
    } cases[] = {
        {"/**/x", true, 4},           // the shortest complete block comment
        {"/*/", false, 0},            // too short to close: position kept
        {" /*/", false, 1},           // blanks before it are skipped
        {"/* a */ /* b", false, 12},  // unterminated: stops at the text end
        {"/*", false, 0},
        {"/", true, 0},  // a lone "/" is text
        {"# a\n# b\n  x", true, 10},
        {"# a\r\n\tx", true, 6},
        {"# only", true, 6},
    };
    for (const auto& c : cases) {
        Text t(c.text);
        EXPECT_EQ(cfg::lp_cfg_reader_skip_blanks_and_comments_(t.reader, &t.pos), c.result) << c.text;
        EXPECT_EQ(t.offset(), c.stop) << c.text;
    }
}

TEST(Reader, UnsignedNumbers) {
    struct {
        const char* text;
        bool ok;
        uint32_t value;
        const char* rest;
    } cases[] = {
        {"4294967295", true, 4294967295u, ""},
        {"4294967296", false, 0, ""},
        {"99999999999", false, 0, ""},  // eleven digits
        {"00000000001", false, 0, ""},  // eleven digits, whatever their value
        {"", false, 0, ""},
        {"x", false, 0, "x"},
        {"-1", false, 0, "-1"},
        {"007", true, 7, ""},
        {"12ab", true, 12, "ab"},
        {"  /*c*/ 42,", true, 42, ","},
    };
    for (const auto& c : cases) {
        Text t(c.text);
        uint32_t v = 0;
        EXPECT_EQ(t.reader.readUint32(&t.pos, true, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
            EXPECT_EQ(t.rest(), c.rest) << c.text;
        }
    }
    Text t(" 5");
    uint32_t v = 0;
    EXPECT_FALSE(t.reader.readUint32(&t.pos, false, &v)) << "without skipping, a blank is no digit";
    uint8_t small = 9;
    Text big("256");
    EXPECT_FALSE(big.reader.readUint<uint8_t>(&big.pos, true, &small, 0, 255));
    EXPECT_EQ(small, 9) << "an out-of-range value is not stored";
}

TEST(Reader, QuotedStringsAndTheirEscapes) {
    Text t("  \"a\\\"b\\\\c\\n\" tail");
    pos_t start = t.pos;
    word_t raw;
    ASSERT_TRUE(t.reader.readString(&t.pos, &raw));
    EXPECT_EQ(raw.str(), "a\\\"b\\\\c\\n");
    t.pos = start;
    std::string decoded;
    ASSERT_TRUE(t.reader.readString(&t.pos, &decoded));
    EXPECT_EQ(decoded, "a\"b\\c\\n");
    EXPECT_EQ(t.rest(), " tail");

    for (const char* bad : {"\"never closed", "\"ends in an escape\\\"", "no quote"}) {
        Text b(bad);
        std::string s;
        EXPECT_FALSE(b.reader.readString(&b.pos, &s)) << bad;
    }
    Text parens("\"(a)\" x");
    std::string s;
    ASSERT_TRUE(parens.reader.readString(&parens.pos, &s));
    EXPECT_EQ(s, "(a)");
}

TEST(Reader, SkippingValues) {
    struct {
        const char* text;
        bool ok;
        const char* rest;
    } cases[] = {
        {"\"a,b\" , next", true, " , next"},
        {"word, next", true, ", next"},
        {"netobj ( ip = 1.2.3.4 port = \")\" ( x ) ) , next", true, " , next"},
        {"netobj (", false, ""},
        {", x", false, ", x"},
    };
    for (const auto& c : cases) {
        Text t(c.text);
        EXPECT_EQ(t.reader.skipRValue(&t.pos), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t.rest(), c.rest) << c.text;
        }
    }
}

TEST(Reader, LinesAndColumns) {
    struct {
        const char* text;
        size_t at;
        const char* shown;
    } cases[] = {
        {"abc", 0, "1:1"},      {"abc", 2, "1:3"},    {"abc", 3, "1:4"},       {"a\r\nb", 3, "2:1"},
        {"a\n\rb", 3, "2:1"},   {"a\nb", 2, "2:1"},   {"a\rb", 2, "2:1"},      {"a\r\n\r\nb", 5, "3:1"},
        {"a\n\n\nb", 4, "4:1"}, {"a\r\rb", 3, "3:1"}, {"\n\r\r\nb", 4, "3:1"}, {"x\ny\n", 4, "3:1"},
        {"ab\n  cd", 5, "2:3"},
    };
    for (const auto& c : cases) {
        Text t(c.text);
        pos_t p;
        p.p = t.text.data() + c.at;
        EXPECT_STREQ(cfg::line_num_t(t.reader, p).c_str(), c.shown) << "offset " << c.at << " of a text";
    }
}

// The comment block above a section: "#" lines up from the type word, down to
// the previous section's end.
TEST(Reader, CommentBlockAboveASection) {
    struct {
        const char* text;
        const char* comment;  // of the section named "f"
    } cases[] = {
        {"h x ()\n# one\n# two\nfilter f ()", "# one\n# two"},
        {"h x ()\n# one\n\n\nfilter f ()", "# one"},       // empty lines between: still found
        {"h x ()\n# one\n  \nfilter f ()", ""},            // a line of blanks between: not found
        {"h x ()\n# one\n\n# two\nfilter f ()", "# two"},  // an empty line ends the block
        {"h x ()\n  # one\n# two\nfilter f ()", "# two"},  // an indented "#" is no block line
        {"h x ()\n# one\n  filter f ()", ""},              // an indented type word
        {"h x ()# one\nfilter f ()", ""},                  // right after the previous ")"
        {"h x ()\n#\n# two\nfilter f ()", "#\n# two"},     // a bare "#" belongs
        {"h x ()\r\n# one\r\n# two\r\nfilter f ()", "# one\r\n# two"},
        {"h x ()\n# one\nfilter f ()\n# two\nfilter g ()", "# one"},
        {"# first\nfilter f ()", "# first"},  // the first section
        {"h x ( # inside\n)\n# one\nfilter f ()", "# one"},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        std::string got = "<none>";
        const bool ran =
            lp_cfg_parse_section_for_test(text.data(), text.size(), "f", nullptr, nullptr, [&](cfg::rctx_t& ctx) {
                word_t w;
                if (ctx.reader.readComment(ctx.section, &w)) got = w.str();
            });
        ASSERT_TRUE(ran) << c.text;
        EXPECT_EQ(got, c.comment) << c.text;
    }
}

// Strings of a text in another code page come out in UTF-8, as iconv(1)
// converts them; identifiers are compared in the text's own bytes.
TEST(Reader, Windows1251TextsAreConvertedInStringsOnly) {
    KT_REQUIRE_PROGRAM("iconv");
    pt::PolicyLog log;
    const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0 \xA8\xB8";  // "Привет, мир Ёё"
    const std::string dir = kt::makeTempDir("cp1251");
    kt::writeFile(dir + "/in", cp1251);
    const kt::CommandResult oracle = kt::run({"iconv", "-f", "CP1251", "-t", "UTF-8", dir + "/in"});
    ASSERT_EQ(oracle.status, 0);
    ASSERT_NE(oracle.output, cp1251);

    const std::string text = "# no encoding line\nsec \xCF\xF0 ( s = \"" + cp1251 + "\" )";
    std::string value = "kept ";
    std::string diagnostics;
    word_t name;
    const bool ran = lp_cfg_parse_section_for_test(text.data(), text.size(), "\xCF\xF0", nullptr, &diagnostics,
                                                   [&](cfg::rctx_t& ctx) {
                                                       name = ctx.section->name;
                                                       ASSERT_TRUE(__lpcfg_auto_read_next_field(ctx));
                                                       ASSERT_TRUE(__lpcfg_auto_moveto_next_rvalue(ctx, true, 0));
                                                       lp_cfg_read_string(ctx, value);
                                                   });
    ASSERT_TRUE(ran) << "the section is found by its unconverted name";
    EXPECT_EQ(value, "kept " + oracle.output) << "only the bytes read are converted";
    EXPECT_EQ(diagnostics, "") << "the encoding is reported to the log only";
    const auto written = log.take();
    EXPECT_EQ(pt::texts_of(written, 387),
              (std::vector<std::string>{"LP\tLocal Policy encoding: CP1251 (Windows-1251), size: " +
                                        std::to_string(text.size()) + " bytes"}));

    const std::string utf8 = "# encoding: UTF-8\nsec x ( s = \"" + cp1251 + "\" )";
    value.clear();
    ASSERT_TRUE(lp_cfg_parse_section_for_test(utf8.data(), utf8.size(), "x", nullptr, nullptr, [&](cfg::rctx_t& ctx) {
        ASSERT_TRUE(__lpcfg_auto_read_next_field(ctx));
        ASSERT_TRUE(__lpcfg_auto_moveto_next_rvalue(ctx, true, 0));
        lp_cfg_read_string(ctx, value);
    }));
    EXPECT_EQ(value, cp1251) << "a UTF-8 text is taken as it is";
    EXPECT_EQ(pt::texts_of(log.take(), 387),
              (std::vector<std::string>{
                  "LP\tLocal Policy encoding: UTF-8 (UTF-8), size: " + std::to_string(utf8.size()) + " bytes"}));
}

TEST(Reader, TheEncodingLine) {
    struct {
        const char* text;
        const char* encoding;
    } cases[] = {
        {"", "Windows-1251"},
        {"header h ()", "Windows-1251"},
        {"# encoding: UTF-8\nheader h ()", "UTF-8"},
        {"# title\n\n#   x encoding: KOI8-R and more\n", "KOI8-R and more"},
        {"# encoding: UTF-8\r\nheader h ()", "UTF-8\r"},  // the carriage return stays in the name
        {"# a\r\n\r\n# encoding: UTF-8\r\n", "UTF-8\r"},
        {"header h ()\n# encoding: UTF-8\n", "Windows-1251"},  // after the first section: a comment
        {"  # encoding: UTF-8\n", "Windows-1251"},
        {"# encoding: CP866", "CP866"},
        {"#encoding:UTF-8\n", "Windows-1251"},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        EXPECT_EQ(lp_cfg_text_encoding(text.data(), text.size()), c.encoding) << c.text;
    }
}
