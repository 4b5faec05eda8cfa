// A spin box that tells the user's changes (arrows, typing) from the program's.
#pragma once

#include <QSpinBox>

class ESpinBox : public QSpinBox {
    Q_OBJECT
public:
    explicit ESpinBox(QWidget* parent = nullptr);
    ESpinBox(int minimum, int maximum, int step, QWidget* parent);

    // A program change: valueChanged(int) follows, userChanged() does not.
    void setValue(int value);

    // Connects userChanged() or valueChanged(int) (every change).
    void setSlotForUserChangeValue(QObject* receiver, const char* slot);
    void setSlotForChangeValue(QObject* receiver, const char* slot);

signals:
    void userChanged();

protected slots:
    void catchChanged();

private:
    bool settingValue = false;
};
