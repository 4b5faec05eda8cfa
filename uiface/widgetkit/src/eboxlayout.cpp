// Box layouts.
#include "widgetkit/eboxlayout.h"

#include <QWidget>

EBoxLayout::EBoxLayout(Direction direction, QWidget* parent, int spacing, int margin)
    : EBoxLayout(direction, parent, spacing, margin, margin, margin, margin) {}

EBoxLayout::EBoxLayout(Direction direction, QWidget* parent, int spacing, int left, int top, int right, int bottom)
    : QBoxLayout(direction, parent) {
    setSpacing(spacing);
    setContentsMargins(left, top, right, bottom);
}

void EBoxLayout::clear() { clear(this); }

void EBoxLayout::clear(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QLayout* nested = item->layout()) clear(nested);
        QWidget* widget = item->widget();
        delete item;
        delete widget;
    }
}

EHBoxLayout::EHBoxLayout(QWidget* parent, int spacing, int margin) : EBoxLayout(LeftToRight, parent, spacing, margin) {}

EVBoxLayout::EVBoxLayout(QWidget* parent, int spacing, int margin) : EBoxLayout(TopToBottom, parent, spacing, margin) {}

EVRootBoxLayout::EVRootBoxLayout(QWidget* parent) : EBoxLayout(TopToBottom, parent, 8, 8) {}

EVGroupBoxLayout::EVGroupBoxLayout(QWidget* parent) : EBoxLayout(TopToBottom, parent, 8, 8, 4, 8, 8) {}
