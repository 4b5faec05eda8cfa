/* Ethernet filters (see efilter.h). */
#include "pktcore/efilter.h"

#include "pktcore/filt_chan.h"
#include "pktcore/kdisp.h"
#include "pktcore/kern_wrap.h"
#include "wire_reader.h"

#define BUCKETS 4u
/* Table entries are made under a bucket's spinning write lock: the
 * allocation must not sleep (a context index that never does). */
#define ALLOC_UNDER_LOCK 7u
enum { WRAP = 0, UNWRAP = 1 };

typedef struct efset {
    ktree_t exact;
    efilter_t* partial; /* newest first */
    efilter_t* catch_all;
} efset_t;

typedef struct efvlan {
    ktree_node_t node;
    uint16_t vlan;
    efset_t set;
} efvlan_t;

typedef struct efitf {
    struct efitf* next;
    uint16_t itf;
    efset_t set0;
    ktree_t vlans;
} efitf_t;

typedef struct {
    ki_rwlock_t* lock;
    efitf_t* itfs;
} efbucket_t;

static efbucket_t g_tables[2][BUCKETS];
static ktree_t g_htree;
static KSYNC htree_mutex;
static ki_atomic_t g_records;

uint32_t eth_filter_records(void) { return (uint32_t)KI_ATOMIC_GET(&g_records); }

static const uint16_t k_vlan_mask = 0xFF1Fu; /* the priority bits of the word as it stands in the frame */

/* ---- keys ---- */
static uint32_t word_at(const uint8_t* p) { return ki_load_le32(p); }
static void sel_key(const efilt_sel_t* s, uint64_t k[2]) {
    const uint8_t* b = (const uint8_t*)s;
    k[0] = (uint64_t)word_at(b + 4) << 32 | word_at(b);
    k[1] = (uint64_t)word_at(b + 12) << 32 | word_at(b + 8);
}
static int key_cmp(const uint64_t a[2], const uint64_t b[2]) {
    if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
    if (a[1] != b[1]) return a[1] < b[1] ? -1 : 1;
    return 0;
}
static int node_cmp(const efilter_t* x, const efilter_t* y) {
    uint64_t a[2], b[2];
    sel_key(&x->sel, a);
    sel_key(&y->sel, b);
    return key_cmp(a, b);
}
static int cmp_wrap(const ktree_node_t* a, const ktree_node_t* b) {
    return node_cmp(KTREE_ENTRY(a, efilter_t, in_table[WRAP].node), KTREE_ENTRY(b, efilter_t, in_table[WRAP].node));
}
static int cmp_unwrap(const ktree_node_t* a, const ktree_node_t* b) {
    return node_cmp(KTREE_ENTRY(a, efilter_t, in_table[UNWRAP].node), KTREE_ENTRY(b, efilter_t, in_table[UNWRAP].node));
}
static int key_wrap(const void* k, const ktree_node_t* n) {
    uint64_t b[2];
    sel_key(&KTREE_ENTRY(n, efilter_t, in_table[WRAP].node)->sel, b);
    return key_cmp(k, b);
}
static int key_unwrap(const void* k, const ktree_node_t* n) {
    uint64_t b[2];
    sel_key(&KTREE_ENTRY(n, efilter_t, in_table[UNWRAP].node)->sel, b);
    return key_cmp(k, b);
}
static ktree_cmp_fn const k_cmp[2] = {cmp_wrap, cmp_unwrap};
static ktree_key_cmp_fn const k_key[2] = {key_wrap, key_unwrap};

static uint64_t handle64(const uint32_t h[2]) { return (uint64_t)h[1] << 32 | h[0]; }
static int hcmp(const ktree_node_t* a, const ktree_node_t* b) {
    uint64_t x = handle64(KTREE_ENTRY(a, efilter_t, hnode)->handle),
             y = handle64(KTREE_ENTRY(b, efilter_t, hnode)->handle);
    return x < y ? -1 : x > y;
}
static int hkey(const void* k, const ktree_node_t* n) {
    uint64_t x = handle64(k), y = handle64(KTREE_ENTRY(n, efilter_t, hnode)->handle);
    return x < y ? -1 : x > y;
}
static int vlan_cmp(const ktree_node_t* a, const ktree_node_t* b) {
    uint16_t x = KTREE_ENTRY(a, efvlan_t, node)->vlan, y = KTREE_ENTRY(b, efvlan_t, node)->vlan;
    return x < y ? -1 : x > y;
}
static int vlan_key(const void* k, const ktree_node_t* n) {
    uint16_t x = *(const uint16_t*)k, y = KTREE_ENTRY(n, efvlan_t, node)->vlan;
    return x < y ? -1 : x > y;
}

static uint16_t vlan_of(const efilt_sel_t* s) { return ki_load_le16(s->vlan); }

static int all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return 0;
    return 1;
}

/* ---- start and stop ---- */
static void free_set_entries(efitf_t* e) {
    for (ktree_node_t* n = ktree_first(&e->vlans); n;) {
        ktree_node_t* next = ktree_next(n);
        _ki_kfree(KTREE_ENTRY(n, efvlan_t, node));
        n = next;
    }
    ktree_init(&e->vlans);
}

static void free_tables(void) {
    for (int t = 0; t < 2; t++) {
        for (uint32_t b = 0; b < BUCKETS; b++) {
            efbucket_t* bk = &g_tables[t][b];
            while (bk->itfs) {
                efitf_t* e = bk->itfs;
                bk->itfs = e->next;
                free_set_entries(e);
                _ki_kfree(e);
            }
            if (bk->lock) _ki_rwlock_free(bk->lock);
            bk->lock = NULL;
        }
    }
    if (htree_mutex) i_KSYNC_DESTROY(htree_mutex);
    htree_mutex = NULL;
}

int eth_filter_table_init(void) {
    KI_ATOMIC_SET(&g_records, 0);
    ki_memset(g_tables, 0, sizeof g_tables);
    ktree_init(&g_htree);
    if (!_KSYNC_INIT_USER(&htree_mutex)) return 0;
    for (int t = 0; t < 2; t++) {
        for (uint32_t b = 0; b < BUCKETS; b++) {
            if (!_ki_rwlock_alloc(&g_tables[t][b].lock, 1)) {
                free_tables();
                return 0;
            }
        }
    }
    return 1;
}

/* At stop no packet holds a filter and the daemon's event channel is gone:
 * the filters still loaded are freed here, without removal events. */
void eth_filter_table_fini(void) {
    for (ktree_node_t* n; (n = ktree_first(&g_htree)) != NULL;) {
        ktree_remove(&g_htree, n);
        _ki_kfree(KTREE_ENTRY(n, efilter_t, hnode));
        KI_ATOMIC_DEC(&g_records);
    }
    free_tables();
}

/* ---- records ---- */
efilter_t* eth_filter_create(uint16_t wrap_itf, uint16_t unwrap_itf, const efilt_sel_t* sel, uint32_t remote_addr,
                             uint32_t local_addr, uint8_t daemon_byte, uint8_t proto, uint8_t tos, uint8_t ttl,
                             const char* name, uint32_t name_len) {
    if (name_len > EFILT_NAME_MAX) return NULL;
    if ((uint32_t)KI_ATOMIC_INC_RETURN(&g_records) > EFILT_MAX) {
        KI_ATOMIC_DEC(&g_records);
        return NULL;
    }
    efilter_t* f = _kdisp_zalloc(sizeof *f + name_len + 1, 1);
    if (!f) {
        KI_ATOMIC_DEC(&g_records);
        return NULL;
    }
    KI_ATOMIC_SET(&f->refs, 1);
    f->sel = *sel;
    uint16_t v = vlan_of(sel) & k_vlan_mask;
    ki_store_le16(f->sel.vlan, v);
    f->wrap_itf = wrap_itf;
    f->unwrap_itf = unwrap_itf;
    f->remote_addr = remote_addr;
    f->local_addr = local_addr;
    f->daemon_byte = daemon_byte;
    f->proto = proto;
    f->tos = tos;
    f->ttl = ttl;
    int za = all_zero(sel->a, 6), zb = all_zero(sel->b, 6), zt = all_zero(sel->type, 2);
    f->cls = za && zb && zt ? EFILT_CATCH_ALL : !za && !zb && !zt ? EFILT_EXACT : EFILT_PARTIAL;
    if (name_len) ki_memcpy(f->name, name, name_len);
    f->name[name_len] = 0;
    return f;
}

static int destroyed_cb(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_read_ctx_t* rc) {
    efilter_t* f = (efilter_t*)((char*)ev - __builtin_offsetof(efilter_t, ev));
    if (rc) {
        uint8_t h[8];
        wire_store_handle(h, f->handle);
        int r = filt_event_write(rc, h, 8);
        if (r != KAPI_EV_WRITTEN) return r;
        _kapi_event_written(ch, ev);
    }
    _ki_kfree(f);
    KI_ATOMIC_DEC(&g_records);
    return rc ? KAPI_EV_WRITTEN : KAPI_EV_FINISHED;
}

void eth_filter_put(efilter_t* f) {
    if (!KI_ATOMIC_DEC_AND_TEST(&f->refs)) return;
    f->ev.q.callback = destroyed_cb;
    f->ev.q.next = f->ev.q.prev = NULL;
    if (!_kern_wrap_try_add_event_for_daemon(&fwrap_required, FWRAP_EFILT_DESTROYED, &f->ev))
        destroyed_cb(NULL, &f->ev, NULL);
}

/* ---- tables ---- */
static efbucket_t* bucket(int t, uint16_t itf) { return &g_tables[t][itf & (BUCKETS - 1)]; }
static uint16_t table_itf(const efilter_t* f, int t) { return t == WRAP ? f->wrap_itf : f->unwrap_itf; }

static efitf_t* find_itf(efbucket_t* b, uint16_t itf) {
    for (efitf_t* e = b->itfs; e; e = e->next)
        if (e->itf == itf) return e;
    return NULL;
}

static efset_t* find_set(efitf_t* e, uint16_t vlan) {
    if (!vlan) return &e->set0;
    ktree_node_t* n = ktree_find(&e->vlans, &vlan, vlan_key);
    return n ? &KTREE_ENTRY(n, efvlan_t, node)->set : NULL;
}

/* The set for the filter, made on demand (bucket write-locked). */
static efset_t* get_set(efbucket_t* b, uint16_t itf, uint16_t vlan) {
    efitf_t* e = find_itf(b, itf);
    if (!e) {
        e = _kdisp_zalloc(sizeof *e, ALLOC_UNDER_LOCK);
        if (!e) return NULL;
        e->itf = itf;
        ktree_init(&e->set0.exact);
        ktree_init(&e->vlans);
        e->next = b->itfs;
        b->itfs = e;
    }
    efset_t* s = find_set(e, vlan);
    if (s) return s;
    efvlan_t* v = _kdisp_zalloc(sizeof *v, ALLOC_UNDER_LOCK);
    if (!v) return NULL;
    v->vlan = vlan;
    ktree_init(&v->set.exact);
    ktree_insert(&e->vlans, &v->node, vlan_cmp);
    return &v->set;
}

static int set_enter(efset_t* s, efilter_t* f, int t) {
    switch (f->cls) {
        case EFILT_PARTIAL:
            f->in_table[t].prev = NULL;
            f->in_table[t].next = s->partial;
            if (s->partial) s->partial->in_table[t].prev = f;
            s->partial = f;
            return 1;
        case EFILT_EXACT: return ktree_insert(&s->exact, &f->in_table[t].node, k_cmp[t]) == NULL;
        default:
            if (s->catch_all) return 0;
            s->catch_all = f;
            return 1;
    }
}

static void set_leave(efset_t* s, efilter_t* f, int t) {
    switch (f->cls) {
        case EFILT_PARTIAL:
            if (f->in_table[t].prev)
                f->in_table[t].prev->in_table[t].next = f->in_table[t].next;
            else if (s->partial == f)
                s->partial = f->in_table[t].next;
            if (f->in_table[t].next) f->in_table[t].next->in_table[t].prev = f->in_table[t].prev;
            f->in_table[t].next = f->in_table[t].prev = NULL;
            break;
        case EFILT_EXACT: ktree_remove(&s->exact, &f->in_table[t].node); break;
        default:
            if (s->catch_all == f) s->catch_all = NULL;
    }
}

static int table_enter(efilter_t* f, int t) {
    efbucket_t* b = bucket(t, table_itf(f, t));
    _ki_write_lock_disable_irq(b->lock);
    efset_t* s = get_set(b, table_itf(f, t), vlan_of(&f->sel));
    int ok = s && set_enter(s, f, t);
    _ki_write_unlock_enable_irq(b->lock);
    return ok;
}

static void table_leave(efilter_t* f, int t) {
    efbucket_t* b = bucket(t, table_itf(f, t));
    _ki_write_lock_disable_irq(b->lock);
    efitf_t* e = find_itf(b, table_itf(f, t));
    efset_t* s = e ? find_set(e, vlan_of(&f->sel)) : NULL;
    if (s) set_leave(s, f, t);
    _ki_write_unlock_enable_irq(b->lock);
}

int eth_push_filter(efilter_t* f) {
    i_KSYNC_ENTER_USER_DISABLE_DISP(htree_mutex);
    int ok = 0;
    if (!ktree_insert(&g_htree, &f->hnode, hcmp)) {
        if (table_enter(f, WRAP)) {
            if (table_enter(f, UNWRAP))
                ok = 1;
            else
                table_leave(f, WRAP);
        }
        if (!ok) ktree_remove(&g_htree, &f->hnode);
    }
    i_KSYNC_EXIT_USER_ENABLE_DISP(htree_mutex);
    return ok;
}

int eth_filter_load(const uint8_t* in, uint32_t len) {
    if (len < EFILT_LOAD_MIN || len > EFILT_LOAD_MAX) return 0;
    uint32_t handle[2], remote, local;
    uint16_t wrap, unwrap;
    efilt_sel_t sel;
    wire_load_handle(in, handle);
    remote = ki_load_le32(in + 8);
    local = ki_load_le32(in + 12);
    wrap = ki_load_le16(in + 16);
    unwrap = ki_load_le16(in + 18);
    ki_memcpy(sel.a, in + 24, 6); /* frame bytes, as in the frame */
    ki_memcpy(sel.b, in + 30, 6);
    ki_memcpy(sel.type, in + 36, 2);
    ki_memcpy(sel.vlan, in + 38, 2);
    efilter_t* f = eth_filter_create(wrap, unwrap, &sel, remote, local, in[20], in[21], in[22], in[23],
                                     (const char*)in + EFILT_LOAD_MIN, len - EFILT_LOAD_MIN);
    if (!f) return 0;
    f->handle[0] = handle[0];
    f->handle[1] = handle[1];
    if (eth_push_filter(f)) return 1;
    _ki_kfree(f);
    KI_ATOMIC_DEC(&g_records);
    return 0;
}

void efilt_kill_by_handle(const uint32_t handle[2]) {
    i_KSYNC_ENTER_USER_DISABLE_DISP(htree_mutex);
    ktree_node_t* n = ktree_find(&g_htree, handle, hkey);
    efilter_t* f = n ? KTREE_ENTRY(n, efilter_t, hnode) : NULL;
    if (f) {
        ktree_remove(&g_htree, n);
        table_leave(f, WRAP);
        table_leave(f, UNWRAP);
    }
    i_KSYNC_EXIT_USER_ENABLE_DISP(htree_mutex);
    if (f) eth_filter_put(f);
}

void kill_all_eth_filters(void) {
    efilter_t* dead = NULL;
    i_KSYNC_ENTER_USER_DISABLE_DISP(htree_mutex);
    for (ktree_node_t* n = ktree_first(&g_htree); n; n = ktree_next(n)) {
        efilter_t* f = KTREE_ENTRY(n, efilter_t, hnode);
        table_leave(f, WRAP);
        table_leave(f, UNWRAP);
        f->in_table[WRAP].next = dead; /* out of every table: the link is free */
        dead = f;
    }
    ktree_clear(&g_htree);
    i_KSYNC_EXIT_USER_ENABLE_DISP(htree_mutex);
    while (dead) {
        efilter_t* f = dead;
        dead = f->in_table[WRAP].next;
        eth_filter_put(f);
    }
}

/* ---- lookup ---- */
static int partial_matches(const efilter_t* f, const uint8_t* a, const uint8_t* b, const uint8_t* type) {
    return (all_zero(f->sel.a, 6) || ki_memcmp(f->sel.a, a, 6) == 0) &&
           (all_zero(f->sel.b, 6) || ki_memcmp(f->sel.b, b, 6) == 0) &&
           (all_zero(f->sel.type, 2) || ki_memcmp(f->sel.type, type, 2) == 0);
}

static efilter_t* set_lookup(efset_t* s, int t, const uint8_t* a, const uint8_t* b, const uint8_t* type,
                             uint16_t vlan) {
    efilt_sel_t key;
    ki_memcpy(key.a, a, 6);
    ki_memcpy(key.b, b, 6);
    ki_memcpy(key.type, type, 2);
    ki_store_le16(key.vlan, vlan);
    uint64_t k[2];
    sel_key(&key, k);
    ktree_node_t* n = ktree_find(&s->exact, k, k_key[t]);
    if (n) return KTREE_ENTRY(n, efilter_t, in_table[t].node);
    for (efilter_t* f = s->partial; f; f = f->in_table[t].next)
        if (partial_matches(f, a, b, type)) return f;
    return s->catch_all;
}

efilter_t* efilter_lookup(uint16_t itf, const uint8_t* macs, int wrapping, uint16_t ethertype, uint16_t vlan) {
    int t = wrapping ? WRAP : UNWRAP;
    const uint8_t* dst = macs;
    const uint8_t* src = macs + 6;
    const uint8_t* a = t == WRAP ? dst : src;
    const uint8_t* b = t == WRAP ? src : dst;
    uint8_t type[2];
    ki_store_le16(type, ethertype);
    vlan &= k_vlan_mask;
    efbucket_t* bk = bucket(t, itf);
    efilter_t* f = NULL;
    _ki_read_lock(bk->lock);
    efitf_t* e = find_itf(bk, itf);
    if (e) {
        efset_t* s = vlan ? find_set(e, vlan) : NULL;
        if (s) f = set_lookup(s, t, a, b, type, vlan);
        if (!f) f = set_lookup(&e->set0, t, a, b, type, 0);
        if (f) KI_ATOMIC_INC(&f->refs);
    }
    _ki_read_unlock(bk->lock);
    return f;
}
