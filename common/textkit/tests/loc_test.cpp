// Localisation modules, TTT messages and word tables.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <prodinfo.h>

#include "dictionary_fixture.h"
#include "kt/support.h"
#include "textkit/locmodule.h"
#include "textkit/ttt.h"
#include "textkit/utf8file.h"

using textkit_test::dictionaryBytes;
using textkit_test::loadTexts;

namespace {

std::string render(const TTT& t, const IDLocLoader& loader) {
    ChArr out;
    t.make(loader, out);
    return out.str();
}

TEST(LocModule, PathAndError) {
    ChArr path;
    Loc::Module::makePath("/d/", "textkit", nullptr, path);
    EXPECT_STREQ(path, "/d/textkit.eng.lng");
    Loc::Module::makePath("/d/", "x", "rus", path);
    EXPECT_STREQ(path, "/d/x.rus.lng");

    ChArr error;
    Loc::Module::makeError("/d/x.lng", 5, &error);
    EXPECT_STREQ(error,
                 "Localization loading failed: Localization and executable file versions are different"
                 "\n(file: /d/x.lng)");
    Loc::Module::makeError("/d/x.lng", 0, &error);
    EXPECT_STREQ(error, "Localization loading failed\n(file: /d/x.lng)");
    Loc::Module::makeError("/d/x.lng", 2, nullptr);  // no output asked for
}

TEST(LocModule, MissingFileFailsOnlyRequired) {
    static IDLocLoader loader;
    static const IDLocLoader::Localization record = {1, 8, 1};
    std::string name = "kt-missing-" + std::to_string(getpid());
    Loc::IdModule optional(name.c_str(), false, &record, &loader);
    ChArr error;
    EXPECT_TRUE(optional.load("eng", &error));
    EXPECT_TRUE(error.isNull());
    Loc::IdModule required(name.c_str(), true, &record, &loader);
    EXPECT_FALSE(required.load("eng", &error));
    EXPECT_STREQ(error, ("Localization loading failed: Could not find or access localization\n(file: " +
                         std::string(agentEtcDir()) + name + ".eng.lng)")
                            .c_str());
}

TEST(LocModule, LoaderStopsAtFirstFailure) {
    std::string name = "kt-bad-" + std::to_string(getpid());
    std::string path = std::string(agentEtcDir()) + name + ".eng.lng";
    kt::writeFile(path, dictionaryBytes({"a"}, 1234));  // the module expects another stamp
    static IDLocLoader loader;
    static const IDLocLoader::Localization record = {1, 8, 4321};
    Loc::Loader modules;
    modules.append(new Loc::IdModule(name.c_str(), false, &record, &loader));
    modules.append(new Loc::Module("never-reached", true, nullptr));  // would replace the error text
    ChArr error;
    EXPECT_FALSE(modules.load(nullptr, &error));
    unlink(path.c_str());
    EXPECT_STREQ(error, ("Localization loading failed: Localization and executable file versions are "
                         "different\n(file: " +
                         path + ")")
                            .c_str());
    Loc::Loader none;
    EXPECT_TRUE(none.load("eng", &error));
}

TEST(LocModule, BaseModuleCannotLoad) {
    std::string name = "kt-base-" + std::to_string(getpid());
    std::string path = std::string(agentEtcDir()) + name + ".eng.lng";
    kt::writeFile(path, "x");
    Loc::Module base(name.c_str(), true, nullptr);
    EXPECT_THROW(base.load("eng", nullptr), int);
    unlink(path.c_str());
}

TEST(LocModule, TextkitDictionariesOfBothLanguages) {
    Loc::Loader modules;
    modules.append(new Loc::TextkitModule());
    EXPECT_EQ(TTT::dictionaries[LOC_DICT_TEXTKIT], &Loc::textkitDictionary);
    ChArr error;
    ASSERT_TRUE(modules.load("eng", &error)) << error.str();
    ChArr out;
    TTT(LOC_DICT_TEXTKIT, 4).makeMulti(out);
    EXPECT_STREQ(out, "Could not open the file");
    ASSERT_TRUE(modules.load("rus", &error)) << error.str();
    TTT(LOC_DICT_TEXTKIT, 4).makeMulti(out);
    EXPECT_STREQ(out, "Не удалось открыть файл");
    EXPECT_EQ(Loc::textkitDictionary.count(), 39);
    EXPECT_TRUE(modules.load("eng", &error));  // later renderings in this process expect English
}

TEST(TTT, RendersOnDemandWithTheTextkitDictionary) {
    ChArr out;
    TTT t(LOC_DICT_TEXTKIT, 25);
    t.arg("/x/y");
    t.makeMulti(out);
    EXPECT_STREQ(out, "\nFile: /x/y");
}

TEST(TTT, LiteralsAndDirectives) {
    IDLocLoader loader;
    loadTexts(loader, {"%s %d%%", "[%i]", "inner", "%u!", "bad %q tail", "end %"});
    EXPECT_EQ(render(TTT("plain"), loader), "plain");
    ChArr out;
    TTT("plain").makeMulti(out);
    EXPECT_STREQ(out, "plain");

    struct Case {
        TTT message;
        std::string expected;
    } cases[] = {
        {TTT(LOC_DICT_0, 0).arg("x").arg(5), "x 5%"},
        {TTT(LOC_DICT_0, 1).arg(2), "[inner]"},
        {TTT(LOC_DICT_0, 3).arg(-1), "4294967295!"},
        {TTT(LOC_DICT_0, 4), "bad "},
        {TTT(LOC_DICT_0, 5), "end "},
        {TTT(LOC_DICT_0, 40), "Some .loc dictionary is not loaded"},
        {TTT(static_cast<LocDictionaryId>(7), 0), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(render(c.message, loader), c.expected);

    // Parts follow each other; a slot-0 part is a bare id.
    TTT joined("a");
    joined <= TTT(LOC_DICT_2, 2);
    Bag bare;
    bare.putWord(2);
    joined <= bare;
    joined <= ChPair("z");
    EXPECT_EQ(render(joined, loader), "ainnerinnerz");
    joined <= Bag();  // an empty one appends nothing
    EXPECT_EQ(render(joined, loader), "ainnerinnerz");
}

TEST(TTT, MissingSlotAndShortBag) {
    ChArr out;
    TTT(LOC_DICT_2, 0).makeMulti(out);
    EXPECT_STREQ(out, "Some .loc dictionary is not loaded");

    IDLocLoader loader;
    loadTexts(loader, {"%s and %d"});
    Bag bag;
    bag.putWord(0);
    bag.putString("x");  // the %d word is missing
    bag.setPosition(2);
    const IDLocLoader* table[5] = {&loader, nullptr, nullptr, nullptr, nullptr};
    EXPECT_THROW(TTT::make(table, bag, out, true), Bag::Exception);
    EXPECT_EQ(bag.position(), 2);
    EXPECT_STREQ(out, "x and ");
}

TEST(TTT, ErrorCode) {
    int slot = 9, id = 9;
    EXPECT_TRUE(TTT(LOC_DICT_TEXTKIT, 29).getErrorCode(slot, id));
    EXPECT_EQ(slot, 3);
    EXPECT_EQ(id, 29);
    EXPECT_TRUE(TTT("literal").getErrorCode(slot, id));
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(id, -1);
    Bag bare;
    bare.putWord(12);
    EXPECT_TRUE(TTT(bare).getErrorCode(slot, id));
    EXPECT_EQ(id, 12);
    Bag shortBag;
    shortBag.putWord(-2);
    shortBag.putWord(3);
    EXPECT_FALSE(TTT(shortBag).getErrorCode(slot, id));
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(id, -1);
    EXPECT_FALSE(TTT().getErrorCode(slot, id));
}

TEST(TTT, ThrownByValue) {
    try {
        throw TTT(LOC_DICT_TEXTKIT, 7);
    } catch (const TTT& e) {
        int slot, id;
        EXPECT_TRUE(e.getErrorCode(slot, id));
        EXPECT_EQ(id, 7);
    }
}

TEST(WordTables, Translate) {
    const StrTag tags[] = {{"yes", 1}, {"no", 0}, {nullptr, 0}};
    EXPECT_EQ(tags->translate("YES"), 1);
    EXPECT_EQ(tags->translate("maybe"), -1);
    EXPECT_EQ(tags->translate(nullptr), -1);
    EXPECT_STREQ(tags->translate(0), "no");
    EXPECT_EQ(tags->translate(5), nullptr);

    static const char* on = "On";
    const StrPtrTag ptrs[] = {{&on, 1}, {nullptr, 0}};
    EXPECT_EQ(ptrs->translate("on"), 1);
    on = "Enabled";  // follows the variable's current text
    EXPECT_EQ(ptrs->translate("ENABLED"), 1);
    EXPECT_STREQ(ptrs->translate(1), "Enabled");
    EXPECT_EQ(ptrs->translate(2), nullptr);
}

}  // namespace
