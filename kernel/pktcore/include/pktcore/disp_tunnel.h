/* Tunnel headers of outbound SAs: the outer IPv4 header a tunnel SA puts in
 * front of a packet, and which SA of a bundle gives a packet its outer header. */
#ifndef PKTCORE_DISP_TUNNEL_H
#define PKTCORE_DISP_TUNNEL_H

#include <stdint.h>

#include "pktcore/pcap_data.h"
#include "pktcore/sa_bundle.h"
#include "pktcore/sadb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* DF modes of a tunnel SA's outer header (flags bits 15-16). */
enum { SA_DF_COPY = 0, SA_DF_CLEAR = 1, SA_DF_SET = 2 };

/* Identifications of outer headers: one global counter, reset with the outbound dispatcher. */
void disp_tunnel_reset_ids(void);

/* Puts t's outer IPv4 header in front of the first buffer of *ref: the inner
 * TTL goes down by one (checksum kept by the incremental rule, or recomputed
 * whole when csum_deferred leaves the outer one for later), protocol 4, TTL
 * 255, the TOS fixed by t or copied, DF by t's mode, the next identification.
 * 1, or 0 when the header room cannot be made (the packet as it was). */
int ip_prepend_one(pcap_data_t** ref, const in_out_context_t* t, int csum_deferred);

/* The SA whose outer header a packet of the bundle carries: entry 0 when it
 * tunnels; when entry 0 is optional, the first later group leader that
 * tunnels unless that one is optional too or a non-optional leader that does
 * not tunnel comes first; else none. */
in_out_context_t* _find_tunnel_sa(sa_bundle_sas_t* b);

#ifdef __cplusplus
}
#endif

#endif
