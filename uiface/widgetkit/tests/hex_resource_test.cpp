// Hex and readable text of bytes, and the standard images of the resource file.
#include <QPixmap>
#include <gtest/gtest.h>
#include <widgetkit/ehexconverter.h>
#include <widgetkit/resource.h>

#include "wktest.h"

namespace {

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

TEST(Hex, ArrayToHexAndBack) {
    QString text;
    EHexConverter::array2hex(bytes({0x00, 0xAB, 0x7F}), text);
    EXPECT_EQ(text, "00AB7F");
    struct Case {
        const char* text;
        bool ok;
        QByteArray result;  // the array afterwards, starting from "kept"
    };
    const Case cases[] = {
        {"00ab7f", true, bytes({0x00, 0xAB, 0x7F})},
        {"00AB7F", true, bytes({0x00, 0xAB, 0x7F})},
        {"", true, QByteArray()},
        {"ABC", false, QByteArray("kept")},  // odd length: untouched
        {"41G2", false, QByteArray("A")},    // the pair before the bad digit stays
        {"4", false, QByteArray("kept")},
        {"\xd0\x90"
         "1",
         false, QByteArray()},  // a Cyrillic letter is no digit
        {"0x", false, QByteArray()},
    };
    for (const Case& c : cases) {
        QByteArray array("kept");
        EXPECT_EQ(EHexConverter::hex2array(QString::fromUtf8(c.text), array), c.ok) << c.text;
        EXPECT_EQ(array, c.result) << c.text;
    }
    QByteArray all;
    for (int b = 0; b < 256; ++b) all.append(static_cast<char>(b));
    EHexConverter::array2hex(all, text);
    QByteArray back;
    ASSERT_TRUE(EHexConverter::hex2array(text, back));
    EXPECT_EQ(back, all);
    // A character beyond Latin-1 whose low byte is a digit is no digit.
    EXPECT_FALSE(EHexConverter::hex2array(QString(QChar(0x0141)) + QLatin1Char('1'), back));
}

TEST(Hex, ReadableTextReplacesWhatIsNotPrintable) {
    QString text = QStringLiteral("old");
    EXPECT_EQ(EHexConverter::array2string(QByteArray("ab\nc"), text, QLatin1Char('.')), 1);
    EXPECT_EQ(text, "ab.c");
    EXPECT_EQ(EHexConverter::array2string(bytes({0xE9, 0x00, 0x7F}), text, QLatin1Char('?')), 2);
    EXPECT_EQ(text, QString(QChar(0xE9)) + "??");  // Latin-1: 0xE9 is printable
    QByteArray utf8;
    EHexConverter::string2array(QString::fromUtf8("Ж"), utf8);
    EXPECT_EQ(utf8, QByteArray("\xd0\x96"));
}

TEST(Resource, StandardImagesLoadOnceFromTheRegisteredFile) {
    wkt::app();
    EXPECT_FALSE(Resource::load(QStringLiteral("/nonexistent/file.rcc")));
    ASSERT_TRUE(Resource::load(QString::fromStdString(wkt::buildEtcDir() + "/widgetkit-demo.rcc")));
    for (int i = 0; i < Resource::COUNT; ++i) {
        QPixmap* image = Resource::getPixmap(i);
        ASSERT_NE(image, nullptr) << i;
        EXPECT_FALSE(image->isNull()) << Resource::path(i);
        EXPECT_EQ(Resource::getPixmap(i), image) << "the same object again";
    }
    EXPECT_STREQ(Resource::path(0), ":/tb_log.png");
    EXPECT_STREQ(Resource::path(81), ":/update50-success.png");
    EXPECT_EQ(Resource::getPixmap(1)->size(), QSize(16, 16)) << "tb_log_16";
    EXPECT_EQ(Resource::getPixmap(76)->size(), QSize(50, 50)) << "update50-1";
    for (int outside : {-1, 82, 1000}) EXPECT_EQ(Resource::getPixmap(outside), nullptr) << outside;
}

}  // namespace
