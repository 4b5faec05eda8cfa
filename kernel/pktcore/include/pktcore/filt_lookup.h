/* The filter lookup of the dispatcher: the hash cache first, then the
 * store's lists in order (default, dynamic, auxiliary, active), with the
 * graded test of fragments whose ports are unknown and the matching of ICMP
 * errors through the packet they quote. */
#ifndef PKTCORE_FILT_LOOKUP_H
#define PKTCORE_FILT_LOOKUP_H

#include <stdint.h>

#include "pktcore/filt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The filter for a packet with one more reference, or none. pkt gives the
 * interface id and the direction; ip is the packet's IPv4 header (read for
 * ICMP errors). *state: 0 when the transport part of sel is not known, else
 * 1 or the bytes of it that are there; with none it says why: 0 no filter
 * applies, more the lookup needs that much more of the packet. inner is the
 * quoted packet's selector of an ICMP error (filled here when its remote
 * service word is 0); *inner_match is set when it decided. */
filt_t* filt_table_lookup(pcap_head_t* pkt, const uint8_t* ip, const _kpair_sel* sel, uint32_t* state,
                          _kpair_sel* inner, int* inner_match);
/* The quoted selector of an ICMP error of which avail bytes after the outer
 * IPv4 header are there: 0 filled, a positive number of bytes still needed,
 * -1 when the quoted header is unusable. */
int _icmp_unreach_partial_try_fill_inner_selector(pcap_head_t* pkt, const uint8_t* ip, uint32_t avail,
                                                  _kpair_sel* inner);

#ifdef __cplusplus
}
#endif

#endif
