/* The kernel SA database: its global state, start and stop, the comparators
 * of its trees, the installation of SA contexts, and the release of
 * contexts that left every tree. */
#include "ki/ki_byteorder.h"
#include "pktcore/ipsec.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pmodule.h"
#include "pktcore/sa_lifetime.h"
#include "pktcore/subsystems.h"
#include "cpm_internal.h"
#include "sadb_internal.h"
#include "sadb_procs.h"

/* Keeps the installed SAs in several ordered trees at once, so that one context can be found by
   index, by SPI, by local UDP endpoint or by icfg address. An install message goes from
   mrv_sadb_add_sa through an importer and the prepare steps to enter_trees, which links the
   context and undoes its work on a duplicate. Locks nest in the order index tree, record tree, SPI
   tree. Contexts are counted by reference, and the release that drops the last one frees the
   context and reports its final counters. mrv_sadb_init has to succeed before the first
   installation. */
sa_tree_t _idx_tree;
/* Inbound and delayed-delete contexts share these trees, so within one protocol an SPI can belong
   to one or the other, not both. */
sa_tree_t _in_spi_tree[SA_PROTO_COUNT];
sa_tree_t _out_spi_peer_tree[SA_PROTO_COUNT];
sa_tree_t _isar_tree;
/* Outbound SAs that travel in UDP, split by sa_loc_tree_index: entry 0 for a UDP length of 8,
   entry 1 for 16. */
sa_tree_t _loc_tree[2];
/* Inbound contexts that came with an icfg node, sorted by icfg address and then by context
   address. */
sa_tree_t _arp_tree;
sa_expiry_list_t _group_lifetime_list;
sa_expiry_list_t _group_lifetime_soft_expired_list;
sa_link_t _group_expired_list;
sa_expiry_list_t _del_lifetime_list;
sa_link_t _del_expired_list;
KSYNC _del_lifetime_sync;
KSYNC _group_lifetime_sync;
ki_atomic_t esp_udp_local_port;
/* Second of the latest invalid-SPI report attempt. Together with the count below it limits the
   reports per second in sadb_inv_spi_may_report. */
ki_atomic_t _inv_spi_last_seconds;
ki_atomic_t _inv_spi_count;

/* Raised when enter_trees succeeds and lowered in mrv_sa_destroy_and_free, so a context that has
   left the trees but is still referenced is still counted. */
static ki_atomic_t g_context_count;

/* ---- protocols ---- */

uint32_t sa_proto_of_char(uint8_t c) {
    /* An unknown character gives SA_PROTO_COUNT, which is one past the last valid index; callers
       must test for it before indexing a per-protocol array. */
    switch (c) {
        case '3': return SA_PROTO_AH;
        case '2': return SA_PROTO_ESP;
        case 'l': return SA_PROTO_PCP;
        default: return SA_PROTO_COUNT;
    }
}

uint32_t sa_proto_index(const __sa_base_t* c) {
    /* The protocol is not stored in the context; it is recovered from the position of its tree in
       one of the two arrays. This needs spi_tree to be set, which prepare_base does. */
    const sa_tree_t* t = c->spi_tree;
    if (t >= _in_spi_tree && t < _in_spi_tree + SA_PROTO_COUNT) return (uint32_t)(t - _in_spi_tree);
    return (uint32_t)(t - _out_spi_peer_tree);
}

uint8_t sa_proto_number(uint32_t proto) {
    /* IP protocol numbers of AH, ESP and IPComp. The order must follow the SA_PROTO_ values,
       because the table is indexed by them. */
    static const uint8_t numbers[SA_PROTO_COUNT] = {51, 50, 108};
    return proto < SA_PROTO_COUNT ? numbers[proto] : 0;
}

int sa_loc_tree_index(uint32_t flags) {
    /* -1 means that the SA belongs in neither loc tree; enter_trees then skips that insertion. */
    uint32_t u = sa_udp_len(flags);
    return u == 8 ? 0 : u == 16 ? 1 : -1;
}

/* ---- comparators (every comparison unsigned) ---- */

sa_addr_port_t sa_out_peer(const in_out_context_t* ctx) {
    /* The peer of a floating SA can change while packets use it, so address and port are read
       together in one atomic load. The address is in the low 32 bits and the port in the 16 above:
       address 0x0100000A with port 0x9411 is held as 0x94110100000A. */
    if (!(ctx->c.flags & SA_F_FLOATING) || !ctx->d.out.peer_cell) return ctx->d.out.peer;
    uint64_t v = (uint64_t)_ki_atomic64_get(ctx->d.out.peer_cell);
    sa_addr_port_t p = {(uint32_t)v, (uint16_t)(v >> 32)};
    return p;
}

uint64_t sa_traffic_get(const in_out_context_t* ctx) {
    /* Must make the same choice as prepare_in_out, which creates the atomic cell for parallel SAs
       and zeroes the plain counter for the others. */
    return sa_is_parallel(ctx) ? (uint64_t)_ki_atomic64_get(ctx->traffic.cell) : ctx->traffic.plain;
}

/* Compares instead of subtracting, since an unsigned difference wraps: 1 - 0xFFFFFFFF is 2, which
   would sort 1 after the larger value. The arguments are evaluated more than once and must have no
   side effects. */
#define CMP3(a, b) ((a) < (b) ? -1 : (a) > (b) ? 1 : 0)

/* The less and bigger callbacks of a tree derive from one three-way comparison of the key against
   the node, so they cannot both be true, and both being false means equal. */
static int cmp_idx(const void* key, const sa_node_t* n) { return CMP3(*(const uint32_t*)key, sa_of_idx_node(n)->idx); }
int idx_key_less(const void* key, const sa_node_t* n) { return cmp_idx(key, n) < 0; }
int idx_key_bigger(const void* key, const sa_node_t* n) { return cmp_idx(key, n) > 0; }

static int cmp_isar(const void* key, const sa_node_t* n) { return CMP3(*(const uint64_t*)key, ike_of_node(n)->ref); }
int isar_key_less(const void* key, const sa_node_t* n) { return cmp_isar(key, n) < 0; }
int isar_key_bigger(const void* key, const sa_node_t* n) { return cmp_isar(key, n) > 0; }

static int cmp_in_spi(const void* key, const sa_node_t* n) {
    /* The SPI is the whole key, so a second context with the same SPI is reported as a duplicate
       on insertion. */
    return CMP3(*(const uint32_t*)key, sa_of_spi_node(n)->spi);
}
int in_spi_key_less(const void* key, const sa_node_t* n) { return cmp_in_spi(key, n) < 0; }
int in_spi_key_bigger(const void* key, const sa_node_t* n) { return cmp_in_spi(key, n) > 0; }

/* Sorts by SPI, then peer address, then peer port, and leaves the context address out, so a walk
   with it meets each SA that shares the three values. The peer is read live, so a node must be out
   of the tree while its peer changes, or later searches go astray. */
static int cmp_out_any(const void* key, const sa_node_t* n) {
    const out_spi_peer_key_t* k = key;
    const in_out_context_t* c = io_of(sa_of_spi_node(n));
    sa_addr_port_t p = sa_out_peer(c);
    int d = CMP3(k->spi, c->c.spi);
    if (!d) d = CMP3(k->peer.addr, p.addr);
    if (!d) d = CMP3(k->peer.port, p.port);
    return d;
}
static int cmp_out_full(const void* key, const sa_node_t* n) {
    int d = cmp_out_any(key, n);
    if (!d) {
        /* The context address breaks ties, which lets several outbound SAs with the same SPI and
           peer stand in the tree and lets a removal find exactly its own node. */
        uintptr_t a = (uintptr_t)((const out_spi_peer_key_t*)key)->ctx, b = (uintptr_t)io_of(sa_of_spi_node(n));
        d = CMP3(a, b);
    }
    return d;
}
int out_spi_peer_key_ptr_less(const void* key, const sa_node_t* n) { return cmp_out_full(key, n) < 0; }
int out_spi_peer_key_ptr_bigger(const void* key, const sa_node_t* n) { return cmp_out_full(key, n) > 0; }
int out_spi_peer_any_key_less(const void* key, const sa_node_t* n) { return cmp_out_any(key, n) < 0; }
int out_spi_peer_any_key_bigger(const void* key, const sa_node_t* n) { return cmp_out_any(key, n) > 0; }

/* The loc order is port, then address, then context. Each coarser comparison is a prefix of the
   finer one, so a walk by port alone or by port and address still meets its matches as one
   contiguous run. */
static int cmp_loc_port(const void* key, const sa_node_t* n) {
    return CMP3(((const loc_key_t*)key)->port, sa_of_loc_node(n)->d.out.local_port);
}
static int cmp_loc_any(const void* key, const sa_node_t* n) {
    int d = cmp_loc_port(key, n);
    return d ? d : CMP3(((const loc_key_t*)key)->addr, sa_of_loc_node(n)->d.out.local_addr);
}
static int cmp_loc_full(const void* key, const sa_node_t* n) {
    int d = cmp_loc_any(key, n);
    return d ? d : CMP3((uintptr_t)((const loc_key_t*)key)->ctx, (uintptr_t)sa_of_loc_node(n));
}
int loc_key_ptr_less(const void* key, const sa_node_t* n) { return cmp_loc_full(key, n) < 0; }
int loc_key_ptr_bigger(const void* key, const sa_node_t* n) { return cmp_loc_full(key, n) > 0; }
int loc_any_key_less(const void* key, const sa_node_t* n) { return cmp_loc_any(key, n) < 0; }
int loc_any_key_bigger(const void* key, const sa_node_t* n) { return cmp_loc_any(key, n) > 0; }
int loc_any_port_less(const void* key, const sa_node_t* n) { return cmp_loc_port(key, n) < 0; }
int loc_any_port_bigger(const void* key, const sa_node_t* n) { return cmp_loc_port(key, n) > 0; }

static int cmp_icfg_any(const void* key, const sa_node_t* n) {
    return CMP3(((const icfg_key_t*)key)->addr, sa_of_icfg_node(n)->d.in.icfg_addr);
}
static int cmp_icfg_full(const void* key, const sa_node_t* n) {
    /* The same scheme as the other trees: the address alone serves searches, while the added
       context address keeps SAs with equal icfg addresses apart. */
    int d = cmp_icfg_any(key, n);
    return d ? d : CMP3((uintptr_t)((const icfg_key_t*)key)->ctx, (uintptr_t)sa_of_icfg_node(n));
}
int icfg_key_ptr_less(const void* key, const sa_node_t* n) { return cmp_icfg_full(key, n) < 0; }
int icfg_key_ptr_bigger(const void* key, const sa_node_t* n) { return cmp_icfg_full(key, n) > 0; }
int icfg_any_key_less(const void* key, const sa_node_t* n) { return cmp_icfg_any(key, n) < 0; }
int icfg_any_key_bigger(const void* key, const sa_node_t* n) { return cmp_icfg_any(key, n) > 0; }

out_spi_peer_key_t sa_out_key(const in_out_context_t* ctx) {
    /* Built from the context's present peer. For a removal the key has to be made before the peer
       is changed, as the tree is still sorted by the old value. */
    out_spi_peer_key_t k = {ctx->c.spi, sa_out_peer(ctx), ctx};
    return k;
}
loc_key_t sa_loc_key(const in_out_context_t* ctx) {
    loc_key_t k = {ctx->d.out.local_port, ctx->d.out.local_addr, ctx};
    return k;
}
icfg_key_t sa_icfg_key(const in_out_context_t* ctx) {
    icfg_key_t k = {ctx->d.in.icfg_addr, ctx};
    return k;
}

/* ---- start and stop ---- */

static int tree_init(sa_tree_t* t) {
    t->root = NULL;
    return _KRWSYNC_INIT_USER(&t->lock);
}

static void tree_fini(sa_tree_t* t) {
    /* The lock may be missing when start-up failed before reaching this tree. Nodes still linked
       are not freed here, only forgotten, which is why mrv_sadb_fini calls mrv_sadb_clear first. */
    if (t->lock) i_KRWSYNC_DESTROY(t->lock);
    t->lock = NULL;
    t->root = NULL;
}

/* Every tree, in the order their locks are created. */
static sa_tree_t* const k_trees[] = {&_idx_tree,
                                     &_in_spi_tree[0],
                                     &_in_spi_tree[1],
                                     &_in_spi_tree[2],
                                     &_out_spi_peer_tree[0],
                                     &_out_spi_peer_tree[1],
                                     &_out_spi_peer_tree[2],
                                     &_isar_tree,
                                     &_loc_tree[0],
                                     &_loc_tree[1],
                                     &_arp_tree};
/* Start and stop loop over this table, so a tree that is not listed would never get a lock. A
   further protocol needs its own entries here for both directions. */
#define TREE_COUNT (sizeof k_trees / sizeof k_trees[0])

/* Copes with a half-finished start: locks that were not created are NULL and are skipped.
   Resetting the pointers also makes a second call harmless. */
static void locks_fini(void) {
    for (size_t i = 0; i < TREE_COUNT; i++) tree_fini(k_trees[i]);
    if (_group_lifetime_sync) i_KSYNC_DESTROY(_group_lifetime_sync);
    if (_del_lifetime_sync) i_KSYNC_DESTROY(_del_lifetime_sync);
    _group_lifetime_sync = _del_lifetime_sync = NULL;
}

int mrv_sadb_init(void) {
    /* Port 4500, the standard port for ESP in UDP, is stored in network byte order. */
    KI_ATOMIC_SET(&esp_udp_local_port, ki_htons(4500));
    kern_wrap_require_module(&sa_app_required);
    /* One second in the past, so that the first report attempt sees a new second and starts a
       fresh count. */
    KI_ATOMIC_SET(&_inv_spi_last_seconds, (int32_t)(ki_kgetseconds() - 1u));
    KI_ATOMIC_SET(&_inv_spi_count, 0);
    for (size_t i = 0; i < TREE_COUNT; i++)
        if (!tree_init(k_trees[i])) goto fail;
    if (!_KSYNC_INIT_USER(&_del_lifetime_sync) || !_KSYNC_INIT_USER(&_group_lifetime_sync)) goto fail;
    /* The lists are set up before the modules are exposed, because from then on an SA can be
       installed. */
    sa_expiry_list_init(&_group_lifetime_list);
    sa_expiry_list_init(&_group_lifetime_soft_expired_list);
    sa_list_init(&_group_expired_list);
    sa_expiry_list_init(&_del_lifetime_list);
    sa_list_init(&_del_expired_list);
    KI_ATOMIC_SET(&g_context_count, 0);
    if (!kern_wrap_expose_module(&sa_stat_module)) goto fail;
    /* Once mrv_sa is exposed an SA may already have been added, so a failure from here on clears
       the database while its locks still exist. Earlier failures have no contexts to clear. */
    if (!kern_wrap_expose_module(&mrv_sa_module) || !sa_lifetime_timer_start()) {
        mrv_sadb_clear();
        goto fail;
    }
    return 1;
fail:
    locks_fini();
    return 0;
}

void mrv_sadb_fini(void) {
    /* The timer goes first so that it does not work on the lists while they are emptied; the locks
       go last because clearing needs them. */
    sa_lifetime_timer_stop();
    mrv_sadb_clear();
    locks_fini();
}

/* ---- installation ---- */

static void ike_sa_prepare_events(ike_sa_t* ike) {
    /* The payload writers of these events belong to the dead-peer and
     * reference-update handling; here they only get their daemon procedures. */
    _kern_wrap_prepare_event_for_daemon(&sa_app_required, 2, &ike->peer_changed_ev);
    _kern_wrap_prepare_event_for_daemon(&sa_app_required, 3, &ike->ref_updated_ev);
    _kern_wrap_prepare_event_for_daemon(&sa_app_required, 0, &ike->start_dpd_ev);
}

/* Prepares an imported record before it is offered to the record tree. If it returns 0, one of the
   two locks may already exist; the caller disposes of the whole import. */
static int ike_sa_init(ike_sa_t* ike) {
    sa_list_init(&ike->contexts);
    ike->node.colour = SA_NODE_OUT;
    ike->reported_ref = ike->ref;
    if (!_KSYNC_INIT_USER(&ike->event_lock) || !_KSYNC_INIT_USER(&ike->peer_lock)) return 0;
    /* A new record counts as heard from at this moment, so its idle time starts at zero. */
    KI_ATOMIC_SET(&ike->last_inbound, (int32_t)ki_kgetseconds());
    ike_sa_prepare_events(ike);
    return 1;
}

static void prepare_base(__sa_base_t* c, uint32_t proto) {
    c->idx_node.colour = SA_NODE_OUT;
    c->spi_node.colour = SA_NODE_OUT;
    c->ike_link.next = c->ike_link.prev = NULL;
    /* A delayed-delete context goes to the inbound tree, since late packets of the deleted SA are
       still looked up by their inbound SPI. */
    c->spi_tree = sa_kind(c->flags) == SA_KIND_OUT ? &_out_spi_peer_tree[proto] : &_in_spi_tree[proto];
    /* The entries in the loc and icfg trees and in the lifetime lists are not counted, so they
       must be gone before the last counted reference is dropped. */
    KI_ATOMIC_SET(&c->refs, 3); /* index tree, SPI tree, record list */
}

static int new_counters(ki_atomic64_t** cells, int n) {
    /* Stops at the first cell that cannot be made. Cells made before that stay in the array until
       the context is torn down. */
    for (int i = 0; i < n; i++)
        if (!_ki_atomic64_init(&cells[i], 1, 0)) return 0;
    return 1;
}

/* What an inbound or outbound context gets before it enters the trees. */
static int prepare_in_out(in_out_context_t* ctx, uint32_t proto) {
    /* Returns 0 as soon as one step fails, without undoing the earlier ones; install_in_out then
       closes and frees the context as a whole. */
    uint32_t f = ctx->c.flags;
    sa_group_t* g = ctx->pair->group;
    prepare_base(&ctx->c, proto);
    sa_list_init(&g->pairs);
    /* A NULL prev marks the group as not queued; enter_trees tests it before inserting the group
       into the lifetime list. */
    g->lifetime.link.next = g->lifetime.link.prev = NULL;
    g->lifetime.list = NULL;
    g->state = 0;
    g->link_flags = SA_LF_UNLINKED;
    if (!_KSYNC_INIT_USER(&g->lock) || !ike_sa_init(g->ike)) return 0;
    sa_list_add_tail(&g->pairs, &ctx->pair->link);
    sa_list_init(&ctx->bundles);
    if (!_KRWSYNC_INIT_USER(&ctx->bundle_lock)) return 0;
    /* The last traffic is placed SA_NEVER_OFFSET seconds back, so that a new SA does not look
       recently used. */
    KI_ATOMIC_SET(&ctx->last_traffic, (int32_t)(ki_kgetseconds() - SA_NEVER_OFFSET));
    /* Parallel SAs count traffic in an atomic cell. The others keep a plain counter and get an
       empty queue with its own lock and busy mark. */
    if (f & SA_F_PARALLEL) {
        if (!_ki_atomic64_init(&ctx->traffic.cell, 1, 0)) return 0;
    } else {
        ctx->traffic.plain = 0;
        ctx->serial->head = ctx->serial->tail = NULL;
        ctx->serial->busy = 0;
        if (!_KDISP_LOCK_INIT_USER(&ctx->serial->lock)) return 0;
    }
    ctx->awaiting_first = (f & SA_F_AWAIT_FIRST) != 0;
    /* Bit 0x80 of the log byte is the one that set_verbose later sets or clears for contexts
       already installed. */
    if (_k_is_verbose_mode) ctx->log |= 0x80;
    if (sa_kind(f) == SA_KIND_OUT) {
        ctx->pair->out = ctx;
        if (!new_counters(ctx->d.out.stats, SA_OUT_STATS)) return 0;
        /* 0 means that no path MTU has been learned. */
        KI_ATOMIC_SET(&ctx->d.out.pmtu, 0);
        ctx->d.out.reported = 0;
        ctx->d.out.loc_node.colour = SA_NODE_OUT;
        /* SAs that do not float get no cell; sa_out_peer then returns the plain field. */
        if ((f & SA_F_FLOATING) && !_ki_atomic64_init(&ctx->d.out.peer_cell, 1, 0)) return 0;
    } else {
        ctx->pair->in = ctx;
        if (!new_counters(ctx->d.in.stats, SA_IN_STATS)) return 0;
        ctx->d.in.not_bound = 1;
        ctx->d.in.soft_reported = ctx->d.in.hard_reported = 0;
        /* The node is optional, and its presence later decides whether the context enters the icfg
           tree. */
        if (ctx->d.in.icfg_node) ctx->d.in.icfg_node->colour = SA_NODE_OUT;
    }
    return 1;
}

static void set_out_peer(in_out_context_t* ctx, sa_addr_port_t p) {
    /* Keeps the plain field and the packed cell equal, in the layout that sa_out_peer unpacks. */
    ctx->d.out.peer = p;
    if (ctx->d.out.peer_cell) _ki_atomic64_set(ctx->d.out.peer_cell, (int64_t)((uint64_t)p.port << 32 | p.addr));
}

static sa_addr_port_t record_peer(ike_sa_t* ike) {
    /* Copied under the lock so that address and port come from the same update. */
    i_KSYNC_ENTER_USER_DISABLE_DISP(ike->peer_lock);
    sa_addr_port_t p = ike->peer;
    i_KSYNC_EXIT_USER_ENABLE_DISP(ike->peer_lock);
    return p;
}

/* Returns 1 when the node went in. An outbound key contains the context's own address and so
   cannot match another SA; a refusal therefore concerns inbound and delayed-delete contexts. */
static int spi_tree_insert(__sa_base_t* c) {
    sa_tree_t* t = c->spi_tree;
    int w = 1;
    sa_node_t* existing;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(t->lock, w);
    if (sa_kind(c->flags) == SA_KIND_OUT) {
        out_spi_peer_key_t k = sa_out_key(io_of(c));
        existing = sa_tree_insert(&t->root, &c->spi_node, &k, out_spi_peer_key_ptr_less, out_spi_peer_key_ptr_bigger);
    } else {
        existing = sa_tree_insert(&t->root, &c->spi_node, &c->spi, in_spi_key_less, in_spi_key_bigger);
    }
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(t->lock, w);
    return existing == NULL;
}

/* Enters a prepared context into the trees and lists. ike is the record the
 * import made (for a delayed-delete context: the one it hangs on); *slot is
 * where the context keeps its record, repointed at an equal record already in
 * the tree. *unused receives the imported record when it was not taken. 1,
 * or 0 with every insertion undone and *slot back at ike. */
static int enter_trees(__sa_base_t* c, ike_sa_t** slot, ike_sa_t** unused) {
    ike_sa_t* ike = *slot;
    int w = 1, wi = 1;
    *unused = NULL;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_idx_tree.lock, w);
    /* A taken index is refused before anything else is touched, so there is nothing to undo. */
    if (sa_tree_insert(&_idx_tree.root, &c->idx_node, &c->idx, idx_key_less, idx_key_bigger)) {
        i_KRWSYNC_EXIT_USER_ENABLE_DISP(_idx_tree.lock, w);
        return 0;
    }
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_isar_tree.lock, wi);
    /* On an equal ref the tree returns the record it already holds and leaves the new one out; the
       context then joins the existing record. */
    sa_node_t* had = sa_tree_insert(&_isar_tree.root, &ike->node, &ike->ref, isar_key_less, isar_key_bigger);
    ike_sa_t* record = had ? ike_of_node(had) : ike;
    *slot = record;
    /* The peer has to be settled before spi_tree_insert, because the outbound tree sorts by it. */
    if (sa_kind(c->flags) != SA_KIND_DEL) {
        in_out_context_t* ctx = io_of(c);
        /* A floating SA follows the peer as it is now; others keep the negotiated one. */
        sa_addr_port_t peer = (c->flags & SA_F_FLOATING) ? record_peer(record) : ike->peer;
        if (sa_kind(c->flags) == SA_KIND_OUT)
            set_out_peer(ctx, peer);
        else
            ctx->d.in.peer = peer;
        ctx->dpd = record->dpd_interval != 0;
    }
    if (!spi_tree_insert(c)) {
        /* Undone in reverse order. An already present record stays, as other contexts may hang on
           it. */
        if (!had) sa_tree_remove(&_isar_tree.root, &ike->node, &ike->ref, isar_key_less, isar_key_bigger);
        *slot = ike;
        i_KRWSYNC_EXIT_USER_ENABLE_DISP(_isar_tree.lock, wi);
        sa_tree_remove(&_idx_tree.root, &c->idx_node, &c->idx, idx_key_less, idx_key_bigger);
        i_KRWSYNC_EXIT_USER_ENABLE_DISP(_idx_tree.lock, w);
        return 0;
    }
    sa_list_add_tail(&record->contexts, &c->ike_link);
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_isar_tree.lock, wi);
    /* From here readers of the index may proceed, but holding the lock for reading still keeps out
       writers, so the context cannot be taken from the index before its remaining links are made. */
    i_KRWSYNC_DOWNGRADE_WRITE(_idx_tree.lock, &w);

    if (sa_kind(c->flags) == SA_KIND_DEL) {
        i_KSYNC_ENTER_USER_DISABLE_DISP(_del_lifetime_sync);
        insert_into_lifetime_list_unlocked(&_del_lifetime_list, &del_of(c)->del_link, del_sa_exp_time_cb);
        i_KSYNC_EXIT_USER_ENABLE_DISP(_del_lifetime_sync);
    } else {
        in_out_context_t* ctx = io_of(c);
        int lt = sa_kind(c->flags) == SA_KIND_OUT ? sa_loc_tree_index(c->flags) : -1;
        if (lt >= 0) {
            loc_key_t k = sa_loc_key(ctx);
            int wl = 1;
            i_KRWSYNC_ENTER_USER_DISABLE_DISP(_loc_tree[lt].lock, wl);
            sa_tree_insert(&_loc_tree[lt].root, &ctx->d.out.loc_node, &k, loc_key_ptr_less, loc_key_ptr_bigger);
            i_KRWSYNC_EXIT_USER_ENABLE_DISP(_loc_tree[lt].lock, wl);
        } else if (sa_kind(c->flags) == SA_KIND_IN && ctx->d.in.icfg_node) {
            icfg_key_t k = sa_icfg_key(ctx);
            int wa = 1;
            i_KRWSYNC_ENTER_USER_DISABLE_DISP(_arp_tree.lock, wa);
            sa_tree_insert(&_arp_tree.root, ctx->d.in.icfg_node, &k, icfg_key_ptr_less, icfg_key_ptr_bigger);
            i_KRWSYNC_EXIT_USER_ENABLE_DISP(_arp_tree.lock, wa);
        }
        sa_group_t* g = ctx->pair->group;
        i_KSYNC_ENTER_USER_DISABLE_DISP(_group_lifetime_sync);
        /* The signed difference keeps the order right when the clock value wraps: soft 0xFFFFFFFB
           and hard 5 differ by 10. A group whose soft time lies after its hard time is not queued,
           nor is one already in a list. */
        if (!g->lifetime.link.prev && (int32_t)(g->hard - g->soft) >= 0)
            insert_into_lifetime_list_unlocked(&_group_lifetime_list, &g->lifetime, group_soft_exp_time_cb);
        i_KSYNC_EXIT_USER_ENABLE_DISP(_group_lifetime_sync);
    }
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_idx_tree.lock, w);
    if (record != ike) *unused = ike;
    KI_ATOMIC_INC(&g_context_count);
    return 1;
}

/* A refused context after its protocol module accepted it. */
static void refuse_accepted(in_out_context_t* ctx) {
    /* The same order as in mrv_sa_destroy_and_free, but with no report and no change to the
       context count, since the context was never counted. Before open_ctx has succeeded, free_ctx
       alone is the right call. */
    ctx->c.pmodule->close_ctx(ctx);
    ctx->c.pmodule->close_crypto(ctx);
    ctx->c.pmodule->free_ctx(ctx);
}

/* A loaded context owns the instances it names: the opener's reference goes
 * with the load (a later close of that handle changes nothing), so the SA's
 * own is the last and the opener needs no close call of its own. The handles
 * are taken before the context is entered, as it may be killed at once. */
static void instance_handles(const in_out_context_t* ctx, uint64_t handles[2]) {
    /* Handle 0 stands for no instance, and adopt_instances skips it. */
    handles[0] = ctx->p.cipher ? ctx->p.cipher->handle : 0;
    handles[1] = ctx->p.integ ? ctx->p.integ->handle : 0;
}

static void adopt_instances(const uint64_t handles[2]) {
    for (int i = 0; i < 2; i++)
        if (handles[i]) (void)cpm_instance_close_user(handles[i]); /* dropped already: nothing to do */
}

static int install_in_out(uint32_t proto, int inbound, const uint8_t* pos, const uint8_t* end) {
    const pmodule_t* pm = _mrv_pmodule_tab[proto];
    in_out_context_t* ctx = pm->import_ctx(inbound, &pos, end);
    if (!ctx) return 0;
    ctx->c.pmodule = pm;
    /* The importer advances pos, and the payload must be used up exactly; trailing bytes refuse
       the SA. */
    if (pos != end) {
        pm->free_ctx(ctx);
        return 0;
    }
    if (!pm->open_ctx(ctx)) {
        pm->free_ctx(ctx);
        return 0;
    }
    /* An inbound SA with address mode bits set is accepted in tunnel mode only. */
    if (inbound && sa_mode_bits(ctx->c.flags) != 0 && !(ctx->c.flags & SA_F_TUNNEL)) {
        refuse_accepted(ctx);
        return 0;
    }
    ike_sa_t* unused;
    uint64_t handles[2];
    instance_handles(ctx, handles);
    if (!prepare_in_out(ctx, proto) || !enter_trees(&ctx->c, &ctx->pair->group->ike, &unused)) {
        /* enter_trees has put the group's own record back by now, so this frees the import and not
           a record that other SAs use. */
        refuse_accepted(ctx);
        return 0;
    }
    if (unused) free_imported_ike_sa(unused);
    adopt_instances(handles);
    return 1;
}

static int install_del(uint32_t proto, const uint8_t* pos, const uint8_t* end) {
    del_context_t* d = import_del_context(&pos, end);
    if (!d) return 0;
    d->c.pmodule = _mrv_pmodule_tab[proto];
    ike_sa_t* unused;
    prepare_base(&d->c, proto);
    d->del_link.link.next = d->del_link.link.prev = NULL;
    d->del_link.list = NULL;
    /* One cleanup serves each failure here, because a delayed-delete context never opens anything
       in its protocol module. */
    if (pos != end || !ike_sa_init(d->ike) || !enter_trees(&d->c, &d->ike, &unused)) {
        free_imported_del_context(d);
        return 0;
    }
    if (unused) free_imported_ike_sa(unused);
    return 1;
}

/* Byte 0 is the protocol character, byte 1 the kind, and the rest belongs to the importer. A
   payload starting with '2' and SA_KIND_IN installs an inbound ESP SA. Both bytes are checked
   before the protocol is used as an index. */
int mrv_sadb_add_sa(const uint8_t* payload, uint32_t len) {
    if (len < 2) return 0;
    uint32_t proto = sa_proto_of_char(payload[0]);
    uint8_t kind = payload[1];
    if (proto == SA_PROTO_COUNT || kind > SA_KIND_DEL) return 0;
    const uint8_t* end = payload + len;
    if (kind == SA_KIND_DEL) return install_del(proto, payload + 2, end);
    return install_in_out(proto, kind == SA_KIND_IN, payload + 2, end);
}

int mrv_sadb_add_sa_wrapper(kapi_channel_t* ch, uint8_t* block, const void* proc) {
    (void)ch;
    (void)proc;
    uint32_t n = kapi_ask_in_len(block);
    if (!mrv_sadb_add_sa(kapi_ask_input(block), n)) return 0;
    /* Success is an empty answer; on failure the answer length is left alone. */
    kapi_ask_set_answer_len(block, 0);
    return 1;
}

/* ---- verbose mode ---- */

static int set_verbose(sa_node_t* n, void* arg) {
    __sa_base_t* c = sa_of_idx_node(n);
    /* A delayed-delete context is not an in_out_context_t and has no log byte to change. */
    if (sa_kind(c->flags) == SA_KIND_DEL) return 0;
    in_out_context_t* ctx = io_of(c);
    if (*(int*)arg)
        ctx->log |= 0x80;
    else
        ctx->log &= 0x7F;
    return 0;
}

void sadb_change_verbose_mode(int on) {
    /* Without a lock the database is not running, and there is nothing to walk. */
    if (!_idx_tree.lock) return;
    int w = 0;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_idx_tree.lock, w);
    _btree_walk_recursive(_idx_tree.root, set_verbose, &on);
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_idx_tree.lock, w);
}

/* ---- release ---- */

void mrv_sa_release(__sa_base_t* c) {
    /* Accepts NULL. The caller must not touch the context afterwards, as this may have been the
       last reference. */
    if (c && KI_ATOMIC_DEC_AND_TEST(&c->refs)) mrv_sa_destroy_and_free(c);
}

static void put_le64(uint8_t* p, uint64_t v) {
    ki_store_le32(p, (uint32_t)v);
    ki_store_le32(p + 4, (uint32_t)(v >> 32));
}

/* The context's final counters for the daemon (sa_app 8), read before its
 * cells go; none when memory is short (the context is freed all the same). */
static kapi_msg_t* destroyed_report(__sa_base_t* c) {
    /* Layout: flags at 0, index at 4, traffic at 8, counter 1 at 16, then the n counters from 24,
       traffic again at 24 + 8n and, for outbound SAs, the path MTU at 32 + 8n. SA_DESTROYED_REPORT
       has to cover the larger kind. */
    kapi_msg_t* m = kapi_msg_alloc(SA_DESTROYED_REPORT, 1);
    if (!m) return NULL;
    uint8_t* p = kapi_msg_payload(m);
    ki_memset(p, 0, SA_DESTROYED_REPORT);
    ki_store_le32(p, c->flags);
    ki_store_le32(p + 4, c->idx);
    uint32_t kind = sa_kind(c->flags);
    /* The buffer was zeroed, so for this kind the fields after the index read as 0. */
    if (kind == SA_KIND_DEL) return m;
    in_out_context_t* ctx = io_of(c);
    uint64_t traffic = sa_traffic_get(ctx);
    ki_atomic64_t* const* stats = kind == SA_KIND_IN ? ctx->d.in.stats : ctx->d.out.stats;
    int count = kind == SA_KIND_IN ? SA_IN_STATS : SA_OUT_STATS;
    put_le64(p + 8, traffic);
    put_le64(p + 16, stats[1] ? (uint64_t)_ki_atomic64_get(stats[1]) : 0);
    for (int i = 0; i < count; i++) put_le64(p + 24 + 8 * i, stats[i] ? (uint64_t)_ki_atomic64_get(stats[i]) : 0);
    put_le64(p + 24 + 8 * count, traffic);
    if (kind == SA_KIND_OUT) ki_store_le32(p + 24 + 8 * count + 8, (uint32_t)KI_ATOMIC_GET(&ctx->d.out.pmtu));
    return m;
}

void mrv_sa_destroy_and_free(__sa_base_t* c) {
    KI_ATOMIC_DEC(&g_context_count);
    /* Built before the context is freed and posted after, so the daemon hears of the SA once its
       resources are gone. */
    kapi_msg_t* report = destroyed_report(c);
    if (sa_kind(c->flags) == SA_KIND_DEL) {
        free_imported_del_context(del_of(c));
    } else {
        in_out_context_t* ctx = io_of(c);
        c->pmodule->close_ctx(ctx);
        c->pmodule->close_crypto(ctx);
        c->pmodule->free_ctx(ctx);
    }
    /* Forced: a full queue never loses the daemon its last word on an SA. */
    if (report) _kern_wrap_post_to_daemon(&sa_app_required, SA_APP_DESTROYED, report, 1);
}

uint32_t sadb_context_count(void) { return (uint32_t)KI_ATOMIC_GET(&g_context_count); }

static int count_node(sa_node_t* n, void* arg) {
    (void)n;
    (*(uint32_t*)arg)++;
    return 0;
}

uint32_t sadb_ike_sa_count(void) {
    uint32_t n = 0;
    int w = 0;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_isar_tree.lock, w);
    _btree_walk_recursive(_isar_tree.root, count_node, &n);
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_isar_tree.lock, w);
    return n;
}

void sa_group_destroy(sa_group_t* g) {
    if (!g) return;
    /* The lock may be missing when preparation failed early. */
    if (g->lock) i_KSYNC_DESTROY(g->lock);
    _ki_kfree(g);
}
