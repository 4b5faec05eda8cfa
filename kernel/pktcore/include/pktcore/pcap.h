/* The capture layer: hook side, packet records, rings and worker threads,
 * and the release of packets back to the stack. */
#ifndef PKTCORE_PCAP_H
#define PKTCORE_PCAP_H

#include <stdint.h>

#include "ki/ki_nf.h"
#include "pktcore/pcap_data.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Packet flags, set at capture. */
#define PCAP_F_INBOUND 0x01u
#define PCAP_F_ARP 0x02u
#define PCAP_F_INPUT_HOOK 0x04u
#define PCAP_F_CSUM_PARTIAL 0x08u
#define PCAP_F_OUT_NOT_PLAIN_TCP 0x10u
/* Outbound: the IP header checksum is left to a later stage (the input hook's bit on inbound records). */
#define PCAP_F_OUT_CSUM_LATER 0x04u
/* Outbound: prepared for the bundle's MTU; every data buffer is a packet of its own. */
#define PCAP_F_OUT_PREPARED 0x20u
/* Outbound: the datagram was put together from its fragments here. */
#define PCAP_F_OUT_FRAG_CHAIN 0x40u

/* Action map entries. */
#define PCAP_ACTION_UNRESOLVED (-1)
#define PCAP_ACTION_CAPTURE 0x01000000
#define PCAP_ACTION_ACCEPT 0x02000000
#define PCAP_MODE_ETH_FORWARD 0x00010000
#define PCAP_MODE_BOTH 0x00030000
#define PCAP_ACTION_INDEX_MASK 0x0000FFFF
/* The interface's position in the interface table, carried with its packets. */
static inline uint16_t pcap_action_index(int32_t action) { return (uint16_t)(action & PCAP_ACTION_INDEX_MASK); }
/* The kernel's map holds 256 entries; namespaces and long-running hosts give
 * larger indexes, so the map is sized for them. Beyond it: accept, logged once. */
#define PCAP_ACTION_MAP_SIZE 4096

/* Completion verdicts. */
#define PCAP_VERDICT_PASS 0
#define PCAP_VERDICT_PASS_TRANSFORMED 1
#define PCAP_VERDICT_DROP 2

/* A parked or pending place in the release order. */
typedef struct pcap_order_entry {
    struct pcap_order_entry* next;
    uint64_t seq;
    struct pcap_capture* cap; /* none: a parked number the order skips */
} pcap_order_entry_t;

/* The capture record: the last part of every packet record. */
typedef struct pcap_capture {
    pcap_data_t* buf;
    uint8_t flags; /* packet flags, repeated for the release */
    uint8_t verdict;
    uint16_t distance; /* from the record start to this record */
    uint8_t ordered;   /* takes part in the release order */
    uint64_t seq;
    pcap_order_entry_t pending;
    ki_nf_okfn okfn;
    ki_net_device_t* in_dev; /* inbound and ARP: a reference is held */
} pcap_capture_t;

/* The head of inbound and outbound records. */
typedef struct pcap_head {
    struct pcap_head* next; /* records that leave together */
    void* disp_word;
    uint16_t index;
    uint8_t flags;
    uint8_t mark; /* SAs referenced (inbound) / transformation mark (outbound) */
} pcap_head_t;

typedef struct pcap_arp_rec {
    uint16_t index;
    uint8_t flags;
    uint8_t spare;
    pcap_capture_t cap;
} pcap_arp_rec_t;

#define PCAP_IN_SA_SLOTS 8
typedef struct pcap_in_rec {
    void* sa[PCAP_IN_SA_SLOTS];
    pcap_head_t head;
    pcap_capture_t cap;
} pcap_in_rec_t;

#define PCAP_OUT_SAVED_BYTES 80
typedef struct pcap_out_rec {
    uint8_t saved[PCAP_OUT_SAVED_BYTES]; /* the packet's first bytes, for an ICMP answer */
    uint32_t head_saved;                 /* saved holds the bytes as captured */
    uint32_t growth;                     /* bytes the filter's procedures added */
    void* bundle;
    pcap_head_t head;
    pcap_capture_t cap;
} pcap_out_rec_t;

static inline void* pcap_record_of(pcap_capture_t* cap) { return (char*)cap - cap->distance; }
static inline pcap_capture_t* pcap_capture_of_head(pcap_head_t* h) {
    return (pcap_capture_t*)((char*)h + sizeof(pcap_head_t));
}
static inline pcap_head_t* pcap_head_of_capture(pcap_capture_t* cap) {
    return (pcap_head_t*)((char*)cap - sizeof(pcap_head_t));
}

/* ---- hooks (hooks.c) ---- */

/* What each interface's packets get, by interface index: unresolved, accept,
 * or capture with the mode bits and the interface's table index. */
extern int32_t action_map[PCAP_ACTION_MAP_SIZE];
/* Registers the IPv4 input and output hooks, and the ARP input hook when arp
 * is nonzero; every action entry starts unresolved. 0, or the registration's
 * negative error (nothing registered then). */
int pcap_hooks_init(int arp);
/* Removes the hooks pcap_hooks_init(arp) registered. */
void pcap_hooks_fini(int arp);
/* Registers the bridge input hook (Ethernet over IPv4), and the IPv4 forward
 * hook while the interface table has an interface in Ethernet-forward mode;
 * 0 or a negative error. pcap_br_hooks_fini removes them; the interface
 * table must not change from then on (the daemon's channel is closed). */
int pcap_br_hooks_init(void);
void pcap_br_hooks_fini(void);
/* After an interface table change: the forward hook registered exactly while
 * the table has an interface in Ethernet-forward mode (nothing while the
 * bridge hooks are not registered). May sleep. */
void pcap_forward_hook_follow_table(void);
/* Sets every action entry back to unresolved (after an interface table change). */
void pcap_reset(void);
/* The action for packets of dev, asking the interface table once per index;
 * an index beyond the map is accepted (logged once). */
int32_t pcap_resolve_action(const ki_net_device_t* dev);

/* Gives an inbound chain back to the stack behind the module's hooks, buffer
 * by buffer (transformed ones with their checksum state trusted); in and okfn
 * are those of the capture. The last buffer's result. */
int pcap_transmit_in_packet(pcap_data_t* chain, ki_net_device_t* in, ki_nf_okfn okfn, uint8_t flags, int transformed);
/* Sends an outbound chain on: through the captured continuation okfn, or,
 * when transformed, through the route with the GSO and checksum state cleared
 * and link-layer room made. The last buffer's result (a negative error). */
int pcap_transmit_out_packet(pcap_data_t* chain, ki_nf_okfn okfn, uint8_t flags, int transformed);
/* Frees every buffer of chain. */
void pcap_drop_packet(pcap_data_t* chain);
/* Sends ICMP destination unreachable, fragmentation needed with mtu, about
 * the unchained buf (which stays the caller's). */
void pcap_icmp_reply(pcap_data_t* buf, uint32_t mtu);
/* Sends that ICMP error about the first buffer of the captured packet, then
 * drops the whole packet (record, flags and cap as captured). 0. */
int pcap_out_pkt_icmp_reply(void* record, uint8_t flags, pcap_capture_t* cap, uint32_t mtu);
/* Sends the single ARP buffer back out with its MAC header restored (a
 * private copy when shared); 0, or -1 with buf still the caller's. */
int pcap_arp_reply(pcap_data_t* buf);
/* Replies with the captured inbound ARP packet and frees its record; the
 * packet must be unordered. pcap_arp_reply's result (the packet is freed
 * either way). */
int pcap_in_pkt_arp_reply(void* record, uint8_t flags, pcap_capture_t* cap);
/* Copies the input device's hardware address (len bytes, which must be its
 * length) to to; 0, or -1. */
int pcap_in_pkt_arp_get_dev_hw(pcap_capture_t* cap, uint8_t* to, uint32_t len);
/* The MTU of the device of the captured outbound packet's route. */
uint32_t pcap_out_pkt_get_mtu(pcap_capture_t* cap);
/* The captured packet's GSO segment size, 0 when it is not a GSO packet. */
uint32_t pcap_out_tcp_mss(pcap_capture_t* cap);
/* Returns cap and does nothing else. */
pcap_capture_t* pcap_give_out_pkt(pcap_capture_t* cap);

/* The Ethernet-over-IP entry points of the dispatcher, called from the
 * hooks: *ref may be replaced by another buffer or a chain; index is the
 * interface's table index, vlan the 802.1Q word (0 untagged). <0 drop, 0 not
 * handled, >0 handled. */
int pcap_wrap_process_eth_input_packet(pcap_data_t** ref, uint16_t index, uint16_t ethertype, uint16_t vlan);
int pcap_wrap_process_ip_forward_packet(pcap_data_t** ref, uint16_t index, uint16_t* vlan);

/* The interface table's answer for dev: an action map entry (niid_kern.c). */
int32_t pcap_wrap_query_interface_mapping(const ki_net_device_t* dev);

/* ---- rings and workers (process_threads.c) ---- */

/* Fills the packet record's head (or ARP fields) with flags and the table
 * index of action, and its capture record with buf. The capture record. */
pcap_capture_t* pcap_wrap_init_packet(void* record, uint8_t flags, pcap_data_t* buf, int32_t action);
/* Queues the captured packet on its ring (of its flow's worker, by its
 * precedence) and wakes that worker when it sleeps: 0, or -1 when the ring
 * is full (the loss is counted for the overflow event). */
int pcap_threads_process_packet(pcap_capture_t* cap, uint8_t flags);
/* Hands a taken packet to the dispatcher by its flags (ARP, inbound, outbound). */
void pcap_wrap_process_packet(pcap_capture_t* cap);
/* Starts one worker per CPU of the mask text ("high,low" in hex), each free
 * to run on the mask's CPUs; the default mask (all zero) one per CPU, free
 * to run on any. 0, or -1 when the text is malformed or no worker started
 * (none is left running). */
int pcap_spawn_threads(const char* mask);
/* Workers running. */
int pcap_worker_count(void);
/* A packet record of the kind flags name, from its cache, without sleeping;
 * none when the cache is empty and memory is short. */
void* pcap_alloc_record(uint8_t flags);
/* Returns the record to the cache of its kind (ARP, inbound or outbound). */
void pcap_free_packet_mem(void* record, uint8_t flags);

/* Completes a captured packet: passes it (transformed or not) or drops it;
 * with ordering on, it is handed back once every packet taken before it is. */
void pcap_pkt_pass(void* record, uint8_t flags, pcap_capture_t* cap, int transformed);
void pcap_pkt_drop(void* record, uint8_t flags, pcap_capture_t* cap);
/* The packet is parked (it waits for an SA bundle or reassembly) and leaves
 * the release order, so that it holds nobody back. */
void pcap_out_pkt_pend(pcap_capture_t* cap);
void pcap_in_pkt_pend(pcap_capture_t* cap);

/* Counts a packet lost to a full ring and queues the one overflow event for
 * the daemon when none is queued. */
void pcap_wrap_overflow(void);
/* Packets lost to full rings and not yet reported. */
uint32_t pcap_overflowed_count(void);
/* Prepares the overflow event; 1. */
int pcap_overflow_init(void);

/* ---- the dispatcher's head-based wrappers (pkt_release.c) ---- */

/* Each record of the chain from head: its SA or bundle references released,
 * then passed (transformed when its mark says so) or dropped. */
void mrv_pkt_pass(pcap_head_t* head);
void mrv_pkt_drop(pcap_head_t* head);
/* Hands each record of the chain to pcap_give_out_pkt (no effect). */
void mrv_give_out_pkt(pcap_head_t* head);
/* Answers the outbound packet with ICMP fragmentation needed for mtu, with
 * restore set after writing its saved first bytes back; then drops it. */
void mrv_icmp_dest_unreach(pcap_head_t* head, uint32_t mtu, int restore);
/* Parks the packet (pcap_out_pkt_pend / pcap_in_pkt_pend). */
void mrv_out_pkt_pend_one(pcap_head_t* head);
void mrv_in_pkt_pend_one(pcap_head_t* head);
/* Passes, drops or answers the ARP packet. */
void mrv_arp_pkt_pass(pcap_arp_rec_t* rec);
void mrv_arp_pkt_drop(pcap_arp_rec_t* rec);
int mrv_arp_pkt_reply(pcap_arp_rec_t* rec);
/* Releases the SA (inbound) or bundle (outbound) references of the record;
 * the record. */
void* mrv_pkt_destroy(pcap_head_t* head);

/* ---- the dispatcher's entries (disp_entry.c) ---- */

/* A taken packet: ARP (its record), inbound (its head), outbound (its head,
 * and the SA bundle when it comes back from a bundle queue). Each ends the
 * packet in exactly one way (pass, park, answer or drop). */
void _mrv_disp_in_arp(pcap_arp_rec_t* rec);
void _mrv_disp_in(pcap_head_t* head);
/* filter: none for a packet the hook captured; the filter of a packet that
 * waited there for a bundle (its reference goes with the packet). */
void _mrv_disp_out(pcap_head_t* head, void* filter);
/* A test's table that takes the packets the dispatcher would get, each
 * entry left none going on to the dispatcher (none: the dispatcher takes
 * all). The tests' own modes are in tests/disp_test_modes.h. */
typedef struct pcap_disp_override {
    void (*in_arp)(pcap_arp_rec_t* rec);
    void (*in)(pcap_head_t* head);
    void (*out)(pcap_head_t* head);
    int (*eth_input)(pcap_data_t** ref, uint16_t index, uint16_t ethertype, uint16_t vlan);
    int (*ip_forward)(pcap_data_t** ref, uint16_t index, uint16_t* vlan);
} pcap_disp_override_t;
void pcap_disp_set_override(const pcap_disp_override_t* override);

#ifdef __cplusplus
}
#endif

#endif
