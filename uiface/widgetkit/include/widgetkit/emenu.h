// Numbered menus: every entry and submenu carries an integer id in its action's data
// (-1: none); a pop-up menu returns the id of the chosen entry, and entries anywhere in
// a menu tree are found, ticked or disabled by id.
#pragma once

#include <QAction>
#include <QMenu>

class QPixmap;

class EMenuItem : public QAction {
public:
    // An action of the menu (its child, not yet added to it: EPopupMenu::insertItem
    // adds it).
    EMenuItem(QMenu* menu, int id, QPixmap* icon, const QString& text, const QString& toolTip);
    EMenuItem(QMenu* menu, QPixmap* icon, const QString& text, const QString& toolTip);

    // Sets the id, the icon when one is given, the text, and the tool tip when not empty.
    static void initAction(QAction* action, int id, QPixmap* icon, const QString& text, const QString& toolTip);
    // The id of an action; -1 for one that carries none.
    static int idOf(const QAction* action);
};

class EPopupMenu : public QMenu {
public:
    // A parentless menu; id, icon, text and tool tip are those of its menu action.
    EPopupMenu(int id, QPixmap* icon, const QString& text, const QString& toolTip);
    EPopupMenu(QPixmap* icon, const QString& text, const QString& toolTip);

    void insertItem(EMenuItem* item);
    // Appends the submenu, which from then on belongs to this menu.
    void insertItem(EPopupMenu* submenu);

    // Shows the menu modally at the global position; the chosen entry's id, or -1 when
    // the menu closed without a choice.
    int exec(const QPoint& position);

    // The first entry with the id, depth-first in menu order (submenus are searched, not
    // matched themselves); null when none has it.
    QAction* findItem(int id) const;
    // Tick or enable the entry with the id; nothing when there is none.
    void setItemChecked(int id, bool checked);
    void setItemEnabled(int id, bool enabled);
};
