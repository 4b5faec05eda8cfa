// A date-and-time box that tells the user's changes from the program's:
// dateTimeChanged fires on every change, userChanged() only on changes not made
// through the box's own setters.
#pragma once

#include <QDateTime>
#include <QDateTimeEdit>

class EDateTimeBox : public QDateTimeEdit {
    Q_OBJECT
public:
    explicit EDateTimeBox(QWidget* parent);

    // Connects dateTimeChanged(const QDateTime&) or userChanged() to the slot.
    void setSlotForChangeValue(QObject* receiver, const char* slot);
    void setSlotForUserChangeValue(QObject* receiver, const char* slot);

    // Program-made changes: dateTimeChanged fires, userChanged() does not.
    void setDateTime(const QDateTime& value);
    // Seconds since the epoch, shown in local time.
    void setDateTime(long seconds);
    // The current time, to the second.
    void setCurrentDateTime();

signals:
    void userChanged();

public slots:
    void catchChanged();

private:
    bool settingValue = false;
};
