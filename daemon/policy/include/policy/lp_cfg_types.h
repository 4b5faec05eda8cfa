// The records of a security policy. Each rule and filter is owned by its
// store in the policy object; cross-references between records are plain
// pointers that stay valid while the records belong to the same policy.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "policy/lp_cfg_ids.h"

namespace LPCFG {

// An ISAKMP rule: with which peers and IKE settings IKE SAs are negotiated.
struct rule_isakmp_t {
    std::string name;
    IKE_RULE_ID id = IKE_RULE_ID_INVALID;
};

// An IPsec rule: how the traffic of a filter is protected.
struct rule_ipsec_t {
    std::string name;
    IPSEC_RULE_ID id = IPSEC_RULE_ID_INVALID;
};

// A filter: which IP traffic is protected by which rules, passed or dropped.
struct cfg_filter_t {
    std::string name;
    FILTER_ID id = FILTER_ID_INVALID;
};

// An Ethernet filter: frames between two Ethernet addresses carried over IPv4.
struct eth_filter_t {
    std::string name;
    ETH_FILTER_ID id = ETH_FILTER_ID_INVALID;
};

// The policy header.
struct header_t {
    std::string title;
    std::vector<rule_isakmp_t*> smc;  // rules of the store, not owned
    std::vector<rule_isakmp_t*> smc_ask;
};

}  // namespace LPCFG

// The three named stores only fix their ranges. IPsec rule ids start at 3:
// 1 and 2 are the pass and drop verdicts of filters.
class IsakmpRulesStorage : public CfgObjStorage<LPCFG::rule_isakmp_t> {
public:
    IsakmpRulesStorage() : CfgObjStorage(1, 0xFFFFFFFEu) {}
};

class IPsecRulesStorage : public CfgObjStorage<LPCFG::rule_ipsec_t> {
public:
    IPsecRulesStorage() : CfgObjStorage(3, 0xFFFFFFFEu) {}
};

class FiltersStorage : public CfgObjStorage<LPCFG::cfg_filter_t> {
public:
    FiltersStorage() : CfgObjStorage(1, 0xFFFFFFFFu) {}
};

class EthFiltersStorage : public CfgObjStorage<LPCFG::eth_filter_t> {
public:
    EthFiltersStorage() : CfgObjStorage(1, 0xFFFFFFFFu) {}
};
