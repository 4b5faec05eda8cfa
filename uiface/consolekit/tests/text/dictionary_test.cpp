// The console library's dictionaries: the built one loads and matches the
// built-in texts; a wrong count or stamp is refused with the built-in texts
// kept; a missing file is no failure.
#include <gtest/gtest.h>
#include <prodinfo.h>

#include <string>

#include "consolekit/locmodules.h"
#include "consolekit/uitexts.h"
#include "kt/support.h"
#include "textkit/charr.h"
#include "textkit/utf8file.h"

namespace {

// Each text id holds its built-in text (the same pointer, not only the same bytes).
void expectBuiltIn() {
    for (int32_t i = 0; i < LCUI_info.count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(*LCUI_info.slotTable[i], LCUI_builtin[i]);
    }
}

// A dictionary built with lngbuild from the library's own list under another
// stamp or count; every text gets a mark, so a load that took it shows.
std::string buildDictionary(const std::string& stamp, int count) {
    const std::string dir = kt::makeTempDir("lng");
    const std::string list = dir + "/list.txt";
    const std::string marked = dir + "/marked.txt";
    // Keeps the first count texts and marks each one.
    const kt::CommandResult made =
        kt::shell("awk -F'\\t' -v n=" + std::to_string(count) + " '/^[0-9]/ && $1 < n {print $1 \"\\tX\" $2}' " +
                  std::string(CONSOLEKIT_LNG_DIR) + "/consolekit.eng.txt > " + marked);
    EXPECT_EQ(made.status, 0);
    const std::string out = dir + "/consolekit.test.lng";
    const kt::CommandResult built =
        kt::run({LNGBUILD_PATH, "--stamp", stamp, "--count", std::to_string(count), marked, out});
    EXPECT_EQ(built.status, 0);
    return out;
}

int loadFrom(Loc::CCModule& module, const std::string& path) {
    UTF8File file(false);
    EXPECT_TRUE(file.open(path.c_str(), UTF8File::READ)) << path;
    return module.loadFile(file);
}

TEST(Dictionaries, BuiltEnglishDictionaryLoadsTheSameTexts) {
    {
        Loc::UIModule module;
        EXPECT_STREQ(module.name(), "consolekit");
        EXPECT_FALSE(module.required());
        ChArr error;
        ASSERT_TRUE(module.load(nullptr, &error)) << error.str();
        ASSERT_TRUE(kt::fileExists(std::string(agentEtcDir()) + "consolekit.eng.lng"));
        for (int32_t i = 0; i < LCUI_info.count; ++i) {
            SCOPED_TRACE(i);
            EXPECT_NE(*LCUI_info.slotTable[i], LCUI_builtin[i]);  // read from the file
            EXPECT_STREQ(*LCUI_info.slotTable[i], LCUI_builtin[i]);
        }
        EXPECT_STREQ(LCUI__Error_Service_isnt_running, "Error: Service isn't running.");
    }
    // The loaded texts went with the module: the ids hold the built-in ones again.
    expectBuiltIn();
}

TEST(Dictionaries, MismatchedDictionaryIsRefused) {
    const struct {
        const char* name;
        std::string stamp;
        int count;
        int code;
    } cases[] = {
        {"other stamp", "0x3C0B1E82", 35, LOC_BAD_STAMP},
        {"fewer texts", "0x3C0B1E81", 34, LOC_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loc::UIModule module;
        EXPECT_EQ(loadFrom(module, buildDictionary(c.stamp, c.count)), c.code);
        expectBuiltIn();
    }
    // The same list under the right stamp and count is taken: the fixture is sound.
    Loc::UIModule module;
    EXPECT_EQ(loadFrom(module, buildDictionary("0x3C0B1E81", 35)), LOC_LOADED);
    EXPECT_STREQ(LCUI__Activated, "XActivated: ");
}

TEST(Dictionaries, MissingDictionaryIsNoFailure) {
    Loc::UIModule module;
    ChArr error;
    EXPECT_TRUE(module.load("rus", &error)) << error.str();  // no Russian texts ship
    EXPECT_TRUE(module.load("zzz", &error)) << error.str();
    expectBuiltIn();
}

}  // namespace
