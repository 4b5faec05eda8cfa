// What the IKE engine asks of the policy about IKE SAs: which ISAKMP rule
// governs an SA as initiator and as responder, the addresses to initiate
// from and to, the proposals to send, how well a peer's transforms fit (a
// cost, 0 best, 4095 refused) and, once the peer's identity is known, which
// rule the responder settles on. Every lookup takes the policy read lock
// itself and answers with ids, ratings or values in the caller's records,
// never with pointers into the policy.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ike/ike_host.h"
#include "ike/ike_proposal.h"
#include "ike/ike_types.h"
#include "journal/log_message.h"
#include "policy/lp_cfg_algs.h"
#include "policy/lp_cfg_index.h"
#include "policy/lp_cfg_types.h"

// One offered or chosen IKE transform as the rule lookups read and fill it.
struct IkeSaTransform {
    // IKEv1: method in bits 28..24, credential type in bits 23..8, XAUTH code in bits 7..1.
    uint32_t auth = 0;
    uint32_t hash = 0;       // IKEv1
    uint32_t integrity = 0;  // IKEv2
    uint32_t prf = 0;        // IKEv2
    uint32_t cipher = 0;
    uint32_t group = 0;
    uint32_t life_seconds = 0;  // proposed; 0 none
    uint64_t life_kbytes = 0;
    // Written when the transform is accepted.
    uint32_t agreed_seconds = 0;
    uint64_t agreed_kbytes = 0;
    uint32_t proposal_size = 0;
};
struct Ike1IkeSaTransform : IkeSaTransform {};
struct Ike2IkeSaTransform : IkeSaTransform {};

// A proposal the lookups fill, over the engine's container.
struct IkeSaProposalRef : IkeSaProposal {
    explicit IkeSaProposalRef(IkeSaProposal& target) : inner(target) {}
    uint32_t numParamSets(uint32_t protocol) const override { return inner.numParamSets(protocol); }
    void endParamSet(uint32_t protocol) override { inner.endParamSet(protocol); }
    uint32_t preferredDhGroup() const override { return inner.preferredDhGroup(); }
    bool addParam(uint32_t protocol, uint32_t kind, uint32_t value, bool single) override {
        return inner.addParam(protocol, kind, value, single);
    }
    IkeSaProposal& inner;
};
struct Ike1IkeSaProposal : IkeSaProposalRef {
    using IkeSaProposalRef::IkeSaProposalRef;
};
struct Ike2IkeSaProposal : IkeSaProposalRef {
    using IkeSaProposalRef::IkeSaProposalRef;
};

// Ratings.
constexpr uint32_t LP_MAX_RATING = 0;
constexpr uint32_t LP_PREFERRED_OTHER = 2303;
constexpr uint32_t LP_NO_RATING = 4095;
constexpr uint32_t LP_RULE_GONE = 0x80000000u;

namespace LPCFG {

// Rule choice.
[[nodiscard]] bool lpGetIkeRuleAsInitiator(IkeVersion version, IkeSaGoal goal, const IPSEC_RULE_ID& ipsecRule,
                                           IKE_RULE_ID& rule);
[[nodiscard]] bool lpGetIkeAddrs(const IPSEC_RULE_ID& ipsecRule, const IKE_RULE_ID& rule, uint32_t index,
                                 IkeIpPort& local, IkeIpPort& remote);
uint32_t lpRateIke1Exchange(const IKE_RULE_ID& rule, IkeExchangeType type);
// Always true; rule is IKE_RULE_ID_INVALID when none fits.
bool lpGetIkeRuleAsResponder(IkeVersion version, IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote,
                             const IkeIdPtr& peer, IKE_RULE_ID& rule, const TLogIdent& ident);
uint32_t lpRateIke1ProtoSet(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t protocols);
uint32_t lpRateIke2ProtoSet(const IKE_RULE_ID& rule, uint32_t protocols, const TLogIdent& ident);

// Proposals (protocol 256).
[[nodiscard]] bool lpGetIke1Proposal(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t index,
                                     Ike1IkeSaProposal& proposal, const TLogIdent& ident);
[[nodiscard]] bool lpGetIke2Proposal(const IKE_RULE_ID& rule, uint32_t index, Ike2IkeSaProposal& proposal,
                                     const TLogIdent& ident);

// Responder ratings across the whole policy, and validation against one
// rule; an accepted transform gets the agreed lifetimes and proposal size.
uint32_t lpRateIke1SaTransform(IkeExchangeType type, Ike1IkeSaTransform& t, const TLogIdent& ident);
uint32_t lpRateIke2SaTransform(Ike2IkeSaTransform& t, unsigned& unused, const TLogIdent& ident);
uint32_t lpValidateIke1SaTransform(const IKE_RULE_ID& rule, IkeExchangeType type, Ike1IkeSaTransform& t,
                                   const TLogIdent& ident);
uint32_t lpValidateIke2SaTransform(const IKE_RULE_ID& rule, Ike2IkeSaTransform& t, unsigned& unused,
                                   const TLogIdent& ident);

// Responder clarification once the peer's identity is known; always true,
// rule becomes IKE_RULE_ID_INVALID when no rule accepts the peer.
[[nodiscard]] bool lpClarifyIke1RuleAsResponder(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote,
                                                const IkeIdPtr& peer, const Ike1IkeSaTransform& t, IKE_RULE_ID& rule,
                                                const TLogIdent& ident);
// own: the local identity as the peer named it (not consulted).
[[nodiscard]] bool lpClarifyIke2RuleAsResponder(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote,
                                                const IkeIdPtr& own, const IkeIdPtr& peer, const Ike2IkeSaTransform& t,
                                                uint32_t credentialType, uint32_t authMethod, IKE_RULE_ID& rule,
                                                const TLogIdent& ident);

}  // namespace LPCFG

// ---- shared pieces of the lookups ----

// The goal test: goal 0 always; 2 and 3 need a rule from the management
// protocol or named in "smc"; any other goal a rule an IPsec rule uses.
bool lp_cfg_rule_isakmp_goal_ok(const LPCFG::rule_isakmp_t& rule, unsigned goal);
// The entry's address equals the address exactly (0 equals only 0).
[[nodiscard]] bool lp_cfg_netpeer_equal_ip(const LPCFG::netpeer_t& peer, uint32_t address);
// Credential type of a key algorithm (its low 24 bits); 0 none.
unsigned lp_cfg_crd_type_of_key_alg(uint32_t key_alg);
// The hash a signature credential binds (method 3 only), else 0.
uint32_t lp_cfg_bound_hash(unsigned method, unsigned crd_type);
// Names: "" for 1, "RSA", "DSA", ... "Unknown"; the auth section names; the
// methods; the exchange types.
const char* lp_cfg_crd_type_name(unsigned crd_type);
const char* lp_cfg_crd_type_section(unsigned crd_type);
const char* lp_cfg_auth_method_name(unsigned method);
const char* lp_cfg_exchange_name(unsigned type);
// Usable entry equal to the id: number and mode equal, key length equal or 0.
[[nodiscard]] bool lp_cfg_alg_compare_ike(const LPCFG::alg_t& alg, uint32_t id, int type = 0, int level = 0);
// The traffic lifetime from the current one, the set's and the cipher's
// limit (0 no limit); the cipher limit is logged with message_id.
uint64_t lp_cfg_choose_expire_traffic_ikelpcp(uint64_t current, uint32_t policy, uint64_t cipher_limit,
                                              log_msg_id message_id, const std::string& cipher_name,
                                              const TLogIdent* ident);
// The set offers cipher, hash and group; fills the transform when given.
[[nodiscard]] bool lp_cfg_proto_ike_check_transform_(const LPCFG::params_ike_t& set, uint32_t cipher, uint32_t hash,
                                                     uint32_t group, IkeSaTransform* t, const TLogIdent* ident);
// The set has a usable cipher, hash (or the given one) and group; messages
// 449 and 450 name the unusable entries.
[[nodiscard]] bool lp_cfg_params_ike_check_log_(const LPCFG::params_ike_t& set, uint32_t index,
                                                const LPCFG::rule_isakmp_t& rule, const LPCFG::alg_t* hash,
                                                const TLogIdent& ident);
// The authentication fits the method and credential type.
[[nodiscard]] bool lp_cfg_auth_check_method_and_type(const LPCFG::auth_ike_t& auth, unsigned method, unsigned crd_type);
// IKEv2: the hash id an integrity id implies (no key length, mode 1).
inline uint32_t lp_cfg_hash_of_integrity(uint32_t integrity) { return 0x1000000u | (integrity & 0xFFFF00u); }
// IKEv2: the hash id of a transform, the one its integrity implies; a
// combined-mode cipher has no integrity transform, and its PRF implies it.
[[nodiscard]] uint32_t lp_cfg_hash_of_ike2(uint32_t cipher, uint32_t integrity, uint32_t prf);

// Log text forms.
void algnameCipherOut(uint32_t id, std::string& out);
void algnameOut(const char* (*name)(uint32_t, const char*), uint32_t id, std::string& out);
void lp_cfg_print_params_key(const ike_params_Storage_t::key_t& key, std::string& out);
void lp_cfg_print_params_link(const ike_params_link_t& link, std::string& out);
// The engine's identity text, control characters escaped.
std::string lp_cfg_ike_id_text(const IkeIdPtr& id);
// Four bytes in memory order as eight upper-case hexadecimal digits.
void lp_cfg_hex_u32(uint32_t value, std::string& out);
bool lp_cfg_verbose();
// Message 362 ("LPCFG\tLOG_MSG_LP_CFG_INFO: %s%s") with the two texts.
void lp_cfg_log_info2(const TLogIdent& ident, const char* head, const std::string& tail);

namespace LPCFG {
// After a policy change: the rules of the new policy that still accept an
// established IKE SA, first the one it keeps (empty: it is deleted).
void lpRebindIke1SaRule(const IkeSaInfo& info, const IkeIdPtr& own, const IkeIdPtr& peer,
                        std::vector<IKE_RULE_ID>& rules);
void lpRebindIke2SaRule(const IkeSaInfo& info, const IkeIdPtr& own, const IkeIdPtr& peer,
                        std::vector<IKE_RULE_ID>& rules);
}  // namespace LPCFG
