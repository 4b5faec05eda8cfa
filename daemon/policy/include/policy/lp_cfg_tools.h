// Matching of policy network objects against addresses, ports and the
// engine's traffic selectors. Callers hold the policy read lock while they
// use policy objects; nothing here changes the policy. An address or port of
// 0 given to a check means that side is not tested.
#pragma once

#include <stdint.h>

#include <string>

#include "ike/ike_types.h"
#include "policy/lp_cfg_types.h"

[[nodiscard]] bool lp_cfg_range_check_ip(const LPCFG::IPRange_t& range, uint32_t address);
[[nodiscard]] bool lp_cfg_range_check_ip_range(const LPCFG::IPRange_t& range, uint32_t first, uint32_t last);
[[nodiscard]] bool lp_cfg_range_check_port_range(const LPCFG::PortRange_t& range, uint16_t first, uint16_t last);
// The peer's address is 0 or equal and its port is 0 or equal.
[[nodiscard]] bool lp_cfg_netpeer_check_ip_port(const LPCFG::netpeer_t& peer, uint32_t address, uint16_t port);
// One of the "ip" ranges holds the address (false without ranges).
[[nodiscard]] bool lp_cfg_netobj_check_ip(const LPCFG::netobj_t& object, uint32_t address);
// The remote address in some "peer" object and the local one in some
// "local" object, each list not given passing.
[[nodiscard]] bool lp_cfg_filter_check_ip(const LPCFG::cfg_filter_t& filter, uint32_t local, uint32_t remote);
[[nodiscard]] bool lp_cfg_tunnel_check_ip(const LPCFG::tunnel_t& tunnel, uint32_t local, uint32_t remote);
// A tunnel of the rule fits; else, where traffic may go outside the tunnels
// (or there are none), one of the rule's filters fits.
[[nodiscard]] bool lp_cfg_rule_ipsec_check_ip(const LPCFG::rule_ipsec_t& rule, uint32_t local, uint32_t remote);
// The ISAKMP rule's peers fit the remote and local ends; a side its peers
// leave open is decided by the rule's IPsec rules.
[[nodiscard]] bool lp_cfg_rule_isakmp_check_ip_port(const LPCFG::rule_isakmp_t& rule, const IkeIpPort& remote,
                                                    const IkeIpPort& local);
// The selector fits the net object (protocol, ports, address span); the
// output, when given, receives the matched part.
[[nodiscard]] bool lp_cfg_netobj_check_ike_packet(const LPCFG::netobj_t& object, bool icmp_allowed,
                                                  const IkeSingleTrSel& selector, IkeSingleTrSel* out);
// An IKEv1 quick-mode selector pair against a filter's (modified) local and peer objects.
[[nodiscard]] bool lp_cfg_filter_check_ike1_ph2_selector(const LPCFG::cfg_filter_t& filter,
                                                         const IkeSimpleTrSel& selector, IkeSingleTrSel* out_local,
                                                         IkeSingleTrSel* out_remote);

// An engine identity with the printable text of its distinguished name
// (empty for other types), as the credential lookups make it.
struct IkeIdPtr_wrap_t {
    IkeIdPtr id;
    std::string dn;
};
// The policy identity accepts the engine identity: same kind; any value of
// it, or the same DN text byte for byte, or the same value bytes.
[[nodiscard]] bool lp_cfg_ipsecid_check(const LPCFG::ipsecid_t& id, const IkeIdPtr_wrap_t& peer);

// Adds one selector to a side of a selector set: nothing when a selector
// there (from number 1 with keep_first, else from 0) encompasses it; it
// replaces the first one it encompasses; else it fills the empty side or is
// appended.
void IkeTrSel_add_(IkeTrSel& set, IkePersonality side, const IkeSingleTrSel& selector, bool keep_first);
// Adds the selectors that offer the net object to a side, with the
// protocol of `protocol_of` when the object allows it; returns 0.
int lp_cfg_netobj_extend_ike2_trsel(const LPCFG::netobj_t& object, const IkeSingleTrSel& protocol_of, int unused,
                                    IkePersonality side, IkeTrSel& set, bool keep_first);
// An IKEv2 selector set against a filter: its interface, then at least one
// local and one remote selector matched by its (modified) objects.
[[nodiscard]] bool lp_cfg_filter_check_ike2_ph2_full_selector(const LPCFG::cfg_filter_t& filter, uint32_t ifindex,
                                                              const IkeTrSel& set);
// Adds to a side the part of a received selector that the net object allows
// (limited to the ranges holding the hint's address, when given); returns 0.
int lp_cfg_netobj_intersect_ike_trsel(const LPCFG::netobj_t& object, const IkeSingleTrSel& received,
                                      IkePersonality side, const IkeSingleTrSel* hint, IkeTrSel& set);
// A list written as "a, b, " for a log text loses its last ", ".
void lp_cfg_cut_trailing_comma(std::string& list);
