// The read-only queries of the active policy: names for log lines, protocol
// texts and levels of IPsec rules, log levels, the export of ISAKMP rules by
// name, filters' first rules and comments, tunnels and local ports.
#include <string.h>

#include <algorithm>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_queries.h"
#include "settingstore/server.h"

namespace LPCFG {

namespace {

const char kUnknown[] = "unknown";

template <class T>
std::string name_or_unknown(const T* object) {
    return object != nullptr ? object->name : std::string(kUnknown);
}

struct bundle_proto_t {
    const std::string* text = nullptr;
    __log_level level = {-1};
    bool multicore = false;
};

// The protocol of the rule's first bundle with exactly this protocol set;
// caller holds the read lock.
bool find_bundle_proto(const IPSEC_RULE_ID& id, uint32_t set, uint32_t protocol, bundle_proto_t& out) {
    const rule_ipsec_t* rule = lp_cfg_get_rule_ipsec_by_id(id);
    if (rule == nullptr) return false;
    for (const rule_ipsec_t::cfg_bundle_t* b : rule->bundles) {
        const uint32_t own = (b->ah.empty() ? 0 : LP_PROTO_AH) | (b->esp.empty() ? 0 : LP_PROTO_ESP) |
                             (b->ipcomp.empty() ? 0 : LP_PROTO_IPCOMP);
        if (own != set) continue;
        // The first bundle of the set decides; a protocol outside it has nothing to give.
        if ((protocol & set) == 0) return false;
        switch (protocol) {
            case LP_PROTO_AH: out = {&b->ah_name, b->ah_log_level, b->ah_multicore}; return true;
            case LP_PROTO_ESP: out = {&b->esp_name, b->esp_log_level, b->esp_multicore}; return true;
            case LP_PROTO_IPCOMP: out = {&b->ipcomp_name, b->ipcomp_log_level, b->ipcomp_multicore}; return true;
            default: return false;
        }
    }
    return false;
}

}  // namespace

void lpLogIkeRuleName(const IKE_RULE_ID& id, TLogMessage& message) {
    std::string name;
    lpGetIkeRuleName(id, name);
    message.addStr(name);
}

void lpGetIkeRuleName(const IKE_RULE_ID& id, std::string& name) {
    LPCFG_read_lock lock;
    name = name_or_unknown(lp_cfg_get_rule_isakmp_by_id(id));
}

void lpLogIPsecRuleName(const IPSEC_RULE_ID& id, TLogMessage& message) {
    std::string name;
    lpGetIPsecRuleName(id, &name);
    message.addStr(name);
}

void lpGetIPsecRuleName(const IPSEC_RULE_ID& id, std::string* name) {
    LPCFG_read_lock lock;
    *name = name_or_unknown(lp_cfg_get_rule_ipsec_by_id(id));
}

void lpLogFilterName(const FILTER_ID& id, TLogMessage& message) {
    std::string name;
    lpGetFilterName(id, name);
    message.addStr(name);
}

void lpGetFilterName(const FILTER_ID& id, std::string& name) {
    LPCFG_read_lock lock;
    name = name_or_unknown(lp_cfg_get_filter_by_id(id));
}

bool lpGetIPsecRuleProto(const IPSEC_RULE_ID& id, uint32_t set, uint32_t protocol, std::string* text,
                         __log_level* level) {
    LPCFG_read_lock lock;
    bundle_proto_t found;
    const bool ok = find_bundle_proto(id, set, protocol, found);
    if (text != nullptr) *text = ok ? *found.text : std::string("undefined");
    if (level != nullptr) level->level = ok ? found.level.level : -1;
    return ok;
}

bool lpIPsecRuleProtoMulticore(const IPSEC_RULE_ID& id, uint32_t set, uint32_t protocol) {
    LPCFG_read_lock lock;
    bundle_proto_t found;
    return find_bundle_proto(id, set, protocol, found) && found.multicore;
}

int lpGetLogLevel(const IKE_RULE_ID& id) {
    // The parameters first, each under its own lock, never under the policy's.
    if (LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue()) return 3;
    int level = static_cast<int>(LPARAMS::server.LOG.LOG_LEVEL.getValue());
    if (id == IKE_RULE_ID_INVALID) return level;
    LPCFG_read_lock lock;
    if (const rule_isakmp_t* rule = lp_cfg_get_rule_isakmp_by_id(id)) level = rule->keyman.log_level.level;
    return level;
}

bool lpValidIkeRule(const IKE_RULE_ID& id) { return id == IKE_RULE_ID_PMP; }

bool lpGetIkeRuleNameIfExists(const IKE_RULE_ID& id, std::string& name) {
    LPCFG_read_lock lock;
    const rule_isakmp_t* rule = lp_cfg_get_rule_isakmp_by_id(id);
    if (rule == nullptr) return false;
    name = rule->name;
    return true;
}

bool lpRestoreIkeRule(const void* name, size_t length, IKE_RULE_ID& id) {
    LPCFG_read_lock lock;
    for (const rule_isakmp_t* rule : lp_cfg_get_isakmp_rules()) {
        if (rule->name.size() != length || (length != 0 && memcmp(rule->name.data(), name, length) != 0)) continue;
        id = rule->id;
        return true;
    }
    return false;
}

IPSEC_RULE_ID filter_get_first_rule_id(const FILTER_ID& id) {
    LPCFG_read_lock lock;
    const cfg_filter_t* filter = lp_cfg_get_filter_by_id(id);
    if (filter == nullptr || filter->rules.empty() || filter->rules.front().rules.empty()) return IPSEC_RULE_ID_INVALID;
    return filter->rules.front().rules.front()->id;
}

size_t filter_comment_append(const FILTER_ID& id, std::string& text) {
    LPCFG_read_lock lock;
    const cfg_filter_t* filter = lp_cfg_get_filter_by_id(id);
    if (filter == nullptr) return 0;
    text += filter->comment;
    return filter->comment.size();
}

tunnel_t get_rule_ipsec_tunnel(const IPSEC_RULE_ID& id, uint32_t local, uint32_t remote) {
    LPCFG_read_lock lock;
    const rule_ipsec_t* rule = lp_cfg_get_rule_ipsec_by_id(id);
    if (rule == nullptr) return tunnel_t();
    if (rule->tunnels.size() == 1) return rule->tunnels.front();
    for (const tunnel_t& t : rule->tunnels)
        if ((t.remote.address == 0 || t.remote.address == remote) && (t.local.address == 0 || t.local.address == local))
            return t;
    return tunnel_t();
}

void get_local_ports_from_all_isakmp_rules(std::vector<uint16_t>& ports) {
    LPCFG_read_lock lock;
    for (const rule_isakmp_t* rule : lp_cfg_get_isakmp_rules())
        for (const netpeer_t& local : rule->local)
            if (local.port != 0 && std::find(ports.begin(), ports.end(), local.port) == ports.end())
                ports.push_back(local.port);
}

}  // namespace LPCFG
