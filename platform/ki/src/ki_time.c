/* The tick clock (1000 ticks a second, 32-bit and wrapping; the seconds
 * counted on past the wrap) and the periodic timers. Each timer has a thread of its own that sleeps on the clock, so a
 * test clock that only moves when advanced drives the timers exactly. */
#include <stdlib.h>
#include <time.h>

#include "ki_internal.h"

static pthread_mutex_t g_clock_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_clock_cv;
static pthread_once_t g_clock_once = PTHREAD_ONCE_INIT;
static int g_fake;
static uint64_t g_fake_ticks; /* the 32-bit counter is its low word */
/* Moves with every change of the test clock, so that tests can tell when
 * every timer has seen the latest value. */
static unsigned g_clock_gen;
static struct ki_timer* g_timers;

static void clock_setup(void) {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_clock_cv, &a);
    pthread_condattr_destroy(&a);
}

uint64_t ki_monotonic_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static uint64_t real_ticks(void) { return ki_monotonic_ns() / 1000000u; }

/* Caller holds g_clock_lock. */
static uint64_t ticks64_locked(void) { return g_fake ? g_fake_ticks : real_ticks(); }
static uint32_t ticks_locked(void) { return (uint32_t)ticks64_locked(); }

static uint64_t ticks64(void) {
    pthread_once(&g_clock_once, clock_setup);
    pthread_mutex_lock(&g_clock_lock);
    uint64_t t = ticks64_locked();
    pthread_mutex_unlock(&g_clock_lock);
    return t;
}

uint32_t ki_jiffies(void) { return (uint32_t)ticks64(); }
/* Not the wrapping counter divided: at its wrap (49.7 days after the
 * machine's start) those seconds would fall back to 0, and every lifetime,
 * dead-peer and delayed-delete second set before it would lie some 4.3
 * million seconds ahead, so none of them would expire. */
uint32_t ki_kgetseconds(void) { return (uint32_t)(ticks64() / 1000u); }
uint32_t ki_kgetmilliseconds(void) { return ki_jiffies(); }

void ki_clock_use_fake(uint32_t start_ticks) {
    pthread_once(&g_clock_once, clock_setup);
    pthread_mutex_lock(&g_clock_lock);
    g_fake = 1;
    g_fake_ticks = start_ticks;
    g_clock_gen++;
    pthread_cond_broadcast(&g_clock_cv);
    pthread_mutex_unlock(&g_clock_lock);
}

void ki_clock_advance(uint32_t ticks) {
    pthread_once(&g_clock_once, clock_setup);
    pthread_mutex_lock(&g_clock_lock);
    g_fake_ticks += ticks;
    g_clock_gen++;
    pthread_cond_broadcast(&g_clock_cv);
    pthread_mutex_unlock(&g_clock_lock);
}

void ki_clock_use_real(void) {
    pthread_once(&g_clock_once, clock_setup);
    pthread_mutex_lock(&g_clock_lock);
    g_fake = 0;
    g_clock_gen++;
    pthread_cond_broadcast(&g_clock_cv);
    pthread_mutex_unlock(&g_clock_lock);
}

uint32_t ki_usecs_to_ticks(uint32_t usec) { return (uint32_t)(usec * KI_HZ) / 1000000u; }

struct ki_timer {
    pthread_t thread;
    ki_timer_fn fn;
    unsigned long data;
    uint32_t period;   /* ticks */
    uint32_t deadline; /* tick of the next call */
    int bottom_half;   /* tick timer: the callback runs in hook context */
    int stop;
    int self_stopped; /* stopped from its own callback: the thread frees it */
    int asleep;       /* waiting for its deadline, having seen clock generation seen_gen */
    unsigned seen_gen;
    struct ki_timer* next; /* the list of live timers */
};

/* Caller holds g_clock_lock. */
static void timers_unlink(struct ki_timer* t) {
    for (struct ki_timer** p = &g_timers; *p; p = &(*p)->next)
        if (*p == t) {
            *p = t->next;
            return;
        }
}

int ki_clock_timers_settled(void) {
    pthread_once(&g_clock_once, clock_setup);
    pthread_mutex_lock(&g_clock_lock);
    int settled = 1;
    for (struct ki_timer* t = g_timers; t; t = t->next)
        if (!t->asleep || t->seen_gen != g_clock_gen) settled = 0;
    pthread_mutex_unlock(&g_clock_lock);
    return settled;
}

static void* timer_thread(void* arg) {
    struct ki_timer* t = arg;
    pthread_mutex_lock(&g_clock_lock);
    for (;;) {
        while (!t->stop && (int32_t)(ticks_locked() - t->deadline) < 0) {
            t->asleep = 1;
            t->seen_gen = g_clock_gen;
            if (g_fake) {
                pthread_cond_wait(&g_clock_cv, &g_clock_lock);
            } else {
                uint32_t left = t->deadline - ticks_locked();
                ki_cond_wait_ms(&g_clock_cv, &g_clock_lock, left < 50 ? left : 50);
            }
            t->asleep = 0;
        }
        if (t->stop) break;
        pthread_mutex_unlock(&g_clock_lock);
        if (t->bottom_half) ki_softirq_enter();
        t->fn(t->data);
        if (t->bottom_half) ki_softirq_exit();
        pthread_mutex_lock(&g_clock_lock);
        /* Re-armed from the end of the callback; a period of 0 ticks runs at the next tick. */
        t->deadline = ticks_locked() + (t->period ? t->period : 1u);
    }
    int free_self = t->self_stopped;
    if (free_self) timers_unlink(t);
    pthread_mutex_unlock(&g_clock_lock);
    if (free_self) free(t);
    return NULL;
}

static ki_timer_t* timer_start(uint32_t period_usec, ki_timer_fn fn, unsigned long data, int bh, int may_sleep) {
    pthread_once(&g_clock_once, clock_setup);
    if (may_sleep) KI_SLEEP_CHECK();
    if (ki_alloc_fault_fires()) return NULL;
    struct ki_timer* t = calloc(1, sizeof *t);
    if (!t) return NULL;
    t->fn = fn;
    t->data = data;
    t->period = ki_usecs_to_ticks(period_usec);
    t->bottom_half = bh;
    pthread_mutex_lock(&g_clock_lock);
    t->deadline = ticks_locked() + (t->period ? t->period : 1u);
    if (pthread_create(&t->thread, NULL, timer_thread, t) != 0) {
        pthread_mutex_unlock(&g_clock_lock);
        free(t);
        return NULL;
    }
    t->next = g_timers;
    g_timers = t;
    pthread_mutex_unlock(&g_clock_lock);
    return t;
}

static void timer_stop(ki_timer_t* t) {
    if (!t) return;
    pthread_mutex_lock(&g_clock_lock);
    t->stop = 1;
    int self = pthread_equal(pthread_self(), t->thread);
    t->self_stopped = self;
    pthread_cond_broadcast(&g_clock_cv);
    pthread_mutex_unlock(&g_clock_lock);
    if (self) {
        pthread_detach(t->thread);
        return;
    }
    pthread_join(t->thread, NULL); /* waits for a callback that is running */
    pthread_mutex_lock(&g_clock_lock);
    timers_unlink(t);
    pthread_mutex_unlock(&g_clock_lock);
    free(t);
}

int ki_timer_stop_requested(ki_timer_t* t) {
    pthread_mutex_lock(&g_clock_lock);
    int stop = t->stop;
    pthread_mutex_unlock(&g_clock_lock);
    return stop;
}

ki_timer_t* _ki_user_timer_start(uint32_t period_usec, ki_timer_fn fn, unsigned long data) {
    return timer_start(period_usec, fn, data, 0, 1);
}
void ki_user_timer_stop(ki_timer_t* t) { timer_stop(t); }
ki_timer_t* _ki_irq_timer_start(uint32_t period_usec, ki_timer_fn fn, unsigned long data, int may_sleep) {
    return timer_start(period_usec, fn, data, 1, may_sleep);
}
void ki_irq_timer_stop(ki_timer_t* t) { timer_stop(t); }
