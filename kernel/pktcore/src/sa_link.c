/* Linking an SA bundle to its contexts: the inbound and outbound contexts of
 * each SA come together in one pair, the SAs of one negotiation in one group
 * (group boundaries marked by the leader flag), and the bundle's entries go
 * on the contexts' bundle lists. */
#include "pktcore/sa_bundle.h"
#include "pktcore/pmodule.h"
#include "sadb_internal.h"

/* Bits an inbound and an outbound context of a fresh SA must agree in. */
#define SA_PAIR_AGREE \
    (SA_F_UDP_MASK | SA_F_FLOATING | SA_F_TUNNEL | SA_F_AWAIT_FIRST | SA_F_MAY_BE_ABSENT | SA_F_OPTIONAL)
/* Bits the outbound contexts of one group agree in (tunnel, optional, the fragmentation bits). */
#define SA_GROUP_OUT_AGREE \
    (SA_F_TUNNEL | SA_F_OPTIONAL | SA_F_FRAG_AFTER | SA_F_FRAG_EACH | SA_F_FRAG_AFTER_BINDS | SA_F_FRAG_EACH_BINDS)
#define SA_GROUP_IN_AGREE (SA_F_TUNNEL | SA_F_OPTIONAL | SA_F_MODE_MASK)

static int has(const in_out_context_t* c, uint32_t bits) { return (c->c.flags & bits) == bits; }
static int tunnel_and_absent(const in_out_context_t* c) { return has(c, SA_F_TUNNEL | SA_F_MAY_BE_ABSENT); }
static sa_group_t* group_of(const in_out_context_t* c) { return c->pair->group; }
static int first_pair(const sa_pair_t* p) { return p->group->pairs.next == &p->link; }
static int last_pair(const sa_pair_t* p) { return p->group->pairs.prev == &p->link; }

typedef struct link_state {
    sa_bundle_sas_t* b;
    sa_pair_t** freed_pairs;
    sa_group_t** freed_groups;
} link_state_t;

static in_out_context_t* out_at(const link_state_t* s, uint32_t i) { return sa_bundle_out(s->b, i)->ctx; }
static in_out_context_t* in_at(const link_state_t* s, uint32_t i) { return sa_bundle_in(s->b, i)->ctx; }

/* I leaves its own pair (and group) for O's pair. */
static void join_pair(link_state_t* s, in_out_context_t* o, in_out_context_t* i) {
    sa_pair_t* own = i->pair;
    sa_group_t* g = own->group;
    sa_list_del(&own->link);
    g->ike = NULL; /* freed with the pair */
    own->in = (in_out_context_t*)*s->freed_pairs;
    *s->freed_pairs = own;
    o->pair->in = i;
    i->pair = o->pair;
}

/* The SA at i, fresh, joins the group of the earlier SA j. */
static int join_group(link_state_t* s, uint32_t j, uint32_t i) {
    in_out_context_t *o = out_at(s, i), *in = in_at(s, i);
    in_out_context_t *oj = out_at(s, j), *ij = in_at(s, j);
    sa_group_t* g = group_of(oj);
    if (!(g->link_flags & SA_LF_UNLINKED)) return 0;
    for (uint32_t k = j; k < i; k++)
        if (group_of(out_at(s, k)) != g) return 0;
    if ((o->c.flags ^ oj->c.flags) & SA_GROUP_OUT_AGREE || has(o, SA_F_LEADER)) return 0;
    if ((in->c.flags ^ ij->c.flags) & SA_GROUP_IN_AGREE) return 0;
    if (sa_mode_bits(in->c.flags) == SA_ADDR_MODE_ICFG && in->d.in.icfg_addr != ij->d.in.icfg_addr) return 0;
    if (has(ij, SA_F_LEADER) || has(in_at(s, i - 1), SA_F_LEADER)) return 0;
    if (i == s->b->count - 1 && (!has(in, SA_F_LEADER) || has(in, SA_F_MAY_BE_ABSENT))) return 0;
    sa_group_t* own = group_of(o);
    for (sa_link_t* l = own->pairs.next; l != &own->pairs; l = l->next) SA_CONTAINER(l, sa_pair_t, link)->group = g;
    sa_list_splice_tail(&g->pairs, &own->pairs);
    g->link_flags |= own->link_flags & (SA_LF_IN_KILLED | SA_LF_OUT_KILLED);
    own->ike = (ike_sa_t*)*s->freed_groups;
    *s->freed_groups = own;
    return 1;
}

/* The SA at i, fresh, starts a group of its own. */
static int new_group(link_state_t* s, uint32_t i) {
    in_out_context_t *o = out_at(s, i), *in = in_at(s, i);
    if (!has(o, SA_F_LEADER)) return 0;
    if (i > 0) {
        in_out_context_t* prev = in_at(s, i - 1);
        if (!has(prev, SA_F_LEADER) || tunnel_and_absent(prev)) return 0;
        if (has(prev, SA_F_MAY_BE_ABSENT) && i >= 2 && group_of(out_at(s, i - 2)) == group_of(out_at(s, i - 1)))
            return 0;
    }
    if (i == s->b->count - 1 && (!has(in, SA_F_LEADER) || tunnel_and_absent(in))) return 0;
    return 1;
}

static int link_fresh(link_state_t* s, uint32_t i) {
    in_out_context_t *o = out_at(s, i), *in = in_at(s, i);
    sa_group_t *go = group_of(o), *gi = group_of(in);
    if (!(go->link_flags & SA_LF_UNLINKED) || !(gi->link_flags & SA_LF_UNLINKED) || go->ike != gi->ike) return 0;
    if ((o->c.flags ^ in->c.flags) & SA_PAIR_AGREE) return 0;
    join_pair(s, o, in);
    for (uint32_t j = 0; j < i; j++)
        if (group_of(out_at(s, j))->ike == go->ike) return join_group(s, j, i);
    return new_group(s, i);
}

/* 1 when every SA could be checked and merged; the first refusal stops. */
static int check_and_merge(link_state_t* s) {
    int inside_group = 0; /* the previous SA was linked before and was not its group's last pair */
    for (uint32_t i = 0; i < s->b->count; i++) {
        in_out_context_t *o = out_at(s, i), *in = in_at(s, i);
        if (!o || !in || !o->pair || !in->pair) return 0;
        if (o->pair == in->pair && o->pair->out == o && o->pair->in == in) {
            const sa_pair_t* p = o->pair;
            if (inside_group) {
                /* The next pair of the previous SA's group must follow. */
                if (p->link.prev != &out_at(s, i - 1)->pair->link) return 0;
            } else if (!first_pair(p) || !has(o, SA_F_LEADER)) {
                return 0;
            }
            inside_group = !last_pair(p);
            if (!inside_group && !has(in, SA_F_LEADER)) return 0;
        } else if (!o->pair->in && !in->pair->out) {
            if (inside_group || !link_fresh(s, i)) return 0;
        } else {
            return 0;
        }
    }
    return !inside_group; /* a bundle may not end inside a group */
}

static void hang(in_out_context_t* ctx, sa_bundle_entry_t* e) {
    int w = 1;
    i_KRWSYNC_ENTER_DISP(ctx->bundle_lock, w);
    sa_list_add_head(&ctx->bundles, &e->link);
    i_KRWSYNC_EXIT_DISP(ctx->bundle_lock, w);
}

int link_contexts_unlocked(sa_bundle_sas_t* b, int* expired, sa_pair_t** freed_pairs, sa_group_t** freed_groups) {
    link_state_t s = {b, freed_pairs, freed_groups};
    *expired = 0;
    if (b->count == 0) return 1;
    for (uint32_t k = 0; k < 2 * b->count; k++) {
        b->entries[k].pos = k;
        b->entries[k].bundle = b;
    }
    int w = 1;
    i_KRWSYNC_ENTER_DISP(_isar_tree.lock, w);
    if (!check_and_merge(&s)) {
        i_KRWSYNC_EXIT_DISP(_isar_tree.lock, w);
        return 0;
    }
    for (uint32_t i = 0; i < b->count; i++) group_of(out_at(&s, i))->link_flags &= (uint8_t)~SA_LF_UNLINKED;
    i_KRWSYNC_DOWNGRADE_WRITE(_isar_tree.lock, &w);
    for (uint32_t i = 0; i < b->count; i++) {
        in_out_context_t *o = out_at(&s, i), *in = in_at(&s, i);
        if (group_of(o)->state & (SA_NS_OUT_TRAFFIC_HARD | SA_NS_TIME_HARD | SA_NS_SEQ_EXHAUSTED))
            *expired = 1;
        else
            hang(o, sa_bundle_out(b, i));
        hang(in, sa_bundle_in(b, i));
    }
    i_KRWSYNC_EXIT_DISP(_isar_tree.lock, w);
    for (uint32_t i = 0; i < b->count; i++) {
        in_out_context_t* in = in_at(&s, i);
        int wt = 1;
        i_KRWSYNC_ENTER_DISP(in->c.spi_tree->lock, wt);
        in->d.in.not_bound = 0;
        i_KRWSYNC_EXIT_DISP(in->c.spi_tree->lock, wt);
    }
    return 1;
}

void free_fake_groups_and_pairs(sa_pair_t* pairs, sa_group_t* groups) {
    if (!pairs && !groups) return;
    i_KSYNC_ENTER_USER_DISABLE_DISP(_group_lifetime_sync);
    for (sa_group_t* g = groups; g; g = (sa_group_t*)g->ike) sa_expiry_del(&g->lifetime);
    for (sa_pair_t* p = pairs; p; p = (sa_pair_t*)p->in) sa_expiry_del(&p->group->lifetime);
    i_KSYNC_EXIT_USER_ENABLE_DISP(_group_lifetime_sync);
    while (groups) {
        sa_group_t* g = groups;
        groups = (sa_group_t*)g->ike;
        sa_group_destroy(g);
    }
    while (pairs) {
        sa_pair_t* p = pairs;
        pairs = (sa_pair_t*)p->in;
        sa_group_destroy(p->group);
        _ki_kfree(p);
    }
}

uint32_t sa_size_after(const in_out_context_t* ctx, uint32_t len) {
    return ctx->c.pmodule->encap_size(sa_udp_len(ctx->c.flags), len, ctx, NULL);
}

void sa_bundle_entry_unhang(sa_bundle_entry_t* e) {
    int w = 1;
    i_KRWSYNC_ENTER_UNKNOWN_DISABLE_DISP(e->ctx->bundle_lock, w);
    if (e->link.prev) sa_list_del(&e->link);
    i_KRWSYNC_EXIT_UNKNOWN_ENABLE_DISP(e->ctx->bundle_lock, w);
}
