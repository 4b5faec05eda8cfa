// Spin box.
#include "widgetkit/espinbox.h"

ESpinBox::ESpinBox(QWidget* parent) : QSpinBox(parent) {
    connect(this, SIGNAL(valueChanged(int)), this, SLOT(catchChanged()));
}

ESpinBox::ESpinBox(int minimum, int maximum, int step, QWidget* parent) : ESpinBox(parent) {
    setRange(minimum, maximum);
    setSingleStep(step);
}

void ESpinBox::setValue(int value) {
    settingValue = true;
    QSpinBox::setValue(value);
    settingValue = false;
}

void ESpinBox::catchChanged() {
    if (!settingValue) emit userChanged();
}

void ESpinBox::setSlotForUserChangeValue(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(userChanged()), receiver, slot);
}

void ESpinBox::setSlotForChangeValue(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(valueChanged(int)), receiver, slot);
}
