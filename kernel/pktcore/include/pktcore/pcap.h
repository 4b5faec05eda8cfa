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
    uint8_t flags;     /* packet flags, repeated for the release */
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
extern int32_t action_map[PCAP_ACTION_MAP_SIZE];
int pcap_hooks_init(int arp);
void pcap_hooks_fini(int arp);
int pcap_br_hooks_init(void);
void pcap_br_hooks_fini(void);
void pcap_reset(void);
int32_t pcap_resolve_action(const ki_net_device_t* dev);

int pcap_transmit_in_packet(pcap_data_t* chain, ki_net_device_t* in, ki_nf_okfn okfn, uint8_t flags, int transformed);
int pcap_transmit_out_packet(pcap_data_t* chain, ki_nf_okfn okfn, uint8_t flags, int transformed);
void pcap_drop_packet(pcap_data_t* chain);
void pcap_icmp_reply(pcap_data_t* buf, uint32_t mtu);
int pcap_out_pkt_icmp_reply(void* record, uint8_t flags, pcap_capture_t* cap, uint32_t mtu);
int pcap_arp_reply(pcap_data_t* buf);
int pcap_in_pkt_arp_reply(void* record, uint8_t flags, pcap_capture_t* cap);
int pcap_in_pkt_arp_get_dev_hw(pcap_capture_t* cap, uint8_t* to, uint32_t len);
uint32_t pcap_out_pkt_get_mtu(pcap_capture_t* cap);
uint32_t pcap_out_tcp_mss(pcap_capture_t* cap);
pcap_capture_t* pcap_give_out_pkt(pcap_capture_t* cap);

/* The Ethernet-over-IP entry points of the dispatcher: <0 drop, 0 not handled, >0 handled. */
int pcap_wrap_process_eth_input_packet(pcap_data_t** ref, uint16_t index, uint16_t ethertype, uint16_t vlan);
int pcap_wrap_process_ip_forward_packet(pcap_data_t** ref, uint16_t index, uint16_t* vlan);

/* The interface table's answer for a device (niid_kern.c). */
int32_t pcap_wrap_query_interface_mapping(const ki_net_device_t* dev);

/* ---- rings and workers (process_threads.c) ---- */
pcap_capture_t* pcap_wrap_init_packet(void* record, uint8_t flags, pcap_data_t* buf, int32_t action);
int pcap_threads_process_packet(pcap_capture_t* cap, uint8_t flags);
void pcap_wrap_process_packet(pcap_capture_t* cap);
int pcap_spawn_threads(const char* mask);
int pcap_worker_count(void);
/* Packet records (the caches of the capture layer). */
void* pcap_alloc_record(uint8_t flags);
void pcap_free_packet_mem(void* record, uint8_t flags);

void pcap_pkt_pass(void* record, uint8_t flags, pcap_capture_t* cap, int transformed);
void pcap_pkt_drop(void* record, uint8_t flags, pcap_capture_t* cap);
void pcap_out_pkt_pend(pcap_capture_t* cap);
void pcap_in_pkt_pend(pcap_capture_t* cap);

void pcap_wrap_overflow(void);
/* Packets lost to full rings and not yet reported. */
uint32_t pcap_overflowed_count(void);
int pcap_overflow_init(void);

/* The dispatcher's head-based wrappers (pkt_release.c). */
void mrv_pkt_pass(pcap_head_t* head);
void mrv_pkt_drop(pcap_head_t* head);
void mrv_give_out_pkt(pcap_head_t* head);
void mrv_icmp_dest_unreach(pcap_head_t* head, uint32_t mtu, int restore);
void mrv_out_pkt_pend_one(pcap_head_t* head);
void mrv_in_pkt_pend_one(pcap_head_t* head);
void mrv_arp_pkt_pass(pcap_arp_rec_t* rec);
void mrv_arp_pkt_drop(pcap_arp_rec_t* rec);
int mrv_arp_pkt_reply(pcap_arp_rec_t* rec);
void* mrv_pkt_destroy(pcap_head_t* head);

/* ---- the dispatcher's entries (disp_standin.c until the dispatcher) ---- */
void _mrv_disp_in_arp(pcap_arp_rec_t* rec);
void _mrv_disp_in(pcap_head_t* head);
void _mrv_disp_out(pcap_head_t* head, void* bundle);
/* Tests take the packets the dispatcher would get (none: back to accept-all). */
typedef struct pcap_disp_override {
    void (*in_arp)(pcap_arp_rec_t* rec);
    void (*in)(pcap_head_t* head);
    void (*out)(pcap_head_t* head);
    int (*eth_input)(pcap_data_t** ref, uint16_t index, uint16_t ethertype, uint16_t vlan);
    int (*ip_forward)(pcap_data_t** ref, uint16_t index, uint16_t* vlan);
} pcap_disp_override_t;
void pcap_disp_set_override(const pcap_disp_override_t* o);

#ifdef __cplusplus
}
#endif

#endif
