// The registry's INI store: queries with defaults, the reader's rules, the
// file cache limit and writing through a temporary file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

}  // namespace

TEST_F(Ini, ReadsValuesWithTheReadersRules) {
    kt::writeFile(path(), "[a]\n  key1=v1 ; comment\nkey2 =x\nkey3=\t spaced\n[b]\nk=1\n[a]\nkey1=again\n"
                          "not a key line\n");
    struct Case {
        const char *sec, *key, *want;
    } cases[] = {
        {"a", "key1", "again"},          // a section named twice continues; the last value wins
        {"a", "key2", "=x"},             // blanks are skipped only after the "="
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
