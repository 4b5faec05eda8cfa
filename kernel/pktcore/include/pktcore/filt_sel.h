/* Selectors of the filter database: the packet selector (remote point, then
 * local point), selector ranges and blocks, and how a packet selector is
 * matched against them, also while its transport part is not known. */
#ifndef PKTCORE_FILT_SEL_H
#define PKTCORE_FILT_SEL_H

#include <stddef.h>
#include <stdint.h>

#include "pktcore/ip_helpers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The packet selector: remote address and service word, local address and
 * service word, each u32 in host order. The service word holds the protocol
 * in bits 24-31, the ICMP type in 16-23 and the port (ICMP echo identifier,
 * or ICMP code << 8) in 0-15. */
typedef pkt_sel_t _kpair_sel;

typedef struct sel_point {
    uint32_t addr;
    uint32_t pp;
} sel_point_t;

typedef struct _sel_range {
    sel_point_t low;
    sel_point_t high;
} _sel_range;

/* A selector block: the first split ranges are remote ranges, the others
 * local ranges (0 < split < count for a block read from the daemon). */
typedef struct _krange_sel {
    uint32_t split;
    uint32_t count;
    _sel_range ranges[];
} _krange_sel;

/* Results of matching. */
enum { SEL_NONE = 0, SEL_MAYBE = 1, SEL_MATCH = 2 };

static inline size_t krange_sel_size(uint32_t count) {
    return sizeof(_krange_sel) + (size_t)count * sizeof(_sel_range);
}
static inline sel_point_t sel_remote(const _kpair_sel* s) {
    sel_point_t p = {s->remote_addr, s->remote_pp};
    return p;
}
static inline sel_point_t sel_local(const _kpair_sel* s) {
    sel_point_t p = {s->local_addr, s->local_pp};
    return p;
}
static inline uint8_t sel_proto(uint32_t pp) { return (uint8_t)(pp >> 24); }
static inline uint8_t sel_icmp_type(uint32_t pp) { return (uint8_t)(pp >> 16); }

/* 1 when the point lies in the range (address and service word). */
int sel_range_holds(const _sel_range* r, sel_point_t p);
/* The grade of a point whose transport part is not known: SEL_MATCH when the
 * range covers every port and type of the point's protocol, SEL_MAYBE when
 * only the protocol agrees, SEL_NONE otherwise (the address must lie in it). */
int sel_range_grade(const _sel_range* r, sel_point_t p);
/* A packet selector against remote ranges [0, split) and local ranges
 * [split, count) of a block; transport 0 uses the graded test. */
int sel_ranges_test(const _sel_range* ranges, uint32_t split, uint32_t count, const _kpair_sel* p, int transport);
static inline int krange_sel_test(const _krange_sel* b, const _kpair_sel* p, int transport) {
    return sel_ranges_test(b->ranges, b->split, b->count, p, transport);
}
/* An exact selector: match on all 16 bytes; without the transport part
 * never a match, maybe when both addresses and the remote protocol agree. */
int sel_exact_test(const _kpair_sel* f, const _kpair_sel* p, int transport);
/* 1 when the two blocks have the same split, count and ranges. */
int krange_sel_equal(const _krange_sel* a, const _krange_sel* b);

#ifdef __cplusplus
}
#endif

#endif
