/* The SA database's services for the packet path (lookups by SPI and by
 * index with the invalid-SPI report, delayed-delete notices, the selector
 * check of decapsulated traffic, path MTU learning, the icfg test, the
 * first-packet flag) and its procedure modules mrv_sa and sa_stat. */
#include "ki/ki_byteorder.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/disp_log.h"
#include "pktcore/sa_bundle.h"
#include "sadb_internal.h"
#include "sadb_procs.h"
#include "pktcore/sa_ike.h"

/* Packet-path allocations (reports) use the packet path's context. */
#define LOOKUP_ALLOC_CONTEXT 1u

/* ---- inbound SPI lookup and the invalid-SPI report ---- */

int sadb_inv_spi_may_report(uint32_t now) {
    /* The first call in a new second resets the count and passes uncounted; the next 1000 calls in
       that second pass too, and call 1002 is refused. The exchange lets one of several
       simultaneous callers see the change of second. */
    uint32_t last = (uint32_t)KI_ATOMIC_XCHG(&_inv_spi_last_seconds, (int32_t)now);
    if (last != now) {
        KI_ATOMIC_SET(&_inv_spi_count, 0);
        return 1;
    }
    return (uint32_t)KI_ATOMIC_INC_RETURN(&_inv_spi_count) <= 1000u;
}

static void post_invalid_spi(uint32_t proto, uint32_t spi, const uint8_t* iph, uint16_t sport, uint16_t dport) {
    /* The limit is checked before allocating, so a flood of unknown SPIs costs no memory once it
       is exceeded. */
    if (!sadb_inv_spi_may_report(ki_kgetseconds())) return;
    kapi_msg_t* m = kapi_msg_alloc(SA_INVALID_SPI_REPORT, LOOKUP_ALLOC_CONTEXT);
    if (!m) return;
    uint8_t* p = kapi_msg_payload(m);
    ki_store_le32(p, spi);
    /* Offsets 12 and 16 of the IPv4 header hold the source and destination addresses, copied in
       wire order. */
    ki_memcpy(p + 4, iph + 12, 4);
    ki_memcpy(p + 8, iph + 16, 4);
    ki_store_le16(p + 12, sport);
    ki_store_le16(p + 14, dport);
    p[16] = (uint8_t)proto;
    /* Not forced, unlike the report of a destroyed SA: this message may be lost when the queue is
       full. */
    _kern_wrap_post_to_daemon(&sa_app_required, SA_APP_INVALID_SPI, m, 0);
}

__sa_base_t* mrv_sadb_find_in_or_del_sa(uint32_t proto, uint32_t spi, const uint8_t* iph, uint16_t sport,
                                        uint16_t dport) {
    /* Returns the context with a reference that the caller must give back, through mrv_sa_release
       or, for a delayed-delete context, mrv_lp_delnotify_and_release_sa. */
    if (proto >= SA_PROTO_COUNT) return NULL;
    sa_tree_t* t = &_in_spi_tree[proto];
    int w = 0;
    i_KRWSYNC_ENTER_DISP(t->lock, w);
    sa_node_t* n = sa_tree_find(t->root, &spi, in_spi_key_less, in_spi_key_bigger);
    __sa_base_t* c = n ? sa_of_spi_node(n) : NULL;
    /* Taken while the tree is locked; after the unlock the context could be removed and freed
       before the caller gets to it. */
    if (c) KI_ATOMIC_INC(&c->refs);
    i_KRWSYNC_EXIT_DISP(t->lock, w);
    /* Posted after the lock is dropped, so that allocation and queueing do not hold up the tree. */
    if (!c) post_invalid_spi(proto, spi, iph, sport, dport);
    return c;
}

in_out_context_t* mrv_sadb_find_sa_by_idx(uint32_t idx) {
    int w = 0;
    i_KRWSYNC_ENTER_DISP(_idx_tree.lock, w);
    sa_node_t* n = sa_tree_find(_idx_tree.root, &idx, idx_key_less, idx_key_bigger);
    __sa_base_t* c = n ? sa_of_idx_node(n) : NULL;
    /* A delayed-delete context is treated as not found, because the result is handed out as an
       in_out_context_t. */
    if (c && sa_kind(c->flags) == SA_KIND_DEL) c = NULL;
    if (c) KI_ATOMIC_INC(&c->refs);
    i_KRWSYNC_EXIT_DISP(_idx_tree.lock, w);
    return c ? io_of(c) : NULL;
}

/* Uses up the caller's reference on every path, whether or not a message could be allocated or a
   record is still attached. */
void mrv_lp_delnotify_and_release_sa(del_context_t* d, const uint8_t* iph, uint16_t sport) {
    int w = 0;
    kapi_msg_t* m = kapi_msg_alloc(SA_DEL_PKT_REPORT, LOOKUP_ALLOC_CONTEXT);
    i_KRWSYNC_ENTER_DISP(_isar_tree.lock, w);
    /* The record and its ref are read under the record tree's lock, and the values are copied into
       the message so that posting can follow after the unlock. */
    if (m && d->ike) {
        uint8_t* p = kapi_msg_payload(m);
        ki_store_le32(p, (uint32_t)d->ike->ref);
        ki_store_le32(p + 4, (uint32_t)(d->ike->ref >> 32));
        ki_store_le32(p + 8, d->c.spi);
        ki_memcpy(p + 12, iph + 12, 4);
        ki_store_le16(p + 16, sport);
        /* The context does not store its protocol, so it is derived from the tree it was entered
           in. */
        p[18] = sa_proto_number(sa_proto_index(&d->c));
        i_KRWSYNC_EXIT_DISP(_isar_tree.lock, w);
        _kern_wrap_post_to_daemon(&sa_app_required, SA_APP_DEL_SA_PKT, m, 0);
    } else {
        i_KRWSYNC_EXIT_DISP(_isar_tree.lock, w);
        if (m) kapi_msg_free(m);
    }
    mrv_sa_release(&d->c);
}

void _in_sa_packet_decapsulated(in_out_context_t* ctx) {
    /* The first decapsulated packet ends the waiting of this SA and of its outbound partner. The
       partner is reached through the pair under the record tree's lock, and it may be absent. */
    ctx->awaiting_first = 0;
    int w = 0;
    i_KRWSYNC_ENTER_DISP(_isar_tree.lock, w);
    if (ctx->pair && ctx->pair->out) ctx->pair->out->awaiting_first = 0;
    i_KRWSYNC_EXIT_DISP(_isar_tree.lock, w);
}

/* ---- the selector check ---- */

static int holds(uint32_t lo, uint32_t hi, uint32_t v) { return lo <= v && v <= hi; }
/* The range covers the word with all its 24 low bits set (every port of it). */
static int strong(const krange_sel_t* r, uint32_t word) {
    return r->lo_word <= word && (word | 0xFFFFFFu) <= r->hi_word;
}
/* The top 8 bits of the word are the protocol; the 24 below carry the ports. */
static int same_protocol(const krange_sel_t* r, uint32_t word) { return (r->lo_word >> 24) == (word >> 24); }

/* Returns 1 when both ends of the flow match a range. flow holds source address, source word,
   destination address and destination word. With *loose set, a result of 0 that leaves *loose set
   means that addresses and protocol fit but at least one end does not cover all ports. Without
   selectors it returns 0 and leaves *loose alone. */
int check_policy_violation(const in_out_context_t* ctx, const uint32_t flow[4], int* loose) {
    const sa_selectors_t* sel = ctx->d.in.sel;
    if (!sel) return 0;
    const krange_sel_t* src = NULL;
    int src_strong = 0;
    /* The first fitting range decides, so in loose mode an earlier range that shares just the
       protocol hides a later one that covers all ports. For word 0x11000000 a range 0x11000000 to
       0x11FFFFFF is strong, while 0x11000035 to 0x11000035 merely has the same protocol. */
    for (uint32_t i = 0; i < sel->src_count && !src; i++) {
        const krange_sel_t* r = &sel->ranges[i];
        if (!holds(r->lo_addr, r->hi_addr, flow[0])) continue;
        if (!*loose) {
            if (holds(r->lo_word, r->hi_word, flow[1])) src = r;
        } else if (strong(r, flow[1])) {
            src = r;
            src_strong = 1;
        } else if (same_protocol(r, flow[1])) {
            src = r;
        }
    }
    if (!src) {
        *loose = 0;
        return 0;
    }
    /* The destination ranges follow the source ranges in the same array. */
    for (uint32_t i = sel->src_count; i < sel->total; i++) {
        const krange_sel_t* r = &sel->ranges[i];
        if (!holds(r->lo_addr, r->hi_addr, flow[2])) continue;
        if (!*loose) {
            if (holds(r->lo_word, r->hi_word, flow[3])) return 1;
        } else if (strong(r, flow[3])) {
            /* A strong destination is not enough by itself; the source must have been strong too. */
            return src_strong;
        } else if (same_protocol(r, flow[3])) {
            return 0;
        }
    }
    *loose = 0;
    return 0;
}

/* ---- path MTU ---- */

typedef struct pmtu_walk {
    uint32_t mtu;
    /* Outside UDP the local endpoint is unused and the peer port stays 0. */
    sa_addr_port_t local, peer;
    int udp;                         /* match the local endpoint too */
    uint32_t quoted_dst, quoted_src; /* the quoted packet's addresses, for the log */
} pmtu_walk_t;

static void reset_bundle_mtu(sa_bundle_sas_t* b) { KI_ATOMIC64_CELL_SET(&b->limits, 0); }

/* Stores the new MTU in the SA and then corrects the bundles that contain it. It runs inside a
   tree walk, so the bundle lock nests within the lock of that tree. */
static void _mrv_sa_set_pmtu_ctx(in_out_context_t* ctx, const pmtu_walk_t* pw) {
    uint32_t mtu = pw->mtu;
    KI_ATOMIC_SET(&ctx->d.out.pmtu, (int32_t)mtu);
    if (ctx->log) disp_out_log_new_mtu_sa(ctx, mtu, pw->quoted_dst, pw->quoted_src);
    int w = 0;
    i_KRWSYNC_ENTER_DISP(ctx->bundle_lock, w);
    for (sa_link_t* l = ctx->bundles.next; l != &ctx->bundles; l = l->next) {
        sa_bundle_entry_t* e = sa_bundle_entry_of(l);
        sa_bundle_sas_t* b = e->bundle;
        /* This is the outermost SA of the bundle, so no other SA's MTU has to be weighed. */
        if (e->pos + 1 >= b->count) {
            reset_bundle_mtu(b);
            continue;
        }
        /* Take an SA at position 0 of a bundle of three. If the SAs at 1 and 2 may both be absent,
           their MTUs are set to 0 and the bundle limits reset; if one of them is mandatory, the
           bundle is left as it is. */
        int all_absent = 1;
        for (uint32_t k = e->pos + 1; k < b->count && all_absent; k++)
            all_absent = (sa_bundle_out(b, k)->ctx->c.flags & SA_F_MAY_BE_ABSENT) != 0;
        if (!all_absent) continue;
        /* The SAs outside may be missing from packets: this SA's MTU governs. */
        for (uint32_t k = e->pos + 1; k < b->count; k++) KI_ATOMIC_SET(&sa_bundle_out(b, k)->ctx->d.out.pmtu, 0);
        reset_bundle_mtu(b);
    }
    i_KRWSYNC_EXIT_DISP(ctx->bundle_lock, w);
}

static int pmtu_visit(sa_node_t* n, void* arg) {
    const pmtu_walk_t* pw = arg;
    /* The node is embedded at a different place for each kind of tree, so the conversion has to
       follow the tree being walked. */
    in_out_context_t* ctx = pw->udp ? sa_of_loc_node(n) : io_of(sa_of_spi_node(n));
    sa_addr_port_t peer = sa_out_peer(ctx);
    if (pw->udp && (ctx->d.out.local_addr != pw->local.addr || ctx->d.out.local_port != pw->local.port)) return 0;
    /* The loc key contains no peer, so a walk by local endpoint also meets SAs to other peers;
       this test leaves those alone. Returning 0 lets the walk go on to further matches. */
    if (peer.addr == pw->peer.addr && peer.port == pw->peer.port) _mrv_sa_set_pmtu_ctx(ctx, pw);
    return 0;
}

static void _mrv_sa_set_pmtu_for_udp_unlocked(pmtu_walk_t* pw) {
    /* The NULL context is never compared, because the any-comparators stop at port and address.
       Both trees are searched, since the ports alone do not tell which UDP length the SA uses. */
    loc_key_t k = {pw->local.port, pw->local.addr, NULL};
    for (int t = 0; t < 2; t++) {
        int w = 0;
        i_KRWSYNC_ENTER_DISP(_loc_tree[t].lock, w);
        _btree_walk_key_recursive(loc_any_key_less, loc_any_key_bigger, _loc_tree[t].root, &k, pmtu_visit, pw);
        i_KRWSYNC_EXIT_DISP(_loc_tree[t].lock, w);
    }
}

static void _mrv_sa_set_pmtu_unlocked(uint32_t proto, uint32_t spi, pmtu_walk_t* pw) {
    /* The peer port in the key is 0 except for UDP, so SAs with a non-zero peer port are not
       matched here. */
    out_spi_peer_key_t k = {spi, pw->peer, NULL};
    sa_tree_t* t = &_out_spi_peer_tree[proto];
    int w = 0;
    i_KRWSYNC_ENTER_DISP(t->lock, w);
    _btree_walk_key_recursive(out_spi_peer_any_key_less, out_spi_peer_any_key_bigger, t->root, &k, pmtu_visit, pw);
    i_KRWSYNC_EXIT_DISP(t->lock, w);
}

int mrv_out_sadb_set_pmtu(const pcap_data_t* pkt, uint32_t quoted_off, const uint8_t* quoted, uint32_t quoted_len,
                          uint32_t mtu) {
    /* 576 is the smallest MTU accepted; lower values are ignored. */
    if (mtu <= 575) return 0;
    /* An IPv4 header has at least 20 bytes, and the fixed offsets read below rely on that. */
    if (quoted_len < 20) return 1;
    /* Points just past the quoted header: with the header at 28 and 20 bytes long, at is 48, and
       an ESP quote needs a packet of at least 52 bytes. */
    uint32_t at = quoted_off + quoted_len, size = _pcap_packet_size(pkt);
    uint8_t h[8];
    pmtu_walk_t pw = {
        mtu, {0, 0}, {ki_load_le32(quoted + 16), 0}, 0, ki_load_le32(quoted + 16), ki_load_le32(quoted + 12)};
    switch (quoted[9]) {
        case 17:
            if (at + 4 > size) return 1; /* too short to hold the ports: nothing to learn */
            _pcap_copy_bits(pkt, (int32_t)at, h, 4);
            pw.udp = 1;
            /* The quoted packet is one that was sent from here, so its source is the local
               endpoint and its destination the peer. */
            pw.local.addr = ki_load_le32(quoted + 12);
            pw.local.port = ki_load_le16(h);
            pw.peer.port = ki_load_le16(h + 2);
            _mrv_sa_set_pmtu_for_udp_unlocked(&pw);
            return 1;
        /* ESP begins with its 4-byte SPI. */
        case 50:
            if (at + 4 > size) return 0;
            _pcap_copy_bits(pkt, (int32_t)at, h, 4);
            _mrv_sa_set_pmtu_unlocked(SA_PROTO_ESP, ki_load_le32(h), &pw);
            return 1;
        /* In AH the SPI follows 4 bytes of other fields, hence 8 bytes are needed. */
        case 51:
            if (at + 8 > size) return 0;
            _pcap_copy_bits(pkt, (int32_t)at, h, 8);
            _mrv_sa_set_pmtu_unlocked(SA_PROTO_AH, ki_load_le32(h + 4), &pw);
            return 1;
        /* IPComp has a 16-bit identifier in bytes 2 and 3, which is widened to serve as the SPI. */
        case 108:
            if (at + 4 > size) return 0;
            _pcap_copy_bits(pkt, (int32_t)at, h, 4);
            _mrv_sa_set_pmtu_unlocked(SA_PROTO_PCP, ki_load_le16(h + 2), &pw);
            return 1;
        default: return 1;
    }
}

/* ---- the icfg test ---- */

typedef struct icfg_walk {
    uint32_t addr;
} icfg_walk_t;

static int bundle_serves(sa_bundle_sas_t* b, uint32_t addr) {
    /* The first SA that is not an optional transport one settles the answer, and later ones are
       not looked at. A bundle made up of optional transport SAs alone serves no address. */
    for (uint32_t i = 0; i < b->count; i++) {
        const in_out_context_t* in = sa_bundle_in(b, i)->ctx;
        uint32_t f = in->c.flags;
        if (!(f & SA_F_TUNNEL) && (f & SA_F_OPTIONAL)) continue; /* optional transport SAs do not decide */
        return sa_mode_bits(f) == SA_ADDR_MODE_ICFG && in->d.in.icfg_addr == addr;
    }
    return 0;
}

static int icfg_visit(sa_node_t* n, void* arg) {
    in_out_context_t* ctx = sa_of_icfg_node(n);
    int found = 0, w = 0;
    i_KRWSYNC_ENTER_DISP(ctx->bundle_lock, w);
    /* An SA that is in no bundle does not count, even if its address matches. A non-zero result
       ends the tree walk early. */
    for (sa_link_t* l = ctx->bundles.next; l != &ctx->bundles && !found; l = l->next)
        found = bundle_serves(sa_bundle_entry_of(l)->bundle, ((icfg_walk_t*)arg)->addr);
    i_KRWSYNC_EXIT_DISP(ctx->bundle_lock, w);
    return found;
}

int mrv_in_sadb_is_icfg(uint32_t address) {
    /* Several SAs may hold the same icfg address; the key without a context makes the walk try
       them until one has a bundle that serves it. */
    icfg_key_t k = {address, NULL};
    icfg_walk_t iw = {address};
    int w = 0;
    i_KRWSYNC_ENTER_DISP(_arp_tree.lock, w);
    int r = _btree_walk_key_recursive(icfg_any_key_less, icfg_any_key_bigger, _arp_tree.root, &k, icfg_visit, &iw);
    i_KRWSYNC_EXIT_DISP(_arp_tree.lock, w);
    return r != 0;
}

/* ---- procedures ---- */

static void put_u64(uint8_t* p, uint64_t v) {
    /* Low word first: 0x0000000100000002 is stored as 02 00 00 00 01 00 00 00. */
    ki_store_le32(p, (uint32_t)v);
    ki_store_le32(p + 4, (uint32_t)(v >> 32));
}

static in_out_context_t* stat_context(uint8_t* block, uint32_t kind, uint32_t capacity) {
    if (kapi_ask_in_len(block) != 4 || kapi_ask_capacity(block) != capacity) return NULL;
    uint32_t idx = ki_load_le32(kapi_ask_input(block));
    int w = 0;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(_idx_tree.lock, w);
    sa_node_t* n = sa_tree_find(_idx_tree.root, &idx, idx_key_less, idx_key_bigger);
    __sa_base_t* c = n ? sa_of_idx_node(n) : NULL;
    /* The caller reads counters that belong to one direction, so an index of another kind counts
       as not found. A returned context carries a reference that the caller releases. */
    if (c && sa_kind(c->flags) != kind) c = NULL;
    if (c) KI_ATOMIC_INC(&c->refs);
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(_idx_tree.lock, w);
    return c ? io_of(c) : NULL;
}

static int mrv_in_sa_stat_get_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    in_out_context_t* ctx = stat_context(block, SA_KIND_IN, SA_IN_STAT_ANSWER - 8);
    if (!ctx) return 0;
    uint8_t out[SA_IN_STAT_ANSWER];
    for (int i = 0; i < SA_IN_STATS; i++) put_u64(out + 8 * i, (uint64_t)_ki_atomic64_get(ctx->d.in.stats[i]));
    /* The traffic counter follows the SA_IN_STATS counters, and this is the last read before the
       reference is given back. */
    put_u64(out + 8 * SA_IN_STATS, sa_traffic_get(ctx));
    mrv_sa_release(&ctx->c);
    ki_memcpy(kapi_ask_answer(block), out, sizeof out);
    kapi_ask_set_answer_len(block, sizeof out);
    return 1;
}

static int mrv_out_sa_stat_get_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    in_out_context_t* ctx = stat_context(block, SA_KIND_OUT, SA_OUT_STAT_ANSWER - 8);
    if (!ctx) return 0;
    uint8_t out[SA_OUT_STAT_ANSWER];
    for (int i = 0; i < SA_OUT_STATS; i++) put_u64(out + 8 * i, (uint64_t)_ki_atomic64_get(ctx->d.out.stats[i]));
    put_u64(out + 8 * SA_OUT_STATS, sa_traffic_get(ctx));
    /* The path MTU takes 4 bytes after the traffic counter; 0 means that none has been learned. */
    ki_store_le32(out + 8 * SA_OUT_STATS + 8, (uint32_t)KI_ATOMIC_GET(&ctx->d.out.pmtu));
    mrv_sa_release(&ctx->c);
    ki_memcpy(kapi_ask_answer(block), out, sizeof out);
    kapi_ask_set_answer_len(block, sizeof out);
    return 1;
}

static int stop_at_first(sa_node_t* n, void* arg) {
    (void)n;
    (void)arg;
    /* A non-zero result ends the walk, which turns it into a plain test for existence. */
    return 1;
}

static int mrv_out_sa_exists_any_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != SA_EXISTS_ANY_INPUT) return 0;
    const uint8_t* in = kapi_ask_input(block);
    uint32_t proto = sa_proto_of_char(in[10]);
    if (proto == SA_PROTO_COUNT) return 0;
    /* Input layout: SPI at 0, peer address at 4, peer port at 8, protocol character at 10. The
       answer is carried by the return value alone, so 0 covers both a malformed request and an SA
       that does not exist. */
    out_spi_peer_key_t k = {ki_load_le32(in), {ki_load_le32(in + 4), ki_load_le16(in + 8)}, NULL};
    sa_tree_t* t = &_out_spi_peer_tree[proto];
    int w = 0;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(t->lock, w);
    int found = _btree_walk_key_recursive(out_spi_peer_any_key_less, out_spi_peer_any_key_bigger, t->root, &k,
                                          stop_at_first, NULL);
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(t->lock, w);
    if (!found) return 0;
    kapi_ask_set_answer_len(block, 0);
    return 1;
}

/* Gives the installer the exact signature the procedure table expects; its own last parameter is
   an untyped pointer. */
static int add_sa(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    return mrv_sadb_add_sa_wrapper(ch, block, p);
}

static const exported_proc_info_t mrv_sa_procs[] = {
    {"mrv_sadb_add_sa_wrapper", 0, KERN_PROC(add_sa)},
    {"mrv_sa_kill_wrapper", 0, KERN_PROC(mrv_sa_kill_wrapper)},
    {"mrv_in_sa_kill_wrapper", 0, KERN_PROC(mrv_in_sa_kill_wrapper)},
    {"mrv_out_sa_kill_wrapper", 0, KERN_PROC(mrv_out_sa_kill_wrapper)},
    {"mrv_sadb_ike_sa_ref_update_wrapper", 0, KERN_PROC(mrv_sadb_ike_sa_ref_update_wrapper)},
    {"mrv_sadb_ike_sa_delete_wrapper", 0, KERN_PROC(mrv_sadb_ike_sa_delete_wrapper)},
    {"mrv_sadb_ike_sa_ref_has_any_wrapper", 0, KERN_PROC(mrv_sadb_ike_sa_ref_has_any_wrapper)},
    {"mrv_sadb_stop_dpd_wrapper", 0, KERN_PROC(mrv_sadb_stop_dpd_wrapper)},
    {"mrv_sadb_update_esp_udp_peer_wrapper", 0, KERN_PROC(mrv_sadb_update_esp_udp_peer_wrapper)},
    {"mrv_out_sadb_get_esp_udp_traffic_timestamp_wrapper", 0,
     KERN_PROC(mrv_out_sadb_get_esp_udp_traffic_timestamp_wrapper)},
    {"mrv_sadb_clear_wrapper", 0, KERN_PROC(mrv_sadb_clear_wrapper)},
    {"mrv_out_sa_exists_any_wrapper", 0, KERN_PROC(mrv_out_sa_exists_any_wrapper)},
    {"mrv_sadb_set_esp_udp_local_port_wrapper", 0, KERN_PROC(mrv_sadb_set_esp_udp_local_port_wrapper)},
};
const exported_module_t mrv_sa_module = {"mrv_sa", sizeof mrv_sa_procs / sizeof mrv_sa_procs[0], mrv_sa_procs};

static const exported_proc_info_t sa_stat_procs[] = {
    {"mrv_in_sa_stat_get_wrapper", 0, KERN_PROC(mrv_in_sa_stat_get_wrapper)},
    {"mrv_out_sa_stat_get_wrapper", 0, KERN_PROC(mrv_out_sa_stat_get_wrapper)},
};
/* The count is written out here, so it must be changed together with the table above. */
const exported_module_t sa_stat_module = {"sa_stat", 2, sa_stat_procs};
