// IPsec proposals: the parameter sets an initiator offers for a child SA
// from one bundle of the IPsec rule, with the rule's encapsulation mode, its
// DH groups and the lifetimes, lowered where a cipher limits them; and the
// traffic selectors it sends for the packet that triggered the SA.
#include <vector>

#include "journal/log_ids.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_ipsec.h"
#include "policy/lp_cfg_tools.h"
#include "settingstore/server.h"

using namespace LPCFG;

namespace {

// The proposal's protocol bits.
constexpr uint32_t kAh = 1;
constexpr uint32_t kEsp = 2;
constexpr uint32_t kIpcomp = 4;

// Attribute kinds for addParam. The traffic limit is a 64-bit count of kilobytes and so takes two
// kinds, one for each 32-bit half.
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
    // A preferred id of 0 means no preference. With usable ids 5, 7 and 9 and 9 preferred, the
    // list becomes 9, 5, 7; if 9 isn't in the policy, it isn't added.
    if (preferred != 0 && group.id == preferred)
        groups.insert(groups.begin(), group.id);
    else
        groups.push_back(group.id);
}

// An empty result has two causes: the rule lists no groups, or none of its groups is usable. The
// caller has to look at rule.group to tell them apart.
std::vector<uint32_t> usable_groups(const rule_ipsec_t& rule, uint32_t preferred) {
    std::vector<uint32_t> groups;
    for (const alg_t* g : rule.group) lp_cfg_ike_ph2_add_dhgroup_(*g, preferred, groups);
    return groups;
}

// Looks without touching the proposal, so that ESP can turn a set down before its first parameter
// is added.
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
    // False means that the proposal was left as it was. The AH and IPcomp functions rely on this
    // to leave without closing a set.
    return any;
}

void add_groups(IkeSaProposal& proposal, uint32_t protocol, const std::vector<uint32_t>& groups) {
    for (uint32_t g : groups) proposal.addParam(protocol, kGroup, g, false);
}

// The low half goes first, and the high half follows only if the low one was accepted. A limit of
// 0x100000005 kilobytes goes out as low 5 and high 1.
void add_traffic(IkeSaProposal& proposal, uint32_t protocol, uint64_t kbytes) {
    if (proposal.addParam(protocol, kKbytesLow, (uint32_t)kbytes, true))
        proposal.addParam(protocol, kKbytesHigh, (uint32_t)(kbytes >> 32), true);
}

// Each of these adds one parameter set, or none when the set has nothing
// usable; they return false so that the caller walks the whole list.
bool lp_cfg_ike_ph2_add_proposal_ah(const params_ah_t& set, const EncapModePair& encap,
                                    const std::vector<uint32_t>& groups, IkeSaProposal& proposal) {
    // The integrity list comes first because it decides whether there is a set at all. On this
    // return nothing has been added, so no endParamSet is due.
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
    // Both tests stand before the first addParam, as a set given up halfway would leave its
    // parameters in the proposal. An empty cipher list is refused here too, unlike an empty
    // integrity list.
    if (!any_usable(set.cipher)) return false;
    // Two separate minima over the usable ciphers; they may end at different ciphers. A size of 0
    // means that the cipher sets no limit and is passed over, and on a tie the earlier cipher
    // stays.
    const alg_t* fewestExchanges = nullptr;
    const alg_t* leastTraffic = nullptr;
    // All usable ciphers go into one parameter set with one lifetime. Since the peer may pick any
    // of them, the limits sent have to suit the most restrictive one.
    for (const alg_t* c : set.cipher) {
        if (!c->found) continue;
        proposal.addParam(kEsp, kCipher, c->id, false);
        if (c->proposal_size != 0 && (fewestExchanges == nullptr || c->proposal_size < fewestExchanges->proposal_size))
            fewestExchanges = c;
        if (c->mode_size != 0 && (leastTraffic == nullptr || c->mode_size < leastTraffic->mode_size)) leastTraffic = c;
    }
    // The result can be ignored: either the list is empty, which is ESP without integrity, or the
    // test at the top has found a usable entry.
    add_usable(proposal, kEsp, kIntegrity, set.integrity);
    proposal.addParam(kEsp, kMode, encap.proposed, false);
    add_groups(proposal, kEsp, groups);
    // With proposal sizes 0, 4000 and 1000 among the ciphers, 1000 is sent and the third cipher is
    // named in the log. If all are 0, the parameter is left out.
    if (fewestExchanges != nullptr) {
        const uint32_t size = fewestExchanges->proposal_size;
        TLogMessage(LOG_MSG_LPCFG_MAXIMUM_NUMBER_IKE_EXCHANGES, ident)
            .append_attr(elog::message_t::attr_t::u32, &size, sizeof size)
            .addStr(fewestExchanges->name);
        proposal.addParam(kEsp, kProposalSize, size, true);
    }
    proposal.addParam(kEsp, kSeconds, set.expiry_time, true);
    // The rule's traffic limit is only ever lowered here. With 5000 in the rule and 2000 as the
    // smallest cipher limit, 2000 is sent and logged; with 1500 in the rule, 1500 stays.
    uint64_t kbytes = set.expiry_traffic;
    if (leastTraffic != nullptr && kbytes > leastTraffic->mode_size) {
        kbytes = leastTraffic->mode_size;
        TLogMessage(LOG_MSG_LPCFG_IPSEC_EXPIRE_TRAFFIC_KBYTES_ADDED_OUT_CIPHER, ident)
            .append_attr(elog::message_t::attr_t::u64, &kbytes, sizeof kbytes)
            .addStr(leastTraffic->name);
    }
    add_traffic(proposal, kEsp, kbytes);
    proposal.endParamSet(kEsp);
    // False here as well, after a set was added: the loop in lpGetIPsecProposal stops on true, and
    // the later sets of the bundle are to be offered too.
    return false;
}

// Takes no DH groups, so an IPcomp set never carries one. The responder's rating matches this by
// leaving out the group test for IPcomp.
bool lp_cfg_ike_ph2_add_proposal_ipcomp(const params_ipcomp_t& set, const EncapModePair& encap,
                                        IkeSaProposal& proposal) {
    if (!add_usable(proposal, kIpcomp, kCompression, set.compression)) return false;
    proposal.addParam(kIpcomp, kMode, encap.proposed, false);
    proposal.addParam(kIpcomp, kSeconds, set.expiry_time, true);
    add_traffic(proposal, kIpcomp, set.expiry_traffic);
    proposal.endParamSet(kIpcomp);
    return false;
}

// The identity reference's eight bytes, lowest first.
void hex_u64(uint64_t value, std::string& out) {
    lp_cfg_hex_u32((uint32_t)value, out);
    lp_cfg_hex_u32((uint32_t)(value >> 32), out);
}

// Assigns to the text instead of appending, so it has to run before anything else is written
// there.
void trace_start(const char* name, uint64_t ref, std::string& text) {
    text = name;
    text += ": idref: ";
    hex_u64(ref, text);
    text += ", packet: ";
}

template <class T>
std::string text_of(const T& value) {
    // The printed form is bounded by this 512-byte buffer.
    strbuf_out_t<512u> out;
    // The selector operators are declared for the base stream type; the cast selects them.
    static_cast<strout_t<strbuf_t<512u>>&>(out) << value;
    // The return type makes a std::string copy, which is needed because the buffer ends with this
    // function.
    return out.c_str();
}

// The packet's host in place of the selector's addresses.
void take_host(IkeSingleTrSel& sel, const IkeSingleTrSel& packet) {
    // Only the address part is replaced. Protocol and ports keep what the filter gave, and
    // open_ports deals with them later.
    sel.kind = packet.kind;
    sel.first = packet.first;
    sel.second = packet.second;
}

// A selector with a protocol and no ports covers every port (TCP, UDP) or
// every ICMP type and code.
void open_ports(IkeSingleTrSel& sel, uint8_t packet_protocol) {
    // Left alone are selectors for any protocol and those that already name a port. Protocol 17
    // with ports 0-0 becomes 0-65535, while protocol 50 with 0-0 stays as it is.
    if (sel.protocol == 0 || sel.portFrom != 0 || sel.portTo != 0) return;
    if (packet_protocol == 6 || packet_protocol == 17 || packet_protocol == 1) sel.portTo = 0xFFFF;
}

// The peer address of the rule's first tunnel; 0 without one.
uint32_t tunnel_remote(const rule_ipsec_t& rule) {
    // Only the first tunnel is looked at. An address of 0 in that tunnel gives the same answer as
    // no tunnel, and the callers then narrow the peer side to the packet's host.
    return rule.tunnels.empty() ? 0 : rule.tunnels.front().remote.address;
}

// The modified list replaces the plain one as a whole; the two are never merged. The reference
// points into the configuration, so use it only under the read lock.
const std::vector<netobj_t>& local_list(const cfg_filter_t& f) {
    return f.local_modified.empty() ? f.local : f.local_modified;
}
const std::vector<netobj_t>& peer_list(const cfg_filter_t& f) {
    return f.peer_modified.empty() ? f.peer : f.peer_modified;
}

void extend_side(IkeTrSel& set, IkePersonality side, const std::vector<netobj_t>& objects, const IkeSingleTrSel& packet,
                 bool specific) {
    // Stands in for a side without objects, so that the helper still runs once for that side
    // instead of not at all.
    static const netobj_t kEmptyNetobj;
    if (objects.empty()) {
        lp_cfg_netobj_extend_ike2_trsel(kEmptyNetobj, packet, 0, side, set, specific);
        return;
    }
    for (const netobj_t& object : objects) lp_cfg_netobj_extend_ike2_trsel(object, packet, 0, side, set, specific);
}

}  // namespace

// Cuts a side to `limit` selectors, counting the first one, which is never removed. A limit of 0
// switches the cut off. The further selectors are seen as pages of limit - 1 entries, and one
// whole page is kept.
void LPCFG::IkeTrSel_trim_(IkeTrSel& set, IkePersonality side, const IkeSingleTrSel& packet, unsigned limit,
                           bool specific) {
    IkeSingleTrSelArray& further = set.further[side];
    const unsigned n = further.size() + 1;
    if (n < limit || limit == 0) return;
    const unsigned page = limit - 1;
    // A limit of 1 gives a page size of 0, so this test also keeps the division below from
    // dividing by zero.
    if (specific && limit > 1 && further.size() != 0) {
        // The list's size serves as the mark for "not found".
        unsigned found = further.size();
        for (unsigned i = 0; i < further.size(); ++i)
            if (further.at(i).encompass(packet)) {
                found = i;
                break;
            }
        // If the packet's network is already on the first page, or on none, the plain cut at the
        // end does the job.
        if (found < further.size() && found >= page) {
            // The page that holds the packet's network takes the first page's place.
            const unsigned start = found / page * page;
            // With limit 4 the page is 3. If entry 4 of 8 holds the packet, start is 4 / 3 * 3 = 3
            // and entries 3, 4 and 5 stay; for entry 7 start is 6 and only 6 and 7 stay.
            IkeSingleTrSelArray kept;
            for (unsigned i = start; i < further.size() && i < start + page; ++i) kept.push_back(further.at(i));
            further = kept;
            return;
        }
    }
    // Keeps the leading entries in policy order. With limit 1 nothing is copied and the further
    // list ends up empty.
    IkeSingleTrSelArray kept;
    for (unsigned i = 0; i < further.size() && i < page; ++i) kept.push_back(further.at(i));
    further = kept;
}

namespace LPCFG {

// Builds the single selector pair of an IKEv1 proposal: the filter's match for the packet, with
// the packet's hosts put in where transport mode or a missing address asks for them. `proposed` is
// written only on success.
bool lpGetIke1IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, uint64_t peerRef,
                         const IkeSimpleTrSel& packet, IkeSimpleTrSel& proposed, bool transport,
                         const TLogIdent& ident) {
    const IkeSingleTrSel& packetLocal = packet.side[IKE_SIDE_OWN];
    const IkeSingleTrSel& packetPeer = packet.side[IKE_SIDE_PEER];
    std::string text;
    trace_start("lpGetIke1IPsecTrSel", peerRef, text);
    text += text_of(packet);
    IkeSingleTrSel l, r;
    {
        // The filter pointer is used only inside this block. Its name is copied into the text here
        // because the pointer must not be used once the lock is gone.
        LPCFG_read_lock lock;
        const cfg_filter_t* f = lp_cfg_get_filter_by_id(filter);
        if (f == nullptr) return false;
        text += ", filter: " + f->name;
        if (!lp_cfg_filter_check_ike1_ph2_selector(*f, packet, &l, &r)) return false;
    }
    // If either side is bound to a protocol, both get the packet's. Filter protocols 6 and 0 with
    // a TCP packet give 6 and 6; two zeros stay zero, meaning any protocol.
    if (l.protocol != 0 || r.protocol != 0) l.protocol = r.protocol = packetLocal.protocol;
    if (transport || l.kind == IkeSingleTrSel::NONE) {
        take_host(l, packetLocal);
        text += ", l_transport";
    }
    // The rule is looked up only while the peer's address is still undecided, so a missing rule
    // does not fail a transport-mode call.
    bool peerHost = transport || r.kind == IkeSingleTrSel::NONE;
    if (!peerHost) {
        LPCFG_read_lock lock;
        const rule_ipsec_t* ipsecRule = lp_cfg_get_rule_ipsec_by_id(rule);
        if (ipsecRule == nullptr) return false;
        text += ", rule: " + ipsecRule->name;
        if (tunnel_remote(*ipsecRule) == 0) {
            text += ", no tunnel ip";
            peerHost = true;
        }
    }
    if (peerHost) {
        take_host(r, packetPeer);
        text += ", r_transport";
    }
    // Has to follow the protocol step above, as open_ports skips a selector whose protocol is 0.
    open_ports(l, packetLocal.protocol);
    open_ports(r, packetPeer.protocol);
    proposed.side[IKE_SIDE_OWN] = l;
    proposed.side[IKE_SIDE_PEER] = r;
    if (lp_cfg_verbose()) TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr(text + ", res sel: " + text_of(proposed));
    return true;
}

// `set` is both input and output: it comes in with the packet's selectors as the first of each
// side, and the filter's networks are then added to it.
bool lpGetIke2IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer, bool transport,
                         bool cfg, IkeTrSel& set, const TLogIdent& ident) {
    // Copies, not references: `set` is changed below, while the packet's selectors are still
    // needed for the other side and for the final cut.
    const IkeSingleTrSel pl = set.first[IKE_SIDE_OWN];
    const IkeSingleTrSel pr = set.first[IKE_SIDE_PEER];
    std::string text;
    trace_start("lpGetIke2IPsecTrSel", peer.idref(), text);
    IkeSimpleTrSel packet;
    packet.side[IKE_SIDE_OWN] = pl;
    packet.side[IKE_SIDE_PEER] = pr;
    text += text_of(packet);
    if (cfg) text += ", cfg";
    if (transport) text += ", transport";
    LPCFG_read_lock lock;
    const cfg_filter_t* f = lp_cfg_get_filter_by_id(filter);
    if (f == nullptr) return false;
    text += ", filter: " + f->name;
    const bool localSpecific = lp_cfg_trsel_packet_specific(pl);
    if (localSpecific) text += ", specific(local)";
    extend_side(set, IKE_SIDE_OWN, local_list(*f), pl, localSpecific);
    // Runs after the extension, because in transport mode the side has to end as the packet's one
    // host, whatever the objects added.
    if (transport) set.singleIP(IKE_SIDE_OWN, pl.first);
    const bool peerSpecific = lp_cfg_trsel_packet_specific(pr);
    if (peerSpecific) text += ", specific(remote)";
    extend_side(set, IKE_SIDE_PEER, peer_list(*f), pr, peerSpecific);
    if (transport) {
        set.singleIP(IKE_SIDE_PEER, pr.first);
    } else {
        const rule_ipsec_t* r = lp_cfg_get_rule_ipsec_by_id(rule);
        // By now both sides have been extended, so after a false return the set must not be used.
        if (r == nullptr) return false;
        text += ", rule: " + r->name;
        if (tunnel_remote(*r) == 0) {
            text += ", no tunnel ip";
            set.singleIP(IKE_SIDE_PEER, pr.first);
        }
    }
    // The cut comes last, as the page with the packet's network can only be found in the complete
    // list.
    const unsigned limit = LPARAMS::server.IKE.IPSEC_TRSEL_MAX_SIZE.getValue();
    IkeTrSel_trim_(set, IKE_SIDE_OWN, pl, limit, localSpecific);
    IkeTrSel_trim_(set, IKE_SIDE_PEER, pr, limit, peerSpecific);
    if (lp_cfg_verbose()) {
        strbuf_out_t<512u> out;
        out.str(text).str(", res sel: ") << set;
        TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr(out.c_str());
    }
    return true;
}

// Picks the modes to propose and to accept. The result refers to a constant table, so it stays
// valid after the lock is released.
const EncapModePair& lp_cfg_encap_pair(const rule_ipsec_t& rule) {
    if (rule.tunnels.empty()) return g_encap_table[3];
    // The setting's value is the row number. A value above ALLOWED falls back to row 0, tunnel
    // only.
    const uint32_t row = rule.transport <= rule_ipsec_t::ALLOWED ? uint32_t(rule.transport) : 0u;
    return g_encap_table[row];
}

// Adds the sets of one bundle, chosen by `index`, in the order AH, ESP, IPcomp. The lock is held
// to the end because bundles, sets and algorithms are all read through pointers into the
// configuration.
bool lpGetIPsecProposal(const IPSEC_RULE_ID& rule, uint32_t index, IkeIPsecSaProposal& proposal, uint32_t,
                        const TLogIdent& ident) {
    LPCFG_read_lock lock;
    const rule_ipsec_t* r = lp_cfg_get_rule_ipsec_by_id(rule);
    if (r == nullptr) return false;
    // An index past the last bundle is not an error: the call succeeds and leaves the proposal
    // unchanged.
    if (index >= r->bundles.size()) return true;
    const EncapModePair& encap = lp_cfg_encap_pair(*r);
    std::vector<uint32_t> groups;
    // A rule without groups is offered without any. A rule that lists groups of which none is
    // usable fails, as going on would silently offer the SA without the key exchange it asks for.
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

// Appends to `groups` without clearing it, and the final test counts entries that were there
// before. Pass in an empty list for a true answer about the rule.
bool lpGetIPsecProposalDHgroup(const IPSEC_RULE_ID& rule, uint32_t preferred, std::vector<uint32_t>& groups,
                               const TLogIdent&) {
    LPCFG_read_lock lock;
    const rule_ipsec_t* r = lp_cfg_get_rule_ipsec_by_id(rule);
    if (r == nullptr) return false;
    // True with nothing added means that the rule asks for no group.
    if (r->group.empty()) return true;
    for (const alg_t* g : r->group) lp_cfg_ike_ph2_add_dhgroup_(*g, preferred, groups);
    return !groups.empty();
}

}  // namespace LPCFG
