// Numbered menus.
#include "widgetkit/emenu.h"

#include <QIcon>
#include <QPixmap>

namespace {

QAction* findIn(const QMenu* menu, int id) {
    for (QAction* action : menu->actions()) {
        if (action->menu() != nullptr) {
            if (QAction* found = findIn(action->menu(), id)) return found;
        } else if (EMenuItem::idOf(action) == id && action->data().isValid()) {
            return action;
        }
    }
    return nullptr;
}

}  // namespace

EMenuItem::EMenuItem(QMenu* menu, int id, QPixmap* icon, const QString& text, const QString& toolTip) : QAction(menu) {
    initAction(this, id, icon, text, toolTip);
}

EMenuItem::EMenuItem(QMenu* menu, QPixmap* icon, const QString& text, const QString& toolTip)
    : EMenuItem(menu, -1, icon, text, toolTip) {}

void EMenuItem::initAction(QAction* action, int id, QPixmap* icon, const QString& text, const QString& toolTip) {
    action->setData(id);
    if (icon != nullptr) action->setIcon(QIcon(*icon));
    action->setText(text);
    if (!toolTip.isEmpty()) action->setToolTip(toolTip);
}

int EMenuItem::idOf(const QAction* action) {
    bool ok = false;
    int id = action->data().toInt(&ok);
    return ok ? id : -1;
}

EPopupMenu::EPopupMenu(int id, QPixmap* icon, const QString& text, const QString& toolTip) : QMenu(nullptr) {
    EMenuItem::initAction(menuAction(), id, icon, text, toolTip);
}

EPopupMenu::EPopupMenu(QPixmap* icon, const QString& text, const QString& toolTip)
    : EPopupMenu(-1, icon, text, toolTip) {}

void EPopupMenu::insertItem(EMenuItem* item) { addAction(item); }

void EPopupMenu::insertItem(EPopupMenu* submenu) {
    // Owned by the parent menu, as a submenu made by QMenu::addMenu is; the window flags
    // keep it a pop-up.
    submenu->setParent(this, submenu->windowFlags());
    addMenu(submenu);
}

int EPopupMenu::exec(const QPoint& position) {
    QAction* chosen = QMenu::exec(position);
    return chosen != nullptr ? EMenuItem::idOf(chosen) : -1;
}

QAction* EPopupMenu::findItem(int id) const { return findIn(this, id); }

void EPopupMenu::setItemChecked(int id, bool checked) {
    if (QAction* action = findItem(id)) action->setChecked(checked);
}

void EPopupMenu::setItemEnabled(int id, bool enabled) {
    if (QAction* action = findItem(id)) action->setEnabled(enabled);
}
