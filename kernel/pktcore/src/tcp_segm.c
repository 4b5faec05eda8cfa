/* TCP segmentation of a large (GSO) TCP packet into segments of the
 * connection's segment size, as the network card would have cut it. */
#include "ki/ki.h"
#include "pktcore/ip_helpers.h"

#define TCP_FIN 0x01u
#define TCP_PSH 0x08u
#define TCP_CWR 0x80u

static uint16_t mem16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

static void set_be16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void set_ip_len(uint8_t* ip, uint32_t len, int deferred) {
    uint16_t old = mem16(ip + 2);
    set_be16(ip + 2, len);
    if (!deferred) ipcsum_replace2(ip + 10, old, mem16(ip + 2));
}

/* Pseudo-header of one segment: addresses, protocol 6 and the TCP length. */
static uint32_t pseudo_sum(const uint8_t* ip, uint32_t tcp_len) {
    uint8_t tail[4] = {0, 6, (uint8_t)(tcp_len >> 8), (uint8_t)tcp_len};
    return __cksum_partial(ip + 12, 8) + __cksum_partial(tail, 4);
}

static void set_tcp_csum(uint8_t* tcp, uint16_t folded_sum) {
    uint16_t c = (uint16_t)~folded_sum;
    tcp[16] = (uint8_t)c;
    tcp[17] = (uint8_t)(c >> 8);
}

int segm_packet(pcap_data_t** ref, uint32_t total, uint32_t mss, uint32_t ip_hlen, uint32_t tcp_hlen, int tcp_csum,
                int ip_csum_deferred) {
    uint32_t hdr = ip_hlen + tcp_hlen;
    if (mss == 0 || total <= hdr || !_pcap_try_linearize_header(ref, hdr) || !_pcap_header_cow(ref)) return -1;
    pcap_data_t* p = *ref;
    uint8_t* ip = p->data;
    uint8_t* tcp = ip + ip_hlen;
    uint8_t flags = tcp[13];
    uint16_t old_len_word = mem16(ip + 2), old_check = mem16(ip + 10);
    uint32_t seq = be32(tcp + 4);
    uint32_t first = total - hdr < mss ? total - hdr : mss;
    tcp[13] = (uint8_t)(flags & 0x76);
    set_ip_len(ip, hdr + first, ip_csum_deferred);

    pcap_data_t *segs = NULL, **tail = &segs;
    for (uint32_t at = hdr + first; at < total; at += mss) {
        uint32_t n = total - at < mss ? total - at : mss;
        pcap_data_t* s = NULL;
        uint8_t* sip = __pcap_copy_header(p, &s, 0, hdr + n, 0);
        if (!sip) {
            _pcap_free_chain(segs);
            tcp[13] = flags;
            ip[2] = (uint8_t)old_len_word;
            ip[3] = (uint8_t)(old_len_word >> 8);
            ip[10] = (uint8_t)old_check;
            ip[11] = (uint8_t)(old_check >> 8);
            return -1;
        }
        if (p->mac_len) ki_memcpy(sip - p->mac_len, p->data - p->mac_len, p->mac_len);
        ki_memcpy(sip, ip, hdr);
        _pcap_copy_bits(p, (int32_t)at, sip + hdr, n);
        uint8_t* stcp = sip + ip_hlen;
        uint32_t sseq = seq + (at - hdr);
        stcp[4] = (uint8_t)(sseq >> 24);
        stcp[5] = (uint8_t)(sseq >> 16);
        stcp[6] = (uint8_t)(sseq >> 8);
        stcp[7] = (uint8_t)sseq;
        if (at + n >= total) {
            set_ip_len(sip, hdr + n, ip_csum_deferred);
            stcp[13] = (uint8_t)(stcp[13] | (flags & (TCP_FIN | TCP_PSH)));
        }
        if (tcp_csum) {
            stcp[16] = stcp[17] = 0;
            set_tcp_csum(stcp, ipcsum_fold(pseudo_sum(sip, tcp_hlen + n) + __cksum_partial(stcp, tcp_hlen + n)));
        }
        *tail = s;
        tail = &s->next;
    }
    tcp[13] = (uint8_t)(tcp[13] | (flags & TCP_CWR));
    /* A packet that fits one segment is its own last segment. */
    if (!segs) tcp[13] = (uint8_t)(tcp[13] | (flags & (TCP_FIN | TCP_PSH)));
    if (!_pcap_trim_packet(ref, hdr + first)) {
        _pcap_free_chain(segs);
        return -1;
    }
    p = *ref;
    if (tcp_csum) {
        uint8_t* t = p->data + ip_hlen;
        t[16] = t[17] = 0;
        set_tcp_csum(t, ipcsum_fold(pseudo_sum(p->data, tcp_hlen + first) +
                                    _pcap_checksum_bits(p, (int32_t)ip_hlen, tcp_hlen + first)));
    }
    p->next = segs;
    return 0;
}
