// A line edit with the library's two change connections: every change of the text,
// or only an edit by the user.
#pragma once

#include <QLineEdit>

class EEditBox : public QLineEdit {
    Q_OBJECT
public:
    explicit EEditBox(QWidget* parent);

    // Connects textChanged(const QString&) (every change) or textEdited(const QString&)
    // (the user's) to the slot.
    void setSlotForChangeText(QObject* receiver, const char* slot);
    void setSlotForUserChangeText(QObject* receiver, const char* slot);
};
