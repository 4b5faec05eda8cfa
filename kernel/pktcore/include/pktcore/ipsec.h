/* What AH and ESP share: anti-replay windows (RFC 4302, RFC 4303 with the
 * extended-sequence inference of its Appendix A), the outbound sequence
 * counter, the traffic byte counter with its limits, and the IPv4 header
 * update of a transform. */
#ifndef PKTCORE_IPSEC_H
#define PKTCORE_IPSEC_H

#include <stdint.h>

#include "pktcore/kdisp.h"
#include "pktcore/sadb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The plain window: the tail of an inbound context's allocation. The bit of
 * number s is bit (s - 1) mod size, counted from the most significant bit of
 * bitmap word 0. */
typedef struct ipsec_replay_window {
    uint32_t top;  /* highest number entered (low 32 bits) */
    uint32_t high; /* the high 32 bits belonging to top */
    uint32_t size; /* bits: a power of two and a multiple of 32 */
    uint32_t bitmap[];
} ipsec_replay_window_t;

/* The parallel window: a mutex in front of a plain window. */
typedef struct ipsec_parallel_replay_window {
    KDISP_MUTEX lock;
    uint32_t pad[2];
    ipsec_replay_window_t w;
} ipsec_parallel_replay_window_t;

/* Bytes of the window tail for size bits. */
static inline uint32_t ipsec_replay_window_bytes(uint32_t size, int parallel) {
    return size / 8u + 12u + (parallel ? 16u : 0u);
}
/* 1 when size is usable: a power of two and a multiple of 32. */
int ipsec_replay_size_valid(uint32_t size);

void ipsec_init_replay_window(ipsec_replay_window_t* w, uint32_t size);
/* 0 when its mutex cannot be created. */
int ipsec_init_parallel_replay_window(ipsec_parallel_replay_window_t* w, uint32_t size);
void ipsec_destroy_parallel_replay_window(ipsec_parallel_replay_window_t* w);

/* seq[0] the packet's low 32 bits; in extended mode seq[1] receives the
 * inferred high word. 0 accept, 1 refuse (seq becomes top, 0). */
int ipsec_check_replay(const ipsec_replay_window_t* w, uint32_t seq[2], int extended);
int ipsec_check_replay_parallel(ipsec_parallel_replay_window_t* w, uint32_t seq[2], int extended);
/* Enters an accepted number. */
void ipsec_update_replay_window(ipsec_replay_window_t* w, uint32_t seq);
/* Enters an accepted number (seq as the check left it: low word, inferred
 * high word) under the lock, testing its bit there: 0 entered, 1 refused
 * (already set by a concurrent duplicate, or pushed out of the window
 * meanwhile), so that two copies cannot both pass. */
int ipsec_update_parallel_replay_window(ipsec_parallel_replay_window_t* w, const uint32_t seq[2], int extended);

/* The window of an inbound context checked and entered by its kind. */
int ipsec_ctx_check_replay(in_out_context_t* ctx, uint32_t seq[2]);
/* 0 entered, 1 refused (parallel windows only). */
int ipsec_ctx_update_replay(in_out_context_t* ctx, const uint32_t seq[2]);

/* The window's highest number (for a refusal's report). */
uint32_t ipsec_ctx_window_top(in_out_context_t* ctx);

/* The next outbound number of the context: 0 with *seq and *soft (crossed
 * the soft threshold), or 1 when the sequence space is exhausted (nothing
 * counted). enforce: 0 lets the numbers cycle (AH without a replay mode). */
int ipsec_next_seq(in_out_context_t* ctx, int enforce, uint64_t* seq, int* soft);

/* Adds n bytes to the traffic counter: 0 (with *soft set when the soft
 * limit is reached), or 1 when the total went above the hard limit (the
 * amount is taken back). */
int ipsec_traffic_add(in_out_context_t* ctx, uint64_t n, int* soft);

/* Sets the IPv4 header's total length and protocol, adjusting its checksum
 * incrementally (RFC 1624) unless deferred. */
void ipsec_set_len_proto(uint8_t* iph, uint32_t total_len, uint8_t proto, int deferred);

#ifdef __cplusplus
}
#endif

#endif
