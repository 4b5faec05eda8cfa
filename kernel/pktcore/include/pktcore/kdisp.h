/* Dispatch-level locks and allocation: every call site names its context
 * (DISP, USER, DISABLED_DISP, UNKNOWN). The dispatcher runs in process-context
 * threads, so all variants of one kind do the same thing. */
#ifndef PKTCORE_KDISP_H
#define PKTCORE_KDISP_H

#include "ki/ki.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef ki_mutex_t* KSYNC;
typedef ki_rwsem_t* KRWSYNC;
typedef ki_spin_t* KSPIN;
typedef ki_rwlock_t* KRWSPIN;
typedef ki_spin_t* KDISP_LOCK;
typedef ki_rwlock_t* KDISP_RWLOCK;
typedef ki_rwsem_t* KDISP_RWSEMA;
typedef ki_mutex_t* KDISP_MUTEX;

static inline int kdisp_mutex_init_(ki_mutex_t** h) { return _ki_mutex_alloc(h); }
static inline int kdisp_rwsem_init_(ki_rwsem_t** h) { return _ki_rwsem_alloc(h); }
static inline int kdisp_spin_init_(ki_spin_t** h) { return _ki_spin_lock_alloc(h, 1); }
static inline int kdisp_rwspin_init_(ki_rwlock_t** h) { return _ki_rwlock_alloc(h, 1); }
static inline void kdisp_rwsem_enter_(ki_rwsem_t* h, int w) {
    if (w)
        _ki_write_sem_down(h);
    else
        _ki_read_sem_down(h);
}
static inline void kdisp_rwsem_exit_(ki_rwsem_t* h, int w) {
    if (w)
        _ki_write_sem_up(h);
    else
        _ki_read_sem_up(h);
}
static inline void kdisp_rwspin_enter_(ki_rwlock_t* h, int w) {
    if (w)
        _ki_write_lock(h);
    else
        _ki_read_lock(h);
}
static inline void kdisp_rwspin_exit_(ki_rwlock_t* h, int w) {
    if (w)
        _ki_write_unlock(h);
    else
        _ki_read_unlock(h);
}
static inline void kdisp_rwsem_downgrade_(ki_rwsem_t* h, int* w) {
    _ki_write_sem_downgrade(h);
    *w = 0;
}

/* Constructors: 1 with the handle set, or 0 with a null handle. */
#define _KSYNC_INIT_DISP(p) kdisp_mutex_init_(p)
#define _KSYNC_INIT_USER(p) kdisp_mutex_init_(p)
#define _KRWSYNC_INIT_DISP(p) kdisp_rwsem_init_(p)
#define _KRWSYNC_INIT_USER(p) kdisp_rwsem_init_(p)
#define _KSPIN_INIT_DISP(p) kdisp_spin_init_(p)
#define _KSPIN_INIT_USER(p) kdisp_spin_init_(p)
#define _KRWSPIN_INIT_DISP(p) kdisp_rwspin_init_(p)
#define _KRWSPIN_INIT_USER(p) kdisp_rwspin_init_(p)
#define _KDISP_LOCK_INIT_DISP(p) kdisp_spin_init_(p)
#define _KDISP_LOCK_INIT_USER(p) kdisp_spin_init_(p)
#define _KDISP_RWLOCK_INIT_DISP(p) kdisp_rwspin_init_(p)
#define _KDISP_RWLOCK_INIT_USER(p) kdisp_rwspin_init_(p)
#define _KDISP_RWSEMA_INIT_DISP(p) kdisp_rwsem_init_(p)
#define _KDISP_RWSEMA_INIT_USER(p) kdisp_rwsem_init_(p)
#define _KDISP_MUTEX_INIT_DISP(p) kdisp_mutex_init_(p)
#define _KDISP_MUTEX_INIT_USER(p) kdisp_mutex_init_(p)

#define i_KSYNC_DESTROY(h) _ki_mutex_free(h)
#define i_KRWSYNC_DESTROY(h) _ki_rwsem_free(h)
#define i_KSPIN_DESTROY(h) _ki_spin_lock_free(h)
#define i_KRWSPIN_DESTROY(h) _ki_rwlock_free(h)
#define i_KDISP_LOCK_DESTROY(h) _ki_spin_lock_free(h)
#define i_KDISP_RWLOCK_DESTROY(h) _ki_rwlock_free(h)
#define i_KDISP_RWSEMA_DESTROY(h) _ki_rwsem_free(h)
#define i_KDISP_MUTEX_DESTROY(h) _ki_mutex_free(h)

#define i_KSYNC_ENTER_DISP(h) _ki_mutex_enter(h)
#define i_KSYNC_EXIT_DISP(h) _ki_mutex_exit(h)
#define i_KSYNC_ENTER_USER_DISABLE_DISP(h) _ki_mutex_enter(h)
#define i_KSYNC_EXIT_USER_ENABLE_DISP(h) _ki_mutex_exit(h)
#define i_KSYNC_ENTER_DISABLED_DISP(h) _ki_mutex_enter(h)
#define i_KSYNC_EXIT_DISABLED_DISP(h) _ki_mutex_exit(h)
#define i_KSYNC_ENTER_UNKNOWN_DISABLE_DISP(h) _ki_mutex_enter(h)
#define i_KSYNC_EXIT_UNKNOWN_ENABLE_DISP(h) _ki_mutex_exit(h)

#define i_KRWSYNC_ENTER_DISP(h, w) kdisp_rwsem_enter_(h, w)
#define i_KRWSYNC_EXIT_DISP(h, w) kdisp_rwsem_exit_(h, w)
#define i_KRWSYNC_ENTER_DISP_DISABLE_DISP(h, w) kdisp_rwsem_enter_(h, w)
#define i_KRWSYNC_EXIT_DISP_ENABLE_DISP(h, w) kdisp_rwsem_exit_(h, w)
#define i_KRWSYNC_ENTER_USER(h, w) kdisp_rwsem_enter_(h, w)
#define i_KRWSYNC_EXIT_USER(h, w) kdisp_rwsem_exit_(h, w)
#define i_KRWSYNC_ENTER_USER_DISABLE_DISP(h, w) kdisp_rwsem_enter_(h, w)
#define i_KRWSYNC_EXIT_USER_ENABLE_DISP(h, w) kdisp_rwsem_exit_(h, w)
#define i_KRWSYNC_ENTER_DISABLED_DISP(h, w) kdisp_rwsem_enter_(h, w)
#define i_KRWSYNC_EXIT_DISABLED_DISP(h, w) kdisp_rwsem_exit_(h, w)
#define i_KRWSYNC_ENTER_UNKNOWN(h, w) kdisp_rwsem_enter_(h, w)
#define i_KRWSYNC_EXIT_UNKNOWN(h, w) kdisp_rwsem_exit_(h, w)
#define i_KRWSYNC_ENTER_UNKNOWN_DISABLE_DISP(h, w) kdisp_rwsem_enter_(h, w)
#define i_KRWSYNC_EXIT_UNKNOWN_ENABLE_DISP(h, w) kdisp_rwsem_exit_(h, w)
#define i_KRWSYNC_DOWNGRADE_WRITE(h, pw) kdisp_rwsem_downgrade_(h, pw)

#define i_KSPIN_ENTER_DISP(h) _ki_spin_lock(h)
#define i_KSPIN_EXIT_DISP(h) _ki_spin_unlock(h)
#define i_KSPIN_ENTER_USER_DISABLE_DISP(h) _ki_spin_lock(h)
#define i_KSPIN_EXIT_USER_ENABLE_DISP(h) _ki_spin_unlock(h)
#define i_KSPIN_ENTER_DISABLED_DISP(h) _ki_spin_lock(h)
#define i_KSPIN_EXIT_DISABLED_DISP(h) _ki_spin_unlock(h)
#define i_KSPIN_ENTER_UNKNOWN_DISABLE_DISP(h) _ki_spin_lock(h)
#define i_KSPIN_EXIT_UNKNOWN_ENABLE_DISP(h) _ki_spin_unlock(h)

#define i_KRWSPIN_ENTER_DISP(h, w) kdisp_rwspin_enter_(h, w)
#define i_KRWSPIN_EXIT_DISP(h, w) kdisp_rwspin_exit_(h, w)
#define i_KRWSPIN_ENTER_DISP_DISABLE_DISP(h, w) kdisp_rwspin_enter_(h, w)
#define i_KRWSPIN_EXIT_DISP_ENABLE_DISP(h, w) kdisp_rwspin_exit_(h, w)
#define i_KRWSPIN_ENTER_USER(h, w) kdisp_rwspin_enter_(h, w)
#define i_KRWSPIN_EXIT_USER(h, w) kdisp_rwspin_exit_(h, w)
#define i_KRWSPIN_ENTER_USER_DISABLE_DISP(h, w) kdisp_rwspin_enter_(h, w)
#define i_KRWSPIN_EXIT_USER_ENABLE_DISP(h, w) kdisp_rwspin_exit_(h, w)
#define i_KRWSPIN_ENTER_DISABLED_DISP(h, w) kdisp_rwspin_enter_(h, w)
#define i_KRWSPIN_EXIT_DISABLED_DISP(h, w) kdisp_rwspin_exit_(h, w)
#define i_KRWSPIN_ENTER_UNKNOWN(h, w) kdisp_rwspin_enter_(h, w)
#define i_KRWSPIN_EXIT_UNKNOWN(h, w) kdisp_rwspin_exit_(h, w)
#define i_KRWSPIN_ENTER_UNKNOWN_DISABLE_DISP(h, w) kdisp_rwspin_enter_(h, w)
#define i_KRWSPIN_EXIT_UNKNOWN_ENABLE_DISP(h, w) kdisp_rwspin_exit_(h, w)

#define i_KDISP_LOCK_ENTER(h) _ki_spin_lock(h)
#define i_KDISP_LOCK_EXIT(h) _ki_spin_unlock(h)
#define i_KDISP_LOCK_ENTER_DISABLED_DISP(h) _ki_spin_lock(h)
#define i_KDISP_LOCK_EXIT_DISABLED_DISP(h) _ki_spin_unlock(h)

#define i_KDISP_RWLOCK_ENTER_DISABLE_DISP(h, w) kdisp_rwspin_enter_(h, w)
#define i_KDISP_RWLOCK_EXIT_ENABLE_DISP(h, w) kdisp_rwspin_exit_(h, w)
#define i_KDISP_RWLOCK_ENTER_DISABLED_DISP(h, w) kdisp_rwspin_enter_(h, w)
#define i_KDISP_RWLOCK_EXIT_ENABLED_DISP(h, w) kdisp_rwspin_exit_(h, w)

#define i_KDISP_RWSEMA_ENTER_DISABLE_DISP(h, w) kdisp_rwsem_enter_(h, w)
#define i_KDISP_RWSEMA_EXIT_ENABLE_DISP(h, w) kdisp_rwsem_exit_(h, w)
#define i_KDISP_RWSEMA_ENTER_DISABLED_DISP(h, w) kdisp_rwsem_enter_(h, w)
#define i_KDISP_RWSEMA_EXIT_DISABLED_DISP(h, w) kdisp_rwsem_exit_(h, w)
#define i_KDISP_RWSEMA_DOWNGRADE_WRITE(h, pw) kdisp_rwsem_downgrade_(h, pw)

#define i_KDISP_MUTEX_ENTER(h) _ki_mutex_enter(h)
#define i_KDISP_MUTEX_EXIT(h) _ki_mutex_exit(h)
#define i_KDISP_MUTEX_ENTER_DISABLED_DISP(h) _ki_mutex_enter(h)
#define i_KDISP_MUTEX_EXIT_DISABLED_DISP(h) _ki_mutex_exit(h)

/* Allocation by context index (0 device requests, 1 packet path, 2 SA timer, ...). */
void* _kdisp_malloc(size_t size, unsigned context);
void* _kdisp_zalloc(size_t size, unsigned context);
/* 1 when the index allocates with sleeping, 0 when it must not sleep. */
int map_disp_malloc_flags(unsigned context);
int may_sleep_in_unknown_context(void);

#define _KDISP_TIMER_START(usec, fn, data) _ki_user_timer_start((usec), (fn), (data))
#define KDISP_TIMER_STOP(t) ki_user_timer_stop(t)

#ifdef __cplusplus
}
#endif

#endif
