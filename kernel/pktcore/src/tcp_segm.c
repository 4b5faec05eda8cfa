/* TCP segmentation of a large (GSO) TCP packet into segments of the
 * connection's segment size, as the network card would have cut it: the one
 * segmenter for IP packets and for the Ethernet frames wrapped in IPv4. */
#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/ip_helpers.h"

#define TCP_FIN 0x01u
#define TCP_PSH 0x08u
#define TCP_CWR 0x80u
#define IPPROTO_TCP_ 6u

/* The TCP checksum of one segment whose checksum field is zero: the data is
 * linear in the segment when from_packet is none, else it is summed from the
 * packet (the first segment, which may be paged). */
static void set_tcp_csum(const pcap_data_t* from_packet, uint8_t* ip, uint32_t ip_hlen, uint32_t tcp_len) {
    uint8_t* tcp = ip + ip_hlen;
    tcp[16] = tcp[17] = 0;
    uint32_t pseudo = ipcsum_pseudo(ip, IPPROTO_TCP_, tcp_len);
    uint16_t c = from_packet
                     ? (uint16_t)~ipcsum_fold(pseudo + _pcap_checksum_bits(from_packet, (int32_t)ip_hlen, tcp_len))
                     : ipcsum_complete(tcp, tcp_len, pseudo);
    ki_store_le16(tcp + 16, c);
}

int segm_packet_with_room(pcap_data_t** ref, uint32_t total, uint32_t mss, uint32_t ip_hlen, uint32_t tcp_hlen,
                          int tcp_csum, int ip_csum_deferred, uint32_t headroom) {
    uint32_t hdr = ip_hlen + tcp_hlen;
    if (mss == 0 || total <= hdr || !_pcap_try_linearize_header(ref, hdr) || !_pcap_header_cow(ref)) return -1;
    pcap_data_t* p = *ref;
    uint8_t* ip = p->data;
    uint8_t* tcp = ip + ip_hlen;
    uint8_t flags = tcp[13];
    uint8_t saved[4];
    ki_memcpy(saved, ip + 2, 2);      /* total length */
    ki_memcpy(saved + 2, ip + 10, 2); /* header checksum */
    uint16_t id = ki_load_be16(ip + 4);
    uint32_t seq = ki_load_be32(tcp + 4);
    uint32_t first = total - hdr < mss ? total - hdr : mss;
    /* Copies made from this header carry none of FIN, PSH and CWR. */
    tcp[13] = (uint8_t)(flags & 0x76);
    ipcsum_set_be16(ip + 2, (uint16_t)(hdr + first), ip + 10, ip_csum_deferred);

    pcap_data_t *segs = NULL, **tail = &segs;
    uint16_t k = 1;
    for (uint32_t at = hdr + first; at < total; at += mss, k++) {
        uint32_t n = total - at < mss ? total - at : mss;
        pcap_data_t* s = NULL;
        uint8_t* sip = __pcap_copy_header(p, &s, headroom, hdr + n, 0);
        if (!sip) {
            _pcap_free_chain(segs);
            tcp[13] = flags;
            ki_memcpy(ip + 2, saved, 2);
            ki_memcpy(ip + 10, saved + 2, 2);
            return -1;
        }
        if (p->mac_len) ki_memcpy(sip - p->mac_len, p->data - p->mac_len, p->mac_len);
        ki_memcpy(sip, ip, hdr);
        _pcap_copy_bits(p, (int32_t)at, sip + hdr, n);
        uint8_t* stcp = sip + ip_hlen;
        ki_store_be32(stcp + 4, seq + (at - hdr));
        /* Each segment its own identification, as a card numbers them: a
         * repeated one could be reassembled with another segment's fragments. */
        ipcsum_set_be16(sip + 4, (uint16_t)(id + k), sip + 10, ip_csum_deferred);
        if (at + n >= total) {
            ipcsum_set_be16(sip + 2, (uint16_t)(hdr + n), sip + 10, ip_csum_deferred);
            stcp[13] = (uint8_t)(stcp[13] | (flags & (TCP_FIN | TCP_PSH)));
        }
        if (tcp_csum) set_tcp_csum(NULL, sip, ip_hlen, tcp_hlen + n);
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
    if (tcp_csum) set_tcp_csum(p, p->data, ip_hlen, tcp_hlen + first);
    p->next = segs;
    return 0;
}

int segm_packet(pcap_data_t** ref, uint32_t total, uint32_t mss, uint32_t ip_hlen, uint32_t tcp_hlen, int tcp_csum,
                int ip_csum_deferred) {
    return segm_packet_with_room(ref, total, mss, ip_hlen, tcp_hlen, tcp_csum, ip_csum_deferred, 0);
}
