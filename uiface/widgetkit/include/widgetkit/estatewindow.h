// A main window that reopens where it was left: Escape closes it; closing announces it
// (stateWindowClosed, the window still intact), saves its state and deletes the window.
// The concrete window stores what it wants in saveState/loadState(QSettings&) (its
// placement through saveLayout/loadLayout) and calls loadState() once it is built.
#pragma once

#include <QMainWindow>

#include "widgetkit/estate.h"

class EStateWindow : public QMainWindow, public EState {
    Q_OBJECT
public:
    // firstIcon and secondIcon are standard image numbers (Resource); a negative one is
    // left out, and with both negative no window icon is set.
    EStateWindow(QWidget* parent, const char* name, const QString& title, int firstIcon, int secondIcon,
                 Qt::WindowFlags flags = Qt::WindowFlags());

    // No context menu for tool bars and dock widgets.
    QMenu* createPopupMenu() override;

    using EState::loadLayout;
    using EState::loadState;
    using EState::saveLayout;
    using EState::saveState;
    // Nothing here: a concrete window stores what it wants.
    void saveState(QSettings& settings) override;
    void loadState(QSettings& settings) override;
    // The window's own placement.
    virtual void saveLayout(QSettings& settings);
    virtual void loadLayout(QSettings& settings);

signals:
    void stateWindowClosed(EStateWindow* window);

protected:
    void closeEvent(QCloseEvent* event) override;
};
