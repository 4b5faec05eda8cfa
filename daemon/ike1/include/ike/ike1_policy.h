// What the IKEv1 SA payload asks of the policy and of the SA database: the
// proposals to offer, the ratings of received protocol sets and
// transforms, and fresh inbound SPIs. The daemon installs its binding at
// start; until one is installed the lookups fail (the exchange then ends
// with an internal error of the policy lookups) and SPIs come from the SA
// database's host binding.
#pragma once

#include <stdint.h>

#include "ike/ike_proposal.h"
#include "ike/ike_types.h"
#include "journal/log_message.h"

class Ike1Policy {
public:
    virtual ~Ike1Policy() = default;

    // Ratings: negative an internal failure, else the low 12 bits (0 best,
    // 0xFFF unacceptable).
    virtual int rateIke1ProtoSet(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t protocols,
                                 const TLogIdent& ident);
    virtual int rateIPsecProtoSet(const IPSEC_RULE_ID& rule, uint32_t protocols, const TLogIdent& ident);
    // counter: all ones at an initiator (a reply is validated), else the
    // number of transforms taken so far. value: what the IKE SA keeps for
    // its later Quick Modes.
    virtual int rateIke1SaTransform(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t counter, uint32_t protocols,
                                    IkeSaParams& params, uint32_t& value, const TLogIdent& ident);
    // Also writes the responder lifetime into params.
    virtual int rateIPsecSaTransform(const IPSEC_RULE_ID& rule, uint32_t counter, uint32_t protocols,
                                     IkeSaParams& params, bool noPfs, uint32_t phase1Value, const TLogIdent& ident);
    // The index-th proposal of the rule (0 first); a proposal without
    // protocols ends the list; false on a lookup failure.
    [[nodiscard]] virtual bool getIke1Proposal(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t index,
                                               IkeSaSingleProposal& proposal, const TLogIdent& ident);
    [[nodiscard]] virtual bool getIPsecProposal(const IPSEC_RULE_ID& rule, uint32_t index,
                                                IkeSaSingleProposal& proposal, uint32_t phase1Value,
                                                const TLogIdent& ident);
    // The responder's ISAKMP rule for the peer's addresses and identity
    // (Aggressive Mode), and Main Mode's refinement of the rule it chose at
    // message 1 by the peer's identity and the chosen transform. False on a
    // lookup failure; an admitted peer without a rule leaves rule invalid.
    [[nodiscard]] virtual bool getIkeRuleAsResponder(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote,
                                                     const IkeIdPtr& peer, IKE_RULE_ID& rule, const TLogIdent& ident);
    [[nodiscard]] virtual bool clarifyIke1RuleAsResponder(IkeSaGoal goal, const IkeIpPort& local,
                                                          const IkeIpPort& remote, const IkeIdPtr& peer,
                                                          const IkeSaParams& chosen, IKE_RULE_ID& rule,
                                                          const TLogIdent& ident);
    // Quick Mode: the selectors an initiator proposes for the requested
    // traffic of a filter and IPsec rule (transport: transport mode is
    // proposed), and the filter and IPsec rule a responder takes for the
    // negotiated selectors. False on a lookup failure or when nothing fits.
    [[nodiscard]] virtual bool getIke1IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer,
                                                 const IkeSimpleTrSel& requested, IkeSimpleTrSel& proposed,
                                                 bool transport, const TLogIdent& ident);
    // False on a lookup failure; a peer no rule admits leaves ipsecRule
    // invalid.
    [[nodiscard]] virtual bool getIke1FilterAndIPsecRule(const IKE_RULE_ID& rule, const IkeId& peer,
                                                         uint32_t localAddress, const IkeSimpleTrSel& negotiated,
                                                         FILTER_ID& filter, IPSEC_RULE_ID& ipsecRule,
                                                         const TLogIdent& ident);
    // A fresh inbound SPI (AH, ESP) or CPI (IPComp, low 16 bits).
    virtual uint32_t reserveSpi(IkeProtocolNumber protocol);
};

// The binding in use (never null); null installs the default again.
Ike1Policy& ike1Policy();
void ike1SetPolicy(Ike1Policy* policy);
