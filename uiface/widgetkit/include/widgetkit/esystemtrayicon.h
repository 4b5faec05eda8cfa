// The desktop program's icon in the X11 system tray: a QSystemTrayIcon whose tray window
// gets a minimum size when shown, a square as large as the tray slot that holds it, or
// the icon's natural size (at most 300 x 300) while no slot is known (no X server, or the
// tray has not taken the window yet). ETrayLayout keeps that minimum in force whenever
// the tray window is laid out again (the tray docks the window after show and sizes it to
// its slot), so the slot is followed. When the tray itself changes (a panel restarts),
// Qt replaces the tray window, and the new one is sized the same way.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QSize>
#include <QVBoxLayout>

class QIcon;

class ESystemTrayIcon : public QObject {
    Q_OBJECT
public:
    // The tray icon is a child of parent (may be null); the wrapper has no parent.
    explicit ESystemTrayIcon(QObject* parent);
    // Deletes the tray icon unless its parent has already done so.
    ~ESystemTrayIcon() override;

    void setIcon(const QIcon& icon);
    void hide();
    // Shows the icon and sizes its tray window; the tool tip set before is kept.
    void show();

    // The wrapped icon (tool tip, menu, signals); null once its parent destroyed it.
    QSystemTrayIcon* trayIcon() const { return tray; }

private slots:
    // Finds the tray window (it carries the icon's tool tip, here a marker for the
    // moment) and gives it its layout and minimum size.
    void sizeWindow();

private:
    QPointer<QSystemTrayIcon> tray;
};

class ETrayLayout : public QVBoxLayout {
    Q_OBJECT
public:
    // width and height: the icon's natural size. Installed on parent.
    ETrayLayout(QWidget* parent, int width, int height);

    void setSize(int newWidth, int newHeight);
    // Gives the parent widget its minimum size: the square of its slot, else the natural size.
    void refresh();
    // Lays out as a QVBoxLayout, then refreshes the minimum and repaints the parent.
    void setGeometry(const QRect& rect) override;

private:
    int width;
    int height;
};
