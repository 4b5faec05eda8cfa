// The library's text editor widget: a QPlainTextEdit with a line-number gutter, a
// highlighted current line, searching through the find dialog (asking whether to restart
// from the other end), go to line, and optional F3 / Ctrl+F / Ctrl+G shortcuts. Its find
// dialog's object name and settings group are "EPlainTextEdit".
#pragma once

#include <QPlainTextEdit>
#include <QWidget>

#include "widgetkit/efind.h"

class EPlainTextEdit;

// The gutter: painted by its editor, as wide as the editor says.
class LineNumberArea : public QWidget {
    Q_OBJECT
public:
    explicit LineNumberArea(EPlainTextEdit* editor);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    EPlainTextEdit* editor;
};

class EPlainTextEdit : public QPlainTextEdit, public EFindOwner {
    Q_OBJECT
public:
    // Without a parent; withShortcuts adds window-wide F3 (find next), Ctrl+F (find) and
    // Ctrl+G (go to line). The find dialog (match case, whole word, direction) is made at once.
    explicit EPlainTextEdit(bool withShortcuts);

    // Replaces the whole text (one trailing U+0000 dropped); the document ends not modified.
    void setText(const QString& text);
    bool isModified() const;
    // Two thirds of the primary screen.
    QSize sizeHint() const override;

    // One search with the find dialog's options; at the end of the document asks whether
    // to go on from the other end; "Text not found" when there is nothing.
    bool find() override;

    // Decimal digits of the block count (at least 1) times the width of "9", plus 3.
    int lineNumberAreaWidth() const;
    void lineNumberAreaPaintEvent(QPaintEvent* event);

public slots:
    void updateLineNumberAreaWidth(int blockCount);
    void highlightCurrentLine();
    void findFirst();
    void findNext();
    // Asks for a line number (1 to the number of lines) and selects that line.
    void goToLine();

protected:
    void resizeEvent(QResizeEvent* event) override;
    // A change of the read-only state redraws the current-line band.
    void changeEvent(QEvent* event) override;

private slots:
    void updateLineNumberArea(const QRect& rect, int dy);

private:
    LineNumberArea* lineNumberArea;
    int hintWidth;
    int hintHeight;
};
