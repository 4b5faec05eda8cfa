// The rule pair of management-protocol connections: one ISAKMP rule and one
// IPsec rule built in code, outside every policy store, under the ids
// IKE_RULE_ID_PMP and IPSEC_RULE_ID_PMP. It survives policy activations;
// either both rules exist or neither does. Read and replaced under the policy lock.
#pragma once

#include "policy/lp_cfg.h"

// The published rules, or none; the caller holds the policy lock.
LPCFG::rule_isakmp_t* lp_cfg_pmp_get_rule_isakmp();
LPCFG::rule_ipsec_t* lp_cfg_pmp_get_rule_ipsec();
// The algorithms the management rule's parameter sets point to.
AlgsStorage_t* lp_cfg_pmp_get_algs();
// After a crypto plug-in change (the caller holds the write lock): resolves
// them again, messages 547 and 549.
void lp_cfg_pmp_reload_algs();
