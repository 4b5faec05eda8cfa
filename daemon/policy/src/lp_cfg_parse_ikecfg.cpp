// The IKE configuration filters of a parsed policy: for every filter whose
// IPsec rules hand out addresses from pools, a filter whose peers are the
// pool addresses, so that the clients' inner traffic has a filter of its own
// protected by the same rules. Also the checks that the pools are used
// consistently by ISAKMP rules and remote identities.
#include <stdio.h>

#include <map>
#include <memory>

#include "iputils.h"
#include "journal/log_ids.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_filter_tools.h"
#include "policy/lp_cfg_parse.h"
#include "policy/lp_cfg_services.h"

using LPCFG::cfg_filter_t;
using LPCFG::cfg_pool_t;
using LPCFG::rule_ipsec_t;
using LPCFG::rule_isakmp_t;

namespace {

std::string dotted(uint32_t address) {
    char text[IPUtils::kIpTextSize];
    return IPUtils::ip2str(address, text);
}

bool has_pool(const cfg_pool_t& pool) { return !pool.ip.empty() || pool.dhcp; }

[[noreturn]] void fail(const cfg::reader_t& reader, log_msg_id id, std::initializer_list<std::string> attrs) {
    {
        TCfgLogMessage message(id, TCfgLogMessage::error, reader);
        for (const std::string& a : attrs) message << a;
    }
    throw_parse_error_();
}

void info(log_msg_id id, std::initializer_list<std::string> attrs) {
    TLogMessage message(id, no_log_ident());
    for (const std::string& a : attrs) message.addStr(a);
}

// The IKE-CFG filter of a filter from the text: its selectors and firewall
// procedures, the pool as its peers, and no chains yet.
cfg_filter_t* make_ikecfg_filter(const cfg_filter_t& source, const cfg_pool_t& pool) {
    cfg_filter_t* filter = new cfg_filter_t;
    filter->name = source.name + (pool.dhcp ? "(ikecfg_dhcp)" : "(ikecfg_serv)");
    filter->peer = source.peer;
    filter->local = source.local;
    filter->local_modified = source.local_modified;
    filter->interfaces = source.interfaces;
    filter->log_level = source.log_level;
    filter->refuse_tcp = source.refuse_tcp;
    filter->firewall = source.firewall;
    filter->verdict = IPSEC_RULE_ID_DROP;
    filter->has_ipsec_rules = true;
    filter->ikecfg_generated = true;
    if (filter->peer.empty()) filter->peer.emplace_back();
    for (LPCFG::netobj_t& peer : filter->peer) peer.ip = pool.ip;
    return filter;
}

// The pool already stands in the IKE-CFG filter: as a single range of its
// first peer, or as the pool of one of its chains.
bool pool_present(const cfg_filter_t& filter, const cfg_pool_t& pool) {
    if (pool.ip.size() == 1) {
        for (const LPCFG::IPRange_t& range : filter.peer.front().ip)
            if (lp_cfg_ip_range_equal_(range, pool.ip.front())) return true;
        return false;
    }
    for (const LPCFG::rule_ipsec_chain_t& chain : filter.rules)
        if (lp_cfg_rule_ipsec_equal_pool_(chain, pool)) return true;
    return false;
}

// Rules that share a remote identity must agree: all with equal pools, or
// none with a pool.
void check_identity_group(const cfg::reader_t& reader, const std::vector<ike_id_link_t>& links,
                          const std::string& identity) {
    const rule_isakmp_t* with_pool = nullptr;
    const rule_isakmp_t* without_pool = nullptr;
    for (const ike_id_link_t& link : links) {
        const rule_isakmp_t* rule = link.rule;
        if (rule->bound_ipsec_rules.empty()) continue;
        if (rule->ikecfg_pool != nullptr) {
            if (with_pool != nullptr && with_pool->ikecfg_pool != rule->ikecfg_pool &&
                !lp_cfg_pool_ranges_equal_(*with_pool->ikecfg_pool, *rule->ikecfg_pool))
                fail(reader, LOG_MSG_LP_MORE_THAN_ONE_RULE_IKE_REMOTE_ID, {rule->name, with_pool->name, identity});
            with_pool = rule;
        } else {
            without_pool = rule;
        }
        if (with_pool != nullptr && without_pool != nullptr)
            fail(reader, LOG_MSG_LP_RULES_CFG_POOL_RULES, {identity, with_pool->name, without_pool->name});
    }
}

}  // namespace

namespace LPCFG {

bool lsp_t::post_process_ikecfg_pools(cfg::reader_t& reader) {
    // Filters made here and not yet in the store; freed when the parse fails.
    std::vector<std::unique_ptr<cfg_filter_t>> created;
    std::map<const rule_isakmp_t*, const rule_ipsec_t*> pool_owner;

    // Collect: one IKE-CFG filter per filter whose rules carry pools.
    for (cfg_filter_t* filter : filters_.objects) {
        for (rule_ipsec_chain_t& chain : filter->rules) {
            for (rule_ipsec_t* rule : chain.rules) {
                cfg_pool_t& pool = rule->cfg_pool;
                if (!has_pool(pool)) continue;
                rule_isakmp_t* keyman = rule->keyman;
                if (keyman->ikecfg_pool == nullptr) {
                    keyman->ikecfg_pool = &pool;
                    pool_owner[keyman] = rule;
                } else if (!lp_cfg_pool_ranges_equal_(*keyman->ikecfg_pool, pool)) {
                    fail(reader, LOG_MSG_LP_MORE_THAN_ONE_RULE_RULE_ISAKMP,
                         {rule->name, pool_owner[keyman]->name, keyman->name});
                }
                cfg_filter_t* ikecfg = filter->ikecfg_filter;
                if (ikecfg != nullptr) {
                    if (!pool_present(*ikecfg, pool)) lp_cfg_netobj_append_ip_(ikecfg->peer, pool.ip);
                } else {
                    if (pool.dhcp) {
                        if (!ike_cfg_server_dhcp_get_pool(pool, &no_log_ident()))
                            fail(reader, LOG_MSG_LP_FAILED_INIT_CFG_POOL, {rule->name});
                        const std::string first = pool.ip.empty() ? "" : dotted(pool.ip.front().first);
                        const std::string last = pool.ip.empty() ? "" : dotted(pool.ip.front().last);
                        info(LOG_MSG_LP_RULE_INIT_CFG_POOL, {rule->name, dotted(pool.dhcp_server), first, last});
                    }
                    created.emplace_back(make_ikecfg_filter(*filter, pool));
                    ikecfg = created.back().get();
                    filter->ikecfg_filter = ikecfg;
                    ikecfg->ikecfg_filter = filter;
                }
                ikecfg->rules.emplace_back();
                ikecfg->rules.back().rules.push_back(rule);
                rule->ref_filters.insert(rule->ref_filters.begin(), ikecfg);
            }
        }
    }

    // Merge: an IKE-CFG filter equal to an earlier one gives it its chains.
    std::vector<std::unique_ptr<cfg_filter_t>> survivors;
    for (std::unique_ptr<cfg_filter_t>& made : created) {
        cfg_filter_t* same = nullptr;
        for (const std::unique_ptr<cfg_filter_t>& s : survivors)
            if (lp_cfg_filter_equal_selector_and_fw_(*s, *made)) {
                same = s.get();
                break;
            }
        if (same == nullptr) {
            survivors.push_back(std::move(made));
            continue;
        }
        info(LOG_MSG_LP_IKE_CFG_FILTERS_MERGED,
             {same->name, made->name, lp_cfg_chain_text_(same->rules) + " + " + lp_cfg_chain_text_(made->rules)});
        made->ikecfg_filter->ikecfg_filter = same;
        for (rule_ipsec_chain_t& chain : made->rules) {
            lp_cfg_rule_ipsec_chain_replace_filter_(chain, made.get(), same);
            same->rules.push_back(std::move(chain));
        }
        made.reset();
    }

    // Install: the survivors stand first, numbered from the store's first id
    // on; the filters of the text move up behind them. None of these ids has
    // been seen outside this parse, and none was used by the active policy.
    const size_t count = survivors.size();
    if (count != 0) {
        std::vector<cfg_filter_t*> all;
        all.reserve(count + filters_.objects.size());
        for (std::unique_ptr<cfg_filter_t>& s : survivors) all.push_back(s.release());
        all.insert(all.end(), filters_.objects.begin(), filters_.objects.end());
        filters_.objects.clear();
        filters_.next_id = filters_.first_id;
        for (size_t i = 0; i < all.size(); ++i) {
            if (filters_.append(all[i])) continue;
            // Out of ids (2^32 filters): out of memory long before.
            for (size_t j = i; j < all.size(); ++j) delete all[j];
            throw std::bad_alloc();
        }
    }
    for (size_t i = 0; i < count; ++i) {
        cfg_filter_t* filter = filters_.objects[i];
        const std::string chains = lp_cfg_chain_text_(filter->rules);
        filter->comment = "# Autogenerated IKE-CFG filter\n# Rules: " + chains;
        info(LOG_MSG_LP_IKE_CFG_FILTER_CREATED, {filter->name, chains});
    }

    // Check: rules that share a remote identity agree on their pools.
    for (const auto& group : ike_ids_.ids)
        check_identity_group(reader, group.second, ike_id_Storage_t::key_text(group.first));
    check_identity_group(reader, ike_ids_.any, "");
    return true;
}

}  // namespace LPCFG
