/* The packet buffer: every packet operation above the capture layer goes
 * through these. A packet is the first buffer of a chain; every further
 * buffer is an IPv4 fragment whose own header is not part of the packet.
 * Offset 0 is the first buffer's network header. */
#ifndef PKTCORE_PCAP_DATA_H
#define PKTCORE_PCAP_DATA_H

#include <stdint.h>

#include "ki/ki_skb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef ki_skb_t pcap_data_t;

pcap_data_t* _pcap_get_next_data(const pcap_data_t* b);
pcap_data_t** _pcap_get_next_data_ptr(pcap_data_t* b);
int _pcap_next_ptr_is_writable(const pcap_data_t* b);
uint8_t* _pcap_header_mac(const pcap_data_t* b);
uint8_t* _pcap_header_ethernet(const pcap_data_t* b);
uint8_t* _pcap_header_net(const pcap_data_t* b);
uint8_t* _pcap_header_tail(const pcap_data_t* b);
uint8_t* pcap_header_net(const pcap_data_t* b);
uint8_t* pcap_header_tail(const pcap_data_t* b);
int32_t _pcap_header_head_reserved(const pcap_data_t* b);
uint32_t _pcap_header_mac_size(const pcap_data_t* b);
uint32_t _pcap_header_net_size(const pcap_data_t* b);
uint32_t _pcap_header_tail_reserved(const pcap_data_t* b);
uint32_t _pcap_fragment_size(const pcap_data_t* b);
uint32_t _pcap_data_allocated_size(const pcap_data_t* b);
uint32_t _pcap_packet_size(const pcap_data_t* p);
int _pcap_header_is_writable(const pcap_data_t* b);
uint8_t* _pcap_header_net_writable(pcap_data_t* b);
uint8_t* _pcap_header_ethernet_writable(pcap_data_t* b);
uint8_t* _pcap_header_mac_writable(pcap_data_t* b);
uint16_t _pcap_ip_checksum(const void* iph, uint32_t words);

pcap_data_t* _pcap_set_next_data(pcap_data_t** link, pcap_data_t* next);
void _pcap_free_data(pcap_data_t** ref);
/* Frees every buffer of a chain linked through next. */
void _pcap_free_chain(pcap_data_t* chain);
uint8_t* _pcap_header_cow(pcap_data_t** ref);
void _pcap_copy_bits(const pcap_data_t* p, int32_t offset, void* to, uint32_t len);
uint8_t* _pcap_store_bits(pcap_data_t** link, int32_t offset, const void* from, uint32_t len);
uint8_t* _pcap_store_bits_writable(pcap_data_t** link, int32_t offset, const void* from, uint32_t len);
uint32_t _pcap_checksum_bits(const pcap_data_t* p, int32_t offset, uint32_t len);
pcap_data_t* _pcap_trim_packet(pcap_data_t** ref, uint32_t size);
pcap_data_t* pcap_glue_frags(pcap_data_t* p, uint32_t total, uint32_t head, uint32_t tail);
uint8_t* _pcap_try_linearize_header(pcap_data_t** ref, uint32_t n);
uint8_t* _pcap_try_linearize_header_writable(pcap_data_t** ref, uint32_t n);
uint8_t* _pcap_linearize_packet(pcap_data_t** ref, uint32_t a, int32_t b, int32_t c);
uint8_t* _pcap_expand_header_net(pcap_data_t** ref, uint32_t a, int32_t b, int32_t c);
uint8_t* _pcap_pull_header_net_writable(pcap_data_t* b, uint32_t a, uint32_t bytes, uint32_t c);
uint8_t* _pcap_expand_header_net_tail(pcap_data_t** ref, uint32_t n);
pcap_data_t* _pcap_pull_header_net_tail_writable(pcap_data_t* b, uint32_t n);
/* Ethernet over IPv4: the frame behind x + 22 free bytes (outer header and a
 * 2-byte word) and a new Ethernet header; and the way back. */
uint8_t* _pcap_l2_ip_encap(pcap_data_t** ref, uint32_t x);
int _pcap_l2_ip_decap(pcap_data_t** ref, uint32_t x);
uint8_t* __pcap_copy_header(const pcap_data_t* b, pcap_data_t** out, uint32_t h, uint32_t a, uint32_t t);

#ifdef __cplusplus
}
#endif

#endif
