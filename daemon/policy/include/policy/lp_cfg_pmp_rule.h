// The rule pair of management-protocol connections: one ISAKMP rule and one
// IPsec rule built in code, outside every policy store, under the ids
// IKE_RULE_ID_PMP and IPSEC_RULE_ID_PMP. It survives policy activations;
// either both rules exist or neither does. Read and replaced under the policy lock.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "policy/lp_cfg.h"

// The published rules, or none; the caller holds the policy lock.
LPCFG::rule_isakmp_t* lp_cfg_pmp_get_rule_isakmp();
LPCFG::rule_ipsec_t* lp_cfg_pmp_get_rule_ipsec();
// The algorithms the management rule's parameter sets point to.
AlgsStorage_t* lp_cfg_pmp_get_algs();
// After a crypto plug-in change (the caller holds the write lock): resolves
// them again, messages 547 and 549.
void lp_cfg_pmp_reload_algs();

// Splits a comma-separated list of algorithm names (blanks before each name
// skipped) into the store, appending the entries in order.
void xml_parse_algs_attr_(AlgsStorage_t& store, const std::string& text, LPCFG::alg_type_t type,
                          LPCFG::alg_level_t level, std::vector<const LPCFG::alg_t*>& list);

namespace LPCFG {

// Builds the pair for the management servers from the authentication, the
// exchange mode and the algorithm sets of policy_server_algs.xml in the
// system configuration directory, and publishes it in place of any pair
// published before (which is freed). IPSEC_RULE_ID_PMP, or
// IPSEC_RULE_ID_INVALID with message 533 (the published pair unchanged).
IPSEC_RULE_ID pmp_rule_create(const std::vector<netpeer_t>& peers, const auth_ike_t& auth, bool main_mode,
                              __log_level log_level, const TLogIdent* ident);
// Frees the published pair and its algorithms.
void pmp_rule_delete();
// Points the published pair at one server; the id is not used.
void pmp_rule_set_tunnel(const IPSEC_RULE_ID& id, uint32_t address, uint16_t port);

}  // namespace LPCFG
