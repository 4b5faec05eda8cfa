// Timer.
#include "widgetkit/etimer.h"

ETimer::ETimer(QObject* parent) : QTimer(parent) {}

ETimer::ETimer(QObject* parent, int interval, const char* slot, bool start) : QTimer(parent) {
    init(interval, slot, start);
}

void ETimer::init(int interval, const char* slot, bool start) {
    if (slot != nullptr && parent() != nullptr) connect(this, SIGNAL(timeout()), parent(), slot);
    if (start)
        QTimer::start(interval);
    else
        setInterval(interval);
}
