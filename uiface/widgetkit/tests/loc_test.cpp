// Dictionaries of the library's texts, the localisation modules and Qt's translation.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>
#include <gtest/gtest.h>
#include <stdio.h>
#include <textkit/charr.h>
#include <textkit/utf8file.h>
#include <widgetkit/guitexts.h>
#include <widgetkit/locmodules.h>

#include <functional>
#include <string>
#include <vector>

#include "kt/support.h"
#include "wktest.h"

namespace {

// A dictionary for the library's table built field by field; a case spoils one field.
struct Dictionary {
    bool swapped = false;
    uint32_t zero = 0, version = 1, width = 8, stamp = LCQT_STAMP;
    std::vector<std::string> texts;
    int32_t count = -1;                          // -1: the number of texts
    int64_t dataSize = -1;                       // -1: the real size
    std::vector<uint32_t> offsets;               // empty: the real offsets
    std::function<void(std::string&)> editData;  // changes the data area
    size_t cut = 0;                              // bytes dropped at the end

    Dictionary() {
        for (int i = 0; i < LCQT_COUNT; ++i) texts.push_back("text " + std::to_string(i) + " \xd1\x82");
    }

    // The offsets the texts really have, for a case to spoil one of them.
    std::vector<uint32_t> realOffsets() const {
        std::vector<uint32_t> offs;
        uint32_t at = 0;
        for (const std::string& t : texts) {
            offs.push_back(at);
            at += static_cast<uint32_t>(t.size() + 1);
        }
        return offs;
    }
    uint32_t realDataSize() const { return realOffsets().back() + static_cast<uint32_t>(texts.back().size() + 1); }

    std::string bytes() const {
        std::string data, file;
        std::vector<uint32_t> offs;
        for (const std::string& t : texts) {
            offs.push_back(static_cast<uint32_t>(data.size()));
            data += t;
            data += '\0';
        }
        if (editData) editData(data);
        if (!offsets.empty()) offs = offsets;
        auto put = [&](uint32_t w) {
            if (swapped) w = __builtin_bswap32(w);
            file.append(reinterpret_cast<const char*>(&w), 4);
        };
        put(zero);
        file += swapped ? "RLCL" : "LCLR";
        put(version);
        put(width);
        put(stamp);
        put(static_cast<uint32_t>(count >= 0 ? count : static_cast<int32_t>(texts.size())));
        put(static_cast<uint32_t>(dataSize >= 0 ? dataSize : static_cast<int64_t>(data.size())));
        for (uint32_t o : offs) put(o);
        file += data;
        return file.substr(0, file.size() - std::min(cut, file.size()));
    }
};

// Keeps every text of the table and puts them back, so cases leave the process as
// they found it.
class GuiTexts : public ::testing::Test {
protected:
    void SetUp() override {
        for (QString* text : idArray) saved_.push_back(*text);
    }
    void TearDown() override {
        for (int i = 0; i < LCQT_COUNT; ++i) *idArray[i] = saved_[i];
    }
    bool unchanged() const {
        for (int i = 0; i < LCQT_COUNT; ++i)
            if (*idArray[i] != saved_[i]) return false;
        return true;
    }
    static int load(const std::string& bytes) {
        const std::string path = kt::makeTempDir("lng") + "/d.lng";
        kt::writeFile(path, bytes);
        FILE* file = fopen(path.c_str(), "rb");
        int rc = QTLocLoader().load(file, LCQT_info);
        fclose(file);
        return rc;
    }
    std::vector<QString> saved_;
};

TEST_F(GuiTexts, EnglishDefaultsFollowTheirNamesAndTheEnglishDictionaryKeepsThem) {
    EXPECT_EQ(LCQT__Auto, "Auto");
    EXPECT_EQ(LCQT__Back, "< &Back");
    EXPECT_EQ(LCQT__Find__1, "Find");
    EXPECT_EQ(LCQT__Text_not_found_below_this_point,
              "Text not found below this point.\nDo you want restart search from begin of document?");
    EXPECT_EQ(LCQT__Zero, "Zero");
    EXPECT_EQ(idArray[2], &LCQT__Cancel);
    EXPECT_EQ(idArray[58], &LCQT__Zero);
    EXPECT_EQ(LCQT_info.count, 59);
    EXPECT_EQ(LCQT_info.stamp, 0x109E601Au);

    // The builder-made English dictionary must give back exactly the defaults.
    EXPECT_EQ(load(kt::readFile(wkt::buildEtcDir() + "/widgetkit.eng.lng")), 0);
    for (int i = 0; i < LCQT_COUNT; ++i) EXPECT_EQ(*idArray[i], saved_[i]) << "text " << i;
}

TEST_F(GuiTexts, BothByteOrdersAndShiftedOffsetsRead) {
    for (int variant = 0; variant < 3; ++variant) {
        Dictionary d;
        d.swapped = variant == 1;
        if (variant == 2) {
            // Only the differences between offsets place the texts; the last text ends
            // at the data size, so padding keeps its length.
            for (uint32_t offset : d.realOffsets()) d.offsets.push_back(offset + 1000);
            d.dataSize = d.realDataSize() + 1000;
            d.editData = [](std::string& bytes) { bytes.append(1000, '\0'); };
        }
        ASSERT_EQ(load(d.bytes()), 0) << "variant " << variant;
        EXPECT_EQ(LCQT__Auto, QString::fromUtf8("text 0 \xd1\x82")) << variant;
        EXPECT_EQ(LCQT__Zero, QString::fromUtf8("text 58 \xd1\x82")) << variant;
    }
}

TEST_F(GuiTexts, RefusedDictionariesChangeNoText) {
    struct Case {
        const char* name;
        std::function<void(Dictionary&)> spoil;
        int code;
    };
    const Case cases[] = {
        {"leading word 1", [](Dictionary& d) { d.zero = 1; }, 2},
        {"version 2", [](Dictionary& d) { d.version = 2; }, 3},
        {"width 16", [](Dictionary& d) { d.width = 16; }, 4},
        {"another stamp", [](Dictionary& d) { d.stamp = 0x109E601B; }, 5},
        {"58 texts", [](Dictionary& d) { d.texts.pop_back(); }, 2},
        {"data size 0", [](Dictionary& d) { d.dataSize = 0; }, 2},
        {"data size beyond the file", [](Dictionary& d) { d.dataSize = 0x7fffff00; }, 6},
        {"cut in the data area", [](Dictionary& d) { d.cut = 5; }, 6},
        {"cut in the offsets", [](Dictionary& d) { d.cut = d.realDataSize() + 8; }, 6},
        {"offsets decrease",
         [](Dictionary& d) {
             d.offsets = d.realOffsets();
             std::swap(d.offsets[3], d.offsets[4]);
         },
         2},
        {"an offset past the data size",
         [](Dictionary& d) {
             d.offsets = d.realOffsets();
             d.offsets[10] = d.realDataSize() + 50;
         },
         2},
        {"a text without its NUL",
         [](Dictionary& d) {
             const size_t firstEnd = d.texts[0].size();
             d.editData = [firstEnd](std::string& data) { data[firstEnd] = 'x'; };
         },
         2},
        {"an empty text without room for its NUL",
         [](Dictionary& d) {
             d.offsets = d.realOffsets();
             d.offsets[1] = d.offsets[2];
         },
         2},
    };
    for (const Case& c : cases) {
        Dictionary d;
        c.spoil(d);
        EXPECT_EQ(load(d.bytes()), c.code) << c.name;
        EXPECT_TRUE(unchanged()) << c.name;
    }
    EXPECT_EQ(load(""), 6) << "empty file";
    EXPECT_EQ(load(std::string("\0\0\0\0RLCX", 8)), 2) << "unknown byte-order mark";
    EXPECT_TRUE(unchanged());
}

TEST_F(GuiTexts, RussianDictionaryThroughTheModule) {
    wkt::app();
    Loc::GUIModule module;
    EXPECT_STREQ(module.name(), "widgetkit");
    EXPECT_FALSE(module.required());
    ChArr error;
    ASSERT_TRUE(module.load("rus", &error)) << error.str();
    EXPECT_EQ(LCQT__Cancel, QString::fromUtf8("&Отмена"));
    EXPECT_EQ(LCQT__Text_not_found_below_this_point,
              QString::fromUtf8("Текст не найден ниже этого места.\nНачать поиск с начала документа?"));
    // A missing dictionary is no error and keeps the texts.
    ASSERT_TRUE(module.load("deu", &error));
    EXPECT_EQ(LCQT__Cancel, QString::fromUtf8("&Отмена"));
}

// The load error of the host's loader names the code's words and the file.
TEST(GuiModule, RefusedDictionaryFailsTheLoadWithItsPath) {
    const std::string tree = kt::makeTempDir("tree");
    const std::string probe = wkt::copyProbeInto(tree);
    Dictionary d;
    d.version = 2;
    kt::writeFile(tree + "/etc/widgetkit.rus.lng", d.bytes());
    wkt::ProbeResult r = wkt::runProbe({}, {"gui", "rus"}, probe);
    EXPECT_EQ(r["result"], "0") << r.output;
    EXPECT_EQ(r["error"], "Localization loading failed: Localization data has unsupported version\n(file: " + tree +
                              "/etc/widgetkit.rus.lng)");
    EXPECT_EQ(r["cancel"], "&Cancel");

    wkt::ProbeResult missing = wkt::runProbe({}, {"gui", "eng"}, probe);
    EXPECT_EQ(missing["result"], "1") << missing.output;
    EXPECT_EQ(missing["error"], "");
}

class QtTranslation : public ::testing::Test {
protected:
    void TearDown() override {
        // A deleted translator leaves the application's list.
        for (QTranslator* t : wkt::app().findChildren<QTranslator*>()) delete t;
    }
    static QString cancelCaption() {
        QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Cancel);
        return box.button(QMessageBox::Cancel)->text();
    }
};

TEST_F(QtTranslation, RussianInstallsQtRuAndEnglishNothing) {
    QApplication& app = wkt::app();
    Loc::QTLibModule module;
    ChArr error;
    ASSERT_TRUE(module.load("eng", &error));
    ASSERT_TRUE(module.load(nullptr, &error));
    EXPECT_TRUE(app.findChildren<QTranslator*>().isEmpty());
    EXPECT_EQ(cancelCaption(), "Cancel");

    ASSERT_TRUE(module.load("rus", &error)) << error.str();
    EXPECT_EQ(app.findChildren<QTranslator*>().size(), 1);
    EXPECT_EQ(cancelCaption(), QString::fromUtf8("Отмена"));
}

TEST(QtTranslationMissing, FailsWithTheResourceDirectoryPath) {
    const std::string tree = kt::makeTempDir("tree");
    const std::string probe = wkt::copyProbeInto(tree);
    // Qt's translations directory points nowhere; the other paths stay Qt's own.
    kt::writeFile(tree + "/bin/qt.conf",
                  "[Paths]\nPrefix=/usr\nPlugins=" + QLibraryInfo::location(QLibraryInfo::PluginsPath).toStdString() +
                      "\nTranslations=" + tree + "/none\n");
    wkt::ProbeResult r = wkt::runProbe({"QT_QPA_PLATFORM=offscreen"}, {"qtlib", "rus"}, probe);
    EXPECT_EQ(r["result"], "0") << r.output;
    EXPECT_EQ(r["error"], "Localization loading failed\n(file: " + tree + "/etc/qt_ru)");
    EXPECT_EQ(r["translators"], "0");
    EXPECT_EQ(r["cancel"], "Cancel");

    // The program's etc directory is the second place looked at; qt_ru names the
    // catalogues it consists of, which lie beside it.
    const QDir qtDir(QLibraryInfo::location(QLibraryInfo::TranslationsPath));
    for (const QString& name : qtDir.entryList({QStringLiteral("qt*_ru.qm")}, QDir::Files))
        QFile::copy(qtDir.filePath(name), QString::fromStdString(tree + "/etc/") + name);
    wkt::ProbeResult found = wkt::runProbe({"QT_QPA_PLATFORM=offscreen"}, {"qtlib", "rus"}, probe);
    EXPECT_EQ(found["result"], "1") << found.output;
    EXPECT_EQ(found["cancel"], "Отмена");
}

}  // namespace
