// A time entry (hours, minutes, seconds) that tells the user's changes from the program's.
#pragma once

#include <QTimeEdit>

class ETimeBox : public QTimeEdit {
    Q_OBJECT
public:
    // Shown as HH:mm:ss.
    explicit ETimeBox(QWidget* parent = nullptr);

    // Program changes: dateTimeChanged follows, userChanged() does not.
    void setTime(const QTime& time);
    // That many seconds after midnight.
    void setTime(int seconds);

    // Connects userChanged() or dateTimeChanged(const QDateTime&) (every change).
    void setSlotForUserChangeValue(QObject* receiver, const char* slot);
    void setSlotForChangeValue(QObject* receiver, const char* slot);

signals:
    void userChanged();

public slots:
    void catchChanged();

private:
    bool settingValue = false;
};
