// The automatic pass selectors for IKE: the local and remote addresses and
// ports of the IKE traffic of every ISAKMP rule marked "autopass", as two
// net objects from which the filter database builds its pass filter.
#pragma once

#include <stdint.h>

#include <vector>

#include "policy/lp_cfg_types.h"

// Inserts the range into a list sorted by first address, merging it with
// every range it overlaps (adjacent ranges stay apart).
void append_new_ip(std::vector<LPCFG::IPRange_t>& list, const LPCFG::IPRange_t& range);
// Appends port..port unless a range of the list holds the port.
void append_new_port(std::vector<LPCFG::PortRange_t>& list, uint16_t port);
// The filter's peer addresses into the list; true once it holds all addresses.
[[nodiscard]] bool autopass_fill_remote_ip_from_filter(const LPCFG::cfg_filter_t& filter,
                                                       std::vector<LPCFG::IPRange_t>& list);
// The rule's tunnel peers and, where traffic may bypass the tunnels, its
// filters' peers; true when the list holds all addresses.
[[nodiscard]] bool autopass_fill_remote_ip_from_ipsec_rule(const LPCFG::rule_ipsec_t& rule,
                                                           std::vector<LPCFG::IPRange_t>& list);
// Brings each list to one net object and fills it from the active policy's
// autopass ISAKMP rules; the local side also gets IKE_PORT and NATT_PORT,
// both sides UDP. False when no rule asked for a pass (no local address).
// Takes the policy read lock.
[[nodiscard]] bool lp_cfg_autopass_ike_make_selector(std::vector<LPCFG::netobj_t>& remote,
                                                     std::vector<LPCFG::netobj_t>& local);
