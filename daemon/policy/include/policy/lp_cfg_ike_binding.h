// The IKE versions' policy questions about IKE SAs answered by the policy's
// lookups: the proposals, the ratings and validations of IKE transforms and
// the responder's rule; of child SAs the proposals, ratings, the
// initiator's selectors and the responder's filter and IPsec rule.
#pragma once

#include "ike/ike1_policy.h"
#include "ike2/ike2_sa_exchange.h"

class LpIke1Policy : public Ike1Policy {
public:
    int rateIke1ProtoSet(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t protocols,
                         const TLogIdent& ident) override;
    // Writes the agreed lifetimes as the responder lifetimes of params and
    // the cipher's proposal size into value.
    int rateIke1SaTransform(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t counter, uint32_t protocols,
                            IkeSaParams& params, uint32_t& value, const TLogIdent& ident) override;
    [[nodiscard]] bool getIke1Proposal(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t index,
                                       IkeSaSingleProposal& proposal, const TLogIdent& ident) override;
    int rateIPsecProtoSet(const IPSEC_RULE_ID& rule, uint32_t protocols, const TLogIdent& ident) override;
    // Writes the agreed lifetimes as the responder lifetimes of params.
    int rateIPsecSaTransform(const IPSEC_RULE_ID& rule, uint32_t counter, uint32_t protocols, IkeSaParams& params,
                             bool noPfs, uint32_t phase1Value, const TLogIdent& ident) override;
    [[nodiscard]] bool getIPsecProposal(const IPSEC_RULE_ID& rule, uint32_t index, IkeSaSingleProposal& proposal,
                                        uint32_t phase1Value, const TLogIdent& ident) override;
    [[nodiscard]] bool getIke1IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer,
                                         const IkeSimpleTrSel& requested, IkeSimpleTrSel& proposed, bool transport,
                                         const TLogIdent& ident) override;
    [[nodiscard]] bool getIke1FilterAndIPsecRule(const IKE_RULE_ID& rule, const IkeId& peer, uint32_t localAddress,
                                                 const IkeSimpleTrSel& negotiated, FILTER_ID& filter,
                                                 IPSEC_RULE_ID& ipsecRule, const TLogIdent& ident) override;
    [[nodiscard]] bool getIkeRuleAsResponder(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote,
                                             const IkeIdPtr& peer, IKE_RULE_ID& rule, const TLogIdent& ident) override;
    [[nodiscard]] bool clarifyIke1RuleAsResponder(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote,
                                                  const IkeIdPtr& peer, const IkeSaParams& chosen, IKE_RULE_ID& rule,
                                                  const TLogIdent& ident) override;
};

// The IKE SA part (rule null) and a child SA's (its IPsec rule) from the
// policy.
class LpIke2SaPolicy : public Ike2SaPolicy {
public:
    int32_t rateProtoSet(Ike2Exchange* x, const IPSEC_RULE_ID* rule, uint16_t protocols) override;
    int32_t rateTransform(Ike2Exchange* x, const IPSEC_RULE_ID* rule, int index, uint16_t protocols,
                          const IkeSaParams& params, bool noPfs) override;
    [[nodiscard]] bool getProposal(Ike2Exchange* x, const IPSEC_RULE_ID* rule, unsigned index,
                                   IkeSaSingleProposal& proposal) override;
    // The chosen transform rated once more: the lifetimes of the rule's
    // entry it fits (IKEv2 peers offer none).
    bool childLifetimes(Ike2Exchange* x, const IPSEC_RULE_ID& rule, uint16_t protocols, const IkeSaParams& params,
                        bool noPfs, uint32_t& seconds, uint64_t& kbytes) override;
    // Likewise for the IKE SA's transform under the SA's rule.
    bool ikeLifetimes(Ike2Exchange* x, const IkeSaParams& params, uint32_t& seconds, uint64_t& kbytes) override;
};

// The IKEv1 rating as the engine asks it: counter all ones validates against
// the rule, 0 with the management rule validates, 0 rates across the
// policy, any other counter is refused.
uint32_t lp_ike1_rate_or_validate(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t counter,
                                  struct Ike1IkeSaTransform& t, const TLogIdent& ident);

// Installs both bindings in the IKE versions (at the IKE stage's start) and
// takes them back.
void lp_ike_bindings_install();
void lp_ike_bindings_remove();
