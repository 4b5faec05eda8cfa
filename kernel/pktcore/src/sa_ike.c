/* What belongs to an IKE SA rather than to one SA: the record's peer
 * endpoint and its moves, dead-peer detection fed by the packet path, and
 * the daemon's procedures on references and the local ESP-in-UDP port. */
#include "ki/ki_byteorder.h"
#include "pktcore/esp_udp.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pmodule.h"
#include "pktcore/sa_ike.h"
#include "sadb_internal.h"
#include "sadb_procs.h"

void sa_move_floating_peer(in_out_context_t* ctx, sa_addr_port_t np) {
    __sa_base_t* c = &ctx->c;
    if (sa_kind(c->flags) == SA_KIND_IN) {
        ctx->d.in.peer = np;
        return;
    }
    sa_tree_t* t = c->spi_tree;
    int w = 1;
    i_KRWSYNC_ENTER_DISP(t->lock, w);
    out_spi_peer_key_t k = sa_out_key(ctx);
    /* A context no longer in its tree is being killed: left as it is. */
    if (sa_tree_remove(&t->root, &c->spi_node, &k, out_spi_peer_key_ptr_less, out_spi_peer_key_ptr_bigger)) {
        ctx->d.out.peer = np;
        if (ctx->d.out.peer_cell) _ki_atomic64_set(ctx->d.out.peer_cell, (int64_t)((uint64_t)np.port << 32 | np.addr));
        k = sa_out_key(ctx);
        sa_tree_insert(&t->root, &c->spi_node, &k, out_spi_peer_key_ptr_less, out_spi_peer_key_ptr_bigger);
    }
    i_KRWSYNC_EXIT_DISP(t->lock, w);
}

/* The record's peer mutex and _isar_tree (read) held. */
int _update_esp_udp_peer_unlocked(ike_sa_t* ike, uint32_t addr, uint16_t port) {
    if (ike->peer.addr == addr && ike->peer.port == port) return 0;
    sa_addr_port_t np = {addr, port};
    for (sa_link_t* l = ike->contexts.next; l != &ike->contexts; l = l->next) {
        __sa_base_t* c = SA_CONTAINER(l, __sa_base_t, ike_link);
        if ((c->flags & SA_F_FLOATING) && sa_kind(c->flags) != SA_KIND_DEL) sa_move_floating_peer(io_of(c), np);
    }
    ike->peer = np;
    return 1;
}

static void post_peer_changed(ike_sa_t* ike, sa_addr_port_t p) {
    kapi_msg_t* m = kapi_msg_alloc(SA_PEER_CHANGED_REPORT, 1);
    if (!m) return;
    uint8_t* q = kapi_msg_payload(m);
    i_KSYNC_ENTER_DISP(ike->event_lock);
    uint64_t ref = ike->ref;
    i_KSYNC_EXIT_DISP(ike->event_lock);
    ki_store_le32(q, (uint32_t)ref);
    ki_store_le32(q + 4, (uint32_t)(ref >> 32));
    ki_store_le32(q + 8, p.addr);
    ki_store_le16(q + 12, p.port);
    _kern_wrap_post_to_daemon(&sa_app_required, SA_APP_PEER_CHANGED, m, 1);
}

int _mrv_in_sa_update_esp_udp_peer(__sa_base_t* c, uint32_t addr, uint16_t port) {
    int w = 0, moved = 0;
    i_KRWSYNC_ENTER_DISP(_isar_tree.lock, w);
    ike_sa_t* ike = NULL;
    if (sa_kind(c->flags) == SA_KIND_DEL)
        ike = del_of(c)->ike;
    else if (io_of(c)->pair && io_of(c)->pair->group)
        ike = io_of(c)->pair->group->ike;
    sa_addr_port_t now = {addr, port};
    if (ike) {
        i_KSYNC_ENTER_DISP(ike->peer_lock);
        moved = _update_esp_udp_peer_unlocked(ike, addr, port);
        i_KSYNC_EXIT_DISP(ike->peer_lock);
        if (moved) post_peer_changed(ike, now);
    }
    i_KRWSYNC_EXIT_DISP(_isar_tree.lock, w);
    return moved;
}

static ike_sa_t* find_record_unlocked(uint64_t ref) {
    sa_node_t* n = sa_tree_find(_isar_tree.root, &ref, isar_key_less, isar_key_bigger);
    return n ? ike_of_node(n) : NULL;
}

static uint64_t load_ref(const uint8_t* p) { return (uint64_t)ki_load_le32(p) | (uint64_t)ki_load_le32(p + 4) << 32; }

static ike_sa_t* record_of(const in_out_context_t* ctx) {
    return ctx->pair && ctx->pair->group ? ctx->pair->group->ike : NULL;
}

void _mrv_dpd_process_in(in_out_context_t* ctx) {
    int w = 0;
    i_KRWSYNC_ENTER_DISP(_isar_tree.lock, w);
    ike_sa_t* ike = record_of(ctx);
    if (ike && ike->dpd_interval) KI_ATOMIC_SET(&ike->last_inbound, KI_ATOMIC_GET(&ctx->last_traffic));
    i_KRWSYNC_EXIT_DISP(_isar_tree.lock, w);
}

int _mrv_dpd_process_out(in_out_context_t* ctx) {
    int w = 0, due = 0;
    i_KRWSYNC_ENTER_DISP(_isar_tree.lock, w);
    ike_sa_t* ike = record_of(ctx);
    if (ike && ike->dpd_interval) {
        uint32_t last = (uint32_t)KI_ATOMIC_GET(&ctx->last_traffic);
        if (last - (uint32_t)KI_ATOMIC_GET(&ike->last_inbound) >= ike->dpd_interval + 1u) {
            /* The next start comes D + 1 seconds later at the earliest; two
             * workers racing here both ask, which the daemon takes as one. */
            KI_ATOMIC_SET(&ike->last_inbound, (int32_t)last);
            due = 1;
        }
    }
    if (due) {
        kapi_msg_t* m = kapi_msg_alloc(8, 1);
        if (m) {
            i_KSYNC_ENTER_DISP(ike->event_lock);
            uint64_t ref = ike->ref;
            i_KSYNC_EXIT_DISP(ike->event_lock);
            ki_store_le32(kapi_msg_payload(m), (uint32_t)ref);
            ki_store_le32(kapi_msg_payload(m) + 4, (uint32_t)(ref >> 32));
            _kern_wrap_post_to_daemon(&sa_app_required, SA_APP_START_DPD, m, 1);
        }
    }
    i_KRWSYNC_EXIT_DISP(_isar_tree.lock, w);
    return due;
}

int mrv_sadb_ike_sa_ref_has_any_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 8 || kapi_ask_capacity(block) == (uint32_t)-8 || !_isar_tree.lock) return 0;
    uint64_t ref = load_ref(kapi_ask_input(block));
    int w = 0;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_isar_tree.lock, w);
    int found = find_record_unlocked(ref) != NULL;
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_isar_tree.lock, w);
    kapi_ask_answer(block)[0] = (uint8_t)found;
    kapi_ask_set_answer_len(block, 1);
    return 1;
}

int mrv_sadb_stop_dpd_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 8 || !_isar_tree.lock) return 0;
    uint64_t ref = load_ref(kapi_ask_input(block));
    int w = 0;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_isar_tree.lock, w);
    ike_sa_t* ike = find_record_unlocked(ref);
    if (ike) KI_ATOMIC_SET(&ike->last_inbound, (int32_t)ki_kgetseconds());
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_isar_tree.lock, w);
    kapi_ask_set_answer_len(block, 0);
    return 1;
}

int mrv_sadb_update_esp_udp_peer_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 14 || !_isar_tree.lock) return 0;
    const uint8_t* in = kapi_ask_input(block);
    uint64_t ref = load_ref(in);
    sa_addr_port_t np = {ki_load_le32(in + 8), ki_load_le16(in + 12)};
    int w = 0;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_isar_tree.lock, w);
    ike_sa_t* ike = find_record_unlocked(ref);
    if (ike) {
        i_KSYNC_ENTER_USER_DISABLE_DISP(ike->peer_lock);
        int moved = _update_esp_udp_peer_unlocked(ike, np.addr, np.port);
        i_KSYNC_EXIT_USER_ENABLE_DISP(ike->peer_lock);
        if (moved) post_peer_changed(ike, np);
    }
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_isar_tree.lock, w);
    if (!ike) return 0;
    kapi_ask_set_answer_len(block, 0);
    return 1;
}

int mrv_sadb_set_esp_udp_local_port_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 2) return 0;
    KI_ATOMIC_SET(&esp_udp_local_port, ki_load_le16(kapi_ask_input(block)));
    kapi_ask_set_answer_len(block, 0);
    return 1;
}

/* ---- the age of outbound ESP-in-UDP traffic ---- */

typedef struct age_walk {
    sa_addr_port_t peer;
    int found;
    uint32_t newest;
} age_walk_t;

static int visit_age(sa_node_t* n, void* arg) {
    age_walk_t* a = arg;
    in_out_context_t* ctx = sa_of_loc_node(n);
    sa_addr_port_t p = sa_out_peer(ctx);
    if (p.addr != a->peer.addr || p.port != a->peer.port) return 0;
    uint32_t t = (uint32_t)KI_ATOMIC_GET(&ctx->last_traffic);
    if (!a->found || (int32_t)(t - a->newest) > 0) a->newest = t;
    a->found = 1;
    return 0;
}

int mrv_out_sadb_get_esp_udp_traffic_timestamp_wrapper(kapi_channel_t* ch, uint8_t* block,
                                                       const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 12 || kapi_ask_answer_room(block) < 4 || !_loc_tree[0].lock) return 0;
    const uint8_t* in = kapi_ask_input(block);
    loc_key_t key = {ki_load_le16(in + 8), ki_load_le32(in), NULL};
    age_walk_t a = {{ki_load_le32(in + 4), ki_load_le16(in + 10)}, 0, 0};
    for (int t = 0; t < 2 && !a.found; t++) {
        int w = 0;
        i_KRWSYNC_ENTER_USER_DISABLE_DISP(_loc_tree[t].lock, w);
        _btree_walk_key_recursive(loc_any_key_less, loc_any_key_bigger, _loc_tree[t].root, &key, visit_age, &a);
        i_KRWSYNC_EXIT_USER_ENABLE_DISP(_loc_tree[t].lock, w);
    }
    int32_t age = -1;
    if (a.found) {
        uint32_t d = ki_kgetseconds() - a.newest;
        /* A context that never sent still carries its never value, half the clock back. */
        if (d >= SA_NEVER_OFFSET)
            age = -2;
        else
            age = (int32_t)d;
    }
    ki_store_le32(kapi_ask_answer(block), (uint32_t)age);
    kapi_ask_set_answer_len(block, 4);
    return 1;
}

/* ---- renaming a reference (an IKE SA rekey) ---- */

/* R's contexts join S (_isar_tree held for writing). */
static void merge_records_unlocked(ike_sa_t* r, ike_sa_t* s) {
    int moved = r->peer.addr != s->peer.addr || r->peer.port != s->peer.port;
    for (sa_link_t* l = r->contexts.next; l != &r->contexts; l = l->next) {
        __sa_base_t* c = SA_CONTAINER(l, __sa_base_t, ike_link);
        if (sa_kind(c->flags) == SA_KIND_DEL) {
            del_of(c)->ike = s;
            continue;
        }
        in_out_context_t* ctx = io_of(c);
        if (ctx->pair && ctx->pair->group) ctx->pair->group->ike = s;
        ctx->dpd = s->dpd_interval != 0;
        if (moved && (c->flags & SA_F_FLOATING)) sa_move_floating_peer(ctx, s->peer);
    }
    sa_list_splice_tail(&s->contexts, &r->contexts);
}

int mrv_sadb_ike_sa_ref_update_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 16 || !_isar_tree.lock) return 0;
    const uint8_t* in = kapi_ask_input(block);
    uint64_t old_ref = load_ref(in), new_ref = load_ref(in + 8);
    if (old_ref == new_ref) return 0;
    int w = 1, merged = 0;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_isar_tree.lock, w);
    ike_sa_t* r = find_record_unlocked(old_ref);
    if (r) {
        sa_tree_remove(&_isar_tree.root, &r->node, &r->ref, isar_key_less, isar_key_bigger);
        ike_sa_t* s = find_record_unlocked(new_ref);
        if (s) {
            merge_records_unlocked(r, s);
            merged = 1;
        } else {
            i_KSYNC_ENTER_USER_DISABLE_DISP(r->event_lock);
            r->ref = new_ref;
            i_KSYNC_EXIT_USER_ENABLE_DISP(r->event_lock);
            sa_tree_insert(&_isar_tree.root, &r->node, &r->ref, isar_key_less, isar_key_bigger);
        }
    }
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_isar_tree.lock, w);
    if (!r) return 0;
    /* The daemon learns which reference was renamed; it sends its next
     * update only after this report. */
    i_KSYNC_ENTER_USER_DISABLE_DISP(r->event_lock);
    uint64_t reported = r->reported_ref;
    r->reported_ref = r->ref;
    i_KSYNC_EXIT_USER_ENABLE_DISP(r->event_lock);
    if (reported == old_ref) {
        kapi_msg_t* m = kapi_msg_alloc(8, 1);
        if (m) {
            ki_store_le32(kapi_msg_payload(m), (uint32_t)reported);
            ki_store_le32(kapi_msg_payload(m) + 4, (uint32_t)(reported >> 32));
            _kern_wrap_post_to_daemon(&sa_app_required, SA_APP_REF_UPDATED, m, 1);
        }
    }
    if (merged) free_imported_ike_sa(r);
    kapi_ask_set_answer_len(block, 0);
    return 1;
}
