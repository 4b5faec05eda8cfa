/* Shared pieces of the user-space portability layer. */
#ifndef KI_INTERNAL_H
#define KI_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

#include "ki/ki.h"

/* One warning per call site when a sleeping request comes from hook context. */
void ki_warn_sleep_in_atomic(int line);
#define KI_SLEEP_CHECK()                                                               \
    do {                                                                               \
        static int ki_warned_;                                                         \
        if (ki_in_softirq() && !__atomic_exchange_n(&ki_warned_, 1, __ATOMIC_SEQ_CST)) \
            ki_warn_sleep_in_atomic(__LINE__);                                         \
    } while (0)

/* 1 when the injected allocation fault fires for this allocation. */
int ki_alloc_fault_fires(void);

/* Waits on the condition variable for at most ms milliseconds of real time
 * (waits are sliced so that a pending signal is seen). */
void ki_cond_wait_ms(pthread_cond_t* cv, pthread_mutex_t* m, unsigned ms);

/* Thread-local bottom-half nesting (hook context plus disabled bottom halves). */
void ki_bh_disable(void);
void ki_bh_enable(void);

/* CLOCK_MONOTONIC in nanoseconds. */
uint64_t ki_monotonic_ns(void);

/* Runs the idle hook (ki_set_idle_hook), if one is set. */
void ki_run_idle_hook(void);

/* The calling thread slept (waited for an event): ki_schedule counts its
 * time slice afresh. */
void ki_task_slept(void);

#endif
