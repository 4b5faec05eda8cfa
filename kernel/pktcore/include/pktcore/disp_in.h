/* The inbound dispatcher: header checks, IPsec traffic for this host taken
 * apart layer by layer (SPI lookup, nesting rules, per-SA order, tunnel
 * headers, the SA selectors), path MTU learning from ICMP, and the filter
 * stage that checks the removed SAs against the filter's bundle. */
#ifndef PKTCORE_DISP_IN_H
#define PKTCORE_DISP_IN_H

#include <stdint.h>

#include "pktcore/ip_helpers.h"
#include "pktcore/pcap.h"
#include "pktcore/sadb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Verdicts of one inbound packet (the outcome the tests and events name). */
enum {
    DIN_V_CANT_GET_SPI = 0,
    DIN_V_NO_TUNNEL_HEADER = 1,
    DIN_V_UNEXPECTED_TUNNEL = 2,
    DIN_V_MIDDLE_TUNNEL = 3,
    DIN_V_BAD_PKT = 4,
    DIN_V_BAD_ICF_CLIENT = 5,
    DIN_V_DECAPSULATE = 6,
    DIN_V_FILTER = 8,
    DIN_V_FILT_DROP = 9,
    DIN_V_FILT_PASS = 10,
    DIN_V_FW_PASS = 13,
    DIN_V_FW_DROP = 14,
    DIN_V_FW_ERROR = 15,
    DIN_V_WRONG_BUNDLE = 16,
    DIN_V_APPLY_PASS_PLAIN = 17,
    DIN_V_NO_FILTER = 18,
    DIN_V_SA_NOT_FOUND = 28,
    DIN_V_SA_DELETED = 29,
    DIN_V_BAD_ESP_UDP = 30,
    DIN_V_FAKE_IN_SA = 31,
    DIN_V_NOT_LEADER = 32,
    DIN_V_OPTIONAL_TUNNEL = 33,
    DIN_V_EXPIRED_IN_SA = 34,
    DIN_V_TCP_SYN = 36,
    DIN_V_TOO_MANY_CONTEXTS = 37,
    DIN_V_TUNNEL_POLICY = 40,
    DIN_V_WRONG_IPSEC = 41,
    DIN_V_PLAIN_UNDER_APPLY = 43,
    DIN_V_WRONG_FRAGMENT_PATH = 44,
    DIN_V_FRAGMENT_ALONE = 45
};

/* One layer of an inbound packet: ip its linear IPv4 header, prev the SA
 * removed last (none for a captured packet), tun the tunnel SA whose header
 * was removed (or none), recheck set when the tunnel's selectors could not
 * be checked without the ports, sel and quoted the packet's and the quoted
 * packet's selector so far. Consumes the packet. */
void _disp_in_process(pcap_head_t* head, const uint8_t* ip, in_out_context_t* prev, in_out_context_t* tun, int recheck,
                      const pkt_sel_t* sel, const pkt_sel_t* quoted);

/* The captured packet's header checks, then _disp_in_process. */
void disp_in_dispatch(pcap_head_t* head);

#ifdef __cplusplus
}
#endif

#endif
