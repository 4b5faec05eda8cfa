/* Packets through the NAT header translation: the first byte picks the
 * translation (bits 0-2), the direction (bit 3), the partial-checksum and
 * later-IP-checksum flags (bits 4, 5), a quoted-packet match (bit 6) and the
 * outer-source flag (bit 7); then the address delta (4 bytes), the port
 * delta (2 bytes) and the packet. Translation 7 takes the rest as a settings
 * text of basic_napt instead. */
#include <stddef.h>
#include <stdint.h>

#include "fuzz_procs.h"
#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "ki/ki_skb.h"
#include "pktcore/fw_procs.h"
#include "pktcore/ip_helpers.h"
#include "pktcore/nat_xlate.h"
#include "pktcore/pcap.h"

int LLVMFuzzerInitialize(int* argc, char*** argv);
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    return fz_start_module() ? 0 : -1;
}

/* The selector the dispatcher would form (whole packets; others get addresses only). */
static void selector_of(const uint8_t* p, size_t n, int in, pkt_sel_t* s) {
    ki_memset(s, 0, sizeof *s);
    if (n < 20) return;
    uint32_t src = ki_load_be32(p + 12), dst = ki_load_be32(p + 16), hl = (uint32_t)(p[0] & 15) * 4u;
    uint32_t pp = (uint32_t)p[9] << 24, rp = pp, lp = pp;
    if (hl >= 20 && n >= hl + 8 && (ki_load_be16(p + 6) & 0x1FFF) == 0) {
        const uint8_t* t = p + hl;
        if (p[9] == 1) {
            uint32_t type = t[0], low = type == 0 || type == 8 ? ki_load_be16(t + 4) : (uint32_t)t[1] << 8;
            rp = lp = pp | type << 16 | low;
        } else if (p[9] == 6 || p[9] == 17) {
            rp = pp | ki_load_be16(t + (in ? 0 : 2));
            lp = pp | ki_load_be16(t + (in ? 2 : 0));
        }
    }
    s->remote_addr = in ? src : dst;
    s->remote_pp = rp;
    s->local_addr = in ? dst : src;
    s->local_pp = lp;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7 || size > 2048) return 0;
    uint8_t mode = data[0];
    uint32_t ad = ki_load_be32(data + 1);
    uint16_t pd = ki_load_be16(data + 5);
    const uint8_t* pkt = data + 7;
    size_t n = size - 7;
    if ((mode & 7) == 7) {
        char* text = _ki_kmalloc(n + 1, 1);
        if (!text) return 0;
        ki_memcpy(text, pkt, n);
        text[n] = 0;
        fw_proc_basic_napt.set_settings(text);
        _ki_kfree(text);
        return 0;
    }
    pcap_in_rec_t rec;
    ki_memset(&rec, 0, sizeof rec);
    int in = (mode & 8) != 0;
    rec.head.flags = (uint8_t)((in ? PCAP_F_INBOUND : 0) | (mode & 16 ? PCAP_F_CSUM_PARTIAL : 0) |
                               (mode & 32 ? PCAP_F_OUT_CSUM_LATER : 0));
    ki_skb_t* s = ki_alloc_skb((uint32_t)(64 + n), 1);
    if (!s) return 0;
    ki_skb_reserve(s, 64);
    ki_memcpy(ki_skb_put(s, (uint32_t)n), pkt, n);
    ki_skb_reset_network_header(s);
    rec.cap.buf = s;
    pkt_sel_t sel, inner;
    selector_of(pkt, n, in, &sel);
    ki_memset(&inner, 0, sizeof inner);
    fw_run_ctx_t ctx;
    ki_memset(&ctx, 0, sizeof ctx);
    ctx.pkt = &rec.head;
    ctx.sel = &sel;
    ctx.orig_sel = sel;
    ctx.inner = mode & 64 ? &inner : NULL;
    ctx.log_threshold = 4; /* nothing logged: no filter behind this run */
    ctx.stage_name = "nat_fuzz";
    int outer = (mode & 128) != 0;
    switch (mode & 7) {
        case 0: _nat_translate(ad, &ctx, outer); break;
        case 1: _napt_translate_tcp_udp(ad, pd, &ctx); break;
        case 2: _napt_translate_icmp(ad, pd, &ctx); break;
        case 3: _napt_translate_tcp_udp_port(pd, &ctx); break;
        default:
            if (ctx.inner && n >= 20 && _icmp_unreach_fill_inner_selector(&rec.head, pkt, &inner))
                _napt_translate_icmp_unreach_tcp_udp_icmp(ad, pd, &ctx, outer);
            break;
    }
    /* The packet keeps its length whatever happened. */
    if (_pcap_packet_size(rec.cap.buf) != n) __builtin_trap();
    _pcap_free_chain(rec.cap.buf);
    return 0;
}
