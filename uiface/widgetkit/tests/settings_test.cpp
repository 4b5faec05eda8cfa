// The settings store: files, groups, geometry and integer lists as settings arrays.
#include <QWidget>
#include <gtest/gtest.h>
#include <unistd.h>
#include <widgetkit/esettings.h>

#include <string>

#include "ini.h"
#include "kt/support.h"
#include "wktest.h"

namespace {

std::string iniPath() { return kt::makeTempDir("settings") + "/test.ini"; }

TEST(Settings, GroupScopesKeysAndAnEmptyGroupIsTheTopLevel) {
    WKT_REQUIRE_PYTHON3();
    const std::string path = iniPath();
    {
        ESettings scoped(path.c_str(), QStringLiteral("EFindOwner"));
        scoped.setValue("Case", 1);
        EXPECT_EQ(scoped.group(), "EFindOwner");
        ESettings top(path.c_str(), QString());
        top.setValue("Plain", "yes");
        EXPECT_EQ(top.group(), "");
    }
    EXPECT_EQ(ESettings(path.c_str(), QStringLiteral("EFindOwner")).value("Case").toInt(), 1);
    wkt::IniFile ini = wkt::readIni(path);
    ASSERT_TRUE(ini.ok) << ini.why;
    EXPECT_EQ(ini.get("EFindOwner", "Case"), "1");
    EXPECT_EQ(ini.get("General", "Plain"), "yes");
    EXPECT_FALSE(ini.has("EFindOwner", "Plain"));
}

TEST(Settings, ShorterListLeavesNoStaleElements) {
    WKT_REQUIRE_PYTHON3();
    const std::string path = iniPath();
    {
        ESettings settings(path.c_str(), QStringLiteral("ESplitter"));
        ESettings::setList("Sizes", {100, 300, 5}, settings);
    }
    {
        ESettings settings(path.c_str(), QStringLiteral("ESplitter"));
        ESettings::setList("Sizes", {42}, settings);
    }
    wkt::IniFile ini = wkt::readIni(path);
    ASSERT_TRUE(ini.ok) << ini.why;
    EXPECT_EQ(ini.get("ESplitter", "Sizes\\size"), "1");
    EXPECT_EQ(ini.get("ESplitter", "Sizes\\1\\Item"), "42");
    EXPECT_FALSE(ini.has("ESplitter", "Sizes\\2\\Item"));
    EXPECT_FALSE(ini.has("ESplitter", "Sizes\\3\\Item"));

    ESettings settings(path.c_str(), QStringLiteral("ESplitter"));
    QList<int> list = {7, 8};
    ESettings::getList("Sizes", list, settings);
    EXPECT_EQ(list, QList<int>({42}));
    ESettings::getList("Never", list, settings);
    EXPECT_TRUE(list.isEmpty());
}

TEST(Settings, ArraysOfAnyValueRoundTrip) {
    const std::string path = iniPath();
    {
        ESettings settings(path.c_str(), QStringLiteral("EComboStatePair_EDialog"));
        ESettingsWriteArray array(settings, QStringLiteral("combo"));
        for (const char* text : {"alpha", "", "гамма"}) array.write(QString::fromUtf8(text));
        EXPECT_EQ(array.index, 3);
    }
    ESettings settings(path.c_str(), QStringLiteral("EComboStatePair_EDialog"));
    ESettingsReadArray array(settings, QStringLiteral("combo"));
    ASSERT_EQ(array.size, 3);
    QStringList read;
    while (array.index < array.size) read << array.read().toString();
    EXPECT_EQ(read, QStringList({"alpha", "", QString::fromUtf8("гамма")}));
    EXPECT_FALSE(array.read().isValid());  // past the end
}

TEST(Settings, GeometryAppliesOnlyWhenStored) {
    wkt::app();
    const std::string path = iniPath();
    QWidget widget;
    widget.setGeometry(30, 40, 321, 123);
    {
        ESettings settings(path.c_str(), QStringLiteral("Window"));
        EXPECT_FALSE(settings.loadGeometry(&widget));
        EXPECT_EQ(widget.geometry(), QRect(30, 40, 321, 123));
        settings.saveGeometry(&widget);
    }
    QWidget other;
    other.setGeometry(0, 0, 50, 50);
    ESettings settings(path.c_str(), QStringLiteral("Window"));
    ASSERT_TRUE(settings.loadGeometry(&other));
    EXPECT_EQ(other.size(), QSize(321, 123));
}

TEST(Settings, FileNamesLieInTheUsersProductDirectoryUnlessAbsolute) {
    const std::string home = kt::makeTempDir("home");
    wkt::ProbeResult paths = wkt::runProbe({"HOME=" + home}, {"paths"});
    const std::string dir = paths["settings"];
    ASSERT_EQ(dir.rfind(home + "/.config/", 0), 0u) << paths.output;

    wkt::ProbeResult byDefault = wkt::runProbe({"HOME=" + home}, {"settings", "G", "k", "v"});
    EXPECT_EQ(byDefault["file"], dir + "/widgetkit.ini");
    EXPECT_TRUE(kt::fileExists(dir + "/widgetkit.ini"));
    wkt::ProbeResult second = wkt::runProbe({"HOME=" + home}, {"settings", "G", "k", "v", "other.ini"});
    EXPECT_EQ(second["file"], dir + "/other.ini");
    const std::string absolute = kt::makeTempDir("elsewhere") + "/mine.ini";
    wkt::ProbeResult direct = wkt::runProbe({"HOME=" + home}, {"settings", "G", "k", "v", absolute});
    EXPECT_EQ(direct["file"], absolute);
    EXPECT_TRUE(kt::fileExists(absolute));
}

}  // namespace
