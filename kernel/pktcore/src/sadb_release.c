/* Killing SA contexts: one by index, SPI, or SPI and peer (with or without
 * its pair partner), every context of an IKE SA reference, or all of them.
 * The contexts leave their records and pairs under _isar_tree, then each
 * tree's write lock is taken once for the whole batch, their bundles go out
 * of service, and the database's references are dropped. Contexts that
 * packets still hold are destroyed when the last holder releases them. */
#include "ki/ki_byteorder.h"
#include "pktcore/filt_alt.h"
#include "pktcore/pmodule.h"
#include "pktcore/sa_bundle.h"
#include "sadb_internal.h"
#include "sadb_procs.h"

typedef struct batch {
    sa_link_t contexts; /* through their ike_link */
    ike_sa_t* records;  /* chained through node.left */
    sa_pair_t* pairs;   /* chained through in */
    sa_group_t* groups; /* chained through ike */
} batch_t;

static void collect_records(sa_node_t* n, batch_t* b) {
    if (!n) return;
    collect_records(n->left, b);
    collect_records(n->right, b);
    n->right = NULL;
    n->colour = SA_NODE_OUT;
    n->left = b->records ? &b->records->node : NULL;
    b->records = ike_of_node(n);
}

/* Takes ctx out of its pair; an emptied pair, and an emptied group, go on
 * the batch. A single kill marks the group (the other SAs of the group must
 * not be rekeyed as if intact); a mass kill does not. */
static void unpair(in_out_context_t* ctx, batch_t* b, int mark) {
    sa_pair_t* pair = ctx->pair;
    if (!pair) return;
    if (mark && pair->group)
        pair->group->link_flags |= sa_kind(ctx->c.flags) == SA_KIND_IN ? SA_LF_IN_KILLED : SA_LF_OUT_KILLED;
    ctx->pair = NULL;
    if (pair->in == ctx) pair->in = NULL;
    if (pair->out == ctx) pair->out = NULL;
    if (pair->in || pair->out) return;
    sa_group_t* g = pair->group;
    sa_list_del(&pair->link);
    pair->in = (in_out_context_t*)b->pairs;
    b->pairs = pair;
    if (g && sa_list_empty(&g->pairs)) {
        g->ike = (ike_sa_t*)b->groups;
        b->groups = g;
    }
}

static void remove_from_trees(batch_t* b) {
    int w = 1;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_idx_tree.lock, w);
    for (sa_link_t* l = b->contexts.next; l != &b->contexts; l = l->next) {
        __sa_base_t* c = SA_CONTAINER(l, __sa_base_t, ike_link);
        sa_tree_remove(&_idx_tree.root, &c->idx_node, &c->idx, idx_key_less, idx_key_bigger);
    }
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_idx_tree.lock, w);
    for (uint32_t p = 0; p < SA_PROTO_COUNT; p++) {
        sa_tree_t* trees[2] = {&_in_spi_tree[p], &_out_spi_peer_tree[p]};
        for (int t = 0; t < 2; t++) {
            w = 1;
            i_KRWSYNC_ENTER_USER_DISABLE_DISP(trees[t]->lock, w);
            for (sa_link_t* l = b->contexts.next; l != &b->contexts; l = l->next) {
                __sa_base_t* c = SA_CONTAINER(l, __sa_base_t, ike_link);
                if (c->spi_tree != trees[t]) continue;
                if (sa_kind(c->flags) == SA_KIND_OUT) {
                    out_spi_peer_key_t k = sa_out_key(io_of(c));
                    sa_tree_remove(&trees[t]->root, &c->spi_node, &k, out_spi_peer_key_ptr_less,
                                   out_spi_peer_key_ptr_bigger);
                } else {
                    sa_tree_remove(&trees[t]->root, &c->spi_node, &c->spi, in_spi_key_less, in_spi_key_bigger);
                }
            }
            i_KRWSYNC_EXIT_USER_ENABLE_DISP(trees[t]->lock, w);
        }
    }
    w = 1;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_arp_tree.lock, w);
    for (sa_link_t* l = b->contexts.next; l != &b->contexts; l = l->next) {
        __sa_base_t* c = SA_CONTAINER(l, __sa_base_t, ike_link);
        if (sa_kind(c->flags) != SA_KIND_IN || !io_of(c)->d.in.icfg_node) continue;
        icfg_key_t k = sa_icfg_key(io_of(c));
        sa_tree_remove(&_arp_tree.root, io_of(c)->d.in.icfg_node, &k, icfg_key_ptr_less, icfg_key_ptr_bigger);
    }
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_arp_tree.lock, w);
    for (int t = 0; t < 2; t++) {
        w = 1;
        i_KRWSYNC_ENTER_USER_DISABLE_DISP(_loc_tree[t].lock, w);
        for (sa_link_t* l = b->contexts.next; l != &b->contexts; l = l->next) {
            __sa_base_t* c = SA_CONTAINER(l, __sa_base_t, ike_link);
            if (sa_kind(c->flags) != SA_KIND_OUT || sa_loc_tree_index(c->flags) != t) continue;
            loc_key_t k = sa_loc_key(io_of(c));
            sa_tree_remove(&_loc_tree[t].root, &io_of(c)->d.out.loc_node, &k, loc_key_ptr_less, loc_key_ptr_bigger);
        }
        i_KRWSYNC_EXIT_USER_ENABLE_DISP(_loc_tree[t].lock, w);
    }
    i_KSYNC_ENTER_USER_DISABLE_DISP(_del_lifetime_sync);
    for (sa_link_t* l = b->contexts.next; l != &b->contexts; l = l->next) {
        __sa_base_t* c = SA_CONTAINER(l, __sa_base_t, ike_link);
        if (sa_kind(c->flags) == SA_KIND_DEL) sa_expiry_del(&del_of(c)->del_link);
    }
    i_KSYNC_EXIT_USER_ENABLE_DISP(_del_lifetime_sync);
}

static void free_groups_and_pairs(batch_t* b) {
    i_KSYNC_ENTER_USER_DISABLE_DISP(_group_lifetime_sync);
    for (sa_group_t* g = b->groups; g; g = (sa_group_t*)g->ike) sa_expiry_del(&g->lifetime);
    i_KSYNC_EXIT_USER_ENABLE_DISP(_group_lifetime_sync);
    while (b->groups) {
        sa_group_t* g = b->groups;
        b->groups = (sa_group_t*)g->ike;
        sa_group_destroy(g);
    }
    while (b->pairs) {
        sa_pair_t* p = b->pairs;
        b->pairs = (sa_pair_t*)p->in;
        _ki_kfree(p);
    }
}

/* A record whose contexts all left. Its daemon events are never queued by
 * the database yet, so it goes at once. */
static void destroy_and_free_killed_ike_sa(ike_sa_t* ike) { free_imported_ike_sa(ike); }

void sa_kill_context_bundles(in_out_context_t* ctx, sa_bundle_entry_t** held) {
    int w = 1;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(ctx->bundle_lock, w);
    while (!sa_list_empty(&ctx->bundles)) {
        sa_bundle_entry_t* e = sa_bundle_entry_of(ctx->bundles.next);
        sa_list_del(&e->link);
        sa_bundle_sas_t* b = e->bundle;
        b->expired = 1;
        KI_ATOMIC_INC(e->pos >= b->count ? &b->in_holds : &b->out_holds);
        e->link.next = *held ? &(*held)->link : NULL; /* off the list: the link is free */
        *held = e;
    }
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(ctx->bundle_lock, w);
}

void sa_run_bundle_kills(sa_bundle_entry_t* held) {
    while (held) {
        sa_bundle_entry_t* e = held;
        held = e->link.next ? sa_bundle_entry_of(e->link.next) : NULL;
        e->link.next = NULL;
        sa_bundle_sas_t* b = e->bundle;
        int inbound = e->pos >= b->count;
        if (b->kill)
            b->kill(b, inbound);
        else
            KI_ATOMIC_DEC(inbound ? &b->in_holds : &b->out_holds);
    }
}

/* After the batch left the records: out of the trees, bundles out of
 * service, the database's references dropped, pairs, groups and records freed. */
static void release_batch(batch_t* b) {
    remove_from_trees(b);
    free_groups_and_pairs(b);
    sa_bundle_entry_t* held = NULL;
    for (sa_link_t* l = b->contexts.next; l != &b->contexts; l = l->next) {
        __sa_base_t* c = SA_CONTAINER(l, __sa_base_t, ike_link);
        if (sa_kind(c->flags) != SA_KIND_DEL) sa_kill_context_bundles(io_of(c), &held);
    }
    sa_run_bundle_kills(held);
    while (!sa_list_empty(&b->contexts)) {
        sa_link_t* l = b->contexts.next;
        sa_list_del(l);
        __sa_base_t* c = SA_CONTAINER(l, __sa_base_t, ike_link);
        /* The index tree, the SPI tree and the record list held three references. */
        if (KI_ATOMIC_SUB_AND_TEST(&c->refs, 3)) mrv_sa_destroy_and_free(c);
    }
    while (b->records) {
        ike_sa_t* r = b->records;
        b->records = r->node.left ? ike_of_node(r->node.left) : NULL;
        destroy_and_free_killed_ike_sa(r);
    }
}

static void batch_init(batch_t* b) {
    b->contexts.next = b->contexts.prev = NULL;
    sa_list_init(&b->contexts);
    b->records = NULL;
    b->pairs = NULL;
    b->groups = NULL;
}

/* A record that lost its last context leaves _isar_tree (held for writing)
 * onto the batch. */
static void drop_record_unlocked(ike_sa_t* r, batch_t* b) {
    sa_tree_remove(&_isar_tree.root, &r->node, &r->ref, isar_key_less, isar_key_bigger);
    r->node.right = NULL;
    r->node.colour = SA_NODE_OUT;
    r->node.left = b->records ? &b->records->node : NULL;
    b->records = r;
}

/* Moves a context from its record onto the batch (_isar_tree held for
 * writing). 0 when a kill got there first. */
static int take_unlocked(__sa_base_t* c, batch_t* b, int mark) {
    if (!c->ike_link.prev) return 0;
    sa_link_t* neighbour = c->ike_link.next;
    sa_list_del(&c->ike_link);
    if (sa_kind(c->flags) == SA_KIND_DEL)
        del_of(c)->ike = NULL;
    else
        unpair(io_of(c), b, mark);
    sa_list_add_tail(&b->contexts, &c->ike_link);
    /* Alone in its list, the neighbour is the record's list head. */
    if (neighbour->next == neighbour) drop_record_unlocked(SA_CONTAINER(neighbour, ike_sa_t, contexts), b);
    return 1;
}

/* Kills the referenced context c (the caller's reference stays the caller's):
 * 1, or 0 when it was killed already. With partner, the pair partner's SPI
 * goes there (*has_partner set); with with_pair the partner dies too. */
static int kill_context(__sa_base_t* c, int with_pair, uint32_t* partner_spi, int* has_partner) {
    batch_t b;
    batch_init(&b);
    int w = 1;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_isar_tree.lock, w);
    in_out_context_t* partner = NULL;
    if (sa_kind(c->flags) != SA_KIND_DEL && io_of(c)->pair) {
        sa_pair_t* pair = io_of(c)->pair;
        partner = pair->in == io_of(c) ? pair->out : pair->in;
    }
    int ok = take_unlocked(c, &b, 1);
    if (ok && partner) {
        if (partner_spi) *partner_spi = partner->c.spi;
        if (has_partner) *has_partner = 1;
        if (with_pair) take_unlocked(&partner->c, &b, 1);
    }
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_isar_tree.lock, w);
    if (ok) release_batch(&b);
    return ok;
}

static __sa_base_t* find_referenced(sa_tree_t* t, const void* key, sa_cmp_fn less, sa_cmp_fn bigger) {
    int w = 0;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(t->lock, w);
    sa_node_t* n = sa_tree_find(t->root, key, less, bigger);
    __sa_base_t* c = n ? (t == &_idx_tree ? sa_of_idx_node(n) : sa_of_spi_node(n)) : NULL;
    if (c) KI_ATOMIC_INC(&c->refs);
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(t->lock, w);
    return c;
}

int mrv_sa_kill_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 4 || !_idx_tree.lock) return 0;
    uint32_t idx = ki_load_le32(kapi_ask_input(block));
    __sa_base_t* c = find_referenced(&_idx_tree, &idx, idx_key_less, idx_key_bigger);
    if (!c) return 0;
    int ok = kill_context(c, 0, NULL, NULL);
    mrv_sa_release(c);
    if (ok) kapi_ask_set_answer_len(block, 0);
    return ok;
}

/* The partner's SPI, when there is one, is the answer of procedures 2 and 3. */
static int answer_partner(uint8_t* block, int ok, int has_partner, uint32_t spi) {
    if (!ok) return 0;
    if (has_partner) ki_store_le32(kapi_ask_answer(block), spi);
    kapi_ask_set_answer_len(block, has_partner ? 4 : 0);
    return 1;
}

int mrv_in_sa_kill_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 6 || kapi_ask_answer_room(block) <= 3 || !_idx_tree.lock) return 0;
    const uint8_t* in = kapi_ask_input(block);
    uint32_t spi = ki_load_le32(in);
    uint32_t proto = sa_proto_of_char(in[4]);
    if (proto >= SA_PROTO_COUNT) return 0;
    __sa_base_t* c = find_referenced(&_in_spi_tree[proto], &spi, in_spi_key_less, in_spi_key_bigger);
    if (!c) return 0;
    uint32_t partner = 0;
    int has = 0;
    int ok = kill_context(c, in[5] != 0, &partner, &has);
    mrv_sa_release(c);
    return answer_partner(block, ok, has, partner);
}

int mrv_out_sa_kill_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 12 || kapi_ask_answer_room(block) <= 3 || !_idx_tree.lock) return 0;
    const uint8_t* in = kapi_ask_input(block);
    out_spi_peer_key_t key;
    key.spi = ki_load_le32(in);
    key.peer.addr = ki_load_le32(in + 4);
    key.peer.port = ki_load_le16(in + 8);
    key.ctx = NULL;
    uint32_t proto = sa_proto_of_char(in[10]);
    if (proto >= SA_PROTO_COUNT) return 0;
    __sa_base_t* c =
        find_referenced(&_out_spi_peer_tree[proto], &key, out_spi_peer_any_key_less, out_spi_peer_any_key_bigger);
    if (!c) return 0;
    uint32_t partner = 0;
    int has = 0;
    int ok = kill_context(c, in[11] != 0, &partner, &has);
    mrv_sa_release(c);
    return answer_partner(block, ok, has, partner);
}

int mrv_sadb_ike_sa_delete_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 8 || !_isar_tree.lock) return 0;
    const uint8_t* in = kapi_ask_input(block);
    uint64_t ref = (uint64_t)ki_load_le32(in) | (uint64_t)ki_load_le32(in + 4) << 32;
    batch_t b;
    batch_init(&b);
    int w = 1;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_isar_tree.lock, w);
    sa_node_t* n = sa_tree_find(_isar_tree.root, &ref, isar_key_less, isar_key_bigger);
    if (n) {
        ike_sa_t* r = ike_of_node(n);
        for (sa_link_t* l = r->contexts.next; l != &r->contexts; l = l->next) {
            __sa_base_t* c = SA_CONTAINER(l, __sa_base_t, ike_link);
            if (sa_kind(c->flags) == SA_KIND_DEL)
                del_of(c)->ike = NULL;
            else
                unpair(io_of(c), &b, 0);
        }
        sa_list_splice_tail(&b.contexts, &r->contexts);
        drop_record_unlocked(r, &b);
    }
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_isar_tree.lock, w);
    if (!n) return 0;
    release_batch(&b);
    kapi_ask_set_answer_len(block, 0);
    return 1;
}

int mrv_sadb_clear_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 0) return 0;
    mrv_sadb_clear();
    kapi_ask_set_answer_len(block, 0);
    return 1;
}

void mrv_sadb_clear(void) {
    if (!_isar_tree.lock) return;
    batch_t b;
    batch_init(&b);
    int w = 1;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_isar_tree.lock, w);
    collect_records(_isar_tree.root, &b);
    _isar_tree.root = NULL;
    for (ike_sa_t* r = b.records; r; r = r->node.left ? ike_of_node(r->node.left) : NULL) {
        for (sa_link_t* l = r->contexts.next; l != &r->contexts; l = l->next) {
            __sa_base_t* c = SA_CONTAINER(l, __sa_base_t, ike_link);
            if (sa_kind(c->flags) == SA_KIND_DEL)
                del_of(c)->ike = NULL;
            else
                unpair(io_of(c), &b, 0);
        }
        sa_list_splice_tail(&b.contexts, &r->contexts);
    }
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_isar_tree.lock, w);

    release_batch(&b);
}
