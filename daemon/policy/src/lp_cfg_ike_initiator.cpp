// IKE rule choice and IKE proposals: which ISAKMP rule an IKE SA uses as
// initiator and (by address, or by an Aggressive Mode identity) as
// responder, the address pairs to initiate over, the rating of the IKEv1
// exchange types, and the SA proposals built from the rule's parameter sets.
#include <map>
#include <string>
#include <vector>

#include "ike/ike_alg.h"
#include "journal/log_ids.h"
#include "pkivault/findlocal.h"
#include "pkivault/pkivault.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_ike.h"
#include "policy/lp_cfg_tools.h"

using namespace LPCFG;

namespace {

constexpr uint32_t kIke = IKE_PROTOCOL_IKE;

// These numbers are passed to addParam. The 64-bit traffic lifetime takes two of them, one for
// each 32-bit half. Algorithm ids and the authentication value go in with a last argument of
// false, lifetimes and the proposal size with true.
enum : uint32_t {
    kAuth = 0,
    kHash = 1,
    kCipher = 2,
    kPrf = 4,
    kGroup = 5,
    kSeconds = 6,
    kKbytesLow = 7,
    kKbytesHigh = 8,
    kProposalSize = 9,
};

// The authentication list of an exchange: Aggressive Mode "auth_am", every
// other "auth_mm".
const std::vector<auth_ike_t>& auth_list_for(const proto_ike_t& proto, IkeExchangeType type) {
    return type == IKE_XCHG_AGGRESSIVE ? proto.auth_am : proto.auth_mm;
}

// The limiting cipher of a set: among the usable ciphers with a traffic
// limit, the one with the smallest (the earlier on a tie).
const alg_t* add_ciphers(const params_ike_t& set, IkeSaProposal& proposal) {
    // Each usable cipher goes in as a pair, its id and then its proposal size. The result is null
    // when no usable cipher has a limit, and add_traffic then has nothing to lower.
    const alg_t* limiting = nullptr;
    for (const alg_t* c : set.cipher) {
        if (!c->found) continue;
        proposal.addParam(kIke, kCipher, c->id, false);
        proposal.addParam(kIke, kProposalSize, c->proposal_size, true);
        // A mode_size of 0 means no limit, so it must not win as the smallest. With sizes 0, 900
        // and 500 the third cipher is returned.
        if (c->mode_size != 0 && (limiting == nullptr || c->mode_size < limiting->mode_size)) limiting = c;
    }
    return limiting;
}

void add_groups(const params_ike_t& set, IkeSaProposal& proposal) {
    for (const alg_t* g : set.group)
        if (g->found) proposal.addParam(kIke, kGroup, g->id, false);
}

// The set's traffic lifetime, lowered to the limiting cipher's when that is
// smaller (a set without a limit of its own keeps none).
void add_traffic(const params_ike_t& set, const alg_t* limiting, IkeSaProposal& proposal, const TLogIdent& ident) {
    uint64_t t = set.expiry_traffic;
    // A cipher limit that needs more than 32 bits is passed over. With an expiry of 5000 and a
    // cipher limit of 3000, 3000 is offered and the log names the cipher.
    if (limiting != nullptr && (limiting->mode_size >> 32) == 0 && limiting->mode_size < set.expiry_traffic) {
        const uint64_t limit = limiting->mode_size;
        TLogMessage(LOG_MSG_LPCFG_IKE_EXPIRE_TRAFFIC_KBYTES_ADDED_OUT_CIPHER, ident)
            .append_attr(elog::message_t::attr_t::u64, &limit, sizeof limit)
            .addStr(limiting->name);
        t = limiting->mode_size;
    }
    // The upper half follows only if the proposal took the lower one. A lifetime of 5000 goes out
    // as low 5000 and high 0.
    if (proposal.addParam(kIke, kKbytesLow, (uint32_t)t, true))
        proposal.addParam(kIke, kKbytesHigh, (uint32_t)(t >> 32), true);
}

// Names of the unusable entries of a list; the first usable entry.
const alg_t* check_all(const std::vector<const alg_t*>& list, std::string& names) {
    // Names are appended with a trailing comma, so one string can gather several lists before the
    // caller cuts the last comma. An empty list returns null, just like a list with no usable
    // entry.
    const alg_t* first = nullptr;
    for (const alg_t* a : list) {
        if (!a->found)
            names += a->name + ", ";
        else if (first == nullptr)
            first = a;
    }
    return first;
}

// IKEv2 integrity and PRF ids of a hash entry, by its algorithm number.
void integrity_prf_of(const alg_t& hash, uint32_t& integrity, uint32_t& prf) {
    static const struct {
        uint32_t number, integrity, prf;
    } kTable[] = {
        {0x12, 0x46001200, 0x6001200},  {0x14, 0x46001400, 0x6001400},  {0x32, 0x46003200, 0x6003200},
        {0x50, 0x66005000, 0x6005000},  {0x51, 0xA6005100, 0x6005100},  {0x52, 0xC6005200, 0x6005200},
        {0x132, 0x66013200, 0x6013200}, {0x133, 0xC6013300, 0x6013300},
    };
    for (const auto& row : kTable)
        if (row.number == alg_id_number(hash.id)) {
            integrity = row.integrity;
            prf = row.prf;
            return;
        }
    // A hash without a row in the table serves as both integrity and PRF under its own id.
    integrity = prf = hash.id;
}

// One IKEv1 parameter set for a credential type and its authentication.
void add_ike1_paramset(const params_ike_t& set, uint32_t index, IkeSaProposal& proposal, unsigned crd_type,
                       const auth_ike_t& auth, const rule_isakmp_t& rule, const TLogIdent& ident) {
    // Type 1 is the preshared key and goes with method 2; other types are signatures, method 3.
    // lp_cfg_bound_hash gives 0 for method 2, so a preshared key leaves the choice of hash to the
    // set.
    const unsigned method = crd_type == 1 ? 2 : 3;
    const uint32_t bound = lp_cfg_bound_hash(method, crd_type);
    const alg_t* equal = nullptr;
    // Some signature types work with a single hash. The first usable entry that matches it is
    // taken, and the names passed on the way are kept for the log text below.
    if (bound != 0) {
        std::string passed;
        for (const alg_t* h : set.hash) {
            if (lp_cfg_alg_compare_ike(*h, bound)) {
                equal = h;
                break;
            }
            passed += h->name + (h->found ? ", " : "(not loaded), ");
        }
        // Without the bound hash the set cannot serve this credential type. This return comes
        // before the first addParam, so no half-filled set stays in the proposal, and the caller
        // goes on with the next set.
        if (equal == nullptr) {
            if (lp_cfg_verbose()) {
                std::string text = rule.name + "->transform[" + std::to_string(index) +
                                   "] incompatible with auth: " + auth.name + " (" + lp_cfg_crd_type_name(crd_type) +
                                   "), IkeGetAssociatedHash: ";
                algnameOut(algnameHash, bound, text);
                text += ", found hash: " + passed;
                lp_cfg_log_info2(ident, "lpGetIke1Proposal : ", text);
            }
            return;
        }
    }
    if (!lp_cfg_params_ike_check_log_(set, index, rule, equal, ident)) return;
    // The method starts at bit 24 and the credential type at bit 8, the layout
    // lpRateIke1SaTransform takes apart again. A preshared key gives 0x02000100 and a signature of
    // type 6 gives 0x03000600.
    proposal.addParam(kIke, kAuth, method << 24 | crd_type << 8, false);
    const alg_t* limiting = add_ciphers(set, proposal);
    if (equal != nullptr) {
        // The set's other hashes are left out, since the peer could otherwise choose one that does
        // not fit the signature type.
        proposal.addParam(kIke, kHash, equal->id, false);
    } else {
        for (const alg_t* h : set.hash)
            if (h->found) proposal.addParam(kIke, kHash, h->id, false);
    }
    add_groups(set, proposal);
    add_traffic(set, limiting, proposal, ident);
    proposal.addParam(kIke, kSeconds, set.expiry_time, true);
    proposal.endParamSet(kIke);
}

}  // namespace

// A rule fits a goal by the flags that tell who uses it. The generic goal takes any rule, the two
// PMP goals accept either of two flags, and the remaining goals need USED_BY_IPSEC.
bool lp_cfg_rule_isakmp_goal_ok(const rule_isakmp_t& rule, unsigned goal) {
    if (goal == IKE_GOAL_GENERIC) return true;
    if (goal == IKE_GOAL_PMP || goal == IKE_GOAL_PMPV2)
        return (rule.usage_flags & (rule_isakmp_t::FROM_PMP | rule_isakmp_t::SMC_RULE)) != 0;
    return (rule.usage_flags & rule_isakmp_t::USED_BY_IPSEC) != 0;
}

// The match is exact: an entry with address 0 is no wildcard here.
bool lp_cfg_netpeer_equal_ip(const netpeer_t& peer, uint32_t address) { return peer.address == address; }

// Callers treat a key_alg of 0 as "no restriction on the type" and test for it themselves,
// whatever this returns.
unsigned lp_cfg_crd_type_of_key_alg(uint32_t key_alg) { return lp_cfg_sign_alg_code(key_alg); }

// Zero means that no hash is bound. Signatures of types 3 and 5 to 8 have one, with 5 and 6
// sharing it. The initiator limits its offer by this table and lpRateIke1SaTransform refuses a
// peer's mismatched hash by it, so a change here affects both roles.
uint32_t lp_cfg_bound_hash(unsigned method, unsigned crd_type) {
    if (method != 3) return 0;
    switch (crd_type) {
        case 3: return 0x1001400;
        case 5:
        case 6: return 0x1003200;
        case 7: return 0x1013200;
        case 8: return 0x1013300;
        default: return 0;
    }
}

// A set is usable when its cipher, hash and group lists each hold a usable entry. Otherwise it is
// skipped with a log entry; if just some entries are unusable, they are logged and the set still
// counts. A caller that has already picked the hash passes it in, and the hash list is then
// neither checked nor named.
bool lp_cfg_params_ike_check_log_(const params_ike_t& set, uint32_t index, const rule_isakmp_t& rule, const alg_t* hash,
                                  const TLogIdent& ident) {
    std::string names;
    const alg_t* cipher = check_all(set.cipher, names);
    if (hash == nullptr) hash = check_all(set.hash, names);
    const alg_t* group = check_all(set.group, names);
    if (cipher == nullptr || hash == nullptr || group == nullptr) {
        TLogMessage m(LOG_MSG_LP_SKIP_TRANSFORM_RULE_ALGS, ident);
        m.append_attr(elog::message_t::attr_t::u32, &index, sizeof index);
        lp_cfg_cut_trailing_comma(names);
        m.addStr(rule.name).addStr(rule.keyman.name).addStr(names);
        return false;
    }
    if (!names.empty()) {
        TLogMessage m(LOG_MSG_LP_RULE_TRANSFORM_ALGS_NOT, ident);
        m.addStr(rule.name).addStr(rule.keyman.name);
        m.append_attr(elog::message_t::attr_t::u32, &index, sizeof index);
        lp_cfg_cut_trailing_comma(names);
        m.addStr(names);
    }
    return true;
}

namespace LPCFG {

// The IPsec rule points straight at its ISAKMP rule, so version and goal play no part. An id is
// handed out rather than the pointer, because the pointer is good only under the policy lock.
bool lpGetIkeRuleAsInitiator(IkeVersion, IkeSaGoal, const IPSEC_RULE_ID& ipsecRule, IKE_RULE_ID& rule) {
    LPCFG_read_lock lock;
    const rule_ipsec_t* r = lp_cfg_get_rule_ipsec_by_id(ipsecRule);
    if (r == nullptr || r->keyman == nullptr) return false;
    rule = r->keyman->id;
    return true;
}

// The index selects one of the IPsec rule's tunnels. False means that a rule is gone or that there
// is no pair at this index; a rule without tunnels has a single pair, at index 0.
bool lpGetIkeAddrs(const IPSEC_RULE_ID& ipsecRule, const IKE_RULE_ID& rule, uint32_t index, IkeIpPort& local,
                   IkeIpPort& remote) {
    LPCFG_read_lock lock;
    const rule_ipsec_t* ipsec = lp_cfg_get_rule_ipsec_by_id(ipsecRule);
    const rule_isakmp_t* isakmp = lp_cfg_get_rule_isakmp_by_id(rule);
    if (ipsec == nullptr || isakmp == nullptr) return false;
    if (!ipsec->tunnels.empty()) {
        if (index >= ipsec->tunnels.size()) return false;
        const tunnel_t& tunnel = ipsec->tunnels[index];
        // Both ports start at 0 and take the port of the first ISAKMP peer entry with the same
        // address. With no such entry the 0 stays.
        remote = IkeIpPort(tunnel.remote.address, 0);
        local = IkeIpPort(tunnel.local.address, 0);
        for (const netpeer_t& p : isakmp->remote)
            if (lp_cfg_netpeer_equal_ip(p, remote.address)) {
                remote.port = p.port;
                break;
            }
        for (const netpeer_t& p : isakmp->local)
            if (lp_cfg_netpeer_equal_ip(p, local.address)) {
                local.port = p.port;
                break;
            }
        return true;
    }
    if (index != 0) return false;
    remote = IkeIpPort();
    local = IkeIpPort();
    // Without tunnels a port can still come from the ISAKMP rule, but only from the first entry of
    // a list and only if its address is 0.
    if (!isakmp->remote.empty() && isakmp->remote.front().address == 0) remote.port = isakmp->remote.front().port;
    if (!isakmp->local.empty() && isakmp->local.front().address == 0) local.port = isakmp->local.front().port;
    return true;
}

// With both lists filled and am_priority off, Main Mode gets LP_MAX_RATING and Aggressive Mode
// LP_PREFERRED_OTHER; am_priority swaps the two. If auth_am is empty, the flag has no effect and
// Main Mode keeps the top rating.
uint32_t lpRateIke1Exchange(const IKE_RULE_ID& rule, IkeExchangeType type) {
    LPCFG_read_lock lock;
    const rule_isakmp_t* r = lp_cfg_get_rule_isakmp_by_id(rule);
    if (r == nullptr) return LP_RULE_GONE;
    const proto_ike_t& k = r->keyman;
    if (type == IKE_XCHG_MAIN) {
        if (k.auth_mm.empty()) return LP_NO_RATING;
        return !k.auth_am.empty() && k.am_priority ? LP_PREFERRED_OTHER : LP_MAX_RATING;
    }
    if (type == IKE_XCHG_AGGRESSIVE) {
        if (k.auth_am.empty()) return LP_NO_RATING;
        return k.am_priority ? LP_MAX_RATING : LP_PREFERRED_OTHER;
    }
    return LP_NO_RATING;
}

bool lpGetIkeRuleAsResponder(IkeVersion, IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote,
                             const IkeIdPtr& peer, IKE_RULE_ID& rule, const TLogIdent& ident) {
    // All paths of this function return true, so the outcome shows in rule alone. It is made
    // invalid first so that a search without a match cannot leave the caller's old value in place.
    rule = IKE_RULE_ID_INVALID;
    LPCFG_read_lock lock;
    if (peer.type == 0) {
        // Without a peer identity, the first rule in list order that fits the goal and names the
        // remote address wins. Ports and the local address are not compared.
        for (const rule_isakmp_t* r : lp_cfg_get_isakmp_rules()) {
            if (!lp_cfg_rule_isakmp_goal_ok(*r, goal)) continue;
            for (const netpeer_t& p : r->remote)
                if (lp_cfg_netpeer_equal_ip(p, remote.address)) {
                    rule = r->id;
                    lp_cfg_log_info2(ident, "lpGetIkeRuleAsResponder ok(by ip), rule: ", r->name);
                    return true;
                }
        }
        if (lp_cfg_verbose())
            TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr("lpGetIkeRuleAsResponder remote id not specified");
        return true;
    }
    const ike_id_Storage_t::links_t* links = lp_cfg_lsp_find_ike_remote_id(peer);
    if (links == nullptr || links->empty()) {
        lp_cfg_log_info2(ident, "lpGetIkeRuleAsResponder remote id not found in LSP: ", lp_cfg_ike_id_text(peer));
        return true;
    }
    std::string trace;
    // The first link whose goal and addresses fit wins. The trace tells why earlier ones failed,
    // as in a=>b(!goal),c->d(ok), where the double arrow marks a Main Mode link.
    for (const ike_id_link_t& link : *links) {
        if (!trace.empty()) trace += ",";
        trace += link.rule->name;
        trace += link.main_mode ? "=>" : "->";
        trace += link.auth->name;
        if (!lp_cfg_rule_isakmp_goal_ok(*link.rule, goal)) {
            trace += "(!goal)";
            continue;
        }
        if (!lp_cfg_rule_isakmp_check_ip_port(*link.rule, remote, local)) {
            trace += "(!ipport)";
            continue;
        }
        trace += "(ok)";
        rule = link.rule->id;
        break;
    }
    lp_cfg_log_info2(ident,
                     rule != IKE_RULE_ID_INVALID ? "lpGetIkeRuleAsResponder ok, rule: "
                                                 : "lpGetIkeRuleAsResponder remote or local ip/port not found: ",
                     trace);
    return true;
}

uint32_t lpRateIke1ProtoSet(const IKE_RULE_ID&, IkeExchangeType, uint32_t) { return LP_MAX_RATING; }
uint32_t lpRateIke2ProtoSet(const IKE_RULE_ID&, uint32_t, const TLogIdent&) { return LP_MAX_RATING; }

bool lpGetIke1Proposal(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t index, Ike1IkeSaProposal& proposal,
                       const TLogIdent& ident) {
    // The proposal at index 0 holds all the parameter sets, so a higher index adds nothing and
    // still counts as success.
    if (index != 0) return true;
    LPCFG_read_lock lock;
    const rule_isakmp_t* r = lp_cfg_get_rule_isakmp_by_id(rule);
    if (r == nullptr) return false;
    const std::vector<auth_ike_t>& list = auth_list_for(r->keyman, type);
    if ((type == IKE_XCHG_MAIN || type == IKE_XCHG_AGGRESSIVE) && list.empty()) return false;

    // The first authentication in list order that can serve a credential
    // type serves it.
    std::map<unsigned, const auth_ike_t*> by_type;
    for (const auth_ike_t& auth : list) {
        if (!auth.secret.empty()) {
            // Indexing creates the entry with a null value. It stays null until a key passes the
            // check, which gives a later secret in the list its turn, and a null entry is skipped
            // when the sets are built.
            const auth_ike_t*& slot = by_type[1];
            if (slot == nullptr && CM::IsValidPresharedKey(auth.secret, &ident)) slot = &auth;
            continue;
        }
        const unsigned own = lp_cfg_crd_type_of_key_alg(auth.key_alg);
        // An authentication tied to a type that is already served needs no certificate search. The
        // count test comes first because indexing alone would add an entry. With key_alg 0 the
        // search still runs, as its certificates may serve further types.
        if (auth.key_alg != 0 && by_type.count(own) != 0 && by_type[own] != nullptr) continue;
        std::vector<pki_alg_t> algs;
        CM::IkeSelectLocalCertificateAlgs(algs, auth, ident);
        for (pki_alg_t a : algs) {
            const unsigned crd = lp_cfg_crd_type_of_key_alg((uint32_t)a);
            if (crd == 0) continue;
            const auth_ike_t*& slot = by_type[crd];
            if (slot == nullptr) slot = &auth;
        }
    }
    unsigned served = 0;
    // The map gives the types in rising order, so preshared key sets come before signature sets
    // whatever the order in the rule. Two served types and three transforms give up to six sets.
    for (const auto& entry : by_type) {
        if (entry.second == nullptr) continue;
        ++served;
        for (uint32_t i = 0; i < r->keyman.transforms.size(); ++i)
            add_ike1_paramset(r->keyman.transforms[i], i, proposal, entry.first, *entry.second, *r, ident);
    }
    if (proposal.numParamSets(kIke) != 0) return true;
    // The log keeps two causes apart: no credential could be used, or credentials were there but
    // no transform fitted them.
    if (served == 0) {
        TLogMessage(LOG_MSG_LP_CANT_FORM_IKE_PROPOSAL_VALID_LOCAL_CERTIFICATE, ident)
            .addStr(r->name)
            .addStr(r->keyman.name);
    } else {
        TLogMessage m(LOG_MSG_LP_CANT_FORM_IKE_PROPOSAL_THERE_NO_TRANSFORMS, ident);
        m.addStr(r->name).addStr(r->keyman.name);
        m.append_attr(elog::message_t::attr_t::u32, &served, sizeof served);
    }
    return false;
}

// An IKEv2 proposal carries no authentication, so no credentials are searched and each usable
// transform gives one set.
bool lpGetIke2Proposal(const IKE_RULE_ID& rule, uint32_t index, Ike2IkeSaProposal& proposal, const TLogIdent& ident) {
    if (index != 0) return true;
    LPCFG_read_lock lock;
    const rule_isakmp_t* r = lp_cfg_get_rule_isakmp_by_id(rule);
    if (r == nullptr) return false;
    bool added = false;
    for (uint32_t i = 0; i < r->keyman.transforms.size(); ++i) {
        const params_ike_t& set = r->keyman.transforms[i];
        if (!lp_cfg_params_ike_check_log_(set, i, *r, nullptr, ident)) continue;
        const alg_t* limiting = add_ciphers(set, proposal);
        for (const alg_t* h : set.hash) {
            if (!h->found) continue;
            uint32_t integrity, prf;
            integrity_prf_of(*h, integrity, prf);
            proposal.addParam(kIke, kHash, integrity, false);
            proposal.addParam(kIke, kPrf, prf, false);
        }
        add_groups(set, proposal);
        proposal.addParam(kIke, kSeconds, set.expiry_time, true);
        add_traffic(set, limiting, proposal, ident);
        proposal.endParamSet(kIke);
        added = true;
    }
    if (added) return true;
    // The message is shared with IKEv1, where this number counts the served credential types.
    // There is no such count here, so 0 is sent.
    const uint32_t none = 0;
    TLogMessage m(LOG_MSG_LP_CANT_FORM_IKE_PROPOSAL_THERE_NO_TRANSFORMS, ident);
    m.addStr(r->name).addStr(r->keyman.name);
    m.append_attr(elog::message_t::attr_t::u32, &none, sizeof none);
    return false;
}

}  // namespace LPCFG
