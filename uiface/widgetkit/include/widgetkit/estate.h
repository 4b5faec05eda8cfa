// What a dialog or main window that reopens where it was left shares: a state name, the
// settings group of everything it saves in the library's settings file, and the one way
// of saving and restoring a window's placement ("Size", "Pos", "Geometry").
#pragma once

#include <QString>

class QSettings;
class QWidget;

class EState {
public:
    // name (ASCII) is copied; an empty one means the top level of the file.
    explicit EState(const char* name);
    virtual ~EState();

    // What the concrete class stores, in the group it is given.
    virtual void saveState(QSettings& settings) = 0;
    virtual void loadState(QSettings& settings) = 0;

    // Open the settings on the state group, call the operation above and write the file.
    void saveState();
    void loadState();

    // "Size", "Pos" and "Geometry" of the widget at the settings' current group.
    static void saveLayout(QSettings& settings, QWidget* widget);
    // The geometry blob when Qt takes it; else the stored size and position (a missing
    // position reads as 0,0); else the widget centred at its size hint.
    static void loadLayout(QSettings& settings, QWidget* widget);

    const QString& stateName() const { return name; }

private:
    QString name;
};
