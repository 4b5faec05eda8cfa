/* The capture hooks and the hand-back of packets to the stack. Hooks run in
 * hook context on any CPU and never sleep: they only capture, accept or drop,
 * except the bridge and forward paths, which run the Ethernet-over-IP
 * dispatch at once. */
#include <limits.h>

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/klog.h"
#include "pktcore/niid.h"
#include "pktcore/pcap.h"

#define ETH_P_IP 0x0800u
#define ETH_P_ARP 0x0806u
#define ETH_P_8021Q 0x8100u
#define NF_ARP_IN 0
#define REINJECT_THRESH (INT_MIN + 1)
/* The VLAN word's mark that a tag is present: the CFI bit of its first byte. */
#define VLAN_WORD_PRESENT 0x0010u

int32_t action_map[PCAP_ACTION_MAP_SIZE];
static int g_big_index_logged;

static int is_loopback(const ki_net_device_t* d) { return (d->flags & KI_IFF_LOOPBACK) != 0; }
/* The action kind is the entry's top byte. */
static int action_is(int32_t a, int32_t kind) { return ((uint32_t)a & 0xFF000000u) == (uint32_t)kind; }

void pcap_reset(void) {
    for (int i = 0; i < PCAP_ACTION_MAP_SIZE; i++)
        __atomic_store_n(&action_map[i], PCAP_ACTION_UNRESOLVED, __ATOMIC_RELAXED);
}

/* Entries are plain words: a concurrent reset and resolve at worst resolve twice. */
int32_t pcap_resolve_action(const ki_net_device_t* dev) {
    if (dev->ifindex < 0 || dev->ifindex >= PCAP_ACTION_MAP_SIZE) {
        if (!__atomic_exchange_n(&g_big_index_logged, 1, __ATOMIC_RELAXED))
            log_print_krnl(0, "pktcore: interface %s has index %d beyond the action map, accepted\n", dev->name,
                           dev->ifindex);
        return PCAP_ACTION_ACCEPT;
    }
    int32_t a = __atomic_load_n(&action_map[dev->ifindex], __ATOMIC_RELAXED);
    if (a == PCAP_ACTION_UNRESOLVED) {
        a = pcap_wrap_query_interface_mapping(dev);
        __atomic_store_n(&action_map[dev->ifindex], a, __ATOMIC_RELAXED);
    }
    return a;
}

/* ---- capture ---- */
static unsigned int pcap_packet_hooked(uint8_t flags, ki_skb_t* skb, const ki_net_device_t* dev, ki_nf_okfn okfn) {
    int32_t a = pcap_resolve_action(dev);
    if (action_is(a, PCAP_ACTION_ACCEPT)) return KI_NF_ACCEPT;
    if (!action_is(a, PCAP_ACTION_CAPTURE)) return KI_NF_DROP;
    if ((a & PCAP_MODE_BOTH) == PCAP_MODE_BOTH) return KI_NF_ACCEPT;
    void* rec = pcap_alloc_record(flags);
    if (!rec) {
        ki_kfree_skb(skb);
        return KI_NF_STOLEN;
    }
    pcap_capture_t* cap = pcap_wrap_init_packet(rec, flags, skb, a);
    cap->okfn = okfn;
    cap->in_dev = NULL;
    if (flags & PCAP_F_INBOUND) {
        cap->in_dev = (ki_net_device_t*)dev;
        ki_dev_hold(cap->in_dev);
    }
    if (pcap_threads_process_packet(cap, flags) != 0) {
        if (cap->in_dev) ki_dev_put(cap->in_dev);
        pcap_free_packet_mem(rec, flags);
        ki_kfree_skb(skb);
    }
    return KI_NF_STOLEN;
}

static unsigned int pcap_fw_input(unsigned int hooknum, ki_skb_t* skb, const ki_net_device_t* in,
                                  const ki_net_device_t* out, ki_nf_okfn okfn) {
    (void)hooknum;
    (void)out;
    if (!in || is_loopback(in)) return KI_NF_ACCEPT;
    ki_skb_reset_network_header(skb);
    skb->mac_len = skb->mac_header >= 0 ? (uint16_t)(skb->network_header - skb->mac_header) : 0;
    uint8_t flags;
    if (skb->protocol == ki_htons(ETH_P_IP))
        flags = PCAP_F_INBOUND | PCAP_F_INPUT_HOOK;
    else if (skb->protocol == ki_htons(ETH_P_ARP))
        flags = PCAP_F_INBOUND | PCAP_F_ARP | PCAP_F_INPUT_HOOK;
    else
        return KI_NF_ACCEPT; /* no other protocol reaches this hook */
    if (skb->ip_summed == KI_CHECKSUM_PARTIAL) flags |= PCAP_F_CSUM_PARTIAL;
    return pcap_packet_hooked(flags, skb, in, okfn);
}

static int plain_tcp(const ki_skb_t* skb) {
    return skb->shinfo->gso_size == 0 && ki_skb_headlen(skb) >= 20 && skb->data[9] == 6;
}

static unsigned int pcap_fw_output(unsigned int hooknum, ki_skb_t* skb, const ki_net_device_t* in,
                                   const ki_net_device_t* out, ki_nf_okfn okfn) {
    (void)hooknum;
    (void)in;
    if (!out || is_loopback(out)) return KI_NF_ACCEPT;
    skb->mac_len = 0;
    skb->mac_header = -1;
    uint8_t flags = 0;
    if (skb->ip_summed == KI_CHECKSUM_PARTIAL) flags |= PCAP_F_CSUM_PARTIAL;
    if (!plain_tcp(skb)) flags |= PCAP_F_OUT_NOT_PLAIN_TCP;
    return pcap_packet_hooked(flags, skb, out, okfn);
}

/* ---- Ethernet over IP ---- */
static void reinject_bridge(ki_skb_t* chain, const ki_net_device_t* in, ki_nf_okfn okfn) {
    while (chain) {
        ki_skb_t* b = chain;
        chain = b->next;
        b->next = NULL;
        b->vlan_tci = 0;
        ki_nf_reinject(KI_NFPROTO_BRIDGE, KI_NF_INET_PRE_ROUTING, b, in, NULL, okfn, REINJECT_THRESH);
    }
}

static unsigned int pcap_eth_input_packet_encap_ip(ki_skb_t* skb, const ki_net_device_t* in, ki_nf_okfn okfn) {
    int32_t a = pcap_resolve_action(in);
    if (action_is(a, PCAP_ACTION_ACCEPT)) return KI_NF_ACCEPT;
    if (!action_is(a, PCAP_ACTION_CAPTURE)) return KI_NF_DROP;
    uint8_t* mac = ki_skb_mac_header(skb);
    uint16_t vlan, ethertype;
    if ((uint16_t)(mac[12] << 8 | mac[13]) == ETH_P_8021Q) {
        if (skb->mac_len <= 17) {
            /* The tag is not inside the MAC header yet: it must be in the linear data. */
            if (ki_skb_headlen(skb) + skb->mac_len < 18) return KI_NF_DROP;
            if (ki_skb_shared(skb)) {
                ki_skb_t* c = ki_skb_clone(skb, 0);
                if (!c) return KI_NF_DROP;
                ki_kfree_skb(skb);
                skb = c;
            }
            uint32_t move = 18u - skb->mac_len;
            skb->mac_len = 18;
            ki_skb_pull(skb, move);
            skb->network_header += (int32_t)move;
            if (skb->transport_header >= 0) skb->transport_header += (int32_t)move;
            mac = ki_skb_mac_header(skb);
        }
        vlan = (uint16_t)(ki_htons(ki_load_be16(mac + 14)) | VLAN_WORD_PRESENT);
        ethertype = (uint16_t)(mac[16] << 8 | mac[17]);
    } else {
        vlan = skb->vlan_tci & KI_VLAN_TAG_PRESENT ? (uint16_t)(ki_htons(skb->vlan_tci) | VLAN_WORD_PRESENT) : 0;
        ethertype = (uint16_t)(mac[12] << 8 | mac[13]);
    }
    ki_skb_t* orig = skb;
    int rc = pcap_wrap_process_eth_input_packet(&skb, pcap_action_index(a), ethertype, vlan);
    if (rc < 0) {
        pcap_drop_packet(skb);
        return KI_NF_STOLEN;
    }
    if (rc == 0 && skb == orig) return KI_NF_ACCEPT;
    reinject_bridge(skb, in, okfn);
    return KI_NF_STOLEN;
}

static unsigned int pcap_bridge_input(unsigned int hooknum, ki_skb_t* skb, const ki_net_device_t* in,
                                      const ki_net_device_t* out, ki_nf_okfn okfn) {
    (void)hooknum;
    (void)out;
    if (in && !is_loopback(in) && skb->mac_header >= 0 && skb->mac_len >= 14)
        return pcap_eth_input_packet_encap_ip(skb, in, okfn);
    return KI_NF_ACCEPT;
}

/* Puts the 802.1Q tag into the frame; 0, or -1 when the room cannot be made. */
static int insert_tag(ki_skb_t* skb, uint16_t tci) {
    uint32_t room = ki_skb_headroom(skb);
    if (room < 32 || ki_skb_cloned(skb)) {
        uint32_t missing = room < 32 ? 32 - room : 0;
        uint32_t grow = (missing + 31u) & ~31u;
        if (ki_pskb_expand_head(skb, grow, 0, 0)) return -1;
    }
    uint8_t* p = ki_skb_push(skb, 4);
    ki_memmove(p, p + 4, 12);
    if (skb->mac_header >= 0) skb->mac_header -= 4;
    p[12] = 0x81;
    p[13] = 0x00;
    p[14] = (uint8_t)(tci >> 8);
    p[15] = (uint8_t)tci;
    skb->protocol = ki_htons(ETH_P_8021Q);
    return 0;
}

static unsigned int pcap_ip_forward_packet_decap_eth(ki_skb_t* skb, const ki_net_device_t* out,
                                                     const ki_net_device_t* in) {
    (void)in;
    int32_t a = pcap_resolve_action(out);
    if (action_is(a, PCAP_ACTION_ACCEPT)) return KI_NF_ACCEPT;
    if (!action_is(a, PCAP_ACTION_CAPTURE)) return KI_NF_DROP;
    if (!(a & PCAP_MODE_ETH_FORWARD)) return KI_NF_ACCEPT;
    uint16_t vlan = 0;
    int rc = pcap_wrap_process_ip_forward_packet(&skb, pcap_action_index(a), &vlan);
    if (rc == 0) return KI_NF_ACCEPT;
    if (rc < 0) {
        ki_kfree_skb(skb);
        return KI_NF_STOLEN;
    }
    skb->dev = (ki_net_device_t*)out;
    if (vlan) {
        uint16_t tci = (uint16_t)(ki_htons(vlan) & ~0x1000u); /* CFI cleared */
        if (out->features & KI_NETIF_F_HW_VLAN_TX) {
            skb->vlan_tci = (uint16_t)(tci | KI_VLAN_TAG_PRESENT);
        } else if (insert_tag(skb, tci)) {
            ki_kfree_skb(skb);
            return KI_NF_STOLEN;
        }
    }
    ki_dev_queue_xmit(skb);
    return KI_NF_STOLEN;
}

static unsigned int pcap_fw_forward(unsigned int hooknum, ki_skb_t* skb, const ki_net_device_t* in,
                                    const ki_net_device_t* out, ki_nf_okfn okfn) {
    (void)hooknum;
    (void)okfn;
    if (!out || is_loopback(out)) return KI_NF_ACCEPT;
    return pcap_ip_forward_packet_decap_eth(skb, out, in);
}

/* ---- registration ---- */
static ki_nf_hook_ops_t hooks[3] = {
    {pcap_fw_input, KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, INT_MIN},
    {pcap_fw_output, KI_NFPROTO_IPV4, KI_NF_INET_POST_ROUTING, INT_MAX},
    {pcap_fw_input, KI_NFPROTO_ARP, NF_ARP_IN, INT_MIN},
};
static ki_nf_hook_ops_t br_hooks[1] = {
    {pcap_bridge_input, KI_NFPROTO_BRIDGE, KI_NF_INET_PRE_ROUTING, INT_MIN},
};
/* The forward hook has work only for packets leaving an interface in
 * Ethernet-forward mode and lets every other one through (the output hook
 * decides those next), so it stands only while the interface table has such
 * an interface: a capture back end then need not bring it every forwarded
 * packet meanwhile. g_fwd_lock keeps the registration in step with the
 * latest table when tables change at once; it exists while the bridge hooks
 * are registered. */
static ki_nf_hook_ops_t fwd_hook[1] = {
    {pcap_fw_forward, KI_NFPROTO_IPV4, KI_NF_INET_FORWARD, INT_MAX},
};
static ki_mutex_t* g_fwd_lock;
static int g_fwd_registered;

int pcap_hooks_init(int arp) {
    pcap_reset();                                               /* every entry unresolved at load */
    __atomic_store_n(&g_big_index_logged, 0, __ATOMIC_RELAXED); /* logged once per load, as a fresh module would */
    return ki_nf_register_hooks(hooks, arp ? 3 : 2);
}
void pcap_hooks_fini(int arp) { ki_nf_unregister_hooks(hooks, arp ? 3 : 2); }

/* Under g_fwd_lock: registers or removes the forward hook as wanted. */
static void set_forward_hook(int want) {
    if (want == g_fwd_registered) return;
    if (!want) {
        ki_nf_unregister_hooks(fwd_hook, 1);
        g_fwd_registered = 0;
    } else if (ki_nf_register_hooks(fwd_hook, 1) == 0) {
        g_fwd_registered = 1;
    } else {
        log_print_krnl(0,
                       "pktcore: the IPv4 forward hook could not be registered: wrapped Ethernet frames "
                       "are not unwrapped toward the interfaces in Ethernet-forward mode\n");
    }
}

void pcap_forward_hook_follow_table(void) {
    ki_mutex_t* lock = __atomic_load_n(&g_fwd_lock, __ATOMIC_ACQUIRE);
    if (!lock) return;
    _ki_mutex_enter(lock);
    set_forward_hook(niid_eth_forward_count() != 0);
    _ki_mutex_exit(lock);
}

int pcap_br_hooks_init(void) {
    ki_mutex_t* lock;
    if (!_ki_mutex_alloc(&lock)) return -12; /* ENOMEM */
    int rc = ki_nf_register_hooks(br_hooks, 1);
    if (rc != 0) {
        _ki_mutex_free(lock);
        return rc;
    }
    __atomic_store_n(&g_fwd_lock, lock, __ATOMIC_RELEASE);
    pcap_forward_hook_follow_table();
    return 0;
}

void pcap_br_hooks_fini(void) {
    ki_mutex_t* lock = g_fwd_lock;
    _ki_mutex_enter(lock);
    set_forward_hook(0);
    __atomic_store_n(&g_fwd_lock, NULL, __ATOMIC_RELEASE);
    _ki_mutex_exit(lock);
    _ki_mutex_free(lock);
    ki_nf_unregister_hooks(br_hooks, 1);
}

/* ---- hand-back ---- */
int pcap_transmit_in_packet(pcap_data_t* chain, ki_net_device_t* in, ki_nf_okfn okfn, uint8_t flags, int transformed) {
    int rc = 0;
    while (chain) {
        pcap_data_t* b = chain;
        chain = b->next;
        b->next = NULL;
        if (transformed) b->ip_summed = KI_CHECKSUM_UNNECESSARY;
        if (flags & PCAP_F_ARP)
            rc = ki_nf_reinject(KI_NFPROTO_ARP, NF_ARP_IN, b, in, NULL, okfn, REINJECT_THRESH);
        else
            rc = ki_nf_reinject(KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, b, in, NULL, okfn, REINJECT_THRESH);
    }
    return rc;
}

static uint32_t link_room(const pcap_data_t* b) {
    const ki_net_device_t* d = b->dst ? b->dst->dev : NULL;
    if (!d || !d->has_header_ops) return 0;
    return (((uint32_t)d->hard_header_len + d->needed_headroom) & ~15u) + 16u;
}

int pcap_transmit_out_packet(pcap_data_t* chain, ki_nf_okfn okfn, uint8_t flags, int transformed) {
    (void)flags;
    int rc = 0, first = 1;
    while (chain) {
        pcap_data_t* b = chain;
        chain = b->next;
        b->next = NULL;
        if (!first) b->ip_summed = KI_CHECKSUM_NONE;
        first = 0;
        if (!transformed) {
            rc = okfn(b);
            continue;
        }
        b->shinfo->gso_size = 0;
        b->shinfo->gso_segs = 1;
        b->ip_summed = KI_CHECKSUM_NONE;
        uint32_t need = link_room(b);
        if (need && ki_skb_headroom(b) < need && ki_pskb_expand_head(b, need - ki_skb_headroom(b), 0, 0)) {
            ki_kfree_skb(b);
            rc = -12;
            continue;
        }
        rc = ki_ip_output(b);
    }
    return rc;
}

void pcap_drop_packet(pcap_data_t* chain) {
    while (chain) {
        pcap_data_t* b = chain;
        chain = b->next;
        b->next = NULL;
        ki_kfree_skb(b);
    }
}

void pcap_icmp_reply(pcap_data_t* buf, uint32_t mtu) { ki_icmp_send(buf, 3, 4, mtu); }

int pcap_out_pkt_icmp_reply(void* record, uint8_t flags, pcap_capture_t* cap, uint32_t mtu) {
    pcap_data_t* rest = cap->buf->next;
    cap->buf->next = NULL;
    pcap_icmp_reply(cap->buf, mtu);
    cap->buf->next = rest;
    pcap_pkt_drop(record, flags, cap);
    return 0;
}

int pcap_arp_reply(pcap_data_t* buf) {
    if (buf->next || buf->protocol != ki_htons(ETH_P_ARP)) return -1;
    if (ki_skb_shared(buf) || ki_skb_cloned(buf)) {
        pcap_data_t* c = ki_skb_copy(buf, 0);
        if (!c) return -1;
        ki_kfree_skb(buf);
        buf = c;
    }
    buf->ip_summed = KI_CHECKSUM_NONE;
    ki_skb_push(buf, buf->mac_len);
    ki_arp_xmit(buf);
    return 0;
}

int pcap_in_pkt_arp_reply(void* record, uint8_t flags, pcap_capture_t* cap) {
    if ((flags & (PCAP_F_INBOUND | PCAP_F_ARP)) != (PCAP_F_INBOUND | PCAP_F_ARP) || cap->ordered) return -1;
    if (cap->in_dev) ki_dev_put(cap->in_dev);
    pcap_data_t* b = cap->buf;
    int rc = pcap_arp_reply(b);
    /* A reply that could not be sent still releases the packet. */
    if (rc != 0) pcap_drop_packet(b);
    pcap_free_packet_mem(record, flags);
    return rc;
}

int pcap_in_pkt_arp_get_dev_hw(pcap_capture_t* cap, uint8_t* to, uint32_t len) {
    if (!cap->in_dev || len != sizeof cap->in_dev->dev_addr) return -1;
    ki_memcpy(to, cap->in_dev->dev_addr, len);
    return 0;
}

uint32_t pcap_out_pkt_get_mtu(pcap_capture_t* cap) {
    const pcap_data_t* b = cap->buf;
    if (b->dst && b->dst->dev) return b->dst->dev->mtu;
    return b->dev ? b->dev->mtu : 0;
}

uint32_t pcap_out_tcp_mss(pcap_capture_t* cap) { return cap->buf->shinfo->gso_size; }
pcap_capture_t* pcap_give_out_pkt(pcap_capture_t* cap) { return cap; }
