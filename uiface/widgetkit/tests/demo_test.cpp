// The demo program on a real X server: its window in English and in Russian, grabbed
// and kept as PNG files in the build tree.
#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

// One language's window: the captions it must show.
struct Window {
    const char* language;  // "" when lang.ini is absent
    const char* picture;
    const char* title;
    std::vector<const char*> buttons, menus, items, pages, groups;
};

TEST(Demo, WindowInEnglishAndInRussian) {
    if (!kt::haveProgram("xvfb-run")) GTEST_SKIP() << "needs xvfb-run (package xvfb)";
    std::filesystem::create_directories(WIDGETKIT_SNAPSHOTS);
    const Window windows[] = {
        {"", "demo-eng.png", "Widget library demo",
         {"&Information...", "&Error...", "&Warning...", "&Yes or no...", "Yes, no or &cancel...",
          "Yes, no or no to &all...", "Yes, yes to all or &no...", "All &answers..."},
         {"&Menu", "&Menu > View", "Help"},
         {"&Menu > View > Go to Line...", "Help > Help"},
         {"Basic widgets"},
         {"Message boxes", "Inputs"}},
        // The library's own texts (View, Go to Line..., Help) come from widgetkit.rus.lng.
        {"rus", "demo-rus.png", "Демонстрация библиотеки виджетов",
         {"&Информация...", "&Ошибка...", "&Предупреждение...", "&Да или нет...", "Да, нет или о&тмена...",
          "Да, нет или нет для &всех...", "Да, да для всех или н&ет...", "Все о&тветы..."},
         {"&Меню", "&Меню > Вид", "Справка"},
         {"&Меню > Вид > Перейти к строке...", "Справка > Справка"},
         {"Простые виджеты"},
         {"Окна сообщений", "Поля ввода"}},
    };
    for (const Window& w : windows) {
        const std::string png = std::string(WIDGETKIT_SNAPSHOTS) + "/" + w.picture;
        wkt::ProbeResult r = runDemo(w.language, png);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r["title"], w.title);
        for (const char* b : w.buttons) EXPECT_TRUE(has(r, "button", b)) << b;
        for (const char* m : w.menus) EXPECT_TRUE(has(r, "menu", m)) << m;
        for (const char* i : w.items) EXPECT_TRUE(has(r, "item", i)) << i;
        for (const char* p : w.pages) EXPECT_TRUE(has(r, "page", p)) << p;
        for (const char* g : w.groups) EXPECT_TRUE(has(r, "group", g)) << g;
        EXPECT_FALSE(r["datetime"].empty()) << "the date-and-time box shows a value";

        QImage picture(QString::fromStdString(png));
        ASSERT_FALSE(picture.isNull()) << png;
        const std::string size = std::to_string(picture.width()) + "x" + std::to_string(picture.height());
        EXPECT_EQ(r["grab"], size) << w.picture;
        EXPECT_EQ(r["size"], size) << w.picture;
        EXPECT_GE(picture.width(), 300);
        EXPECT_GE(picture.height(), 300);
    }
}

}  // namespace
