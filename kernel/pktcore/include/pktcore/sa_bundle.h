/* The SAs of an SA bundle as the SA database sees them. The filter database
 * owns bundles (filter, request, reference count, kill marks) and keeps this
 * part in each: N outbound-side entries followed by N inbound-side entries,
 * entry 0 the innermost SA (applied first on output, removed last on input). */
#ifndef PKTCORE_SA_BUNDLE_H
#define PKTCORE_SA_BUNDLE_H

#include <stdint.h>

#include "pktcore/sadb.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sa_bundle_sas;

typedef struct sa_bundle_entry {
    in_out_context_t* ctx;
    sa_link_t link; /* on the context's bundle list */
    uint32_t pos;   /* 0..N-1 outbound side, N..2N-1 inbound side */
    struct sa_bundle_sas* bundle;
} sa_bundle_entry_t;

/* Called by the SA database once its locks are off, for a half (0 outbound,
 * 1 inbound) whose entry a dying or expired context dropped: the half is
 * held for the call (one count on in_holds/out_holds), which the hook drops. */
typedef void (*sa_bundle_kill_fn)(struct sa_bundle_sas* b, int inbound);

typedef struct sa_bundle_sas {
    uint32_t count;             /* N */
    sa_bundle_entry_t* entries; /* 2N */
    uint8_t expired;
    /* Counts on each half: the owner's, and the SA database's while a kill is under way. */
    ki_atomic_t in_holds, out_holds;
    sa_bundle_kill_fn kill;    /* none: the database only marks the bundle expired */
    ki_atomic64_cell_t limits; /* cached header length and limits; 0 forces recomputation */
} sa_bundle_sas_t;

static inline sa_bundle_entry_t* sa_bundle_out(sa_bundle_sas_t* b, uint32_t i) { return &b->entries[i]; }
static inline sa_bundle_entry_t* sa_bundle_in(sa_bundle_sas_t* b, uint32_t i) { return &b->entries[b->count + i]; }
/* The entry on a context's bundle list. */
static inline sa_bundle_entry_t* sa_bundle_entry_of(sa_link_t* l) {
    return (sa_bundle_entry_t*)((char*)l - offsetof(sa_bundle_entry_t, link));
}

/* Checks that the bundle's contexts belong together, merges their pairs and
 * groups so that one negotiation's SAs expire together, and hangs the bundle
 * on every context (called with the filter database's locks held). *expired
 * becomes 1 when an outbound SA's group already reached a hard limit (its
 * entry is not hung). Pairs and groups that merging emptied are chained on
 * *freed_pairs and *freed_groups whatever the result; the caller frees them
 * with free_fake_groups_and_pairs once its locks are dropped. 1 linked, 0
 * refused (merges made before the refused SA stay). */
int link_contexts_unlocked(sa_bundle_sas_t* bundle, int* expired, sa_pair_t** freed_pairs, sa_group_t** freed_groups);
void free_fake_groups_and_pairs(sa_pair_t* freed_pairs, sa_group_t* freed_groups);
/* Takes an entry off its context's bundle list under the context's lock (none when it is off). */
void sa_bundle_entry_unhang(sa_bundle_entry_t* e);
/* The size of a packet of len bytes after the context's transform (ESP in UDP included). */
uint32_t sa_size_after(const in_out_context_t* ctx, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
