// Splitter with remembered sizes.
#include "widgetkit/esplitter.h"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>

#include "widgetkit/esettings.h"

ESplitter::ESplitter(QWidget* parent) : QSplitter(parent) {}

ESplitter::ESplitter(Qt::Orientation orientation, QWidget* parent) : QSplitter(orientation, parent) {}

void ESplitter::saveState(QSettings& settings, const char* key) {
    // Not hidden itself: the current sizes, also while a hidden window or tab holds it.
    const QList<int> list = !isHidden() ? sizes() : savedSizes;
    if (!list.isEmpty()) ESettings::setList(key, list, settings);
}

void ESplitter::loadState(QSettings& settings, const char* key) {
    QList<int> list;
    ESettings::getList(key, list, settings);
    if (list.size() >= 2) setSizes(list);
}

void ESplitter::setVisible(bool visible) {
    if (!visible && !isHidden()) savedSizes = sizes();
    QSplitter::setVisible(visible);
}

QSplitterHandle* ESplitter::createHandle() { return new ESplitterHandle(orientation(), this); }

ESplitterHandle::ESplitterHandle(Qt::Orientation orientation, QSplitter* parent)
    : QSplitterHandle(orientation, parent) {}

void ESplitterHandle::paintEvent(QPaintEvent* event) {
    const int w = width(), h = height();
    // Across the handle: left to right for side-by-side panes, top to bottom otherwise.
    QLinearGradient gradient = orientation() == Qt::Horizontal ? QLinearGradient(0, h / 2, w - 1, h / 2)
                                                               : QLinearGradient(w / 2, 0, w / 2, h - 1);
    gradient.setColorAt(0, palette().color(QPalette::Light));
    gradient.setColorAt(1, palette().color(QPalette::Dark));
    QPainter painter(this);
    painter.fillRect(event->rect(), QBrush(gradient));
}
