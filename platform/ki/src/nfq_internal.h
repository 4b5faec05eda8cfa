/* The NFQUEUE back end's parts: the queues (reading and verdicts, nfq_queue.c)
 * and what they share with the rest of the back end (nf_nfqueue.c). */
#ifndef KI_NFQ_INTERNAL_H
#define KI_NFQ_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

#include "ki/ki_nf.h"
#include "ki/ki_nfqueue.h"

struct nfq_handle;
struct nfq_q_handle;

/* Packets taken per receive call, verdicts sent per call at most. */
#define NFQ_BATCH 32u
#define NFQ_PENDING_MAX 256u
/* A queue sends its verdicts once this many wait (or none of its packets is
 * left with the module, or the thread that decided them goes idle). */
#define NFQ_FLUSH_AT 64u

/* A verdict waiting to be sent; bytes is the changed packet whose bytes go
 * with it (owned until sent), or none. */
typedef struct nfq_pending {
    uint32_t id;
    uint32_t verdict;
    ki_skb_t* bytes;
} nfq_pending_t;

typedef struct nfq_queue {
    uint16_t num;
    int cpu;
    struct nfq_handle* h;
    struct nfq_q_handle* qh;
    int fd;
    int mtu_fd; /* a datagram socket the reader asks for path MTUs; -1 until first used */
    /* The last answer, kept briefly: a bulk flow's super-packets all go to one
     * destination, and asking costs two system calls. */
    uint32_t mtu_dst, mtu_value;
    uint64_t mtu_until_ns;
    pthread_t reader;
    int reader_started;
    volatile int stopping;
    ki_skb_t* slot[NFQ_BATCH]; /* receive buffers, refilled as packets go to the hooks */
    /* Verdicts in the order they were decided; appended under buf_lock, sent
     * in that order by one thread at a time (the one that set sending):
     * a thread finding another sending leaves its verdicts to it, having
     * set again, which the sender looks at before it stops. */
    int buf_lock;
    unsigned npending;
    nfq_pending_t pending[NFQ_PENDING_MAX];
    int sending, again;
    int outstanding; /* packets handed to the hooks and not decided yet */
    int (*busy)(const struct ki_skb* skb, unsigned hands); /* from the configuration, or none */
    unsigned hands; /* the other threads that hand packets to the hooks */
    uint64_t packets, receive_calls, verdicts, verdict_calls, with_bytes;
} nfq_queue_t;

/* The back end's record of a queued packet, from its own packet cache: the
 * data as queued, on which it holds a reference, so that a packet the module
 * did not write still has that data (and is accepted without its bytes). */
typedef struct nfq_entry {
    nfq_queue_t* q;
    uint32_t id;
    ki_skb_shinfo_t* data;
    uint8_t* start;
    uint32_t len;
} nfq_entry_t;

/* Sets the checksum state from the queued packet's info flags and, for a
 * TCP super-packet, its segment size and count; dev is the device it came in
 * through (out 0) or goes out through (out 1: the route's path MTU counts too). */
void nfq_set_offload_state(nfq_queue_t* q, ki_skb_t* skb, uint32_t info, const ki_net_device_t* dev, int out);

/* Drops the back end's hold on the packet's queued data and frees the entry. */
void nfq_entry_release(nfq_entry_t* e);

/* Opens queue q->num on its own socket; 0, or -1 with errno (nothing left open). */
int nfq_queue_open(nfq_queue_t* q);
/* Starts the reader thread (bound to q->cpu when not negative); 0 or -1. */
int nfq_queue_start_reader(nfq_queue_t* q);
/* Stops the reader (it notices within its receive time-out). */
void nfq_queue_stop_reader(nfq_queue_t* q);
/* Sends what waits, closes the socket, frees the receive buffers. */
void nfq_queue_close(nfq_queue_t* q);
/* Queues the verdict for id (with the changed packet bytes, or none); the
 * packet leaves the module's hands. */
void nfq_queue_verdict(nfq_queue_t* q, uint32_t id, uint32_t verdict, ki_skb_t* bytes);
/* Sends the verdicts that wait, or leaves them to the thread sending this
 * queue's verdicts now, which sends them before it stops. */
void nfq_queue_flush(nfq_queue_t* q);

/* From nf_nfqueue.c: the device with that index (made on first sight), the
 * hooks' continuation and the destructor of queued buffers. */
ki_net_device_t* nfq_device_of(int ifindex);
int nfq_continue_packet(ki_skb_t* skb);
void nfq_on_free(ki_skb_t* skb);

#endif
