// The demo program on a real X server: its window in English and in Russian, grabbed
// and kept as PNG files in the build tree.
#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "kt/support.h"
#include "wktest.h"

namespace {

bool has(const wkt::ProbeResult& r, const std::string& key, const std::string& value) {
    auto found = r.values.find(key);
    return found != r.values.end() && std::find(found->second.begin(), found->second.end(), value) != found->second.end();
}

wkt::ProbeResult runDemo(const std::string& language, const std::string& png) {
    const std::string home = kt::makeTempDir("home");
    if (!language.empty()) {
        const std::string common = wkt::runProbe({"HOME=" + home}, {"paths"})["common"];
        std::filesystem::create_directories(common);
        kt::writeFile(common + "/lang.ini", "[Language]\nCode=" + language + "\n");
    }
    return wkt::runWithEnv({"-DISPLAY", "-WAYLAND_DISPLAY", "HOME=" + home, "LC_ALL=C.UTF-8", "QT_QPA_PLATFORM=xcb"},
                           {"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", WIDGETKIT_DEMO, "--snapshot", png});
}

class Demo : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kt::haveProgram("xvfb-run")) GTEST_SKIP() << "needs xvfb-run (package xvfb)";
        std::filesystem::create_directories(WIDGETKIT_SNAPSHOTS);
    }
    static void checkPicture(const wkt::ProbeResult& r, const std::string& png) {
        QImage picture(QString::fromStdString(png));
        ASSERT_FALSE(picture.isNull()) << png;
        const std::string size = std::to_string(picture.width()) + "x" + std::to_string(picture.height());
        EXPECT_EQ(r["grab"], size);
        EXPECT_EQ(r["size"], size);
        EXPECT_GE(picture.width(), 300);
        EXPECT_GE(picture.height(), 300);
        EXPECT_FALSE(r["datetime"].empty()) << "the date-and-time box shows a value";
    }
};

TEST_F(Demo, EnglishWindow) {
    const std::string png = std::string(WIDGETKIT_SNAPSHOTS) + "/demo-eng.png";
    wkt::ProbeResult r = runDemo("", png);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r["title"], "Widget library demo");
    for (const char* button : {"&Information...", "&Error...", "&Warning...", "&Yes or no...", "Yes, no or &cancel...",
                               "Yes, no or no to &all...", "Yes, yes to all or &no...", "All &answers..."})
        EXPECT_TRUE(has(r, "button", button)) << button;
    EXPECT_TRUE(has(r, "menu", "&Menu > View")) << r.output;
    EXPECT_TRUE(has(r, "item", "&Menu > View > Go to Line..."));
    EXPECT_TRUE(has(r, "item", "Help > Help"));
    EXPECT_TRUE(has(r, "page", "Basic widgets"));
    EXPECT_TRUE(has(r, "group", "Inputs"));
    checkPicture(r, png);
}

TEST_F(Demo, RussianWindowWhenLangIniSaysRus) {
    const std::string png = std::string(WIDGETKIT_SNAPSHOTS) + "/demo-rus.png";
    wkt::ProbeResult r = runDemo("rus", png);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r["title"], "Демонстрация библиотеки виджетов");
    for (const char* button : {"&Информация...", "&Ошибка...", "Да, нет или о&тмена...", "Все о&тветы..."})
        EXPECT_TRUE(has(r, "button", button)) << button;
    // The library's own texts come from widgetkit.rus.lng.
    EXPECT_TRUE(has(r, "menu", "&Меню > Вид")) << r.output;
    EXPECT_TRUE(has(r, "item", "&Меню > Вид > Перейти к строке..."));
    EXPECT_TRUE(has(r, "item", "Справка > Справка"));
    EXPECT_TRUE(has(r, "page", "Простые виджеты"));
    EXPECT_TRUE(has(r, "group", "Поля ввода"));
    checkPicture(r, png);
}

}  // namespace
