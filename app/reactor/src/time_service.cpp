#include "time_service.h"

#include <algorithm>
#include <cstdint>

TimeService_t::TimeService_t() = default;

TimeService_t::~TimeService_t() {
    for (TimeEvent_t* timer : timers_) delete timer;
}

TimeService_t& TimeService_t::Instance() {
    // Built on first use, so a library that sets timers from its own static
    // initialisation finds it; never destroyed, so that a thread still
    // setting or deleting a timer while the process exits (a command
    // handler, a worker) does not meet freed timers.
    static TimeService_t* service = new TimeService_t;
    return *service;
}

void TimeService_t::setClock(Clock clock) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    clock_ = clock;
}

time_t TimeService_t::now() const { return clock_ != nullptr ? clock_() : time(nullptr); }

std::vector<TimeEvent_t*>::iterator TimeService_t::find(em_handler_t callback) {
    return std::find_if(timers_.begin(), timers_.end(),
                        [callback](const TimeEvent_t* t) { return t->record.handler == callback; });
}

size_t TimeService_t::count() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return timers_.size();
}

int TimeService_t::set(int mode, int seconds, em_handler_t callback, int value) {
    if (callback == nullptr || mode < 0 || mode > 2) return 0;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = find(callback);
    TimeEvent_t* timer;
    if (it != timers_.end()) {
        timer = *it;
    } else {
        timer = new TimeEvent_t;
        timer->record.handler = callback;
        timer->owner = this;
        timers_.push_back(timer);
    }
    timer->mode = mode;
    // The caller value travels in the data word, as the record's layout has it.
    timer->record.data = reinterpret_cast<void*>(static_cast<intptr_t>(value));
    timer->next = now() + seconds;
    timer->period = mode == 0 ? 0 : seconds;
    if (timer->running > 0) {
        if (mode == 0) {
            // Takes effect when the running callback returns, so it never overlaps itself.
            timer->period = timer->next;
            timer->next = 0;
        } else if (mode == 1) {
            timer->next = 0;  // the re-arm after the callback uses the new period
        }
    }
    return 0;
}

void TimeService_t::waitIdle(std::unique_lock<std::recursive_mutex>& guard, TimeEvent_t* timer, bool alone) {
    ++timer->waiters;
    while (timer->running > 0 || (alone && timer->waiters > 1)) idle_.wait(guard);
    --timer->waiters;
    // Another waiter (a deleter) may be waiting for us to leave.
    idle_.notify_all();
}

int TimeService_t::del(em_handler_t callback) {
    std::unique_lock<std::recursive_mutex> guard(lock_);
    auto it = find(callback);
    if (it == timers_.end()) return 0;
    TimeEvent_t* timer = *it;
    timers_.erase(it);
    // Freed only once no callback runs and no pauser still looks at it.
    waitIdle(guard, timer, true);
    delete timer;
    return 0;
}

int TimeService_t::pause(em_handler_t callback) {
    std::unique_lock<std::recursive_mutex> guard(lock_);
    auto it = find(callback);
    if (it == timers_.end()) return 0;
    TimeEvent_t* timer = *it;
    timer->paused = true;
    if (timer->running > 0) waitIdle(guard, timer, false);
    return 0;
}

int TimeService_t::resume(em_handler_t callback) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = find(callback);
    if (it != timers_.end()) (*it)->paused = false;
    return 0;
}

bool TimeService_t::query(_em_dest_t* record) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const time_t t = now();
    TimeEvent_t* due = nullptr;
    for (TimeEvent_t* timer : timers_) {
        if (timer->paused || timer->next == 0 || timer->next > t) continue;
        // On equal fire times the later-created timer wins.
        if (due == nullptr || timer->next <= due->next) due = timer;
    }
    if (due == nullptr) return false;
    ++due->running;
    due->next = due->mode == 2 ? t + due->period : 0;
    record->data = due;
    record->handler = &TimerEvent_Proc_;
    return true;
}

void TimeService_t::finish(TimeEvent_t* timer) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    --timer->running;
    if (timer->waiters == 0) {
        if (timer->mode == 1) {
            timer->next = now() + timer->period;
        } else if (timer->mode == 0) {
            timer->next = timer->period;
            timer->period = 0;
        }
    } else if (timer->running == 0) {
        idle_.notify_all();
    }
}

void TimerEvent_Proc_(const _em_dest_t* record) {
    auto* timer = static_cast<TimeEvent_t*>(record->data);
    TimeService_t* service = timer->owner;
    _em_dest_t copy;
    {
        std::lock_guard<std::recursive_mutex> guard(service->lock_);
        copy = timer->record;
    }
    copy.handler(&copy);
    service->finish(timer);
}

namespace EM {
bool QueryTimerEvents(_em_dest_t* record) { return TimeService_t::Instance().query(record); }
}  // namespace EM
