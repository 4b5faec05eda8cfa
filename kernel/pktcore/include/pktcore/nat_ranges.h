/* NAT address sets: sorted, disjoint, never adjacent address ranges (host
 * order) that translating procedures contribute and the module's ARP
 * answering reads. A set is made on its first insert with room for 32
 * ranges and grows by 32. */
#ifndef PKTCORE_NAT_RANGES_H
#define PKTCORE_NAT_RANGES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nat_ranges {
    uint32_t count;
    uint32_t capacity;
    uint32_t pairs[][2]; /* low, high */
} nat_ranges_t;

#define NAT_RANGES_STEP 32u

/* Adds low..high, joining every range that overlaps or touches it; creates
 * the set when *set is none. 0 when memory is short (the set is unchanged). */
int _nat_ranges_insert(nat_ranges_t** set, uint32_t low, uint32_t high);
/* Adds every range of source to *target (an empty target takes source over
 * whole). Consumes source in every case; 0 when an insert failed. */
int nat_ranges_merge(nat_ranges_t** target, nat_ranges_t* source);
/* Shrinks the capacity to the count (the set may move). */
void nat_ranges_compact(nat_ranges_t** set);
/* 1 when the address lies in a range of the set. */
int nat_ranges_check(const nat_ranges_t* set, uint32_t addr);
void nat_ranges_free(nat_ranges_t* set);

#ifdef __cplusplus
}
#endif

#endif
