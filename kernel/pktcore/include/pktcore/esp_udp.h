/* ESP in UDP: the UDP header the ESP module leaves room for on output, the
 * recognition of UDP-encapsulated ESP on input, the repair of the inner packet
 * after decapsulation behind a NAT, and the peer moves a floating SA follows.
 * Two forms, by the SA's ESP-in-UDP header length: 8 (the UDP header) and 16
 * (the UDP header and an 8-byte zero marker). Addresses and ports are kept as
 * the packet carries them (memory order). */
#ifndef PKTCORE_ESP_UDP_H
#define PKTCORE_ESP_UDP_H

#include <stdint.h>

#include "pktcore/pcap_data.h"
#include "pktcore/sadb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SA_APP_PEER_CHANGED 2u
#define SA_PEER_CHANGED_REPORT 14u

/* Fills the UDP header behind the IPv4 header at iph (ESP already applied,
 * its room left by the ESP module); csum_deferred: the IP checksum is
 * computed later, leave it. */
void esp_udp_encap(const in_out_context_t* ctx, uint8_t* iph, uint32_t peer_addr, uint16_t peer_port,
                   int csum_deferred);
/* 8, 16, or 0 (not ESP in UDP) for the inbound UDP packet pkt with IPv4
 * header iph; on 8 and 16 its ports. linear: the 20 bytes after the header
 * are readable at iph already. */
int esp_udp_check_input(int linear, const uint8_t* iph, const pcap_data_t* pkt, uint16_t* sport, uint16_t* dport);
/* Repairs the decapsulated inner packet (linear at iph, its total length
 * long) and follows a floating peer to the outer source. 1 keep, 0 drop. */
int esp_udp_decap(in_out_context_t* ctx, uint8_t* iph, uint32_t outer_src, uint16_t outer_sport);
/* Whether some outbound SA of the local-endpoint tree (0: form 8, 1: form
 * 16) has the local port; on tree 0 the daemon's local port counts too. */
int is_esp_udp_my_port(int tree, uint16_t port);
/* The peer of the context's IKE SA moved (outer source of a packet): every
 * floating context of the record follows and the daemon is told. 1 moved. */
int _mrv_in_sa_update_esp_udp_peer(__sa_base_t* c, uint32_t addr, uint16_t port);

#ifdef __cplusplus
}
#endif

#endif
