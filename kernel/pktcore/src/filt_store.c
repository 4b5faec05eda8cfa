/* The filter store (see filt.h): the five lists, the handle trees, loading
 * and removal of static filters, activation, and the life of dynamic
 * filters with their expiry timer. */
#include "pktcore/filt.h"

#include "filt_list.h"
#include "wire_reader.h"
#include "pktcore/disp_filt.h"
#include "pktcore/filt_bundle.h"
#include "pktcore/filt_chan.h"
#include "pktcore/filt_group.h"
#include "pktcore/filth.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/nat_ranges.h"
#include "pktcore/subsystems.h"

static struct {
    filt_elem_t lists[FILT_LIST_COUNT];
    ktree_t active_tree;
    ktree_t tmp_tree;
    ktree_t dyn_tree;
    uint32_t dyn_count;
    uint32_t next_id;
    nat_ranges_t* nat_active;
    nat_ranges_t* nat_tmp;
    KRWSYNC main_lock;
    KRWSYNC tmp_lock;
    ki_timer_t* timer;
    uint32_t timer_batches;
    uint32_t timer_killed;
    uint32_t evict_above;
} g;

#define DYN_HEAD (&g.lists[FILT_LIST_DYNAMIC])

/* ---- locks ---- */
static void main_write(void) { i_KRWSYNC_ENTER_USER_DISABLE_DISP(g.main_lock, 1); }
static void main_write_end(void) { i_KRWSYNC_EXIT_USER_ENABLE_DISP(g.main_lock, 1); }
static void main_read(void) { i_KRWSYNC_ENTER_UNKNOWN_DISABLE_DISP(g.main_lock, 0); }
static void main_read_end(void) { i_KRWSYNC_EXIT_UNKNOWN_ENABLE_DISP(g.main_lock, 0); }
static void tmp_write(void) { i_KRWSYNC_ENTER_USER_DISABLE_DISP(g.tmp_lock, 1); }
static void tmp_write_end(void) { i_KRWSYNC_EXIT_USER_ENABLE_DISP(g.tmp_lock, 1); }

void filt_db_read_lock(void) { main_read(); }
void filt_db_read_unlock(void) { main_read_end(); }
void filt_db_store_lock(int temporary, int write) {
    if (temporary)
        i_KRWSYNC_ENTER_UNKNOWN_DISABLE_DISP(g.tmp_lock, write);
    else
        i_KRWSYNC_ENTER_UNKNOWN_DISABLE_DISP(g.main_lock, write);
}
void filt_db_store_unlock(int temporary, int write) {
    if (temporary)
        i_KRWSYNC_EXIT_UNKNOWN_ENABLE_DISP(g.tmp_lock, write);
    else
        i_KRWSYNC_EXIT_UNKNOWN_ENABLE_DISP(g.main_lock, write);
}

/* ---- trees ---- */
static uint64_t handle64(const uint32_t h[2]) { return (uint64_t)h[1] << 32 | h[0]; }
static int cmp_u64(uint64_t a, uint64_t b) { return a < b ? -1 : a > b; }
static int handle_cmp(const ktree_node_t* a, const ktree_node_t* b) {
    return cmp_u64(handle64(KTREE_ENTRY(a, filt_t, hnode)->handle), handle64(KTREE_ENTRY(b, filt_t, hnode)->handle));
}
static int handle_key(const void* k, const ktree_node_t* n) {
    return cmp_u64(handle64((const uint32_t*)k), handle64(KTREE_ENTRY(n, filt_t, hnode)->handle));
}
static int id_cmp(const ktree_node_t* a, const ktree_node_t* b) {
    uint32_t x = KTREE_ENTRY(a, filt_t, hnode)->handle[0], y = KTREE_ENTRY(b, filt_t, hnode)->handle[0];
    return x < y ? -1 : x > y;
}
static int id_key(const void* k, const ktree_node_t* n) {
    uint32_t x = *(const uint32_t*)k, y = KTREE_ENTRY(n, filt_t, hnode)->handle[0];
    return x < y ? -1 : x > y;
}

/* Children: exact before range, without a second selector before with, then the selector bytes. */
static size_t child_key_size(const dfilt_t* d) {
    size_t n = d->f.flags & FILT_F_RANGE ? 2 * sizeof(_sel_range) : sizeof(_kpair_sel);
    return d->f.flags & FILT_F_TRANSLATED ? 2 * n : n;
}
static int child_cmp(const ktree_node_t* a, const ktree_node_t* b) {
    const dfilt_t* x = KTREE_ENTRY(a, dfilt_t, cnode);
    const dfilt_t* y = KTREE_ENTRY(b, dfilt_t, cnode);
    uint32_t fx = x->f.flags & (FILT_F_RANGE | FILT_F_TRANSLATED), fy = y->f.flags & (FILT_F_RANGE | FILT_F_TRANSLATED);
    if ((fx & FILT_F_RANGE) != (fy & FILT_F_RANGE)) return fx & FILT_F_RANGE ? 1 : -1;
    if ((fx & FILT_F_TRANSLATED) != (fy & FILT_F_TRANSLATED)) return fx & FILT_F_TRANSLATED ? 1 : -1;
    if (fx & FILT_F_RANGE) {
        int c = ki_memcmp(x->sel.range[0], y->sel.range[0], 2 * sizeof(_sel_range));
        if (c || !(fx & FILT_F_TRANSLATED)) return c;
        return ki_memcmp(x->sel.range[1], y->sel.range[1], 2 * sizeof(_sel_range));
    }
    return ki_memcmp(&x->sel, &y->sel, child_key_size(x));
}

/* ---- start and stop ---- */
int mrv_filt_init(void) {
    ki_memset(&g, 0, sizeof g);
    for (int i = 0; i < FILT_LIST_COUNT; i++) filt_list_init(&g.lists[i]);
    ktree_init(&g.active_tree);
    ktree_init(&g.tmp_tree);
    ktree_init(&g.dyn_tree);
    g.evict_above = FILT_DYNAMIC_EVICT_ABOVE;
    filt_records_reset();
    if (!_KRWSYNC_INIT_USER(&g.main_lock)) return 0;
    if (!_KRWSYNC_INIT_USER(&g.tmp_lock)) goto fail_main;
    g.timer = _KDISP_TIMER_START(1000000u, dyn_filt_timer, 0);
    if (!g.timer) goto fail_tmp;
    return 1;
fail_tmp:
    i_KRWSYNC_DESTROY(g.tmp_lock);
    g.tmp_lock = NULL;
fail_main:
    i_KRWSYNC_DESTROY(g.main_lock);
    g.main_lock = NULL;
    return 0;
}

void mrv_filt_fini(void) {
    KDISP_TIMER_STOP(g.timer);
    g.timer = NULL;
    _filt_kill_filters(1);
    cleanup_dead_dynamic_filters();
    i_KRWSYNC_DESTROY(g.tmp_lock);
    i_KRWSYNC_DESTROY(g.main_lock);
    g.tmp_lock = g.main_lock = NULL;
}

/* ---- dead filters ---- */
static void chain_push(filt_t** chain, filt_t* f) {
    f->chain = *chain;
    *chain = f;
}

/* Out of the store with its descendants (main lock held for writing); the
 * filter leaves its parent's child tree unless that tree goes as a whole. */
static void kill_dyn(dfilt_t* d, filt_t** chain, int parent_tree_goes) {
    check_sel_groups_filter_before_remove(DYN_HEAD, d);
    filt_list_remove(&d->f.e);
    d->f.e.prev = d->f.e.next = NULL;
    if (!parent_tree_goes) ktree_remove(&d->parent->children, &d->cnode);
    g.dyn_count--;
    chain_push(chain, &d->f);
    for (ktree_node_t* n = ktree_first(&d->f.children); n; n = ktree_next(n))
        kill_dyn(KTREE_ENTRY(n, dfilt_t, cnode), chain, 1);
    ktree_clear(&d->f.children);
}

static void kill_children(filt_t* f, filt_t** chain) {
    for (ktree_node_t* n = ktree_first(&f->children); n; n = ktree_next(n))
        kill_dyn(KTREE_ENTRY(n, dfilt_t, cnode), chain, 1);
    ktree_clear(&f->children);
}

/* After the lock: cache entries out, bundles and waiting packets ended, the
 * daemon told; a static member loses the store's reference. */
static void process_chain(filt_t* chain) {
    if (!chain) return;
    filth_kill_dead_filters(chain);
    while (chain) {
        filt_t* f = chain;
        chain = f->chain;
        f->chain = NULL;
        if (f->owner) _dead_filter_kill_bundles(f);
        if (filt_is_dynamic(f))
            dyn_filter_expired_event(filt_dynamic(f));
        else
            filt_put(f);
    }
}

/* ---- static filters ---- */
static int list_of_kind(uint8_t kind) {
    switch (kind) {
        case FILT_KIND_TEMPORARY: return FILT_LIST_TEMPORARY;
        case FILT_KIND_AUX: return FILT_LIST_AUX;
        case FILT_KIND_AUX_DEFAULT: return FILT_LIST_DEFAULT;
        default: return FILT_LIST_ACTIVE;
    }
}

static void mark_verbose(filt_t* f) {
    if (_k_is_verbose_mode) f->log_level |= FILT_LOG_VERBOSE;
}

int filt_push_static_filter(sfilt_t* f, uint8_t kind, nat_ranges_t* nat) {
    int tmp = kind == FILT_KIND_TEMPORARY;
    if (tmp)
        tmp_write();
    else
        main_write();
    ktree_t* tree = tmp ? &g.tmp_tree : &g.active_tree;
    int ok = 0;
    if (ktree_insert(tree, &f->f.hnode, handle_cmp)) {
        nat_ranges_free(nat);
    } else if (nat && !nat_ranges_merge(tmp ? &g.nat_tmp : &g.nat_active, nat)) {
        ktree_remove(tree, &f->f.hnode);
    } else {
        filt_list_insert_after(&g.lists[list_of_kind(kind)], &f->f.e);
        mark_verbose(&f->f);
        ok = 1;
    }
    if (tmp) {
        tmp_write_end();
    } else {
        main_write_end();
        if (ok) filth_table_invalidate();
    }
    return ok;
}

filt_t* sfilt_find_by_handle(const uint32_t handle[2], int temporary) {
    filt_db_store_lock(temporary, 0);
    ktree_node_t* n = ktree_find(temporary ? &g.tmp_tree : &g.active_tree, handle, handle_key);
    filt_t* f = n ? KTREE_ENTRY(n, filt_t, hnode) : NULL;
    if (f) filt_get(f);
    filt_db_store_unlock(temporary, 0);
    return f;
}

void sfilt_kill_by_handle(const uint32_t handle[2]) {
    filt_t* chain = NULL;
    main_write();
    ktree_node_t* n = ktree_find(&g.active_tree, handle, handle_key);
    if (!n) {
        main_write_end();
        return;
    }
    filt_t* f = KTREE_ENTRY(n, filt_t, hnode);
    ktree_remove(&g.active_tree, n);
    filt_list_remove(&f->e);
    f->e.prev = f->e.next = NULL;
    kill_children(f, &chain); /* only a filter with procedures has any */
    /* The static filter goes last: its descendants hold references on it. */
    filt_t** tail = &chain;
    while (*tail) tail = &(*tail)->chain;
    *tail = f;
    f->chain = NULL;
    main_write_end();
    process_chain(chain);
}

void filt_kill_tmp_filters(void) {
    filt_elem_t dead;
    filt_list_init(&dead);
    tmp_write();
    filt_list_splice_front(&dead, &g.lists[FILT_LIST_TEMPORARY]);
    ktree_clear(&g.tmp_tree);
    nat_ranges_t* nat = g.nat_tmp;
    g.nat_tmp = NULL;
    tmp_write_end();
    for (filt_elem_t* e = dead.next; e != &dead;) {
        filt_elem_t* next = e->next;
        filt_t* f = filt_of_elem(e);
        e->prev = e->next = NULL;
        if (f->owner) _dead_filter_kill_bundles(f);
        filt_put(f);
        e = next;
    }
    nat_ranges_free(nat);
}

/* Takes every element of a list into the chain (markers go to their own list). */
static void list_to_chain(filt_elem_t* head, filt_t** chain, filt_elem_t** markers) {
    for (filt_elem_t* e = head->next; e != head;) {
        filt_elem_t* next = e->next;
        e->prev = NULL;
        if (filt_elem_is_group(e)) {
            e->next = *markers;
            *markers = e;
        } else {
            filt_t* f = filt_of_elem(e);
            e->next = NULL;
            ktree_clear(&f->children);
            if (filt_is_dynamic(f)) filt_dynamic(f)->group = NULL;
            chain_push(chain, f);
        }
        e = next;
    }
    filt_list_init(head);
}

void _filt_kill_filters(int everything) {
    filt_t* chain = NULL;
    filt_elem_t* markers = NULL;
    nat_ranges_t* old_nat[2] = {NULL, NULL};
    main_write();
    tmp_write();
    list_to_chain(&g.lists[FILT_LIST_DYNAMIC], &chain, &markers);
    list_to_chain(&g.lists[FILT_LIST_ACTIVE], &chain, &markers);
    ktree_clear(&g.active_tree);
    old_nat[0] = g.nat_active;
    g.nat_active = NULL;
    if (everything) {
        list_to_chain(&g.lists[FILT_LIST_TEMPORARY], &chain, &markers);
        list_to_chain(&g.lists[FILT_LIST_AUX], &chain, &markers);
        list_to_chain(&g.lists[FILT_LIST_DEFAULT], &chain, &markers);
        ktree_clear(&g.tmp_tree);
        old_nat[1] = g.nat_tmp;
        g.nat_tmp = NULL;
    } else {
        filt_list_splice_front(&g.lists[FILT_LIST_ACTIVE], &g.lists[FILT_LIST_TEMPORARY]);
        g.nat_active = g.nat_tmp;
        g.nat_tmp = NULL;
        nat_ranges_compact(&g.nat_active);
        g.active_tree = g.tmp_tree;
        ktree_init(&g.tmp_tree);
    }
    g.dyn_count = 0;
    tmp_write_end();
    if (!everything) {
        /* The default and auxiliary lists survive; the first with a handle enters the tree. */
        static const int survivors[] = {FILT_LIST_DEFAULT, FILT_LIST_AUX};
        for (int i = 0; i < 2; i++) {
            filt_elem_t* head = &g.lists[survivors[i]];
            for (filt_elem_t* e = head->next; e != head; e = e->next) {
                filt_t* f = filt_of_elem(e);
                ktree_clear(&f->children);
                ktree_insert(&g.active_tree, &f->hnode, handle_cmp);
            }
        }
    }
    main_write_end();
    filth_cleanup();
    while (markers) {
        filt_elem_t* m = markers;
        markers = m->next;
        sel_group_free(filt_elem_group(m));
    }
    process_chain(chain);
    nat_ranges_free(old_nat[0]);
    nat_ranges_free(old_nat[1]);
}

/* ---- dynamic filters ---- */
filt_t* dfilt_find_by_handle(const uint32_t handle[2]) {
    if (handle[1] != 0) return NULL;
    main_read();
    ktree_node_t* n = ktree_find(&g.dyn_tree, &handle[0], id_key);
    filt_t* f = n ? KTREE_ENTRY(n, filt_t, hnode) : NULL;
    if (f) filt_get(f);
    main_read_end();
    return f;
}

uint32_t filt_dynamic_count(void) {
    main_read();
    uint32_t n = g.dyn_count;
    main_read_end();
    return n;
}

uint32_t dfilt_remaining(const dfilt_t* f) {
    if (f->f.flags & FILT_F_NO_TIMEOUT) return 0;
    int32_t left = (int32_t)((uint32_t)KI_ATOMIC_GET(&f->expiry) - ki_kgetseconds());
    return left > 0 ? (uint32_t)left : 0;
}

static int is_ancestor(const dfilt_t* maybe, const dfilt_t* of) {
    for (filt_t* p = of->parent; p && filt_is_dynamic(p); p = filt_dynamic(p)->parent)
        if (p == &maybe->f) return 1;
    return 0;
}

/* The filter to evict for nf: from the oldest, the first timed one that has
 * expired, else the timed one with the least time left; only when no timed
 * filter can go, the no-timeout one with the fewest holders. Never nf nor
 * one of its ancestors. */
static dfilt_t* eviction_victim(const dfilt_t* nf) {
    uint32_t now = ki_kgetseconds();
    dfilt_t *soonest = NULL, *fewest = NULL;
    int32_t soonest_left = 0;
    uint32_t fewest_holders = 0;
    for (filt_elem_t* e = DYN_HEAD->prev; e != DYN_HEAD; e = e->prev) {
        if (filt_elem_is_group(e)) continue;
        dfilt_t* d = (dfilt_t*)e;
        if (d == nf || is_ancestor(d, nf)) continue;
        uint32_t word = (uint32_t)KI_ATOMIC_GET(&d->expiry);
        if (d->f.flags & FILT_F_NO_TIMEOUT) {
            if (!fewest || word < fewest_holders) {
                fewest = d;
                fewest_holders = word;
            }
            continue;
        }
        int32_t left = (int32_t)(word - now);
        if (left <= 0) return d;
        if (!soonest || left < soonest_left) {
            soonest = d;
            soonest_left = left;
        }
    }
    return soonest ? soonest : fewest;
}

filt_t* filt_push_dynamic_filter(dfilt_t* nf, filt_t* replace, dyn_info_event_t* info, uint32_t refs,
                                 uint32_t holders) {
    filt_t* chain = NULL;
    filt_t* result = NULL;
    int write = 1;
    main_write();
    if (replace && filt_is_dynamic(replace) && filt_in_store(replace)) kill_dyn(filt_dynamic(replace), &chain, 0);
    filt_t* parent = nf->parent;
    if (!filt_in_store(parent)) goto out;
    ktree_node_t* same = ktree_insert(&parent->children, &nf->cnode, child_cmp);
    if (same) {
        dfilt_t* x = KTREE_ENTRY(same, dfilt_t, cnode);
        if (holders) {
            if (!(x->f.flags & FILT_F_NO_TIMEOUT)) goto out;
            KI_ATOMIC_ADD(&x->expiry, holders);
        }
        if (refs) KI_ATOMIC_ADD(&x->f.refs, refs);
        result = &x->f;
        goto out;
    }
    filt_list_insert_after(DYN_HEAD, &nf->f.e);
    if (!check_sel_groups_filter_after_push_front(DYN_HEAD, nf)) {
        filt_list_remove(&nf->f.e);
        nf->f.e.prev = nf->f.e.next = NULL;
        ktree_remove(&parent->children, &nf->cnode);
        goto out;
    }
    if (g.dyn_count > g.evict_above) {
        dfilt_t* victim = eviction_victim(nf);
        if (victim) kill_dyn(victim, &chain, 0);
    }
    g.dyn_count++;
    do {
        nf->f.handle[0] = ++g.next_id;
        nf->f.handle[1] = 0;
    } while (nf->f.handle[0] == 0 || ktree_insert(&g.dyn_tree, &nf->f.hnode, id_cmp));
    send_dyn_filt_info_event(info);
    i_KRWSYNC_DOWNGRADE_WRITE(g.main_lock, &write);
    filth_table_invalidate();
    mark_verbose(&nf->f);
    result = &nf->f;
out:
    if (write)
        main_write_end();
    else
        main_read_end();
    process_chain(chain);
    return result;
}

void dfilt_kill_by_handle_request(const uint32_t handle[2]) {
    filt_t* chain = NULL;
    uint64_t h = handle64(handle);
    ki_printk("[%u] dfilt_kill_by_handle_request: dfilt_tree_find_unlocked beg %llx\n", ki_kgetmilliseconds(),
              (unsigned long long)h);
    main_write();
    ktree_node_t* n = handle[1] == 0 ? ktree_find(&g.dyn_tree, &handle[0], id_key) : NULL;
    filt_t* f = n ? KTREE_ENTRY(n, filt_t, hnode) : NULL;
    ki_printk("[%u] dfilt_kill_by_handle_request: dfilt_tree_find_unlocked end %llx, filt=%p\n", ki_kgetmilliseconds(),
              (unsigned long long)h, (void*)f);
    if (f && filt_in_store(f)) kill_dyn(filt_dynamic(f), &chain, 0);
    ki_printk(
        "[%u] dfilt_kill_by_handle_request: _kill_dyn_filter_with_children end %llx, filt=%p, "
        "dead_filters=%p\n",
        ki_kgetmilliseconds(), (unsigned long long)h, (void*)f, (void*)chain);
    main_write_end();
    filt_t* first = chain;
    process_chain(chain);
    ki_printk("[%u] dfilt_kill_by_handle_request: done %llx, filt=%p, dead_filters=%p\n", ki_kgetmilliseconds(),
              (unsigned long long)h, (void*)f, (void*)first);
}

void dfilt_kill_by_handle(const uint32_t handle[2]) {
    if (handle[1] != 0) return;
    main_write();
    ktree_node_t* n = ktree_find(&g.dyn_tree, &handle[0], id_key);
    if (n) ktree_remove(&g.dyn_tree, n);
    main_write_end();
    if (!n) return;
    filt_t* f = KTREE_ENTRY(n, filt_t, hnode);
    if (f->log_level > 1) {
        uint64_t c[FILT_CTR_COUNT];
        for (int i = 0; i < FILT_CTR_COUNT; i++) c[i] = (uint64_t)KI_ATOMIC64_CELL_GET(&f->ctr[i]);
        disp_in_log_fw_del_dynfilter(f, c);
    }
    filt_put(f);
}

void cleanup_dead_dynamic_filters(void) {
    filt_t *dead = NULL, *live = NULL;
    main_write();
    for (ktree_node_t* n = ktree_first(&g.dyn_tree); n; n = ktree_next(n)) {
        filt_t* f = KTREE_ENTRY(n, filt_t, hnode);
        chain_push(filt_in_store(f) ? &live : &dead, f);
    }
    ktree_clear(&g.dyn_tree);
    while (live) {
        filt_t* f = live;
        live = f->chain;
        f->chain = NULL;
        ktree_insert(&g.dyn_tree, &f->hnode, id_cmp);
    }
    main_write_end();
    while (dead) {
        filt_t* f = dead;
        dead = f->chain;
        f->chain = NULL;
        filt_put(f);
    }
}

/* ---- expiry ---- */
void dyn_filt_timer(unsigned long unused) {
    (void)unused;
    filt_t* chain = NULL;
    uint32_t now = ki_kgetseconds();
    for (;;) {
        dfilt_t* picked[FILT_EXPIRY_BATCH];
        uint32_t n = 0;
        main_read();
        for (filt_elem_t* e = DYN_HEAD->next; e != DYN_HEAD && n < FILT_EXPIRY_BATCH; e = e->next) {
            if (filt_elem_is_group(e)) continue;
            dfilt_t* d = (dfilt_t*)e;
            if (d->f.flags & FILT_F_NO_TIMEOUT) continue;
            if ((d->f.flags & FILT_F_LOCK) && d->f.children.count) continue;
            if ((int32_t)((uint32_t)KI_ATOMIC_GET(&d->expiry) - now) > 0) continue;
            filt_get(&d->f);
            picked[n++] = d;
        }
        main_read_end();
        if (!n) break;
        main_write();
        for (uint32_t i = 0; i < n; i++) {
            if (filt_in_store(&picked[i]->f)) kill_dyn(picked[i], &chain, 0);
        }
        g.timer_batches++;
        main_write_end();
        for (uint32_t i = 0; i < n; i++) filt_put(&picked[i]->f);
        if (n < FILT_EXPIRY_BATCH || ki_kgetseconds() != now) break;
    }
    uint32_t killed = 0;
    for (filt_t* f = chain; f; f = f->chain) killed++;
    __atomic_add_fetch(&g.timer_killed, killed, __ATOMIC_RELAXED);
    process_chain(chain);
}

void filt_db_timer_stats(uint32_t* batches, uint32_t* killed) {
    main_read();
    *batches = g.timer_batches;
    main_read_end();
    *killed = __atomic_load_n(&g.timer_killed, __ATOMIC_RELAXED);
}

/* ---- the default policy's filters ---- */
filt_t* _filt_alt_add_ddp_filter(const uint8_t* desc, const char* name) {
    uint32_t count = ki_load_le32(desc + 4);
    if (count < 2 || count % 2) return NULL;
    sfilt_t* f = filt_alloc_sfilter(count, FILT_ACTION_PASS, 0, 0, 0, name, (uint32_t)ki_strlen(name));
    if (!f) return NULL;
    f->sel->split = count / 2;
    f->sel->count = count;
    for (uint32_t i = 0; i < count; i++) {
        wire_load_range(desc + 8 + WIRE_RANGE_SIZE * i, &f->sel->ranges[i]);
    }
    main_write();
    filt_list_insert_after(&g.lists[FILT_LIST_DEFAULT], &f->f.e);
    mark_verbose(&f->f);
    main_write_end();
    filth_cleanup();
    return &f->f;
}

int _filt_alt_kill_ddp_filter(filt_t* f) {
    main_write();
    if (filt_in_store(f)) {
        filt_list_remove(&f->e);
        f->e.prev = f->e.next = NULL;
        if (ktree_node_linked(&f->hnode)) ktree_remove(&g.active_tree, &f->hnode);
    }
    main_write_end();
    f->chain = NULL;
    filth_kill_dead_filters(f);
    int last = KI_ATOMIC_GET(&f->refs) == 1;
    filt_put(f);
    return last;
}

/* ---- whole store ---- */
static void verbose_list(filt_elem_t* head, int on) {
    for (filt_elem_t* e = head->next; e != head; e = e->next) {
        if (filt_elem_is_group(e)) continue;
        filt_t* f = filt_of_elem(e);
        if (on)
            __atomic_or_fetch(&f->log_level, FILT_LOG_VERBOSE, __ATOMIC_RELAXED);
        else
            __atomic_and_fetch(&f->log_level, (uint8_t)~FILT_LOG_VERBOSE, __ATOMIC_RELAXED);
    }
}

void filt_db_change_verbose_mode(int on) {
    main_read();
    for (int i = FILT_LIST_DEFAULT; i <= FILT_LIST_ACTIVE; i++) verbose_list(&g.lists[i], on);
    main_read_end();
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(g.tmp_lock, 0);
    verbose_list(&g.lists[FILT_LIST_TEMPORARY], on);
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(g.tmp_lock, 0);
}

int nat_ranges_check_addr(uint32_t addr) {
    main_read();
    int r = nat_ranges_check(g.nat_active, addr);
    main_read_end();
    return r;
}

filt_elem_t* filt_db_list_head(int list) { return &g.lists[list]; }

void filt_db_set_eviction_threshold(uint32_t above) {
    main_write();
    g.evict_above = above;
    main_write_end();
}

/* ---- the default policy's inspection ---- */
uint32_t filt_db_static_count(void) {
    uint32_t n = 0;
    main_read();
    for (filt_elem_t* e = g.lists[FILT_LIST_DEFAULT].next; e != &g.lists[FILT_LIST_DEFAULT]; e = e->next) n++;
    main_read_end();
    return n;
}

static sfilt_t* default_nth(uint32_t i) {
    for (filt_elem_t* e = g.lists[FILT_LIST_DEFAULT].next; e != &g.lists[FILT_LIST_DEFAULT]; e = e->next)
        if (i-- == 0) return filt_static(filt_of_elem(e));
    return NULL;
}

const char* filt_db_static_name(uint32_t i) {
    sfilt_t* f = default_nth(i);
    return f ? f->name : NULL;
}

const _krange_sel* filt_db_static_sel(uint32_t i) {
    sfilt_t* f = default_nth(i);
    return f ? f->sel : NULL;
}
