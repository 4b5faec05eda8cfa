/* NAT header translation: rewrites the local address, the local TCP/UDP port
 * or ICMP echo id and, for ICMP errors, the quoted packet and the outer
 * address of the packet of a firewall run in place, keeping every checksum
 * right by incremental update, and the run's selectors with it.
 *
 * A translation is a shift: an address delta (translated minus
 * untranslated, wrapping) and a port delta. Output packets have their
 * source moved forward by it, input packets their destination moved back.
 * Results: FW_NEXT, or FW_ERROR (logged as a warning). */
#ifndef PKTCORE_NAT_XLATE_H
#define PKTCORE_NAT_XLATE_H

#include <stdint.h>

#include "pktcore/fwrun.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the local address (new_be, network order) of every buffer of the
 * packet whose first header, writable, is ip, keeping each IP header
 * checksum (unless an output packet's is computed later). 1, or 0 when a
 * buffer could not be made writable. */
int nat_translate_addrs(pcap_head_t* pkt, uint8_t* ip, uint32_t new_be);

/* The address only (subnet shift); outer_src: an output ICMP error matched
 * by its quoted packet also has its outer source set. */
int32_t _nat_translate(uint32_t addr_delta, fw_run_ctx_t* ctx, int outer_src);
int32_t _napt_translate_tcp_udp(uint32_t addr_delta, uint16_t port_delta, fw_run_ctx_t* ctx);
int32_t _napt_translate_icmp(uint32_t addr_delta, uint16_t id_delta, fw_run_ctx_t* ctx);
int32_t _napt_translate_tcp_udp_port(uint16_t port_delta, fw_run_ctx_t* ctx);
/* An ICMP error whose quoted packet the filter matched (the run has an inner selector). */
int32_t _napt_translate_icmp_unreach_tcp_udp_icmp(uint32_t addr_delta, uint16_t port_delta, fw_run_ctx_t* ctx,
                                                  int outer_src);

/* Shared by the translating procedures: a static argument holding a copy of
 * v (none when memory is short, logged), and an address as "%u.%u.%u.%u". */
fw_cb_arg_t* nat_static_arg_of(fw_load_ctx_t* ctx, const void* v, uint32_t size);
void nat_ip_text(char out[16], uint32_t a);
/* The local ranges of a selector block: the smallest low address (0 for
 * none), all shifted by delta, all added to the NAT ARP set (0 logged). */
uint32_t nat_min_local_addr(_krange_sel* b);
void nat_shift_local_addrs(_krange_sel* b, uint32_t delta);
int nat_add_arp_ranges(fw_load_ctx_t* ctx, _krange_sel* b);
/* basic_natr's selector check and fix: the input block's single local point
 * (or, with tport 0, its smallest address) against the translated endpoint;
 * the deltas, or 0 when refused (logged). */
int _natr_check_and_fix_selectors(fw_load_ctx_t* ctx, _krange_sel* sel, _krange_sel* sel2, uint32_t tip, uint16_t tport,
                                  uint32_t* addr_delta, uint16_t* port_delta);
/* basic_natr's argument for a translated port (address and port, or port only when tip is 0). */
fw_cb_arg_t* nat_redirect_natr_form(fw_load_ctx_t* ctx, uint32_t tip, uint32_t ad, uint16_t pd, uint32_t outer);

/* The NAPT procedures': ICMP echo-like types (0, 8, 13-18); the warning
 * for a refused binding and the stage's result for it (lo..hi the address
 * range, plo..phi the port range, b the record with the existing translation);
 * the connection of a new binding filed on slot 0 with its argument. */
int nat_icmp_echo_like(uint8_t type);
struct napt_binding_rec;
int32_t _napt_log_alloc_binding_error(fw_run_ctx_t* ctx, int result, uint32_t lo, uint32_t hi, uint16_t plo,
                                      uint16_t phi, const struct napt_binding_rec* b);
void _napt_add_filter(fw_run_ctx_t* ctx, fw_repl_entry_t* e);

/* The ICMP error types whose quoted packet is translated: 3, 4, 5, 11, 12. */
int nat_icmp_is_error(uint8_t type);

#ifdef __cplusplus
}
#endif

#endif
