/* The rings and the ordered-release state, shared by the workers and the
 * release functions. */
#ifndef PKTCORE_PCAP_QUEUE_H
#define PKTCORE_PCAP_QUEUE_H

#include "ki/ki.h"
#include "pktcore/pcap.h"
#include "pktcore/pktcore.h"

typedef struct pcap_ring {
    uint32_t slots;
    uint32_t mask;
    uint32_t take;
    uint32_t put;
    pcap_capture_t** slot;
    ki_spin_t* lock;
} pcap_ring_t;

typedef struct pcap_queue {
    pcap_ring_t ring[PKTCORE_RING_COUNT];
    ki_atomic64_t* seq; /* the last number handed out; starts at -1 */
    uint32_t order;     /* 0: ordering off */
    uint64_t head;      /* the next number to release */
    pcap_order_entry_t* pending; /* finished or parked numbers, ascending */
    int releasing;      /* a thread is handing records back */
    ki_spin_t* order_lock;
} pcap_queue_t;

extern pcap_queue_t g_pcap_queue;

#endif
