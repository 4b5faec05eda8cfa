// Date-and-time box that tells user changes from program changes.
#include "widgetkit/edatetimebox.h"

EDateTimeBox::EDateTimeBox(QWidget* parent) : QDateTimeEdit(parent) {
    connect(this, SIGNAL(dateTimeChanged(const QDateTime&)), this, SLOT(catchChanged()));
}

void EDateTimeBox::setSlotForChangeValue(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(dateTimeChanged(const QDateTime&)), receiver, slot);
}

void EDateTimeBox::setSlotForUserChangeValue(QObject* receiver, const char* slot) {
    connect(this, SIGNAL(userChanged()), receiver, slot);
}

void EDateTimeBox::catchChanged() {
    if (!settingValue) emit userChanged();
}

void EDateTimeBox::setDateTime(const QDateTime& value) {
    settingValue = true;
    QDateTimeEdit::setDateTime(value);
    settingValue = false;
}

void EDateTimeBox::setDateTime(long seconds) { setDateTime(QDateTime::fromSecsSinceEpoch(seconds)); }

void EDateTimeBox::setCurrentDateTime() {
    QDateTime now = QDateTime::currentDateTime();
    setDateTime(now.addMSecs(-now.time().msec()));
}
