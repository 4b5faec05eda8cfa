// A check box with the library's two change connections: every change of the state,
// or only a click by the user.
#pragma once

#include <QCheckBox>

class ECheckBox : public QCheckBox {
    Q_OBJECT
public:
    ECheckBox(const QString& text, QWidget* parent);

    // Connects toggled(bool) (every change) or clicked(bool) (the user's) to the slot.
    void setSlotForToggle(QObject* receiver, const char* slot);
    void setSlotForUserToggle(QObject* receiver, const char* slot);
};
