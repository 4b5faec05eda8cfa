// The IKE versions' policy bindings: each question is translated between the
// versions' parameter words and the lookups' transform records.
#include "policy/lp_cfg_ike_binding.h"

#include "ike/ike_neighbours.h"
#include "ike/ike_sa.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_init_rows.h"
#include "ike2/ike2_sa_payload.h"
#include "policy/lp_cfg_ike.h"
#include "policy/lp_cfg_ipsec.h"
#include "tokenhub.h"

namespace {

// Parameter words: 0 authentication, 1 hash or integrity, 2 cipher, 4 PRF,
// 5 group, 6 seconds, 7-8 kilobytes.
void read_words(const IkeSaParams& p, IkeSaTransform& t, bool ike1) {
    // Only IKEv1 takes the authentication method from the words; for IKEv2 it is set to 0, as the
    // PRF is for IKEv1 below. Word 1 goes to hash or integrity by the same flag, so a wrong flag
    // fills the wrong fields.
    t.auth = ike1 ? p.transform[0] : 0;
    (ike1 ? t.hash : t.integrity) = p.transform[1];
    t.cipher = p.transform[2];
    t.prf = ike1 ? 0 : p.transform[4];
    t.group = p.transform[5];
    t.life_seconds = p.lifeSeconds();
    t.life_kbytes = p.lifeKbytes();
}

// A child SA's transform: IKEv1 encapsulation modes (plain, UDP-encapsulated
// of either form) into the tunnel and transport bits.
IkeIPsecSaTransform ipsec_transform(const IkeSaParams& p) {
    // IKEv2 child SAs come through here too. Modes 1, 17 and 33 all give encap 1, and 2, 18 and 34
    // give encap 2; any other word leaves encap as the record was constructed.
    IkeIPsecSaTransform t;
    t.protocol = p.protocol;
    switch (p.transform[0]) {
        case 1:
        case 17:
        case 33: t.encap = 1; break;
        case 2:
        case 18:
        case 34: t.encap = 2; break;
        default: break;
    }
    t.integrity = p.transform[1];
    t.cipher = p.transform[2];
    t.compression = p.transform[3];
    t.group = p.transform[5];
    t.life_seconds = p.lifeSeconds();
    t.life_kbytes = p.lifeKbytes();
    return t;
}

// A rating for the versions: the low 12 bits, -1 when the rule is gone.
int engine_rating(uint32_t rating) { return rating == LP_RULE_GONE ? -1 : (int)(rating & 0xFFF); }

// Static objects, because the engines are given their addresses at install and hold them until the
// removal.
LpIke1Policy g_ike1;
LpIke2SaPolicy g_ike2;

}  // namespace

// The counter picks the lookup. ~0u checks the transform against the given rule, 0 rates it
// without naming a rule, and 0 with the PMP rule is checked against that rule as well. Counter 1
// and above gets LP_NO_RATING with no lookup, leaving the agreed values in the record unset by any
// policy.
uint32_t lp_ike1_rate_or_validate(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t counter,
                                  Ike1IkeSaTransform& t, const TLogIdent& ident) {
    // Must come before both lookups: any other exchange type is looked up as main mode.
    if (type != IKE_XCHG_MAIN && type != IKE_XCHG_AGGRESSIVE) type = IKE_XCHG_MAIN;
    if (counter == ~0u || (counter == 0 && rule == IKE_RULE_ID_PMP))
        return LPCFG::lpValidateIke1SaTransform(rule, type, t, ident);
    if (counter != 0) return LP_NO_RATING;
    return LPCFG::lpRateIke1SaTransform(type, t, ident);
}

int LpIke1Policy::rateIke1ProtoSet(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t protocols,
                                   const TLogIdent&) {
    // Only the low 12 bits go back, so unlike engine_rating this has no -1 result.
    return (int)(LPCFG::lpRateIke1ProtoSet(rule, type, protocols) & 0xFFF);
}

int LpIke1Policy::rateIke1SaTransform(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t counter, uint32_t,
                                      IkeSaParams& params, uint32_t& value, const TLogIdent& ident) {
    Ike1IkeSaTransform t;
    read_words(params, t, true);
    const uint32_t rating = lp_ike1_rate_or_validate(rule, type, counter, t, ident);
    // The test uses the same 12 bits that are returned. Without a rating the caller's lifetimes
    // and value stay as they were, since the record then holds nothing agreed.
    if ((rating & 0xFFF) != LP_NO_RATING) {
        params.respLifeSeconds = t.agreed_seconds;
        params.respLifeKbytes = t.agreed_kbytes;
        value = t.proposal_size;
    }
    return (int)(rating & 0xFFF);
}

bool LpIke1Policy::getIke1Proposal(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t index,
                                   IkeSaSingleProposal& proposal, const TLogIdent& ident) {
    // The wrapper is built on the caller's proposal, which is how the lookup's result gets out;
    // the return value only tells whether there was one.
    Ike1IkeSaProposal into(proposal);
    return LPCFG::lpGetIke1Proposal(rule, type, index, into, ident);
}

int LpIke1Policy::rateIPsecProtoSet(const IPSEC_RULE_ID& rule, uint32_t protocols, const TLogIdent& ident) {
    return engine_rating(LPCFG::lpRateIPsecProtoSet(rule, protocols, ident));
}

int LpIke1Policy::rateIPsecSaTransform(const IPSEC_RULE_ID& rule, uint32_t counter, uint32_t protocols,
                                       IkeSaParams& params, bool noPfs, uint32_t phase1Value, const TLogIdent& ident) {
    IkeIPsecSaTransform t = ipsec_transform(params);
    const uint32_t rating = LPCFG::lpRateIPsecSaTransform(rule, counter, protocols, t, noPfs, phase1Value, ident);
    // Lifetimes go back only with the top rating; for a lower rating or a vanished rule the
    // responder fields in params keep their old values.
    if (rating == LP_MAX_RATING) {
        params.respLifeSeconds = t.agreed_seconds;
        params.respLifeKbytes = t.agreed_kbytes;
    }
    return engine_rating(rating);
}

bool LpIke1Policy::getIPsecProposal(const IPSEC_RULE_ID& rule, uint32_t index, IkeSaSingleProposal& proposal,
                                    uint32_t phase1Value, const TLogIdent& ident) {
    IkeIPsecSaProposal into(proposal);
    return LPCFG::lpGetIPsecProposal(rule, index, into, phase1Value, ident);
}

bool LpIke1Policy::getIke1IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer,
                                     const IkeSimpleTrSel& requested, IkeSimpleTrSel& proposed, bool transport,
                                     const TLogIdent& ident) {
    // The lookup takes the peer's identity reference, not the IkeId object itself.
    return LPCFG::lpGetIke1IPsecTrSel(filter, rule, peer.idref(), requested, proposed, transport, ident);
}

bool LpIke1Policy::getIke1FilterAndIPsecRule(const IKE_RULE_ID& rule, const IkeId& peer, uint32_t localAddress,
                                             const IkeSimpleTrSel& negotiated, FILTER_ID& filter,
                                             IPSEC_RULE_ID& ipsecRule, const TLogIdent& ident) {
    return LPCFG::lpGetIke1FilterAndIPsecRule(rule, peer, localAddress, negotiated, filter, ipsecRule, ident);
}

bool LpIke1Policy::getIkeRuleAsResponder(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote,
                                         const IkeIdPtr& peer, IKE_RULE_ID& rule, const TLogIdent& ident) {
    return LPCFG::lpGetIkeRuleAsResponder(IKE_VERSION_1, goal, local, remote, peer, rule, ident);
}

bool LpIke1Policy::clarifyIke1RuleAsResponder(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote,
                                              const IkeIdPtr& peer, const IkeSaParams& chosen, IKE_RULE_ID& rule,
                                              const TLogIdent& ident) {
    Ike1IkeSaTransform t;
    // The chosen parameters are in the IKEv1 word layout, hence true. The record is local, so
    // whatever the lookup writes into it is dropped and only the rule reaches the caller.
    read_words(chosen, t, true);
    return LPCFG::lpClarifyIke1RuleAsResponder(goal, local, remote, peer, t, rule, ident);
}

// A non-null rule means a child SA and is rated by that rule; null means the IKE SA itself, whose
// rule is read from the exchange. Only that second path needs sa(), so it is checked after the
// child case. The exchange comes first because both paths take the log identity from it.
int32_t LpIke2SaPolicy::rateProtoSet(Ike2Exchange* x, const IPSEC_RULE_ID* rule, uint16_t protocols) {
    if (x == nullptr) return (int32_t)IKE2_RATING_REFUSED;
    if (rule != nullptr) return engine_rating(LPCFG::lpRateIPsecProtoSet(*rule, protocols, x->logIdent()));
    if (x->sa() == nullptr) return (int32_t)IKE2_RATING_REFUSED;
    return (int32_t)(LPCFG::lpRateIke2ProtoSet(x->sa()->ikeRule, protocols, x->logIdent()) & 0xFFF);
}

int32_t LpIke2SaPolicy::rateTransform(Ike2Exchange* x, const IPSEC_RULE_ID* rule, int index, uint16_t protocols,
                                      const IkeSaParams& params, bool noPfs) {
    if (x == nullptr) return (int32_t)IKE2_RATING_REFUSED;
    if (rule != nullptr) {
        IkeIPsecSaTransform t = ipsec_transform(params);
        // A negative index wraps in the cast, so -1 arrives as ~0u, the largest counter. The phase
        // 1 value is passed as 0 throughout the IKEv2 binding.
        return engine_rating(
            LPCFG::lpRateIPsecSaTransform(*rule, (uint32_t)index, protocols, t, noPfs, 0, x->logIdent()));
    }
    if (x->sa() == nullptr) return (int32_t)IKE2_RATING_REFUSED;
    Ike2IkeSaTransform t;
    read_words(params, t, false);
    const IKE_RULE_ID& ikeRule = x->sa()->ikeRule;
    // The IKEv2 lookups need a variable for this output, but nothing here reads it.
    unsigned unused = 0;
    uint32_t rating;
    // The same choice as lp_ike1_rate_or_validate, with a negative index in place of ~0u: -1
    // validates against the SA's rule, 0 rates, 0 under the PMP rule validates, and 1 or more gets
    // no rating.
    if (index < 0 || (index == 0 && ikeRule == IKE_RULE_ID_PMP))
        rating = LPCFG::lpValidateIke2SaTransform(ikeRule, t, unused, x->logIdent());
    else if (index == 0)
        rating = LPCFG::lpRateIke2SaTransform(t, unused, x->logIdent());
    else
        rating = LP_NO_RATING;
    return (int32_t)(rating & 0xFFF);
}

bool LpIke2SaPolicy::getProposal(Ike2Exchange* x, const IPSEC_RULE_ID* rule, unsigned index,
                                 IkeSaSingleProposal& proposal) {
    if (x == nullptr) return false;
    if (rule != nullptr) {
        // As in rateTransform, a given rule selects the child proposals and null the IKE SA's own,
        // which needs sa().
        IkeIPsecSaProposal into(proposal);
        return LPCFG::lpGetIPsecProposal(*rule, index, into, 0, x->logIdent());
    }
    if (x->sa() == nullptr) return false;
    Ike2IkeSaProposal into(proposal);
    return LPCFG::lpGetIke2Proposal(x->sa()->ikeRule, index, into, x->logIdent());
}

bool LpIke2SaPolicy::childLifetimes(Ike2Exchange* x, const IPSEC_RULE_ID& rule, uint16_t protocols,
                                    const IkeSaParams& params, bool noPfs, uint32_t& seconds, uint64_t& kbytes) {
    if (x == nullptr) return false;
    IkeIPsecSaTransform t = ipsec_transform(params);
    // Rates the transform again, with counter 0, just to obtain the agreed lifetimes. On false the
    // two outputs are untouched, so the caller must not read them unless it set them itself.
    if (LPCFG::lpRateIPsecSaTransform(rule, 0, protocols, t, noPfs, 0, x->logIdent()) != LP_MAX_RATING) return false;
    seconds = t.agreed_seconds;
    kbytes = t.agreed_kbytes;
    return true;
}

bool LpIke2SaPolicy::ikeLifetimes(Ike2Exchange* x, const IkeSaParams& params, uint32_t& seconds, uint64_t& kbytes) {
    if (x == nullptr || x->sa() == nullptr) return false;
    Ike2IkeSaTransform t;
    read_words(params, t, false);
    const IKE_RULE_ID& rule = x->sa()->ikeRule;
    unsigned unused = 0;
    // Before the responder knows the rule (IKE_SA_INIT) the best rating's set counts.
    const uint32_t rating = rule == IKE_RULE_ID_INVALID
                                ? LPCFG::lpRateIke2SaTransform(t, unused, x->logIdent())
                                : LPCFG::lpValidateIke2SaTransform(rule, t, unused, x->logIdent());
    // Anything below the top rating counts as no agreement and leaves seconds and kbytes
    // unwritten.
    if ((rating & 0xFFF) != LP_MAX_RATING) return false;
    seconds = t.agreed_seconds;
    kbytes = t.agreed_kbytes;
    return true;
}

// IKEv2's SIGNATURE_HASH_ALGORITHMS list: the digests of the tokens that
// hold the policy's signing keys (without it no peer signs by RFC 7427).
static void tokenDigests(std::vector<uint32_t>& out) {
    std::vector<pki_alg_t> algs;
    PKCS11::Manager::Instance().GetDigestMechanisms(algs);
    // Replaces whatever the list held, converting each algorithm to the engine's 32-bit number;
    // with no digests reported the list ends up empty.
    out.assign(algs.begin(), algs.end());
}

// Passes plain pointers to this file's objects and function, with no ownership handed over. Each
// call here has its counterpart in lp_ike_bindings_remove, so a new hook must be added to both.
void lp_ike_bindings_install() {
    ike1SetPolicy(&g_ike1);
    ike2SetSaPolicy(&g_ike2);
    ike2SetTokenDigests(tokenDigests);
}

// Null takes back all three hooks, so the setters no longer refer to this binding; a later install
// sets the same objects again.
void lp_ike_bindings_remove() {
    ike1SetPolicy(nullptr);
    ike2SetSaPolicy(nullptr);
    ike2SetTokenDigests(nullptr);
}

void LPCFG::ike_init() { lp_ike_bindings_install(); }
void LPCFG::ike_finit() { lp_ike_bindings_remove(); }
