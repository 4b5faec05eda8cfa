// The library's message boxes: each function shows one modal QMessageBox (icon,
// title from the text table, buttons, default button) and returns the answer. The box's
// parent is always getTopWidget(), never the widget the caller names. In cumulative
// mode the erro forms collect their texts instead of showing them. GUI thread only.
#pragma once

#include <QMessageBox>
#include <QString>
#include <new>
#include <string>

class QWidget;
class TTT;

class EMessage {
public:
    static void info(QWidget* parent, const QString& text);
    static void erro(QWidget* parent, const QString& text);
    static void erro(QWidget* parent, const char* utf8);
    static void erro(QWidget* parent, const std::string& utf8);
    // "Not enough memory".
    static void erro(QWidget* parent, const std::bad_alloc& error);
    // The message in its multi-line form, rendered with the loaded dictionaries.
    static void erro(QWidget* parent, const TTT& message);
    // OK and Cancel, Cancel the default: true only for OK.
    static bool warn(QWidget* parent, const QString& text);
    // Yes and No, Yes the default: true only for Yes.
    static bool ask(QWidget* parent, const QString& text);
    // The questions below return the standard button pressed (Yes the default).
    static QMessageBox::StandardButton ync(QWidget* parent, const QString& text);        // Yes, No, Cancel
    static QMessageBox::StandardButton asknoall(QWidget* parent, const QString& text);   // Yes, No, No to All
    static QMessageBox::StandardButton askyesall(QWidget* parent, const QString& text);  // Yes, Yes to All, No
    static QMessageBox::StandardButton askall(QWidget* parent, const QString& text);  // Yes, Yes to All, No, No to All

    // Starts collecting errors (the collection becomes null).
    static void setCumulativeErrorMode();
    // Ends collecting and returns the errors joined by CR LF; null when none came.
    static QString getCumulativeError();

    // The active modal widget, else the active window (either may be null).
    static QWidget* getTopWidget(QWidget* ignored);
};
