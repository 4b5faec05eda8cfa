// Process-wide window helpers of the GUI thread: centring and bringing up a window, and a
// counted wait cursor that can be suspended (while a message box is open, for example).
// The library keeps at most one override cursor of its own set.
#pragma once

class QWidget;

class EUtils {
public:
    // Resizes the widget to its size hint and centres it on the primary screen.
    static void center(QWidget* widget);
    // Shows, restores from minimised, raises and activates; a window on no screen is
    // centred first.
    static void show(QWidget* widget);
    // Counts a wait up (true) or down (false): the wait cursor shows while at least one
    // wait is counted and no suspension is.
    static void waitCursor(bool on);
    // Counts a suspension up (true) or down (false).
    static void suspendWaitCursor(bool on);
};
