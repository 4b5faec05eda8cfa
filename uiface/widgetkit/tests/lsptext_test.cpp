// The policy text editor: its declaration rule, decoding and encoding, a declaration
// edited before saving, the file size limit, and a save that fails part-way.
#include <QTextCodec>
#include <gtest/gtest.h>
#include <textkit/bag.h>
#include <unistd.h>
#include <widgetkit/elsptextedit.h>

#include <fstream>
#include <string>

#include "kt/support.h"
#include "wktest.h"

namespace {

TEST(PolicyText, DetectionTable) {
    wkt::app();
    const struct {
        std::string bytes;
        const char* encoding;
    } cases[] = {
        {"# encoding: KOI8-R\npolicy", "KOI8-R"},
        {"#encoding:KOI8-R\npolicy", "KOI8-R"},
        {"# encoding=KOI8-R\npolicy", "KOI8-R"},
        {"#   encoding  :  KOI8-R\n", "KOI8-R"},
        {"#\n\tencoding: cp866\n", "cp866"},  // control bytes before the key word are skipped
        {"# encoding: KOI8-R;rest", "KOI8-R"},
        {"# Encoding: KOI8-R\npolicy", "DEFAULT"},   // the key word is case-sensitive
        {"# policy encoding: KOI8-R\n", "DEFAULT"},  // only the first word counts
        {"# encoding:\n\n\n\n", "DEFAULT"},          // nothing after it
        {"#encoding", "DEFAULT"},                    // under 10 bytes
        {"<?xml version=\"1.0\" encoding=\"KOI8-R\"?><a/>", "KOI8-R"},
        {"<?xml version='1.0' encoding='KOI8-R'?><a/>", "DEFAULT"},      // single quotes
        {"<?xml version=\"1.0\"?><a encoding=\"KOI8-R\"/>", "DEFAULT"},  // past the ">"
        {"<?xml encoding = \"KOI8-R\" ?>", "KOI8-R"},
        {"plain text without a declaration", "DEFAULT"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ELSPTextEdit::detectEncoding(c.bytes.data(), static_cast<int>(c.bytes.size()), "DEFAULT"), c.encoding)
            << c.bytes;
    EXPECT_EQ(ELSPTextEdit::defaultEncodingForLSP, "Windows-1251");
    EXPECT_EQ(ELSPTextEdit::defaultEncodingForFile, "utf-8");
}

TEST(PolicyText, DecodesAndEncodesByTheDeclarationOrTheDefault) {
    wkt::app();
    ELSPTextEdit editor(false);
    const QString koi = QStringLiteral("# encoding: KOI8-R\nправило 1\n");
    editor.setText(wkt::encoded("KOI8-R", koi), ELSPTextEdit::defaultEncodingForLSP);
    EXPECT_EQ(editor.toPlainText(), koi);
    const QString plain = QStringLiteral("правило без объявления\n");
    Bag bag(wkt::encoded("Windows-1251", plain).constData(), wkt::encoded("Windows-1251", plain).size());
    editor.setText(bag, ELSPTextEdit::defaultEncodingForLSP);
    EXPECT_EQ(editor.toPlainText(), plain);
    QByteArray out;
    editor.getText(out, ELSPTextEdit::defaultEncodingForLSP);
    EXPECT_EQ(out, wkt::encoded("Windows-1251", plain));

    // No codec of the declared name: UTF-8 both ways, without a message.
    const QString unknown = QStringLiteral("# encoding: X-NO-SUCH-CODEC\nтекст\n");
    editor.setText(unknown.toUtf8(), ELSPTextEdit::defaultEncodingForLSP);
    EXPECT_EQ(editor.toPlainText(), unknown);
    editor.getText(out, ELSPTextEdit::defaultEncodingForLSP);
    EXPECT_EQ(out, unknown.toUtf8());
    editor.setText(QByteArray(), ELSPTextEdit::defaultEncodingForLSP);
    EXPECT_TRUE(editor.toPlainText().isEmpty());
    EXPECT_FALSE(editor.isModified());
}

TEST(PolicyText, AnEditedDeclarationSavesInTheNewEncoding) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const std::string path = kt::makeTempDir("lsp") + "/policy.txt";
    const QString text = QStringLiteral("# encoding: utf-8\nправило\n");
    kt::writeFile(path, text.toUtf8().toStdString());
    ELSPTextEdit editor(false);
    ASSERT_TRUE(editor.loadFromFile(QString::fromStdString(path), ELSPTextEdit::defaultEncodingForFile));
    EXPECT_EQ(editor.toPlainText(), text);
    QTextCursor name = editor.textCursor();
    name.setPosition(12);
    name.setPosition(17, QTextCursor::KeepAnchor);
    name.insertText("KOI8-R");
    ASSERT_TRUE(editor.saveToFile(QString::fromStdString(path), ELSPTextEdit::defaultEncodingForFile));
    EXPECT_FALSE(editor.isModified());
    EXPECT_EQ(QByteArray::fromStdString(kt::readFile(path)),
              wkt::encoded("KOI8-R", QStringLiteral("# encoding: KOI8-R\nправило\n")));
}

TEST(PolicyText, TheSizeLimitIsExactly100000000Bytes) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const std::string dir = kt::makeTempDir("lsp");
    // Lines of text, so the editor lays out little of it.
    const auto writeSized = [](const std::string& file, size_t size) {
        std::string line(99, 'a');
        line += '\n';
        std::ofstream out(file, std::ios::binary);
        for (size_t written = 0; written < size; written += line.size())
            out.write(line.data(), static_cast<std::streamsize>(std::min(line.size(), size - written)));
    };
    writeSized(dir + "/limit", 100000000);
    writeSized(dir + "/over", 100000001);
    ELSPTextEdit editor(false);
    ASSERT_TRUE(editor.loadFromFile(QString::fromStdString(dir + "/limit"), ELSPTextEdit::defaultEncodingForFile));
    EXPECT_EQ(editor.document()->characterCount() - 1, 100000000);

    editor.setText(QStringLiteral("kept"));
    editor.insertPlainText("!");
    const std::shared_ptr<QString> shown = wkt::captureMessage();
    EXPECT_FALSE(editor.loadFromFile(QString::fromStdString(dir + "/over"), ELSPTextEdit::defaultEncodingForFile));
    EXPECT_TRUE(shown->startsWith("File is too large")) << shown->toStdString();
    EXPECT_NE(shown->indexOf(QString::fromStdString(dir + "/over")), -1);
    EXPECT_EQ(editor.toPlainText(), "!kept") << "the text stays";
    EXPECT_TRUE(editor.isModified()) << "and its modified flag";
}

TEST(PolicyText, AFailedSaveLeavesTheOldFileAndTheText) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const std::string dir = kt::makeTempDir("lsp");
    const std::string path = dir + "/policy.txt";
    kt::writeFile(path, "old policy\n");
    ELSPTextEdit editor(false);
    editor.setText(QString(300000, QLatin1Char('y')));
    editor.insertPlainText("z");
    const std::shared_ptr<QString> shown = wkt::captureMessage();
    {
        wkt::FileSizeLimit limit(64 * 1024);
        EXPECT_FALSE(editor.saveToFile(QString::fromStdString(path), ELSPTextEdit::defaultEncodingForFile));
    }
    EXPECT_TRUE(shown->startsWith("Could not write the file")) << shown->toStdString();
    EXPECT_EQ(kt::readFile(path), "old policy\n");
    EXPECT_EQ(wkt::directoryNames(dir), std::vector<std::string>{"policy.txt"});
    EXPECT_TRUE(editor.isModified());
    EXPECT_EQ(editor.toPlainText().size(), 300001);
}

}  // namespace
