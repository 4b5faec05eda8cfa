// Check box with the two change connections.
#include "widgetkit/echeckbox.h"

ECheckBox::ECheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}

void ECheckBox::setSlotForToggle(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(toggled(bool)), receiver, slot);
}

void ECheckBox::setSlotForUserToggle(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(clicked(bool)), receiver, slot);
}
