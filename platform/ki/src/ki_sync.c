/* Lock objects, semaphores, wait events and notify objects over POSIX threads. */
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <stdlib.h>
#include <time.h>

#include "ki_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define KI_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KI_ASAN 1
#endif
#endif
#ifdef KI_ASAN
#include <sanitizer/asan_interface.h>
#define A64_POISON(p) ASAN_POISON_MEMORY_REGION((p), sizeof(union a64_cell))
#define A64_UNPOISON(p) ASAN_UNPOISON_MEMORY_REGION((p), sizeof(union a64_cell))
#else
#define A64_POISON(p) ((void)(p))
#define A64_UNPOISON(p) ((void)(p))
#endif

/* Waits are sliced so that an interrupted wait (a pending signal) is noticed. */
#define KI_WAIT_SLICE_MS 50u

static void cond_init(pthread_cond_t* cv) {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(cv, &a);
    pthread_condattr_destroy(&a);
}

void ki_cond_wait_ms(pthread_cond_t* cv, pthread_mutex_t* m, unsigned ms) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(cv, m, &ts);
    ki_task_slept();
}

static void* alloc_object(size_t size, int may_sleep) {
    if (may_sleep) KI_SLEEP_CHECK();
    if (ki_alloc_fault_fires()) return NULL;
    return calloc(1, size);
}

/* ---- spin locks ---- */
struct ki_spin {
    int locked;
};

int _ki_spin_lock_alloc(ki_spin_t** out, int may_sleep) {
    if (may_sleep) KI_SLEEP_CHECK();
    *out = ki_alloc_fault_fires() ? NULL : calloc(1, sizeof(ki_spin_t));
    return *out != NULL;
}
void _ki_spin_lock_free(ki_spin_t* l) { free(l); }

static inline void cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void _ki_spin_lock(ki_spin_t* l) {
    unsigned spins = 0;
    while (__atomic_exchange_n(&l->locked, 1, __ATOMIC_ACQUIRE)) {
        /* Wait on a read, not on the exchange, so the line is not bounced. A
         * holder may be descheduled in user space: then yield, not burn the CPU. */
        while (__atomic_load_n(&l->locked, __ATOMIC_RELAXED)) {
            if (++spins > 1000)
                sched_yield();
            else
                cpu_relax();
        }
    }
}
void _ki_spin_unlock(ki_spin_t* l) { __atomic_store_n(&l->locked, 0, __ATOMIC_RELEASE); }
int _ki_spin_trylock(ki_spin_t* l) { return !__atomic_exchange_n(&l->locked, 1, __ATOMIC_ACQUIRE); }
void _ki_spin_lock_disable_irq(ki_spin_t* l) {
    ki_bh_disable();
    _ki_spin_lock(l);
}
void _ki_spin_unlock_enable_irq(ki_spin_t* l) {
    _ki_spin_unlock(l);
    ki_bh_enable();
}
int _ki_spin_trylock_disable_irq(ki_spin_t* l) {
    ki_bh_disable();
    if (_ki_spin_trylock(l)) return 1;
    ki_bh_enable();
    return 0;
}
int _ki_spin_is_locked(ki_spin_t* l) { return __atomic_load_n(&l->locked, __ATOMIC_ACQUIRE) != 0; }

/* ---- reader/writer objects: the spinning rwlock and the rw semaphore share one
 * implementation; the rwlock lets readers in while writers wait (as the kernel's
 * does), the semaphore queues readers behind a waiting writer. ---- */
struct ki_rw {
    pthread_mutex_t m;
    pthread_cond_t cv;
    int readers;
    int writer;
    int waiting_writers;
    int fair;
};

static struct ki_rw* rw_new(int may_sleep, int fair) {
    struct ki_rw* r = alloc_object(sizeof *r, may_sleep);
    if (!r) return NULL;
    pthread_mutex_init(&r->m, NULL);
    cond_init(&r->cv);
    r->fair = fair;
    return r;
}
static void rw_free(struct ki_rw* r) {
    if (!r) return;
    pthread_cond_destroy(&r->cv);
    pthread_mutex_destroy(&r->m);
    free(r);
}
static int rw_read_blocked(struct ki_rw* r) { return r->writer || (r->fair && r->waiting_writers); }
static void rw_read(struct ki_rw* r) {
    pthread_mutex_lock(&r->m);
    while (rw_read_blocked(r)) pthread_cond_wait(&r->cv, &r->m);
    r->readers++;
    pthread_mutex_unlock(&r->m);
}
static int rw_try_read(struct ki_rw* r) {
    pthread_mutex_lock(&r->m);
    int ok = !rw_read_blocked(r);
    if (ok) r->readers++;
    pthread_mutex_unlock(&r->m);
    return ok;
}
static void rw_read_done(struct ki_rw* r) {
    pthread_mutex_lock(&r->m);
    if (--r->readers == 0) pthread_cond_broadcast(&r->cv);
    pthread_mutex_unlock(&r->m);
}
static void rw_write(struct ki_rw* r) {
    pthread_mutex_lock(&r->m);
    r->waiting_writers++;
    while (r->writer || r->readers) pthread_cond_wait(&r->cv, &r->m);
    r->waiting_writers--;
    r->writer = 1;
    pthread_mutex_unlock(&r->m);
}
static int rw_try_write(struct ki_rw* r) {
    pthread_mutex_lock(&r->m);
    int ok = !r->writer && !r->readers;
    if (ok) r->writer = 1;
    pthread_mutex_unlock(&r->m);
    return ok;
}
static void rw_write_done(struct ki_rw* r) {
    pthread_mutex_lock(&r->m);
    r->writer = 0;
    pthread_cond_broadcast(&r->cv);
    pthread_mutex_unlock(&r->m);
}

int _ki_rwlock_alloc(ki_rwlock_t** out, int may_sleep) { return (*out = rw_new(may_sleep, 0)) != NULL; }
void _ki_rwlock_free(ki_rwlock_t* l) { rw_free(l); }
void _ki_read_lock(ki_rwlock_t* l) { rw_read(l); }
void _ki_read_unlock(ki_rwlock_t* l) { rw_read_done(l); }
void _ki_write_lock(ki_rwlock_t* l) { rw_write(l); }
void _ki_write_unlock(ki_rwlock_t* l) { rw_write_done(l); }
int _ki_read_trylock(ki_rwlock_t* l) { return rw_try_read(l); }
int _ki_write_trylock(ki_rwlock_t* l) { return rw_try_write(l); }
void _ki_read_lock_disable_irq(ki_rwlock_t* l) {
    ki_bh_disable();
    rw_read(l);
}
void _ki_read_unlock_enable_irq(ki_rwlock_t* l) {
    rw_read_done(l);
    ki_bh_enable();
}
void _ki_write_lock_disable_irq(ki_rwlock_t* l) {
    ki_bh_disable();
    rw_write(l);
}
void _ki_write_unlock_enable_irq(ki_rwlock_t* l) {
    rw_write_done(l);
    ki_bh_enable();
}
int _ki_read_can_lock(ki_rwlock_t* l) {
    pthread_mutex_lock(&l->m);
    int ok = !l->writer;
    pthread_mutex_unlock(&l->m);
    return ok;
}
int _ki_write_can_lock(ki_rwlock_t* l) {
    pthread_mutex_lock(&l->m);
    int ok = !l->writer && !l->readers;
    pthread_mutex_unlock(&l->m);
    return ok;
}

int _ki_rwsem_alloc(ki_rwsem_t** out) { return (*out = rw_new(1, 1)) != NULL; }
void _ki_rwsem_free(ki_rwsem_t* s) { rw_free(s); }
void _ki_read_sem_down(ki_rwsem_t* s) { rw_read(s); }
void _ki_read_sem_up(ki_rwsem_t* s) { rw_read_done(s); }
void _ki_write_sem_down(ki_rwsem_t* s) { rw_write(s); }
void _ki_write_sem_up(ki_rwsem_t* s) { rw_write_done(s); }
int _ki_read_sem_trylock(ki_rwsem_t* s) { return rw_try_read(s); }
int _ki_write_sem_trylock(ki_rwsem_t* s) { return rw_try_write(s); }
int _ki_write_sem_downgrade(ki_rwsem_t* s) {
    /* One step under the object's mutex: no writer can come in between. */
    pthread_mutex_lock(&s->m);
    s->writer = 0;
    s->readers++;
    pthread_cond_broadcast(&s->cv);
    pthread_mutex_unlock(&s->m);
    return 1;
}

/* ---- mutexes ---- */
struct ki_mutex {
    pthread_mutex_t m;
};

int _ki_mutex_alloc(ki_mutex_t** out) {
    *out = alloc_object(sizeof(ki_mutex_t), 1);
    if (*out) pthread_mutex_init(&(*out)->m, NULL);
    return *out != NULL;
}
void _ki_mutex_free(ki_mutex_t* m) {
    if (!m) return;
    pthread_mutex_destroy(&m->m);
    free(m);
}
void _ki_mutex_enter(ki_mutex_t* m) { pthread_mutex_lock(&m->m); }
void _ki_mutex_exit(ki_mutex_t* m) { pthread_mutex_unlock(&m->m); }
int _ki_mutex_enter_interuptible(ki_mutex_t* m) {
    while (pthread_mutex_trylock(&m->m) != 0) {
        if (ki_signal_pending()) return KI_EINTR;
        struct timespec ts = {0, 1000000L};
        nanosleep(&ts, NULL);
    }
    return 0;
}
int _ki_mutex_tryenter(ki_mutex_t* m) { return pthread_mutex_trylock(&m->m) == 0 ? 0 : 1; }

/* ---- counting semaphores ---- */
struct ki_sem {
    pthread_mutex_t m;
    pthread_cond_t cv;
    int count;
    int sleepers;
};

int _ki_sem_alloc(ki_sem_t** out, int initial_count) {
    ki_sem_t* s = alloc_object(sizeof *s, 1);
    *out = s;
    if (!s) return 0;
    pthread_mutex_init(&s->m, NULL);
    cond_init(&s->cv);
    s->count = initial_count;
    return 1;
}
void _ki_sem_free(ki_sem_t* s) {
    if (!s) return;
    pthread_cond_destroy(&s->cv);
    pthread_mutex_destroy(&s->m);
    free(s);
}
void _ki_sem_down(ki_sem_t* s) {
    pthread_mutex_lock(&s->m);
    s->sleepers++;
    while (s->count <= 0) pthread_cond_wait(&s->cv, &s->m);
    s->sleepers--;
    s->count--;
    pthread_mutex_unlock(&s->m);
}
void _ki_sem_up(ki_sem_t* s) {
    pthread_mutex_lock(&s->m);
    s->count++;
    pthread_cond_signal(&s->cv);
    pthread_mutex_unlock(&s->m);
}
int _ki_sem_down_interruptible(ki_sem_t* s) {
    pthread_mutex_lock(&s->m);
    while (s->count <= 0) {
        if (ki_signal_pending()) {
            pthread_mutex_unlock(&s->m);
            return 0;
        }
        s->sleepers++;
        ki_cond_wait_ms(&s->cv, &s->m, KI_WAIT_SLICE_MS);
        s->sleepers--;
    }
    s->count--;
    pthread_mutex_unlock(&s->m);
    return 1;
}
int _ki_sem_down_trylock(ki_sem_t* s) {
    pthread_mutex_lock(&s->m);
    int ok = s->count > 0;
    if (ok) s->count--;
    pthread_mutex_unlock(&s->m);
    return ok;
}
int _ki_sem_down_timeout(ki_sem_t* s, uint32_t timeout_usec) {
    struct timespec end, now;
    clock_gettime(CLOCK_MONOTONIC, &end);
    uint64_t ns = (uint64_t)end.tv_nsec + (uint64_t)ki_usecs_to_ticks(timeout_usec) * 1000000ull;
    end.tv_sec += (time_t)(ns / 1000000000ull);
    end.tv_nsec = (long)(ns % 1000000000ull);
    pthread_mutex_lock(&s->m);
    while (s->count <= 0) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) {
            pthread_mutex_unlock(&s->m);
            return 0;
        }
        s->sleepers++;
        pthread_cond_timedwait(&s->cv, &s->m, &end);
        s->sleepers--;
    }
    s->count--;
    pthread_mutex_unlock(&s->m);
    return 1;
}
int _ki_sem_sleepers(ki_sem_t* s) {
    pthread_mutex_lock(&s->m);
    int n = s->sleepers;
    pthread_mutex_unlock(&s->m);
    return n;
}

/* ---- wait events and notify objects ----
 * A wait event is a generation word that wakers advance and sleepers wait on
 * with a futex: a wake-up costs a system call only when someone sleeps. */
struct ki_event {
    uint32_t generation;
    int sleepers;
    int busy_poll; /* its waiters poll the condition a while before they sleep */
};

struct ki_notify {
    struct ki_event ev;
    int32_t signalled;
};

static void event_init(struct ki_event* e) {
    e->generation = 0;
    e->sleepers = 0;
    e->busy_poll = 0;
}
static void event_destroy(struct ki_event* e) { (void)e; }

int _ki_event_alloc(ki_event_t** out, int may_sleep) {
    *out = alloc_object(sizeof(ki_event_t), may_sleep);
    if (*out) event_init(*out);
    return *out != NULL;
}
void _ki_event_free(ki_event_t* e) {
    if (!e) return;
    event_destroy(e);
    free(e);
}

static uint64_t now_ms(void) { return ki_monotonic_ns() / 1000000u; }

/* Packets this thread took since it last slept in an event wait. */
static __thread uint32_t t_run;

static void futex_wait(uint32_t* word, uint32_t expected, unsigned ms) {
    struct timespec rel = {(time_t)(ms / 1000u), (long)(ms % 1000u) * 1000000L};
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &rel, NULL, 0);
    ki_task_slept();
    t_run = 0;
}

static void (*g_idle_hook)(void);

static uint32_t g_busy_poll_ns, g_reader_poll_ns;

static void set_poll(uint32_t* ns, uint32_t usec) {
    __atomic_store_n(ns, (usec < KI_BUSY_POLL_MAX_USEC ? usec : KI_BUSY_POLL_MAX_USEC) * 1000u, __ATOMIC_RELAXED);
}
void ki_set_busy_poll(uint32_t usec) { set_poll(&g_busy_poll_ns, usec); }
uint32_t ki_busy_poll_ns(void) { return __atomic_load_n(&g_busy_poll_ns, __ATOMIC_RELAXED); }
void ki_set_reader_poll(uint32_t usec) { set_poll(&g_reader_poll_ns, usec); }
uint32_t ki_reader_poll_ns(void) { return __atomic_load_n(&g_reader_poll_ns, __ATOMIC_RELAXED); }
void _ki_event_set_busy_poll(ki_event_t* e) { __atomic_store_n(&e->busy_poll, 1, __ATOMIC_RELAXED); }

void ki_note_work(void) { t_run++; }
uint32_t ki_load_poll_ns(uint32_t run) { return run >= KI_LOAD_RUN ? KI_LOAD_POLL_USEC * 1000u : 0; }

/* Before the waiter of a busy-polled event sleeps: its generation is polled
 * for the busy-poll time; 1 when the condition came true meanwhile. The
 * waker of a poller finds no sleeper and makes no system call, and the
 * poller's CPU is still awake: waking an idle CPU costs tens of
 * microseconds on a virtual machine. A thread with work on the same CPU
 * gets it between the polls. */
static int busy_poll(ki_event_t* e, uint32_t gen, ki_cond_fn cond, void* arg) {
    uint32_t ns = 0;
    if (__atomic_load_n(&e->busy_poll, __ATOMIC_RELAXED)) {
        ns = ki_busy_poll_ns();
        if (!ns) ns = ki_load_poll_ns(t_run);
    }
    if (!ns) return 0;
    const uint64_t end = ki_monotonic_ns() + ns;
    do {
        for (int i = 0; i < 64; i++) {
            if (__atomic_load_n(&e->generation, __ATOMIC_SEQ_CST) != gen) return cond(arg);
            cpu_relax();
        }
        sched_yield();
    } while (ki_monotonic_ns() < end);
    return cond(arg);
}

void ki_set_idle_hook(void (*hook)(void)) { __atomic_store_n(&g_idle_hook, hook, __ATOMIC_SEQ_CST); }

void ki_run_idle_hook(void) {
    void (*idle)(void) = __atomic_load_n(&g_idle_hook, __ATOMIC_ACQUIRE);
    if (idle) idle();
}

/* The condition is tested after the generation is read, and a sleeper counts
 * itself before it looks at the generation again, so a wake-up between the
 * test and the sleep is never lost. limit_ms 0 waits without limit. */
static int event_wait(ki_event_t* e, ki_cond_fn cond, void* arg, uint64_t limit_ms) {
    uint64_t end = limit_ms ? now_ms() + limit_ms : 0;
    for (;;) {
        uint32_t gen = __atomic_load_n(&e->generation, __ATOMIC_SEQ_CST);
        if (cond(arg)) return 0;
        void (*idle)(void) = __atomic_load_n(&g_idle_hook, __ATOMIC_ACQUIRE);
        if (idle) {
            idle();
            if (cond(arg)) return 0;
        }
        if (busy_poll(e, gen, cond, arg)) return 0;
        __atomic_add_fetch(&e->sleepers, 1, __ATOMIC_SEQ_CST);
        int rc = -1;
        while (__atomic_load_n(&e->generation, __ATOMIC_SEQ_CST) == gen) {
            if (ki_signal_pending()) {
                rc = KI_ERESTARTSYS;
                break;
            }
            uint64_t slice = KI_WAIT_SLICE_MS;
            if (end) {
                uint64_t t = now_ms();
                if (t >= end) {
                    rc = cond(arg) ? 0 : 1;
                    break;
                }
                if (end - t < slice) slice = end - t;
            }
            futex_wait(&e->generation, gen, (unsigned)slice);
        }
        __atomic_sub_fetch(&e->sleepers, 1, __ATOMIC_SEQ_CST);
        if (rc != -1) return rc;
    }
}

int _ki_event_sleepers(ki_event_t* e) { return __atomic_load_n(&e->sleepers, __ATOMIC_SEQ_CST); }

int _ki_event_wait_interruptible(ki_event_t* e, ki_cond_fn cond, void* arg) { return event_wait(e, cond, arg, 0); }

int _ki_event_wait_interruptible_timeout(ki_event_t* e, ki_cond_fn cond, void* arg, uint32_t timeout_usec) {
    uint64_t ms = timeout_usec / 1000u;
    return event_wait(e, cond, arg, ms ? ms : 1);
}

void _ki_event_wake_up_interruptible(ki_event_t* e) {
    __atomic_add_fetch(&e->generation, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&e->sleepers, __ATOMIC_SEQ_CST))
        syscall(SYS_futex, &e->generation, FUTEX_WAKE_PRIVATE, INT32_MAX, NULL, NULL, 0);
}

int _ki_notify_alloc(ki_notify_t** out, int may_sleep) {
    *out = alloc_object(sizeof(ki_notify_t), may_sleep);
    if (*out) event_init(&(*out)->ev);
    return *out != NULL;
}
void _ki_notify_free(ki_notify_t* n) {
    if (!n) return;
    event_destroy(&n->ev);
    free(n);
}
static int notify_signalled(void* arg) {
    return __atomic_load_n(&((ki_notify_t*)arg)->signalled, __ATOMIC_SEQ_CST) != 0;
}
int _ki_notify_wait_interruptible(ki_notify_t* n) { return event_wait(&n->ev, notify_signalled, n, 0); }
void _ki_notify_wake_up_interruptible(ki_notify_t* n) {
    __atomic_store_n(&n->signalled, 1, __ATOMIC_SEQ_CST);
    _ki_event_wake_up_interruptible(&n->ev);
}
void _ki_notify_reset(ki_notify_t* n) { __atomic_store_n(&n->signalled, 0, __ATOMIC_SEQ_CST); }

/* ---- 64-bit atomics ----
 * An atomic is a handle, but an 8-byte heap allocation costs a 32-byte chunk
 * and every SA holds over a dozen: cells are carved from blocks of a page,
 * a freed cell waits on a free list for the next one, and the blocks are
 * kept (as an object cache keeps its slabs). Under AddressSanitizer a free
 * cell is poisoned, so a use after free is still reported. */
struct ki_atomic64 {
    int64_t v;
};

union a64_cell {
    struct ki_atomic64 a;
    union a64_cell* next; /* while free */
};

#define A64_BLOCK_CELLS 500u /* a block with its malloc header within a page */
struct a64_block {
    struct a64_block* next;
    union a64_cell cell[A64_BLOCK_CELLS];
};

static pthread_mutex_t g_a64_lock = PTHREAD_MUTEX_INITIALIZER;
static struct a64_block* g_a64_blocks; /* every block, never freed */
static union a64_cell* g_a64_free;

/* Called with g_a64_lock held. */
static union a64_cell* a64_take(void) {
    if (!g_a64_free) {
        struct a64_block* b = malloc(sizeof *b);
        if (!b) return NULL;
        b->next = g_a64_blocks;
        g_a64_blocks = b;
        for (unsigned i = A64_BLOCK_CELLS; i-- > 0;) {
            b->cell[i].next = g_a64_free;
            g_a64_free = &b->cell[i];
            A64_POISON(&b->cell[i]);
        }
    }
    union a64_cell* c = g_a64_free;
    A64_UNPOISON(c);
    g_a64_free = c->next;
    return c;
}

int _ki_atomic64_init(ki_atomic64_t** out, int may_sleep, int64_t value) {
    if (may_sleep) KI_SLEEP_CHECK();
    *out = NULL;
    if (ki_alloc_fault_fires()) return 0;
    pthread_mutex_lock(&g_a64_lock);
    union a64_cell* c = a64_take();
    pthread_mutex_unlock(&g_a64_lock);
    if (!c) return 0;
    c->a.v = value;
    *out = &c->a;
    return 1;
}
void _ki_atomic64_destroy(ki_atomic64_t* a) {
    if (!a) return;
    union a64_cell* c = (union a64_cell*)a;
    pthread_mutex_lock(&g_a64_lock);
    c->next = g_a64_free;
    g_a64_free = c;
    A64_POISON(c);
    pthread_mutex_unlock(&g_a64_lock);
}

#define SC __ATOMIC_SEQ_CST
int64_t _ki_atomic64_get(ki_atomic64_t* a) { return __atomic_load_n(&a->v, SC); }
void _ki_atomic64_set(ki_atomic64_t* a, int64_t v) { __atomic_store_n(&a->v, v, SC); }
int64_t _ki_atomic64_xchg(ki_atomic64_t* a, int64_t v) { return __atomic_exchange_n(&a->v, v, SC); }
int64_t _ki_atomic64_cmpxchg(ki_atomic64_t* a, int64_t expected, int64_t desired) {
    __atomic_compare_exchange_n(&a->v, &expected, desired, 0, SC, SC);
    return expected;
}
/* Wrapping arithmetic, as the kernel's counters wrap. */
static int64_t add64(ki_atomic64_t* a, int64_t v) {
    return (int64_t)__atomic_add_fetch((uint64_t*)&a->v, (uint64_t)v, SC);
}
void _ki_atomic64_add(ki_atomic64_t* a, int64_t v) { (void)add64(a, v); }
void _ki_atomic64_sub(ki_atomic64_t* a, int64_t v) { (void)add64(a, (int64_t)(0 - (uint64_t)v)); }
void _ki_atomic64_inc(ki_atomic64_t* a) { (void)add64(a, 1); }
void _ki_atomic64_dec(ki_atomic64_t* a) { (void)add64(a, -1); }
int64_t _ki_atomic64_add_return(ki_atomic64_t* a, int64_t v) { return add64(a, v); }
int64_t _ki_atomic64_sub_return(ki_atomic64_t* a, int64_t v) { return add64(a, (int64_t)(0 - (uint64_t)v)); }
int64_t _ki_atomic64_inc_return(ki_atomic64_t* a) { return add64(a, 1); }
int64_t _ki_atomic64_dec_return(ki_atomic64_t* a) { return add64(a, -1); }
int _ki_atomic64_sub_and_test(ki_atomic64_t* a, int64_t v) { return _ki_atomic64_sub_return(a, v) == 0; }
int _ki_atomic64_inc_and_test(ki_atomic64_t* a) { return add64(a, 1) == 0; }
int _ki_atomic64_dec_and_test(ki_atomic64_t* a) { return add64(a, -1) == 0; }
int _ki_atomic64_add_unless(ki_atomic64_t* a, int64_t amount, int64_t forbidden) {
    int64_t v = __atomic_load_n(&a->v, SC);
    for (;;) {
        if (v == forbidden) return 0;
        int64_t desired = (int64_t)((uint64_t)v + (uint64_t)amount);
        if (__atomic_compare_exchange_n(&a->v, &v, desired, 0, SC, SC)) return 1;
    }
}
int _ki_atomic64_inc_not_zero(ki_atomic64_t* a) { return _ki_atomic64_add_unless(a, 1, 0); }
int _ki_atomic64_dec_not_zero(ki_atomic64_t* a) { return _ki_atomic64_add_unless(a, -1, 0); }
