/* The NAPT binding store (see nat_binding.h). Every set is an intrusive
 * balanced tree; each protocol has one lock taken for writing around every
 * change, and memory is allocated before it is taken and freed after. */
#include "pktcore/nat_binding.h"

#include "ki/ki.h"
#include "pktcore/kdisp.h"

#define ALLOC_CTX 1u

typedef struct napt_dst_addr_node {
    ktree_node_t link;
    uint32_t addr;
    /* TCP/UDP: any, reservation-port, reservation-endpoint sets;
     * ICMP: untranslated, translated, hole sets. */
    ktree_t sets[3];
} napt_dst_addr_node;

typedef struct napt_dst_known_node {
    ktree_node_t link;
    uint32_t addr;
    ktree_t orig, trans, hole;
    napt_dst_addr_node* addr_node;
    uint16_t port;
} napt_dst_known_node;

typedef struct proto_roots {
    ktree_t addrs;
    ktree_t dsts;
    KDISP_RWSEMA lock;
} proto_roots_t;

static proto_roots_t tcp_udp_trees[2];
static struct {
    ktree_t addrs;
    KDISP_RWSEMA lock;
} icmp_tree;

/* ---- keys ----
 * An endpoint packs into 48 bits (address, port). A key is compared as
 * (first endpoint, second endpoint, record address); sets without duplicates
 * leave the record address 0. */
typedef struct bkey {
    uint64_t a, b;
    uintptr_t rec;
} bkey_t;

static inline uint64_t ep(uint32_t addr, uint16_t port) { return (uint64_t)addr << 16 | port; }
static inline uint64_t orig_ep(const napt_binding_rec* r) { return ep(r->orig_addr, r->orig_port); }
static inline uint64_t trans_ep(const napt_binding_rec* r) { return ep(r->trans_addr, r->trans_port); }

static int cmp_keys(const bkey_t* x, const bkey_t* y) {
    if (x->a != y->a) return x->a < y->a ? -1 : 1;
    if (x->b != y->b) return x->b < y->b ? -1 : 1;
    if (x->rec != y->rec) return x->rec < y->rec ? -1 : 1;
    return 0;
}

#define REC_OF(node, member) KTREE_ENTRY(node, napt_binding_rec, member)

static bkey_t key_orig(const napt_binding_rec* r) { return (bkey_t){orig_ep(r), 0, 0}; }
static bkey_t key_trans(const napt_binding_rec* r) { return (bkey_t){trans_ep(r), 0, 0}; }
static bkey_t key_trans_dup(const napt_binding_rec* r) { return (bkey_t){trans_ep(r), 0, (uintptr_t)r}; }
static bkey_t key_res_orig(const napt_binding_rec* r) { return (bkey_t){orig_ep(r), trans_ep(r), (uintptr_t)r}; }

/* One node order and one key order per set. */
#define SET_ORDER(name, member, keyfn)                                                            \
    static __attribute__((unused)) int name##_cmp(const ktree_node_t* x, const ktree_node_t* y) { \
        bkey_t kx = keyfn(REC_OF(x, member)), ky = keyfn(REC_OF(y, member));                      \
        return cmp_keys(&kx, &ky);                                                                \
    }                                                                                             \
    static __attribute__((unused)) int name##_key(const void* k, const ktree_node_t* n) {         \
        bkey_t kn = keyfn(REC_OF(n, member));                                                     \
        return cmp_keys((const bkey_t*)k, &kn);                                                   \
    }
SET_ORDER(orig, orig_link, key_orig)
SET_ORDER(trans, trans_link, key_trans)
SET_ORDER(hole, hole_link, key_trans)
SET_ORDER(any, any_link, key_trans_dup)
SET_ORDER(res_port, trans_link, key_trans_dup)
SET_ORDER(res_orig, orig_link, key_res_orig)

static int addr_cmp(const ktree_node_t* x, const ktree_node_t* y) {
    uint32_t a = KTREE_ENTRY(x, napt_dst_addr_node, link)->addr, b = KTREE_ENTRY(y, napt_dst_addr_node, link)->addr;
    return a < b ? -1 : a > b;
}
static uint64_t known_key(const napt_dst_known_node* d) { return ep(d->addr, d->port); }
static int known_cmp(const ktree_node_t* x, const ktree_node_t* y) {
    uint64_t a = known_key(KTREE_ENTRY(x, napt_dst_known_node, link));
    uint64_t b = known_key(KTREE_ENTRY(y, napt_dst_known_node, link));
    return a < b ? -1 : a > b;
}

static void clear_links(napt_binding_rec* r) {
    ki_memset(&r->orig_link, 0, sizeof r->orig_link);
    ki_memset(&r->trans_link, 0, sizeof r->trans_link);
    ki_memset(&r->any_link, 0, sizeof r->any_link);
    ki_memset(&r->hole_link, 0, sizeof r->hole_link);
}

static void init_addr_node(napt_dst_addr_node* a, uint32_t addr) {
    ki_memset(a, 0, sizeof *a);
    a->addr = addr;
    for (int i = 0; i < 3; i++) ktree_init(&a->sets[i]);
}

static void init_known_node(napt_dst_known_node* d, uint32_t addr, uint16_t port) {
    ki_memset(d, 0, sizeof *d);
    d->addr = addr;
    d->port = port;
    ktree_init(&d->orig);
    ktree_init(&d->trans);
    ktree_init(&d->hole);
}

/* ---- start and stop ---- */
int napt_binding_init(void) {
    ki_memset(tcp_udp_trees, 0, sizeof tcp_udp_trees);
    ki_memset(&icmp_tree, 0, sizeof icmp_tree);
    if (!_KDISP_RWSEMA_INIT_USER(&tcp_udp_trees[0].lock)) return 0;
    if (!_KDISP_RWSEMA_INIT_USER(&tcp_udp_trees[1].lock)) {
        i_KDISP_RWSEMA_DESTROY(tcp_udp_trees[0].lock);
        return 0;
    }
    if (!_KDISP_RWSEMA_INIT_USER(&icmp_tree.lock)) {
        i_KDISP_RWSEMA_DESTROY(tcp_udp_trees[1].lock);
        i_KDISP_RWSEMA_DESTROY(tcp_udp_trees[0].lock);
        return 0;
    }
    return 1;
}

void napt_binding_fini(void) {
    i_KDISP_RWSEMA_DESTROY(icmp_tree.lock);
    i_KDISP_RWSEMA_DESTROY(tcp_udp_trees[1].lock);
    i_KDISP_RWSEMA_DESTROY(tcp_udp_trees[0].lock);
    icmp_tree.lock = NULL;
    tcp_udp_trees[0].lock = tcp_udp_trees[1].lock = NULL;
}

/* The filter store outlives the procedure engine when the module stops, so
 * the connections' bindings are removed after the store has stopped: then no
 * packet worker runs any more and the removals go on without the locks. */
static void lock(KDISP_RWSEMA l) {
    if (l) i_KDISP_RWSEMA_ENTER_DISABLE_DISP(l, 1);
}
static void unlock(KDISP_RWSEMA l) {
    if (l) i_KDISP_RWSEMA_EXIT_ENABLE_DISP(l, 1);
}

/* ---- the hole set ----
 * The hole set of a destination holds exactly the bindings whose translated
 * port minus one is not bound on the same translated address there. These
 * keep it so around one insertion or removal in the translated set. */
static int adjacent_below(const napt_binding_rec* lower, const napt_binding_rec* r) {
    return lower && lower->trans_addr == r->trans_addr && (uint32_t)lower->trans_port + 1 == r->trans_port;
}

static napt_binding_rec* trans_prev(const napt_binding_rec* r) {
    ktree_node_t* n = ktree_prev(&r->trans_link);
    return n ? REC_OF(n, trans_link) : NULL;
}
static napt_binding_rec* trans_next(const napt_binding_rec* r) {
    ktree_node_t* n = ktree_next(&r->trans_link);
    return n ? REC_OF(n, trans_link) : NULL;
}

/* r was just entered into trans (at a free port). */
static void holes_after_insert(ktree_t* hole, napt_binding_rec* r) {
    napt_binding_rec* next = trans_next(r);
    if (next && adjacent_below(r, next) && ktree_node_linked(&next->hole_link)) ktree_remove(hole, &next->hole_link);
    if (!adjacent_below(trans_prev(r), r) && !ktree_node_linked(&r->hole_link))
        ktree_insert(hole, &r->hole_link, hole_cmp);
}

/* r is about to leave trans. */
static void holes_before_remove(ktree_t* hole, napt_binding_rec* r) {
    napt_binding_rec* next = trans_next(r);
    if (next && !ktree_node_linked(&next->hole_link)) ktree_insert(hole, &next->hole_link, hole_cmp);
    ktree_remove(hole, &r->hole_link);
}

/* ---- allocation on an existing destination ---- */
/* Enters r at the free translated endpoint (a, port). */
static int take_port(ktree_t* trans, ktree_t* hole, napt_binding_rec* r, uint32_t a, uint32_t port) {
    r->trans_addr = a;
    r->trans_port = (uint16_t)port;
    if (ktree_insert(trans, &r->trans_link, trans_cmp)) return 0;
    holes_after_insert(hole, r);
    return 1;
}

/* The hole step on address a: the free port right above the binding below
 * the lowest hole of the range. 1 when the record was entered there. */
static int trans_hole_try_use_(ktree_t* trans, ktree_t* hole, napt_binding_rec* r, uint32_t a, uint16_t lo,
                               uint16_t hi) {
    bkey_t k = {ep(a, (uint16_t)(lo + 1)), 0, 0};
    ktree_node_t* n = ktree_lower_bound(hole, &k, hole_key);
    if (!n) return 0;
    napt_binding_rec* p = REC_OF(n, hole_link);
    if (p->trans_addr != a || p->trans_port > hi) return 0;
    napt_binding_rec* q = trans_prev(p);
    uint32_t port = lo;
    if (q && q->trans_addr == a && q->trans_port >= lo) {
        if (q->trans_port >= hi) return 0;
        port = (uint32_t)q->trans_port + 1;
    }
    return take_port(trans, hole, r, a, port);
}

/* The top step on address a: the port above the highest one bound in the range. */
static int trans_free_id_try_use_(ktree_t* trans, ktree_t* hole, napt_binding_rec* r, uint32_t a, uint16_t lo,
                                  uint16_t hi) {
    bkey_t lk = {ep(a, lo), 0, 0}, hk = {ep(a, hi), 0, 0};
    ktree_node_t* n = ktree_floor(trans, &hk, trans_key);
    uint32_t port = lo;
    if (n && trans_key(&lk, n) <= 0) {
        napt_binding_rec* m = REC_OF(n, trans_link);
        if (m->trans_port >= hi) return 0;
        port = (uint32_t)m->trans_port + 1;
    }
    return take_port(trans, hole, r, a, port);
}

/* Allocation for a destination that has bindings already: reuse of an equal
 * untranslated endpoint (0 or -1), a new translated endpoint (1), or -2. */
static int napt_binding_fetch_trans_ip_port_(ktree_t* orig, ktree_t* trans, ktree_t* hole, napt_binding_rec* r,
                                             uint32_t addr_end, uint16_t lo, uint16_t hi) {
    uint32_t low = r->trans_addr;
    ktree_node_t* same = ktree_insert(orig, &r->orig_link, orig_cmp);
    if (same) {
        napt_binding_rec* s = REC_OF(same, orig_link);
        r->trans_addr = s->trans_addr;
        r->trans_port = s->trans_port;
        return s->trans_addr < low || s->trans_addr > addr_end ? NAPT_BIND_FOREIGN : NAPT_BIND_EXISTS;
    }
    uint32_t n = addr_end - low, h = r->orig_addr + r->orig_port;
    uint32_t a = n == 0xFFFFFFFFu ? low + h : low + h % (n + 1);
    uint32_t tries = (n < 255 ? n : 255) + 1;
    for (uint32_t i = 0; i < tries; i++) {
        if (lo != hi && trans_hole_try_use_(trans, hole, r, a, lo, hi)) return NAPT_BIND_NEW;
        if (trans_free_id_try_use_(trans, hole, r, a, lo, hi)) return NAPT_BIND_NEW;
        a = a == addr_end ? low : a + 1;
    }
    ktree_remove(orig, &r->orig_link);
    r->trans_addr = low;
    r->trans_port = lo;
    return NAPT_BIND_EXHAUSTED;
}

/* ---- walks over a range of translated ports ----
 * The first port from start up to end that no member of the set on address
 * a holds; 0 when every one is held. The set is ordered by translated
 * endpoint (duplicates allowed). */
static int first_unheld_port(const ktree_t* set, ktree_key_cmp_fn key, size_t member, uint32_t a, uint16_t start,
                             uint16_t end, uint16_t* out) {
    bkey_t k = {ep(a, start), 0, 0};
    uint32_t cand = start;
    for (ktree_node_t* n = ktree_lower_bound(set, &k, key); n; n = ktree_next(n)) {
        const napt_binding_rec* m = (const napt_binding_rec*)((const char*)n - member);
        if (m->trans_addr != a || m->trans_port > end) break;
        if (m->trans_port > cand) break;
        if (m->trans_port == cand) {
            if (cand == end) return 0;
            cand++;
        }
    }
    *out = (uint16_t)cand;
    return 1;
}

/* Reservations toward the address (the first binding of a new destination must avoid them). */
static int check_dyn_port_not_reserved_cb(const napt_dst_addr_node* an, uint32_t a, uint16_t lo, uint16_t hi,
                                          uint16_t* out) {
    return first_unheld_port(&an->sets[1], res_port_key, offsetof(napt_binding_rec, trans_link), a, lo, hi, out);
}
/* Bindings and reservations toward the address. */
static int check_dyn_port_not_reserved_any_cb(const napt_dst_addr_node* an, uint32_t a, uint16_t lo, uint16_t hi,
                                              uint16_t* out) {
    return first_unheld_port(&an->sets[0], any_key, offsetof(napt_binding_rec, any_link), a, lo, hi, out);
}

/* ---- TCP and UDP ---- */
static napt_dst_addr_node* enter_addr(ktree_t* addrs, napt_dst_addr_node* fresh, int* is_new) {
    ktree_node_t* had = ktree_insert(addrs, &fresh->link, addr_cmp);
    *is_new = had == NULL;
    return had ? KTREE_ENTRY(had, napt_dst_addr_node, link) : fresh;
}

static void sole_member(ktree_t* orig, ktree_t* trans, ktree_t* hole, napt_binding_rec* r) {
    ktree_insert(orig, &r->orig_link, orig_cmp);
    ktree_insert(trans, &r->trans_link, trans_cmp);
    ktree_insert(hole, &r->hole_link, hole_cmp);
}

int _napt_tcp_udp_binding_add(uint32_t addr_end, uint32_t dst_addr, uint16_t dst_port, int proto, napt_binding_rec* r) {
    proto_roots_t* t = &tcp_udp_trees[proto ? 1 : 0];
    uint16_t lo = r->trans_port, hi = (uint16_t)(uintptr_t)r->owner;
    napt_dst_addr_node* an = _kdisp_malloc(sizeof *an, ALLOC_CTX);
    napt_dst_known_node* dn = _kdisp_malloc(sizeof *dn, ALLOC_CTX);
    if (!an || !dn) {
        _ki_kfree(an);
        _ki_kfree(dn);
        return NAPT_BIND_NOMEM;
    }
    if (hi < lo) hi = lo;
    clear_links(r);
    init_addr_node(an, dst_addr);
    init_known_node(dn, dst_addr, dst_port);
    int result = NAPT_BIND_NEW, used_an = 0, used_dn = 0;
    lock(t->lock);
    ktree_node_t* had = ktree_insert(&t->dsts, &dn->link, known_cmp);
    napt_dst_known_node* d = had ? KTREE_ENTRY(had, napt_dst_known_node, link) : dn;
    napt_dst_addr_node* a;
    if (!had) {
        int is_new;
        a = enter_addr(&t->addrs, an, &is_new);
        uint16_t port = lo;
        if (!is_new && !check_dyn_port_not_reserved_cb(a, r->trans_addr, lo, hi, &port)) {
            ktree_remove(&t->dsts, &dn->link);
            result = NAPT_BIND_EXHAUSTED;
        } else {
            used_an = is_new;
            used_dn = 1;
            dn->addr_node = a;
            r->trans_port = port;
            sole_member(&d->orig, &d->trans, &d->hole, r);
        }
    } else {
        a = d->addr_node;
        result = napt_binding_fetch_trans_ip_port_(&d->orig, &d->trans, &d->hole, r, addr_end, lo, hi);
    }
    if (result == NAPT_BIND_NEW) {
        ktree_insert(&a->sets[0], &r->any_link, any_cmp);
        r->owner = d;
    }
    unlock(t->lock);
    if (!used_an) _ki_kfree(an);
    if (!used_dn) _ki_kfree(dn);
    return result;
}

/* Takes the entries that became empty out (lock held); they are freed by the caller. */
static void drop_empty(proto_roots_t* t, napt_dst_known_node* d, napt_dst_known_node** free_d,
                       napt_dst_addr_node** free_a) {
    napt_dst_addr_node* a = d ? d->addr_node : NULL;
    if (d && d->trans.count == 0) {
        ktree_remove(&t->dsts, &d->link);
        *free_d = d;
    }
    if (a && a->sets[0].count == 0) {
        ktree_remove(&t->addrs, &a->link);
        *free_a = a;
    }
}

void napt_tcp_udp_binding_remove(int proto, napt_binding_rec* r) {
    proto_roots_t* t = &tcp_udp_trees[proto ? 1 : 0];
    napt_dst_known_node* d = r->owner;
    napt_dst_known_node* free_d = NULL;
    napt_dst_addr_node* free_a = NULL;
    lock(t->lock);
    holes_before_remove(&d->hole, r);
    ktree_remove(&d->orig, &r->orig_link);
    ktree_remove(&d->trans, &r->trans_link);
    ktree_remove(&d->addr_node->sets[0], &r->any_link);
    drop_empty(t, d, &free_d, &free_a);
    unlock(t->lock);
    r->owner = NULL;
    _ki_kfree(free_d);
    _ki_kfree(free_a);
}

/* ---- reservations ---- */
int _napt_tcp_udp_binding_reserve_port(uint32_t dst_addr, int proto, napt_binding_rec* r) {
    proto_roots_t* t = &tcp_udp_trees[proto ? 1 : 0];
    uint16_t lo = r->trans_port, hi = (uint16_t)(uintptr_t)r->owner;
    uint32_t a = r->trans_addr;
    napt_dst_addr_node* an = _kdisp_malloc(sizeof *an, ALLOC_CTX);
    if (!an) return NAPT_BIND_NOMEM;
    if (hi < lo) hi = lo;
    clear_links(r);
    init_addr_node(an, dst_addr);
    int is_new, result = NAPT_BIND_NEW;
    lock(t->lock);
    napt_dst_addr_node* e = enter_addr(&t->addrs, an, &is_new);
    if (!is_new) {
        /* The same endpoint reserved before on this address and range keeps its port. */
        bkey_t k = {orig_ep(r), ep(a, lo), 0};
        ktree_node_t* n = ktree_lower_bound(&e->sets[2], &k, res_orig_key);
        const napt_binding_rec* m = n ? REC_OF(n, orig_link) : NULL;
        if (m && orig_ep(m) == orig_ep(r) && m->trans_addr == a && m->trans_port <= hi) {
            r->trans_port = m->trans_port;
        } else {
            uint32_t s = r->orig_addr + r->orig_port;
            uint16_t h = (uint16_t)(s + (s >> 16));
            uint16_t start = (uint16_t)(lo + h % ((uint32_t)hi - lo + 1)), port;
            if (check_dyn_port_not_reserved_any_cb(e, a, start, hi, &port) ||
                (start > lo && check_dyn_port_not_reserved_any_cb(e, a, lo, (uint16_t)(start - 1), &port)))
                r->trans_port = port;
            else
                result = NAPT_BIND_EXHAUSTED;
        }
    } else {
        r->trans_port = lo;
    }
    if (result == NAPT_BIND_NEW) {
        ktree_insert(&e->sets[2], &r->orig_link, res_orig_cmp);
        ktree_insert(&e->sets[0], &r->any_link, any_cmp);
        ktree_insert(&e->sets[1], &r->trans_link, res_port_cmp);
        r->owner = e;
    }
    unlock(t->lock);
    if (!is_new) _ki_kfree(an);
    return result;
}

/* Lock held: the reservation out of its sets; its address entry when empty. */
static napt_dst_addr_node* unreserve_locked(proto_roots_t* t, napt_binding_rec* res) {
    napt_dst_addr_node* e = res->owner;
    ktree_remove(&e->sets[1], &res->trans_link);
    ktree_remove(&e->sets[2], &res->orig_link);
    ktree_remove(&e->sets[0], &res->any_link);
    res->owner = NULL;
    if (e->sets[0].count) return NULL;
    ktree_remove(&t->addrs, &e->link);
    return e;
}

void napt_tcp_udp_binding_unreserve_port(int proto, napt_binding_rec* r) {
    proto_roots_t* t = &tcp_udp_trees[proto ? 1 : 0];
    lock(t->lock);
    napt_dst_addr_node* gone = unreserve_locked(t, r);
    unlock(t->lock);
    _ki_kfree(gone);
}

int napt_tcp_udp_binding_resolve(uint16_t dst_port, int proto, napt_binding_rec* res, napt_binding_rec* r) {
    proto_roots_t* t = &tcp_udp_trees[proto ? 1 : 0];
    napt_dst_known_node* dn = _kdisp_malloc(sizeof *dn, ALLOC_CTX);
    if (!dn) {
        napt_tcp_udp_binding_unreserve_port(proto, res);
        return NAPT_BIND_NOMEM;
    }
    clear_links(r);
    r->orig_addr = res->orig_addr;
    r->orig_port = res->orig_port;
    r->trans_addr = res->trans_addr;
    r->trans_port = res->trans_port;
    napt_dst_addr_node* a = res->owner;
    init_known_node(dn, a->addr, dst_port);
    dn->addr_node = a;
    int result = NAPT_BIND_NEW, used_dn = 0;
    lock(t->lock);
    /* The binding enters the any set before the reservation leaves it, so the address entry stays. */
    ktree_node_t* had = ktree_insert(&t->dsts, &dn->link, known_cmp);
    napt_dst_known_node* d = had ? KTREE_ENTRY(had, napt_dst_known_node, link) : dn;
    if (!had) {
        used_dn = 1;
        sole_member(&d->orig, &d->trans, &d->hole, r);
    } else {
        ktree_node_t* same = ktree_insert(&d->orig, &r->orig_link, orig_cmp);
        if (same) {
            const napt_binding_rec* s = REC_OF(same, orig_link);
            r->trans_addr = s->trans_addr;
            r->trans_port = s->trans_port;
            result = NAPT_BIND_EXISTS;
        } else if (ktree_insert(&d->trans, &r->trans_link, trans_cmp)) {
            /* Another connection holds this translated endpoint toward the
             * destination already; the port may stand in a rewritten reply,
             * so it is refused rather than re-picked. */
            ktree_remove(&d->orig, &r->orig_link);
            result = NAPT_BIND_EXHAUSTED;
        } else {
            holes_after_insert(&d->hole, r);
        }
    }
    if (result == NAPT_BIND_NEW) {
        ktree_insert(&a->sets[0], &r->any_link, any_cmp);
        r->owner = d;
    }
    napt_dst_addr_node* gone = unreserve_locked(t, res);
    unlock(t->lock);
    if (!used_dn) _ki_kfree(dn);
    _ki_kfree(gone);
    return result;
}

/* ---- ICMP ---- */
int _napt_icmp_binding_add(uint32_t addr_end, uint32_t dst_addr, napt_binding_rec* r) {
    uint16_t lo = r->trans_port, hi = (uint16_t)(uintptr_t)r->owner;
    napt_dst_addr_node* an = _kdisp_malloc(sizeof *an, ALLOC_CTX);
    if (!an) return NAPT_BIND_NOMEM;
    if (hi < lo) hi = lo;
    clear_links(r);
    init_addr_node(an, dst_addr);
    int is_new, result = NAPT_BIND_NEW;
    lock(icmp_tree.lock);
    napt_dst_addr_node* e = enter_addr(&icmp_tree.addrs, an, &is_new);
    if (is_new)
        sole_member(&e->sets[0], &e->sets[1], &e->sets[2], r);
    else
        result = napt_binding_fetch_trans_ip_port_(&e->sets[0], &e->sets[1], &e->sets[2], r, addr_end, lo, hi);
    if (result == NAPT_BIND_NEW) r->owner = e;
    unlock(icmp_tree.lock);
    if (!is_new) _ki_kfree(an);
    return result;
}

void napt_icmp_binding_remove(napt_binding_rec* r) {
    napt_dst_addr_node* e = r->owner;
    napt_dst_addr_node* gone = NULL;
    lock(icmp_tree.lock);
    holes_before_remove(&e->sets[2], r);
    ktree_remove(&e->sets[0], &r->orig_link);
    ktree_remove(&e->sets[1], &r->trans_link);
    if (e->sets[1].count == 0) {
        ktree_remove(&icmp_tree.addrs, &e->link);
        gone = e;
    }
    unlock(icmp_tree.lock);
    r->owner = NULL;
    _ki_kfree(gone);
}

void napt_binding_counts(int proto, uint32_t* addr_entries, uint32_t* dst_entries) {
    if (proto == 2) {
        lock(icmp_tree.lock);
        *addr_entries = icmp_tree.addrs.count;
        *dst_entries = 0;
        unlock(icmp_tree.lock);
        return;
    }
    proto_roots_t* t = &tcp_udp_trees[proto ? 1 : 0];
    lock(t->lock);
    *addr_entries = t->addrs.count;
    *dst_entries = t->dsts.count;
    unlock(t->lock);
}
