// What the IKE engine asks of the policy about child SAs: the proposals an
// initiator offers from an IPsec rule's bundles and the DH groups the rule
// allows when an SA is rekeyed. Every lookup takes the policy read lock
// itself and answers in the caller's records.
#pragma once

#include <stdint.h>

#include <vector>

#include "ike/ike_host.h"
#include "policy/lp_cfg_ike.h"

// An IPsec SA proposal the lookups fill, over the engine's container.
struct IkeIPsecSaProposal : IkeSaProposalRef {
    using IkeSaProposalRef::IkeSaProposalRef;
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
bool lpGetIPsecProposal(const IPSEC_RULE_ID& rule, uint32_t index, IkeIPsecSaProposal& proposal, uint32_t unused,
                        const TLogIdent& ident);
// Appends the rule's usable DH groups, the preferred one first. False when
// the rule is gone; true with nothing added when it has no "group"; else
// whether a group was added.
bool lpGetIPsecProposalDHgroup(const IPSEC_RULE_ID& rule, uint32_t preferred, std::vector<uint32_t>& groups,
                               const TLogIdent& ident);

}  // namespace LPCFG
