// Line edit with the two change connections.
#include "widgetkit/eeditbox.h"

EEditBox::EEditBox(QWidget* parent) : QLineEdit(parent) {}

void EEditBox::setSlotForChangeText(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(textChanged(const QString&)), receiver, slot);
}

void EEditBox::setSlotForUserChangeText(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(textEdited(const QString&)), receiver, slot);
}
