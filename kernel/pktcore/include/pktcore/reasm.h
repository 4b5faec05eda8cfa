/* The IPv4 reassembler: one instance per class of traffic collects the
 * fragments of each datagram in a fragment queue, tracks how much leading
 * data is contiguous, trims overlaps, bounds its memory and expires stale
 * queues. The dispatcher finishes a queue one of three ways: it gathers the
 * leading bytes and then lets the fragments go one by one (pseudo mode), it
 * holds every fragment until the datagram is whole and joins them (full
 * mode), or it joins the fragments at once when all came while gathering.
 *
 * A fragment is a packet record (pcap_head_t) whose capture buffer holds one
 * IPv4 fragment. A joined datagram is a buffer chain in offset order, each
 * further buffer with its own IPv4 header (pcap_data.h).
 *
 * Every queue carries a zeroed decision record of the instance's size that
 * belongs to the dispatcher; the operations below name a queue by it. */
#ifndef PKTCORE_REASM_H
#define PKTCORE_REASM_H

#include <stdint.h>

#include "pktcore/kdisp.h"
#include "pktcore/ktree.h"
#include "pktcore/pcap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of __reasm_packet. */
enum {
    REASM_INVALID = 1,     /* empty, beyond byte 65535, or MF with a length not a multiple of 8 */
    REASM_NOMEM = 2,       /* budget or allocation; an existing queue was taken out of the index */
    REASM_DUPLICATE = 3,   /* wholly inside held data, or behind the final fragment */
    REASM_TRIM_FAILED = 4, /* no writable copy for trimming */
    REASM_GATHERING = 5,   /* filed, lock held: still waiting for leading bytes */
    REASM_COMPLETE = 6,    /* filed, lock held: every byte from 0 to the final fragment */
    REASM_LEADING = 7,     /* filed, lock held: the leading bytes are there, the datagram is not whole */
    REASM_PSEUDO = 8,      /* pseudo mode: the fragment passes, the queue keeps no data of it */
    REASM_FULL_WAIT = 9,   /* full mode: filed, not yet whole */
    REASM_FULL_DONE = 10,  /* full mode: whole; the queue left the index with the caller's packet as target */
    REASM_JOINED = 11      /* the caller's slot holds the datagram of a full-mode queue the call released */
};

/* Queue states below 0; 0 and above count the leading bytes still missing. */
#define REASM_STATE_FULL (-1)
#define REASM_STATE_PSEUDO (-2)

/* Fixed costs accounted to the budget besides each fragment's buffer. */
#define REASM_ENTRY_COST 16u
#define REASM_QUEUE_COST 48u
/* Queues the timer frees per pass. */
#define REASM_TICK_BATCH 126u

typedef struct reasm_frag {
    struct reasm_frag* next;
    pcap_head_t* pkt;  /* the fragment's record while the queue does not hold its data */
    pcap_data_t* data; /* full mode: the fragment's data, its record let go */
    uint32_t size_mf;  /* allocated size of the data buffer; bit 31 the more-fragments flag */
    uint16_t offset;   /* in the unfragmented payload, bytes */
    uint16_t len;      /* payload bytes */
} reasm_frag_t;

#define REASM_FRAG_MF 0x80000000u

typedef struct reasm_queue {
    ktree_node_t node;
    uint16_t id;
    uint8_t countdown;
    uint8_t proto;
    uint32_t src, dst;
    reasm_frag_t* frags;      /* sorted by offset, non-overlapping */
    reasm_frag_t* contig_end; /* last entry of the run from offset 0, none while 0 is missing */
    KDISP_MUTEX lock;
    int32_t state;
    ki_atomic_t refs;
    pcap_head_t* target; /* full mode, once complete: receives the joined data */
    uint8_t indexed;     /* under the index lock */
    uint8_t drop_target; /* the full-mode drop: the last release drops the target */
    uint32_t ticked;     /* the tick that last counted this queue down */
    uint32_t accounted;  /* entry costs on the budget */
    uint64_t record[];   /* the dispatcher's decision record */
} reasm_queue_t;

/* The queue-death callback gets the decision record; the data-drop callback
 * a chain of the data buffers the destroyed queue still held. */
typedef void (*reasm_queue_killed_fn)(void* record);
typedef void (*reasm_drop_data_fn)(pcap_data_t* chain);

typedef struct reassembler {
    ktree_t index;
    ki_atomic_t budget;
    ki_atomic_t flush;
    KDISP_RWSEMA lock;
    ki_timer_t* timer;
    uint32_t lifetime;
    uint32_t leading;
    uint32_t record_size;
    uint32_t tick;
    reasm_queue_killed_fn queue_killed;
    reasm_drop_data_fn drop_data;
} reassembler_t;

/* Empty index, budget at limit, starts the timer (period 0: no timer, the
 * owner calls reasm_timer_tick itself). 1, or 0 with nothing left behind. */
int _reassembler_init(reassembler_t* r, uint32_t limit, uint32_t period_usec, uint32_t lifetime, uint32_t leading,
                      uint32_t record_size, reasm_queue_killed_fn killed, reasm_drop_data_fn drop);
/* Stops the timer (waiting for a running tick) and destroys every indexed queue. */
void reassembler_fini(reassembler_t* r);
/* One timer tick (the timer's callback). */
void reasm_timer_tick(reassembler_t* r);
/* Every queue ends at the next tick. */
void reasm_flush(reassembler_t* r);
/* Queues in the index. */
uint32_t reasm_queue_count(reassembler_t* r);

/* Files the fragment *slot (iph its IPv4 header); see the result codes. On
 * codes 3 to 10 *record names the queue's decision record (on 3 only while
 * the call held it); on 5 to 10 *entry is the new fragment's entry. */
int __reasm_packet(reassembler_t* r, const uint8_t* iph, pcap_head_t** slot, void** record, reasm_frag_t** entry);

/* The queue of a decision record, and its state. */
static inline reasm_queue_t* reasm_queue_of(void* record) {
    return (reasm_queue_t*)((char*)record - offsetof(reasm_queue_t, record));
}
/* Gathering: sets the leading bytes still missing (the queue's lock held). */
void reasm_set_need(void* record, uint32_t bytes);
/* The state: bytes still missing, REASM_STATE_FULL or REASM_STATE_PSEUDO. */
int32_t reasm_state(void* record);
/* Drops the caller's reference (after code 8, or after a successful chaining
 * of a complete queue): the datagram a
 * full-mode queue joined when that was the last reference, or none. */
pcap_head_t* reasm_release_queue(reassembler_t* r, void* record);

/* After codes 5 and 7 (lock held): parks the fragment's record, unlocks and
 * drops the caller's reference; what the release handed back, or none. */
pcap_head_t* reasm_pending_attach_fragment_release_queue(reassembler_t* r, void* record, reasm_frag_t* e);
/* After codes 5 to 7 (lock held): takes the fragment out again (its record
 * stays the caller's), unlocks and drops the reference. */
void reasm_pending_detach_fragment_release_queue(reassembler_t* r, void* record, reasm_frag_t* e);
/* After code 6 (lock held): unlocks and chains every fragment's data in
 * offset order into the record of e (the others keep empty shells), and
 * takes the queue out of the index: 1, the caller keeps its reference. 0 when
 * chaining failed: every fragment keeps its own data, the queue left the
 * index and the caller's reference is gone. */
int reasm_before_try_chain_fragments(reassembler_t* r, void* record, reasm_frag_t* e);
/* After code 6 (lock held): the datagram joined at once into the caller's
 * record (every fragment's data chained into it, the queue released, which
 * drops the other records empty): 1, or 0 when chaining failed (as
 * reasm_before_try_chain_fragments). */
int reasm_join_gathered(reassembler_t* r, void* record, reasm_frag_t* e);
/* The dispatchers' reassemblers (one per protocol class, inbound and
 * outbound alike): a budget of fragment bytes each, a one-second timer, and
 * queues that live twenty ticks. */
#define REASM_DISP_BUDGET_BYTES 1000000u
#define REASM_DISP_PERIOD_USEC 1000000u
#define REASM_DISP_LIFETIME_TICKS 20u
/* n dispatcher reassemblers with those values, no leading bytes needed and
 * decision records of record_size bytes: 1, or 0 with none left started. */
int reasm_disp_set_init(reassembler_t* set, uint32_t n, uint32_t record_size, reasm_queue_killed_fn killed,
                        reasm_drop_data_fn drop);
/* Stops n instances, the last first. */
void reasm_set_fini(reassembler_t* set, uint32_t n);
/* The fragments' records linked through next in offset order; the first. */
pcap_head_t* reasm_partial_chain_packets(void* record);
/* Pseudo mode (lock held): unlocks; the queue lets go of every record (they
 * come back chained as by reasm_partial_chain_packets) and of their memory. */
pcap_head_t* reasm_partial_switch_to_pseudo_mode(reassembler_t* r, void* record);
/* Full mode (lock held): unlocks; the first entry. */
reasm_frag_t* reasm_partial_switch_to_reasm_mode(void* record);
/* After codes 9 and 10 and on the entries a switch to full mode left with
 * records: the queue keeps the fragment's data; its record is parked and let
 * go, unless complete, when the caller's record (the target) goes on
 * (outbound: to mrv_give_out_pkt). Drops the caller's reference: the joined
 * datagram when that was the last, or none. */
pcap_head_t* reasm_full_attach_data_release_queue(reassembler_t* r, void* record, reasm_frag_t* e, reasm_frag_t* first,
                                                  int complete);
/* Gives up full mode after codes 9 and 10: the fragment e is taken out (its
 * record keeps its data), the queue leaves the index or, gone already with a
 * target, has it dropped at the last release; the reference is dropped. */
void _reasm_full_drop_and_release_queue(reassembler_t* r, void* record, reasm_frag_t* e);
/* Destroys a queue no one refers to any more. */
void _x__reasm_delete_frag_queue(reassembler_t* r, reasm_queue_t* q);

/* Copies len bytes of the unfragmented payload from payload offset off out
 * of a chain of fragments (each with its own IPv4 header; iph the first's)
 * to to. 1, or 0 when the chain does not hold the whole range. */
int __reasm_copy_partially_reassembled_data(const pcap_data_t* chain, const uint8_t* iph, uint32_t off, uint32_t len,
                                            void* to);

#ifdef __cplusplus
}
#endif

#endif
