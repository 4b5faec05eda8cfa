// The policy text dialog and the text editor window: titles, saving with and without a
// file name, the close question, opening over unsaved changes, the shared filter, the
// menus the caller asks for, the Encoding menu and the save caption.
#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTextCodec>
#include <gtest/gtest.h>
#include <widgetkit/ecodeeditor.h>
#include <widgetkit/elspdialog.h>
#include <widgetkit/elsptextedit.h>
#include <widgetkit/etexteditor.h>

#include <filesystem>
#include <string>

#include "kt/support.h"
#include "wktest.h"

namespace {

using Button = QMessageBox::StandardButton;

// A canonical temporary directory (titles show canonical paths).
std::string directory(const char* tag) {
    return QDir(QString::fromStdString(kt::makeTempDir(tag))).canonicalPath().toStdString();
}

// The next file dialog: its title and filter are kept; it is accepted with name (or with
// the filter chosen first), or cancelled for an empty name.
struct FileAnswer {
    QString title, filter;
};
std::shared_ptr<FileAnswer> answerFile(const QString& name, const QString& chooseFilter = QString()) {
    auto seen = std::make_shared<FileAnswer>();
    wkt::onModal<QFileDialog>([seen, name, chooseFilter](QFileDialog* dialog) {
        seen->title = dialog->windowTitle();
        seen->filter = dialog->selectedNameFilter();
        if (!chooseFilter.isEmpty()) dialog->selectNameFilter(chooseFilter);
        if (name.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(name);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    return seen;
}

QStringList entries(QMenu* menu) {
    QStringList texts;
    for (QAction* action : menu->actions()) texts << action->text();
    return texts;
}

void edit(ELSPDialog& dialog) { dialog.getEditor()->insertPlainText("edit "); }

TEST(PolicyDialog, TitlesAndSaveAs) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const std::string dir = directory("lsp");
    ELSPDialog dialog(nullptr, "Policy", nullptr);
    EXPECT_EQ(dialog.windowTitle(), "Policy");
    edit(dialog);
    EXPECT_EQ(dialog.windowTitle(), "Policy*");

    // Save without a name asks for one; cancelled, nothing is saved.
    auto cancelled = answerFile(QString());
    EXPECT_FALSE(dialog.doSave());
    EXPECT_EQ(cancelled->title, "Save to file...");
    EXPECT_TRUE(wkt::directoryNames(dir).empty());
    EXPECT_EQ(dialog.windowTitle(), "Policy*");

    const std::string file = dir + "/policy.txt";
    answerFile(QString::fromStdString(file));
    EXPECT_TRUE(dialog.doSave());
    EXPECT_EQ(dialog.windowTitle(), QString::fromStdString("Policy - " + file));
    EXPECT_EQ(kt::readFile(file), "edit ");
    EXPECT_EQ(dialog.getMenuBar()->actions().size(), 2);
    EXPECT_EQ(entries(dialog.getMenuBar()->actions()[0]->menu()), QStringList({"Open...", "Save", "Save as..."}));
    EXPECT_EQ(entries(dialog.getMenuBar()->actions()[1]->menu()),
              QStringList({"Find...", "Find Next", "Go to Line..."}));
}

TEST(PolicyDialog, TheCloseQuestion) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const std::string dir = directory("lsp");
    const std::string file = dir + "/sub/policy.txt";
    std::filesystem::create_directories(dir + "/sub");
    kt::writeFile(file, "old\n");

    ELSPDialog dialog(nullptr, "Policy", nullptr);
    ASSERT_TRUE(dialog.openFile(QString::fromStdString(file)));
    dialog.show();
    edit(dialog);
    auto cancel = wkt::answerInTurn({QMessageBox::Cancel});
    EXPECT_FALSE(dialog.close());
    ASSERT_EQ(cancel->size(), 1u);
    EXPECT_EQ((*cancel)[0], "File was modified. Do you want save it?");
    EXPECT_TRUE(dialog.isVisible()) << "Cancel keeps it open";

    // Yes with a save that fails: still open, the file as it was.
    std::filesystem::remove_all(dir + "/sub");
    auto failing = wkt::answerInTurn({QMessageBox::Yes, QMessageBox::Ok});
    EXPECT_FALSE(dialog.close());
    ASSERT_EQ(failing->size(), 2u);
    EXPECT_TRUE((*failing)[1].startsWith("Could not write the file")) << (*failing)[1].toStdString();
    EXPECT_TRUE(dialog.isVisible());

    auto no = wkt::answerInTurn({QMessageBox::No});
    EXPECT_TRUE(dialog.close());
    EXPECT_FALSE(dialog.isVisible()) << "No closes without saving";
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(PolicyDialog, OpenOverChangesAsksFirstAndTheFilterIsShared) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const std::string dir = directory("lsp");
    kt::writeFile(dir + "/a.txt", "first\n");
    kt::writeFile(dir + "/b.cfg", "second\n");
    ELSPDialog one(nullptr, "One", nullptr);
    ASSERT_TRUE(one.openFile(QString::fromStdString(dir + "/a.txt")));
    edit(one);
    const QString text = one.getEditor()->toPlainText();
    auto cancel = wkt::answerInTurn({QMessageBox::Cancel});
    EXPECT_FALSE(one.doOpen());
    EXPECT_EQ(cancel->size(), 1u) << "the save question comes first";
    EXPECT_EQ(one.getEditor()->toPlainText(), text);
    EXPECT_EQ(one.getFileName(), QString::fromStdString(dir + "/a.txt"));

    ELSPDialog two(nullptr, "Two", nullptr);
    auto first = answerFile(QString::fromStdString(dir + "/b.cfg"), "All Files (*)");
    ASSERT_TRUE(two.doOpen());
    EXPECT_EQ(first->filter, "Text Files (*.txt)");
    EXPECT_EQ(two.getEditor()->toPlainText(), "second\n");
    ELSPDialog three(nullptr, "Three", nullptr);
    auto next = answerFile(QString());
    EXPECT_FALSE(three.doOpen());
    EXPECT_EQ(next->filter, "All Files (*)") << "the last filter is offered in every window";
}

TEST(TextEditor, MenusTheCallerAsksFor) {
    WKT_IN_OWN_HOME();
    wkt::app();
    ETextEditor none(nullptr, "Editor", 0);
    EXPECT_TRUE(none.getMenuBar()->actions().isEmpty());
    ETextEditor save(nullptr, "Editor", ETextEditor::MenuSave);
    ASSERT_EQ(save.getMenuBar()->actions().size(), 1);
    EXPECT_EQ(save.getMenuBar()->actions()[0]->text(), "File");
    EXPECT_EQ(entries(save.getMenuBar()->actions()[0]->menu()), QStringList({"Save", "Save as..."}));
    ETextEditor all(nullptr, "Editor", 15);
    QStringList titles;
    for (QAction* menu : all.getMenuBar()->actions()) titles << menu->text();
    EXPECT_EQ(titles, QStringList({"File", "View", "Encoding"}));
    EXPECT_EQ(entries(all.getEncodingMenu()), QStringList({"Auto", "Windows-1251", "UTF-8"}));
    EXPECT_TRUE(all.getEncodingMenu()->actions()[0]->isChecked());
}

TEST(TextEditor, TitlesEncodingMenuAndSaving) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const std::string dir = directory("text");
    ETextEditor editor(nullptr, "Editor", 15);
    const QByteArray koi =
        QTextCodec::codecForName("KOI8-R")->fromUnicode(QStringLiteral("# encoding: KOI8-R\nтекст\n"));
    editor.setPlainText(koi.constData(), static_cast<unsigned int>(koi.size()));
    EXPECT_EQ(editor.getEditor()->toPlainText(), QStringLiteral("# encoding: KOI8-R\nтекст\n"));
    EXPECT_TRUE(editor.getEncodingMenu()->isEnabled());

    // Viewed in another encoding: the save caption names the one the text is saved in.
    editor.getEncodingMenu()->actions()[2]->trigger();
    EXPECT_EQ(editor.getEditor()->getDisplayEncoding(), "UTF-8");
    auto caption = answerFile(QString());
    EXPECT_FALSE(editor.doSaveAs());
    EXPECT_EQ(caption->title, "Save to file... [KOI8-R]");
    editor.getEncodingMenu()->actions()[0]->trigger();
    EXPECT_EQ(editor.getEditor()->toPlainText(), QStringLiteral("# encoding: KOI8-R\nтекст\n"));

    editor.getEditor()->moveCursor(QTextCursor::End);
    editor.getEditor()->insertPlainText("x");
    EXPECT_EQ(editor.windowTitle(), "Editor*");
    EXPECT_FALSE(editor.getEncodingMenu()->isEnabled()) << "no other encoding while modified";
    auto cancelled = answerFile(QString());
    EXPECT_FALSE(editor.doSave()) << "no file name: save as, cancelled";
    EXPECT_EQ(editor.windowTitle(), "Editor*");
    const std::string file = dir + "/a.txt";
    answerFile(QString::fromStdString(file));
    EXPECT_TRUE(editor.doSave());
    EXPECT_EQ(editor.windowTitle(), QString::fromStdString("Editor - " + file));
    EXPECT_TRUE(editor.getEncodingMenu()->isEnabled());
    EXPECT_TRUE(editor.getEncodingMenu()->actions()[0]->isChecked());
    EXPECT_EQ(QByteArray::fromStdString(kt::readFile(file)),
              QTextCodec::codecForName("KOI8-R")->fromUnicode(QStringLiteral("# encoding: KOI8-R\nтекст\nx")));

    // A declared name without a codec: the caption says UTF-8 will be used.
    const QByteArray unknown("# encoding: X-NO-SUCH-CODEC\ntext\n");
    editor.setPlainText(unknown.constData(), static_cast<unsigned int>(unknown.size()));
    auto warned = answerFile(QString());
    EXPECT_FALSE(editor.doSaveAs());
    EXPECT_EQ(warned->title, "Save to file... [Unknown encoding: X-NO-SUCH-CODEC, UTF-8 will be used]");
}

TEST(TextEditor, AFailedLoadLeavesTheBaseTitleAndAnEmptyEditor) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const std::string dir = directory("text");
    kt::writeFile(dir + "/a.txt", "first file\n");
    ETextEditor editor(nullptr, "Editor", 15);
    ASSERT_TRUE(editor.openFile(QString::fromStdString(dir + "/a.txt")));
    EXPECT_EQ(editor.windowTitle(), QString::fromStdString("Editor - " + dir + "/a.txt"));
    auto error = wkt::captureMessage();
    EXPECT_FALSE(editor.openFile(QString::fromStdString(dir + "/missing.txt")));
    EXPECT_EQ(*error, "File loading error");
    EXPECT_EQ(editor.windowTitle(), "Editor");
    EXPECT_TRUE(editor.getEditor()->toPlainText().isEmpty());
    EXPECT_TRUE(editor.getFileName().isEmpty()) << "a save must not write the empty text over a.txt";
    editor.getEditor()->insertPlainText("new");
    auto asked = answerFile(QString());
    EXPECT_FALSE(editor.doSave());
    EXPECT_EQ(asked->title, "Save to file...");
    EXPECT_EQ(kt::readFile(dir + "/a.txt"), "first file\n");
}

TEST(TextEditor, TheCloseQuestion) {
    WKT_IN_OWN_HOME();
    wkt::app();
    ETextEditor editor(nullptr, "Editor", 15);
    editor.show();
    editor.getEditor()->insertPlainText("unsaved");
    auto cancel = wkt::answerInTurn({QMessageBox::Cancel});
    EXPECT_FALSE(editor.close());
    EXPECT_EQ(cancel->size(), 1u);
    EXPECT_TRUE(editor.isVisible());
    // Yes, then the file dialog cancelled: still open.
    auto yes = wkt::answerInTurn({QMessageBox::Yes});
    answerFile(QString());
    EXPECT_FALSE(editor.close());
    EXPECT_TRUE(editor.isVisible());
    auto no = wkt::answerInTurn({QMessageBox::No});
    EXPECT_TRUE(editor.close());
    EXPECT_FALSE(editor.isVisible());
}

}  // namespace
