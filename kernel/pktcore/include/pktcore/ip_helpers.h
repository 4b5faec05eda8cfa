/* Helpers of the dispatcher on packet buffers: TCP segmentation, IPv4
 * fragmentation, checksums and the selector of a packet quoted in an ICMP
 * error. Pieces made by segmentation and fragmentation follow the first
 * buffer as its further data buffers, each a complete IPv4 packet with a copy
 * of the link-layer header. */
#ifndef PKTCORE_IP_HELPERS_H
#define PKTCORE_IP_HELPERS_H

#include <stdint.h>

#include "pktcore/pcap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The 16-byte packet selector: remote side first, host byte order. */
typedef struct pkt_sel {
    uint32_t remote_addr;
    uint32_t remote_pp; /* protocol 24-31, ICMP type 16-23, port / id / code << 8 in 0-15 */
    uint32_t local_addr;
    uint32_t local_pp;
} pkt_sel_t;

/* 0 done, -1 failure (nothing new is left behind, the packet stays usable). */
int segm_packet(pcap_data_t** ref, uint32_t total, uint32_t mss, uint32_t ip_hlen, uint32_t tcp_hlen, int tcp_csum,
                int ip_csum_deferred);
/* 0 done or nothing to do, -1 failure. */
int fragm_packet(pcap_data_t** ref, uint32_t size, uint32_t mtu, int ip_csum_deferred);
/* The unfolded one's-complement sum of 16-bit words in memory byte order. */
uint32_t __cksum_partial(const void* start, uint32_t len);
/* Folds a partial sum into 16 bits (not complemented). */
uint16_t ipcsum_fold(uint32_t sum);
/* RFC 1624 update of a checksum (memory order) for one changed word. */
void ipcsum_replace2(uint8_t* check, uint16_t old_word, uint16_t new_word);
/* 1 filled, 0 the quoted headers are not all there. */
int _icmp_unreach_fill_inner_selector(pcap_head_t* pkt, const uint8_t* ip, pkt_sel_t* out);

#ifdef __cplusplus
}
#endif

#endif
