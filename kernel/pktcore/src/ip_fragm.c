/* IPv4 fragmentation of a packet (a datagram, a single fragment, or a chain
 * holding all fragments of one datagram) to a given MTU. The first buffer
 * becomes the first fragment in place; every further fragment copies the
 * link-layer and IP headers and its own share of the data once. */
#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/ip_helpers.h"

#define IP_MF 0x2000u
#define IP_OFFMASK 0x1FFFu

/* Sets a 16-bit header field (network order) and keeps the checksum right. */
static void set_field(uint8_t* ip, uint32_t off, uint16_t value, int deferred) {
    ipcsum_set_be16(ip + off, value, ip + 10, deferred);
}

static uint16_t buf_total_len(const pcap_data_t* b) {
    uint8_t h[4] = {0};
    ki_skb_copy_bits(b, 0, h, 4);
    return ki_load_be16(h + 2);
}

/* One further fragment: the link header, the first buffer's IP header, then
 * n bytes of the packet from offset at. */
static pcap_data_t* make_piece(const pcap_data_t* first, uint32_t hlen, uint32_t at, uint32_t n, uint16_t frag_field,
                               int deferred) {
    pcap_data_t* piece = NULL;
    uint8_t* ip = __pcap_copy_header(first, &piece, 0, hlen + n, 0);
    if (!ip) return NULL;
    if (first->mac_len) ki_memcpy(ip - first->mac_len, first->data - first->mac_len, first->mac_len);
    ki_memcpy(ip, first->data, hlen);
    _pcap_copy_bits(first, (int32_t)at, ip + hlen, n);
    set_field(ip, 2, (uint16_t)(hlen + n), deferred);
    set_field(ip, 6, frag_field, deferred);
    return piece;
}

int fragm_packet(pcap_data_t** ref, uint32_t size, uint32_t mtu, int ip_csum_deferred) {
    pcap_data_t* p = *ref;
    int over = 0;
    const pcap_data_t* last = p;
    for (const pcap_data_t* b = p; b; b = b->next) {
        if (buf_total_len(b) > mtu) over = 1;
        last = b;
    }
    if (!over) return 0;
    uint8_t v = 0, lastfrag[8] = {0};
    ki_skb_copy_bits(p, 0, &v, 1);
    uint32_t hlen = (uint32_t)(v & 0x0F) * 4u;
    ki_skb_copy_bits(last, 0, lastfrag, 8);
    uint16_t more = ki_load_be16(lastfrag + 6) & IP_MF;
    if (hlen < 20 || mtu < hlen + 8 || size <= hlen) return -1;
    if (!_pcap_try_linearize_header(ref, hlen)) return -1;
    p = *ref;
    uint32_t first_off = ki_load_be16(p->data + 6) & IP_OFFMASK;
    uint32_t each = (mtu - hlen) & ~7u;

    pcap_data_t *pieces = NULL, **tail = &pieces;
    for (uint32_t at = hlen + each; at < size; at += each) {
        uint32_t n = size - at < each ? size - at : each;
        int is_last = at + n >= size;
        uint16_t field = (uint16_t)((first_off + (at - hlen) / 8u) & IP_OFFMASK);
        if (!is_last || more) field |= IP_MF;
        pcap_data_t* piece = make_piece(p, hlen, at, n, field, ip_csum_deferred);
        if (!piece) {
            _pcap_free_chain(pieces);
            return -1;
        }
        *tail = piece;
        tail = &piece->next;
    }
    /* The first fragment: trimmed, private, one buffer. */
    uint32_t keep = hlen + each;
    int in_first = keep <= p->len;
    if (!_pcap_trim_packet(ref, keep)) {
        _pcap_free_chain(pieces);
        return -1;
    }
    uint8_t* ip = in_first ? _pcap_header_cow(ref) : _pcap_linearize_packet(ref, keep, 0, 0);
    if (!ip) {
        _pcap_free_chain(pieces);
        return -1;
    }
    set_field(ip, 2, (uint16_t)keep, ip_csum_deferred);
    set_field(ip, 6, (uint16_t)(IP_MF | first_off), ip_csum_deferred);
    (*ref)->next = pieces;
    return 0;
}
