// Tray icon.
#include "widgetkit/esystemtrayicon.h"

#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QX11Info>
#include <algorithm>

// Xlib last: its macros (None, Bool, Status...) would break Qt's headers.
#include <X11/Xlib.h>

namespace {

constexpr int kLargestIcon = 300;

// The square of the tray slot that holds the window (its X parent), or natural while the
// window is not in a slot: no X server, a failed query, or still a child of the root.
QSize trayMinimum(QWidget* window, QSize natural) {
    if (!QX11Info::isPlatformX11()) return natural;
    Display* display = QX11Info::display();
    if (display == nullptr) return natural;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, static_cast<::Window>(window->winId()), &root, &parent, &children, &count) == 0)
        return natural;
    if (children != nullptr) XFree(children);
    if (parent == 0 || parent == root) return natural;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, parent, &attributes) == 0) return natural;
    const int side = std::max(attributes.width, attributes.height);
    return QSize(side, side);
}

}  // namespace

ESystemTrayIcon::ESystemTrayIcon(QObject* parent) : QObject(nullptr), tray(new QSystemTrayIcon(parent)) {}

ESystemTrayIcon::~ESystemTrayIcon() { delete tray.data(); }

void ESystemTrayIcon::setIcon(const QIcon& icon) {
    if (tray != nullptr) tray->setIcon(icon);
}

void ESystemTrayIcon::hide() {
    if (tray != nullptr) tray->hide();
}

void ESystemTrayIcon::show() {
    if (tray == nullptr) return;
    tray->setVisible(true);
    sizeWindow();
}

void ESystemTrayIcon::sizeWindow() {
    if (tray == nullptr || !tray->isVisible()) return;
    const QSize natural = tray->icon().actualSize(QSize(kLargestIcon, kLargestIcon), QIcon::Normal, QIcon::Off);
    // The tray window copies the icon's tool tip: a text no other window carries finds it.
    const QString kept = tray->toolTip();
    const QString marker = QString::number(reinterpret_cast<quintptr>(this));
    tray->setToolTip(marker);
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (auto window = windows.rbegin(); window != windows.rend(); ++window) {
        QWidget* widget = *window;
        if (widget->toolTip() != marker) continue;
        if (auto* layout = qobject_cast<ETrayLayout*>(widget->layout()))
            layout->setSize(natural.width(), natural.height());
        else if (widget->layout() == nullptr)
            new ETrayLayout(widget, natural.width(), natural.height());
        widget->setMinimumSize(trayMinimum(widget, natural));
        // Qt replaces the window when the tray changes (a panel restarts): size the new one.
        connect(widget, &QObject::destroyed, this, &ESystemTrayIcon::sizeWindow,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
        widget->update();
        break;
    }
    tray->setToolTip(kept);
}

ETrayLayout::ETrayLayout(QWidget* parent, int iconWidth, int iconHeight)
    : QVBoxLayout(parent), width(iconWidth), height(iconHeight) {
    // The minimum is this layout's own business, not the contents'.
    setSizeConstraint(QLayout::SetNoConstraint);
}

void ETrayLayout::setSize(int newWidth, int newHeight) {
    width = newWidth;
    height = newHeight;
}

void ETrayLayout::refresh() {
    if (QWidget* window = parentWidget()) window->setMinimumSize(trayMinimum(window, QSize(width, height)));
}

void ETrayLayout::setGeometry(const QRect& rect) {
    QVBoxLayout::setGeometry(rect);
    refresh();
    if (QWidget* window = parentWidget()) window->update();
}
