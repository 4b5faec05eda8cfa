// Helpers over the filters of one policy: comparing the traffic two filters
// select, redirecting IPsec rules from one filter to another, comparing
// address pools, widening net objects and the text of rule chains. They work
// on a parsed policy that no other thread sees.
#pragma once

#include <string>
#include <vector>

#include "policy/lp_cfg_types.h"

// Same name and same argument text, byte for byte.
[[nodiscard]] bool lp_cfg_filter_fw_proc_equal_(const LPCFG::cfg_filter_t::fwproc_t& a,
                                                const LPCFG::cfg_filter_t::fwproc_t& b);
// Same protocols, same address ranges (first and last) and same port ranges,
// each list in order; ICMP, SPI and CPI lists are not compared.
[[nodiscard]] bool lp_cfg_netobj_equal_(const LPCFG::netobj_t& a, const LPCFG::netobj_t& b);
// Same firewall procedures, same "peer" and same "local" net objects, in order.
[[nodiscard]] bool lp_cfg_filter_equal_selector_and_fw_(const LPCFG::cfg_filter_t& a, const LPCFG::cfg_filter_t& b);
// Replaces every occurrence of the old filter in the rule's filters; false.
bool lp_cfg_rule_ipsec_replace_filter_(LPCFG::rule_ipsec_t& rule, const LPCFG::cfg_filter_t* old_filter,
                                       LPCFG::cfg_filter_t* new_filter);
// The same for every rule of the chain; false.
bool lp_cfg_rule_ipsec_chain_replace_filter_(LPCFG::rule_ipsec_chain_t& chain, const LPCFG::cfg_filter_t* old_filter,
                                             LPCFG::cfg_filter_t* new_filter);
// First and last addresses equal.
[[nodiscard]] bool lp_cfg_ip_range_equal_(const LPCFG::IPRange_t& a, const LPCFG::IPRange_t& b);
// The same number of ranges, each pair equal in order.
[[nodiscard]] bool lp_cfg_pool_ranges_equal_(const LPCFG::cfg_pool_t& a, const LPCFG::cfg_pool_t& b);
// The pool of the chain's first IPsec rule has the pool's ranges.
[[nodiscard]] bool lp_cfg_rule_ipsec_equal_pool_(const LPCFG::rule_ipsec_chain_t& chain, const LPCFG::cfg_pool_t& pool);
// Appends the ranges, in order, to the "ip" list of every net object.
void lp_cfg_netobj_append_ip_(std::vector<LPCFG::netobj_t>& objects, const std::vector<LPCFG::IPRange_t>& ranges);
// Deletes every filter of the list and empties it.
void FOR_EACH_CLEAR_(std::vector<LPCFG::cfg_filter_t*>& filters);
// "(r1), (r3)": per chain its first IPsec rule's name in parentheses.
std::string lp_cfg_chain_text_(const std::vector<LPCFG::rule_ipsec_chain_t>& chains);
