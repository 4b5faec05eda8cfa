// Comparisons and small edits of filters, rules and pools of one policy.
#include "policy/lp_cfg_filter_tools.h"

#include <algorithm>

using LPCFG::cfg_filter_t;
using LPCFG::IPRange_t;
using LPCFG::netobj_t;

namespace {

template <class T, class Equal>
bool lists_equal(const std::vector<T>& a, const std::vector<T>& b, Equal equal) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!equal(a[i], b[i])) return false;
    return true;
}

bool port_range_equal(const LPCFG::PortRange_t& a, const LPCFG::PortRange_t& b) {
    return a.first == b.first && a.last == b.last;
}

}  // namespace

bool lp_cfg_filter_fw_proc_equal_(const cfg_filter_t::fwproc_t& a, const cfg_filter_t::fwproc_t& b) {
    return a.name == b.name && a.args == b.args;
}

bool lp_cfg_netobj_equal_(const netobj_t& a, const netobj_t& b) {
    return a.protocol == b.protocol && lists_equal(a.ip, b.ip, lp_cfg_ip_range_equal_) &&
           lists_equal(a.port, b.port, port_range_equal);
}

bool lp_cfg_filter_equal_selector_and_fw_(const cfg_filter_t& a, const cfg_filter_t& b) {
    return lists_equal(a.firewall, b.firewall, lp_cfg_filter_fw_proc_equal_) &&
           lists_equal(a.peer, b.peer, lp_cfg_netobj_equal_) && lists_equal(a.local, b.local, lp_cfg_netobj_equal_);
}

bool lp_cfg_rule_ipsec_replace_filter_(LPCFG::rule_ipsec_t& rule, const cfg_filter_t* old_filter,
                                       cfg_filter_t* new_filter) {
    std::replace(rule.ref_filters.begin(), rule.ref_filters.end(), const_cast<cfg_filter_t*>(old_filter), new_filter);
    return false;
}

bool lp_cfg_rule_ipsec_chain_replace_filter_(LPCFG::rule_ipsec_chain_t& chain, const cfg_filter_t* old_filter,
                                             cfg_filter_t* new_filter) {
    for (LPCFG::rule_ipsec_t* rule : chain.rules) lp_cfg_rule_ipsec_replace_filter_(*rule, old_filter, new_filter);
    return false;
}

bool lp_cfg_ip_range_equal_(const IPRange_t& a, const IPRange_t& b) { return a.first == b.first && a.last == b.last; }

bool lp_cfg_pool_ranges_equal_(const LPCFG::cfg_pool_t& a, const LPCFG::cfg_pool_t& b) {
    return lists_equal(a.ip, b.ip, lp_cfg_ip_range_equal_);
}

bool lp_cfg_rule_ipsec_equal_pool_(const LPCFG::rule_ipsec_chain_t& chain, const LPCFG::cfg_pool_t& pool) {
    return !chain.rules.empty() && lp_cfg_pool_ranges_equal_(chain.rules.front()->cfg_pool, pool);
}

void lp_cfg_netobj_append_ip_(std::vector<netobj_t>& objects, const std::vector<IPRange_t>& ranges) {
    for (netobj_t& object : objects) object.ip.insert(object.ip.end(), ranges.begin(), ranges.end());
}

void FOR_EACH_CLEAR_(std::vector<cfg_filter_t*>& filters) {
    for (cfg_filter_t* filter : filters) delete filter;
    filters.clear();
}

std::string lp_cfg_chain_text_(const std::vector<LPCFG::rule_ipsec_chain_t>& chains) {
    std::string text;
    for (const LPCFG::rule_ipsec_chain_t& chain : chains) {
        text += '(';
        if (!chain.rules.empty()) text += chain.rules.front()->name;
        text += "), ";
    }
    if (text.size() > 1 && text.compare(text.size() - 2, 2, ", ") == 0) text.resize(text.size() - 2);
    return text;
}
