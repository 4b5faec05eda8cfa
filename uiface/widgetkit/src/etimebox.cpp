// Time box.
#include "widgetkit/etimebox.h"

ETimeBox::ETimeBox(QWidget* parent) : QTimeEdit(parent) {
    setDisplayFormat(QStringLiteral("HH:mm:ss"));
    connect(this, SIGNAL(dateTimeChanged(const QDateTime&)), this, SLOT(catchChanged()));
}

void ETimeBox::setTime(const QTime& time) {
    settingValue = true;
    QTimeEdit::setTime(time);
    settingValue = false;
}

void ETimeBox::setTime(int seconds) { setTime(QTime(0, 0).addSecs(seconds)); }

void ETimeBox::catchChanged() {
    if (!settingValue) emit userChanged();
}

void ETimeBox::setSlotForUserChangeValue(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(userChanged()), receiver, slot);
}

void ETimeBox::setSlotForChangeValue(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(dateTimeChanged(const QDateTime&)), receiver, slot);
}
