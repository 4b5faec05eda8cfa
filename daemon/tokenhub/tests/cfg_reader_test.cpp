#include "cfg_reader.h"

#include <gtest/gtest.h>

#include "kt/support.h"

namespace {

std::string WriteCfg(const std::string& text) {
    const std::string path = kt::makeTempDir("cfg") + "/file.cfg";
    kt::writeFile(path, text);
    return path;
}

struct Line {
    std::string name;
    std::string value;
    bool hasValue;
    unsigned line;
};

std::vector<Line> AllLines(const std::string& path) {
    CfgReader reader(path.c_str());
    std::vector<Line> out;
    for (;;) {
        CfgLine l = reader.ReadLine(CfgReader::optional);
        if (l.name == nullptr) break;
        out.push_back({l.name, l.value ? l.value : "", l.value != nullptr, l.line});
    }
    return out;
}

TEST(CfgReader, LineEndsOfEveryKindGiveTheSameLines) {
    const char* variants[] = {
        "[PROVIDER]\nname=a\npath=/x=y\n",
        "[PROVIDER]\r\nname=a\r\npath=/x=y\r\n",
        "[PROVIDER]\rname=a\rpath=/x=y",
        "[PROVIDER]\n\n\r\nname=a\n\n\npath=/x=y\n\n",
    };
    for (const char* text : variants) {
        SCOPED_TRACE(text);
        std::vector<Line> lines = AllLines(WriteCfg(text));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0].name, "[PROVIDER]");
        EXPECT_FALSE(lines[0].hasValue);
        EXPECT_EQ(lines[1].name, "name");
        EXPECT_EQ(lines[2].value, "/x=y");  // only the first "=" separates
        EXPECT_EQ(lines[1].line, 1u);       // a run of line ends counts once
        EXPECT_EQ(lines[2].line, 2u);
    }
}

TEST(CfgReader, DropsLinesWithEmptyNamesAndStopsAtNul) {
    std::string text = "=dropped\n\nkey=v\n=again\nlast=1";
    text += std::string("\0tail=2\n", 8);
    std::vector<Line> lines = AllLines(WriteCfg(text));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].name, "key");
    EXPECT_EQ(lines[1].name, "last");
    EXPECT_EQ(lines[1].value, "1");
}

TEST(CfgReader, StringParamsMatchExactlyAndInOrder) {
    CfgReader reader(WriteCfg("[PROVIDER]\nname =spaced\nname=\nname=x\n").c_str());
    std::string out = "keep";
    reader.ReadStringParam("name", out, CfgReader::optional);  // a header never matches
    EXPECT_EQ(out, "keep");
    reader.ReadLine(CfgReader::required);
    reader.ReadStringParam("name", out, CfgReader::optional);  // "name " is another name
    EXPECT_EQ(out, "keep");
    try {
        reader.ReadStringParam("name", out, CfgReader::required);
        FAIL();
    } catch (const CfgReader::ParseError& e) {
        EXPECT_EQ(e.where, "ReadStringParam");
        EXPECT_EQ(e.line, 1u);
        EXPECT_EQ(e.text, "name =spaced");
    }
    reader.ReadLine(CfgReader::required);
    try {
        reader.ReadStringParam("name", out, CfgReader::required);
        FAIL();
    } catch (const CfgReader::ParseError& e) {
        EXPECT_EQ(e.where, "ReadStringParam");
        EXPECT_EQ(e.text, "name=");
    }
    reader.ReadStringParam("name", out, CfgReader::optional);  // an empty value is fine when optional
    EXPECT_EQ(out, "");
    reader.ReadStringParam("name", out, CfgReader::required);
    EXPECT_EQ(out, "x");
    try {
        reader.ReadStringParam("name", out, CfgReader::required);
        FAIL();
    } catch (const CfgReader::ParseError& e) {
        EXPECT_EQ(e.where, "ReadStringParam: end of file.");
        EXPECT_EQ(e.line, 0u);
        EXPECT_EQ(e.text, "");
    }
}

TEST(CfgReader, NumbersFollowTheScanRules) {
    const StrToIntMap map[] = {{"minus", 0xFFFFFFFF}, {"two", 2}, {nullptr, 0}};
    struct Case {
        const char* value;
        bool ok;
        uint32_t expected;
        const StrToIntMap* map;
    } cases[] = {
        {"0x1F", true, 31, nullptr}, {"017", true, 17, nullptr}, {"12abc", true, 12, nullptr},
        {"0X10", true, 0, nullptr},  {"-1", false, 0, nullptr},  {"two", true, 2, map},
        {"three", false, 0, map},    {"two", false, 0, nullptr}, {"", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        CfgReader reader(WriteCfg(std::string("n=") + c.value + "\nnext=1\n").c_str());
        if (c.ok) {
            EXPECT_EQ(reader.ReadUint32Param("n", CfgReader::optional, 99, c.map), c.expected);
            EXPECT_EQ(reader.ReadUint32Param("next", CfgReader::required, 0, nullptr), 1u);
        } else {
            try {
                reader.ReadUint32Param("n", CfgReader::optional, 99, c.map);
                FAIL();
            } catch (const CfgReader::ParseError& e) {
                EXPECT_EQ(e.where, "ConvertUint32Value");
                EXPECT_EQ(e.text, std::string("n=") + c.value);
            }
        }
    }
    CfgReader reader(WriteCfg("other=5\n").c_str());
    EXPECT_EQ(reader.ReadUint32Param("n", CfgReader::optional, 7, nullptr), 7u);  // absent: default, not consumed
    EXPECT_EQ(reader.ReadUint32Param("other", CfgReader::required, 0, nullptr), 5u);
    EXPECT_EQ(reader.ReadUint32Param("n", CfgReader::optional, 8, nullptr), 8u);
}

TEST(CfgReader, SizeLimitIsOneMebibyte) {
    std::string text = "k=v\n";
    text.resize(1048576, '\n');
    EXPECT_EQ(AllLines(WriteCfg(text)).size(), 1u);
    text.push_back('\n');
    EXPECT_TRUE(AllLines(WriteCfg(text)).empty());
    EXPECT_TRUE(AllLines(WriteCfg("")).empty());
    CfgReader missing("/nonexistent/file.cfg");
    EXPECT_EQ(missing.ReadLine(CfgReader::optional).name, nullptr);
    EXPECT_THROW(missing.ReadLine(CfgReader::required), CfgReader::ParseError);
}

}  // namespace
