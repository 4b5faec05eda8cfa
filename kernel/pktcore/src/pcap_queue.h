/* The rings and the ordered-release state, shared by the workers and the
 * release functions. Every worker has its own eight rings: the packets of
 * one flow all go to one worker, so an SA's packets reach it in the order
 * they were captured. */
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

/* CPUs from 32 on are not served: at most this many workers. */
#define PKTCORE_MAX_WORKERS 32

/* One worker's rings, one per IP precedence. Aligned so that the counters
 * of two workers never share a cache line. */
typedef struct pcap_rings {
    pcap_ring_t ring[PKTCORE_RING_COUNT];
} __attribute__((aligned(64))) pcap_rings_t;

typedef struct pcap_queue {
    pcap_rings_t worker[PKTCORE_MAX_WORKERS]; /* by worker, in start order */
    uint32_t sets;                            /* ring sets set up: one for every CPU a worker may run on */
    ki_atomic64_t* seq;                       /* the last number handed out; starts at -1 */
    uint32_t order;                           /* 0: ordering off */
    uint64_t head;                            /* the next number to release */
    pcap_order_entry_t* pending;              /* finished or parked numbers, ascending */
    int releasing;                            /* a thread is handing records back */
    ki_spin_t* order_lock;
} pcap_queue_t;

extern pcap_queue_t g_pcap_queue;

#endif
