// State-saving main window.
#include "widgetkit/estatewindow.h"

#include <QCloseEvent>
#include <QIcon>
#include <QPixmap>
#include <QShortcut>

#include "widgetkit/resource.h"

EStateWindow::EStateWindow(QWidget* parent, const char* name, const QString& title, int firstIcon, int secondIcon,
                           Qt::WindowFlags flags)
    : QMainWindow(parent, flags), EState(name) {
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, SIGNAL(activated()), this, SLOT(close()));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(title);
    if (firstIcon < 0 && secondIcon < 0) return;
    QIcon icon;
    for (int id : {firstIcon, secondIcon}) {
        const QPixmap* picture = id >= 0 ? Resource::getPixmap(id) : nullptr;
        if (picture != nullptr) icon.addPixmap(*picture, QIcon::Normal, QIcon::Off);
    }
    setWindowIcon(icon);
}

QMenu* EStateWindow::createPopupMenu() { return nullptr; }

void EStateWindow::saveState(QSettings&) {}

void EStateWindow::loadState(QSettings&) {}

void EStateWindow::saveLayout(QSettings& settings) { EState::saveLayout(settings, this); }

void EStateWindow::loadLayout(QSettings& settings) { EState::loadLayout(settings, this); }

void EStateWindow::closeEvent(QCloseEvent* event) {
    emit stateWindowClosed(this);
    saveState();
    QMainWindow::closeEvent(event);
}
