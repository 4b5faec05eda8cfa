/* FTP and SIP payloads through the tracking procedures: a control
 * connection is opened on a filter with generic_ftp and sip (bit 1 of the
 * first byte: behind nat, which rewrites the client's PORT commands and
 * moves sequence numbers), then the input goes as a TCP segment of the
 * control connection (from the client or the server, bit 0), as the first packet of the data connection it
 * may have announced, and as a SIP datagram. The store is emptied after
 * every input and must hold no record then. */
#include <stddef.h>
#include <stdint.h>

#include "fuzz_procs.h"
#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "ki/ki_skb.h"
#include "pktcore/filt.h"
#include "pktcore/filt_lookup.h"
#include "pktcore/filt_wire.h"
#include "pktcore/nat_ranges.h"
#include "pktcore/pcap.h"
#include "pktcore/subsystems.h"

int LLVMFuzzerInitialize(int* argc, char*** argv);
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#define CLIENT 0xC0A80105u /* 192.168.1.5 */
#define SERVER 0x0A000001u /* 10.0.0.1 */

static uint8_t* put32(uint8_t* p, uint32_t v) {
    ki_store_le32(p, v);
    return p + 4;
}

/* The static filter (pass, log verbose, any selector) with generic_ftp and
 * sip, and with_nat: nat (the FTP-aware subnet shift) before them. */
static int load_filter(int with_nat) {
    static const char plain[] = "generic_ftp<>\0sip<data_port=0>\0";
    static const char natted[] = "nat<base_ip=10.1.0.0>\0generic_ftp<>\0sip<data_port=0>\0";
    const char* procs = with_nat ? natted : plain;
    uint32_t procs_len = with_nat ? sizeof natted - 1 : sizeof plain - 1;
    uint8_t d[256], *p = d;
    p = put32(p, 7);
    p = put32(p, 0);
    p = put32(p, FILT_F_PROCS);
    *p++ = FILT_ACTION_PASS;
    *p++ = 3;
    p = put32(p, 2);
    p = put32(p, 1);
    for (int r = 0; r < 2; r++) {
        /* nat shifts from the lowest local address: the client's network. */
        int lan = with_nat && r == 1;
        p = put32(p, lan ? CLIENT & 0xFFFFFF00u : 0);
        p = put32(p, 0);
        p = put32(p, lan ? CLIENT | 0xFFu : 0xFFFFFFFFu);
        p = put32(p, 0xFFFFFFFFu);
    }
    ki_store_le16(p, 0);
    p += 2;
    p = put32(p, 1);
    *p++ = 'f';
    *p++ = 1;
    p = put32(p, procs_len);
    ki_memcpy(p, procs, procs_len);
    p += procs_len;
    const uint8_t* cur = d;
    char* aux = NULL;
    uint32_t aux_len = 0;
    nat_ranges_t* nat = NULL;
    sfilt_t* f = import_sfilter(&cur, p, FILT_KIND_ORDINARY, &aux, &aux_len, &nat);
    _ki_kfree(aux);
    if (!f) {
        nat_ranges_free(nat);
        return 0;
    }
    if (!filt_push_static_filter(f, FILT_KIND_ORDINARY, nat)) {
        filt_destroy_fields_and_free(&f->f);
        return 0;
    }
    return 1;
}

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    return fz_start_module() ? 0 : -1;
}

/* Builds an IPv4 packet and runs it as the dispatcher would. */
static void send(int inbound, uint8_t proto, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                 uint8_t tcp_flags, uint32_t seq, const uint8_t* payload, size_t n) {
    uint32_t th = proto == 6 ? 20 : 8, total = (uint32_t)(20 + th + n);
    if (total > 0xFFFF) return;
    pcap_in_rec_t rec;
    ki_memset(&rec, 0, sizeof rec);
    rec.head.flags = inbound ? PCAP_F_INBOUND : 0;
    pcap_data_t* b = ki_alloc_skb(64 + total, 1);
    if (!b) return;
    ki_skb_reserve(b, 64);
    uint8_t* ip = ki_skb_put(b, total);
    ki_skb_reset_network_header(b);
    ki_memset(ip, 0, 20 + th);
    ip[0] = 0x45;
    ki_store_be16(ip + 2, (uint16_t)total);
    ip[8] = 64;
    ip[9] = proto;
    ki_store_be32(ip + 12, src);
    ki_store_be32(ip + 16, dst);
    uint8_t* t = ip + 20;
    ki_store_be16(t, sport);
    ki_store_be16(t + 2, dport);
    if (proto == 6) {
        ki_store_be32(t + 4, seq);
        ki_store_be32(t + 8, 1);
        t[12] = 0x50;
        t[13] = tcp_flags;
        ki_store_be16(t + 14, 65535);
    } else {
        ki_store_be16(t + 4, (uint16_t)(8 + n));
    }
    if (n) ki_memcpy(ip + 20 + th, payload, n);
    rec.cap.buf = b;
    _kpair_sel sel, inner;
    ki_memset(&inner, 0, sizeof inner);
    uint32_t rp = (uint32_t)proto << 24 | (inbound ? sport : dport),
             lp = (uint32_t)proto << 24 | (inbound ? dport : sport);
    sel.remote_addr = inbound ? src : dst;
    sel.local_addr = inbound ? dst : src;
    sel.remote_pp = rp;
    sel.local_pp = lp;
    uint32_t state = 1;
    int inner_match = 0;
    filt_t* f = filt_table_lookup(&rec.head, ip, &sel, &state, &inner, &inner_match);
    if (f) {
        const char* stage = NULL;
        if (f->proc_count) mrv_fwrun(f, &rec.head, &sel, 0, &inner, NULL, &stage);
        filt_put(f);
    }
    _pcap_free_chain(rec.cap.buf);
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2000) return 0;
    if (!load_filter((data[0] & 2) != 0)) __builtin_trap();
    const uint8_t* payload = data + 1;
    size_t n = size - 1;
    int from_server = data[0] & 1;
    send(0, 6, CLIENT, 1024, SERVER, 21, 0x02, 100, NULL, 0);
    send(1, 6, SERVER, 21, CLIENT, 1024, 0x12, 900, NULL, 0);
    if (from_server)
        send(1, 6, SERVER, 21, CLIENT, 1024, 0x18, 901, payload, n);
    else
        send(0, 6, CLIENT, 1024, SERVER, 21, 0x18, 101, payload, n);
    /* The first packets a PORT (from the server's port 20) or a PASV reply
     * (from the client) may have made room for. */
    send(1, 6, SERVER, 20, CLIENT, (uint16_t)(data[0] << 8 | 1), 0x02, 5, NULL, 0);
    send(0, 6, CLIENT, 3000, SERVER, (uint16_t)(data[0] << 8 | 2), 0x02, 5, NULL, 0);
    send(0, 17, CLIENT, 5060, SERVER, 5060, 0, 0, payload, n);
    _filt_kill_filters(1);
    cleanup_dead_dynamic_filters(); /* no daemon confirms their removal here */
    if (filt_static_records() != 0 || filt_dynamic_records() != 0) __builtin_trap();
    return 0;
}
