/* Clearing the SA database: every IKE SA record is detached at once under
 * _isar_tree, their contexts leave their pairs, and then each tree's write
 * lock is taken once to remove the whole batch. Contexts that packets still
 * hold are destroyed when the last holder releases them. */
#include "pktcore/filt_alt.h"
#include "pktcore/pmodule.h"
#include "sadb_internal.h"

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

/* Takes ctx out of its pair; an emptied pair, and an emptied group, go on the batch. */
static void unpair(in_out_context_t* ctx, batch_t* b) {
    sa_pair_t* pair = ctx->pair;
    if (!pair) return;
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
        if (sa_kind(c->flags) == SA_KIND_DEL) sa_list_del(&del_of(c)->del_link);
    }
    i_KSYNC_EXIT_USER_ENABLE_DISP(_del_lifetime_sync);
}

static void free_groups_and_pairs(batch_t* b) {
    i_KSYNC_ENTER_USER_DISABLE_DISP(_group_lifetime_sync);
    for (sa_group_t* g = b->groups; g; g = (sa_group_t*)g->ike) sa_list_del(&g->lifetime);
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

void mrv_sadb_clear(void) {
    if (!_isar_tree.lock) return;
    batch_t b = {{NULL, NULL}, NULL, NULL, NULL};
    sa_list_init(&b.contexts);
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
                unpair(io_of(c), &b);
        }
        sa_list_splice_tail(&b.contexts, &r->contexts);
    }
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_isar_tree.lock, w);

    remove_from_trees(&b);
    free_groups_and_pairs(&b);
    while (!sa_list_empty(&b.contexts)) {
        sa_link_t* l = b.contexts.next;
        sa_list_del(l);
        __sa_base_t* c = SA_CONTAINER(l, __sa_base_t, ike_link);
        /* The index tree, the SPI tree and the record list held three references. */
        if (KI_ATOMIC_SUB_AND_TEST(&c->refs, 3)) mrv_sa_destroy_and_free(c);
    }
    while (b.records) {
        ike_sa_t* r = b.records;
        b.records = r->node.left ? ike_of_node(r->node.left) : NULL;
        destroy_and_free_killed_ike_sa(r);
    }
}
