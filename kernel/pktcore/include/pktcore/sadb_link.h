/* What the filter database's bundles need of SA contexts: contexts found by
 * index with a reference, the fields the bundles read, each context's list
 * of bundle slots under its own lock, and the linking of a bundle's SAs.
 * Served by the SA stand-in (sadb_standin.h) under names of its own, so that
 * it sits beside the SA database until the bundles move onto it. */
#ifndef PKTCORE_SADB_LINK_H
#define PKTCORE_SADB_LINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fsa_ctx fsa_ctx_t;
struct bundle;
struct bundle_slot;

/* Context flags word, as the bundles read it. */
#define SA_F_DIR_MASK 0x3u          /* 0 inbound, 1 outbound, 3 either, 2 invalid */
#define SA_F_DIR_IN 0x0u
#define SA_F_DIR_OUT 0x1u
#define SA_F_DIR_BOTH 0x3u
#define SA_F_KIND_SHIFT 2           /* bits 2-6: the transform kind */
#define SA_F_KIND_MASK 0x7Cu
#define SA_F2_TUNNEL 0x0200u        /* second byte 0x02 */
#define SA_F2_OPTIONAL 0x0800u      /* second byte 0x08: may be missing on an inbound packet */
#define SA_F2_LEADER 0x1000u        /* second byte 0x10 */
#define SA_F2_20 0x2000u            /* second byte 0x20 */
#define SA_F3_04 0x040000u          /* third byte 0x04 */
#define SA_F3_20 0x200000u          /* third byte 0x20 */

/* The context with the index, with one more reference, or none. */
fsa_ctx_t* fsa_find_by_idx(uint32_t idx);
/* Drops a reference; the last one destroys the context. */
void fsa_release(fsa_ctx_t* sa);
uint32_t fsa_flags(const fsa_ctx_t* sa);
/* Non-zero until an inbound packet was decapsulated through the SA or its pair. */
int fsa_unconfirmed(const fsa_ctx_t* sa);
/* The learnt path MTU, 0 for none. */
uint32_t fsa_path_mtu(const fsa_ctx_t* sa);
/* The size of a packet of size bytes after the SA's transform. */
uint32_t fsa_size_after(const fsa_ctx_t* sa, uint32_t size);
/* The context's list of bundle slots and its reader/writer lock. */
void fsa_bundles_lock(fsa_ctx_t* sa, int write);
void fsa_bundles_unlock(fsa_ctx_t* sa, int write);
/* The first slot of the list (under the lock); slots link on through next, none at the end. */
struct bundle_slot* fsa_bundles_first(fsa_ctx_t* sa);
/* Takes a slot off its context's list under the context's lock (no-op when off). */
void fsa_unlink_bundle_slot(fsa_ctx_t* sa, struct bundle_slot* slot);
/* Links the bundle's SAs (the store's locks held): 1 linked, 0 refused;
 * *out_dead when the outbound half must not be used. What merging freed
 * comes back in the two chains for fsa_free_groups_and_pairs. */
int fsa_link_contexts_unlocked(struct bundle* b, int* out_dead, void** groups, void** pairs);
void fsa_free_groups_and_pairs(void* groups, void* pairs);

#ifdef __cplusplus
}
#endif

#endif
