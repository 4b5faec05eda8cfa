/* The SA contexts the filter database works with until the SA database is
 * in the module: the daemon cannot install any (every index is unknown), and
 * tests install contexts directly to drive the bundles. */
#ifndef PKTCORE_SADB_STANDIN_H
#define PKTCORE_SADB_STANDIN_H

#include <stdint.h>

#include "pktcore/sadb_link.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Started and stopped with the bundles. */
int sadb_standin_init(void);
void sadb_standin_fini(void);
/* A context with the index and flags word; it adds overhead bytes to every
 * packet it transforms. 0 when the index is taken or memory is short. */
int sadb_standin_add(uint32_t idx, uint32_t flags, uint32_t overhead);
void sadb_standin_set_unconfirmed(uint32_t idx, int unconfirmed);
void sadb_standin_set_path_mtu(uint32_t idx, uint32_t mtu);
/* Refuses the next links (the SA database's refusal). */
void sadb_standin_refuse_links(int refuse);
/* Marks a context hard-expired: a link then reports its outbound half dead. */
void sadb_standin_set_expired(uint32_t idx, int expired);
/* Kills a context as the SA database does: each of its bundle slots' halves
 * is killed, then the database's reference goes. */
void sadb_standin_kill(uint32_t idx);
/* Contexts alive (their records not yet freed). */
uint32_t sadb_standin_live(void);
/* Kills every context. */
void sadb_standin_clear(void);

#ifdef __cplusplus
}
#endif

#endif
