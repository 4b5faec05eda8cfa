/* Allocation, memory caches and the sleeping-allocation check. */
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ki_internal.h"

static long g_fault_countdown = -1;

void ki_fault_inject_alloc(long countdown) {
    __atomic_store_n(&g_fault_countdown, countdown, __ATOMIC_SEQ_CST);
}

int ki_alloc_fault_fires(void) {
    long v = __atomic_load_n(&g_fault_countdown, __ATOMIC_SEQ_CST);
    while (v >= 0) {
        long next = v == 0 ? -1 : v - 1;
        if (__atomic_compare_exchange_n(&g_fault_countdown, &v, next, 0, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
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
    ki_printk("pktcore: ------------- KMALLOC_MAX_SIZE = %u, KMALLOC_MAX_CACHE_SIZE = %u, "
              "KMALLOC_MAX_ORDER = %u\n",
              4194304u, 0u, 10u);
}

/* Memory caches keep freed objects on per-CPU lists, so that the packet path
 * takes records and buffers without a call into the C heap once it runs:
 * an object freed on one CPU is taken again there, a list that grows past
 * CACHE_CPU_MAX gives half of it to the cache's shared depot, and an empty
 * list refills from the depot before it allocates. Under AddressSanitizer
 * objects go straight back to the heap, so that a use after free is seen. */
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
#define CACHE_CPU_MAX 256u

typedef struct cache_free {
    struct cache_free* next;
} cache_free_t;

typedef struct cache_cpu {
    int lock;
    unsigned count;
    cache_free_t* free;
    long live; /* allocated here less freed here */
} __attribute__((aligned(64))) cache_cpu_t;

struct ki_kmem_cache {
    cache_cpu_t cpu[CACHE_CPUS];
    char name[32];
    size_t size;
    size_t align;
    size_t stride;
    pthread_mutex_t depot_lock;
    cache_free_t* depot;
    unsigned depot_count;
    struct ki_kmem_cache* next;
};

static pthread_mutex_t g_caches_lock = PTHREAD_MUTEX_INITIALIZER;
static struct ki_kmem_cache* g_caches;

static cache_cpu_t* cpu_slot(struct ki_kmem_cache* c) {
    unsigned cpu = (unsigned)ki_get_cpu() % CACHE_CPUS;
    cache_cpu_t* slot = &c->cpu[cpu];
    while (__atomic_exchange_n(&slot->lock, 1, __ATOMIC_ACQUIRE)) sched_yield();
    return slot;
}

static void cpu_unlock(cache_cpu_t* slot) { __atomic_store_n(&slot->lock, 0, __ATOMIC_RELEASE); }

static void free_list(cache_free_t* f) {
    while (f) {
        cache_free_t* next = f->next;
        free(f);
        f = next;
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
    size_t size = object_size < sizeof(cache_free_t) ? sizeof(cache_free_t) : object_size;
    c->stride = (size + c->align - 1) / c->align * c->align;
    pthread_mutex_init(&c->depot_lock, NULL);
    pthread_mutex_lock(&g_caches_lock);
    c->next = g_caches;
    g_caches = c;
    pthread_mutex_unlock(&g_caches_lock);
    return c;
}

void* ki_kmem_cache_alloc(ki_kmem_cache_t* c, int may_sleep) {
    if (may_sleep) KI_SLEEP_CHECK();
    if (ki_alloc_fault_fires()) return NULL;
    cache_cpu_t* slot = cpu_slot(c);
    cache_free_t* obj = slot->free;
    if (!obj && CACHE_POOLING) {
        /* Refill from the depot: up to half a list at once. */
        pthread_mutex_lock(&c->depot_lock);
        while (c->depot && slot->count < CACHE_CPU_MAX / 2) {
            cache_free_t* f = c->depot;
            c->depot = f->next;
            c->depot_count--;
            f->next = slot->free;
            slot->free = f;
            slot->count++;
        }
        pthread_mutex_unlock(&c->depot_lock);
        obj = slot->free;
    }
    if (obj) {
        slot->free = obj->next;
        slot->count--;
    } else {
        obj = aligned_alloc(c->align, c->stride);
    }
    if (obj) __atomic_add_fetch(&slot->live, 1, __ATOMIC_RELAXED);
    cpu_unlock(slot);
    return obj;
}

void ki_kmem_cache_free(ki_kmem_cache_t* c, void* object) {
    if (!object) return;
    cache_cpu_t* slot = cpu_slot(c);
    __atomic_sub_fetch(&slot->live, 1, __ATOMIC_RELAXED);
    if (!CACHE_POOLING) {
        cpu_unlock(slot);
        free(object);
        return;
    }
    cache_free_t* f = object;
    f->next = slot->free;
    slot->free = f;
    cache_free_t* spill = NULL;
    unsigned spilled = 0;
    if (++slot->count > CACHE_CPU_MAX) {
        while (slot->count > CACHE_CPU_MAX / 2) {
            cache_free_t* g = slot->free;
            slot->free = g->next;
            slot->count--;
            g->next = spill;
            spill = g;
            spilled++;
        }
    }
    cpu_unlock(slot);
    if (!spill) return;
    pthread_mutex_lock(&c->depot_lock);
    for (cache_free_t* g = spill; g;) {
        cache_free_t* next = g->next;
        g->next = c->depot;
        c->depot = g;
        g = next;
    }
    c->depot_count += spilled;
    pthread_mutex_unlock(&c->depot_lock);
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
    for (int i = 0; i < CACHE_CPUS; i++) free_list(c->cpu[i].free);
    free_list(c->depot);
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
