/* What the filter database needs of the SA database: SA contexts found by
 * index with a reference, the fields the bundles read, each context's list
 * of bundle slots under its own lock, and the linking of a bundle's SAs. */
#ifndef PKTCORE_SADB_LINK_H
#define PKTCORE_SADB_LINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct in_out_context in_out_context_t;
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
in_out_context_t* mrv_sadb_find_sa_by_idx(uint32_t idx);
/* Drops a reference; the last one destroys the context. */
void mrv_sa_release(in_out_context_t* sa);
uint32_t mrv_sa_flags(const in_out_context_t* sa);
/* Non-zero until an inbound packet was decapsulated through the SA or its pair. */
int mrv_sa_unconfirmed(const in_out_context_t* sa);
/* The learnt path MTU, 0 for none. */
uint32_t mrv_sa_path_mtu(const in_out_context_t* sa);
/* The size of a packet of size bytes after the SA's transform. */
uint32_t mrv_sa_size_after(const in_out_context_t* sa, uint32_t size);
/* The context's list of bundle slots and its reader/writer lock. */
void mrv_sa_bundles_lock(in_out_context_t* sa, int write);
void mrv_sa_bundles_unlock(in_out_context_t* sa, int write);
/* The first slot of the list (under the lock); slots link on through next, none at the end. */
struct bundle_slot* mrv_sa_bundles_first(in_out_context_t* sa);
/* Takes a slot off its context's list under the context's lock (no-op when off). */
void mrv_sa_unlink_bundle_slot(in_out_context_t* sa, struct bundle_slot* slot);
/* Links the bundle's SAs (the store's locks held): 1 linked, 0 refused;
 * *out_dead when the outbound half must not be used. What merging freed
 * comes back in the two chains for free_fake_groups_and_pairs. */
int link_contexts_unlocked(struct bundle* b, int* out_dead, void** groups, void** pairs);
void free_fake_groups_and_pairs(void* groups, void* pairs);

#ifdef __cplusplus
}
#endif

#endif
