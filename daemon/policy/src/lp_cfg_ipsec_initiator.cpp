// IPsec proposals: the parameter sets an initiator offers for a child SA
// from one bundle of the IPsec rule, with the rule's encapsulation mode, its
// DH groups and the lifetimes, lowered where a cipher limits them.
#include <vector>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_ipsec.h"

using namespace LPCFG;

namespace {

constexpr log_msg_id kTrafficAdded = 369;
constexpr log_msg_id kExchangesAdded = 370;

// The proposal's protocol bits.
constexpr uint32_t kAh = 1;
constexpr uint32_t kEsp = 2;
constexpr uint32_t kIpcomp = 4;

enum : uint32_t {
    kMode = 0,
    kIntegrity = 1,
    kCipher = 2,
    kCompression = 3,
    kGroup = 5,
    kSeconds = 6,
    kKbytesLow = 7,
    kKbytesHigh = 8,
    kProposalSize = 9,
};

// Rows: tunnel only, transport (tunnel accepted), tunnel (transport
// accepted), transport only.
const EncapModePair g_encap_table[] = {{1, 0}, {2, 1}, {1, 2}, {2, 0}};

// One group into the list: the preferred one at the front, the others in
// policy order; unusable ones left out.
void lp_cfg_ike_ph2_add_dhgroup_(const alg_t& group, uint32_t preferred, std::vector<uint32_t>& groups) {
    if (!group.found) return;
    if (preferred != 0 && group.id == preferred)
        groups.insert(groups.begin(), group.id);
    else
        groups.push_back(group.id);
}

std::vector<uint32_t> usable_groups(const rule_ipsec_t& rule, uint32_t preferred) {
    std::vector<uint32_t> groups;
    for (const alg_t* g : rule.group) lp_cfg_ike_ph2_add_dhgroup_(*g, preferred, groups);
    return groups;
}

bool any_usable(const std::vector<const alg_t*>& list) {
    for (const alg_t* a : list)
        if (a->found) return true;
    return false;
}

// Adds the usable entries of a list as one attribute; whether any was.
bool add_usable(IkeSaProposal& proposal, uint32_t protocol, uint32_t kind, const std::vector<const alg_t*>& list) {
    bool any = false;
    for (const alg_t* a : list) {
        if (!a->found) continue;
        proposal.addParam(protocol, kind, a->id, false);
        any = true;
    }
    return any;
}

void add_groups(IkeSaProposal& proposal, uint32_t protocol, const std::vector<uint32_t>& groups) {
    for (uint32_t g : groups) proposal.addParam(protocol, kGroup, g, false);
}

void add_traffic(IkeSaProposal& proposal, uint32_t protocol, uint64_t kbytes) {
    if (proposal.addParam(protocol, kKbytesLow, (uint32_t)kbytes, true))
        proposal.addParam(protocol, kKbytesHigh, (uint32_t)(kbytes >> 32), true);
}

// Each of these adds one parameter set, or none when the set has nothing
// usable; they return false so that the caller walks the whole list.
bool lp_cfg_ike_ph2_add_proposal_ah(const params_ah_t& set, const EncapModePair& encap,
                                    const std::vector<uint32_t>& groups, IkeSaProposal& proposal) {
    if (!add_usable(proposal, kAh, kIntegrity, set.integrity)) return false;
    proposal.addParam(kAh, kMode, encap.proposed, false);
    add_groups(proposal, kAh, groups);
    proposal.addParam(kAh, kSeconds, set.expiry_time, true);
    add_traffic(proposal, kAh, set.expiry_traffic);
    proposal.endParamSet(kAh);
    return false;
}

bool lp_cfg_ike_ph2_add_proposal_esp(const params_esp_t& set, const EncapModePair& encap,
                                     const std::vector<uint32_t>& groups, IkeSaProposal& proposal,
                                     const TLogIdent& ident) {
    // An empty "integrity" is ESP without integrity; one with nothing usable
    // cannot be offered.
    if (!set.integrity.empty() && !any_usable(set.integrity)) return false;
    if (!any_usable(set.cipher)) return false;
    const alg_t* fewestExchanges = nullptr;
    const alg_t* leastTraffic = nullptr;
    for (const alg_t* c : set.cipher) {
        if (!c->found) continue;
        proposal.addParam(kEsp, kCipher, c->id, false);
        if (c->proposal_size != 0 &&
            (fewestExchanges == nullptr || c->proposal_size < fewestExchanges->proposal_size))
            fewestExchanges = c;
        if (c->mode_size != 0 && (leastTraffic == nullptr || c->mode_size < leastTraffic->mode_size))
            leastTraffic = c;
    }
    add_usable(proposal, kEsp, kIntegrity, set.integrity);
    proposal.addParam(kEsp, kMode, encap.proposed, false);
    add_groups(proposal, kEsp, groups);
    if (fewestExchanges != nullptr) {
        const uint32_t size = fewestExchanges->proposal_size;
        TLogMessage(kExchangesAdded, ident)
            .append_attr(elog::message_t::attr_t::u32, &size, sizeof size)
            .addStr(fewestExchanges->name);
        proposal.addParam(kEsp, kProposalSize, size, true);
    }
    proposal.addParam(kEsp, kSeconds, set.expiry_time, true);
    uint64_t kbytes = set.expiry_traffic;
    if (leastTraffic != nullptr && kbytes > leastTraffic->mode_size) {
        kbytes = leastTraffic->mode_size;
        TLogMessage(kTrafficAdded, ident)
            .append_attr(elog::message_t::attr_t::u64, &kbytes, sizeof kbytes)
            .addStr(leastTraffic->name);
    }
    add_traffic(proposal, kEsp, kbytes);
    proposal.endParamSet(kEsp);
    return false;
}

bool lp_cfg_ike_ph2_add_proposal_ipcomp(const params_ipcomp_t& set, const EncapModePair& encap,
                                        IkeSaProposal& proposal) {
    if (!add_usable(proposal, kIpcomp, kCompression, set.compression)) return false;
    proposal.addParam(kIpcomp, kMode, encap.proposed, false);
    proposal.addParam(kIpcomp, kSeconds, set.expiry_time, true);
    add_traffic(proposal, kIpcomp, set.expiry_traffic);
    proposal.endParamSet(kIpcomp);
    return false;
}

}  // namespace

namespace LPCFG {

const EncapModePair& lp_cfg_encap_pair(const rule_ipsec_t& rule) {
    if (rule.tunnels.empty()) return g_encap_table[3];
    const uint32_t row = rule.transport <= rule_ipsec_t::ALLOWED ? uint32_t(rule.transport) : 0u;
    return g_encap_table[row];
}

bool lpGetIPsecProposal(const IPSEC_RULE_ID& rule, uint32_t index, IkeIPsecSaProposal& proposal, uint32_t,
                        const TLogIdent& ident) {
    LPCFG_read_lock lock;
    const rule_ipsec_t* r = lp_cfg_get_rule_ipsec_by_id(rule);
    if (r == nullptr) return false;
    if (index >= r->bundles.size()) return true;
    const EncapModePair& encap = lp_cfg_encap_pair(*r);
    std::vector<uint32_t> groups;
    if (!r->group.empty()) {
        groups = usable_groups(*r, proposal.preferredDhGroup());
        if (groups.empty()) return false;
    }
    const rule_ipsec_t::cfg_bundle_t& bundle = *r->bundles[index];
    for (const params_ah_t& set : bundle.ah)
        if (lp_cfg_ike_ph2_add_proposal_ah(set, encap, groups, proposal)) break;
    for (const params_esp_t& set : bundle.esp)
        if (lp_cfg_ike_ph2_add_proposal_esp(set, encap, groups, proposal, ident)) break;
    for (const params_ipcomp_t& set : bundle.ipcomp)
        if (lp_cfg_ike_ph2_add_proposal_ipcomp(set, encap, proposal)) break;
    return true;
}

bool lpGetIPsecProposalDHgroup(const IPSEC_RULE_ID& rule, uint32_t preferred, std::vector<uint32_t>& groups,
                               const TLogIdent&) {
    LPCFG_read_lock lock;
    const rule_ipsec_t* r = lp_cfg_get_rule_ipsec_by_id(rule);
    if (r == nullptr) return false;
    if (r->group.empty()) return true;
    for (const alg_t* g : r->group) lp_cfg_ike_ph2_add_dhgroup_(*g, preferred, groups);
    return !groups.empty();
}

}  // namespace LPCFG
