// The event manager's timers: one-shot and periodic, whole seconds, one per
// callback function. The service owns no thread: the socket pool's workers
// ask it for a due timer before every wait and run the callback themselves.
#pragma once

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <vector>

#include "reactor.h"

class TimeService_t;

struct TimeEvent_t {
    int mode = 0;         // 0 one-shot; 1 re-armed when the callback returned; 2 re-armed when dispatched
    time_t next = 0;      // next fire time; 0: not armed
    time_t period = 0;    // modes 1, 2: the period; mode 0: a fire time set while the callback ran
    int running = 0;      // dispatches whose callback has not yet returned
    int waiters = 0;      // threads waiting for `running` to reach 0
    bool paused = false;  // a paused timer is never dispatched
    _em_dest_t record{};  // handed to the callback
    TimeService_t* owner = nullptr;
};

class TimeService_t {
public:
    // Seconds since the epoch; tests put their own clock in.
    using Clock = time_t (*)();

    TimeService_t();
    ~TimeService_t();
    TimeService_t(const TimeService_t&) = delete;
    TimeService_t& operator=(const TimeService_t&) = delete;

    // The process's timers, behind EM_SetTimer and the pool's workers.
    static TimeService_t& Instance();

    // Null restores the system clock.
    void setClock(Clock clock);

    // Creates or re-arms the timer of the callback; an unknown mode or a
    // null callback is ignored.
    int set(int mode, int seconds, em_handler_t callback, int value);
    // Removes the timer, waiting for a running callback of it.
    int del(em_handler_t callback);
    int pause(em_handler_t callback);
    int resume(em_handler_t callback);

    // When a timer is due, marks it dispatched and points the record at the
    // dispatch function (TimerEvent_Proc_) and the timer.
    bool query(_em_dest_t* record);

    size_t count();

private:
    friend void TimerEvent_Proc_(const _em_dest_t* record);

    time_t now() const;
    // Caller holds the timer lock.
    std::vector<TimeEvent_t*>::iterator find(em_handler_t callback);
    // Waits until no callback of the timer runs (and, when `alone`, until no
    // other thread waits on it either, so that it can be freed).
    void waitIdle(std::unique_lock<std::recursive_mutex>& guard, TimeEvent_t* timer, bool alone);
    // Bookkeeping after a callback has returned: re-arm or wake the waiters.
    void finish(TimeEvent_t* timer);

    std::recursive_mutex lock_;
    std::condition_variable_any idle_;
    std::vector<TimeEvent_t*> timers_;  // in order of creation
    Clock clock_ = nullptr;
};

// Runs a dispatched timer's callback on the worker that took it.
void TimerEvent_Proc_(const _em_dest_t* record);

namespace EM {
// The workers' question to the process's timers.
bool QueryTimerEvents(_em_dest_t* record);
}  // namespace EM
