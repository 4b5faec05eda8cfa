// The service timers: a list sorted by expiry, run on the main thread. A
// pass detaches the whole list, runs what is due and puts the rest back;
// timers queued meanwhile land in the live list and are merged in after it.
#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "frame/service_frame.h"

namespace {

const intptr_t kNotQueued = -1;
const int kIdleSleep = 3600;

pthread_mutex_t timers_mtx;  // the live list and check_timers_active
pthread_mutex_t proc_mtx;    // held for a whole pass; taken before timers_mtx
service_timer_t* timers = nullptr;
bool check_timers_active = false;
// The not-yet-run rest of the running pass, so that a callback can remove a
// timer that still waits there.
service_timer_t* pass_rest = nullptr;

service_timer_t* next_of(const service_timer_t* timer) { return reinterpret_cast<service_timer_t*>(timer->link); }
void set_next(service_timer_t* timer, service_timer_t* next) { timer->link = reinterpret_cast<intptr_t>(next); }

// Behind every timer with the same or an earlier expiry, so equal expiries
// fire in the order they were queued.
void insert_sorted(service_timer_t*& head, service_timer_t* timer) {
    service_timer_t** at = &head;
    while (*at != nullptr && (*at)->due <= timer->due) at = reinterpret_cast<service_timer_t**>(&(*at)->link);
    set_next(timer, *at);
    *at = timer;
}

bool unlink_from(service_timer_t*& head, service_timer_t* timer) {
    for (service_timer_t** at = &head; *at != nullptr; at = reinterpret_cast<service_timer_t**>(&(*at)->link)) {
        if (*at == timer) {
            *at = next_of(timer);
            timer->link = kNotQueued;
            return true;
        }
    }
    return false;
}

bool make_recursive(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 && pthread_mutex_init(mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

int queue_at(service_timer_t* timer, uint32_t due) {
    pthread_mutex_lock(&timers_mtx);
    if (timer->link != kNotQueued) {
        pthread_mutex_unlock(&timers_mtx);
        return 0;
    }
    timer->due = due;
    insert_sorted(timers, timer);
    const bool active = check_timers_active;
    pthread_mutex_unlock(&timers_mtx);
    // A running pass computes its sleep anew when it ends.
    if (!active) force_recheck_timers();
    return 1;
}

}  // namespace

int timers_init() {
    if (!make_recursive(&timers_mtx)) return 0;
    if (!make_recursive(&proc_mtx)) {
        pthread_mutex_destroy(&timers_mtx);
        return 0;
    }
    return 1;
}

void timers_fini() {
    pthread_mutex_destroy(&proc_mtx);
    pthread_mutex_destroy(&timers_mtx);
}

int add_timer(service_timer_t* timer) { return queue_at(timer, timer->due); }

int add_delayed_timer(service_timer_t* timer, int seconds) {
    return queue_at(timer, static_cast<uint32_t>(time(nullptr) + seconds));
}

int del_timer_sync(service_timer_t* timer) {
    pthread_mutex_lock(&proc_mtx);
    pthread_mutex_lock(&timers_mtx);
    int removed = 0;
    if (timer->link != kNotQueued) removed = unlink_from(timers, timer) || unlink_from(pass_rest, timer) ? 1 : 0;
    pthread_mutex_unlock(&timers_mtx);
    pthread_mutex_unlock(&proc_mtx);
    return removed;
}

int check_timers() {
    int64_t now = time(nullptr);
    pthread_mutex_lock(&proc_mtx);
    pthread_mutex_lock(&timers_mtx);
    pass_rest = timers;
    timers = nullptr;
    check_timers_active = true;
    pthread_mutex_unlock(&timers_mtx);

    bool ran = false;
    for (;;) {
        pthread_mutex_lock(&timers_mtx);
        service_timer_t* timer = pass_rest;
        if (timer == nullptr || timer->due > now) {
            pthread_mutex_unlock(&timers_mtx);
            break;
        }
        pass_rest = next_of(timer);
        timer->link = kNotQueued;
        pthread_mutex_unlock(&timers_mtx);
        timer->callback(timer);
        ran = true;
    }

    pthread_mutex_lock(&timers_mtx);
    check_timers_active = false;
    int64_t next;
    if (pass_rest == nullptr) {
        next = timers != nullptr ? timers->due : now + kIdleSleep;
    } else {
        service_timer_t* queued = timers;
        timers = pass_rest;
        while (queued != nullptr) {
            service_timer_t* following = next_of(queued);
            insert_sorted(timers, queued);
            queued = following;
        }
        next = timers->due;
    }
    pass_rest = nullptr;
    pthread_mutex_unlock(&timers_mtx);
    pthread_mutex_unlock(&proc_mtx);

    if (ran) now = time(nullptr);
    return next > now ? static_cast<int>(next - now) : 0;
}
