// The demo program on a real X server: its window (every page) and its dialogs in
// English and in Russian, grabbed and kept as PNG files in the build tree, and the window
// reopening where it was left.
#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ini.h"
#include "kt/support.h"
#include "wktest.h"

namespace {

bool has(const wkt::ProbeResult& r, const std::string& key, const std::string& value) {
    auto found = r.values.find(key);
    return found != r.values.end() &&
           std::find(found->second.begin(), found->second.end(), value) != found->second.end();
}

// The user's settings directory of a HOME, as the probe computes it.
std::string settingsDir(const std::string& home) { return wkt::runProbe({"HOME=" + home}, {"paths"})["settings"]; }

wkt::ProbeResult runDemo(const std::string& home, const std::string& language, const std::string& pictures) {
    if (!language.empty()) {
        const std::string common = wkt::runProbe({"HOME=" + home}, {"paths"})["common"];
        std::filesystem::create_directories(common);
        kt::writeFile(common + "/lang.ini", "[Language]\nCode=" + language + "\n");
    }
    std::vector<std::string> env = wkt::xcbEnvironment();
    env.insert(env.end(), {"HOME=" + home, "LC_ALL=C.UTF-8"});
    return wkt::runWithEnv(env,
                           {"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", WIDGETKIT_DEMO, "--snapshot", pictures});
}

// "WxH" of a PNG file, or "" when it does not load.
std::string pictureSize(const std::string& file) {
    QImage picture(QString::fromStdString(file));
    return picture.isNull() ? std::string() : std::to_string(picture.width()) + "x" + std::to_string(picture.height());
}

struct Dialog {
    const char* name;
    const char* title;
    std::vector<const char*> captions;
    std::vector<const char*> items = {};  // menu entries
    std::vector<const char*> lines = {};  // the first lines an editor shows
};

// One language's window and dialogs: the captions they must show.
struct Window {
    const char* language;  // "" when lang.ini is absent
    const char* directory;
    const char* title;
    std::vector<const char*> buttons, labels, menus, items, pages, groups, toolbar;
    std::vector<Dialog> dialogs;
};

TEST(Demo, WindowPagesAndDialogsInEnglishAndInRussian) {
    if (!kt::haveProgram("xvfb-run")) GTEST_SKIP() << "needs xvfb-run (package xvfb)";
    const Window windows[] = {
        {"",
         "demo-eng",
         "Widget library demo",
         {"&Information...", "&Error...", "&Warning...", "&Yes or no...", "Yes, no or &cancel...",
          "Yes, no or no to &all...", "Yes, yes to all or &no...", "All &answers...", "&Password dialog...",
          "&Number dialog...", "&Text dialog...", "&Find in the list...", "&Take the password", "Show password",
          "&Policy text (Windows-1251)...", "Text &file (KOI8-R)..."},
         {"Recent &search:", "Password:", "Confirm password:", "Password strength:", "Zero"},
         {"&Menu", "&Menu > View", "Help"},
         {"&Menu > View > Go to Line...", "Help > Help"},
         {"Basic widgets", "Lists and dialogs", "Tables and editors"},
         {"Message boxes", "Inputs", "Lists", "New password", "Dialogs", "Editable table", "Parameters", "Tree"},
         {"Open...", "Find...", "|", "Help"},
         {{"password",
           "Enter the password",
           {"&OK", "&Cancel", "Password:", "The demo asks for a password and does not keep it."}},
          {"number", "Number of copies", {"&OK", "&Cancel", "Copies:"}},
          {"text", "Name", {"&OK", "&Cancel", "Your name:"}},
          {"find",
           "Find",
           {"Find what: ", "Match &whole word only", "Match cas&e", "Direction", "&Up", "&Down", "Find", "&Cancel"}},
          {"lsp",
           "Security policy",
           {},
           {"File > Open...", "File > Save", "File > Save as...", "View > Find...", "View > Find Next",
            "View > Go to Line..."},
           {"# Политика безопасности шлюза", "# Сохраняется в кодировке Windows-1251"}},
          {"editor",
           "Text editor",
           {},
           {"File > Open...", "File > Save", "File > Save as...", "View > Go to Line...", "Encoding > Auto",
            "Encoding > Windows-1251", "Encoding > UTF-8"},
           {"# encoding: KOI8-R", "Журнал соединений"}}}},
        // The library's own texts come from widgetkit.rus.lng.
        {"rus",
         "demo-rus",
         "Демонстрация библиотеки виджетов",
         {"&Информация...", "&Ошибка...", "&Предупреждение...", "&Да или нет...", "Да, нет или о&тмена...",
          "Да, нет или нет для &всех...", "Да, да для всех или н&ет...", "Все о&тветы...", "Диалог &пароля...",
          "Диалог &числа...", "Диалог &текста...", "&Найти в списке...", "&Принять пароль", "Показать пароль",
          "&Текст политики (Windows-1251)...", "Текстовый &файл (KOI8-R)..."},
         {"Недавний &поиск:", "Пароль:", "Подтверждение пароля:", "Надёжность пароля:", "Нулевая"},
         {"&Меню", "&Меню > Вид", "Справка"},
         {"&Меню > Вид > Перейти к строке...", "Справка > Справка"},
         {"Простые виджеты", "Списки и диалоги", "Таблицы и редакторы"},
         {"Окна сообщений", "Поля ввода", "Списки", "Новый пароль", "Диалоги", "Редактируемая таблица", "Параметры",
          "Дерево"},
         {"Открыть...", "Найти...", "|", "Справка"},
         {{"password",
           "Введите пароль",
           {"&OK", "&Отмена", "Пароль:", "Демонстрация запрашивает пароль и не сохраняет его."}},
          {"number", "Число копий", {"&OK", "&Отмена", "Копий:"}},
          {"text", "Имя", {"&OK", "&Отмена", "Ваше имя:"}},
          {"find",
           "Найти",
           {"Что искать: ", "Только слово &целиком", "С учётом &регистра", "Направление", "&Вверх", "&Вниз", "Поиск",
            "&Отмена"}},
          {"lsp",
           "Политика безопасности",
           {},
           {"Файл > Открыть...", "Файл > Сохранить", "Файл > Сохранить как...", "Вид > Найти...", "Вид > Найти далее",
            "Вид > Перейти к строке..."},
           {"# Политика безопасности шлюза", "# Сохраняется в кодировке Windows-1251"}},
          {"editor",
           "Текстовый редактор",
           {},
           {"Файл > Открыть...", "Вид > Перейти к строке...", "Кодировка > Авто", "Кодировка > Windows-1251",
            "Кодировка > UTF-8"},
           {"# encoding: KOI8-R", "Журнал соединений"}}}},
    };
    for (const Window& w : windows) {
        const std::string dir = std::string(WIDGETKIT_SNAPSHOTS) + "/" + w.directory;
        std::filesystem::remove_all(dir);
        wkt::ProbeResult r = runDemo(kt::makeTempDir("home"), w.language, dir);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r["title"], w.title);
        for (const char* b : w.buttons) EXPECT_TRUE(has(r, "button", b)) << b;
        for (const char* l : w.labels) EXPECT_TRUE(has(r, "label", l)) << l;
        for (const char* m : w.menus) EXPECT_TRUE(has(r, "menu", m)) << m;
        for (const char* i : w.items) EXPECT_TRUE(has(r, "item", i)) << i;
        for (const char* p : w.pages) EXPECT_TRUE(has(r, "page", p)) << p;
        for (const char* g : w.groups) EXPECT_TRUE(has(r, "group", g)) << g;
        EXPECT_EQ(r.values["toolbar"], std::vector<std::string>(w.toolbar.begin(), w.toolbar.end()));
        EXPECT_FALSE(has(r, "button", "&Up")) << "the find dialog's buttons are not the window's";
        EXPECT_FALSE(r["datetime"].empty()) << "the date-and-time box shows a value";

        const std::string size = pictureSize(dir + "/window.png");
        EXPECT_EQ(r["grab"], size) << w.directory;
        EXPECT_EQ(r["size"], size) << w.directory;
        EXPECT_EQ(pictureSize(dir + "/page1.png"), size) << "the lists page, same window";
        EXPECT_EQ(pictureSize(dir + "/page2.png"), size) << "the tables page";
        const QImage window(QString::fromStdString(dir + "/window.png"));
        EXPECT_GE(window.width(), 600);
        EXPECT_GE(window.height(), 400);
        for (const Dialog& d : w.dialogs) {
            const std::string key = d.name;
            EXPECT_EQ(r[key + ".title"], d.title) << key;
            for (const char* c : d.captions) EXPECT_TRUE(has(r, key + ".caption", c)) << key << ": " << c;
            for (const char* i : d.items) EXPECT_TRUE(has(r, key + ".item", i)) << key << ": " << i;
            for (size_t l = 0; l < d.lines.size(); ++l)
                EXPECT_EQ(r.values[key + ".line"].size() > l ? r.values[key + ".line"][l] : "", d.lines[l]) << key;
            const std::string picture = pictureSize(dir + "/" + key + ".png");
            EXPECT_EQ(r[key + ".grab"], picture) << key;
            EXPECT_EQ(r[key + ".size"], picture) << key;
            QImage grabbed(QString::fromStdString(dir + "/" + key + ".png"));
            EXPECT_GE(grabbed.width(), 150) << key;
            EXPECT_GE(grabbed.height(), 60) << key;
        }
    }
}

TEST(Demo, ReopensWhereItWasLeft) {
    if (!kt::haveProgram("xvfb-run")) GTEST_SKIP() << "needs xvfb-run (package xvfb)";
    WKT_REQUIRE_PYTHON3();
    const std::string home = kt::makeTempDir("home");
    const std::string pictures = kt::makeTempDir("pictures");
    wkt::ProbeResult first = runDemo(home, "", pictures);
    ASSERT_EQ(first.status, 0) << first.output;
    const std::string ini = settingsDir(home) + "/widgetkit.ini";
    wkt::IniFile saved = wkt::readIni(ini);
    ASSERT_TRUE(saved.ok) << saved.why;
    EXPECT_EQ(saved.get("DemoWindow", "Size"), "@Size(" + first["size"].replace(first["size"].find('x'), 1, " ") + ")");
    EXPECT_TRUE(saved.has("DemoWindow", "Pos"));
    EXPECT_TRUE(saved.has("DemoWindow", "Geometry"));
    EXPECT_EQ(saved.get("DemoWindow", "Splitter\\size"), "2") << "the lists page was shown, its splitter saved";

    // A placement without a geometry blob, as an older file has it.
    kt::writeFile(ini, "[DemoWindow]\nSize=@Size(900 640)\nPos=@Point(40 30)\n");
    wkt::ProbeResult second = runDemo(home, "", pictures);
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second["size"], "900x640");
    EXPECT_EQ(second["pos"], "40,30");
}

}  // namespace
