// Box layouts with the library's spacing and margins: the general form, a left-to-right
// row, a top-to-bottom column, the root layout of a dialog and the layout of a group box.
#pragma once

#include <QBoxLayout>

class EBoxLayout : public QBoxLayout {
    Q_OBJECT
public:
    // Installed on parent when one is given; margin applies to all four sides.
    EBoxLayout(Direction direction, QWidget* parent, int spacing, int margin);
    EBoxLayout(Direction direction, QWidget* parent, int spacing, int left, int top, int right, int bottom);

    // Takes every item out and deletes it; a nested layout is emptied the same way first,
    // and an item's widget is deleted after the item.
    void clear();
    // The same on any layout.
    static void clear(QLayout* layout);
};

// Left to right.
class EHBoxLayout : public EBoxLayout {
    Q_OBJECT
public:
    EHBoxLayout(QWidget* parent, int spacing, int margin);
};

// Top to bottom, spacing and margin chosen by the creator.
class EVBoxLayout : public EBoxLayout {
    Q_OBJECT
public:
    EVBoxLayout(QWidget* parent, int spacing, int margin);
};

// The root layout of a dialog: top to bottom, spacing 8, margins 8.
class EVRootBoxLayout : public EBoxLayout {
    Q_OBJECT
public:
    explicit EVRootBoxLayout(QWidget* parent);
};

// The default layout of a group box: top to bottom, spacing 8, margins 8, 4, 8, 8.
class EVGroupBoxLayout : public EBoxLayout {
    Q_OBJECT
public:
    explicit EVGroupBoxLayout(QWidget* parent);
};
