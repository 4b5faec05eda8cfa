// IPsec transform rating: how well a peer's protocol set and transforms fit
// the IPsec rule a child SA is governed by, the lifetimes the SA takes, and
// the test of a bundle against an existing SA's algorithms; the narrowing of
// a peer's IKEv2 selectors to the chosen filter, and the log text of
// identities and selectors.
#include <algorithm>
#include <string>

#include "ike/ike_alg.h"
#include "ike/ike_log.h"
#include "iputils.h"
#include "journal/log_ids.h"
#include "policy/lp_cfg_services.h"
#include "policy/lp_cfg_tools.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_ipsec.h"

using namespace LPCFG;

namespace {

// Bits, so that a bundle can be described as a mask: ESP with IPcomp is 2 | 4 = 6. A single
// transform carries just one of them.
constexpr uint32_t kAh = 1, kEsp = 2, kIpcomp = 4;
// Also bits; a transform may have both set, and rate_transform then tests both.
constexpr uint32_t kTunnel = 1, kTransport = 2;

// The first usable entry of the list that matches the id, or none.
const alg_t* find_alg(const std::vector<const alg_t*>& list, uint32_t id, alg_type_t type, alg_level_t level) {
    // Policy order decides between several matches, which matters because the entry found also
    // supplies the limits.
    for (const alg_t* a : list)
        if (lp_cfg_alg_compare_ike(*a, id, type, level)) return a;
    return nullptr;
}

// The entry's value and the offered one: the smaller, 0 on a side giving way.
template <class T>
T merge_lifetime(T policy, T offered) {
    // Policy 3600 and offer 28800 give 3600; policy 0 and offer 28800 give 28800; two zeros give
    // 0, no limit from either side.
    if (policy == 0) return offered;
    if (offered == 0) return policy;
    return offered < policy ? offered : policy;
}

// Reads the offered life_ fields and writes only the agreed_ ones, so the peer's offer stays
// intact.
void set_lifetimes(IkeIPsecSaTransform& t, uint32_t seconds, uint64_t kbytes) {
    t.agreed_seconds = merge_lifetime<uint32_t>(seconds, t.life_seconds);
    t.agreed_kbytes = merge_lifetime<uint64_t>(kbytes, t.life_kbytes);
}

bool lp_cfg_ike_ph2_rate_transform_esp(const params_esp_t& e, IkeIPsecSaTransform& t, const TLogIdent& ident) {
    // The cipher entry is kept, not just tested: its own traffic limit and proposal size are
    // applied below.
    const alg_t* cipher = find_alg(e.cipher, t.cipher, ALG_CIPHER, ALG_KERNEL);
    if (cipher == nullptr) return false;
    // An entry without integrity accepts only a transform without it, and an entry with a list
    // needs a match from that list. So a transform that drops integrity cannot pass an entry that
    // lists it.
    if (e.integrity.empty() ? t.integrity != 0 : find_alg(e.integrity, t.integrity, ALG_MAC, ALG_KERNEL) == nullptr)
        return false;
    // Nothing is written to the transform before both algorithms fit, so an entry that fails
    // leaves no trace for the next one tried.
    set_lifetimes(t, e.expiry_time, e.expiry_traffic);
    const uint64_t limit = cipher->mode_size;
    // An agreed 0 means no traffic limit, so the cipher's limit has to replace it too. With a
    // cipher limit of 1000, both 0 and 5000 become 1000, while 500 stays.
    if (limit != 0 && (t.agreed_kbytes == 0 || t.agreed_kbytes > limit)) {
        t.agreed_kbytes = limit;
        TLogMessage(LOG_MSG_LPCFG_IPSEC_EXPIRE_TRAFFIC_KBYTES_SET_OUT_CIPHER, ident)
            .append_attr(elog::message_t::attr_t::u64, &limit, sizeof limit)
            .addStr(cipher->name);
    }
    t.proposal_size = cipher->proposal_size;
    return true;
}

// AH has no cipher, so the integrity entry supplies the proposal size, and no further cap is put
// on the agreed traffic.
bool lp_cfg_ike_ph2_rate_transform_ah(const params_ah_t& a, IkeIPsecSaTransform& t) {
    const alg_t* integrity = find_alg(a.integrity, t.integrity, ALG_MAC, ALG_KERNEL);
    if (integrity == nullptr) return false;
    set_lifetimes(t, a.expiry_time, a.expiry_traffic);
    t.proposal_size = integrity->proposal_size;
    return true;
}

bool lp_cfg_ike_ph2_rate_transform_ipcomp(const params_ipcomp_t& c, IkeIPsecSaTransform& t) {
    const alg_t* compression = find_alg(c.compression, t.compression, ALG_COMPRESSION, ALG_KERNEL);
    if (compression == nullptr) return false;
    set_lifetimes(t, c.expiry_time, c.expiry_traffic);
    t.proposal_size = compression->proposal_size;
    return true;
}

// The first entry of the bundle's list for the transform's protocol that
// fits; its section name into `name`.
bool fits_bundle(const rule_ipsec_t::cfg_bundle_t& b, IkeIPsecSaTransform& t, const TLogIdent& ident,
                 std::string& name) {
    // The transform's protocol has to be exactly one bit; a combination ends in the default and
    // fits nothing.
    switch (t.protocol) {
        case kAh:
            // The comma expression stores the section name and then returns true. `name` and the
            // transform's agreed values are thus set by the same entry.
            for (const params_ah_t& a : b.ah)
                if (lp_cfg_ike_ph2_rate_transform_ah(a, t)) return name = b.ah_name, true;
            return false;
        case kEsp:
            for (const params_esp_t& e : b.esp)
                if (lp_cfg_ike_ph2_rate_transform_esp(e, t, ident)) return name = b.esp_name, true;
            return false;
        case kIpcomp:
            for (const params_ipcomp_t& c : b.ipcomp)
                if (lp_cfg_ike_ph2_rate_transform_ipcomp(c, t)) return name = b.ipcomp_name, true;
            return false;
        default: return false;
    }
}

const char* protocol_name(uint32_t protocol) {
    switch (protocol) {
        case kAh: return "AH";
        case kEsp: return "ESP";
        case kIpcomp: return "IPcomp";
        default: return "";
    }
}

// Appends one algorithm to the log line, with its name and its id in hex. An id of 0 means that
// the transform doesn't have this part, and nothing is printed.
void name_out(const char* label, const char* (*name)(uint32_t, const char*), uint32_t id, bool key, std::string& out) {
    if (id == 0) return;
    // The name function may still hand back null despite the default given, hence the second test
    // below; appending a null pointer to a string is undefined.
    const char* text = name(id, "unknown");
    out += label;
    out += text != nullptr ? text : "unknown";
    if (key)
        if (const uint32_t bytes = algKeyLen(id)) out += "(" + std::to_string(bytes * 8) + " bit)";
    out += "[";
    lp_cfg_hex_u32(id, out);
    out += "]";
}

// The DH group test; the refusal's reason, or null.
const char* group_refusal(const rule_ipsec_t& r, const IkeIPsecSaTransform& t) {
    // Works both ways: a rule without groups refuses a transform that brings one, and a rule with
    // groups needs one of its own. Groups are looked up at user level, the other algorithms at
    // kernel level.
    if (r.group.empty()) return t.group != 0 ? "no DH group in LSP" : nullptr;
    return find_alg(r.group, t.group, ALG_GENKEY, ALG_USER) == nullptr ? "DH group not found" : nullptr;
}

// The transform's test against the rule with its log text.
uint32_t rate_transform(const rule_ipsec_t& r, uint32_t protocols, IkeIPsecSaTransform& t, bool no_pfs,
                        const TLogIdent& ident, std::string& text) {
    // Puts the reason and the rule's name in the log text and returns the rating, so each refusal
    // below is a single return.
    auto refuse = [&](const char* reason) {
        text += std::string(" - NO_RATING: ") + reason + ", rule: " + r.name;
        return LP_NO_RATING;
    };
    // The two mode bits are tested one after the other, so a transform with both set passes only
    // if the rule accepts both.
    if (t.encap & kTransport) {
        text += ", transport";
        // A rule without tunnels takes transport mode whatever its setting says, in line with
        // lp_cfg_encap_pair, which proposes transport for such a rule.
        if (!r.tunnels.empty() && r.transport == rule_ipsec_t::NONE) return refuse("transport mode not allowed");
    }
    if (t.encap & kTunnel) {
        text += ", tunnel";
        if (r.tunnels.empty()) return refuse("no tunnels in LSP");
    }
    // The group test is left out when the caller asks for no PFS, and for IPcomp, whose proposals
    // carry no group.
    if (!no_pfs && t.protocol != kIpcomp)
        if (const char* why = group_refusal(r, t)) return refuse(why);
    for (const rule_ipsec_t::cfg_bundle_t* b : r.bundles) {
        // The mask has to be equal, not just contained: for protocols 6 (ESP and IPcomp) a bundle
        // with only ESP is skipped. A mask of 0 lets every bundle take part.
        if (protocols != 0 && lp_cfg_bundle_protocols(*b) != protocols) continue;
        std::string name;
        // The bundles are tried in policy order and the first that fits ends the search; its entry
        // has then set the transform's agreed lifetimes.
        if (!fits_bundle(*b, t, ident, name)) continue;
        text += std::string(" - MAX_RATING(") + protocol_name(t.protocol) + ") rule: " + r.name + "->" + name;
        return LP_MAX_RATING;
    }
    return refuse("protoset not found");
}

bool holds(const std::vector<const alg_t*>& list, uint32_t id) {
    for (const alg_t* a : list)
        if (lp_cfg_alg_compare_ike(*a, id)) return true;
    return false;
}

// The selector as the engine prints it into a switched-on buffer.
void print_selector(strout_t<strbuf_t<512u>>& out, const IkeSingleTrSel& sel) {
    IkeLogBuffer buffer(3);
    sel.print(buffer);
    out.str(buffer.text());
}

void print_side(strout_t<strbuf_t<512u>>& out, const IkeTrSel& sel, IkePersonality side) {
    print_selector(out, sel.first[side]);
    for (unsigned i = 0; i < sel.further[side].size(); ++i) {
        out.str(", ");
        print_selector(out, sel.further[side].at(i));
    }
}

// Selector number n of a side (0 the first).
IkeSingleTrSel selector_at(const IkeTrSel& sel, IkePersonality side, unsigned n) {
    // Lets a loop treat the first selector and the further ones as one row. n may be at most
    // further.size(), so a side with two further selectors has the numbers 0, 1 and 2.
    return n == 0 ? sel.first[side] : sel.further[side].at(n - 1);
}

// Into the side's first selector when the side is empty, else appended.
void store(IkeTrSel& set, IkePersonality side, const IkeSingleTrSel& sel) {
    // Both conditions are needed: a side whose first selector is unset but which has further ones
    // is not empty, and new selectors then go to the end.
    if (set.first[side].kind == IkeSingleTrSel::NONE && set.further[side].size() == 0)
        set.first[side] = sel;
    else
        set.further[side].push_back(sel);
}

bool covers_every_address(const IkeSingleTrSel& sel) {
    if (sel.kind == IkeSingleTrSel::RANGE) return sel.first == 0 && sel.second == 0xFFFFFFFFu;
    return sel.first == 0 && sel.second == 0;
}

// One side of the narrowing; whether the side was specific.
bool narrow_side(const IkeTrSel& received, IkePersonality side, const std::vector<netobj_t>& objects, bool optimize,
                 IkeTrSel& narrowed) {
    // A side is specific when its first selector describes one packet and a further one contains
    // it. The answer steers the loop and is passed on for the log.
    const bool specific = lp_cfg_trsel_side_specific(received, side);
    const unsigned count = received.further[side].size() + 1;
    // With `optimize` the packet's own selector is left out, since a further one covers it. The
    // loop still has work to do, because a specific side has at least one further selector.
    for (unsigned n = optimize && specific ? 1 : 0; n < count; ++n) {
        const IkeSingleTrSel t = selector_at(received, side, n);
        if (side == IKE_SIDE_PEER && specific && covers_every_address(t)) {
            // The peer's own packet address, with the protocol and ports it asked for.
            IkeSingleTrSel own = t;
            own.kind = received.first[side].kind;
            own.first = received.first[side].first;
            own.second = received.first[side].second;
            store(narrowed, side, own);
        } else if (objects.empty()) {
            // A filter without objects on this side sets no bounds, so the received selector
            // passes unchanged.
            store(narrowed, side, t);
        } else {
            // Every object is intersected with the selector and the results gather in `narrowed`,
            // so one received selector may become several.
            for (const netobj_t& object : objects)
                lp_cfg_netobj_intersect_ike_trsel(object, t, side, nullptr, narrowed);
        }
    }
    return specific;
}

// The first IPsec rule bound to the ISAKMP rule that this filter names.
const rule_ipsec_t* bound_rule_of(const rule_isakmp_t& rule, const cfg_filter_t& filter) {
    // The filters are compared by address, not by id. The filter passed in must therefore come
    // from the same loaded configuration, under the same lock.
    for (const rule_ipsec_t* r : rule.bound_ipsec_rules)
        for (const cfg_filter_t* f : r->ref_filters)
            if (f == &filter) return r;
    return nullptr;
}

bool used_by_ipsec(const rule_isakmp_t& rule) { return (rule.usage_flags & rule_isakmp_t::USED_BY_IPSEC) != 0; }

// The text is built in a local array and copied into the returned string, so it outlives the
// array.
std::string dotted(uint32_t a) {
    char text[IPUtils::kIpTextSize];
    return IPUtils::ip2str(a, text);
}

// A generated configuration filter serves only the peer's own leased
// address: the remote selector must be that one host.
bool leased_to_peer(const IkeSingleTrSel& remote, const IkeId& peer, const IPSEC_RULE_ID& rule, const TLogIdent& ident,
                    std::string& text) {
    // A lease of 0 means that the peer holds no address, and the selector is then refused whatever
    // it is.
    const uint32_t lease = ike_cfg_server_get_client_addr(peer.idref(), rule, &ident);
    // One host can arrive in two forms, as a single address or as a range with equal ends; both
    // have to count.
    const bool host = remote.kind == IkeSingleTrSel::SINGLE ||
                      (remote.kind == IkeSingleTrSel::RANGE && remote.first == remote.second);
    if (lease != 0 && host && remote.first == lease) return true;
    text += lease == 0 ? ", refused: no address leased to the peer"
                       : ", refused: not the peer's leased address " + dotted(lease);
    return false;
}

bool single_address(const IkeSingleTrSel& sel) {
    return sel.kind == IkeSingleTrSel::SINGLE || (sel.kind == IkeSingleTrSel::RANGE && sel.first == sel.second);
}

// Has to run before new selectors are stored for the side, as store() would otherwise add them
// behind the received ones.
void clear_side(IkeTrSel& sel, IkePersonality side) {
    sel.first[side] = IkeSingleTrSel();
    sel.further[side].clear();
}

// The first IPsec rule of the list with a filter: the rule and that filter.
const cfg_filter_t* first_filter_of(const rule_isakmp_t& rule, IPSEC_RULE_ID& out, std::string& text) {
    // Rules without filters are passed over. `out` and the text are changed only on a hit, so null
    // leaves both to the caller.
    for (const rule_ipsec_t* r : rule.bound_ipsec_rules) {
        if (r->ref_filters.empty()) continue;
        const cfg_filter_t* f = r->ref_filters.front();
        text += "filter found: " + f->name + "->" + r->name;
        out = r->id;
        return f;
    }
    return nullptr;
}

std::string selectors_text(const IkeTrSel& sel) {
    strbuf_out_t<512u> out;
    out << sel;
    return out.c_str();
}

std::string identity_text(const IkeId& peer) { return lp_cfg_ike_id_text(peer.view()); }

// A generated configuration filter grants only the peer's leased address:
// every remote selector must be that host.
bool remote_is_lease(const IkeTrSel& sel, uint32_t lease) {
    // Without this test, a peer without a lease could match a selector for address 0.
    if (lease == 0) return false;
    if (!single_address(sel.first[IKE_SIDE_PEER]) || sel.first[IKE_SIDE_PEER].first != lease) return false;
    for (unsigned i = 0; i < sel.further[IKE_SIDE_PEER].size(); ++i) {
        const IkeSingleTrSel s = sel.further[IKE_SIDE_PEER].at(i);
        if (!single_address(s) || s.first != lease) return false;
    }
    return true;
}

}  // namespace

strout_t<strbuf_t<512u>>& operator<<(strout_t<strbuf_t<512u>>& out, const IkeIdPtr& id) {
    // Bytes from the peer are escaped: they must not forge trace lines.
    return out.str(lp_cfg_ike_id_text(id));
}

strout_t<strbuf_t<512u>>& operator<<(strout_t<strbuf_t<512u>>& out, const IkeSimpleTrSel& sel) {
    out.str("remote: ");
    print_selector(out, sel.side[IKE_SIDE_PEER]);
    out.str(", local: ");
    print_selector(out, sel.side[IKE_SIDE_OWN]);
    return out;
}

// Prints all selectors of the peer side, an arrow, and then all of the own side.
strout_t<strbuf_t<512u>>& operator<<(strout_t<strbuf_t<512u>>& out, const IkeTrSel& sel) {
    print_side(out, sel, IKE_SIDE_PEER);
    out.str(" -> ");
    print_side(out, sel, IKE_SIDE_OWN);
    return out;
}

// Returns the derived type so that calls can be chained on the caller's buffer. The cast picks the
// overload above; without it this function would call itself without end.
strbuf_out_t<512u>& operator<<(strbuf_out_t<512u>& out, const IkeTrSel& sel) {
    static_cast<strout_t<strbuf_t<512u>>&>(out) << sel;
    return out;
}

namespace LPCFG {

// Finds the IPsec rule through which this peer may use the filter: first under the SA's own ISAKMP
// rule, then under the others that its identity is linked to. The caller must hold the read lock,
// and `out` is valid only as long as it does.
bool lp_cfg_filter_check_ike_id_(const cfg_filter_t& filter, const IKE_RULE_ID& rule, const IkeId& peer,
                                 const rule_ipsec_t*& out, std::string& text) {
    // The SA's own rule needs no authentication test, as the peer has already passed under it.
    const rule_isakmp_t* own = lp_cfg_get_rule_isakmp_by_id(rule);
    if (own != nullptr && used_by_ipsec(*own))
        if (const rule_ipsec_t* r = bound_rule_of(*own, filter)) {
            text += "ok, rule: " + filter.name + "->" + r->name;
            out = r;
            return true;
        }
    const IkeIdPtr id = peer.view();
    const ike_id_Storage_t::links_t* links = lp_cfg_lsp_find_ike_remote_id(id);
    if (links == nullptr || links->empty()) {
        text += "remote id not found in LSP: " + lp_cfg_ike_id_text(id);
        return false;
    }
    // Another rule counts only with the way of authentication the SA passed
    // under its own rule (preshared key or signature): a peer that proved a
    // preshared key must not reach the filters of a rule demanding
    // certificates. Unknown when the SA's rule is gone: no restriction.
    bool ownPreshared = false, ownSignature = false;
    // A link with an empty secret stands for signature authentication, one with a secret for a
    // preshared key. The own rule may be linked in both ways, and then both flags end up true.
    for (const ike_id_link_t& link : *links)
        if (link.rule->id == rule) (link.auth->secret.empty() ? ownSignature : ownPreshared) = true;
    const bool restricted = ownPreshared || ownSignature;
    // Collects each rule tried and why it was dropped, for the refusal text.
    std::string tried;
    bool first = true;
    for (const ike_id_link_t& link : *links) {
        if (!first) tried += ", ";
        first = false;
        const rule_isakmp_t& r = *link.rule;
        tried += r.name;
        if (!used_by_ipsec(r)) {
            tried += "(not ipsec)";
            continue;
        }
        // The own rule was tested at the top and did not lead to the filter, so it isn't searched
        // again.
        if (r.id == rule) {
            tried += "(!filter)";
            continue;
        }
        // If the SA passed with a preshared key only, a link without a secret is skipped here,
        // even if its rule is bound to the filter.
        if (restricted && !(link.auth->secret.empty() ? ownSignature : ownPreshared)) {
            tried += "(!auth)";
            continue;
        }
        if (const rule_ipsec_t* bound = bound_rule_of(r, filter)) {
            text += "ok, rule: " + filter.name + "->" + bound->name;
            out = bound;
            return true;
        }
        tried += "(!filter)";
    }
    text += "IKE remote id incompatible with filter: " + filter.name + " != " + tried;
    return false;
}

bool lp_cfg_filter_check_ike1_ph2_selector_and_ifs(const cfg_filter_t& filter, unsigned ifid, const IkeSimpleTrSel* sel,
                                                   IkeSingleTrSel* out_local, IkeSingleTrSel* out_remote) {
    // An empty interface list means that the filter holds on every interface.
    if (!filter.interfaces.empty() &&
        std::find(filter.interfaces.begin(), filter.interfaces.end(), ifid) == filter.interfaces.end())
        return false;
    // `sel` is dereferenced and must not be null. The two outputs may be null when only the match
    // itself matters, as in the searches below.
    return lp_cfg_filter_check_ike1_ph2_selector(filter, *sel, out_local, out_remote);
}

// Picks the filter for the selectors first and only then asks whether this peer may use it.
// `filter` and `ipsecRule` are written only when the call returns true.
bool lpGetIke1FilterAndIPsecRule(const IKE_RULE_ID& rule, const IkeId& peer, uint32_t local, const IkeSimpleTrSel& sel,
                                 FILTER_ID& filter, IPSEC_RULE_ID& ipsecRule, const TLogIdent& ident) {
    strbuf_out_t<512u> head;
    head.str("lpGetIke1Filter selector: ");
    static_cast<strout_t<strbuf_t<512u>>&>(head) << sel;
    std::string text = head.c_str();
    bool found_rule = false;
    {
        LPCFG_read_lock lock;
        const unsigned ifid = lp_cfg_get_interface_by_addr(local);
        text += std::string(" \tifid: ") + lp_cfg_get_interface_name(ifid) + "(" + std::to_string((int)ifid) + ") " +
                dotted(local) + "\\\n\tresult: ";
        const cfg_filter_t* found = nullptr;
        // The first filter that matches decides. If it has no IPsec rule or doesn't suit the peer,
        // the search does not go on to a later filter, so the order of the policy is kept.
        for (const cfg_filter_t* f : lp_cfg_get_filters())
            if (lp_cfg_filter_check_ike1_ph2_selector_and_ifs(*f, ifid, &sel, nullptr, nullptr)) {
                found = f;
                break;
            }
        // Set by the identity check. The order of the && chain below matters, because the lease
        // check reads chosen->id.
        const rule_ipsec_t* chosen = nullptr;
        if (found == nullptr) {
            text += "not found";
        } else if (!found->has_ipsec_rules) {
            text += "not ipsec filter found: " + found->name;
        } else if (lp_cfg_filter_check_ike_id_(*found, rule, peer, chosen, text) &&
                   (!found->ikecfg_generated ||
                    leased_to_peer(sel.side[IKE_SIDE_PEER], peer, chosen->id, ident, text))) {
            filter = found->id;
            ipsecRule = chosen->id;
            found_rule = true;
        }
    }
    // Logged after the lock is released, and for refusals as well as for hits.
    TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr(text);
    return found_rule;
}

bool lpCheckIke1IPsecTrSel(const FILTER_ID&, const IPSEC_RULE_ID&, uint64_t, const IkeSimpleTrSel&, bool) {
    return true;
}

// True only for one selector on each side, both covering all addresses. Protocol and ports are not
// compared.
bool isanyIkeTrSel(const IkeTrSel& sel) {
    return sel.further[IKE_SIDE_OWN].size() == 0 && sel.further[IKE_SIDE_PEER].size() == 0 &&
           covers_every_address(sel.first[IKE_SIDE_OWN]) && covers_every_address(sel.first[IKE_SIDE_PEER]);
}

bool isclientIkeTrSel(const IkeTrSel& sel) {
    if (sel.further[IKE_SIDE_PEER].size() != 1 || !single_address(sel.first[IKE_SIDE_PEER])) return false;
    const IkeSingleTrSel any = sel.further[IKE_SIDE_PEER].at(0);
    return covers_every_address(any) && any.portFrom == 0 && any.portTo == 0;
}

// Chooses a filter by identity alone, for a peer whose selectors say nothing about what it wants.
// The caller must hold the read lock for as long as it uses the result.
const cfg_filter_t* lp_cfg_get_first_ipsec_filter_by_ike_id_(const IKE_RULE_ID& rule, const IkeId& peer,
                                                             IPSEC_RULE_ID& out, std::string& text) {
    const rule_isakmp_t* own = lp_cfg_get_rule_isakmp_by_id(rule);
    if (own == nullptr) {
        text += "filter not found: the rule was invalidated after the reload LSP";
        return nullptr;
    }
    // If the SA's own rule serves IPsec, its answer is final, even when it has no filter; the
    // rules linked to the identity are asked only if it doesn't.
    if (used_by_ipsec(*own)) return first_filter_of(*own, out, text);
    const ike_id_Storage_t::links_t* links = lp_cfg_lsp_find_ike_remote_id(peer.view());
    if (links == nullptr || links->empty()) {
        text += "filter not found: IKE remote id does not correspond to any LSP rule: " + identity_text(peer);
    } else {
        for (const ike_id_link_t& link : *links)
            if (used_by_ipsec(*link.rule))
                if (const cfg_filter_t* f = first_filter_of(*link.rule, out, text)) return f;
        text += "filter not found: not IPsec rule(s) found by IKE remote id: " + identity_text(peer);
    }
    out = IPSEC_RULE_ID_INVALID;
    return nullptr;
}

// Turns policy objects into selectors, one for each combination of address range, protocol, port
// range, ICMP type and ICMP code. They are added to the side, so callers clear it first.
void lp_cfg_netobjs_parse_to_sel_ranges_(const std::vector<netobj_t>& list, IkeTrSel* sel, IkePersonality side) {
    bool any = false;
    for (const netobj_t& o : list) {
        // An object that names nothing is skipped; it would only yield a selector made of neutral
        // values.
        if (o.ip.empty() && o.protocol.empty() && o.port.empty() && o.icmp_type.empty() && o.icmp_code.empty())
            continue;
        // Each empty list takes part once with its neutral value.
        const std::vector<IPRange_t> ips = o.ip.empty() ? std::vector<IPRange_t>{IPRange_t()} : o.ip;
        // Protocol 0 stands for any. Without this one neutral entry the nested loops would not
        // run, and an object with only addresses would be lost.
        const std::vector<uint8_t> protocols = o.protocol.empty() ? std::vector<uint8_t>{0} : o.protocol;
        const std::vector<PortRange_t> ports = o.port.empty() ? std::vector<PortRange_t>{PortRange_t{0, 0}} : o.port;
        const bool types = !o.icmp_type.empty(), codes = !o.icmp_code.empty();
        const std::vector<uint8_range_t> type_list = types ? o.icmp_type : std::vector<uint8_range_t>{{}};
        const std::vector<uint8_range_t> code_list = codes ? o.icmp_code : std::vector<uint8_range_t>{{}};
        // Two address ranges, two protocols and one port range give 2 * 2 * 1 = 4 selectors; ICMP
        // types and codes multiply the number further.
        for (const IPRange_t& ip : ips)
            for (uint8_t protocol : protocols)
                for (const PortRange_t& port : ports)
                    for (const uint8_range_t& type : type_list)
                        for (const uint8_range_t& code : code_list) {
                            IkeSingleTrSel t;
                            t.kind = ip.first == ip.last ? IkeSingleTrSel::SINGLE : IkeSingleTrSel::RANGE;
                            t.first = ip.first;
                            t.second = ip.last;
                            t.protocol = protocol;
                            t.portFrom = port.first;
                            t.portTo = port.last;
                            // ICMP uses the port fields: the type goes into the high byte and the
                            // code into the low one, as in IKEv2 selectors. Type 3 with code 4
                            // becomes 0x0304.
                            if (types) {
                                t.portFrom = (uint16_t)(type.first << 8 | (t.portFrom & 0xFF));
                                t.portTo = (uint16_t)(type.last << 8 | (t.portTo & 0xFF));
                            }
                            // Runs after the type step and changes only the low byte, so the type
                            // stays in place.
                            if (codes) {
                                t.portFrom = (uint16_t)((t.portFrom & 0xFF00) | code.first);
                                t.portTo = (uint16_t)((t.portTo & 0xFF00) | code.last);
                            }
                            store(*sel, side, t);
                            any = true;
                        }
    }
    // If no object gave a selector, the side gets one for all addresses, so that it is never left
    // empty.
    if (!any) store(*sel, side, IkeSingleTrSel{IkeSingleTrSel::RANGE, 0, 0, 0, 0xFFFFFFFFu, 0, 0});
}

// Finds the filter and rule for an IKEv2 child SA and adapts the request on the way: `sel` may be
// narrowed and `transport` cleared. It returns 1 when nothing suits, 2 for a match on the packet's
// own selectors and 4 for any other match; the ids are set only with 2 and 4.
uint32_t lpGetIke2FilterAndIPsecRule(const IKE_RULE_ID& rule, const IkeId& peer, uint32_t local, uint32_t remote,
                                     IkeTrSel& sel, bool& transport, FILTER_ID& filter, IPSEC_RULE_ID& ipsecRule,
                                     const TLogIdent& ident) {
    // Asked once, before the configuration lock is taken; 0 means that the peer has no leased
    // address.
    const uint32_t lease = ike_cfg_server_get_client_addr(peer.idref(), IPSEC_RULE_ID_INVALID, &ident);
    // Selectors for everything on both sides cannot point to a filter, so the filter comes from
    // the peer's identity and its objects replace the selectors.
    if (isanyIkeTrSel(sel)) {
        std::string text = "Searching filter for MS any selector: ";
        uint32_t answer = 1;
        {
            LPCFG_read_lock lock;
            const cfg_filter_t* f = lp_cfg_get_first_ipsec_filter_by_ike_id_(rule, peer, ipsecRule, text);
            if (f != nullptr) {
                // A leased address outranks the filter's peer objects: the peer gets only the host
                // it was given.
                if (lease != 0) {
                    sel.singleIP(IKE_SIDE_PEER, lease);
                } else {
                    clear_side(sel, IKE_SIDE_PEER);
                    lp_cfg_netobjs_parse_to_sel_ranges_(f->peer_modified.empty() ? f->peer : f->peer_modified, &sel,
                                                        IKE_SIDE_PEER);
                }
                clear_side(sel, IKE_SIDE_OWN);
                lp_cfg_netobjs_parse_to_sel_ranges_(f->local_modified.empty() ? f->local : f->local_modified, &sel,
                                                    IKE_SIDE_OWN);
                text += ", selector: " + selectors_text(sel);
                filter = f->id;
                answer = 4;
            }
        }
        TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr(text);
        return answer;
    }
    if (lease != 0) {
        // If the lease lies within the peer's request, the request is cut to that host and
        // transport mode is dropped. Otherwise the selectors stay, and a generated filter refuses
        // them further down.
        const bool inside = sel.encompass(IKE_SIDE_PEER, lease);
        if (inside) {
            sel.singleIP(IKE_SIDE_PEER, lease);
            transport = false;
        }
        if (lp_cfg_verbose()) {
            std::string text = "lpGetIke2FilterAndIPsecRule idref: ";
            lp_cfg_hex_u32((uint32_t)peer.idref(), text);
            lp_cfg_hex_u32((uint32_t)(peer.idref() >> 32), text);
            text += ", ikecfg_addr: " + dotted(lease) + (inside ? ", encompass" : ", not encompass");
            TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr(text);
        }
    }
    if (isclientIkeTrSel(sel)) sel.singleIP(IKE_SIDE_PEER, sel.first[IKE_SIDE_PEER].first);
    uint32_t ownHost = 0, peerHost = 0;
    if (transport) {
        // Each call gives the side's single host, or 0 if it has none. The values are kept because
        // the retry below needs the addresses the peer asked for.
        ownHost = sel.singleIP(IKE_SIDE_OWN);
        peerHost = sel.singleIP(IKE_SIDE_PEER);
        // Transport mode connects two hosts, so a side that isn't one host turns the request into
        // tunnel mode.
        if (ownHost == 0 || peerHost == 0) {
            transport = false;
        } else {
            // The policy is searched with the addresses the SA really runs between. They can
            // differ from the requested ones when an address was translated on the way.
            if (ownHost != local) sel.singleIP(IKE_SIDE_OWN, local);
            if (peerHost != remote) sel.singleIP(IKE_SIDE_PEER, remote);
        }
    }
    // Worked out after all the narrowing above, because singleIP may have changed a side.
    const bool specific =
        lp_cfg_trsel_side_specific(sel, IKE_SIDE_OWN) && lp_cfg_trsel_side_specific(sel, IKE_SIDE_PEER);
    LPCFG_read_lock lock;
    const unsigned ifid = lp_cfg_get_interface_by_addr(local);
    const std::string iftext = std::string(" \tifid: ") + lp_cfg_get_interface_name(ifid) + "(" +
                               std::to_string((int)ifid) + ") " + dotted(local);
    // Runs at most twice: both `continue` paths need transport mode and clear it before they go
    // round again. Each round writes its own log line.
    for (;;) {
        std::string text = specific ? "Searching filter for selector(specific): " : "Searching filter for selector: ";
        text += selectors_text(sel) + iftext + " \\\n\tresult: ";
        const cfg_filter_t* found = nullptr;
        // For a specific request only the first pair, the packet itself, is matched against the
        // filters; otherwise the whole selector set is.
        IkeSimpleTrSel firsts;
        firsts.side[IKE_SIDE_OWN] = sel.first[IKE_SIDE_OWN];
        firsts.side[IKE_SIDE_PEER] = sel.first[IKE_SIDE_PEER];
        for (const cfg_filter_t* f : lp_cfg_get_filters()) {
            const bool fits = specific
                                  ? lp_cfg_filter_check_ike1_ph2_selector_and_ifs(*f, ifid, &firsts, nullptr, nullptr)
                                  : lp_cfg_filter_check_ike2_ph2_full_selector(*f, ifid, sel);
            if (fits) {
                found = f;
                break;
            }
        }
        const rule_ipsec_t* chosen = nullptr;
        if (found == nullptr) {
            text += "filter not found";
        } else if (!found->has_ipsec_rules) {
            text += "not ipsec filter found: " + found->name;
        } else if (!lp_cfg_filter_check_ike_id_(*found, rule, peer, chosen, text)) {
            text += " filter found, but incompatible with ike id: " + identity_text(peer);
        } else if (found->ikecfg_generated && !remote_is_lease(sel, lease)) {
            text += lease == 0 ? ", refused: no address leased to the peer"
                               : ", refused: not the peer's leased address " + dotted(lease);
        } else {
            text += " ";
            // A rule without tunnels can only do transport, so it allows it whatever its setting.
            const bool transportAllowed = chosen->transport != rule_ipsec_t::NONE || chosen->tunnels.empty();
            // The second round searches with the same selectors, finds the same filter and now
            // passes as tunnel mode, as a rule that ends up here has tunnels.
            if (transport && !transportAllowed) {
                text += "filter found, but not allow transport mode: " + found->name + "->" + chosen->name;
                transport = false;
                TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr(text);
                continue;
            }
            // The reverse case: tunnel mode was asked for, but the rule has no tunnel to put the
            // traffic in.
            if (!transport && chosen->tunnels.empty()) {
                text += "filter found, but not allow tunnel mode: " + found->name + "->" + chosen->name;
            } else {
                text += "filter found: " + found->name + "->" + chosen->name;
                filter = found->id;
                ipsecRule = chosen->id;
                TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr(text);
                return specific ? 2 : 4;
            }
        }
        // Reached when no filter suited. A second try makes sense only if the search used
        // addresses other than the peer's own; with equal ones it would end the same way.
        if (transport && (ownHost != local || peerHost != remote)) {
            // The peer's own addresses again, in tunnel mode.
            sel.singleIP(IKE_SIDE_OWN, ownHost);
            sel.singleIP(IKE_SIDE_PEER, peerHost);
            transport = false;
            TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr(text);
            continue;
        }
        TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr(text);
        return 1;
    }
}

// Looks for a rule in the current policy that an existing SA can go on under: same mode, same
// algorithms and an ISAKMP rule from `rules`. On a hit the callback gets the filter, the rule and
// the bundle.
bool lpRebindIPsecSaRule(const IkeTrSel& sel, uint32_t ah_integrity, uint32_t esp_cipher, uint32_t esp_integrity,
                         uint32_t ipcomp, bool transport, uint32_t local, const std::vector<IKE_RULE_ID>& rules,
                         lp_rebind_ipsec_rule_cb_t cb, void* opaque, const TLogIdent& ident) {
    const bool noFurther = sel.further[IKE_SIDE_OWN].size() == 0 && sel.further[IKE_SIDE_PEER].size() == 0;
    const bool bothFurther = sel.further[IKE_SIDE_OWN].size() != 0 && sel.further[IKE_SIDE_PEER].size() != 0;
    // The first pair alone is enough when it is all there is, or when it is the packet's own on
    // both sides. Otherwise the whole set has to fit the filter.
    const bool firstPair = noFurther || (bothFurther && lp_cfg_trsel_side_specific(sel, IKE_SIDE_OWN) &&
                                         lp_cfg_trsel_side_specific(sel, IKE_SIDE_PEER));
    LPCFG_read_lock lock;
    const unsigned ifid = lp_cfg_get_interface_by_addr(local);
    std::string text = std::string("lpRebindIPsecSaRule: ifid: ") + lp_cfg_get_interface_name(ifid) + "(" +
                       std::to_string((int)ifid) + ") " + dotted(local);
    IkeSimpleTrSel pair;
    pair.side[IKE_SIDE_OWN] = sel.first[IKE_SIDE_OWN];
    pair.side[IKE_SIDE_PEER] = sel.first[IKE_SIDE_PEER];
    if (firstPair) {
        strbuf_out_t<512u> out;
        static_cast<strout_t<strbuf_t<512u>>&>(out) << pair;
        text += std::string(", selector(1): ") + out.c_str();
    } else {
        text += ", selector: " + selectors_text(sel);
    }
    const cfg_filter_t* found = nullptr;
    for (const cfg_filter_t* f : lp_cfg_get_filters()) {
        const bool fits = firstPair ? lp_cfg_filter_check_ike1_ph2_selector_and_ifs(*f, ifid, &pair, nullptr, nullptr)
                                    : lp_cfg_filter_check_ike2_ph2_full_selector(*f, ifid, sel);
        if (fits) {
            found = f;
            break;
        }
    }
    text += " \\\n\tresult: ";
    bool answer = false;
    if (found == nullptr) {
        text += "filter not found";
    } else if (found->rules.empty()) {
        text += "not ipsec filter found: " + found->name;
    } else {
        // Notes why each rule failed; it reaches the log only if none fits.
        std::string chains;
        for (const rule_ipsec_chain_t& chain : found->rules) {
            // Only chains of exactly one rule are considered, so nested rules are passed over.
            if (chain.rules.size() != 1) {
                chains += "(chain size != 1), ";
                continue;
            }
            const rule_ipsec_t& r = *chain.rules.front();
            chains += r.name;
            if (!transport && r.tunnels.empty()) {
                chains += "(!tunnel), ";
                continue;
            }
            if (transport && r.transport == rule_ipsec_t::NONE && !r.tunnels.empty()) {
                chains += "(!transport), ";
                continue;
            }
            // The keyman test for null comes first, as its id is read next. A rule under another
            // ISAKMP rule than those given must not take over the SA.
            if (r.keyman == nullptr || std::find(rules.begin(), rules.end(), r.keyman->id) == rules.end()) {
                chains += "(!=ike id), ";
                continue;
            }
            const rule_ipsec_t::cfg_bundle_t* fit = nullptr;
            // The first bundle with matching algorithms is taken, in policy order.
            for (const rule_ipsec_t::cfg_bundle_t* b : r.bundles)
                if (lp_cfg_bundle_check_transforms_(*b, ah_integrity, esp_cipher, esp_integrity, ipcomp)) {
                    fit = b;
                    break;
                }
            if (fit == nullptr) {
                chains += "(!algs";
                if (ah_integrity != 0) chains += std::string(", AH: ") + algnameIntegrity(ah_integrity, "Undefined");
                if (esp_cipher != 0)
                    chains += std::string(", ESP: ") + algnameCipher(esp_cipher, "Undefined") + " + " +
                              algnameIntegrity(esp_integrity, "Undefined");
                if (ipcomp != 0) chains += std::string(", IPcomp: ") + algnameCompression(ipcomp, "Undefined");
                chains += "), ";
                continue;
            }
            std::string sections;
            // A bundle need not have all three protocols; unset section names are left out. For AH
            // and ESP the text is "name1, name2" once the last separator is cut.
            for (const std::string* name : {&fit->ah_name, &fit->esp_name, &fit->ipcomp_name})
                if (!name->empty()) sections += *name + ", ";
            if (sections.size() >= 2) sections.resize(sections.size() - 2);
            text += "new rule found: " + found->name + "->" + r.name + "->(" + sections + ")";
            // Called with the read lock still held. The references point into the configuration,
            // so the callback must copy whatever it wants to keep.
            cb(*found, r, *fit, opaque);
            answer = true;
            break;
        }
        if (!answer) {
            if (chains.size() >= 2 && chains.compare(chains.size() - 2, 2, ", ") == 0) chains.resize(chains.size() - 2);
            text += "filter found: " + found->name + ", IPsec rule incompatible, tested rules: " + chains;
        }
    }
    TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr(text);
    return answer;
}

// Tells whether a selector describes one packet rather than a network: one address, a known
// protocol and a single port value.
bool lp_cfg_trsel_packet_specific(const IkeSingleTrSel& sel) {
    const bool one_address =
        sel.kind == IkeSingleTrSel::SINGLE || (sel.kind == IkeSingleTrSel::RANGE && sel.first == sel.second);
    if (!one_address || sel.protocol == 0 || sel.portFrom != sel.portTo) return false;
    // For these protocols a port of 0 stands for any, so it isn't specific. TCP with 443-443 is
    // specific and TCP with 0-0 isn't; for a protocol without ports, such as 47, 0-0 is enough.
    switch (sel.protocol) {
        case 1:
        case 6:
        case 17:
        case 132:
        case 135: return sel.portFrom != 0;
        default: return true;
    }
}

bool lp_cfg_trsel_side_specific(const IkeTrSel& sel, IkePersonality side) {
    // A lone selector is never specific, even for one packet: it takes a further one to show that
    // the first is the trigger packet and not the whole request.
    if (sel.further[side].size() == 0 || !lp_cfg_trsel_packet_specific(sel.first[side])) return false;
    for (unsigned i = 0; i < sel.further[side].size(); ++i)
        if (sel.further[side].at(i).encompass(sel.first[side])) return true;
    return false;
}

// Cuts the peer's selectors to what the filter allows, each side on its own. Results are added to
// `narrowed`, so it should come in empty. True says that the filter exists; what is left has to be
// read from `narrowed`.
bool lpNarrowIke2IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID&, const IkeTrSel& received, bool optimize,
                            IkeTrSel& narrowed, const TLogIdent& ident) {
    LPCFG_read_lock lock;
    const cfg_filter_t* f = lp_cfg_get_filter_by_id(filter);
    if (f == nullptr) return false;
    const bool me = narrow_side(received, IKE_SIDE_OWN, f->local_modified.empty() ? f->local : f->local_modified,
                                optimize, narrowed);
    const bool peer =
        narrow_side(received, IKE_SIDE_PEER, f->peer_modified.empty() ? f->peer : f->peer_modified, optimize, narrowed);
    if (lp_cfg_verbose()) {
        strbuf_out_t<512u> text;
        text.str("lpNarrowIke2IPsecTrSel filter: ").str(f->name).str(", sel received: ");
        text << received;
        text.str(", sel narrowed: ");
        text << narrowed;
        if (optimize) text.str(" (optimize)");
        text.str(me && peer ? ", specific" : me ? ", specific(Me)" : peer ? ", specific(Peer)" : "");
        TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr(text.c_str());
    }
    return true;
}

uint32_t lp_cfg_bundle_protocols(const rule_ipsec_t::cfg_bundle_t& b) {
    // A bundle with AH and ESP gives 1 | 2 = 3, and an empty bundle gives 0.
    return (b.ah.empty() ? 0 : kAh) | (b.esp.empty() ? 0 : kEsp) | (b.ipcomp.empty() ? 0 : kIpcomp);
}

// Rates the peer's combination of protocols by the place of the first bundle with exactly that
// combination, so earlier bundles win.
uint32_t lpRateIPsecProtoSet(const IPSEC_RULE_ID& rule, uint32_t protocols, const TLogIdent& ident) {
    LPCFG_read_lock lock;
    const rule_ipsec_t* r = lp_cfg_get_rule_ipsec_by_id(rule);
    if (r == nullptr) return LP_RULE_GONE;
    uint32_t rating = LP_NO_RATING;
    const size_t n = r->bundles.size();
    for (size_t i = 0; i < n; ++i)
        if (lp_cfg_bundle_protocols(*r->bundles[i]) == protocols) {
            // Of three bundles, a match on the first rates 3, on the second 2 and on the last 1.
            rating = (uint32_t)(n - i);
            break;
        }
    if (lp_cfg_verbose()) {
        std::string text = "lpRateIPsecProtoSet: ";
        lp_cfg_hex_u32(protocols, text);
        text += ", rule: " + r->name;
        text += rating == LP_NO_RATING ? std::string(" - NO_RATING, bundle not found")
                                       : " - RATING: " + std::to_string(rating);
        TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr(text);
    }
    return rating;
}

// Rates one transform and, if it fits, fills in its agreed lifetimes and proposal size. The log
// line is put together first, so a refusal shows what was offered.
uint32_t lpRateIPsecSaTransform(const IPSEC_RULE_ID& rule, uint32_t, uint32_t protocols, IkeIPsecSaTransform& t,
                                bool no_pfs, uint32_t, const TLogIdent& ident) {
    LPCFG_read_lock lock;
    const rule_ipsec_t* r = lp_cfg_get_rule_ipsec_by_id(rule);
    // A rule that is gone has its own answer, so the caller can tell a policy change from a poor
    // offer.
    if (r == nullptr) return LP_RULE_GONE;
    std::string text = "lpRateIPsecSaTransform: ";
    lp_cfg_hex_u32(protocols, text);
    text += ":";
    text += protocol_name(t.protocol);
    name_out(", cipher=", algnameCipher, t.cipher, true, text);
    name_out(", integrity=", algnameIntegrity, t.integrity, false, text);
    name_out(", compression=", algnameCompression, t.compression, false, text);
    name_out(", DH group=", algnameDh, t.group, false, text);
    if (no_pfs) text += ", nopfs";
    const uint32_t rating = rate_transform(*r, protocols, t, no_pfs, ident, text);
    TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr(text);
    return rating;
}

// Asks whether an SA with these algorithms could have come from the bundle. An id of 0 means that
// the SA doesn't use that protocol.
bool lp_cfg_bundle_check_transforms_(const rule_ipsec_t::cfg_bundle_t& b, uint32_t ah_integrity, uint32_t esp_cipher,
                                     uint32_t esp_integrity, uint32_t ipcomp) {
    // The bundle must have exactly the protocols the SA uses. An SA with only ESP doesn't fit a
    // bundle with ESP and IPcomp, and an AH bundle doesn't fit it either.
    if ((ah_integrity == 0) != b.ah.empty() || (esp_cipher == 0) != b.esp.empty() || (ipcomp == 0) != b.ipcomp.empty())
        return false;
    // A protocol missing from the bundle counts as satisfied from the start; the line above has
    // made sure that the SA lacks it too.
    bool ah = b.ah.empty(), esp = b.esp.empty(), comp = b.ipcomp.empty();
    for (const params_ah_t& a : b.ah) ah = ah || holds(a.integrity, ah_integrity);
    // Cipher and integrity have to come from the same entry. If one entry has cipher A with
    // integrity X and another B with Y, an SA with A and Y fits neither.
    for (const params_esp_t& e : b.esp)
        esp = esp || (holds(e.cipher, esp_cipher) &&
                      (esp_integrity == 0 ? e.integrity.empty() : holds(e.integrity, esp_integrity)));
    for (const params_ipcomp_t& c : b.ipcomp) comp = comp || holds(c.compression, ipcomp);
    return ah && esp && comp;
}

}  // namespace LPCFG
