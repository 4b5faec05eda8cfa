/* Allocation, memory caches and the sleeping-allocation check. */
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

struct ki_kmem_cache {
    char name[32];
    size_t size;
    size_t align;
    long live;
    struct ki_kmem_cache* next;
};

static pthread_mutex_t g_caches_lock = PTHREAD_MUTEX_INITIALIZER;
static struct ki_kmem_cache* g_caches;

ki_kmem_cache_t* ki_kmem_cache_create(const char* name, size_t object_size, size_t align) {
    KI_SLEEP_CHECK();
    if (ki_alloc_fault_fires()) return NULL;
    struct ki_kmem_cache* c = calloc(1, sizeof *c);
    if (!c) return NULL;
    snprintf(c->name, sizeof c->name, "%s", name);
    c->size = object_size;
    c->align = align < sizeof(void*) ? sizeof(void*) : align;
    pthread_mutex_lock(&g_caches_lock);
    c->next = g_caches;
    g_caches = c;
    pthread_mutex_unlock(&g_caches_lock);
    return c;
}

void* ki_kmem_cache_alloc(ki_kmem_cache_t* c, int may_sleep) {
    if (may_sleep) KI_SLEEP_CHECK();
    if (ki_alloc_fault_fires()) return NULL;
    size_t size = (c->size + c->align - 1) / c->align * c->align;
    void* p = aligned_alloc(c->align, size ? size : c->align);
    if (p) __atomic_add_fetch(&c->live, 1, __ATOMIC_SEQ_CST);
    return p;
}

void ki_kmem_cache_free(ki_kmem_cache_t* c, void* object) {
    if (!object) return;
    __atomic_sub_fetch(&c->live, 1, __ATOMIC_SEQ_CST);
    free(object);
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
    if (c->live != 0) ki_printk("<1>kmem_cache_destroy %s: Slab cache still has objects\n", c->name);
    free(c);
}

const char* ki_kmem_cache_name(const ki_kmem_cache_t* c) { return c->name; }
size_t ki_kmem_cache_object_size(const ki_kmem_cache_t* c) { return c->size; }
long ki_kmem_cache_live(const ki_kmem_cache_t* c) { return __atomic_load_n(&c->live, __ATOMIC_SEQ_CST); }

ki_kmem_cache_t* ki_kmem_cache_find(const char* name) {
    pthread_mutex_lock(&g_caches_lock);
    struct ki_kmem_cache* c = g_caches;
    while (c && strcmp(c->name, name) != 0) c = c->next;
    pthread_mutex_unlock(&g_caches_lock);
    return c;
}
