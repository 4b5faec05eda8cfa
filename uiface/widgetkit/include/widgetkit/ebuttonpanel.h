// The row of standard dialog buttons. Whatever order the flags come in, the buttons lie
// Back, Save, OK, Next, Finish, Cancel, Close, Help from left to right, with captions
// from the library's texts; every click becomes one of four signals.
#pragma once

#include <QWidget>

class EButton;

class EButtonPanel : public QWidget {
    Q_OBJECT
public:
    enum Button {
        OK = 0x01,      // default; ok()
        Cancel = 0x02,  // cancel()
        Help = 0x04,    // opens the help topic itself, and help()
        Back = 0x08,    // back()
        Save = 0x10,    // default; ok()
        Next = 0x20,    // default; ok()
        Finish = 0x40,  // default; ok()
        Close = 0x80,   // cancel()
    };
    Q_DECLARE_FLAGS(Buttons, Button)

    // okSlot and cancelSlot (either may be null) are slots of the panel's parent that
    // ok() and cancel() are connected to; helpTopic (may be null) is the Help page.
    EButtonPanel(QWidget* parent, Buttons buttons, const char* helpTopic, const char* okSlot, const char* cancelSlot);

    // Adds the buttons of the set in the fixed order; each of Save, OK, Next and Finish
    // becomes okButton as it is made, so the last of them is the accepting button.
    void addButtons(Buttons buttons, const char* helpTopic, const char* okSlot, const char* cancelSlot);
    // One button of the caller's own, appended: a default one becomes okButton and sends
    // ok(); another is left for the caller to connect.
    EButton* addButton(const QString& caption, bool isDefault);
    // Enables or disables the accepting button; nothing when the panel has none.
    void enableOK(bool enable);
    // Takes every item out of the layout; the buttons stay children of the panel, and
    // okButton is kept.
    void clear();

    // The accepting button, null until one is made. A child of the panel.
    EButton* okButton = nullptr;

signals:
    void cancel();
    void help();
    void ok();
    void back();

public slots:
    void buttonCancelPressed();
    void buttonHelpPressed();
    void buttonOKPressed();
    void buttonBackPressed();
};

Q_DECLARE_OPERATORS_FOR_FLAGS(EButtonPanel::Buttons)
