/* The NFQUEUE capture back end for real traffic. iptables rules queue IPv4
 * at the earliest PREROUTING and the latest POSTROUTING place (and FORWARD
 * while the module has a forward hook registered) to a range of queues, one
 * per worker CPU, spread by flow (--queue-balance), so that a flow stays on
 * one queue whichever CPU sent or handed back its packets. Each queue has a reader thread bound near its worker (on a
 * CPU of its own when the host has one to spare) that takes many packets per system call, runs them through the
 * registered hooks and sends the verdicts of many packets per system call. Packets arrive whole (GSO super-packets are
 * not cut by the kernel) and are copied once, into buffers of the packet caches; a packet handed back unchanged is
 * accepted without its bytes. ARP is read from an AF_PACKET socket. Packets
 * the module makes or sends itself leave through raw sockets with a mark that
 * the rules skip, the IPv4 ones many per system call, each flow in the order
 * they were made. */
#ifndef KI_KI_NFQUEUE_H
#define KI_KI_NFQUEUE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KI_NFQ_MAX_QUEUES 64

struct ki_skb;

typedef struct ki_nfq_config {
    uint16_t queue_num; /* the first queue of the range */
    uint16_t queues;    /* queues in the range, one reader each (0 counts as 1) */
    /* The CPU of the worker each reader serves, or none (readers unbound): a
     * reader is bound to a CPU without a worker when the host has one to
     * spare, else to its worker's. */
    const int* cpus;
    uint32_t mark; /* nonzero; packets carrying it are not queued */
    int forward;   /* queue FORWARD too while an IPv4 forward hook is registered */
    int arp;       /* read ARP from AF_PACKET */
    /* Whether the hooks might have to drop the packet for want of room (the
     * module's rings) if it came now beside the packets of `hands` other
     * readers, or none (never): a reader does not hand over such a packet, it
     * waits for the module's workers, and the kernel's queue keeps what
     * arrives meanwhile. A burst of one system call then costs no drop that
     * the same packets arriving one by one would not cost. */
    int (*busy)(const struct ki_skb* skb, unsigned hands);
} ki_nfq_config_t;

/* Removes the rules an earlier host left (it was killed), installs its own,
 * opens the queues and starts reading: 0, or -1 with a message in err
 * (anything done is undone). From then until ki_nfq_quiesce the FORWARD
 * rule follows the registered hooks. */
int ki_nfq_start(const ki_nfq_config_t* cfg, char* err, size_t errlen);
/* Removes exactly the rules it installed and stops reading; packets still
 * held by the module can be handed back until ki_nfq_stop. */
void ki_nfq_quiesce(void);
/* Sends what is left, closes the queues and the sockets (packets still held
 * the kernel drops). */
void ki_nfq_stop(void);

/* What the back end did since the start, summed over its queues. */
typedef struct ki_nfq_stats {
    uint64_t packets;       /* received from the queues */
    uint64_t receive_calls; /* system calls that received them */
    uint64_t verdicts;      /* packets given a verdict */
    uint64_t verdict_calls; /* system calls that sent the verdicts */
    uint64_t with_bytes;    /* verdicts that carried changed bytes */
    uint64_t sent;          /* packets the module made, sent */
    uint64_t send_calls;    /* system calls that sent them */
    uint64_t send_errors;   /* packets the module made that could not be sent */
} ki_nfq_stats_t;
void ki_nfq_get_stats(ki_nfq_stats_t* out);

/* The comment that marks every rule the back end installs. */
#define KI_NFQ_RULE_TAG "pktcore"

#ifdef __cplusplus
}
#endif

#endif
