/* Lifetimes and expiry reports (see sa_lifetime.h). Lock order: the group
 * lifetime mutex, then _isar_tree (read), then a group's mutex, then a
 * context's bundle lock. Reports are built before the group mutex is taken,
 * so that it guards only the state test and the post. */
#include "pktcore/sa_lifetime.h"

#include "ki/ki_byteorder.h"
#include "pktcore/kern_wrap.h"
#include "sadb_internal.h"

#define ALLOC_CTX 2u /* the SA timer; the packet path allocates without sleeping too */
#define SELECTOR_BLOCK(sel) (8u + 16u * ((sel) ? (sel)->total : 0u))

static ki_timer_t* g_lifetime_timer;

static void put_u64(uint8_t* p, uint64_t v) {
    ki_store_le32(p, (uint32_t)v);
    ki_store_le32(p + 4, (uint32_t)(v >> 32));
}

static uint8_t* put_entry(uint8_t* p, const in_out_context_t* ctx) {
    ki_store_le32(p, ctx->c.spi);
    ki_store_le32(p + 4, sa_proto_number(sa_proto_index(&ctx->c)));
    return p + 8;
}

static uint8_t* put_selectors(uint8_t* p, const sa_selectors_t* sel) {
    ki_store_le32(p, sel ? sel->src_count : 0);
    ki_store_le32(p + 4, sel ? sel->total : 0);
    p += 8;
    for (uint32_t i = 0; sel && i < sel->total; i++, p += 16) {
        ki_store_le32(p, sel->ranges[i].lo_addr);
        ki_store_le32(p + 4, sel->ranges[i].lo_word);
        ki_store_le32(p + 8, sel->ranges[i].hi_addr);
        ki_store_le32(p + 12, sel->ranges[i].hi_word);
    }
    return p;
}

static sa_pair_t* pair_of(sa_link_t* l) { return SA_CONTAINER(l, sa_pair_t, link); }
static sa_pair_t* first_pair(sa_group_t* g) { return sa_list_empty(&g->pairs) ? NULL : pair_of(g->pairs.next); }
static sa_pair_t* last_pair(sa_group_t* g) { return sa_list_empty(&g->pairs) ? NULL : pair_of(g->pairs.prev); }

static uint32_t since(uint32_t now, const in_out_context_t* ctx) {
    return ctx ? now - (uint32_t)KI_ATOMIC_GET(&ctx->last_traffic) : 0xFFFFFFFFu;
}

/* Whether the group's two leaders saw traffic within the last minute. */
static int recently_used(sa_group_t* g, uint32_t now) {
    sa_pair_t* f = first_pair(g);
    sa_pair_t* l = last_pair(g);
    return since(now, f ? f->out : NULL) <= SA_IDLE_SECONDS || since(now, l ? l->in : NULL) <= SA_IDLE_SECONDS;
}

static void mark_reported(sa_group_t* g, int in_hard) {
    for (sa_link_t* l = g->pairs.next; l != &g->pairs; l = l->next) {
        sa_pair_t* p = pair_of(l);
        if (p->in) {
            p->in->d.in.soft_reported = 1;
            if (in_hard) p->in->d.in.hard_reported = 1;
        }
        if (p->out) p->out->d.out.reported = 1;
    }
}

static kapi_msg_t* soft_report(sa_group_t* g) {
    uint32_t pairs = 0;
    for (sa_link_t* l = g->pairs.next; l != &g->pairs; l = l->next) pairs++;
    sa_pair_t* f = first_pair(g);
    const sa_selectors_t* sel = f && f->in ? f->in->d.in.sel : NULL;
    kapi_msg_t* m = kapi_msg_alloc(16 + 16 * pairs + SELECTOR_BLOCK(sel), ALLOC_CTX);
    if (!m) return NULL;
    uint8_t* p = kapi_msg_payload(m);
    put_u64(p, g->ike ? g->ike->ref : 0);
    ki_store_le32(p + 8, f && f->in ? f->in->c.idx : 0);
    ki_store_le32(p + 12, pairs);
    uint8_t* q = p + 16;
    for (int out = 0; out < 2; out++) {
        for (sa_link_t* l = g->pairs.next; l != &g->pairs; l = l->next) {
            in_out_context_t* c = out ? pair_of(l)->out : pair_of(l)->in;
            if (c) {
                q = put_entry(q, c);
            } else {
                ki_memset(q, 0, 8);
                q += 8;
            }
        }
    }
    put_selectors(q, sel);
    return m;
}

static kapi_msg_t* hard_report(sa_group_t* g, uint32_t* len) {
    uint32_t ins = 0, outs = 0;
    for (sa_link_t* l = g->pairs.next; l != &g->pairs; l = l->next) {
        ins += pair_of(l)->in != NULL;
        outs += pair_of(l)->out != NULL;
    }
    sa_pair_t* f = first_pair(g);
    const sa_selectors_t* sel = f && f->in ? f->in->d.in.sel : NULL;
    *len = 20 + 8 * (ins + outs) + SELECTOR_BLOCK(sel) + 8;
    kapi_msg_t* m = kapi_msg_alloc(*len, ALLOC_CTX);
    if (!m) return NULL;
    uint8_t* p = kapi_msg_payload(m);
    put_u64(p, g->ike ? g->ike->ref : 0);
    ki_store_le32(p + 8, f && f->in ? f->in->c.idx : 0);
    ki_store_le32(p + 12, ins);
    ki_store_le32(p + 16, outs);
    uint8_t* q = p + 20;
    for (sa_link_t* l = g->pairs.next; l != &g->pairs; l = l->next)
        if (pair_of(l)->in) q = put_entry(q, pair_of(l)->in);
    for (sa_link_t* l = g->pairs.next; l != &g->pairs; l = l->next)
        if (pair_of(l)->out) q = put_entry(q, pair_of(l)->out);
    q = put_selectors(q, sel);
    /* The peer: the first context's, replaced by every later floating one's. */
    sa_addr_port_t peer = {0, 0};
    int have = 0;
    for (sa_link_t* l = g->pairs.next; l != &g->pairs; l = l->next) {
        in_out_context_t* both[2] = {pair_of(l)->in, pair_of(l)->out};
        for (int i = 0; i < 2; i++) {
            in_out_context_t* c = both[i];
            if (!c || (have && !(c->c.flags & SA_F_FLOATING))) continue;
            peer = i ? sa_out_peer(c) : c->d.in.peer;
            have = 1;
        }
    }
    ki_store_le32(q, peer.addr);
    ki_store_le16(q + 4, peer.port);
    q[6] = g->link_flags;
    q[7] = 0; /* the state, written under the group mutex */
    return m;
}

static void post(uint32_t proc, kapi_msg_t* m) { _kern_wrap_post_to_daemon(&sa_app_required, proc, m, 1); }

/* _isar_tree held for reading. 1 when the group counts as reported (or was
 * marked killed), 0 when it is not linked yet, idle, or memory was short. */
static int try_send_group_soft_expired_notification_unlocked(sa_group_t* g, uint32_t proc, int* sent, uint32_t now) {
    if (g->link_flags & SA_LF_UNLINKED) return 0;
    if (!(g->link_flags & (SA_LF_IN_KILLED | SA_LF_OUT_KILLED))) {
        sa_pair_t* f = first_pair(g);
        sa_pair_t* l = last_pair(g);
        if (since(now, f ? f->out : NULL) > SA_IDLE_SECONDS && since(now, l ? l->in : NULL) > SA_IDLE_SECONDS) return 0;
        kapi_msg_t* m = soft_report(g);
        if (!m) return 0;
        i_KSYNC_ENTER_DISP(g->lock);
        if (g->state) {
            kapi_msg_free(m);
        } else {
            post(proc, m);
            g->state = SA_NS_SOFT_REPORTED;
            if (sent) *sent = 1;
        }
        i_KSYNC_EXIT_DISP(g->lock);
    }
    mark_reported(g, 0);
    return 1;
}

#define KILL_REASONS (SA_NS_OUT_TRAFFIC_HARD | SA_NS_TIME_HARD | SA_NS_SEQ_EXHAUSTED)

/* _isar_tree held for reading. *kill is set when the group's bundles must
 * go out of service (the caller does it once the database's locks are off). */
static int try_send_group_hard_expired_notification_unlocked(sa_group_t* g, uint8_t reason, int* kill, uint32_t now) {
    int linked = !(g->link_flags & SA_LF_UNLINKED);
    uint32_t len = 0;
    kapi_msg_t* m = linked ? hard_report(g, &len) : NULL;
    i_KSYNC_ENTER_DISP(g->lock);
    uint8_t state = g->state;
    if (!(g->link_flags & (SA_LF_UNLINKED | SA_LF_IN_KILLED | SA_LF_OUT_KILLED)) && !(state & 0x1Fu)) {
        if (recently_used(g, now))
            state |= SA_NS_RECENT_TRAFFIC;
        else
            state &= (uint8_t)~SA_NS_RECENT_TRAFFIC;
    }
    if (linked && !(state & KILL_REASONS) && (reason & KILL_REASONS)) *kill = 1;
    state |= reason;
    int built = m != NULL;
    if (m && !(state & SA_NS_HARD_REPORTED)) {
        kapi_msg_payload(m)[len - 1] = state;
        post(SA_APP_HARD, m);
        m = NULL;
        state |= SA_NS_HARD_REPORTED;
    }
    g->state = state;
    i_KSYNC_EXIT_DISP(g->lock);
    if (m) kapi_msg_free(m);
    return built;
}

/* Takes every bundle of the group's outbound contexts out of service; their
 * owners hear of it through sa_run_bundle_kills once the locks are off. */
static void kill_group_bundles(sa_group_t* g, sa_bundle_entry_t** held) {
    for (sa_link_t* l = g->pairs.next; l != &g->pairs; l = l->next)
        if (pair_of(l)->out) sa_kill_context_bundles(pair_of(l)->out, held);
}

/* A group whose hard report is still owed waits on _group_expired_list
 * (the group lifetime mutex held). */
static void to_expired_list_unlocked(sa_group_t* g) {
    if (g->delisted) return;
    sa_expiry_del(&g->lifetime);
    sa_list_add_tail(&_group_expired_list, &g->lifetime.link);
}

static void delist_unlocked(sa_group_t* g) {
    sa_expiry_del(&g->lifetime);
    g->delisted = 1;
}

static void _sa_hard_expired(in_out_context_t* ctx, uint8_t reason) {
    int w = 0, kill = 0, built = 1;
    uint32_t now = ki_kgetseconds();
    sa_bundle_entry_t* held = NULL;
    i_KRWSYNC_ENTER_DISP(_isar_tree.lock, w);
    sa_group_t* g = ctx->pair ? ctx->pair->group : NULL;
    if (g) {
        built = try_send_group_hard_expired_notification_unlocked(g, reason, &kill, now);
        mark_reported(g, reason == SA_NS_IN_TRAFFIC_HARD);
        if (kill) kill_group_bundles(g, &held);
    }
    i_KRWSYNC_EXIT_DISP(_isar_tree.lock, w);
    sa_run_bundle_kills(held);
    if (!g || built) return;
    i_KSYNC_ENTER_DISP(_group_lifetime_sync);
    w = 0;
    i_KRWSYNC_ENTER_DISP(_isar_tree.lock, w);
    /* Still a group of this context: a kill may have come in between. */
    if (ctx->pair && ctx->pair->group == g) to_expired_list_unlocked(g);
    i_KRWSYNC_EXIT_DISP(_isar_tree.lock, w);
    i_KSYNC_EXIT_DISP(_group_lifetime_sync);
}

int _mrv_in_out_sa_trf_or_seq_soft_exceeded(in_out_context_t* ctx, int is_traffic) {
    int w = 0, sent = 0;
    i_KRWSYNC_ENTER_DISP(_isar_tree.lock, w);
    if (ctx->pair && ctx->pair->group)
        try_send_group_soft_expired_notification_unlocked(
            ctx->pair->group, is_traffic ? SA_APP_SOFT_TRAFFIC : SA_APP_SOFT_SEQ, &sent, ki_kgetseconds());
    i_KRWSYNC_EXIT_DISP(_isar_tree.lock, w);
    return sent;
}

void mrv_in_sa_traffic_hard_exceeded(in_out_context_t* ctx) { _sa_hard_expired(ctx, SA_NS_IN_TRAFFIC_HARD); }
void mrv_out_sa_traffic_hard_exceeded(in_out_context_t* ctx) { _sa_hard_expired(ctx, SA_NS_OUT_TRAFFIC_HARD); }
void mrv_out_sa_sequence_numer_overflow(in_out_context_t* ctx) { _sa_hard_expired(ctx, SA_NS_SEQ_EXHAUSTED); }

/* The hard time report (the group lifetime mutex held): 0 keeps it owed. */
static int send_hard_lifetime_expired_notification(sa_group_t* g, uint8_t reason, uint32_t now,
                                                   sa_bundle_entry_t** held) {
    if (!g->ike) return 1;
    int w = 0, kill = 0;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_isar_tree.lock, w);
    int r = try_send_group_hard_expired_notification_unlocked(g, reason, &kill, now);
    if (reason) mark_reported(g, 1);
    if (kill) kill_group_bundles(g, held);
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_isar_tree.lock, w);
    return r;
}

static sa_group_t* group_of_link(sa_link_t* l) { return SA_CONTAINER(l, sa_group_t, lifetime.link); }

static int due(uint32_t second, uint32_t now) { return now >= second; }

void lifetime_timer(uint32_t now) {
    if (!_group_lifetime_sync) return;
    sa_bundle_entry_t* held = NULL;
    i_KSYNC_ENTER_USER_DISABLE_DISP(_group_lifetime_sync);
    for (sa_link_t* l = _group_lifetime_list.head.next; l != &_group_lifetime_list.head;) {
        sa_link_t* next = l->next;
        sa_group_t* g = group_of_link(l);
        if (!due(g->soft, now)) break;
        if (due(g->hard, now)) {
            if (send_hard_lifetime_expired_notification(g, SA_NS_TIME_HARD, now, &held))
                delist_unlocked(g);
            else
                to_expired_list_unlocked(g);
        } else {
            int r = 1;
            if (g->ike) {
                int w = 0;
                i_KRWSYNC_ENTER_USER_DISABLE_DISP(_isar_tree.lock, w);
                r = try_send_group_soft_expired_notification_unlocked(g, SA_APP_SOFT_TIME, NULL, now);
                i_KRWSYNC_EXIT_USER_ENABLE_DISP(_isar_tree.lock, w);
            }
            if (r) {
                sa_expiry_del(&g->lifetime);
                insert_into_lifetime_list_unlocked(&_group_lifetime_soft_expired_list, &g->lifetime,
                                                   group_hard_exp_time_cb);
            }
        }
        l = next;
    }
    for (sa_link_t* l = _group_lifetime_soft_expired_list.head.next; l != &_group_lifetime_soft_expired_list.head;) {
        sa_link_t* next = l->next;
        sa_group_t* g = group_of_link(l);
        if (!due(g->hard, now)) break;
        if (send_hard_lifetime_expired_notification(g, SA_NS_TIME_HARD, now, &held))
            delist_unlocked(g);
        else
            to_expired_list_unlocked(g);
        l = next;
    }
    for (sa_link_t* l = _group_expired_list.next; l != &_group_expired_list;) {
        sa_link_t* next = l->next;
        sa_group_t* g = group_of_link(l);
        if (send_hard_lifetime_expired_notification(g, 0, now, &held)) delist_unlocked(g);
        l = next;
    }
    i_KSYNC_EXIT_USER_ENABLE_DISP(_group_lifetime_sync);
    sa_run_bundle_kills(held);

    i_KSYNC_ENTER_USER_DISABLE_DISP(_del_lifetime_sync);
    while (!sa_list_empty(&_del_lifetime_list.head)) {
        sa_link_t* l = _del_lifetime_list.head.next;
        if (!due(del_sa_exp_time_cb(l), now)) break;
        sa_expiry_del(&SA_CONTAINER(l, del_context_t, del_link.link)->del_link);
        sa_list_add_tail(&_del_expired_list, l);
    }
    while (!sa_list_empty(&_del_expired_list)) {
        sa_link_t* l = _del_expired_list.next;
        del_context_t* d = SA_CONTAINER(l, del_context_t, del_link.link);
        kapi_msg_t* m = kapi_msg_alloc(4, ALLOC_CTX);
        if (!m) break; /* the next second tries again */
        ki_store_le32(kapi_msg_payload(m), d->c.idx);
        post(SA_APP_DEL_EXPIRED, m);
        sa_list_del(l);
    }
    i_KSYNC_EXIT_USER_ENABLE_DISP(_del_lifetime_sync);
}

static void timer_cb(unsigned long data) {
    (void)data;
    lifetime_timer(ki_kgetseconds());
}

int sa_lifetime_timer_start(void) {
    g_lifetime_timer = _ki_user_timer_start(1000000, timer_cb, 0);
    return g_lifetime_timer != NULL;
}

void sa_lifetime_timer_stop(void) {
    if (g_lifetime_timer) ki_user_timer_stop(g_lifetime_timer);
    g_lifetime_timer = NULL;
}
