// The console library's dictionaries: the built one loads and matches the
// built-in texts; a wrong count or stamp is refused with the built-in texts
// kept; a missing file is no failure.
#include <gtest/gtest.h>
#include <prodinfo.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "consolekit/locmodules.h"
#include "consolekit/lptexts.h"
#include "consolekit/uitexts.h"
#include "kt/support.h"
#include "textkit/charr.h"
#include "textkit/utf8file.h"

namespace {

// One of the library's modules with what the tests need to know of it.
struct ModuleKind {
    const char* name;
    const CCLocLoader::Localization* record;
    const char* const* builtin;
    const char* stamp;  // as lngbuild takes it
    std::unique_ptr<Loc::CCModule> (*make)();
};

const ModuleKind kModules[] = {
    {"consolekit", &LCUI_info, LCUI_builtin, "0x3C0B1E81",
     [] { return std::unique_ptr<Loc::CCModule>(new Loc::UIModule); }},
    {"paramkit", &LCLP_info, LCLP_builtin, "0x7A9D2C51",
     [] { return std::unique_ptr<Loc::CCModule>(new Loc::LPModule); }},
};

// Each text id holds its built-in text (the same pointer, not only the same bytes).
void expectBuiltIn(const ModuleKind& kind) {
    for (int32_t i = 0; i < kind.record->count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(*kind.record->slotTable[i], kind.builtin[i]);
    }
}

// A dictionary built with lngbuild from the module's own list under another
// stamp or count; every text gets a mark, so a load that took it shows.
std::string buildDictionary(const ModuleKind& kind, const std::string& stamp, int count) {
    const std::string dir = kt::makeTempDir("lng");
    const std::string marked = dir + "/marked.txt";
    // Keeps the first count texts and marks each one.
    const kt::CommandResult made =
        kt::shell("awk -F'\\t' -v n=" + std::to_string(count) + " '/^[0-9]/ && $1 < n {print $1 \"\\tX\" $2}' " +
                  std::string(CONSOLEKIT_LNG_DIR) + "/" + kind.name + ".eng.txt > " + marked);
    EXPECT_EQ(made.status, 0);
    const std::string out = dir + "/test.lng";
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
    for (const ModuleKind& kind : kModules) {
        SCOPED_TRACE(kind.name);
        {
            std::unique_ptr<Loc::CCModule> module = kind.make();
            EXPECT_STREQ(module->name(), kind.name);
            EXPECT_FALSE(module->required());
            ChArr error;
            ASSERT_TRUE(kt::fileExists(std::string(agentEtcDir()) + kind.name + ".eng.lng"));
            ASSERT_TRUE(module->load(nullptr, &error)) << error.str();
            for (int32_t i = 0; i < kind.record->count; ++i) {
                SCOPED_TRACE(i);
                EXPECT_NE(*kind.record->slotTable[i], kind.builtin[i]);  // read from the file
                EXPECT_STREQ(*kind.record->slotTable[i], kind.builtin[i]);
            }
        }
        // The loaded texts went with the module: the ids hold the built-in ones again.
        expectBuiltIn(kind);
    }
    EXPECT_EQ(LCUI_info.count, 35);
    EXPECT_EQ(LCLP_info.count, 212);
    EXPECT_STREQ(LCUI__Error_Service_isnt_running, "Error: Service isn't running.");
}

TEST(Dictionaries, MismatchedDictionaryIsRefused) {
    for (const ModuleKind& kind : kModules) {
        SCOPED_TRACE(kind.name);
        const std::string otherStamp = std::to_string(strtoul(kind.stamp, nullptr, 0) + 1);
        const struct {
            const char* name;
            std::string stamp;
            int count;
            int code;
        } cases[] = {
            {"other stamp", otherStamp, kind.record->count, LOC_BAD_STAMP},
            {"fewer texts", kind.stamp, kind.record->count - 1, LOC_INVALID},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::unique_ptr<Loc::CCModule> module = kind.make();
            EXPECT_EQ(loadFrom(*module, buildDictionary(kind, c.stamp, c.count)), c.code);
            expectBuiltIn(kind);
        }
        // The same list under the right stamp and count is taken: the fixture is sound.
        std::unique_ptr<Loc::CCModule> module = kind.make();
        EXPECT_EQ(loadFrom(*module, buildDictionary(kind, kind.stamp, kind.record->count)), LOC_LOADED);
        EXPECT_EQ(std::string(*kind.record->slotTable[0]), std::string("X") + kind.builtin[0]);
    }
}

TEST(Dictionaries, MissingDictionaryIsNoFailure) {
    for (const ModuleKind& kind : kModules) {
        SCOPED_TRACE(kind.name);
        std::unique_ptr<Loc::CCModule> module = kind.make();
        ChArr error;
        EXPECT_TRUE(module->load("rus", &error)) << error.str();  // no Russian texts ship
        EXPECT_TRUE(module->load("zzz", &error)) << error.str();
        expectBuiltIn(kind);
    }
}

}  // namespace
