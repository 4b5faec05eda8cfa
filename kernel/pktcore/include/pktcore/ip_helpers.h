/* Helpers of the dispatcher on packet buffers: TCP segmentation, IPv4
 * fragmentation, checksums and the selector of a packet quoted in an ICMP
 * error. Pieces made by segmentation and fragmentation follow the first
 * buffer as its further data buffers, each a complete IPv4 packet with a copy
 * of the link-layer header. */
#ifndef PKTCORE_IP_HELPERS_H
#define PKTCORE_IP_HELPERS_H

#include <stdint.h>

#include "pktcore/ipcsum.h"
#include "pktcore/pcap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest IPv4 datagram: its total length is 16 bits. */
#define IP_MAX_TOTAL 65535u

/* The 16-byte packet selector: remote side first, host byte order. */
typedef struct pkt_sel {
    uint32_t remote_addr;
    uint32_t remote_pp; /* protocol 24-31, ICMP type 16-23, port / id / code << 8 in 0-15 */
    uint32_t local_addr;
    uint32_t local_pp;
} pkt_sel_t;

/* Cuts the TCP packet at *ref (total bytes: IP header ip_hlen, TCP header
 * tcp_hlen, payload) into segments of at most mss payload bytes: the packet
 * becomes the first segment, the others follow it as its next buffers, each
 * with a copy of the link-layer header; sequence numbers, lengths, flags and
 * identifications as a card would give them; TCP checksums computed when
 * tcp_csum, IP checksums kept unless deferred. 0 done, -1 failure (nothing
 * new is left behind and the packet stays usable). */
int segm_packet(pcap_data_t** ref, uint32_t total, uint32_t mss, uint32_t ip_hlen, uint32_t tcp_hlen, int tcp_csum,
                int ip_csum_deferred);
/* The same, leaving headroom more bytes of room in front of every new segment
 * for headers the caller adds. */
int segm_packet_with_room(pcap_data_t** ref, uint32_t total, uint32_t mss, uint32_t ip_hlen, uint32_t tcp_hlen,
                          int tcp_csum, int ip_csum_deferred, uint32_t headroom);
/* 0 done or nothing to do, -1 failure. */
int fragm_packet(pcap_data_t** ref, uint32_t size, uint32_t mtu, int ip_csum_deferred);
/* The selector of a quoted packet from its IPv4 header qh and the first 8
 * bytes of its transport header th, oriented like the ICMP error that
 * carries it (inbound or outbound). */
void icmp_quoted_selector(const uint8_t* qh, const uint8_t* th, int inbound, pkt_sel_t* out);
/* 1 filled, 0 the quoted headers are not all there. */
int _icmp_unreach_fill_inner_selector(pcap_head_t* pkt, const uint8_t* ip, pkt_sel_t* out);

#ifdef __cplusplus
}
#endif

#endif
