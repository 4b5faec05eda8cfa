// Reading and writing XML documents, with and without the digest attribute.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "basekit/xml_document.h"
#include "kt/support.h"

namespace {

// Reads text into a fresh document; returns the error text, or "" on success.
std::string parse(const std::string& text, XMLDocument& doc) {
    std::istringstream in(text);
    try {
        doc.Read(in);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string written(XMLDeclaration& element) {
    std::string out;
    element.WriteToString(out, 0);
    return out;
}

std::string roundTrip(const std::string& text) {
    XMLDocument doc("", false);
    std::string error = parse(text, doc);
    return error.empty() ? written(doc) : "error: " + error;
}

}  // namespace

TEST(XmlRead, BodiesAttributesAndReferences) {
    struct Case {
        std::string text, written;
    } cases[] = {
        {"<a>  </a>", "<a></a>\n"},
        {"<a> x </a>", "<a>x </a>\n"},
        {"<a/>", "<a></a>\n"},
        {"<a></a>", "<a></a>\n"},
        {"<a x=1 y='two' z=\"th&amp;ree\"/>", "<a x=\"1\" y=\"two\" z=\"th&amp;ree\"></a>\n"},
        {"<a>&#65;&#x41;&lt;&gt;&amp;&apos;&quot;</a>", "<a>AA&lt;&gt;&amp;'\"</a>\n"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding='UTF-8'?>\n<!-- c --><r><!--x--><c>1</c>\n<c>2<!-- y "
         "--></c></r>\n",
         "<r>\n<c>1</c>\n<c>2</c>\n</r>\n"},
        {"<a>&#200;</a>", "<a>\xC8</a>\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(roundTrip(c.text), c.written) << c.text;
}

TEST(XmlRead, MalformedDocumentsNameTheirFault) {
    struct Case {
        std::string text, error;
    } cases[] = {
        {"", "Unexpected end of stream"},
        {"<a>&#8;</a>", "not printable hexadecimal char"},
        {"<a>&#256;</a>", "to big decimal value"},
        {"<a>&#x1G;</a>", "invalid hexadecimal value"},
        {"<a>&#x100;</a>", "to big hexadecimal value"},
        {"<a>&#1a;</a>", "invalid decimal value"},
        {"<a>&nbsp;</a>", "Unknown Entity"},
        {"<a>text<b/></a>", "a [End tag mismatch]"},
        {"<a>text<b></b></a>", "a [End tag expected]"},
        {"<a></b>", "a [End tag mismatch]"},
        {"<a><b/>text</a>", "'<' expected at begining of tag"},
        {"<a></a><b/>", "End of file expected"},
        {"<a></a><!-- after -->", "End of file expected"},
        {"<a x></a>", "'=' expected"},
        {"<a x='1></a>", "Unexpected end of stream, while '\" or '' ecpected"},
        {"<a>&am", "Unexpected end of stream, while '&amp;' ecpected"},
        {"<a><!- x --></a>", "'<!--' expected"},
        {"<a><!-- x </a>", "Unexpected end of stream, while '-->' ecpected"},
        {"<a x='1'", "Unexpected end of stream"},
        {"<a x='1' ?", "'=' expected"},
        {"<a x='1' /x", "'>' expected at end of tag"},
        {"<?xmj version='1'?><a/>", "\"xml\" expected"},
        {"<?xml version='1' ?<a/>", "\"?>\" expected"},
        {"\xEF\xBB\x41<a/>", "Unexpected symbol, when parsing Byte Order Mark (BOM). UTF-8 only supported: EF BB BF"},
    };
    for (const Case& c : cases) {
        XMLDocument doc("", false);
        EXPECT_EQ(parse(c.text, doc), c.error) << c.text;
    }
    XMLDocument trailing("", false);
    EXPECT_EQ(parse("<a></a>  \n\t", trailing), "");
}

TEST(XmlRead, NestingBeyondTheLimitIsRefused) {
    auto nested = [](unsigned depth) {
        std::string text;
        for (unsigned i = 0; i < depth; ++i) text += "<e>";
        for (unsigned i = 0; i < depth; ++i) text += "</e>";
        return text;
    };
    XMLDocument ok("", false), deep("", false);
    EXPECT_EQ(parse(nested(XMLDocument::MaxDepth), ok), "");
    EXPECT_EQ(parse(nested(XMLDocument::MaxDepth + 1), deep), "Document nested too deeply");
    XMLDocument deeper("", false);
    EXPECT_EQ(parse(nested(200000), deeper), "Document nested too deeply");
}

TEST(XmlDocument, TreeBuildingLookupsAndIndentedWriting) {
    XMLDocument doc("root", false);
    doc.AddAttr("v", "1");
    doc.AddAttr("v", "2");
    XMLDeclaration* item = doc.AddChild(new XMLDeclaration("item"));
    item->AddAttr("id", "x");
    item->AddAttr("id", "y");
    item->m_body = "a<b>&\"c\"";
    doc.AddChild(new XMLDeclaration("7"))->m_body = "0a0b";
    doc.AddChild(new XMLDeclaration("8"))->m_body = "  -42xyz";
    EXPECT_EQ(doc.GetAttr("v"), "1");
    EXPECT_EQ(doc.GetAttr("none"), "");
    EXPECT_EQ(doc.GetElementByAttr("item", "id", "y"), item);
    EXPECT_EQ(doc.GetElementByAttr("item", "id", "z"), nullptr);
    std::string bin;
    long number = 0;
    EXPECT_TRUE(doc.GetBinBody(7, bin));
    EXPECT_EQ(bin, std::string("\x0a\x0b"));
    EXPECT_TRUE(doc.GetBinBody(8, number));
    EXPECT_EQ(number, -42);
    EXPECT_FALSE(doc.GetBinBody(9, number));

    std::string out;
    doc.WriteToString(out, 1);
    EXPECT_EQ(out,
              "<root v=\"1\" v=\"2\">\n\t<item id=\"x\" id=\"y\">a&lt;b&gt;&amp;\"c\"</item>\n\t<7>0a0b</7>\n"
              "\t<8>&#32; -42xyz</8>\n</root>\n");
    doc.DelAttr("v");
    EXPECT_EQ(doc.GetAttr("v"), "2");

    XMLDocument reread("", false);
    ASSERT_EQ(parse(out, reread), "");
    EXPECT_EQ(reread.GetElementByName("item")->m_body, "a<b>&\"c\"");
    doc.EraseAll();
    EXPECT_EQ(written(doc), "<root></root>\n");
}

TEST(XmlDigest, WrittenDigestVerifiesAndAnyChangeFails) {
    XMLDocument doc("cfg", true);
    doc.AddAttr("ver", "3");
    doc.AddChild(new XMLDeclaration("name"))->m_body = "a & b";
    std::ostringstream out;
    doc.Write(out);
    const std::string text = out.str();
    EXPECT_EQ(doc.GetAttr("Hash"), "");  // only there while writing
    size_t at = text.find("Hash=\"");
    ASSERT_NE(at, std::string::npos);
    const std::string digest = text.substr(at + 6, 32);

    XMLDocument back("", true);
    EXPECT_EQ(parse(text, back), "");
    EXPECT_EQ(back.GetAttr("Hash"), "");
    EXPECT_EQ(back.GetElementByName("name")->m_body, "a & b");

    // Escaping differently does not change the digest of the decoded texts.
    std::string reescaped = text;
    reescaped.replace(reescaped.find("&amp;"), 5, "&#38;");
    XMLDocument same("", true);
    EXPECT_EQ(parse(reescaped, same), "");

    std::string upper = digest;
    for (char& c : upper) c = char(toupper(c));
    struct Case {
        std::string from, to, error;
    } cases[] = {
        {"ver=\"3\"", "ver=\"4\"", "invalid hash"},
        {"name>a &amp; b</name", "nome>a &amp; b</nome", "invalid hash"},
        {"a &amp; b", "a &amp; c", "invalid hash"},
        {digest, upper, upper == digest ? "" : "invalid hash"},
        {" Hash=\"" + digest + "\"", "", "empty hash attribute"},
    };
    for (const Case& c : cases) {
        std::string changed = text;
        changed.replace(changed.find(c.from), c.from.size(), c.to);
        XMLDocument checked("", true), unchecked("", false);
        EXPECT_EQ(parse(changed, checked), c.error) << c.to;
        if (c.error.find("hash") != std::string::npos) {
            EXPECT_EQ(parse(changed, unchecked), "") << c.to;
        }
    }
    XMLDocument unchecked("", false);
    EXPECT_EQ(parse(text, unchecked), "");
    EXPECT_EQ(unchecked.GetAttr("Hash"), "");
}

TEST(XmlDocument, SaveReplacesTheFileAndKeepsOrSetsPermissions) {
    const std::string dir = kt::makeTempDir("xml");
    const std::string fresh = dir + "/new.xml", existing = dir + "/old.xml";
    XMLDocument doc("db", true);
    doc.AddChild(new XMLDeclaration("p"))->m_body = "1";
    ASSERT_TRUE(doc.Save(fresh.c_str(), true));
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    umask(027);
    ASSERT_TRUE(doc.Save((dir + "/plain.xml").c_str(), false));
    ASSERT_EQ(stat((dir + "/plain.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // what the file-creation mask gives

    kt::writeFile(existing, "old content");
    chmod(existing.c_str(), 0640);
    ASSERT_TRUE(doc.Save(existing.c_str(), true));
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    XMLDocument loaded("db", true);
    ASSERT_TRUE(loaded.Load(existing.c_str()));
    EXPECT_EQ(loaded.GetElementByName("p")->m_body, "1");
    EXPECT_EQ(kt::shell("ls " + dir + " | wc -l").output, "3\n");  // no temporary left

    EXPECT_FALSE(doc.Save((dir + "/missing/x.xml").c_str(), false));
    XMLDocument none("db", false);
    EXPECT_FALSE(none.Load((dir + "/nothing.xml").c_str()));
    kt::writeFile(dir + "/bad.xml", "<db><p>1</q></db>");
    XMLDocument bad("db", false);
    EXPECT_FALSE(bad.Load((dir + "/bad.xml").c_str()));
    EXPECT_TRUE(bad.m_children.empty());
}

TEST(XmlDocument, FailedWriteLeavesTheOldFile) {
    KT_REQUIRE_PROGRAM("mount");
    if (!kt::isRoot()) GTEST_SKIP() << "needs root to mount a tiny file system";
    const std::string dir = kt::makeTempDir("full");
    if (kt::shell("mount -t tmpfs -o size=16k tmpfs " + dir).status != 0) GTEST_SKIP() << "tmpfs mount refused";
    const std::string path = dir + "/db.xml";
    kt::writeFile(path, "<db>old</db>");
    XMLDocument doc("db", false);
    doc.m_body = std::string(64 * 1024, 'x');
    bool saved = doc.Save(path.c_str(), false);
    std::string after = kt::readFile(path);
    std::string left = kt::shell("ls " + dir + " | wc -l").output;
    kt::shell("umount " + dir);
    EXPECT_FALSE(saved);
    EXPECT_EQ(after, "<db>old</db>");
    EXPECT_EQ(left, "1\n");
}

TEST(XmlHex, ToAndFromHexString) {
    std::string hex;
    const unsigned char bytes[] = {0x0a, 0xff, 0x00};
    toHexString(hex, bytes, 3);
    EXPECT_EQ(hex, "0aff00");
    std::string out = "keep";
    fromHexString(out, "0a1");
    EXPECT_EQ(out, "keep");
    out.clear();
    fromHexString(out, "0aZZ01");
    EXPECT_EQ(out, std::string("\x0a\x00\x00", 3));
    fromHexString(out, "0AfF");
    EXPECT_EQ(out, "\x0a\xff");
}

// A body that begins with white space (possible through a reference) keeps it
// when written and read back; the reader skips white space before a body.
TEST(XmlWrite, BodiesBeginningWithWhiteSpaceSurviveAReread) {
    for (const std::string& body :
         {std::string(" x"), std::string("\tA<"), std::string("\n"), std::string("\r\n x ")}) {
        XMLDocument doc("r", false);
        doc.m_body = body;
        std::string text = written(doc);
        XMLDocument back("", false);
        ASSERT_EQ(parse(text, back), "") << text;
        EXPECT_EQ(back.m_body, body) << text;
    }
    EXPECT_EQ(roundTrip("<a>&#9;x</a>"), "<a>&#9;x</a>\n");
}

// A binary body must be whole hex text: anything else fails and leaves the output.
TEST(XmlHex, GetBinBodyRefusesBodiesThatAreNotHex) {
    XMLDocument doc("root", false);
    const char* bodies[] = {"0a1", "0aZZ01", "0a 0b", " 0a", "0x0a", "\x0a"};
    unsigned number = 0;
    for (const char* body : bodies) doc.AddChild(new XMLDeclaration(std::to_string(number++)))->m_body = body;
    for (unsigned i = 0; i < number; ++i) {
        std::string out = "keep";
        EXPECT_FALSE(doc.GetBinBody(i, out)) << bodies[i];
        EXPECT_EQ(out, "keep") << bodies[i];
    }
    doc.AddChild(new XMLDeclaration(std::to_string(number)))->m_body = "";
    std::string out = "keep";
    EXPECT_TRUE(doc.GetBinBody(number, out));
    EXPECT_EQ(out, "");
}

// xmllint, an independent parser, reads what we write as the same tree.
TEST(XmlInterop, WrittenDocumentsAreWellFormedForXmllint) {
    KT_REQUIRE_PROGRAM("xmllint");
    XMLDocument doc("root", true);
    doc.AddAttr("q", "say \"hi\" & <go>");
    XMLDeclaration* item = doc.AddChild(new XMLDeclaration("item"));
    item->AddAttr("id", "it's");
    item->m_body = "1 < 2 && \"x\" > 'y'";
    doc.AddChild(new XMLDeclaration("empty"));
    const std::string path = kt::testRoot() + "/interop.xml";
    ASSERT_TRUE(doc.Save(path.c_str(), false));
    EXPECT_EQ(kt::shell("xmllint --noout " + path + " 2>&1").output, "");
    auto xpath = [&](const std::string& expr) {
        std::string out = kt::shell("xmllint --xpath \"" + expr + "\" " + path + " 2>/dev/null").output;
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    EXPECT_EQ(xpath("string(/root/@q)"), "say \"hi\" & <go>");
    EXPECT_EQ(xpath("string(/root/item/@id)"), "it's");
    EXPECT_EQ(xpath("string(/root/item)"), "1 < 2 && \"x\" > 'y'");
    EXPECT_EQ(xpath("string-length(/root/@Hash)"), "32");

    // And what xmllint writes back in its own form reads, digest and all.
    kt::CommandResult canonical = kt::shell("xmllint --encode UTF-8 " + path);
    ASSERT_EQ(canonical.status, 0);
    XMLDocument again("", true);
    EXPECT_EQ(parse(canonical.output, again), "");
    EXPECT_EQ(again.GetElementByName("item")->m_body, item->m_body);
}
