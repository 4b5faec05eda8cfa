// The default binding of the IKEv1 SA payload's policy questions: no
// policy lookups (each one fails, so the exchange ends with an internal
// error instead of negotiating without a policy), SPIs from the SA
// database.
#include "ike/ike1_policy.h"

#include <atomic>

#include "ike/ike_host.h"

// Gives the SA payload code something to ask when no policy object is set: ratings answer -1,
// lookups answer false, and the output references stay untouched. Callers reach the object in
// force through ike1Policy(), which prefers the pointer stored by ike1SetPolicy() and otherwise
// returns the static default. Only reserveSpi does real work here, passing the request on to the
// host's SA database.
int Ike1Policy::rateIke1ProtoSet(const IKE_RULE_ID&, IkeExchangeType, uint32_t, const TLogIdent&) { return -1; }
int Ike1Policy::rateIPsecProtoSet(const IPSEC_RULE_ID&, uint32_t, const TLogIdent&) { return -1; }
int Ike1Policy::rateIke1SaTransform(const IKE_RULE_ID&, IkeExchangeType, uint32_t, uint32_t, IkeSaParams&, uint32_t&,
                                    const TLogIdent&) {
    return -1;
}
int Ike1Policy::rateIPsecSaTransform(const IPSEC_RULE_ID&, uint32_t, uint32_t, IkeSaParams&, bool, uint32_t,
                                     const TLogIdent&) {
    return -1;
}
bool Ike1Policy::getIke1Proposal(const IKE_RULE_ID&, IkeExchangeType, uint32_t, IkeSaSingleProposal&,
                                 const TLogIdent&) {
    return false;
}
bool Ike1Policy::getIPsecProposal(const IPSEC_RULE_ID&, uint32_t, IkeSaSingleProposal&, uint32_t, const TLogIdent&) {
    return false;
}
bool Ike1Policy::getIkeRuleAsResponder(IkeSaGoal, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr&, IKE_RULE_ID&,
                                       const TLogIdent&) {
    return false;
}
bool Ike1Policy::clarifyIke1RuleAsResponder(IkeSaGoal, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr&,
                                            const IkeSaParams&, IKE_RULE_ID&, const TLogIdent&) {
    return false;
}
bool Ike1Policy::getIke1IPsecTrSel(const FILTER_ID&, const IPSEC_RULE_ID&, const IkeId&, const IkeSimpleTrSel&,
                                   IkeSimpleTrSel&, bool, const TLogIdent&) {
    return false;
}
bool Ike1Policy::getIke1FilterAndIPsecRule(const IKE_RULE_ID&, const IkeId&, uint32_t, const IkeSimpleTrSel&,
                                           FILTER_ID&, IPSEC_RULE_ID&, const TLogIdent&) {
    return false;
}
uint32_t Ike1Policy::reserveSpi(IkeProtocolNumber protocol) { return ikeHost().sadbReserveSPI(protocol); }

namespace {
Ike1Policy defaultPolicy;
// Null means the default applies. The pointer is not owned and nothing here deletes the object, so
// it must outlive its last user.
std::atomic<Ike1Policy*> installed{nullptr};
}  // namespace

Ike1Policy& ike1Policy() {
    // The acquire pairs with the release store in ike1SetPolicy, so a thread that sees the new
    // pointer also sees the object fully built.
    Ike1Policy* p = installed.load(std::memory_order_acquire);
    return p != nullptr ? *p : defaultPolicy;
}

// Passing null brings back the default. References handed out earlier still point to the previous
// object.
void ike1SetPolicy(Ike1Policy* policy) { installed.store(policy, std::memory_order_release); }
