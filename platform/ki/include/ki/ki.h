/* The kernel portability layer: every lock, allocation, timer, wait, atomic,
 * print and user copy of the kernel modules goes through these functions, so
 * the module code above does not know whether it runs in a kernel or in the
 * user-space module host. Results: 1 success / 0 failure unless noted. */
#ifndef KI_KI_H
#define KI_KI_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KI_HZ 1000u
/* The kernel's code for an interrupted wait that may be restarted. */
#define KI_ERESTARTSYS (-512)
#define KI_EINTR (-4)

/* ---- allocation ---- */
void* _ki_kmalloc(size_t size, int may_sleep);
void* _ki_kzalloc(size_t size, int may_sleep);
void _ki_kfree(void* p);
void* _ki_vmalloc(size_t size);
void _ki_vfree(void* p);
void _ki_printk_kmalloc_max(void);

/* Memory caches (the packet caches of the capture layer). */
typedef struct ki_kmem_cache ki_kmem_cache_t;
ki_kmem_cache_t* ki_kmem_cache_create(const char* name, size_t object_size, size_t align);
void* ki_kmem_cache_alloc(ki_kmem_cache_t* cache, int may_sleep);
void ki_kmem_cache_free(ki_kmem_cache_t* cache, void* object);
void ki_kmem_cache_destroy(ki_kmem_cache_t* cache);
const char* ki_kmem_cache_name(const ki_kmem_cache_t* cache);
size_t ki_kmem_cache_object_size(const ki_kmem_cache_t* cache);
/* Objects allocated and not yet freed. */
long ki_kmem_cache_live(const ki_kmem_cache_t* cache);
/* The live cache of that name, or none. */
ki_kmem_cache_t* ki_kmem_cache_find(const char* name);

/* ---- lock objects (heap handles) ---- */
typedef struct ki_spin ki_spin_t;
typedef struct ki_rw ki_rwlock_t;
typedef struct ki_mutex ki_mutex_t;
typedef struct ki_sem ki_sem_t;
typedef struct ki_rw ki_rwsem_t;
typedef struct ki_event ki_event_t;
typedef struct ki_notify ki_notify_t;
typedef struct ki_atomic64 ki_atomic64_t;

int _ki_spin_lock_alloc(ki_spin_t** out, int may_sleep);
int _ki_rwlock_alloc(ki_rwlock_t** out, int may_sleep);
int _ki_mutex_alloc(ki_mutex_t** out);
int _ki_sem_alloc(ki_sem_t** out, int initial_count);
int _ki_rwsem_alloc(ki_rwsem_t** out);
int _ki_event_alloc(ki_event_t** out, int may_sleep);
int _ki_notify_alloc(ki_notify_t** out, int may_sleep);
int _ki_atomic64_init(ki_atomic64_t** out, int may_sleep, int64_t value);

void _ki_spin_lock_free(ki_spin_t* l);
void _ki_rwlock_free(ki_rwlock_t* l);
void _ki_mutex_free(ki_mutex_t* m);
void _ki_sem_free(ki_sem_t* s);
void _ki_rwsem_free(ki_rwsem_t* s);
void _ki_event_free(ki_event_t* e);
void _ki_notify_free(ki_notify_t* n);
void _ki_atomic64_destroy(ki_atomic64_t* a);

void _ki_spin_lock(ki_spin_t* l);
void _ki_spin_unlock(ki_spin_t* l);
int _ki_spin_trylock(ki_spin_t* l);
void _ki_spin_lock_disable_irq(ki_spin_t* l);
void _ki_spin_unlock_enable_irq(ki_spin_t* l);
int _ki_spin_trylock_disable_irq(ki_spin_t* l);
int _ki_spin_is_locked(ki_spin_t* l);

void _ki_read_lock(ki_rwlock_t* l);
void _ki_read_unlock(ki_rwlock_t* l);
void _ki_write_lock(ki_rwlock_t* l);
void _ki_write_unlock(ki_rwlock_t* l);
int _ki_read_trylock(ki_rwlock_t* l);
int _ki_write_trylock(ki_rwlock_t* l);
void _ki_read_lock_disable_irq(ki_rwlock_t* l);
void _ki_read_unlock_enable_irq(ki_rwlock_t* l);
void _ki_write_lock_disable_irq(ki_rwlock_t* l);
void _ki_write_unlock_enable_irq(ki_rwlock_t* l);
int _ki_read_can_lock(ki_rwlock_t* l);
int _ki_write_can_lock(ki_rwlock_t* l);

void _ki_mutex_enter(ki_mutex_t* m);
void _ki_mutex_exit(ki_mutex_t* m);
int _ki_mutex_enter_interuptible(ki_mutex_t* m);
/* 0 when taken, 1 when busy: the inverse of every other try-operation. */
int _ki_mutex_tryenter(ki_mutex_t* m);

void _ki_sem_down(ki_sem_t* s);
void _ki_sem_up(ki_sem_t* s);
int _ki_sem_down_interruptible(ki_sem_t* s);
int _ki_sem_down_trylock(ki_sem_t* s);
int _ki_sem_down_timeout(ki_sem_t* s, uint32_t timeout_usec);
/* Threads asleep in a down of the semaphore now (tests wait for a waiter to
 * block before they act on it). */
int _ki_sem_sleepers(ki_sem_t* s);

void _ki_read_sem_down(ki_rwsem_t* s);
void _ki_read_sem_up(ki_rwsem_t* s);
void _ki_write_sem_down(ki_rwsem_t* s);
void _ki_write_sem_up(ki_rwsem_t* s);
int _ki_read_sem_trylock(ki_rwsem_t* s);
int _ki_write_sem_trylock(ki_rwsem_t* s);
int _ki_write_sem_downgrade(ki_rwsem_t* s);

typedef int (*ki_cond_fn)(void* arg);
int _ki_event_wait_interruptible(ki_event_t* e, ki_cond_fn cond, void* arg);
/* Wait with a time-out (the poll of a device): 0 condition true, 1 timed out,
 * KI_ERESTARTSYS when interrupted. */
int _ki_event_wait_interruptible_timeout(ki_event_t* e, ki_cond_fn cond, void* arg, uint32_t timeout_usec);
void _ki_event_wake_up_interruptible(ki_event_t* e);
/* The waiters on e (a packet worker's) poll for a wake-up for the
 * process's busy-poll time before they sleep. */
void _ki_event_set_busy_poll(ki_event_t* e);
/* How long a packet thread that ran out of work polls for more before it
 * sleeps: a worker on its busy-polled event (ki_set_busy_poll), a capture
 * reader on its queue (ki_set_reader_poll). 0, the default, sleeps at once;
 * at most KI_BUSY_POLL_MAX_USEC. */
#define KI_BUSY_POLL_MAX_USEC 10000u
void ki_set_busy_poll(uint32_t usec);
uint32_t ki_busy_poll_ns(void);
void ki_set_reader_poll(uint32_t usec);
uint32_t ki_reader_poll_ns(void);
/* Under load a packet thread polls a little even when no poll time is set:
 * one that took at least KI_LOAD_RUN packets since it last slept polls
 * KI_LOAD_POLL_USEC before it sleeps again, so that a stream's next batch
 * finds it awake; a thread that takes a packet now and then (pings) sleeps
 * at once as before. ki_note_work counts one packet for the calling thread
 * (a worker on its busy-polled event); ki_load_poll_ns gives the poll time
 * for a thread with that many packets since its last sleep (0: none). */
#define KI_LOAD_RUN 8u
#define KI_LOAD_POLL_USEC 30u
void ki_note_work(void);
uint32_t ki_load_poll_ns(uint32_t run);
/* Called by a thread just before it sleeps in an event wait: a capture back
 * end sends what the thread has batched (verdicts) before it goes idle. */
void ki_set_idle_hook(void (*hook)(void));
/* Threads asleep on the event now, the condition having been false (tests
 * wait for a waiter to block before they wake it). */
int _ki_event_sleepers(ki_event_t* e);
int _ki_notify_wait_interruptible(ki_notify_t* n);
void _ki_notify_wake_up_interruptible(ki_notify_t* n);
void _ki_notify_reset(ki_notify_t* n);

/* ---- 32-bit atomics: a plain word inside the caller's structure ---- */
typedef struct {
    volatile int32_t counter;
} ki_atomic_t;

#define KI_ATOMIC_INIT(a, v) __atomic_store_n(&(a)->counter, (int32_t)(v), __ATOMIC_SEQ_CST)
#define KI_ATOMIC_SET(a, v) __atomic_store_n(&(a)->counter, (int32_t)(v), __ATOMIC_SEQ_CST)
#define KI_ATOMIC_GET(a) __atomic_load_n(&(a)->counter, __ATOMIC_SEQ_CST)
#define KI_ATOMIC_XCHG(a, v) __atomic_exchange_n(&(a)->counter, (int32_t)(v), __ATOMIC_SEQ_CST)
#define KI_ATOMIC_CMPXCHG(a, o, n) ki_atomic_cmpxchg32((a), (int32_t)(o), (int32_t)(n))
#define KI_ATOMIC_ADD(a, v) ((void)__atomic_add_fetch(&(a)->counter, (int32_t)(v), __ATOMIC_SEQ_CST))
#define KI_ATOMIC_SUB(a, v) ((void)__atomic_sub_fetch(&(a)->counter, (int32_t)(v), __ATOMIC_SEQ_CST))
#define KI_ATOMIC_INC(a) KI_ATOMIC_ADD(a, 1)
#define KI_ATOMIC_DEC(a) KI_ATOMIC_SUB(a, 1)
#define KI_ATOMIC_ADD_RETURN(a, v) __atomic_add_fetch(&(a)->counter, (int32_t)(v), __ATOMIC_SEQ_CST)
#define KI_ATOMIC_SUB_RETURN(a, v) __atomic_sub_fetch(&(a)->counter, (int32_t)(v), __ATOMIC_SEQ_CST)
#define KI_ATOMIC_INC_RETURN(a) KI_ATOMIC_ADD_RETURN(a, 1)
#define KI_ATOMIC_DEC_RETURN(a) KI_ATOMIC_SUB_RETURN(a, 1)
#define KI_ATOMIC_SUB_AND_TEST(a, v) (KI_ATOMIC_SUB_RETURN(a, v) == 0)
#define KI_ATOMIC_INC_AND_TEST(a) (KI_ATOMIC_INC_RETURN(a) == 0)
#define KI_ATOMIC_DEC_AND_TEST(a) (KI_ATOMIC_DEC_RETURN(a) == 0)
#define KI_ATOMIC_INC_NOT_ZERO(a) ki_atomic_add_unless32((a), 1, 0)
#define KI_ATOMIC_DEC_NOT_ZERO(a) ki_atomic_add_unless32((a), -1, 0)
#define KI_ATOMIC_ADD_UNLESS(a, v, u) ki_atomic_add_unless32((a), (int32_t)(v), (int32_t)(u))

static inline int32_t ki_atomic_cmpxchg32(ki_atomic_t* a, int32_t expected, int32_t desired) {
    int32_t seen = expected;
    __atomic_compare_exchange_n(&a->counter, &seen, desired, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return seen;
}

static inline int ki_atomic_add_unless32(ki_atomic_t* a, int32_t amount, int32_t forbidden) {
    int32_t v = __atomic_load_n(&a->counter, __ATOMIC_SEQ_CST);
    for (;;) {
        if (v == forbidden) return 0;
        int32_t seen = ki_atomic_cmpxchg32(a, v, (int32_t)((uint32_t)v + (uint32_t)amount));
        if (seen == v) return 1;
        v = seen;
    }
}

/* ---- 64-bit atomic cells inside the caller's structure (statistics that
 * every packet touches, without an allocation per cell) ---- */
typedef struct {
    volatile int64_t counter;
} ki_atomic64_cell_t;

#define KI_ATOMIC64_CELL_SET(a, v) __atomic_store_n(&(a)->counter, (int64_t)(v), __ATOMIC_SEQ_CST)
#define KI_ATOMIC64_CELL_GET(a) __atomic_load_n(&(a)->counter, __ATOMIC_SEQ_CST)
#define KI_ATOMIC64_CELL_ADD(a, v) ((void)__atomic_add_fetch(&(a)->counter, (int64_t)(v), __ATOMIC_RELAXED))
#define KI_ATOMIC64_CELL_CMPXCHG(a, o, n) ki_atomic64_cell_cmpxchg((a), (int64_t)(o), (int64_t)(n))

static inline int64_t ki_atomic64_cell_cmpxchg(ki_atomic64_cell_t* a, int64_t expected, int64_t desired) {
    int64_t seen = expected;
    __atomic_compare_exchange_n(&a->counter, &seen, desired, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return seen;
}

/* ---- 64-bit atomics (heap handles) ---- */
int64_t _ki_atomic64_get(ki_atomic64_t* a);
void _ki_atomic64_set(ki_atomic64_t* a, int64_t v);
int64_t _ki_atomic64_xchg(ki_atomic64_t* a, int64_t v);
int64_t _ki_atomic64_cmpxchg(ki_atomic64_t* a, int64_t expected, int64_t desired);
void _ki_atomic64_add(ki_atomic64_t* a, int64_t v);
void _ki_atomic64_sub(ki_atomic64_t* a, int64_t v);
void _ki_atomic64_inc(ki_atomic64_t* a);
void _ki_atomic64_dec(ki_atomic64_t* a);
int64_t _ki_atomic64_add_return(ki_atomic64_t* a, int64_t v);
int64_t _ki_atomic64_sub_return(ki_atomic64_t* a, int64_t v);
int64_t _ki_atomic64_inc_return(ki_atomic64_t* a);
int64_t _ki_atomic64_dec_return(ki_atomic64_t* a);
int _ki_atomic64_sub_and_test(ki_atomic64_t* a, int64_t v);
int _ki_atomic64_inc_and_test(ki_atomic64_t* a);
int _ki_atomic64_dec_and_test(ki_atomic64_t* a);
int _ki_atomic64_inc_not_zero(ki_atomic64_t* a);
int _ki_atomic64_dec_not_zero(ki_atomic64_t* a);
int _ki_atomic64_add_unless(ki_atomic64_t* a, int64_t amount, int64_t forbidden);

/* ---- timers: periodic until stopped, re-armed one period after the callback returns ---- */
typedef void (*ki_timer_fn)(unsigned long data);
typedef struct ki_timer ki_timer_t;
ki_timer_t* _ki_user_timer_start(uint32_t period_usec, ki_timer_fn fn, unsigned long data);
void ki_user_timer_stop(ki_timer_t* t);
ki_timer_t* _ki_irq_timer_start(uint32_t period_usec, ki_timer_fn fn, unsigned long data, int may_sleep);
void ki_irq_timer_stop(ki_timer_t* t);
/* 1 once a stop of the timer was asked (its callback may still be running). */
int ki_timer_stop_requested(ki_timer_t* t);
/* Microseconds to ticks in unsigned 32-bit arithmetic, rounded down. */
uint32_t ki_usecs_to_ticks(uint32_t usec);

/* ---- tick clock: 1000 ticks a second, 32-bit and wrapping ---- */
uint32_t ki_jiffies(void);
uint32_t ki_kgetseconds(void);
uint32_t ki_kgetmilliseconds(void);
/* Tests: a clock that moves only when advanced (starting at the given tick). */
void ki_clock_use_fake(uint32_t start_ticks);
void ki_clock_advance(uint32_t ticks);
/* Back to the real clock. */
void ki_clock_use_real(void);
/* On the test clock: 1 when every timer has looked at the clock since it last
 * changed and sleeps again, so a call that was not due did not happen. */
int ki_clock_timers_settled(void);

/* ---- processors, tasks, module ---- */
#define ki_smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define ki_smp_rmb() ((void)0)
#define ki_smp_wmb() ((void)0)
int ki_get_cpu(void);
void ki_put_cpu(void);
int ki_online_cpus(void);
/* The nice value of the threads that carry packets (the module's workers
 * and the capture readers), which a kernel would run as softirq work and
 * kernel threads: taken by each such thread as it starts. 0 by default;
 * one the process may not take leaves the thread as it was. */
void ki_set_packet_nice(int nice);
int ki_packet_nice(void);
void ki_take_packet_nice(void);
int ki_in_softirq(void);
void ki_schedule(void);

typedef struct ki_task {
    int32_t tgid; /* process on whose behalf the code runs */
    uint32_t uid;
} ki_task_t;
ki_task_t* ki_task_current(void);
/* The host sets the process a device request runs for (the peer of a device connection). */
void ki_task_set_current(int32_t tgid, uint32_t uid);

/* Signals: a wait is interrupted when the calling thread's check says so. */
typedef int (*ki_signal_check_fn)(void* arg);
void ki_set_signal_check(ki_signal_check_fn fn, void* arg);
int ki_signal_pending(void);

/* Work a hook leaves to the thread that ran it: done by that thread once it
 * is out of hook context and before it takes another packet, with
 * ki_get_cpu() answering cpu meanwhile (the work is that CPU's thread's,
 * done in its stead, which saves waking that thread). Only a thread that
 * offers it takes work: a capture reader over the last packet it holds.
 * ki_hook_leave_work: 1 when the work was taken (one at a time), 0 when the
 * caller must hand it on itself; ki_hook_work_offered says which it will be. */
int ki_hook_work_offered(void);
int ki_hook_leave_work(void (*fn)(void* arg), void* arg, int cpu);
/* The capture back end: the hooks it runs next may leave work (1) or not (0). */
void ki_hook_offer_work(int on);
/* The capture back end, out of the hook: does the work left to this thread
 * (then runs the idle hook, as the thread it stood in for would before it
 * sleeps); 1 when there was work. */
int ki_hook_do_left_work(void);
/* Hook context (bottom half): the capture hooks and tick timers run inside it. */
void ki_softirq_enter(void);
void ki_softirq_exit(void);
/* local_bh_disable / local_bh_enable around inbound delivery. */
void ki_local_bh_disable(void);
void ki_local_bh_enable(void);

void ki_mod_inc_use_cnt(void);
void ki_mod_dec_use_cnt(void);
int ki_mod_use_count(void);
/* Set while the module unloads: no new references are taken. */
void ki_mod_set_unloading(int unloading);

/* Kernel threads (the workers of the packet module). */
typedef struct ki_thread ki_thread_t;
typedef int (*ki_thread_fn)(void* arg);
ki_thread_t* ki_thread_run(ki_thread_fn fn, void* arg, const char* name, int cpu);
/* The same, free to run on any CPU of the bit set (CPU n: bit n, up to CPU
 * 31); 0: on any CPU. */
ki_thread_t* ki_thread_run_on(ki_thread_fn fn, void* arg, const char* name, uint32_t cpus);
int ki_thread_should_stop(void);
int ki_thread_stop(ki_thread_t* t);

/* ---- user copies: the number of bytes not copied, 0 on success ---- */
unsigned long ki_copy_to_user(void* to, const void* from, unsigned long n);
unsigned long ki_copy_from_user(void* to, const void* from, unsigned long n);
/* The host maps a request's user memory into a window; copies outside it fail. */
typedef struct ki_user_window {
    unsigned char* base;
    size_t size;
    size_t written_end; /* highest offset written + 1 */
} ki_user_window_t;
void ki_user_window_set(ki_user_window_t* w);

/* ---- strings and printing ---- */
void* ki_memset(void* s, int c, size_t n);
void* ki_memmove(void* d, const void* s, size_t n);
void* ki_memcpy(void* d, const void* s, size_t n);
int ki_memcmp(const void* a, const void* b, size_t n);
char* ki_strncat(char* d, const char* s, size_t n);
char* ki_strcat(char* d, const char* s);
int ki_strncmp(const char* a, const char* b, size_t n);
int ki_strcmp(const char* a, const char* b);
char* ki_strrchr(const char* s, int c);
char* ki_strchr(const char* s, int c);
char* ki_strncpy(char* d, const char* s, size_t n);
char* ki_strcpy(char* d, const char* s);
size_t ki_strlen(const char* s);
int ki_snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int ki_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int ki_sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int ki_vsprintf(char* buf, const char* fmt, va_list ap);
int ki_printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int ki_vprintk(const char* fmt, va_list ap);
void ki_dumpstack(void);
void ki_panic(const char* file, int line) __attribute__((noreturn));

/* Where printed lines go: the level of the "<n>" prefix (-1 without one) and the
 * text behind it. The default writes to standard error. */
typedef void (*ki_log_sink_fn)(int level, const char* text, void* arg);
void ki_set_log_sink(ki_log_sink_fn fn, void* arg);

/* Tests: make the allocation that comes after `countdown` more allocations fail
 * (0 fails the next one); a negative value turns it off. */
void ki_fault_inject_alloc(long countdown);

#ifdef __cplusplus
}
#endif

#endif
