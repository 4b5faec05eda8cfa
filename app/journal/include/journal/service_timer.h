// The host's service timers, through which every writer of the event log runs
// on the host's timer thread (in the daemon, its main service thread).
#pragma once

#include <stdint.h>

struct service_timer_t;
typedef void (*service_timer_proc_t)(service_timer_t* timer);

// Filled by its owner; link is -1 while the timer is not armed.
struct service_timer_t {
    intptr_t link;
    service_timer_proc_t callback;
    uint32_t due;  // seconds since the epoch
};

#define SERVICE_TIMER_INIT(proc) \
    { -1, (proc), 0 }

// The three timer functions of the host.
struct _elog_timer_callbacks {
    int (*add_timer)(service_timer_t* timer);  // arm at timer->due; 0 when already armed
    int (*add_delayed_timer)(service_timer_t* timer, int seconds);
    int (*del_timer_sync)(service_timer_t* timer);  // disarm, waiting for a running callback
};
