/* Ethernet frames carried over IPv4: wrapping a frame behind room for an
 * outer IPv4 header, and exposing the inner frame again. Both run in hook
 * context, so they never sleep. */
#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/ip_helpers.h"
#include "pktcore/pcap_data.h"

#define ETH_HLEN 14u
#define ETH_P_IP 0x0800u
#define ETH_P_8021Q 0x8100u
#define VLAN_HLEN 4u
/* In front of the inner frame: the new Ethernet header, the outer IPv4
 * header of x + 20 bytes and the dispatcher's 2-byte word. */
#define WRAP_ROOM(x) ((x) + 22u + ETH_HLEN)

/* A shared buffer is replaced by a clone that takes over its chain link. */
static int unshare(pcap_data_t** ref) {
    pcap_data_t* b = *ref;
    if (!ki_skb_shared(b)) return 1;
    pcap_data_t* c = ki_skb_clone(b, 0);
    if (!c) return 0;
    c->next = b->next;
    b->next = NULL;
    ki_kfree_skb(b);
    *ref = c;
    return 1;
}

/* Private data with at least need bytes (rounded down to 4) in front of the
 * MAC header. */
static int make_room(pcap_data_t* b, uint32_t need) {
    uint32_t room = ((uint32_t)(b->data - ETH_HLEN - b->head)) & ~3u;
    if (room >= need && !ki_skb_cloned(b)) return 1;
    return ki_pskb_expand_head(b, room < need ? need - room : 0, 0, 0) == 0;
}

/* The tag goes: the addresses move over it and the frame starts 4 bytes later. */
static void untag(pcap_data_t* b) {
    uint8_t* mac = b->data - ETH_HLEN;
    ki_memmove(mac + VLAN_HLEN, mac, 12);
    b->data += VLAN_HLEN;
    b->len -= VLAN_HLEN;
    if (b->mac_header >= 0) b->mac_header += (int32_t)VLAN_HLEN;
}

/* Writes the new Ethernet header in front of the (untagged, private) frame
 * and makes the buffer the IPv4 packet that will carry it. */
static uint8_t* wrap(pcap_data_t* b, uint32_t x) {
    if (!make_room(b, WRAP_ROOM(x))) return NULL;
    uint8_t* frame = b->data - ETH_HLEN;
    uint32_t frame_len = ETH_HLEN + b->len;
    uint8_t* eth = frame - WRAP_ROOM(x);
    static const uint8_t none[6];
    ki_memcpy(eth, b->dev ? b->dev->dev_addr : none, 6);
    ki_memmove(eth + 6, frame + 6, 6);
    ki_store_be16(eth + 12, ETH_P_IP);
    b->protocol = ki_htons(ETH_P_IP);
    b->mac_len = ETH_HLEN;
    b->mac_header = (int32_t)(eth - b->head);
    b->data = eth + ETH_HLEN;
    b->network_header = b->transport_header = (int32_t)(b->data - b->head);
    b->len = x + 22u + frame_len;
    b->ip_summed = KI_CHECKSUM_UNNECESSARY;
    return b->data;
}

/* An offloaded frame: only IPv4/TCP is offloaded to us. Cut with the one TCP
 * segmenter (every new segment already has the room), then wrap each. */
static uint8_t* wrap_segments(pcap_data_t** ref, uint32_t x) {
    pcap_data_t* b = *ref;
    uint8_t h[60 + 20];
    uint32_t n = b->len < sizeof h ? b->len : (uint32_t)sizeof h;
    if (ki_load_be16(b->data - ETH_HLEN + 12) != ETH_P_IP || n < 20 || ki_skb_copy_bits(b, 0, h, n)) return NULL;
    uint32_t ihl = (uint32_t)(h[0] & 0x0F) * 4u;
    if (ihl < 20 || h[9] != 6 || n < ihl + 20) return NULL;
    uint32_t thl = (uint32_t)(h[ihl + 12] >> 4) * 4u;
    if (thl < 20 || b->len < ihl + thl) return NULL;
    if (b->len > ihl + thl + b->shinfo->gso_size &&
        segm_packet_with_room(ref, b->len, b->shinfo->gso_size, ihl, thl, 1, 0, WRAP_ROOM(x)) != 0)
        return NULL;
    for (pcap_data_t* s = *ref; s; s = s->next) {
        if (!wrap(s, x)) {
            /* The first segment stands for the packet; the rest are ours to free. */
            _pcap_free_chain((*ref)->next);
            (*ref)->next = NULL;
            return NULL;
        }
    }
    return (*ref)->data;
}

uint8_t* _pcap_l2_ip_encap(pcap_data_t** ref, uint32_t x) {
    if ((*ref)->mac_len != ETH_HLEN || ki_skb_headlen(*ref) < VLAN_HLEN) return NULL;
    if (!unshare(ref)) return NULL;
    pcap_data_t* b = *ref;
    int tagged = ki_load_be16(b->data - ETH_HLEN + 12) == ETH_P_8021Q;
    /* The room is made once, before the tag goes: its 4 bytes are reused. */
    if (!make_room(b, WRAP_ROOM(x) - (tagged ? VLAN_HLEN : 0u))) return NULL;
    if (tagged) untag(b);
    if (b->shinfo->gso_size) return wrap_segments(ref, x);
    return wrap(b, x);
}

int _pcap_l2_ip_decap(pcap_data_t** ref, uint32_t x) {
    if (!unshare(ref)) return -1;
    pcap_data_t* b = *ref;
    if (ki_skb_cloned(b) && ki_pskb_expand_head(b, 0, 0, 0)) return -1;
    if (b->len < WRAP_ROOM(x)) return -1;
    if (ki_skb_headlen(b) < WRAP_ROOM(x) && !ki_pskb_pull_tail(b, WRAP_ROOM(x) - ki_skb_headlen(b))) return -1;
    uint8_t* inner = b->data + x + 22u;
    b->protocol = ki_htons(ki_load_be16(inner + 12));
    b->data = inner;
    b->len -= x + 22u;
    b->mac_len = ETH_HLEN;
    b->mac_header = (int32_t)(inner - b->head);
    b->network_header = b->transport_header = b->mac_header + (int32_t)ETH_HLEN;
    return 0;
}
