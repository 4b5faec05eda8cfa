// A timer that connects its timeout() to a slot of its own parent.
#pragma once

#include <QTimer>

class ETimer : public QTimer {
    Q_OBJECT
public:
    explicit ETimer(QObject* parent);
    // Runs init.
    ETimer(QObject* parent, int interval, const char* slot, bool start);

    // Connects timeout() to the slot of the parent (when both are given), then starts the
    // timer with the interval (start) or only sets the interval.
    void init(int interval, const char* slot, bool start);
};
