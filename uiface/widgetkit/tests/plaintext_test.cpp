// The plain-text editor: its gutter, searching with the restart question, setting text,
// go to line, the current-line band and its size hint.
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <widgetkit/ebutton.h>
#include <widgetkit/ebuttonpanel.h>
#include <widgetkit/ecombostate.h>
#include <widgetkit/eintdialog.h>
#include <widgetkit/epairs.h>
#include <widgetkit/eplaintextedit.h>
#include <widgetkit/espinbox.h>

#include <vector>

#include "wktest.h"

namespace {

QString lines(int count) {
    QStringList out;
    for (int i = 1; i <= count; ++i) out << QString::number(i);
    return out.join('\n');
}

TEST(PlainText, TheTenthLineWidensTheGutterByOneDigit) {
    wkt::app();
    EPlainTextEdit editor(false);
    editor.setText(lines(9));
    const int nine = editor.fontMetrics().horizontalAdvance(QLatin1Char('9'));
    EXPECT_EQ(editor.lineNumberAreaWidth(), nine + 3);
    LineNumberArea* gutter = editor.findChild<LineNumberArea*>();
    ASSERT_NE(gutter, nullptr);
    editor.resize(300, 200);
    editor.show();
    const int textLeft = editor.viewport()->x();
    EXPECT_EQ(gutter->sizeHint().width(), nine + 3);
    editor.appendPlainText("10");
    EXPECT_EQ(editor.lineNumberAreaWidth(), 2 * nine + 3);
    EXPECT_EQ(gutter->sizeHint().width(), 2 * nine + 3);
    EXPECT_EQ(editor.viewport()->x() - textLeft, nine) << "the text moves right by one digit";
    EPlainTextEdit empty(false);
    EXPECT_EQ(empty.lineNumberAreaWidth(), nine + 3) << "at least one digit";
}

// The messages shown, in order, each answered with the button given.
struct Answers {
    std::vector<std::pair<QString, QString>> shown;  // title, text
    void expect(QMessageBox::StandardButton button) {
        wkt::onMessageBox([this, button](QMessageBox* box) {
            shown.emplace_back(box->windowTitle(), box->text());
            box->button(button)->click();
        });
    }
};

TEST(PlainText, SearchingPastTheEndAsksWhetherToRestart) {
    WKT_IN_OWN_HOME();
    wkt::app();
    EPlainTextEdit editor(false);
    editor.setText("alpha\nbeta\ngamma");
    editor.findDialog->comboBox()->setEditText("alpha");
    editor.findDialog->show();
    QTextCursor cursor = editor.textCursor();
    cursor.setPosition(8);  // inside "beta": alpha only lies above
    editor.setTextCursor(cursor);

    Answers cancel;
    cancel.expect(QMessageBox::Cancel);
    EXPECT_FALSE(editor.find());
    ASSERT_EQ(cancel.shown.size(), 1u);
    EXPECT_EQ(cancel.shown[0].second,
              "Text not found below this point.\nDo you want restart search from begin of document?");
    EXPECT_FALSE(editor.findDialog->isVisible()) << "Cancel hides the find dialog";
    EXPECT_EQ(editor.textCursor().position(), 8) << "and leaves the cursor";

    Answers ok;
    ok.expect(QMessageBox::Ok);
    EXPECT_TRUE(editor.find());
    EXPECT_EQ(ok.shown.size(), 1u);
    EXPECT_EQ(editor.textCursor().selectedText(), "alpha");

    // From the very start there is nothing to restart: only "Text not found".
    editor.moveCursor(QTextCursor::Start);
    editor.findDialog->comboBox()->setEditText("zeta");
    Answers absent;
    absent.expect(QMessageBox::Ok);
    EXPECT_FALSE(editor.find());
    ASSERT_EQ(absent.shown.size(), 1u);
    EXPECT_EQ(absent.shown[0], std::make_pair(QString("Error"), QString("Text not found")));
}

TEST(PlainText, SetTextDropsATrailingNulAndEndsNotModified) {
    wkt::app();
    EPlainTextEdit editor(false);
    editor.setText(QStringLiteral("abc") + QChar(0));
    EXPECT_EQ(editor.toPlainText(), "abc");
    EXPECT_FALSE(editor.isModified());
    editor.insertPlainText("x");
    EXPECT_TRUE(editor.isModified());
    QSignalSpy changes(editor.document(), SIGNAL(modificationChanged(bool)));
    editor.setText(QString());
    EXPECT_TRUE(editor.toPlainText().isEmpty());
    EXPECT_FALSE(editor.isModified());
    editor.setText(QString());
    // The second empty text still tells listeners both ways.
    ASSERT_GE(changes.count(), 3);
    EXPECT_TRUE(changes[changes.count() - 2][0].toBool());
    EXPECT_FALSE(changes.last()[0].toBool());
}

TEST(PlainText, GoToLineOffersTheLinesThereAre) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const struct {
        const char* text;
        int maximum;  // lines offered
        int chosen;
        int position;  // of the cursor afterwards (selection start)
        const char* selected;
    } cases[] = {
        {"single line", 1, 1, 0, "single line"},
        {"a\nbb\n", 3, 3, 5, ""},  // the empty last line after the final line feed
        {"a\nbb\nccc", 3, 2, 2, "bb"},
    };
    for (const auto& c : cases) {
        EPlainTextEdit editor(false);
        editor.setText(c.text);
        int offered = -1;
        wkt::onModal<EIntDialog>([&](EIntDialog* dialog) {
            ESpinBox* box = dialog->getPair()->getSpinBox();
            offered = box->maximum();
            EXPECT_EQ(box->minimum(), 1);
            EXPECT_EQ(dialog->windowTitle(), "Go to Line...");
            box->setValue(c.chosen);
            dialog->findChild<EButtonPanel*>()->okButton->click();
        });
        editor.goToLine();
        EXPECT_EQ(offered, c.maximum) << c.text;
        EXPECT_EQ(editor.textCursor().selectionStart(), c.position) << c.text;
        EXPECT_EQ(editor.textCursor().selectedText(), c.selected) << c.text;
    }
}

TEST(PlainText, AReadOnlyEditorShowsNoBandAndTheHintIsTwoThirdsOfTheScreen) {
    wkt::app();
    EPlainTextEdit editor(true);
    EXPECT_EQ(editor.extraSelections().size(), 1);
    EXPECT_EQ(editor.extraSelections()[0].format.background().color(), QColor(Qt::yellow).lighter(160));
    editor.setReadOnly(true);
    EXPECT_TRUE(editor.extraSelections().isEmpty());
    editor.setReadOnly(false);
    EXPECT_EQ(editor.extraSelections().size(), 1);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(editor.sizeHint(), QSize(screen.width() * 2 / 3, screen.height() * 2 / 3));
    EXPECT_EQ(editor.findDialog->objectName(), "EPlainTextEdit");
}

}  // namespace
