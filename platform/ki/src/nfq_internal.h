/* The NFQUEUE back end's parts: the queues (reading and verdicts, nfq_queue.c)
 * and what they share with the rest of the back end (nf_nfqueue.c). */
#ifndef KI_NFQ_INTERNAL_H
#define KI_NFQ_INTERNAL_H

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <sys/uio.h>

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
/* Lanes of a queue's verdicts with changed bytes, by flow. */
#define NFQ_LANES 4u

/* Held for a few stores: spin on a read a while before giving the CPU
 * away (the holder may have been descheduled). */
static inline void nfq_spin_lock(int* l) {
    unsigned spins = 0;
    while (__atomic_exchange_n(l, 1, __ATOMIC_ACQUIRE)) {
        while (__atomic_load_n(l, __ATOMIC_RELAXED)) {
            if (++spins > 200) {
                sched_yield();
            } else {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
        }
    }
}
static inline void nfq_spin_unlock(int* l) { __atomic_store_n(l, 0, __ATOMIC_RELEASE); }

/* Whose turn it is to send a list that several threads append to, in
 * order: one thread at a time sends (the one that set sending); a thread
 * finding another sending leaves its entries to it, having set again,
 * which the sender looks at before it stops. */
typedef struct nfq_turn {
    int sending, again;
} nfq_turn_t;
/* Runs send(arg) until nothing more was left to this thread, or leaves
 * that to the thread whose turn it is. */
void nfq_turn_send(nfq_turn_t* t, void (*send)(void*), void* arg);
/* The same, but returns only once nothing is being sent (at the stop). */
void nfq_turn_send_and_wait(nfq_turn_t* t, void (*send)(void*), void* arg);

/* A verdict waiting to be sent; bytes is the changed packet whose bytes go
 * with it (owned until sent), or none. */
typedef struct nfq_pending {
    uint32_t id;
    uint32_t verdict;
    ki_skb_t* bytes;
} nfq_pending_t;

struct nfq_queue;

/* Verdicts in the order they were decided: the plain ones of a queue, or
 * those that hand changed bytes back of the flows that hash to the lane;
 * appended under lock, sent a turn at a time (see nfq_queue_verdict). */
typedef struct nfq_lane {
    int lock;
    unsigned n;
    nfq_pending_t pending[NFQ_PENDING_MAX];
    nfq_turn_t turn;
    struct nfq_queue* q;
} __attribute__((aligned(64))) nfq_lane_t;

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
    ki_skb_t* slot[NFQ_BATCH];                             /* receive buffers, refilled as packets go to the hooks */
    nfq_lane_t plain;                                      /* the verdicts that carry no bytes */
    nfq_lane_t lanes[NFQ_LANES];                           /* those with changed bytes, by flow */
    int outstanding;                                       /* packets handed to the hooks and not decided yet */
    int (*busy)(const struct ki_skb* skb, unsigned hands); /* from the configuration, or none */
    unsigned hands;                                        /* the other threads that hand packets to the hooks */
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
/* Sends the verdicts that wait, or leaves them to the thread sending those
 * verdicts now, which sends them before it stops. */
void nfq_queue_flush(nfq_queue_t* q);
/* Whether verdicts of the queue wait to be sent. */
int nfq_queue_has_pending(nfq_queue_t* q);

/* A packet's bytes as pieces for a sending system call, behind the n
 * pieces already there. */
typedef struct nfq_iov {
    struct iovec iov[1 + KI_SKB_MAX_FRAGS];
    unsigned n;
} nfq_iov_t;
void nfq_iov_add_skb(nfq_iov_t* l, const ki_skb_t* skb);

/* The module's own IPv4 packets out through the host's routing on the raw
 * socket fd (nfq_send.c). A lane sends once this many wait in it, or at a
 * flush. */
#define NFQ_SEND_AT 32u
void nfq_send_open(int fd);
/* The calling thread flushes before it sleeps: its packets may wait. */
void nfq_send_thread_flushes(void);
/* Takes the packet (0, or a negative error when it cannot go: counted). */
int nfq_send(ki_skb_t* skb);
/* Sends what waits in every lane, or leaves a lane to the thread sending it. */
void nfq_send_flush(void);
/* Sends what is left; packets made from now on are counted as failed. */
void nfq_send_close(void);
void nfq_send_stats(uint64_t* sent, uint64_t* calls, uint64_t* errors);

/* The CPU of each queue's reader, given the CPU of the worker it serves
 * (negative: none, the reader is not bound) and the CPUs this process may
 * use. On a worker's CPU a reader takes turns with that worker, and the
 * flows it reads get one CPU instead of two: so each reader takes the first
 * allowed CPU after its worker's that hosts no worker and no other reader,
 * else one that hosts no worker, else its worker's. */
void nfq_place_readers(const int* workers, unsigned n, const cpu_set_t* allowed, int* readers);

/* From nf_nfqueue.c: the device with that index (made on first sight), the
 * hooks' continuation and the destructor of queued buffers. */
ki_net_device_t* nfq_device_of(int ifindex);
int nfq_continue_packet(ki_skb_t* skb);
void nfq_on_free(ki_skb_t* skb);

#endif
