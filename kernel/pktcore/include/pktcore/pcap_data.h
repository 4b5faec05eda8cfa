/* The packet buffer: every packet operation above the capture layer goes
 * through these. A packet is the first buffer of a chain; every further
 * buffer is an IPv4 fragment whose own header is not part of the packet.
 * Offset 0 is the first buffer's network header; negative offsets down to
 * minus the MAC length reach into its MAC header.
 *
 * Operations that take a reference (the address of the link naming a buffer)
 * may replace that buffer by a copy or a clone, which takes over its chain
 * link; the old one is released. Copies may sleep on the workers and never do
 * in hook context. A failed operation leaves the packet as it was unless said. */
#ifndef PKTCORE_PCAP_DATA_H
#define PKTCORE_PCAP_DATA_H

#include <stdint.h>

#include "ki/ki_skb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef ki_skb_t pcap_data_t;

/* ---- accessors: no side effects ---- */

/* The buffer after buf in the chain, or none. */
pcap_data_t* _pcap_get_next_data(const pcap_data_t* buf);
/* The address of buf's next link. */
pcap_data_t** _pcap_get_next_data_ptr(pcap_data_t* buf);
/* 1 when buf's next link may be written as it is: it already names a buffer,
 * or buf is not shared. */
int _pcap_next_ptr_is_writable(const pcap_data_t* buf);
/* buf's MAC header, or its network header when the MAC length is 0. */
uint8_t* _pcap_header_mac(const pcap_data_t* buf);
/* buf's MAC header, or none when the MAC length is 0. */
uint8_t* _pcap_header_ethernet(const pcap_data_t* buf);
/* buf's network header (its data start). */
uint8_t* _pcap_header_net(const pcap_data_t* buf);
/* The end of buf's linear data. */
uint8_t* _pcap_header_tail(const pcap_data_t* buf);
/* The same as _pcap_header_net and _pcap_header_tail, for the worker side. */
uint8_t* pcap_header_net(const pcap_data_t* buf);
uint8_t* pcap_header_tail(const pcap_data_t* buf);
/* Room in front of buf's data less the larger of its MAC length and the
 * link-layer room of its route's device (not rounded). */
int32_t _pcap_header_head_reserved(const pcap_data_t* buf);
/* buf's MAC length. */
uint32_t _pcap_header_mac_size(const pcap_data_t* buf);
/* Bytes of buf's linear part (its length less paged data). */
uint32_t _pcap_header_net_size(const pcap_data_t* buf);
/* Room behind buf's linear data. */
uint32_t _pcap_header_tail_reserved(const pcap_data_t* buf);
/* buf's own length (its IPv4 header included for a further buffer). */
uint32_t _pcap_fragment_size(const pcap_data_t* buf);
/* The memory buf takes (its true size). */
uint32_t _pcap_data_allocated_size(const pcap_data_t* buf);
/* The packet's size: the first buffer's length and each further buffer's
 * length less its IPv4 header. */
uint32_t _pcap_packet_size(const pcap_data_t* packet);
/* 1 when buf may be written in place: not shared and its data not shared. */
int _pcap_header_is_writable(const pcap_data_t* buf);
/* For a writable buf: its network header, its MAC header or none, its MAC
 * header or network header. */
uint8_t* _pcap_header_net_writable(pcap_data_t* buf);
uint8_t* _pcap_header_ethernet_writable(pcap_data_t* buf);
uint8_t* _pcap_header_mac_writable(pcap_data_t* buf);
/* The IPv4 header checksum to store for the header at iph of words 32-bit
 * words (at least 5), its checksum field taken as it stands. */
uint16_t _pcap_ip_checksum(const void* iph, uint32_t words);

/* ---- data operations ---- */

/* Makes the buffer named by link unshared (a clone takes its place) and sets
 * its next link to next. That buffer, or none. */
pcap_data_t* _pcap_set_next_data(pcap_data_t** link, pcap_data_t* next);
/* Releases the first buffer of *ref; its next buffer becomes the first. */
void _pcap_free_data(pcap_data_t** ref);
/* Frees every buffer of a chain linked through next. */
void _pcap_free_chain(pcap_data_t* chain);
/* Makes the first buffer of *ref writable: private data, or a private copy
 * with the same room, MAC length and chain link for a shared buffer. Its
 * network header, or none. */
uint8_t* _pcap_header_cow(pcap_data_t** ref);
/* Copies len bytes from packet offset offset of packet (across the chain)
 * to to; the range must lie in the packet. */
void _pcap_copy_bits(const pcap_data_t* packet, int32_t offset, void* to, uint32_t len);
/* Writes len bytes from from at packet offset offset across the chain named by
 * link; a buffer whose linear part does not cover its share is replaced by a
 * private linear copy, a shared one is made private first. The network header
 * of the buffer holding the end of the range, or none. */
uint8_t* _pcap_store_bits(pcap_data_t** link, int32_t offset, const void* from, uint32_t len);
/* The same, for a packet whose first buffer is writable. */
uint8_t* _pcap_store_bits_writable(pcap_data_t** link, int32_t offset, const void* from, uint32_t len);
/* The one's-complement sum of len bytes at packet offset offset across the
 * chain, folded once to 32 bits (low half + high half), not complemented. */
uint32_t _pcap_checksum_bits(const pcap_data_t* packet, int32_t offset, uint32_t len);
/* Cuts the packet at *ref to size bytes (at most its size): buffers behind
 * the new end are released, the one holding it is unshared and cut. That
 * buffer, or none. */
pcap_data_t* _pcap_trim_packet(pcap_data_t** ref, uint32_t size);
/* Builds one linear buffer from a chained packet: the first buffer's data
 * with head and tail bytes of extra room, then each further buffer's data
 * behind its IPv4 header; the header's total length becomes total, MF and the
 * offset are cleared. The new buffer (the chain is released), or none with
 * the chain untouched. */
pcap_data_t* pcap_glue_frags(pcap_data_t* packet, uint32_t total, uint32_t head, uint32_t tail);
/* Makes the first n bytes of the packet at *ref linear in its first buffer,
 * gluing a chain whose first buffer is shorter. The network header, or none
 * when the packet is shorter than n or an allocation failed. */
uint8_t* _pcap_try_linearize_header(pcap_data_t** ref, uint32_t n);
/* The same, for a packet whose first buffer is writable. */
uint8_t* _pcap_try_linearize_header_writable(pcap_data_t** ref, uint32_t n);
/* Makes the packet at *ref one linear writable buffer, then opens head bytes
 * (a multiple of 4; negative removes) right behind its first keep bytes and
 * adds tail bytes at the end (negative removes). The network header, or none. */
uint8_t* _pcap_linearize_packet(pcap_data_t** ref, uint32_t keep, int32_t head, int32_t tail);
/* As _pcap_linearize_packet on the first buffer alone, for a packet whose
 * first keep bytes are linear. */
uint8_t* _pcap_expand_header_net(pcap_data_t** ref, uint32_t keep, int32_t head, int32_t tail);
/* On a writable buf: removes bytes (a multiple of 4) right behind its first
 * keep bytes, moving those and the MAC header forward, and tail bytes from the
 * end. The network header. */
uint8_t* _pcap_pull_header_net_writable(pcap_data_t* buf, uint32_t keep, uint32_t bytes, uint32_t tail);
/* Adds n bytes at the end of the first buffer's linear data, making room and
 * privacy as needed. The network header, or none. */
uint8_t* _pcap_expand_header_net_tail(pcap_data_t** ref, uint32_t n);
/* On a writable buf: removes n bytes from the end. The buffer. */
pcap_data_t* _pcap_pull_header_net_tail_writable(pcap_data_t* buf, uint32_t n);
/* Ethernet over IPv4: turns the single frame at *ref into an IPv4 packet
 * that carries it: a new Ethernet header, then x + 22 free bytes (the outer
 * header and a 2-byte word the dispatcher writes; x a multiple of 4), then
 * the frame without its 802.1Q tag. An offloaded TCP frame becomes a chain
 * of such packets, one per segment. The (first) network header, or none. */
uint8_t* _pcap_l2_ip_encap(pcap_data_t** ref, uint32_t x);
/* The way back: removes the x + 22 bytes in front of the inner Ethernet
 * header and exposes the inner frame (MAC length 14, protocol from its
 * ethertype). 0, or -1 when the bytes cannot be made private and linear. */
int _pcap_l2_ip_decap(pcap_data_t** ref, uint32_t x);
/* Makes a new buffer at *out with buf's metadata (route, device, marks,
 * checksum state, MAC length, header positions) and none of its data: head
 * bytes of room plus the larger of the MAC length and the link-layer room,
 * len bytes of linear data for the caller to write and tail bytes of room.
 * The new buffer's network header, or none. */
uint8_t* __pcap_copy_header(const pcap_data_t* buf, pcap_data_t** out, uint32_t head, uint32_t len, uint32_t tail);

#ifdef __cplusplus
}
#endif

#endif
