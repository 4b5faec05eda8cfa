// Window helpers and the wait cursor.
#include "widgetkit/eutils.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace {

int waitCursorCounter = 0;
int waitCursorSuspendCounter = 0;
bool waitCursorOn = false;

void updateCursor() {
    const bool wanted = waitCursorCounter >= 1 && waitCursorSuspendCounter == 0;
    if (wanted == waitCursorOn) return;
    waitCursorOn = wanted;
    if (wanted)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

}  // namespace

void EUtils::center(QWidget* widget) {
    const QSize hint = widget->sizeHint();
    widget->resize(hint);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->geometry();
    const int w = widget->width(), h = widget->height();
    widget->move((area.left() + area.right()) / 2 - (w - 1) / 2, (area.top() + area.bottom()) / 2 - (h - 1) / 2);
}

void EUtils::show(QWidget* widget) {
    if (QGuiApplication::screenAt(widget->frameGeometry().center()) == nullptr) center(widget);
    if (!widget->isVisible()) widget->show();
    if (widget->isMinimized()) widget->showNormal();
    widget->raise();
    widget->activateWindow();
}

void EUtils::waitCursor(bool on) {
    waitCursorCounter += on ? 1 : -1;
    updateCursor();
}

void EUtils::suspendWaitCursor(bool on) {
    waitCursorSuspendCounter += on ? 1 : -1;
    updateCursor();
}
