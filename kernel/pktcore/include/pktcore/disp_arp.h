/* The dispatcher's ARP entry: answers requests for module-owned addresses. */
#ifndef PKTCORE_DISP_ARP_H
#define PKTCORE_DISP_ARP_H

#include "pktcore/pcap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Consumes the record: a reply for an Ethernet/IPv4 request for an icfg
 * inner address or a NAT-range address (not on a passive cluster node, not
 * an announcement), a drop when it cannot be read or answered, else a pass. */
void disp_in_arp_answer(pcap_arp_rec_t* rec);

#ifdef __cplusplus
}
#endif

#endif
