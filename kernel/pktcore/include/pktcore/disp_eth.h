/* The dispatcher's Ethernet-over-IPv4 entries, called from the bridge input
 * and IPv4 forward hooks. */
#ifndef PKTCORE_DISP_ETH_H
#define PKTCORE_DISP_ETH_H

#include <stdint.h>

#include "pktcore/pcap_data.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A bridged frame on the interface at table index: wrapped into the IPv4
 * packet its Ethernet filter describes (every header DF, identification 0,
 * the VLAN word behind it). 0 no filter matches, 1 wrapped, -1 the wrap
 * failed (the caller drops). ethertype is the host value of the frame's
 * type word, vlan the tag word as it stands, with its present mark. */
int _mrv_disp_in_eth(uint16_t index, pcap_data_t** ref, uint16_t ethertype, uint16_t vlan);
/* A forwarded IPv4 packet carrying a wrapped frame from the filter's peer:
 * unwrapped back into the frame, its VLAN word in *vlan. 0 not ours, 1
 * unwrapped, -1 the unwrap failed. */
int _mrv_disp_forward_ip(uint16_t index, pcap_data_t** ref, uint16_t* vlan);

#ifdef __cplusplus
}
#endif

#endif
