/* What belongs to an IKE SA rather than to one SA: the record's peer
 * endpoint and its moves, dead-peer detection fed by the packet path, and
 * the daemon's procedures on references and the local ESP-in-UDP port. */
#include "ki/ki_byteorder.h"
#include "pktcore/esp_udp.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/sa_ike.h"
#include "sadb_internal.h"
#include "sadb_procs.h"

/* The record's peer mutex and _isar_tree (read) held. */
int _update_esp_udp_peer_unlocked(ike_sa_t* ike, uint32_t addr, uint16_t port) {
    if (ike->peer.addr == addr && ike->peer.port == port) return 0;
    sa_addr_port_t np = {addr, port};
    for (sa_link_t* l = ike->contexts.next; l != &ike->contexts; l = l->next) {
        __sa_base_t* c = SA_CONTAINER(l, __sa_base_t, ike_link);
        if (!(c->flags & SA_F_FLOATING) || sa_kind(c->flags) == SA_KIND_DEL) continue;
        in_out_context_t* ctx = io_of(c);
        if (sa_kind(c->flags) == SA_KIND_IN) {
            ctx->d.in.peer = np;
            continue;
        }
        sa_tree_t* t = c->spi_tree;
        int w = 1;
        i_KRWSYNC_ENTER_DISP(t->lock, w);
        out_spi_peer_key_t k = sa_out_key(ctx);
        /* A context no longer in its tree is being killed: left as it is. */
        if (sa_tree_remove(&t->root, &c->spi_node, &k, out_spi_peer_key_ptr_less, out_spi_peer_key_ptr_bigger)) {
            ctx->d.out.peer = np;
            if (ctx->d.out.peer_cell) _ki_atomic64_set(ctx->d.out.peer_cell, (int64_t)((uint64_t)port << 32 | addr));
            k = sa_out_key(ctx);
            sa_tree_insert(&t->root, &c->spi_node, &k, out_spi_peer_key_ptr_less, out_spi_peer_key_ptr_bigger);
        }
        i_KRWSYNC_EXIT_DISP(t->lock, w);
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
