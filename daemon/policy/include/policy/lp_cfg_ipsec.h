// What the IKE engine asks of the policy about child SAs: the proposals an
// initiator offers from an IPsec rule's bundles, the DH groups the rule
// allows when an SA is rekeyed, and how well a peer's protocol sets and
// transforms fit the rule (a cost: 0 best, 4095 refused). Every lookup takes the policy read lock
// itself and answers in the caller's records.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ike/ike_host.h"
#include "policy/lp_cfg_ike.h"
#include "strbuf.h"

// An IPsec SA proposal the lookups fill, over the engine's container.
struct IkeIPsecSaProposal : IkeSaProposalRef {
    using IkeSaProposalRef::IkeSaProposalRef;
};

// One offered IPsec transform as the rating reads it and fills it.
struct IkeIPsecSaTransform {
    uint32_t protocol = 0;  // 1 AH, 2 ESP, 4 IPComp
    uint32_t encap = 0;     // bits: 1 tunnel, 2 transport
    uint32_t integrity = 0;
    uint32_t cipher = 0;
    uint32_t compression = 0;
    uint32_t group = 0;         // 0 none offered
    uint32_t life_seconds = 0;  // offered; 0 none
    uint64_t life_kbytes = 0;
    // Written when the transform fits.
    uint32_t agreed_seconds = 0;
    uint64_t agreed_kbytes = 0;
    uint32_t proposal_size = 0;
};

namespace LPCFG {

// An encapsulation mode to propose and the other one the rule also accepts
// (0 none); 1 tunnel, 2 transport.
struct EncapModePair {
    uint32_t proposed;
    uint32_t accepted;
};
// The pair of a rule: by its "transport" when it has tunnels, transport only
// without.
const EncapModePair& lp_cfg_encap_pair(const rule_ipsec_t& rule);

// Fills the proposal from the bundle of that index (0 first); true with
// nothing added past the last bundle; false when the rule is gone or it asks
// for perfect forward secrecy and none of its groups is usable.
[[nodiscard]] bool lpGetIPsecProposal(const IPSEC_RULE_ID& rule, uint32_t index, IkeIPsecSaProposal& proposal,
                                      uint32_t unused, const TLogIdent& ident);
// Appends the rule's usable DH groups, the preferred one first. False when
// the rule is gone; true with nothing added when it has no "group"; else
// whether a group was added.
[[nodiscard]] bool lpGetIPsecProposalDHgroup(const IPSEC_RULE_ID& rule, uint32_t preferred,
                                             std::vector<uint32_t>& groups, const TLogIdent& ident);

// The protocol set: n - i for the first of the rule's n bundles (0-based
// position i) with exactly these protocols, 4095 for none, LP_RULE_GONE
// when the rule is gone.
uint32_t lpRateIPsecProtoSet(const IPSEC_RULE_ID& rule, uint32_t protocols, const TLogIdent& ident);
// 0 when the transform fits an entry of a bundle of the protocol set (0:
// any bundle), with the agreed lifetimes and proposal size written; 4095
// refused; LP_RULE_GONE. no_pfs: the peer sent no key exchange.
uint32_t lpRateIPsecSaTransform(const IPSEC_RULE_ID& rule, uint32_t unused, uint32_t protocols, IkeIPsecSaTransform& t,
                                bool no_pfs, uint32_t unused2, const TLogIdent& ident);
// The selectors an initiator sends for a packet of the filter: quick-mode
// identities (false when the filter or rule is gone or the packet lies
// outside the filter), and IKEv2 selectors extended by the filter's net
// objects from each side's packet selector in `set` (false when the filter
// or rule is gone). transport: both sides become the packet's hosts.
[[nodiscard]] bool lpGetIke1IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, uint64_t peerRef,
                                       const IkeSimpleTrSel& packet, IkeSimpleTrSel& proposed, bool transport,
                                       const TLogIdent& ident);
[[nodiscard]] bool lpGetIke2IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer,
                                       bool transport, bool cfg, IkeTrSel& set, const TLogIdent& ident);
// Cuts a side to at most `limit` selectors; a specific packet selector
// stays first with the page of further selectors that holds the packet.
void IkeTrSel_trim_(IkeTrSel& set, IkePersonality side, const IkeSingleTrSel& packet, unsigned limit, bool specific);

// The responder's filter and IPsec rule for a peer's quick-mode selectors
// under the IKE SA's rule: true found (the ids set), false refused (the ids
// kept).
// local: the IKE SA's local address. A generated configuration filter is
// granted only for an address leased to the peer's identity.
[[nodiscard]] bool lpGetIke1FilterAndIPsecRule(const IKE_RULE_ID& rule, const IkeId& peer, uint32_t local,
                                               const IkeSimpleTrSel& sel, FILTER_ID& filter, IPSEC_RULE_ID& ipsecRule,
                                               const TLogIdent& ident);
// The selectors of a running quick mode are taken as they are: always true.
bool lpCheckIke1IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, uint64_t peerRef,
                           const IkeSimpleTrSel& sel, bool flag);
// The filter fits the IKE SA's rule, or a rule accepting the peer's
// identity; `out` the IPsec rule linking them; the verdict appended to text.
[[nodiscard]] bool lp_cfg_filter_check_ike_id_(const cfg_filter_t& filter, const IKE_RULE_ID& rule, const IkeId& peer,
                                               const rule_ipsec_t*& out, std::string& text);
// The interface (0xFFFFFFFF none) and the selector pair fit the filter.
[[nodiscard]] bool lp_cfg_filter_check_ike1_ph2_selector_and_ifs(const cfg_filter_t& filter, unsigned ifid,
                                                                 const IkeSimpleTrSel* sel, IkeSingleTrSel* out_local,
                                                                 IkeSingleTrSel* out_remote);

// The IKEv2 responder's filter and IPsec rule for a peer's selectors under
// the IKE SA's rule (local, remote: the IKE SA's addresses): 2 found by the
// specific first selectors, 4 found otherwise, 1 refused. The selectors may
// be rewritten (the client's leased address, the IKE endpoints in transport
// mode, the filter's traffic for all-address selectors); transport comes
// back false when tunnel mode stands.
uint32_t lpGetIke2FilterAndIPsecRule(const IKE_RULE_ID& rule, const IkeId& peer, uint32_t local, uint32_t remote,
                                     IkeTrSel& sel, bool& transport, FILTER_ID& filter, IPSEC_RULE_ID& ipsecRule,
                                     const TLogIdent& ident);
// The first filter reachable from the rule, else from the identity; none
// (the rule id then invalid, unless the rule itself is gone).
const cfg_filter_t* lp_cfg_get_first_ipsec_filter_by_ike_id_(const IKE_RULE_ID& rule, const IkeId& peer,
                                                             IPSEC_RULE_ID& out, std::string& text);
// Adds the traffic of the net objects to a side as selectors.
void lp_cfg_netobjs_parse_to_sel_ranges_(const std::vector<netobj_t>& list, IkeTrSel* sel, IkePersonality side);
// All-address selectors on both sides; a client's address before an
// all-address remote selector.
[[nodiscard]] bool isanyIkeTrSel(const IkeTrSel& sel);
[[nodiscard]] bool isclientIkeTrSel(const IkeTrSel& sel);

// Told the filter, IPsec rule and bundle an SA bundle keeps after a policy
// change; runs under the policy read lock and must not take the write lock.
typedef void (*lp_rebind_ipsec_rule_cb_t)(const cfg_filter_t& filter, const rule_ipsec_t& rule,
                                          const rule_ipsec_t::cfg_bundle_t& bundle, void* opaque);
// Binds an SA bundle (its selectors, algorithm ids with 0 for an absent
// protocol, mode, local address) to the new policy: the first filter that
// holds its selectors and the first of its IPsec rules whose ISAKMP rule is
// in `rules` (the IKE SA's rebinding) with a bundle of the SA's algorithms.
// True when found and `cb` was called once; false otherwise.
[[nodiscard]] bool lpRebindIPsecSaRule(const IkeTrSel& sel, uint32_t ah_integrity, uint32_t esp_cipher,
                                       uint32_t esp_integrity, uint32_t ipcomp, bool transport, uint32_t local,
                                       const std::vector<IKE_RULE_ID>& rules, lp_rebind_ipsec_rule_cb_t cb,
                                       void* opaque, const TLogIdent& ident);

// Narrows a peer's IKEv2 selectors to what the filter's net objects allow
// (optimize: a specific side's packet selector is left out); false when
// the filter is gone, else true, also when nothing is left.
[[nodiscard]] bool lpNarrowIke2IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeTrSel& received,
                                          bool optimize, IkeTrSel& narrowed, const TLogIdent& ident);
// One address, a protocol and one port (or ICMP type and code).
[[nodiscard]] bool lp_cfg_trsel_packet_specific(const IkeSingleTrSel& sel);
// The side starts with the packet that triggered the request: a specific
// selector that one of the further ones encompasses.
[[nodiscard]] bool lp_cfg_trsel_side_specific(const IkeTrSel& sel, IkePersonality side);

// Whether an SA of these algorithms (0 where it lacks the protocol) could
// have come from the bundle.
[[nodiscard]] bool lp_cfg_bundle_check_transforms_(const rule_ipsec_t::cfg_bundle_t& bundle, uint32_t ah_integrity,
                                                   uint32_t esp_cipher, uint32_t esp_integrity, uint32_t ipcomp);
// The protocol bits of a bundle.
uint32_t lp_cfg_bundle_protocols(const rule_ipsec_t::cfg_bundle_t& bundle);

}  // namespace LPCFG

// Log text of identities and selectors: "remote: R, local: L" for a packet;
// for a set the remote selectors, " -> ", the local ones.
strout_t<strbuf_t<512u>>& operator<<(strout_t<strbuf_t<512u>>& out, const IkeIdPtr& id);
strout_t<strbuf_t<512u>>& operator<<(strout_t<strbuf_t<512u>>& out, const IkeSimpleTrSel& sel);
strout_t<strbuf_t<512u>>& operator<<(strout_t<strbuf_t<512u>>& out, const IkeTrSel& sel);
strbuf_out_t<512u>& operator<<(strbuf_out_t<512u>& out, const IkeTrSel& sel);
