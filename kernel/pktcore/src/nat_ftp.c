/* FTP address rewriting and TCP sequence offsets of the translating
 * procedures (see nat_ftp.h). */
#include "pktcore/nat_ftp.h"

#include "ki/ki_byteorder.h"
#include "pktcore/fw_procs.h"
#include "pktcore/ip_helpers.h"
#include "pktcore/ipcsum.h"
#include "pktcore/pcap_data.h"

int tcp_seq_state_init(tcp_seq_state_t* st, uint32_t start, int known) {
    st->high_end = st->change = start;
    st->total = st->prev = 0;
    st->started = known != 0;
    return _KDISP_LOCK_INIT_DISP(&st->seq_lock);
}

void tcp_seq_state_fini(tcp_seq_state_t* st) {
    if (st->seq_lock) i_KDISP_LOCK_DESTROY(st->seq_lock);
    st->seq_lock = NULL;
}

static int32_t diff(uint32_t a, uint32_t b) { return (int32_t)(a - b); }

uint32_t _update_tcp_seq(tcp_seq_state_t* st, uint32_t s, uint16_t len, int32_t change) {
    uint32_t e = s + len, off;
    i_KDISP_LOCK_ENTER(st->seq_lock);
    if (!st->started) {
        /* Tracking began with the peer's SYN, which acknowledges nothing. */
        st->high_end = st->change = s - 1;
        st->started = 1;
    }
    if (diff(e, st->high_end) < 1) {
        /* Nothing new: a retransmission keeps the offset it was first sent with. */
        off = diff(s, st->change) < 1 ? st->prev : st->total;
    } else {
        off = st->total;
        st->high_end = e;
        if (change) {
            st->change = s;
            st->prev = st->total;
            st->total += (uint32_t)change;
        } else if (diff(e, st->change) < 1) {
            st->change = s;
            st->prev = st->total;
        }
    }
    i_KDISP_LOCK_EXIT(st->seq_lock);
    return off;
}

uint32_t _get_ack_diff(tcp_seq_state_t* st, uint32_t ack) {
    i_KDISP_LOCK_ENTER(st->seq_lock);
    /* The change point as the peer saw it: moved by the offset in force before that change. */
    uint32_t off = !st->started || diff(ack, st->change + st->prev) <= 0 ? st->prev : st->total;
    i_KDISP_LOCK_EXIT(st->seq_lock);
    return off;
}

int _nat_tcp_seq_offset(fw_run_ctx_t* ctx, uint32_t offset) {
    const uint8_t* ro = fwp_ip(ctx, 20);
    uint32_t hl = ro ? (uint32_t)(ro[0] & 15) * 4u : 0;
    if (hl < 20 || !fwp_ip(ctx, hl + 20)) {
        FWP_LOG(ctx, 2, "[NAT]: failed to linearize packet header");
        return 0;
    }
    if (!_pcap_header_cow(fwp_ref(ctx))) {
        FWP_LOG(ctx, 2, "[NAT]: failed to make packet header writable");
        return 0;
    }
    uint8_t* ip = _pcap_try_linearize_header_writable(fwp_ref(ctx), hl + 20);
    if (!ip) {
        FWP_LOG(ctx, 2, "[NAT]: failed to linearize packet header");
        return 0;
    }
    uint8_t* th = ip + hl;
    int in = fwp_inbound(ctx);
    uint8_t* field = th + (in ? 8 : 4);
    uint32_t v = ki_load_be32(field) + (in ? (uint32_t)-offset : offset);
    uint8_t nv[4];
    ki_store_be32(nv, v);
    /* A partial checksum (the pseudo-header sum, finished later) covers neither number. */
    if (!(ctx->pkt->flags & PCAP_F_CSUM_PARTIAL)) {
        ipcsum_replace2(th + 16, ki_load_le16(field), ki_load_le16(nv));
        ipcsum_replace2(th + 16, ki_load_le16(field + 2), ki_load_le16(nv + 2));
    }
    ki_memcpy(field, nv, 4);
    return 1;
}

/* Writes text (new_len bytes) over the old_len bytes at packet offset at. */
static int text_replace(fw_run_ctx_t* ctx, uint32_t at, uint32_t old_len, const char* text, uint32_t new_len,
                        int32_t* change) {
    uint32_t total = fwp_size(ctx);
    int32_t d = (int32_t)new_len - (int32_t)old_len;
    if ((uint64_t)at + old_len > total) return 0;
    /* A grown datagram whose length no longer fits its header is not made:
     * the packet stays as it came and no size change is recorded. */
    if ((int64_t)total + d > (int64_t)IP_MAX_TOTAL) return 0;
    pcap_data_t** ref = fwp_ref(ctx);
    uint8_t* ip = _pcap_linearize_packet(ref, 0, 0, d > 0 ? d : 0);
    if (!ip) return 0;
    ki_memmove(ip + at + new_len, ip + at + old_len, total - at - old_len);
    ki_memcpy(ip + at, text, new_len);
    if (d < 0) {
        if (!_pcap_trim_packet(ref, (uint32_t)((int32_t)total + d))) return 0;
        ip = _pcap_header_net(*ref);
    }
    uint32_t hl = (uint32_t)(ip[0] & 15) * 4u, len = (uint32_t)((int32_t)total + d);
    int deferred = !fwp_inbound(ctx) && (ctx->pkt->flags & PCAP_F_OUT_CSUM_LATER);
    ipcsum_set_be16(ip + 2, (uint16_t)len, ip + 10, deferred);
    uint8_t* th = ip + hl;
    uint32_t tlen = len - hl;
    if (ctx->pkt->flags & PCAP_F_CSUM_PARTIAL) {
        /* The device completes the sum: only the pseudo-header's length moves. */
        uint8_t o[2], nw[2];
        ki_store_be16(o, (uint16_t)(tlen - (uint32_t)d));
        ki_store_be16(nw, (uint16_t)tlen);
        uint32_t s = (uint32_t)ki_load_le16(th + 16) + (uint16_t)~ki_load_le16(o) + ki_load_le16(nw);
        ki_store_le16(th + 16, ipcsum_fold(s));
    } else {
        ki_store_le16(th + 16, 0);
        ki_store_le16(th + 16, ipcsum_complete(th, tlen, ipcsum_pseudo(ip, 6, tlen)));
    }
    *change = d;
    return 1;
}

int ftp_addr_replace(fw_run_ctx_t* ctx, uint32_t at, uint32_t old_len, uint32_t new_addr, int32_t* change) {
    char text[16];
    int n = ki_snprintf(text, sizeof text, "%u,%u,%u,%u", new_addr >> 24, new_addr >> 16 & 0xFF, new_addr >> 8 & 0xFF,
                        new_addr & 0xFF);
    return text_replace(ctx, at, old_len, text, (uint32_t)n, change);
}

int _napt_translate_ftp_addr_port(fw_run_ctx_t* ctx, uint32_t at, uint32_t old_len, uint32_t new_addr,
                                  uint16_t new_port, int32_t* change) {
    char text[24];
    int n = ki_snprintf(text, sizeof text, "%u,%u,%u,%u,%u,%u", new_addr >> 24, new_addr >> 16 & 0xFF,
                        new_addr >> 8 & 0xFF, new_addr & 0xFF, (unsigned)(new_port >> 8), (unsigned)(new_port & 0xFF));
    return text_replace(ctx, at, old_len, text, (uint32_t)n, change);
}

int nat_tcp_header(fw_run_ctx_t* ctx, uint8_t th[20], uint32_t* ihl, const char* too_small) {
    const uint8_t* ip = fwp_ip(ctx, 20);
    *ihl = ip ? (uint32_t)(ip[0] & 15) * 4u : 0;
    if (!ip || *ihl < 20 || !fwp_copy(ctx, *ihl, th, 20)) {
        FWP_LOG(ctx, 2, "%s", too_small);
        return 0;
    }
    return 1;
}

void nat_point_range(_sel_range* r, uint32_t addr, uint32_t pp) {
    r->low.addr = r->high.addr = addr;
    r->low.pp = r->high.pp = pp;
}
