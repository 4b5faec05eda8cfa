// Markup reader: tags, attributes, children, content, values and error context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kt/support.h"
#include "textkit/mldoc.h"

namespace {

int errorId(const TTT& e) {
    int slot = -1, id = -1;
    e.getErrorCode(slot, id);
    return slot == LOC_DICT_TEXTKIT ? id : -100;
}

// Reads every tag and every attribute of a nameless document; the error id, or -1.
int walk(const std::string& text) {
    MLDoc doc;
    doc.load(nullptr, text.data(), text.size());
    try {
        MLDoc::Token token;
        while (doc.step(token)) {
            MLDoc::Attribute attribute;
            if (token.kind == MLDoc::ELEMENT && token.opening)
                while (doc.attribute(token, attribute)) {
                }
        }
    } catch (const TTT& e) {
        return errorId(e);
    }
    return -1;
}

std::string str(const ChPair& p) { return p.begin != nullptr ? std::string(p.begin, p.end) : "<null>"; }

TEST(MLDoc, MalformedTags) {
    struct Case {
        std::string text;
        int id;
    } cases[] = {
        {"<" + std::string(510, 'a') + "/>", -1},
        {"<" + std::string(511, 'a') + "/>", 30},
        {"<a " + std::string(511, 'b') + "=\"1\"/>", -1},
        {"<a " + std::string(512, 'b') + "=\"1\"/>", 31},
        {"<a=>", 0},
        {"<a\x80>", 0},
        {"<a<b>", 22},
        {"< a>", 14},
        {"<>", 14},
        {"</>", 14},
        {"text <", 11},
        {"<abc", 11},
        {"<a b=\"1>", 11},
        {"<?xml version=\"1.0\"", 11},
        {"<!", 36},
        {"<!--", 36},
        {"<!-- a -- b >", 36},
        {"<!---->", -1},
        {"<!-- <a b='x'> -->", -1},
        {"<a b='x'/>", 18},
        {"<a b>", 15},
        {"<a b/>", 1},
        {"<a #b=\"1\">", 2},
        {"<a b#=\"1\">", 1},
        {"<a b c=\"1\">", 5},
        {"<a b==\"1\">", 13},
        {"<a b = >", 33},
        {"<a b >", 33},
        {"<a b = \"1\"   c\t=\n\"2\" />", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(walk(c.text), c.id) << c.text;
}

struct WarnCounter : MLDoc {
    mutable int warnings = 0;
    mutable int lastId = -1;
    void warn(const TTT& message, const Token*, const Attribute* attribute) const override {
        ++warnings;
        lastId = errorId(message);
        EXPECT_NE(attribute, nullptr);
    }
};

TEST(MLDoc, AttributeValues) {
    WarnCounter doc;
    std::string text = "<a t=\"x\ty\tz\" n=\"\nline\r\n\" e=\"\" q=\"a>b\">";
    doc.load("doc", text.data(), text.size());
    MLDoc::Token token;
    ASSERT_TRUE(doc.step(token));
    EXPECT_EQ(str(doc.getAttributeValue(token, "t")), "x y z");
    EXPECT_EQ(doc.warnings, 1);
    EXPECT_EQ(doc.lastId, MLDoc::getEndLineInAttributeWarningCode());
    EXPECT_EQ(str(doc.getAttributeValue(token, "n")), "line");
    EXPECT_EQ(str(doc.getAttributeValue(token, "e")), "");
    EXPECT_EQ(str(doc.getAttributeValue(token, "q")), "a>b");
    EXPECT_EQ(str(doc.getAttributeValue(token, "missing")), "<null>");
    EXPECT_EQ(doc.cursor(), static_cast<size_t>(token.tagEnd - doc.text()));

    MLDoc::AttributeIterator next(doc, token);
    MLDoc::Attribute attribute;
    ASSERT_TRUE(next(attribute, "e"));
    EXPECT_EQ(str(attribute.value()), "");
    EXPECT_FALSE(next(attribute, "t"));  // "t" came before "e"
}

const char kTree[] =
    "<?xml version=\"1.0\"?>\n"
    "<!-- heading -->\n"
    "<root a=\"1\">\n"
    "  <x n=\"1\"/>\n"
    "  <y><deep><deeper/></deep></y>\n"
    "  <!-- between -->\n"
    "  <x n=\"2\">text &amp; more</x>\n"
    "</root>\n";

TEST(MLDoc, ChildrenAndContent) {
    MLDoc doc;
    doc.load("tree", kTree, sizeof kTree - 1);
    MLDoc::Token top;
    MLDoc::ChildIterator tops(doc, top);
    ASSERT_TRUE(tops());
    EXPECT_EQ(str(top.name()), "root");
    EXPECT_EQ(str(doc.getAttributeValue(top, "a")), "1");

    std::vector<std::string> names;
    MLDoc::Token child = top;
    MLDoc::ChildIterator children(doc, child);
    while (children()) names.push_back(str(child.name()));
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "x"}));
    EXPECT_FALSE(tops());

    // Named children, descending into one and reading content.
    MLDoc fresh;
    fresh.load("tree", kTree, sizeof kTree - 1);
    MLDoc::Token t;
    MLDoc::ChildIterator roots(fresh, t);
    ASSERT_TRUE(roots("root"));
    MLDoc::Token c = t;
    MLDoc::ChildIterator xs(fresh, c);
    ASSERT_TRUE(xs("x"));
    EXPECT_EQ(str(fresh.getAttributeValue(c, "n")), "1");
    MLDoc::Token self = c;
    MLDoc::ChildIterator none(fresh, self);
    EXPECT_FALSE(none());  // a self-closing element has no children
    ASSERT_TRUE(xs("x"));
    EXPECT_EQ(str(fresh.getAttributeValue(c, "n")), "2");
    ChPair content = fresh.content(c);
    EXPECT_EQ(str(content), "text &amp; more");
    ChArr decoded;
    fresh.convertEscape(content, decoded);
    EXPECT_STREQ(decoded, "text & more");
    EXPECT_FALSE(xs("x"));
    EXPECT_FALSE(roots());
}

TEST(MLDoc, ContentNeedsPlainText) {
    MLDoc doc;
    doc.load(nullptr, kTree, sizeof kTree - 1);
    MLDoc::Token t;
    MLDoc::ChildIterator tops(doc, t);
    ASSERT_TRUE(tops("root"));
    MLDoc::Token c = t;
    MLDoc::ChildIterator children(doc, c);
    ASSERT_TRUE(children("y"));
    try {
        doc.content(c);
        FAIL() << "no error";
    } catch (const TTT& e) {
        EXPECT_EQ(errorId(e), MLE_NO_PLAIN_CONTENT);
    }
    MLDoc::Token fresh;
    EXPECT_THROW(doc.content(fresh), TTT);
}

TEST(MLDoc, DocumentEndingInsideAnElement) {
    const std::string text = "<root>\n  <a>\n";
    MLDoc doc;
    doc.load("cut.xml", text.data(), text.size());
    MLDoc::Token t;
    MLDoc::ChildIterator tops(doc, t);
    ASSERT_TRUE(tops());
    MLDoc::Token c = t;
    MLDoc::ChildIterator children(doc, c);
    ASSERT_TRUE(children());
    try {
        children();
        FAIL() << "no error";
    } catch (const TTT& e) {
        int line, column;
        doc.getPosition(line, column);
        EXPECT_EQ(line, 1);  // back at the element whose children were read
        EXPECT_EQ(column, 7);
        ChArr out;
        e.makeMulti(out);
        EXPECT_STREQ(out,
                     "Error in markup document:\nDocument ends inside an element (closing tag is missing)"
                     "\nFile: cut.xml\nLine 1, column 7");
    }
}

TEST(MLDoc, ErrorContextCountsLinesColumnsAndTabs) {
    const std::string text = "x\n\t< a>";
    MLDoc doc;
    doc.load("doc.xml", text.data(), text.size());
    MLDoc::Token t;
    try {
        doc.step(t);
        FAIL() << "no error";
    } catch (const TTT& e) {
        ChArr out;
        e.makeMulti(out);
        EXPECT_STREQ(out, "Error in markup document:\nElement name is empty\nFile: doc.xml\nLine 2, column 6");
    }
    // Carriage returns and continuation bytes do not move the column.
    const std::string wide = "\xD0\x96\r\xD0\x96<a b='1'>";
    MLDoc other;
    other.load(nullptr, wide.data(), wide.size());
    MLDoc::Token u;
    ASSERT_TRUE(other.step(u));
    EXPECT_THROW(other.getAttributeValue(u, "b"), TTT);
    int line, column;
    other.getPosition(line, column);
    EXPECT_EQ(line, 1);
    EXPECT_EQ(column, 8);
}

TEST(MLDoc, ByteOrderMarkFromFile) {
    std::string path = kt::makeTempDir("ml") + "/bom.xml";
    kt::writeFile(path, "\xEF\xBB\xBF<a b='x'/>");
    MLDoc doc;
    EXPECT_EQ(doc.load(path.c_str()), 13u);
    EXPECT_EQ(doc.cursor(), 3u);
    MLDoc::Token t;
    ASSERT_TRUE(doc.step(t));
    EXPECT_EQ(t.tagBegin, doc.text() + 3);
    try {
        doc.getAttributeValue(t, "b");
        FAIL() << "no error";
    } catch (const TTT&) {
        int line, column;
        doc.getPosition(line, column);
        EXPECT_EQ(line, 1);
        EXPECT_EQ(column, 7);  // the mark counts as one character
    }
    EXPECT_THROW(doc.load((path + ".missing").c_str()), TTT);
}

TEST(MLDoc, ValuesAndReferences) {
    MLDoc doc;
    struct IntCase {
        const char* text;
        int64_t value;
    } ints[] = {{"42", 42}, {"-9223372036854775807", -9223372036854775807LL}};
    for (const IntCase& c : ints) EXPECT_EQ(doc.getInt(ChPair(c.text)), c.value);
    EXPECT_EQ(doc.getCountOrInfinity(ChPair("-1")), 4294967295u);
    EXPECT_EQ(doc.getDouble(ChPair("1.5")), 1.5);
    for (const char* bad : {"12x", "", "1.5"}) {
        try {
            doc.getInt(ChPair(bad));
            ADD_FAILURE() << bad;
        } catch (const TTT& e) {
            EXPECT_EQ(errorId(e), MLE_NOT_INTEGER);
        }
    }
    for (const char* bad : {"1.5x", "", "1e999"}) {
        try {
            doc.getDouble(ChPair(bad));
            ADD_FAILURE() << bad;
        } catch (const TTT& e) {
            EXPECT_EQ(errorId(e), MLE_NOT_DOUBLE);
        }
    }

    ChArr out;
    doc.convertEscape(ChPair("&amp;&lt;&gt;&quot;&apos;x"), out);
    EXPECT_STREQ(out, "&<>\"'x");
    for (const char* bad : {"&#38;", "a&amp", "&"}) {
        try {
            doc.convertEscape(ChPair(bad), out);
            ADD_FAILURE() << bad;
        } catch (const TTT& e) {
            EXPECT_EQ(errorId(e), MLE_BAD_REFERENCE);
        }
    }
}

TEST(MLDoc, MemoryLoadLimits) {
    MLDoc doc;
    char one = '<';
    try {
        doc.load("huge", &one, static_cast<size_t>(MLDoc::MAX_SIZE) + 1);
        FAIL() << "no error";
    } catch (const TTT& e) {
        ChArr out;
        e.makeMulti(out);
        EXPECT_STREQ(out, "Error in markup document:\nFile is too large\nFile: huge");
    }
    EXPECT_EQ(doc.load("empty", nullptr, 0), 0u);
    MLDoc::Token t;
    EXPECT_FALSE(doc.step(t));
}

}  // namespace
