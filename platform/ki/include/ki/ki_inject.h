/* The injection capture back end, for tests and benchmarks: a packet is fed
 * at a hook as the stack would present it there, and whatever becomes of it
 * (continued in the stack, dropped, sent as a frame, an ARP packet or a
 * routed IPv4 packet) is collected as an outcome. */
#ifndef KI_KI_INJECT_H
#define KI_KI_INJECT_H

#include <stdint.h>

#include "ki/ki_nf.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KI_OUT_CONTINUED = 1, /* the hook's continuation got it: it goes on in the stack */
    KI_OUT_DROPPED = 2,   /* freed without being handed back */
    KI_OUT_XMIT = 3,      /* dev_queue_xmit: a whole frame */
    KI_OUT_ARP = 4,       /* arp_xmit */
    KI_OUT_ROUTED = 5     /* the route's output: a packet the module built or transformed */
};

typedef struct ki_inject_outcome {
    int kind;
    uint32_t packet_id; /* the id given at injection; 0 for packets the module made */
    uint8_t* bytes;     /* from the MAC header when one is set, else from the network header */
    uint32_t len;
    uint32_t mac_len;
    uint16_t vlan_tci;
    char dev[16];
} ki_inject_outcome_t;

/* Takes over the transmission back end and empties the outcome list. */
void ki_inject_start(void);
void ki_inject_stop(void);

/* Feeds one packet: bytes start with mac_len bytes of link-layer header
 * (0 for none), then the network header; protocol is the host-order
 * ethertype. The hook verdict: ACCEPT and DROP are recorded at once as
 * outcomes, STOLEN when the module hands the packet back or frees it. */
unsigned int ki_inject_packet(int pf, unsigned int hooknum, const void* bytes, uint32_t len, uint32_t mac_len,
                              uint16_t protocol, ki_net_device_t* in, ki_net_device_t* out, uint32_t packet_id);
/* Same, with an accelerated VLAN tag and GSO segment size on the buffer. */
unsigned int ki_inject_packet_ex(int pf, unsigned int hooknum, const void* bytes, uint32_t len, uint32_t mac_len,
                                 uint16_t protocol, ki_net_device_t* in, ki_net_device_t* out, uint32_t packet_id,
                                 uint16_t vlan_tci, uint16_t gso_size);

/* Waits up to timeout_ms for at least n outcomes; the number there is. */
unsigned int ki_inject_wait(unsigned int n, unsigned int timeout_ms);
unsigned int ki_inject_count(void);
/* Outcome i in the order they happened (valid until the next clear or stop). */
const ki_inject_outcome_t* ki_inject_outcome(unsigned int i);
void ki_inject_clear(void);
/* With keep 0 outcomes are only counted (ki_inject_outcome gives none):
 * for measurements. */
void ki_inject_keep_outcomes(int keep);
/* Injected packets whose outcome is not known yet. */
unsigned int ki_inject_in_flight(void);

#ifdef __cplusplus
}
#endif

#endif
