/* ESP in UDP (see esp_udp.h). */
#include "pktcore/esp_udp.h"

#include "ki/ki_byteorder.h"
#include "pktcore/ipcsum.h"
#include "pktcore/kern_wrap.h"
#include "sadb_internal.h"

#define IPPROTO_ICMP_ 1u
#define IPPROTO_TCP_ 6u
#define IPPROTO_UDP_ 17u
#define IPPROTO_ESP_ 50u

static uint32_t ihl(const uint8_t* iph) { return (uint32_t)(iph[0] & 0x0F) * 4u; }

/* RFC 1624 for a 32-bit field in memory order. */
static void replace4(uint8_t* check, const uint8_t* old4, const uint8_t* new4) {
    ipcsum_replace2(check, ki_load_le16(old4), ki_load_le16(new4));
    ipcsum_replace2(check, ki_load_le16(old4 + 2), ki_load_le16(new4 + 2));
}

void esp_udp_encap(const in_out_context_t* ctx, uint8_t* iph, uint32_t peer_addr, uint16_t peer_port,
                   int csum_deferred) {
    uint32_t hl = ihl(iph);
    uint32_t form = sa_udp_len(ctx->c.flags);
    uint8_t* udp = iph + hl;
    if (form == 8 && ki_load_le32(iph + 16) != peer_addr) {
        /* The SA follows its peer's current NAT mapping. */
        uint8_t addr[4];
        ki_store_le32(addr, peer_addr);
        if (!csum_deferred) replace4(iph + 10, iph + 16, addr);
        ki_memcpy(iph + 16, addr, 4);
    }
    ki_store_le16(udp, ctx->d.out.local_port);
    ki_store_le16(udp + 2, peer_port);
    ki_store_be16(udp + 4, (uint16_t)(ki_load_be16(iph + 2) - hl));
    ki_store_le16(udp + 6, 0);
    if (form == 16) ki_memset(udp + 8, 0, 8);
    if (!csum_deferred) ipcsum_replace2(iph + 10, ki_load_le16(iph + 8), (uint16_t)(iph[8] | IPPROTO_UDP_ << 8));
    iph[9] = IPPROTO_UDP_;
}

int esp_udp_check_input(int linear, const uint8_t* iph, const pcap_data_t* pkt, uint16_t* sport, uint16_t* dport) {
    uint32_t hl = ihl(iph);
    uint8_t b[20];
    const uint8_t* udp;
    if (linear) {
        udp = iph + hl;
    } else {
        /* Form 16 needs the marker's second word too. */
        uint32_t need = _pcap_packet_size(pkt) >= hl + 20 ? 20 : 12;
        if (_pcap_packet_size(pkt) < hl + need) return 0;
        _pcap_copy_bits(pkt, (int32_t)hl, b, need);
        if (need < 20) ki_memset(b + need, 0xFF, 20 - need);
        udp = b;
    }
    uint16_t dp = ki_load_le16(udp + 2);
    int form = 0;
    if (ki_load_le32(udp + 8) != 0) {
        if (is_esp_udp_my_port(0, dp)) form = 8;
    } else if (ki_load_le32(udp + 12) == 0 && is_esp_udp_my_port(1, dp)) {
        form = 16;
    }
    if (form) {
        *sport = ki_load_le16(udp);
        *dport = dp;
    }
    return form;
}

int is_esp_udp_my_port(int tree, uint16_t port) {
    if (tree < 0 || tree > 1 || !_loc_tree[tree].lock) return 0;
    loc_key_t k = {port, 0, NULL};
    int w = 0;
    i_KRWSYNC_ENTER_DISP(_loc_tree[tree].lock, w);
    int found = sa_tree_find(_loc_tree[tree].root, &k, loc_any_port_less, loc_any_port_bigger) != NULL;
    i_KRWSYNC_EXIT_DISP(_loc_tree[tree].lock, w);
    if (!found && tree == 0) found = (uint16_t)KI_ATOMIC_GET(&esp_udp_local_port) == port;
    return found;
}

/* The TCP checksum over the pseudo header and the whole segment. */
static void tcp_checksum_recompute(uint8_t* iph, uint32_t hl, uint32_t total) {
    uint8_t* tcp = iph + hl;
    uint32_t len = total - hl;
    tcp[16] = tcp[17] = 0;
    uint16_t sum = ipcsum_complete(tcp, len, ipcsum_pseudo(iph, IPPROTO_TCP_, len));
    ki_store_le16(tcp + 16, sum);
}

static int icmp_is_error(uint8_t type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }

int esp_udp_decap(in_out_context_t* ctx, uint8_t* iph, uint32_t outer_src, uint16_t outer_sport) {
    uint32_t hl = ihl(iph);
    uint32_t total = ki_load_be16(iph + 2);
    uint32_t form = sa_udp_len(ctx->c.flags);
    uint32_t osrc = ctx->d.in.orig_src, odst = ctx->d.in.orig_dst;
    int originals = form == 8 && osrc && odst;
    uint8_t o_src[4], o_dst[4];
    ki_store_le32(o_src, osrc);
    ki_store_le32(o_dst, odst);
    switch (iph[9]) {
        case IPPROTO_TCP_:
            if (total < hl + 20) return 0;
            if (originals) {
                /* The sender summed over its own addresses (transport mode behind a NAT). */
                uint8_t* check = iph + hl + 16;
                replace4(check, o_src, iph + 12);
                replace4(check, o_dst, iph + 16);
            } else {
                tcp_checksum_recompute(iph, hl, total);
            }
            break;
        case IPPROTO_UDP_:
            if (total < hl + 8) return 0;
            ki_store_le16(iph + hl + 6, 0);
            break;
        case IPPROTO_ICMP_:
            if (!originals) break;
            if (total < hl + 8) return 0;
            if (icmp_is_error(iph[hl])) {
                if (total < hl + 8 + 20) return 0;
                uint8_t* inner = iph + hl + 8;
                if (!ki_memcmp(inner + 12, o_src, 4) && !ki_memcmp(inner + 16, o_dst, 4)) {
                    uint8_t nsrc[4], ndst[4];
                    ki_memcpy(nsrc, iph + 16, 4);
                    ki_memcpy(ndst, iph + 12, 4);
                    uint8_t* icmp_check = iph + hl + 2;
                    /* The quoted header's checksum and then the ICMP checksum over both changes. */
                    uint8_t old_qcheck[2];
                    ki_memcpy(old_qcheck, inner + 10, 2);
                    replace4(inner + 10, inner + 12, nsrc);
                    replace4(inner + 10, inner + 16, ndst);
                    replace4(icmp_check, inner + 12, nsrc);
                    replace4(icmp_check, inner + 16, ndst);
                    ipcsum_replace2(icmp_check, ki_load_le16(old_qcheck), ki_load_le16(inner + 10));
                    ki_memcpy(inner + 12, nsrc, 4);
                    ki_memcpy(inner + 16, ndst, 4);
                }
            }
            break;
        default: break;
    }
    if (ctx->c.flags & SA_F_FLOATING) {
        sa_addr_port_t peer = ctx->d.in.peer;
        if (peer.addr != outer_src || peer.port != outer_sport)
            _mrv_in_sa_update_esp_udp_peer(&ctx->c, outer_src, outer_sport);
    }
    return 1;
}
