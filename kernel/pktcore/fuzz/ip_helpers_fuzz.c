/* The dispatcher's packet helpers on arbitrary IPv4 packets: fragmentation,
 * TCP segmentation, the quoted selector of an ICMP error, the range checksum
 * and the Ethernet-over-IPv4 wrapper, with the parameters a dispatcher would
 * derive from the packet. Besides not crashing or leaking, the pieces must
 * carry exactly the packet's payload.
 *
 * Input: u8 helper, u16 parameter (MTU or segment size), u8 length of the
 * linear part (the rest of the packet is paged), then the packet. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/ip_helpers.h"
#include "pktcore/pcap_data.h"

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#define HEADROOM 128u
#define CHECK(cond)                    \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)

static const uint8_t k_mac[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};

/* The packet as a buffer: linear bytes, the rest paged, a MAC header in front. */
static pcap_data_t* buffer_of(const uint8_t* pkt, uint32_t len, uint32_t linear) {
    if (linear > len) linear = len;
    pcap_data_t* b = ki_alloc_skb(HEADROOM + linear, 0);
    if (!b) return NULL;
    ki_skb_reserve(b, HEADROOM);
    memcpy(ki_skb_put(b, linear), pkt, linear);
    if (len > linear && ki_skb_add_frag(b, pkt + linear, len - linear)) {
        ki_kfree_skb(b);
        return NULL;
    }
    memcpy(b->data - sizeof k_mac, k_mac, sizeof k_mac);
    b->mac_len = sizeof k_mac;
    b->mac_header = (int32_t)(b->data - b->head) - (int32_t)sizeof k_mac;
    ki_skb_reset_network_header(b);
    b->protocol = ki_htons(0x0800);
    return b;
}

/* The payload of a chain of IPv4 pieces, each piece's header skipped. */
static uint8_t* payload_of(const pcap_data_t* chain, uint32_t* out_len) {
    uint32_t total = 0;
    for (const pcap_data_t* p = chain; p; p = p->next) total += p->len;
    uint8_t* all = malloc(total + 1);
    uint32_t n = 0;
    for (const pcap_data_t* p = chain; p && all; p = p->next) {
        uint8_t h[1];
        CHECK(ki_skb_copy_bits(p, 0, h, 1) == 0);
        uint32_t ihl = (uint32_t)(h[0] & 0x0F) * 4u;
        CHECK(ihl <= p->len);
        CHECK(ki_skb_copy_bits(p, ihl, all + n, p->len - ihl) == 0);
        n += p->len - ihl;
    }
    *out_len = n;
    return all;
}

static void fragment(pcap_data_t** ref, const uint8_t* pkt, uint32_t len, uint32_t ihl, uint32_t mtu) {
    if (fragm_packet(ref, _pcap_packet_size(*ref), mtu, 0) != 0) return;
    uint32_t n;
    uint8_t* got = payload_of(*ref, &n);
    if (!got) return;
    CHECK(n == len - ihl && memcmp(got, pkt + ihl, n) == 0);
    free(got);
    if (!(*ref)->next) return;
    for (const pcap_data_t* p = *ref; p; p = p->next) CHECK(p->len <= mtu);
}

static void segment(pcap_data_t** ref, const uint8_t* pkt, uint32_t len, uint32_t ihl, uint32_t mss) {
    uint32_t thl = (uint32_t)(pkt[ihl + 12] >> 4) * 4u;
    if (thl < 20 || ihl + thl > len) return;
    if (segm_packet(ref, len, mss, ihl, thl, 1, 0) != 0) return;
    /* Every segment: the headers, then its share of the payload, in order. */
    uint32_t at = ihl + thl;
    for (const pcap_data_t* s = *ref; s; s = s->next) {
        CHECK(s->len >= ihl + thl && s->len - ihl - thl <= mss);
        uint32_t n = s->len - ihl - thl;
        uint8_t* seg = malloc(s->len + 1);
        if (!seg) return;
        CHECK(ki_skb_copy_bits(s, 0, seg, s->len) == 0);
        CHECK(at + n <= len && memcmp(seg + ihl + thl, pkt + at, n) == 0);
        CHECK(ki_load_be16(seg + 2) == s->len);
        CHECK(ipcsum_complete(seg + ihl, thl + n, ipcsum_pseudo(seg, 6, thl + n)) == 0);
        free(seg);
        at += n;
    }
    CHECK(at == len);
}

static void quoted_selector(pcap_data_t* b) {
    pcap_in_rec_t rec;
    memset(&rec, 0, sizeof rec);
    rec.head.flags = b->len & 1 ? PCAP_F_INBOUND : 0;
    rec.cap.buf = b;
    pkt_sel_t sel;
    (void)_icmp_unreach_fill_inner_selector(&rec.head, b->data, &sel);
}

static void range_sum(const pcap_data_t* b, const uint8_t* pkt, uint32_t len) {
    uint32_t sum = _pcap_checksum_bits(b, 0, len);
    CHECK(ipcsum_fold(sum) == ipcsum_fold(__cksum_partial(pkt, len)));
}

/* As the bridge hook would: a frame in hook context, an offloaded one when mss is set. */
static void wrap(pcap_data_t** ref, uint32_t mss) {
    (*ref)->shinfo->gso_size = (uint16_t)mss;
    ki_softirq_enter();
    if (_pcap_l2_ip_encap(ref, 0) && !(*ref)->next) (void)_pcap_l2_ip_decap(ref, 0);
    ki_softirq_exit();
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 + 20 || size > 4 + 65535) return 0;
    uint8_t helper = data[0];
    uint32_t param = ki_load_be16(data + 1);
    uint32_t linear = data[3];
    uint32_t len = (uint32_t)size - 4;
    uint8_t* pkt = malloc(len);
    if (!pkt) return 0;
    memcpy(pkt, data + 4, len);
    uint32_t ihl = (uint32_t)(pkt[0] & 0x0F) * 4u;
    /* The dispatcher calls the helpers on packets whose header it has checked:
     * the header is linear and the total length is the packet's. */
    if (ihl < 20 || ihl > len || linear < ihl) linear = ihl >= 20 && ihl <= len ? ihl : 20;
    ki_store_be16(pkt + 2, len);
    pcap_data_t* b = buffer_of(pkt, len, linear);
    if (!b) {
        free(pkt);
        return 0;
    }
    switch (helper % 5) {
        case 0:
            if (ihl >= 20 && ihl <= len) fragment(&b, pkt, len, ihl, param);
            break;
        case 1:
            if (ihl >= 20 && ihl + 20 <= len && pkt[9] == 6) segment(&b, pkt, len, ihl, param);
            break;
        case 2:
            if (ihl >= 20 && ihl <= len) quoted_selector(b);
            break;
        case 3: range_sum(b, pkt, len); break;
        default: wrap(&b, param); break;
    }
    _pcap_free_chain(b);
    free(pkt);
    return 0;
}
