// The registry's INI store: queries with defaults, the reader's rules, the
// file cache limit and writing through a temporary file.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "basekit/ini_file.h"

#include "cp_fixture.h"
#include "cp_ini.h"

namespace {

struct Ini : cptest::Registry {
    std::string path(const std::string& name = "t.ini") { return cptest::etc(name); }
    std::string get(const char* sec, const char* key, const std::string& file) {
        char buf[300];
        CP_GetPrivateProfileString(sec, key, "ERROR_KEY", buf, sizeof buf, file.c_str());
        return buf;
    }
    void TearDown() override {
        FreeAllConf();
        cptest::Registry::TearDown();
    }
};

std::vector<std::string> names(const char* list) {
    std::vector<std::string> out;
    for (const char* p = list; *p; p += strlen(p) + 1) out.push_back(p);
    return out;
}

// The key names the registry's store read in section s.
std::vector<std::string> keysOf(const char* section, const std::string& file) {
    char list[1024];
    CP_GetPrivateProfileString(section, nullptr, "", list, sizeof list, file.c_str());
    return names(list);
}

std::string show(const basekit::IniLine& l) {
    static const char* const kinds[] = {"blank", "comment", "section", "entry", "other"};
    return std::string(kinds[static_cast<int>(l.kind)]) + " [" + std::string(l.name) + "] [" + std::string(l.value) +
           "]";
}

}  // namespace

TEST_F(Ini, ReadsValuesWithTheReadersRules) {
    kt::writeFile(path(),
                  "[a]\n  key1=v1 ; comment\nkey2 =x\nkey3=\t spaced\n[b]\nk=1\n[a]\nkey1=again\n"
                  "not a key line\n");
    struct Case {
        const char *sec, *key, *want;
    } cases[] = {
        {"a", "key1", "again"},  // a section named twice continues; the last value wins
        {"a", "key2", "=x"},     // blanks are skipped only after the "="
        {"a", "key3", "spaced"},
        {"b", "k", "1"},
        {"missing", "k", "ERROR_KEY"},   // no section: the default
        {"b", "missing", "ERROR_KEY0"},  // no key in an existing section: default and "0"
    };
    for (const Case& c : cases) EXPECT_EQ(get(c.sec, c.key, path()), c.want) << c.sec << "/" << c.key;
    char list[512];
    ASSERT_EQ(CP_GetPrivateProfileString(nullptr, nullptr, "", list, sizeof list, path().c_str()), 1);
    EXPECT_EQ(names(list), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(CP_GetPrivateProfileString("a", nullptr, "", list, sizeof list, path().c_str()), 1);
    EXPECT_EQ(names(list), (std::vector<std::string>{"key1", "key2", "key3"}));
    EXPECT_EQ(CP_GetPrivateProfileString(nullptr, "key1", "", list, sizeof list, path().c_str()), 0);
    EXPECT_EQ(CP_GetPrivateProfileString("a", "key1", "", list, sizeof list, nullptr), 0);
}

TEST_F(Ini, LongLinesAreReadInPiecesAndTextsAreCutToTheBuffer) {
    std::string value(300, 'v');
    kt::writeFile(path(), "[s]\nk=" + value + "\n");
    EXPECT_EQ(get("s", "k", path()), std::string(253, 'v')) << "255 characters a line, less the key and '='";
    char small[5];
    CP_GetPrivateProfileString("s", "k", "", small, sizeof small, path().c_str());
    EXPECT_STREQ(small, "vvvv");
}

TEST_F(Ini, SeventeenFilesCannotBeCachedAtOnce) {
    for (int i = 0; i < 16; i++) {
        std::string f = path("f" + std::to_string(i));
        kt::writeFile(f, "[s]\nk=" + std::to_string(i) + "\n");
        EXPECT_EQ(ReadConf(f.c_str()), 1);
    }
    kt::writeFile(path("f16"), "[s]\nk=x\n");
    EXPECT_EQ(ReadConf(path("f16").c_str()), 0);
    EXPECT_TRUE(cptest::logged("ReadConf: Too many configurations"));
    EXPECT_EQ(ReadConf(path("f3").c_str()), 1) << "a cached path is read again in its slot";
}

TEST_F(Ini, WritingReplacesTheFileWholeAndLeavesNoTemporary) {
    std::string f = path("cpm.map");
    kt::writeFile(f, "[old]\nx=1\n");
    EXPECT_TRUE(CP_WritePrivateProfileString("s2", "b", "2"));
    EXPECT_TRUE(CP_WritePrivateProfileString("s1", "a", "1"));
    EXPECT_TRUE(CP_WritePrivateProfileString("s2", "b", "3"));
    cpini::List other;
    EXPECT_TRUE(CP_WritePrivateProfileStringMem("s3", "c", std::string(300, 'z').c_str(), &other));
    CP_AddConf(&other);
    EXPECT_TRUE(other.sections.empty());
    ASSERT_EQ(WriteConf(f.c_str()), CP_OK);
    EXPECT_EQ(kt::readFile(f), "[s2]\nb=3\n[s1]\na=1\n[s3]\nc=" + std::string(255, 'z') + "\n");
    EXPECT_FALSE(kt::fileExists(path("~pm.map")));
    EXPECT_EQ(kt::shell("stat -c %a '" + f + "'").output, "600\n");
    EXPECT_EQ(WriteConf(nullptr), CP_INTERNAL_ERROR);
    EXPECT_EQ(WriteConf((std::string(systemEtcDir()) + "no/such/dir/x").c_str()), CP_FAILURE);
}

// The registry's store and the foundation's IniFile read these lines alike:
// one line reader under both readers' rules, and both readers end to end.
TEST_F(Ini, LinesBothReadersReadAlike) {
    using K = basekit::IniLineKind;
    struct Case {
        const char* line;
        K kind;
        const char *name, *value;
    } cases[] = {
        {"key=value", K::Entry, "key", "value"},
        {"  \tkey=value", K::Entry, "key", "value"},
        {"key=", K::Entry, "key", ""},
        {"key=a=b", K::Entry, "key", "a=b"},
        {"key=  value", K::Entry, "key", "value"},
        {"key=value\r", K::Entry, "key", "value"},
        {"", K::Blank, "", ""},
        {" \t ", K::Blank, "", ""},
        {"\r", K::Blank, "", ""},
        {"[t]", K::Section, "t", ""},
        {"  [ t ]", K::Section, " t ", ""},
        {"not a key line", K::Other, "", ""},
        {"[t", K::Other, "", ""},
    };
    for (const Case& c : cases) {
        const std::string want = show({c.kind, {}, c.name, c.value});
        EXPECT_EQ(show(basekit::classifyIniLine(c.line, IniFile::kRules)), want) << "IniFile: " << c.line;
        EXPECT_EQ(show(basekit::classifyIniLine(c.line, cpini::kLineRules)), want) << "registry: " << c.line;
        // Under [s], then a key that shows which section the line left open.
        const std::string text = std::string("[s]\n") + c.line + "\nlast=1\n";
        kt::writeFile(path(), text);
        RereadConf(path().c_str());
        std::istringstream in(text);
        IniFile ini(in);
        const std::string section = c.kind == K::Section ? c.name : "s";
        EXPECT_EQ(ini.get(section, "last", nullptr), "1") << c.line;
        EXPECT_EQ(get(section.c_str(), "last", path()), "1") << c.line;
        if (c.kind == K::Entry) {
            EXPECT_EQ(ini.get("s", c.name, nullptr), c.value) << c.line;
            EXPECT_EQ(get("s", c.name, path()), c.value) << c.line;
            EXPECT_EQ(keysOf("s", path()), (std::vector<std::string>{c.name, "last"})) << c.line;
        } else {
            EXPECT_EQ(keysOf(section.c_str(), path()), (std::vector<std::string>{"last"})) << c.line;
        }
    }
}

// Where the rules part: what each reader keeps of one line under [s]
// (a null name: nothing).
TEST_F(Ini, LinesTheReadersReadDifferently) {
    struct Read {
        const char *name, *value;
    };
    struct Case {
        const char* line;
        Read iniFile, registry;
    } cases[] = {
        {"key =x", {"key", "x"}, {"key", "=x"}},               // blanks are skipped only after the "="
        {"key=v ; note", {"key", "v ; note"}, {"key", "v "}},  // ";" starts a comment
        {"#key=v", {nullptr, ""}, {"#key", "v"}},              // "#" starts a comment line
        {"=x", {"", "x"}, {nullptr, ""}},                      // a key needs a name
        {"key=v  ", {"key", "v"}, {"key", "v  "}},             // line ends are not trimmed
        {"key=\tv", {"key", "\tv"}, {"key", "v"}},             // tabs are blanks after the "="
        {"[t] x=1", {"[t] x", "1"}, {nullptr, ""}},            // a section ends at its "]"
    };
    for (const Case& c : cases) {
        const std::string text = std::string("[s]\n") + c.line + "\n";
        kt::writeFile(path(), text);
        RereadConf(path().c_str());
        std::istringstream in(text);
        IniFile ini(in);
        if (c.iniFile.name)
            EXPECT_EQ(ini.get("s", c.iniFile.name, nullptr), c.iniFile.value) << c.line;
        else
            EXPECT_EQ(ini.getAllGroups(), "") << c.line;
        if (c.registry.name) {
            EXPECT_EQ(keysOf("s", path()), std::vector<std::string>{c.registry.name}) << c.line;
            EXPECT_EQ(get("s", c.registry.name, path()), c.registry.value) << c.line;
        } else {
            EXPECT_EQ(keysOf("s", path()), std::vector<std::string>{}) << c.line;
        }
    }
}

// The registry reads a line of more than 255 characters as several lines;
// IniFile reads it whole.
TEST_F(Ini, AnOverLongLineIsSeveralLinesToTheRegistryOnly) {
    const std::string head = "k=" + std::string(253, 'x');
    const std::string text = "[s]\n" + head + "j=2\n";
    kt::writeFile(path(), text);
    std::istringstream in(text);
    IniFile ini(in);
    EXPECT_EQ(ini.get("s", "k", nullptr), std::string(253, 'x') + "j=2");
    EXPECT_EQ(ini.get("s", "j", "none"), "none");
    EXPECT_EQ(keysOf("s", path()), (std::vector<std::string>{"k", "j"}));
    EXPECT_EQ(get("s", "k", path()), std::string(253, 'x'));
    EXPECT_EQ(get("s", "j", path()), "2");
}
