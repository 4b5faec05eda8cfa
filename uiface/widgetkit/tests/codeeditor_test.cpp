// The code editor: declared encodings (detection table, expat for XML declarations),
// viewing in another encoding, saving in the declared one, the declaration watch, file
// errors, and a save that fails part-way leaving the old file.
#include <QSignalSpy>
#include <QTextCodec>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <widgetkit/ecodeeditor.h>

#include <string>

#include "ini.h"
#include "kt/support.h"
#include "wktest.h"

namespace {

TEST(CodeEditor, DetectionTable) {
    wkt::app();
    const struct {
        std::string bytes;
        const char* encoding;
        int header;
    } cases[] = {
        {"\n\n# -*- mode: conf -*- encoding: KOI8-R\nrest", "KOI8-R", 37},
        {"  \t# encoding:KOI8-R", "KOI8-R", 17},
        {"# encoding:   cp866   trailing", "cp866", 30},
        {"# encoding: ", "Windows-1251", 12},                    // no name
        {"#!/bin/sh\n# encoding: KOI8-R\n", "Windows-1251", 9},  // only the first line counts
        {"# Encoding: KOI8-R", "Windows-1251", 18},              // case-sensitive
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>", "UTF-8", 38},
        {"<?xml version=\"1.0\" encoding=\"UTF-8?>\n\"", "Windows-1251", 37},  // no closing quote on the line
        {"<?xml version=\"1.0\" encoding=\"\"?>", "", 33},                     // a quote: the empty name stands
        {"<?xmlversion=\"1.0\" encoding=\"UTF-8\"?>", "Windows-1251", 37},
        {"<?xml version='1.0' encoding='UTF-8'?>", "Windows-1251", 38},
        {std::string("# encoding: KOI8-R\0 hidden", 26), "KOI8-R", 18},
        {"# encoding: имя", "имя", 18},
        {"plain text", "Windows-1251", 10},
        {" \t\r\n", "Windows-1251", 0},
        {"", "Windows-1251", 0},
    };
    for (const auto& c : cases) {
        int header = -1;
        EXPECT_EQ(ECodeEditor::detectEncoding(c.bytes.data(), static_cast<int>(c.bytes.size()), &header),
                  QString::fromUtf8(c.encoding))
            << c.bytes;
        EXPECT_EQ(header, c.header) << c.bytes;
    }
    EXPECT_EQ(ECodeEditor::detectEncoding(nullptr, 5, nullptr), "Windows-1251");
}

TEST(CodeEditor, XmlDeclarationsNameWhatExpatReads) {
    WKT_REQUIRE_PYTHON3();
    wkt::app();
    const char* const declarations[] = {
        "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><a/>",
        "<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\"?><a/>",
        "<?xml version='1.0' encoding=\"utf-8\"?><a/>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-5\"?>\n<a/>",
        "<?xml version=\"1.0\" encoding=\"X-NO-SUCH-CODEC\"?><a/>",
    };
    const char script[] =
        "import sys, xml.parsers.expat\n"
        "p = xml.parsers.expat.ParserCreate()\n"
        "p.XmlDeclHandler = lambda v, e, s: print(e)\n"
        "try:\n    p.Parse(sys.stdin.buffer.read(), True)\n"
        "except Exception:\n    pass\n";
    for (const char* declaration : declarations) {
        kt::CommandResult expat = kt::run({"/usr/bin/python3", "-c", script}, declaration);
        ASSERT_EQ(expat.status, 0);
        const std::string expected = expat.output.substr(0, expat.output.find('\n'));
        EXPECT_EQ(
            ECodeEditor::detectEncoding(declaration, static_cast<int>(strlen(declaration)), nullptr).toStdString(),
            expected);
    }
}

TEST(CodeEditor, ViewingInAnotherEncodingReDecodesTheSameBytes) {
    wkt::app();
    ECodeEditor editor(false);
    const QString text = QStringLiteral("Привет, мир\n");
    const QByteArray bytes = wkt::encoded("Windows-1251", text);
    editor.setText(bytes.constData(), bytes.size());
    EXPECT_EQ(editor.getDeclaredEncoding(), "Windows-1251");
    EXPECT_EQ(editor.toPlainText(), text);
    editor.setEncoding("UTF-8");
    EXPECT_TRUE(editor.isEncodingForced());
    EXPECT_EQ(editor.getDisplayEncoding(), "UTF-8");
    EXPECT_EQ(editor.toPlainText(), QTextCodec::codecForName("UTF-8")->toUnicode(bytes));
    EXPECT_NE(editor.toPlainText(), text);
    editor.setEncoding(QString());
    EXPECT_FALSE(editor.isEncodingForced());
    EXPECT_EQ(editor.toPlainText(), text) << "from the bytes that were loaded";
    EXPECT_FALSE(editor.isModified());

    // A name without a codec: UTF-8, and the display encoding says so.
    const QByteArray unknown = QByteArrayLiteral("# encoding: X-NO-SUCH-CODEC\n") + QStringLiteral("текст").toUtf8();
    editor.setText(unknown.constData(), unknown.size());
    EXPECT_EQ(editor.getDisplayEncoding(), "Unknown encoding, using UTF-8 to open");
    EXPECT_EQ(editor.toPlainText(), QString::fromUtf8(unknown));
    editor.setEncoding("X-NO-SUCH-CODEC");
    EXPECT_EQ(editor.getDisplayEncoding(), "Unknown encoding, using UTF-8");
    EXPECT_FALSE(editor.isEncodingForced());
    EXPECT_EQ(editor.getTextRef(), unknown);
    EXPECT_EQ(editor.getDisplayEncoding(), "Unknown encoding, using UTF-8 to save");
}

TEST(CodeEditor, EditingTheDeclarationSavesInTheNewEncoding) {
    KT_REQUIRE_PROGRAM("iconv");
    wkt::app();
    ECodeEditor editor(false);
    const QString text = QStringLiteral("# encoding: UTF-8\nСтрока ниже\n");
    editor.setText(text.toUtf8().constData(), text.toUtf8().size());
    QSignalSpy changed(&editor, SIGNAL(saveWithEncodingChanged()));

    QTextCursor below = editor.textCursor();
    below.setPosition(20);
    below.insertText("!");  // below the declaration: nothing
    EXPECT_EQ(changed.count(), 0);
    QTextCursor name = editor.textCursor();
    name.setPosition(12);
    name.setPosition(17, QTextCursor::KeepAnchor);
    ASSERT_EQ(name.selectedText(), "UTF-8");
    name.insertText("Windows-1251");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(editor.getDeclaredEncoding(), "Windows-1251");
    QTextCursor again = editor.textCursor();
    again.setPosition(0);
    again.insertText(" ");  // the same name still: no second signal
    EXPECT_EQ(changed.count(), 1);

    const std::string path = kt::makeTempDir("code") + "/saved.conf";
    ASSERT_TRUE(editor.saveToFile(QString::fromStdString(path)));
    EXPECT_FALSE(editor.isModified());
    const QString expected = QStringLiteral(" # encoding: Windows-1251\nСт!рока ниже\n");
    EXPECT_EQ(QByteArray::fromStdString(kt::readFile(path)), wkt::encoded("Windows-1251", expected));
    kt::CommandResult back = kt::run({"iconv", "-f", "CP1251", "-t", "UTF-8", path});
    EXPECT_EQ(QString::fromStdString(back.output), expected);
}

TEST(CodeEditor, EmptyAndMissingFiles) {
    wkt::app();
    const std::string dir = kt::makeTempDir("code");
    kt::writeFile(dir + "/empty", "");
    ECodeEditor editor(false);
    editor.setText("# encoding: UTF-8\nkept", 22);
    ASSERT_TRUE(editor.loadFromFile(QString::fromStdString(dir + "/empty")));
    EXPECT_TRUE(editor.toPlainText().isEmpty());
    EXPECT_EQ(editor.getDeclaredEncoding(), "Windows-1251");
    EXPECT_TRUE(editor.getTextRef().isEmpty());

    editor.setText("something", 9);
    const std::shared_ptr<QString> shown = wkt::captureMessage();
    EXPECT_FALSE(editor.loadFromFile(QString::fromStdString(dir + "/missing")));
    EXPECT_EQ(*shown, "File loading error");
    EXPECT_TRUE(editor.toPlainText().isEmpty()) << "the editor is left empty";
}

TEST(CodeEditor, SavingFollowsLinksKeepsModeAndAFailedWriteLeavesTheOldFile) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const std::string dir = kt::makeTempDir("code");
    const std::string target = dir + "/target.conf", link = dir + "/link.conf";
    kt::writeFile(target, "old contents\n");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink("target.conf", link.c_str()), 0);

    ECodeEditor editor(false);
    editor.setText(QStringLiteral("# encoding: UTF-8\nnew\n"));
    ASSERT_TRUE(editor.saveToFile(QString::fromStdString(link)));
    EXPECT_EQ(kt::readFile(target), "# encoding: UTF-8\nnew\n");
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link to the rewritten file";
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The disk fills up part-way through the new text.
    editor.setText(QStringLiteral("# encoding: UTF-8\n") + QString(200000, QLatin1Char('x')));
    editor.insertPlainText("!");
    const std::shared_ptr<QString> shown = wkt::captureMessage();
    {
        wkt::FileSizeLimit limit(64 * 1024);
        EXPECT_FALSE(editor.saveToFile(QString::fromStdString(link)));
    }
    EXPECT_EQ(*shown, "File saving error");
    EXPECT_EQ(kt::readFile(target), "# encoding: UTF-8\nnew\n") << "the old file is as it was";
    EXPECT_EQ(wkt::directoryNames(dir), (std::vector<std::string>{"link.conf", "target.conf"})) << "no temporary left";
    EXPECT_TRUE(editor.isModified());
}

}  // namespace
