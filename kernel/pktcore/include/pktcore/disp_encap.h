/* Outbound encapsulation: the SAs of a packet's bundle applied one after the
 * other, innermost first, with the tunnel headers in front of their groups,
 * the per-SA ordering of non-parallel SAs, ESP in UDP, soft and hard limits,
 * and fragmentation of the protected packet where the bundle allows it. */
#ifndef PKTCORE_DISP_ENCAP_H
#define PKTCORE_DISP_ENCAP_H

#include <stdint.h>

#include "pktcore/filt_bundle.h"
#include "pktcore/pcap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The packet's record holds its bundle (one reference on the outbound half)
 * and its head's mark the SAs applied so far; the SA at the mark is applied,
 * then the next ones, and the packet is passed as transformed or dropped. A
 * packet that finds a non-parallel SA busy waits in that SA's queue and is
 * finished by the thread working on the SA. */
void _disp_out_encapsulate(pcap_head_t* head);

/* The governing value of a fragmentation bit (18, 19 or 20 of the flags
 * word; marker the bit that makes an SA's own value binding) for a bundle
 * with tunnel SA t (none: entry 0 decides). */
int bundle_governing_bit(bundle_t* b, const in_out_context_t* t, uint32_t bit, uint32_t marker);

/* The per-SA queue of a non-parallel SA (both directions): 1 when the caller
 * transforms now (the SA is marked busy), 0 when the packet was queued
 * behind others (linked through disp_word). */
int disp_serial_enter(sa_serial_t* q, pcap_head_t* h);
/* The oldest queued packet (the SA stays busy for it), or none (idle again). */
pcap_head_t* disp_serial_next(sa_serial_t* q);

#ifdef __cplusplus
}
#endif

#endif
