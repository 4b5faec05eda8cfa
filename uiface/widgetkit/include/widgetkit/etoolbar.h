// The fixed tool bar of the desktop program's windows, built from a static table of the
// program's entries; buttons are found, enabled and checked by identifier. The main bar's
// icon size and button style are user options kept in the settings file (group
// "EToolBar"); pictures come from an exchangeable icon loader, by default the library's
// standard images.
#pragma once

#include <QIcon>
#include <QToolBar>
#include <vector>

class QKeySequence;

// One entry of the program's table; a negative picture makes a separator.
struct EToolBarItemData {
    int id;
    int picture;
    const QString* text;
    const char* slot;              // of the receiver, in Qt's SLOT() notation
    const QString* toolTip;        // null for none
    const QKeySequence* shortcut;  // null for none
};

// "IconSize" (pixels, default 25) and "ButtonStyle" (Qt::ToolButtonStyle, default 3:
// text under the icon) of the group "EToolBar".
struct EToolBarOptions {
    int iconSize = 25;
    int buttonStyle = Qt::ToolButtonTextUnderIcon;

    void load();
    void save() const;
};

class EToolBar : public QToolBar {
    Q_OBJECT
public:
    // Main: the look follows the user options. Any other value: icons only, 24 pixels.
    enum Style { Main = 0, Compact = 1 };
    using IconLoader = QIcon (*)(int picture);

    EToolBar(QWidget* parent, Style style);
    // Deletes the actions fill made, the last first.
    ~EToolBar() override;

    // Builds the bar from count entries of table; a new fill replaces what an earlier one
    // made. Each button's triggered() goes to its slot of the receiver.
    void fill(QObject* receiver, const EToolBarItemData* table, int count);
    // The action of the first button with the id, null for none (and for separators).
    QAction* find(int id) const;
    // Nothing (false) for an id that is not in the table.
    void enableButton(int id, bool enable);
    bool isButtonEnabled(int id) const;
    // Makes the button checkable and sets its state.
    void checkButton(int id, bool checked);
    // Fixes the bar to its size hint and lays the parent out again.
    virtual void adjustGeometry();

    // The loader shared by every bar of the process; bars filled later use it.
    static void setIconLoader(IconLoader loader);
    // The library's standard image of that number.
    static QIcon defaultIconLoader(int picture);

private:
    struct Button {
        QAction* action;  // null for a separator
        int id;           // -1 for a separator
    };
    void removeButtons();

    std::vector<Button> buttons;
    std::vector<QAction*> separators;
};
