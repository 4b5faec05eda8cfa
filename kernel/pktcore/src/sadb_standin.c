/* SA contexts for the filter database until the SA database is in the
 * module (see sadb_standin.h): a plain list under one mutex. */
#include "pktcore/sadb_standin.h"

#include "ki/ki.h"
#include "pktcore/filt_bundle.h"
#include "pktcore/kdisp.h"

struct fsa_ctx {
    struct fsa_ctx* next;
    uint32_t idx;
    uint32_t flags;
    uint32_t overhead;
    uint32_t pmtu;
    int unconfirmed;
    int expired;
    ki_atomic_t refs;
    KRWSYNC lock;
    bundle_slot_t* slots;
};

static fsa_ctx_t* g_contexts;
static ki_spin_t* g_lock;
static int g_refuse;
static ki_atomic_t g_live;

static void lock_list(void) { _ki_spin_lock(g_lock); }

int sadb_standin_init(void) { return g_lock || _ki_spin_lock_alloc(&g_lock, 1); }

void sadb_standin_fini(void) {
    sadb_standin_clear();
    _ki_spin_lock_free(g_lock);
    g_lock = NULL;
}
static void unlock_list(void) { _ki_spin_unlock(g_lock); }

uint32_t sadb_standin_live(void) { return (uint32_t)KI_ATOMIC_GET(&g_live); }

int sadb_standin_add(uint32_t idx, uint32_t flags, uint32_t overhead) {
    fsa_ctx_t* sa = _ki_kzalloc(sizeof *sa, 1);
    if (!sa) return 0;
    if (!_KRWSYNC_INIT_USER(&sa->lock)) {
        _ki_kfree(sa);
        return 0;
    }
    sa->idx = idx;
    sa->flags = flags;
    sa->overhead = overhead;
    KI_ATOMIC_SET(&sa->refs, 1);
    lock_list();
    for (fsa_ctx_t* s = g_contexts; s; s = s->next) {
        if (s->idx == idx) {
            unlock_list();
            i_KRWSYNC_DESTROY(sa->lock);
            _ki_kfree(sa);
            return 0;
        }
    }
    sa->next = g_contexts;
    g_contexts = sa;
    KI_ATOMIC_INC(&g_live);
    unlock_list();
    return 1;
}

/* The listed context (list lock held). */
static fsa_ctx_t* find_locked(uint32_t idx) {
    for (fsa_ctx_t* s = g_contexts; s; s = s->next)
        if (s->idx == idx) return s;
    return NULL;
}

fsa_ctx_t* fsa_find_by_idx(uint32_t idx) {
    lock_list();
    fsa_ctx_t* sa = find_locked(idx);
    if (sa) KI_ATOMIC_INC(&sa->refs);
    unlock_list();
    return sa;
}

void fsa_release(fsa_ctx_t* sa) {
    if (!KI_ATOMIC_DEC_AND_TEST(&sa->refs)) return;
    i_KRWSYNC_DESTROY(sa->lock);
    _ki_kfree(sa);
    KI_ATOMIC_DEC(&g_live);
}

uint32_t fsa_flags(const fsa_ctx_t* sa) { return sa->flags; }
int fsa_unconfirmed(const fsa_ctx_t* sa) { return __atomic_load_n(&sa->unconfirmed, __ATOMIC_RELAXED); }
uint32_t fsa_path_mtu(const fsa_ctx_t* sa) { return __atomic_load_n(&sa->pmtu, __ATOMIC_RELAXED); }
uint32_t fsa_size_after(const fsa_ctx_t* sa, uint32_t size) { return size + sa->overhead; }

void fsa_bundles_lock(fsa_ctx_t* sa, int write) { i_KRWSYNC_ENTER_UNKNOWN_DISABLE_DISP(sa->lock, write); }
void fsa_bundles_unlock(fsa_ctx_t* sa, int write) { i_KRWSYNC_EXIT_UNKNOWN_ENABLE_DISP(sa->lock, write); }
bundle_slot_t* fsa_bundles_first(fsa_ctx_t* sa) { return sa->slots; }

static void slot_unlink_locked(fsa_ctx_t* sa, bundle_slot_t* s) {
    if (!s->linked) return;
    if (s->prev)
        s->prev->next = s->next;
    else
        sa->slots = s->next;
    if (s->next) s->next->prev = s->prev;
    s->next = s->prev = NULL;
    s->linked = 0;
}

void fsa_unlink_bundle_slot(fsa_ctx_t* sa, bundle_slot_t* s) {
    fsa_bundles_lock(sa, 1);
    slot_unlink_locked(sa, s);
    fsa_bundles_unlock(sa, 1);
}

int fsa_link_contexts_unlocked(bundle_t* b, int* out_dead, void** groups, void** pairs) {
    *groups = *pairs = NULL;
    *out_dead = 0;
    if (__atomic_load_n(&g_refuse, __ATOMIC_RELAXED)) return 0;
    for (uint32_t i = 0; i < 2 * b->n; i++) {
        bundle_slot_t* s = &b->slots[i];
        if (i < b->n && s->sa->expired) {
            *out_dead = 1; /* the outbound entry of an expired SA is not hung on it */
            continue;
        }
        fsa_bundles_lock(s->sa, 1);
        s->prev = NULL;
        s->next = s->sa->slots;
        if (s->next) s->next->prev = s;
        s->sa->slots = s;
        s->linked = 1;
        fsa_bundles_unlock(s->sa, 1);
    }
    return 1;
}

void fsa_free_groups_and_pairs(void* groups, void* pairs) {
    (void)groups;
    (void)pairs;
}

void sadb_standin_set_unconfirmed(uint32_t idx, int unconfirmed) {
    lock_list();
    fsa_ctx_t* sa = find_locked(idx);
    if (sa) __atomic_store_n(&sa->unconfirmed, unconfirmed, __ATOMIC_RELAXED);
    unlock_list();
}

void sadb_standin_set_path_mtu(uint32_t idx, uint32_t mtu) {
    lock_list();
    fsa_ctx_t* sa = find_locked(idx);
    if (sa) __atomic_store_n(&sa->pmtu, mtu, __ATOMIC_RELAXED);
    unlock_list();
}

void sadb_standin_set_expired(uint32_t idx, int expired) {
    lock_list();
    fsa_ctx_t* sa = find_locked(idx);
    if (sa) sa->expired = expired;
    unlock_list();
}

void sadb_standin_refuse_links(int refuse) { __atomic_store_n(&g_refuse, refuse, __ATOMIC_RELAXED); }

/* As the SA database kills a context: every bundle half on it is killed (a
 * hold on the half taken first), then the database's reference goes. */
static void kill_context(fsa_ctx_t* sa) {
    bundle_slot_t* held = NULL;
    fsa_bundles_lock(sa, 1);
    while (sa->slots) {
        bundle_slot_t* s = sa->slots;
        slot_unlink_locked(sa, s);
        bundle_t* b = bundle_of_slot(s);
        KI_ATOMIC_INC(s->index >= b->n ? &b->in_refs : &b->out_refs);
        s->next = held; /* off the list: the link is free */
        held = s;
    }
    fsa_bundles_unlock(sa, 1);
    while (held) {
        bundle_slot_t* s = held;
        held = s->next;
        s->next = NULL;
        bundle_t* b = bundle_of_slot(s);
        int inbound = s->index >= b->n;
        bundle_kill(b, inbound);
        bundle_half_put(b, inbound);
    }
    fsa_release(sa);
}

void sadb_standin_kill(uint32_t idx) {
    lock_list();
    fsa_ctx_t** p = &g_contexts;
    while (*p && (*p)->idx != idx) p = &(*p)->next;
    fsa_ctx_t* sa = *p;
    if (sa) *p = sa->next;
    unlock_list();
    if (sa) kill_context(sa);
}

void sadb_standin_clear(void) {
    for (;;) {
        lock_list();
        fsa_ctx_t* sa = g_contexts;
        if (sa) g_contexts = sa->next;
        unlock_list();
        if (!sa) return;
        kill_context(sa);
    }
}

