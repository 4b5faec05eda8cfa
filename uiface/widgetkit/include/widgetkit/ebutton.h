// Push buttons of the library: a captioned button with a little room around its text,
// the help button that opens a help page, and a square icon-only button.
#pragma once

#include <QPushButton>

class EButton : public QPushButton {
    Q_OBJECT
public:
    // The caption gets one space before and after it; isDefault makes it the default button.
    EButton(const QString& caption, QWidget* parent, bool isDefault);

    // Connects clicked() to the slot.
    void setSlotForClick(QObject* receiver, const char* slot);
};

// "Help": a click opens the help page of its topic (the home page when the topic is null).
class EHelpButton : public EButton {
    Q_OBJECT
public:
    // topic is not copied: a static string of the caller.
    EHelpButton(QWidget* parent, const char* topic);

public slots:
    void showContextHelp();

private:
    const char* topic;
};

// A push button with an icon and no text, as wide as it is high.
class EIconButton : public QPushButton {
    Q_OBJECT
public:
    EIconButton(const QIcon& icon, QWidget* parent);

    void setSlotForClick(QObject* receiver, const char* slot);
};
