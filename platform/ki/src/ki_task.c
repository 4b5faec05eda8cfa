/* Processors, tasks, signals, hook context, module references and threads. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "ki_internal.h"

static __thread int t_bh_depth;
static __thread ki_task_t t_task;
static __thread int t_task_set;
static __thread ki_signal_check_fn t_sig_fn;
static __thread void* t_sig_arg;

/* The CPU plus one whose thread's work this thread does now (0: its own). */
static __thread int t_as_cpu;

int ki_get_cpu(void) {
    if (t_as_cpu) return t_as_cpu - 1;
    int cpu = sched_getcpu();
    return cpu < 0 ? 0 : cpu;
}
void ki_put_cpu(void) {}
int ki_online_cpus(void) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

static int g_packet_nice;
void ki_set_packet_nice(int nice) { __atomic_store_n(&g_packet_nice, nice, __ATOMIC_RELAXED); }
int ki_packet_nice(void) { return __atomic_load_n(&g_packet_nice, __ATOMIC_RELAXED); }
/* Linux keeps a nice value per thread: 0 names the calling one. */
void ki_take_packet_nice(void) {
    int nice = ki_packet_nice();
    if (nice) (void)setpriority(PRIO_PROCESS, 0, nice);
}

/* A running kernel task that calls schedule() keeps the CPU unless its time
 * slice is used up and another task waits. User space sees neither, so a
 * thread gives the CPU away only once it has run a slice without sleeping:
 * a worker that calls this before every packet's copy would otherwise pay
 * a system call and a trip through the scheduler per packet, and a worker
 * just woken for a lone packet would hand the CPU to whatever else waits
 * there (for a whole slice of that task) before the packet goes on. */
#define KI_SCHEDULE_SLICE_NS 1000000u
static __thread uint64_t t_slice_start; /* 0: slept since, the slice starts at the next call */

void ki_task_slept(void) { t_slice_start = 0; }

void ki_schedule(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const uint64_t ns = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec + 1u;
    if (!t_slice_start) t_slice_start = ns;
    if (ns - t_slice_start < KI_SCHEDULE_SLICE_NS) return;
    t_slice_start = ns;
    sched_yield();
}

/* Work left by a hook to this thread (see ki.h). */
static __thread int t_work_offered;
static __thread struct {
    void (*fn)(void* arg);
    void* arg;
    int cpu;
} t_work;

void ki_hook_offer_work(int on) { t_work_offered = on; }
int ki_hook_work_offered(void) { return t_work_offered && !t_work.fn; }

int ki_hook_leave_work(void (*fn)(void* arg), void* arg, int cpu) {
    if (!ki_hook_work_offered()) return 0;
    t_work.fn = fn;
    t_work.arg = arg;
    t_work.cpu = cpu < 0 ? 0 : cpu;
    return 1;
}

int ki_hook_do_left_work(void) {
    void (*fn)(void*) = t_work.fn;
    if (!fn) return 0;
    void* arg = t_work.arg;
    t_work.fn = NULL;
    int own = t_as_cpu;
    t_as_cpu = t_work.cpu + 1;
    fn(arg);
    t_as_cpu = own;
    ki_run_idle_hook();
    return 1;
}

void ki_bh_disable(void) { t_bh_depth++; }
void ki_bh_enable(void) {
    if (t_bh_depth > 0) t_bh_depth--;
}
void ki_softirq_enter(void) { t_bh_depth++; }
void ki_softirq_exit(void) { ki_bh_enable(); }
int ki_in_softirq(void) { return t_bh_depth > 0; }
void ki_local_bh_disable(void) { ki_bh_disable(); }
void ki_local_bh_enable(void) { ki_bh_enable(); }

ki_task_t* ki_task_current(void) {
    if (!t_task_set) {
        t_task.tgid = (int32_t)getpid();
        t_task.uid = (uint32_t)getuid();
        t_task_set = 1;
    }
    return &t_task;
}
void ki_task_set_current(int32_t tgid, uint32_t uid) {
    t_task.tgid = tgid;
    t_task.uid = uid;
    t_task_set = 1;
}

void ki_set_signal_check(ki_signal_check_fn fn, void* arg) {
    t_sig_fn = fn;
    t_sig_arg = arg;
}
int ki_signal_pending(void) { return t_sig_fn ? t_sig_fn(t_sig_arg) : 0; }

static int g_mod_refs;
static int g_mod_unloading;

void ki_mod_inc_use_cnt(void) {
    if (!__atomic_load_n(&g_mod_unloading, __ATOMIC_SEQ_CST)) __atomic_add_fetch(&g_mod_refs, 1, __ATOMIC_SEQ_CST);
}
void ki_mod_dec_use_cnt(void) { __atomic_sub_fetch(&g_mod_refs, 1, __ATOMIC_SEQ_CST); }
int ki_mod_use_count(void) { return __atomic_load_n(&g_mod_refs, __ATOMIC_SEQ_CST); }
void ki_mod_set_unloading(int unloading) { __atomic_store_n(&g_mod_unloading, unloading, __ATOMIC_SEQ_CST); }

struct ki_thread {
    pthread_t thread;
    ki_thread_fn fn;
    void* arg;
    int cpu;
    uint32_t cpus; /* when cpu is negative: the set, or 0 for any CPU */
    int should_stop;
    int result;
};

static __thread struct ki_thread* t_self;

static void* thread_main(void* arg) {
    struct ki_thread* t = arg;
    t_self = t;
    ki_take_packet_nice();
    if (t->cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(t->cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    } else if (t->cpus) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0; cpu < 32; cpu++)
            if (t->cpus & (1u << cpu)) CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    t->result = t->fn(t->arg);
    return NULL;
}

static ki_thread_t* thread_start(ki_thread_fn fn, void* arg, const char* name, int cpu, uint32_t cpus) {
    struct ki_thread* t = calloc(1, sizeof *t);
    if (!t) return NULL;
    t->fn = fn;
    t->arg = arg;
    t->cpu = cpu;
    t->cpus = cpus;
    if (pthread_create(&t->thread, NULL, thread_main, t) != 0) {
        free(t);
        return NULL;
    }
    if (name) {
        char short_name[16];
        strncpy(short_name, name, sizeof short_name - 1);
        short_name[15] = 0;
        pthread_setname_np(t->thread, short_name);
    }
    return t;
}

ki_thread_t* ki_thread_run(ki_thread_fn fn, void* arg, const char* name, int cpu) {
    return thread_start(fn, arg, name, cpu, 0);
}

ki_thread_t* ki_thread_run_on(ki_thread_fn fn, void* arg, const char* name, uint32_t cpus) {
    return thread_start(fn, arg, name, -1, cpus);
}

int ki_thread_should_stop(void) { return t_self ? __atomic_load_n(&t_self->should_stop, __ATOMIC_SEQ_CST) : 0; }

int ki_thread_stop(ki_thread_t* t) {
    __atomic_store_n(&t->should_stop, 1, __ATOMIC_SEQ_CST);
    pthread_join(t->thread, NULL);
    int r = t->result;
    free(t);
    return r;
}
