/* Allocation, memory caches and the sleeping-allocation check. */
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ki_internal.h"

static long g_fault_countdown = -1;

void ki_fault_inject_alloc(long countdown) { __atomic_store_n(&g_fault_countdown, countdown, __ATOMIC_SEQ_CST); }

int ki_alloc_fault_fires(void) {
    long v = __atomic_load_n(&g_fault_countdown, __ATOMIC_SEQ_CST);
    while (v >= 0) {
        long next = v == 0 ? -1 : v - 1;
        if (__atomic_compare_exchange_n(&g_fault_countdown, &v, next, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return v == 0;
    }
    return 0;
}

void ki_warn_sleep_in_atomic(int line) {
    ki_printk("<4>WARNING: at kernel_interface:%d: sleeping allocation in atomic context\n", line);
}

void* _ki_kmalloc(size_t size, int may_sleep) {
    if (may_sleep) KI_SLEEP_CHECK();
    if (ki_alloc_fault_fires()) return NULL;
    return malloc(size ? size : 1);
}

void* _ki_kzalloc(size_t size, int may_sleep) {
    if (may_sleep) KI_SLEEP_CHECK();
    if (ki_alloc_fault_fires()) return NULL;
    return calloc(1, size ? size : 1);
}

void _ki_kfree(void* p) { free(p); }

void* _ki_vmalloc(size_t size) {
    KI_SLEEP_CHECK();
    if (ki_alloc_fault_fires()) return NULL;
    return malloc(size ? size : 1);
}

void _ki_vfree(void* p) { free(p); }

void _ki_printk_kmalloc_max(void) {
    ki_printk(
        "pktcore: ------------- KMALLOC_MAX_SIZE = %u, KMALLOC_MAX_CACHE_SIZE = %u, "
        "KMALLOC_MAX_ORDER = %u\n",
        4194304u, 0u, 10u);
}

/* Memory caches keep freed objects in per-CPU magazines (arrays of object
 * pointers), so that the packet path takes records and buffers without a call
 * into the C heap once it runs: each CPU has a loaded and a previous magazine;
 * when both are empty (or full) it trades a whole magazine with the cache's
 * depot, so objects freed on one CPU (the workers) reach the CPUs that take
 * them (the queue readers) in one step. Under AddressSanitizer objects go
 * straight back to the heap, so that a use after free is seen. */
#if defined(__SANITIZE_ADDRESS__)
#define CACHE_POOLING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CACHE_POOLING 0
#endif
#endif
#ifndef CACHE_POOLING
#define CACHE_POOLING 1
#endif
#define CACHE_CPUS 64
#define MAGAZINE_SIZE 64u

typedef struct magazine {
    struct magazine* next;
    unsigned n;
    void* obj[MAGAZINE_SIZE];
} magazine_t;

typedef struct cache_cpu {
    int lock;
    magazine_t* loaded;
    magazine_t* previous;
    long live; /* allocated here less freed here */
} __attribute__((aligned(64))) cache_cpu_t;

struct ki_kmem_cache {
    cache_cpu_t cpu[CACHE_CPUS];
    char name[32];
    size_t size;
    size_t align;
    size_t stride;
    pthread_mutex_t depot_lock;
    magazine_t* full;  /* magazines of free objects */
    magazine_t* empty; /* spare magazines */
    struct ki_kmem_cache* next;
};

static pthread_mutex_t g_caches_lock = PTHREAD_MUTEX_INITIALIZER;
static struct ki_kmem_cache* g_caches;

static cache_cpu_t* cpu_slot(struct ki_kmem_cache* c) {
    cache_cpu_t* slot = &c->cpu[(unsigned)ki_get_cpu() % CACHE_CPUS];
    unsigned spins = 0;
    while (__atomic_exchange_n(&slot->lock, 1, __ATOMIC_ACQUIRE))
        if (++spins > 64) sched_yield(); /* its holder was descheduled on this CPU */
    return slot;
}

static void cpu_unlock(cache_cpu_t* slot) { __atomic_store_n(&slot->lock, 0, __ATOMIC_RELEASE); }

static void mag_swap(cache_cpu_t* slot) {
    magazine_t* m = slot->loaded;
    slot->loaded = slot->previous;
    slot->previous = m;
}

static void free_magazines(magazine_t* m) {
    while (m) {
        magazine_t* next = m->next;
        for (unsigned i = 0; i < m->n; i++) free(m->obj[i]);
        free(m);
        m = next;
    }
}

ki_kmem_cache_t* ki_kmem_cache_create(const char* name, size_t object_size, size_t align) {
    KI_SLEEP_CHECK();
    if (ki_alloc_fault_fires()) return NULL;
    struct ki_kmem_cache* c = NULL;
    if (posix_memalign((void**)&c, 64, sizeof *c) != 0) return NULL;
    memset(c, 0, sizeof *c);
    snprintf(c->name, sizeof c->name, "%s", name);
    c->size = object_size;
    c->align = align < sizeof(void*) ? sizeof(void*) : align;
    size_t size = object_size ? object_size : 1;
    c->stride = (size + c->align - 1) / c->align * c->align;
    pthread_mutex_init(&c->depot_lock, NULL);
    pthread_mutex_lock(&g_caches_lock);
    c->next = g_caches;
    g_caches = c;
    pthread_mutex_unlock(&g_caches_lock);
    return c;
}

/* A free object of this CPU's magazines, trading an empty one for a full
 * one with the depot when both are empty; none when the depot has none. */
static void* take_pooled(struct ki_kmem_cache* c, cache_cpu_t* slot) {
    if (slot->loaded && slot->loaded->n) return slot->loaded->obj[--slot->loaded->n];
    if (slot->previous && slot->previous->n) {
        mag_swap(slot);
        return slot->loaded->obj[--slot->loaded->n];
    }
    pthread_mutex_lock(&c->depot_lock);
    magazine_t* full = c->full;
    if (full) {
        c->full = full->next;
        if (slot->previous) {
            slot->previous->next = c->empty;
            c->empty = slot->previous;
        }
        slot->previous = slot->loaded;
        slot->loaded = full;
    }
    pthread_mutex_unlock(&c->depot_lock);
    return full ? slot->loaded->obj[--slot->loaded->n] : NULL;
}

/* Keeps the object in this CPU's magazines, trading a full one for an empty
 * one with the depot when both are full; 0 when no magazine could be had. */
static int keep_pooled(struct ki_kmem_cache* c, cache_cpu_t* slot, void* object) {
    if (slot->loaded && slot->loaded->n < MAGAZINE_SIZE) {
        slot->loaded->obj[slot->loaded->n++] = object;
        return 1;
    }
    if (slot->previous && slot->previous->n < MAGAZINE_SIZE) {
        mag_swap(slot);
        slot->loaded->obj[slot->loaded->n++] = object;
        return 1;
    }
    pthread_mutex_lock(&c->depot_lock);
    magazine_t* empty = c->empty;
    if (empty) c->empty = empty->next;
    pthread_mutex_unlock(&c->depot_lock);
    if (!empty && !(empty = malloc(sizeof *empty))) return 0;
    empty->n = 0;
    empty->next = NULL;
    if (slot->previous) {
        pthread_mutex_lock(&c->depot_lock);
        slot->previous->next = c->full;
        c->full = slot->previous;
        pthread_mutex_unlock(&c->depot_lock);
    }
    slot->previous = slot->loaded;
    slot->loaded = empty;
    slot->loaded->obj[slot->loaded->n++] = object;
    return 1;
}

void* ki_kmem_cache_alloc(ki_kmem_cache_t* c, int may_sleep) {
    if (may_sleep) KI_SLEEP_CHECK();
    if (ki_alloc_fault_fires()) return NULL;
    cache_cpu_t* slot = cpu_slot(c);
    void* obj = CACHE_POOLING ? take_pooled(c, slot) : NULL;
    if (obj) __atomic_add_fetch(&slot->live, 1, __ATOMIC_RELAXED);
    cpu_unlock(slot);
    if (!obj && (obj = aligned_alloc(c->align, c->stride)) != NULL) {
        slot = cpu_slot(c);
        __atomic_add_fetch(&slot->live, 1, __ATOMIC_RELAXED);
        cpu_unlock(slot);
    }
    return obj;
}

void ki_kmem_cache_free(ki_kmem_cache_t* c, void* object) {
    if (!object) return;
    cache_cpu_t* slot = cpu_slot(c);
    __atomic_sub_fetch(&slot->live, 1, __ATOMIC_RELAXED);
    int kept = CACHE_POOLING && keep_pooled(c, slot, object);
    cpu_unlock(slot);
    if (!kept) free(object);
}

void ki_kmem_cache_destroy(ki_kmem_cache_t* c) {
    if (!c) return;
    pthread_mutex_lock(&g_caches_lock);
    for (struct ki_kmem_cache** p = &g_caches; *p; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            break;
        }
    }
    pthread_mutex_unlock(&g_caches_lock);
    /* The kernel complains about a cache destroyed with objects in use. */
    if (ki_kmem_cache_live(c) != 0) ki_printk("<1>kmem_cache_destroy %s: Slab cache still has objects\n", c->name);
    for (int i = 0; i < CACHE_CPUS; i++) {
        if (c->cpu[i].loaded) c->cpu[i].loaded->next = NULL;
        if (c->cpu[i].previous) c->cpu[i].previous->next = NULL;
        free_magazines(c->cpu[i].loaded);
        free_magazines(c->cpu[i].previous);
    }
    free_magazines(c->full);
    free_magazines(c->empty);
    pthread_mutex_destroy(&c->depot_lock);
    free(c);
}

const char* ki_kmem_cache_name(const ki_kmem_cache_t* c) { return c->name; }
size_t ki_kmem_cache_object_size(const ki_kmem_cache_t* c) { return c->size; }
long ki_kmem_cache_live(const ki_kmem_cache_t* c) {
    long live = 0;
    for (int i = 0; i < CACHE_CPUS; i++) live += __atomic_load_n(&c->cpu[i].live, __ATOMIC_RELAXED);
    return live;
}

ki_kmem_cache_t* ki_kmem_cache_find(const char* name) {
    pthread_mutex_lock(&g_caches_lock);
    struct ki_kmem_cache* c = g_caches;
    while (c && strcmp(c->name, name) != 0) c = c->next;
    pthread_mutex_unlock(&g_caches_lock);
    return c;
}
