// Markup writer and word tables; what it writes reads back with MLDoc.
#include <gtest/gtest.h>

#include <string>

#include "kt/support.h"
#include "textkit/mldoc.h"
#include "textkit/mldocout.h"

namespace {

std::string text(const Bag& b) { return std::string(b.data(), b.size()); }

TEST(MLDocOut, AttributesOnOneLine) {
    PairTag flags[] = {{"a", 1, nullptr}, {"b", 4, nullptr}, {"c", 5, nullptr}, {nullptr, 0, nullptr}};
    Bag out;
    MLDocOut w;
    w.setOneAttributePerLine(false);
    w.begin(out);
    w.beginItem("item");
    w.writeFlagsAttr("f", 5, flags);
    w.writeDateAttr("never", 0, true);
    w.writeDateAttr("epoch", 0, false);
    w.writeUIntAttr("zero", 0, true);
    w.writeUIntAttr("u", 4294967295u, false);
    w.writeIntAttr("i", -3, true);
    w.writeDoubleAttr("d", 0.5, false);
    w.writeStrAttr("empty", "", true);
    w.writeStrAttr("s", "<\"&'>", false);
    w.writePairAttr("p", ChPair("x&y"));
    w.writeEnumAttr("e", 4, flags);
    w.writeEnumAttr("none", 9, flags);
    w.endItem();
    EXPECT_EQ(text(out),
              "<item f=\"a b\" epoch=\"1970-01-01T00:00:00\" u=\"4294967295\" i=\"-3\" d=\"0.500000\""
              " s=\"&lt;&quot;&amp;&apos;&gt;\" p=\"x&amp;y\" e=\"b\"/>\n");
}

TEST(MLDocOut, OneAttributePerLineAndIndent) {
    Bag out;
    MLDocOut w;
    w.begin(out);
    w.beginItem("root");
    w.writeIntAttr("n", 1, false);
    w.beginChildren();
    w.beginItem("leaf");
    w.writeStrAttr("s", "v", false);
    w.endItem();
    w.endItem("root");
    EXPECT_EQ(text(out), "<root\n\tn=\"1\"\n\t>\n\t<leaf\n\t\ts=\"v\"\n\t/>\n</root>\n");

    Bag spaced;
    MLDocOut s;
    s.setOneAttributePerLine(false);
    s.setIndentWidth(2);
    s.setLineEnd("\r\n");
    s.begin(spaced);
    s.beginItem("a");
    s.beginChildren();
    s.beginItem("b");
    s.endItem();
    s.endItem("a");
    EXPECT_EQ(text(spaced), "<a>\r\n  <b/>\r\n</a>\r\n");
}

TEST(MLDocOut, RoundTripThroughReader) {
    std::string path = kt::makeTempDir("out") + "/doc.xml";
    const char* tricky = "a <b> & \"c\" 'd'";
    {
        MLDocOut w;
        w.begin(path.c_str());
        w.writeLn("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
        w.beginItem("settings");
        w.writeStrAttr("name", tricky, false);
        w.writeIntAttr("count", -1, false);
        w.beginChildren();
        w.beginItem("entry");
        w.writeDoubleAttr("ratio", 2.25, false);
        w.endItem();
        w.endItem("settings");
        w.end();
    }
    MLDoc doc;
    doc.load(path.c_str());
    MLDoc::Token t;
    MLDoc::ChildIterator top(doc, t);
    ASSERT_TRUE(top("settings"));
    ChArr name;
    doc.convertEscape(doc.getAttributeValue(t, "name"), name);
    EXPECT_STREQ(name, tricky);
    EXPECT_EQ(doc.getCountOrInfinity(doc.getAttributeValue(t, "count")), 4294967295u);
    MLDoc::Token c = t;
    MLDoc::ChildIterator children(doc, c);
    ASSERT_TRUE(children("entry"));
    EXPECT_EQ(doc.getDouble(doc.getAttributeValue(c, "ratio")), 2.25);
    EXPECT_FALSE(children());
}

TEST(MLDocOut, EscapeAndFileErrors) {
    ChArr out("old");
    MLDocOut::escapeString(ChPair(), out);
    EXPECT_TRUE(out.isNull());
    MLDocOut w;
    EXPECT_THROW(w.begin((kt::makeTempDir("x") + "/missing/dir/f.xml").c_str()), TTT);
}

TEST(PairTag, Translate) {
    PairTag table[] = {{"Low", 1, nullptr}, {"High", 2, nullptr}, {nullptr, 0, nullptr}};
    EXPECT_EQ(table->translate("high"), 2);
    EXPECT_NE(table[1].end, nullptr);  // ends computed on first use
    const char span[] = "LOWER";
    EXPECT_EQ(table->translate(ChPair(span, span + 3)), 1);
    EXPECT_EQ(table->translate(ChPair(span, span + 5)), -1);
    EXPECT_EQ(table->translate(static_cast<const char*>(nullptr)), -1);
    EXPECT_STREQ(table->translate(1), "Low");
    EXPECT_EQ(table->translate(3), nullptr);
}

}  // namespace
