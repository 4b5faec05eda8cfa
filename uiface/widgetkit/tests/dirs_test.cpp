// The shared language choice, the help directory and the path helpers.
#include <gtest/gtest.h>
#include <unistd.h>
#include <widgetkit/edirs.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ini.h"
#include "kt/support.h"
#include "wktest.h"

namespace {

// A fresh HOME for one probe run, with the probe's idea of the common directory.
struct Home {
    std::string dir = kt::makeTempDir("home");
    std::string langIni() const {
        wkt::ProbeResult paths = wkt::runProbe({"HOME=" + dir}, {"paths"});
        return paths["common"] + "/lang.ini";
    }
    void writeLangIni(const std::string& text) const {
        const std::string path = langIni();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        kt::writeFile(path, text);
    }
};

// The environment that leaves the choice to LC_CTYPE alone.
std::vector<std::string> localeEnv(const Home& home, const std::string& ctype, const std::string& locpath) {
    return {"HOME=" + home.dir, "-LC_ALL", "-LANG", "LC_CTYPE=" + ctype, "LOCPATH=" + locpath};
}

TEST(Language, FileFirstThenTheCharacterTypeLocale) {
    std::string why;
    const std::string locales = wkt::russianLocaleDir(why);
    if (locales.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* langIni;  // null: no file
        const char* ctype;
        const char* expected;
    };
    const std::string twenty(20, 'x'), nineteen(19, 'x');
    const Case cases[] = {
        {nullptr, "ru_RU.UTF-8", "rus"},
        {nullptr, "C", "eng"},
        {nullptr, "ru", "eng"},          // a two-letter locale name
        {nullptr, "xx_NOWHERE", "eng"},  // the locale cannot be set
        {"[Language]\nCode=rus\n", "C", "rus"},
        {"[Language]\nCode=eng\n", "ru_RU.UTF-8", "eng"},
        {"[Language]\nCode=deu\n", "C", "deu"},
        {"[Language]\nCode=\n", "ru_RU.UTF-8", "rus"},
        {"[Other]\nCode=eng\n", "ru_RU.UTF-8", "rus"},
        // Not a language code: read as empty, so the locale decides.
        {"[Language]\nCode=../x\n", "ru_RU.UTF-8", "rus"},
        {"[Language]\nCode=r1s\n", "C", "eng"},
    };
    for (const Case& c : cases) {
        Home home;
        if (c.langIni != nullptr) home.writeLangIni(c.langIni);
        wkt::ProbeResult r = wkt::runProbe(localeEnv(home, c.ctype, locales), {"language"});
        EXPECT_EQ(r["language"], c.expected) << (c.langIni ? c.langIni : "no lang.ini") << " " << c.ctype;
    }
    for (const std::string& code : {twenty, nineteen}) {
        Home home;
        home.writeLangIni("[Language]\nCode=" + code + "\n");
        wkt::ProbeResult r = wkt::runProbe(localeEnv(home, "C", locales), {"language"});
        EXPECT_EQ(r["language"], code.size() < 20 ? code : "eng") << code.size() << " letters";
    }
}

TEST(Language, SetLanguageWritesTheSharedFileAndTheNextReadSeesIt) {
    WKT_REQUIRE_PYTHON3();
    std::string why;
    const std::string locales = wkt::russianLocaleDir(why);
    if (locales.empty()) GTEST_SKIP() << why;
    Home home;
    wkt::ProbeResult r = wkt::runProbe(localeEnv(home, "ru_RU.UTF-8", locales), {"set-language", "eng"});
    EXPECT_EQ(r["before"], "rus") << r.output;
    EXPECT_EQ(r["after"], "eng");
    wkt::IniFile ini = wkt::readIni(home.langIni());
    ASSERT_TRUE(ini.ok) << ini.why;
    EXPECT_EQ(ini.get("Language", "Code"), "eng");
    EXPECT_EQ(wkt::runProbe(localeEnv(home, "ru_RU.UTF-8", locales), {"language"})["language"], "eng");
}

TEST(Language, SetLanguageRefusesWhatIsNoLanguageCode) {
    for (const std::string& code : {std::string("../x"), std::string(20, 'r'), std::string("ru s"), std::string()}) {
        Home home;
        wkt::ProbeResult r = wkt::runProbe({"HOME=" + home.dir, "LC_ALL=C"}, {"set-language", code});
        EXPECT_EQ(r["before"], "eng") << code;
        EXPECT_EQ(r["after"], "eng") << code;
        EXPECT_FALSE(kt::fileExists(home.langIni())) << code;
    }
}

TEST(Dirs, HelpDirectoryFollowsTheLanguageUntilSet) {
    wkt::app();
    EDirs::setHelpDir(QString());  // back to computing it
    const QString expected =
        EDirs::getResourceDir().path() + QStringLiteral("/help/") + QString::fromLatin1(EDirs::getLanguage());
    EXPECT_EQ(QDir::cleanPath(EDirs::getHelpDir()), QDir::cleanPath(expected));
    EDirs::setHelpDir(QStringLiteral("/elsewhere/help"));
    EXPECT_EQ(EDirs::getHelpDir(), "/elsewhere/help");
    EDirs::setHelpDir(QString());
    EXPECT_EQ(QDir::cleanPath(EDirs::getHelpDir()), QDir::cleanPath(expected));
    EXPECT_EQ(QDir::cleanPath(EDirs::getResourceDir().path()),
              QDir::cleanPath(QString::fromStdString(wkt::buildEtcDir())));
}

TEST(Dirs, PathHelpersCutInPlace) {
    struct Case {
        void (*strip)(QString&);
        const char* name;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {EDirs::stripFileFromPath, "file", "/a/b/c.txt", "/a/b"},
        {EDirs::stripFileFromPath, "file", "c.txt", "c.txt"},
        {EDirs::stripFileFromPath, "file", "/c.txt", ""},
        {EDirs::stripFolderFromPath, "folder", "/a/b/c.txt", "c.txt"},
        {EDirs::stripFolderFromPath, "folder", "c.txt", "c.txt"},
        {EDirs::stripFolderFromPath, "folder", "/a/b/", ""},
        {EDirs::stripExtFromPath, "ext", "/a/b/c.txt", "/a/b/c"},
        {EDirs::stripExtFromPath, "ext", "/dir.d/file", "/dir"},
        {EDirs::stripExtFromPath, "ext", "/a/b/c", "/a/b/c"},
        {EDirs::stripExtFromPath, "ext", "c.tar.gz", "c.tar"},
    };
    for (const Case& c : cases) {
        QString path = QString::fromUtf8(c.in);
        c.strip(path);
        EXPECT_EQ(path, QString::fromUtf8(c.out)) << c.name << " " << c.in;
    }
}

}  // namespace
