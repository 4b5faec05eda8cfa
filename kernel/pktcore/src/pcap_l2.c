/* Ethernet frames carried over IPv4: wrapping a frame behind room for an
 * outer IPv4 header, and exposing the inner frame again. Both run in hook
 * context, so they never sleep. */
#include "ki/ki.h"
#include "pktcore/pcap_data.h"

#define ETH_HLEN 14u
#define ETH_P_IP 0x0800u
#define ETH_P_8021Q 0x8100u

static uint16_t be16_at(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
/* The kernel keeps the protocol in network order. */
static uint16_t proto_field(uint16_t host) { return (uint16_t)(host >> 8 | (host & 0xFF) << 8); }

/* ---- segmentation of an offloaded TCP frame ---- */
static void put_be16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static uint32_t be32_at(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static void put_be32(uint8_t* p, uint32_t v) {
    put_be16(p, v >> 16);
    put_be16(p + 2, v);
}
static uint32_t sum_be16(const uint8_t* p, uint32_t n, uint32_t sum) {
    for (uint32_t i = 0; i + 1 < n; i += 2) sum += be16_at(p + i);
    if (n & 1) sum += (uint32_t)p[n - 1] << 8;
    return sum;
}
static uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

#define TCP_FIN 0x01u
#define TCP_PSH 0x08u
#define TCP_CWR 0x80u

/* Cuts the wrapped frame (Ethernet header at eth, the inner frame at inner)
 * into segments of at most mss TCP bytes, each with its own copy of the
 * headers and correct inner IPv4 and TCP fields and checksums; the segment
 * chain replaces the buffer. Only IPv4/TCP frames are offloaded to us. */
static uint8_t* segment(pcap_data_t** ref, uint8_t* eth, uint8_t* inner, uint32_t frame_len, uint32_t mss) {
    pcap_data_t* b = *ref;
    uint32_t front = (uint32_t)(inner - eth);
    if (frame_len < ETH_HLEN + 20 || be16_at(inner + 12) != ETH_P_IP) return NULL;
    /* The headers must be linear to be copied into every segment. */
    const uint8_t* ip = inner + ETH_HLEN;
    uint32_t ihl = (uint32_t)(ip[0] & 0x0F) * 4u;
    uint32_t linear = (uint32_t)(b->head + b->tail - inner);
    if (ihl < 20 || ip[9] != 6 || linear < ETH_HLEN + ihl + 20) return NULL;
    const uint8_t* tcp = ip + ihl;
    uint32_t thl = (uint32_t)(tcp[12] >> 4) * 4u;
    uint32_t hdr = ETH_HLEN + ihl + thl;
    if (thl < 20 || linear < hdr || frame_len < hdr) return NULL;
    uint32_t payload = frame_len - hdr, headroom = (uint32_t)(eth - b->head);
    uint32_t seq = be32_at(tcp + 4), id = be16_at(ip + 4);
    uint8_t flags = tcp[13];
    pcap_data_t* first = NULL;
    pcap_data_t** tail = &first;
    for (uint32_t off = 0, k = 0; off < payload || (payload == 0 && k == 0); off += mss, k++) {
        uint32_t n = payload - off < mss ? payload - off : mss;
        pcap_data_t* s = ki_alloc_skb(headroom + front + hdr + n, 0);
        if (!s) goto fail;
        ki_skb_reserve(s, headroom);
        uint8_t* start = ki_skb_put(s, front + hdr + n);
        ki_memcpy(start, eth, front + hdr);
        if (ki_skb_copy_bits(b, (uint32_t)(inner - b->data) + hdr + off, start + front + hdr, n)) {
            ki_kfree_skb(s);
            goto fail;
        }
        uint8_t* sip = start + front + ETH_HLEN;
        uint8_t* stcp = sip + ihl;
        put_be16(sip + 2, ihl + thl + n);
        put_be16(sip + 4, id + k);
        sip[10] = sip[11] = 0;
        put_be16(sip + 10, fold(sum_be16(sip, ihl, 0)));
        put_be32(stcp + 4, seq + off);
        uint8_t f = flags;
        if (off + n < payload) f &= (uint8_t)~(TCP_FIN | TCP_PSH);
        if (k > 0) f &= (uint8_t)~TCP_CWR;
        stcp[13] = f;
        stcp[16] = stcp[17] = 0;
        uint32_t pseudo = sum_be16(sip + 12, 8, 0) + 6u + thl + n;
        put_be16(stcp + 16, fold(sum_be16(stcp, thl + n, pseudo)));
        s->mac_len = ETH_HLEN;
        s->mac_header = (int32_t)(start - s->head);
        s->data = start + ETH_HLEN;
        s->len -= ETH_HLEN;
        s->network_header = s->transport_header = (int32_t)(s->data - s->head);
        s->protocol = proto_field(ETH_P_IP);
        s->ip_summed = KI_CHECKSUM_UNNECESSARY;
        s->dev = b->dev;
        s->dst = b->dst;
        s->mark = b->mark;
        s->priority = b->priority;
        *tail = s;
        tail = &s->next;
        if (payload == 0) break;
    }
    *tail = b->next;
    b->next = NULL;
    ki_kfree_skb(b);
    *ref = first;
    return first->data;
fail:
    while (first) {
        pcap_data_t* next = first->next;
        ki_kfree_skb(first);
        first = next;
    }
    return NULL;
}

uint8_t* _pcap_l2_ip_encap(pcap_data_t** ref, uint32_t x) {
    pcap_data_t* b = *ref;
    if (b->mac_len != ETH_HLEN || ki_skb_headlen(b) + ETH_HLEN < ETH_HLEN + 4) return NULL;
    uint8_t* mac = b->data - ETH_HLEN;
    int tagged = be16_at(mac + 12) == ETH_P_8021Q;
    uint32_t need = x + (tagged ? 32u : 36u);
    if (ki_skb_shared(b)) {
        pcap_data_t* c = ki_skb_clone(b, 0);
        if (!c) return NULL;
        c->next = b->next;
        b->next = NULL;
        ki_kfree_skb(b);
        *ref = b = c;
    }
    uint32_t room = ((uint32_t)(b->data - ETH_HLEN - b->head)) & ~3u;
    if (room < need || ki_skb_cloned(b)) {
        if (ki_pskb_expand_head(b, room < need ? need - room : 0, 0, 0)) return NULL;
    }
    uint8_t* frame = b->data - ETH_HLEN;
    if (tagged) {
        /* The tag goes: the addresses move over it. */
        ki_memmove(frame + 4, frame, 12);
        frame += 4;
    }
    uint32_t frame_len = (uint32_t)(b->head + b->tail - frame) + b->data_len;
    uint8_t* eth = frame - (x + 36u);
    const uint8_t* own = b->dev ? b->dev->dev_addr : (const uint8_t*)"\0\0\0\0\0\0";
    ki_memcpy(eth, own, 6);
    ki_memmove(eth + 6, frame + 6, 6);
    eth[12] = (uint8_t)(ETH_P_IP >> 8);
    eth[13] = (uint8_t)ETH_P_IP;
    if (b->shinfo->gso_size) return segment(ref, eth, frame, frame_len, b->shinfo->gso_size);
    b->protocol = proto_field(ETH_P_IP);
    b->mac_len = ETH_HLEN;
    b->mac_header = (int32_t)(eth - b->head);
    b->data = eth + ETH_HLEN;
    b->network_header = b->transport_header = (int32_t)(b->data - b->head);
    b->len = (x + 22u) + frame_len;
    b->ip_summed = KI_CHECKSUM_UNNECESSARY;
    return b->data;
}

int _pcap_l2_ip_decap(pcap_data_t** ref, uint32_t x) {
    pcap_data_t* b = *ref;
    if (ki_skb_shared(b)) {
        pcap_data_t* c = ki_skb_clone(b, 0);
        if (!c) return -1;
        c->next = b->next;
        b->next = NULL;
        ki_kfree_skb(b);
        *ref = b = c;
    }
    if (ki_skb_cloned(b) && ki_pskb_expand_head(b, 0, 0, 0)) return -1;
    if (b->len < x + 36u) return -1;
    if (ki_skb_headlen(b) < x + 36u && !ki_pskb_pull_tail(b, x + 36u - ki_skb_headlen(b))) return -1;
    uint8_t* inner = b->data + x + 22u;
    b->protocol = proto_field(be16_at(inner + 12));
    b->data = inner;
    b->len -= x + 22u;
    b->mac_len = ETH_HLEN;
    b->mac_header = (int32_t)(inner - b->head);
    b->network_header = b->transport_header = b->mac_header + (int32_t)ETH_HLEN;
    return 0;
}
