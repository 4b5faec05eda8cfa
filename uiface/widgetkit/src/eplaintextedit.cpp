// Plain-text editor with line numbers.
#include "widgetkit/eplaintextedit.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <QTextBlock>
#include <algorithm>

#include "widgetkit/eintdialog.h"
#include "widgetkit/emessage.h"
#include "widgetkit/guitexts.h"

LineNumberArea::LineNumberArea(EPlainTextEdit* owner) : QWidget(owner), editor(owner) {}

QSize LineNumberArea::sizeHint() const { return QSize(editor->lineNumberAreaWidth(), 0); }

void LineNumberArea::paintEvent(QPaintEvent* event) { editor->lineNumberAreaPaintEvent(event); }

EPlainTextEdit::EPlainTextEdit(bool withShortcuts) : QPlainTextEdit(nullptr), EFindOwner("EPlainTextEdit") {
    const QRect screen =
        QGuiApplication::primaryScreen() != nullptr ? QGuiApplication::primaryScreen()->geometry() : QRect();
    hintWidth = screen.width() * 2 / 3;
    hintHeight = screen.height() * 2 / 3;
    lineNumberArea = new LineNumberArea(this);
    connect(this, SIGNAL(blockCountChanged(int)), this, SLOT(updateLineNumberAreaWidth(int)));
    connect(this, SIGNAL(updateRequest(QRect, int)), this, SLOT(updateLineNumberArea(QRect, int)));
    connect(this, SIGNAL(cursorPositionChanged()), this, SLOT(highlightCurrentLine()));
    updateLineNumberAreaWidth(0);
    highlightCurrentLine();
    if (withShortcuts) {
        const struct {
            QKeySequence key;
            const char* slot;
        } shortcuts[] = {
            {QKeySequence(Qt::Key_F3), SLOT(findNext())},
            {QKeySequence(Qt::CTRL + Qt::Key_F), SLOT(findFirst())},
            {QKeySequence(Qt::CTRL + Qt::Key_G), SLOT(goToLine())},
        };
        for (const auto& shortcut : shortcuts)
            connect(new QShortcut(shortcut.key, this), SIGNAL(activated()), this, shortcut.slot);
    }
    makeFindDialog(this, EFind::MatchCase | EFind::WholeWord | EFind::Direction, nullptr);
}

void EPlainTextEdit::setText(const QString& text) {
    if (!text.isEmpty() && text.at(text.size() - 1) == QChar(0)) {
        setPlainText(text.left(text.size() - 1));
    } else {
        setPlainText(text);
        // Listeners of the modification state see both directions for an emptied text.
        if (text.isEmpty()) document()->setModified(true);
    }
    document()->setModified(false);
}

bool EPlainTextEdit::isModified() const { return document()->isModified(); }

QSize EPlainTextEdit::sizeHint() const { return QSize(hintWidth, hintHeight); }

bool EPlainTextEdit::find() {
    const bool down = findDialog->getDirection() >= 0;
    QTextDocument::FindFlags flags;
    if (!down) flags |= QTextDocument::FindBackward;
    if (findDialog->getCaseSensitive()) flags |= QTextDocument::FindCaseSensitively;
    if (findDialog->getWholeWord()) flags |= QTextDocument::FindWholeWords;
    const QString text = findDialog->getText();
    const QTextCursor started = textCursor();
    if (QPlainTextEdit::find(text, flags)) return true;
    const bool fromTheEnd = down ? started.atStart() : started.atEnd();
    if (!fromTheEnd) {
        if (!EMessage::warn(this,
                            down ? LCQT__Text_not_found_below_this_point : LCQT__Text_not_found_above_this_point)) {
            if (findDialog->isVisible()) findDialog->hide();
            return false;
        }
        moveCursor(down ? QTextCursor::Start : QTextCursor::End);
    }
    if (QPlainTextEdit::find(text, flags)) return true;
    EMessage::erro(this, LCQT__Text_not_found);
    return false;
}

void EPlainTextEdit::findFirst() { findDialog->findFirst(); }

void EPlainTextEdit::findNext() { findDialog->findNext(); }

void EPlainTextEdit::goToLine() {
    const QString text = toPlainText();
    const int position = textCursor().position();
    const int before = std::min(position, text.size());
    int line = static_cast<int>(std::count(text.begin(), text.begin() + before, QLatin1Char('\n'))) + 1;
    const int lines = text.count(QLatin1Char('\n')) + 1;
    EIntDialog dialog(this, LCQT__Go_to_Line, LCQT__Specify_line_number_from_1, 1, lines, line);
    if (dialog.exec() != QDialog::Accepted) return;
    int start = 0;
    for (int feeds = 1; feeds < line; ++feeds) start = text.indexOf(QLatin1Char('\n'), start) + 1;
    QTextCursor cursor = textCursor();
    cursor.setPosition(start);
    cursor.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    ensureCursorVisible();
}

int EPlainTextEdit::lineNumberAreaWidth() const {
    int digits = 1;
    for (int count = std::max(1, blockCount()); count >= 10; count /= 10) ++digits;
    return digits * fontMetrics().horizontalAdvance(QLatin1Char('9')) + 3;
}

void EPlainTextEdit::updateLineNumberAreaWidth(int) { setViewportMargins(lineNumberAreaWidth(), 0, 0, 0); }

void EPlainTextEdit::updateLineNumberArea(const QRect& rect, int dy) {
    if (dy != 0)
        lineNumberArea->scroll(0, dy);
    else
        lineNumberArea->update(0, rect.y(), lineNumberArea->width(), rect.height());
    if (rect.contains(viewport()->rect())) updateLineNumberAreaWidth(0);
}

void EPlainTextEdit::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    const QRect contents = contentsRect();
    lineNumberArea->setGeometry(QRect(contents.left(), contents.top(), lineNumberAreaWidth(), contents.height()));
}

void EPlainTextEdit::changeEvent(QEvent* event) {
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::ReadOnlyChange) highlightCurrentLine();
}

void EPlainTextEdit::highlightCurrentLine() {
    QList<QTextEdit::ExtraSelection> selections;
    if (!isReadOnly()) {
        QTextEdit::ExtraSelection band;
        band.format.setBackground(QColor(Qt::yellow).lighter(160));
        band.format.setProperty(QTextFormat::FullWidthSelection, true);
        band.cursor = textCursor();
        band.cursor.clearSelection();
        selections.append(band);
    }
    setExtraSelections(selections);
}

void EPlainTextEdit::lineNumberAreaPaintEvent(QPaintEvent* event) {
    QPainter painter(lineNumberArea);
    painter.fillRect(event->rect(), Qt::lightGray);
    QTextBlock block = firstVisibleBlock();
    int number = block.blockNumber();
    int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
    int bottom = top + qRound(blockBoundingRect(block).height());
    while (block.isValid() && top <= event->rect().bottom()) {
        if (block.isVisible() && bottom >= event->rect().top()) {
            painter.setPen(Qt::black);
            painter.drawText(-1, top, lineNumberArea->width(), fontMetrics().height(), Qt::AlignRight,
                             QString::number(number + 1));
        }
        block = block.next();
        top = bottom;
        bottom = top + qRound(blockBoundingRect(block).height());
        ++number;
    }
}
