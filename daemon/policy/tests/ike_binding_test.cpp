// The IKEv1 version's policy binding over the active policy: parameter words
// in, ratings, responder lifetimes and the proposal out.
#include <gtest/gtest.h>

#include <string>

#include "ike/ike_host.h"
#include "ike/ike_neighbours.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_ike.h"
#include "policy/lp_cfg_ike_binding.h"
#include "policy_log.h"
#include "policy_parse_support.h"

using namespace LPCFG;

namespace {

// The rule k names auth_mm but no auth_am, so Aggressive Mode is refused below. The rule r has no
// tunnels, so its bundle comes out in transport mode.
const char* const kPolicy = R"(header h ( )
filter f ( rules = (r) )
rule_ipsec r ( keyman = k bundles = (proto_esp ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = SHA1-HMAC-H96 ) )) )
rule_isakmp k ( remote = netpeer ( ip = 198.51.100.7 ) keyman = proto_ike ( auth_mm = a transforms = t ) )
params_ike t ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 expiry_time = 3600 )
auth_ike_sign_rsa a ( )
)";

struct Binding : ::testing::Test {
    // The rule ids are copied out before the swap, since the parsed policy's pointer is not used
    // once the policy has become the active one.
    void SetUp() override {
        std::string diagnostics;
        lsp_t* policy = lp_cfg_parse_at(kPolicy, strlen(kPolicy), &diagnostics, pt::kParseNoon);
        ASSERT_NE(policy, nullptr) << diagnostics;
        rule = policy->isakmp_rules().front()->id;
        ipsecRule = policy->ipsec_rules().front()->id;
        LPCFG::swap(policy, nullptr, nullptr);
        // The algorithm table is shared with the code under test, so its entries are changed under
        // the write lock, which is held until SetUp returns.
        LPCFG_write_lock lock;
        for (alg_t* a : lp_cfg_get_algs_Storage()->entries()) {
            // No plug-in reports algorithms here. An entry left as not found would make a
            // transform set that names it unusable, so each entry with a nonzero id is marked
            // present.
            a->found = a->id != 0;
            if (a->name == "AES-CBC-K128") {
                cipher = a->id;
                // The 9 is a marker: it comes back as the rating's value and as parameter 9 of the
                // IPsec proposal.
                a->proposal_size = 9;
            }
            if (a->name == "SHA1") hash = a->id;
            if (a->name == "SHA1-HMAC-H96") integrity = a->id;
            if (a->name == "MODP_1024") group = a->id;
        }
    }
    void TearDown() override { LPCFG::clearall(0); }
    // The index is the parameter kind: 0 authentication, 1 hash, 2 cipher, 5 group, 6 lifetime in
    // seconds. Word 0 becomes 0x03000200, an RSA signature, to fit auth_ike_sign_rsa.
    IkeSaParams offer(uint32_t seconds) const {
        IkeSaParams p;
        p.protocol = 1;
        p.transform[0] = 3u << 24 | 2u << 8;
        p.transform[1] = hash;
        p.transform[2] = cipher;
        p.transform[5] = group;
        p.transform[6] = seconds;
        return p;
    }
    pt::PolicyLog log;
    IKE_RULE_ID rule;
    IPSEC_RULE_ID ipsecRule;
    uint32_t cipher = 0, hash = 0, group = 0, integrity = 0;
    LpIke1Policy binding;
};

}  // namespace

TEST_F(Binding, TheIkeStageStartPutsBothBindingsInPlaceAndItsStopTakesThemBack) {
    LPCFG::ike_init();
    // ike1Policy() gives a reference, so an object is there before and after. The cast tells which
    // class it has, and null after the stop means some other class.
    EXPECT_NE(nullptr, dynamic_cast<LpIke1Policy*>(&ike1Policy()));
    EXPECT_NE(nullptr, dynamic_cast<LpIke2SaPolicy*>(ike2SaPolicy()));
    LPCFG::ike_finit();
    EXPECT_EQ(nullptr, dynamic_cast<LpIke1Policy*>(&ike1Policy())) << "the default again";
    EXPECT_EQ(nullptr, dynamic_cast<LpIke2SaPolicy*>(ike2SaPolicy()));
}

TEST_F(Binding, Ike1RatingsByCounter) {
    struct {
        uint32_t counter;
        IkeExchangeType type;
        int rating;
    } cases[] = {
        {0, IKE_XCHG_MAIN, 0},           // rated across the policy
        {0, IKE_XCHG_QUICK, 0},          // taken as Main Mode
        {0, IKE_XCHG_AGGRESSIVE, 4095},  // no "auth_am"
        {~0u, IKE_XCHG_MAIN, 0},         // validated against the rule
        {~0u, IKE_XCHG_AGGRESSIVE, 4095},
        {1, IKE_XCHG_MAIN, 4095},
    };
    for (const auto& c : cases) {
        // The offer is built anew for each case, because an accepted rating writes the responder's
        // lifetime into it. The offered 86400 seconds exceed the policy's 3600, so 3600 is agreed.
        IkeSaParams p = offer(86400);
        uint32_t value = 0;
        EXPECT_EQ(binding.rateIke1SaTransform(rule, c.type, c.counter, 1, p, value, no_log_ident()), c.rating)
            << c.counter << " " << (int)c.type;
        if (c.rating == 0) {
            EXPECT_EQ(p.respLifeSeconds, 3600u);
            EXPECT_EQ(value, 9u);
            EXPECT_TRUE(p.respLifetime());
            EXPECT_EQ(p.lifeSeconds(), 3600u);
        }
    }
    IkeSaSingleProposal proposal;
    ASSERT_FALSE(binding.getIke1Proposal(rule, IKE_XCHG_MAIN, 0, proposal, no_log_ident()));  // no certificate
    // Index 1 is past the end and returns true with nothing added, whereas index 0 returned false
    // because no credential could be used.
    EXPECT_TRUE(binding.getIke1Proposal(rule, IKE_XCHG_MAIN, 1, proposal, no_log_ident()));
    EXPECT_EQ(proposal.numParamSets(IKE_PROTOCOL_IKE), 0u);

    IKE_RULE_ID found = IKE_RULE_ID_INVALID;
    // The empty identity makes this a lookup by remote address: 0xC6336407 is the address in k's
    // remote entry. The rule has no local entry, so the local address 1 does not matter.
    EXPECT_TRUE(binding.getIkeRuleAsResponder(IKE_GOAL_IPSEC, IkeIpPort(1, 500), IkeIpPort(0xC6336407, 500), IkeIdPtr(),
                                              found, no_log_ident()));
    EXPECT_EQ(found, rule);
}

// The IPsec rule's bundle into the engine's own container, by protocol bit.
TEST_F(Binding, Ike1IPsecProposal) {
    IkeSaSingleProposal proposal;
    ASSERT_TRUE(binding.getIPsecProposal(ipsecRule, 0, proposal, 0, no_log_ident()));
    EXPECT_EQ(proposal.protocols(), 2u);  // ESP
    ASSERT_EQ(proposal.numParamSets(2), 1u);
    // The arguments are protocol, kind, set and position within the kind. Kinds carry the same
    // numbers as the words of an IKE offer.
    EXPECT_EQ(proposal.getParam(2, 0, 0, 0), 2u);  // transport: the rule has no tunnels
    EXPECT_EQ(proposal.getParam(2, 2, 0, 0), cipher);
    EXPECT_EQ(proposal.getParam(2, 9, 0, 0), 9u);
    // The policy text gives the ESP transform no lifetime, so 28800 is a default.
    EXPECT_EQ(proposal.getParam(2, 6, 0, 0), 28800u);
    // Without the clear, the ESP set of the first call would still be counted and hide whether the
    // second call added something.
    proposal.clear();
    EXPECT_TRUE(binding.getIPsecProposal(ipsecRule, 1, proposal, 0, no_log_ident()));
    EXPECT_EQ(proposal.protocols(), 0u);  // past the last bundle: the walk ends
    // An unknown rule returns false, which sets it apart from the true at the end of the bundles.
    EXPECT_FALSE(binding.getIPsecProposal(IPSEC_RULE_ID(0xFFFFF), 0, proposal, 0, no_log_ident()));
}

// Quick Mode words into the rating: UDP-encapsulated modes count as their
// plain ones; the agreed lifetimes come back as the responder's.
TEST_F(Binding, Ike1IPsecRatings) {
    // Acceptance is 1 here, not 0 as in the transform ratings. Set 3 asks for one more protocol
    // bit than the rule's ESP and gets 4095; an unknown rule gives -1.
    EXPECT_EQ(binding.rateIPsecProtoSet(ipsecRule, 2, no_log_ident()), 1);
    EXPECT_EQ(binding.rateIPsecProtoSet(ipsecRule, 3, no_log_ident()), 4095);
    EXPECT_EQ(binding.rateIPsecProtoSet(IPSEC_RULE_ID(0xFFFFF), 2, no_log_ident()), -1);
    const struct {
        uint32_t mode;
        int rating;
    } cases[] = {{2, 0}, {18, 0}, {34, 0}, {1, 4095}, {17, 4095}};  // the rule has no tunnels
    // Modes 18 and 34 are 2 plus 16 or 32 and rate like 2, while 17 is 1 plus 16 and is refused
    // like 1.
    for (const auto& c : cases) {
        IkeSaParams p;
        p.protocol = 2;
        p.transform[0] = c.mode;
        // In an IPsec transform, word 1 holds the integrity algorithm; in the IKE offer the same
        // word holds the hash.
        p.transform[1] = integrity;
        p.transform[2] = cipher;
        p.transform[6] = 3600;
        EXPECT_EQ(binding.rateIPsecSaTransform(ipsecRule, 0, 2, p, false, 0, no_log_ident()), c.rating) << c.mode;
        // The proposed 3600 is below the rule's 28800 and wins. A refusal leaves the field at 0.
        EXPECT_EQ(p.respLifeSeconds, c.rating == 0 ? 3600u : 0u) << c.mode;
    }
    IkeSaParams p;
    EXPECT_EQ(binding.rateIPsecSaTransform(IPSEC_RULE_ID(0xFFFFF), 0, 2, p, false, 0, no_log_ident()), -1);
}

// The host bindings of the IKEv2 child exchanges and the SA database that
// the engine's shared fakes leave out; no case here reaches them.
bool lpGetIke2FilterAndIPsecRule(const IKE_RULE_ID&, const IkeId&, uint32_t, uint32_t, IkeTrSel&, bool&, bool,
                                 FILTER_ID&, IPSEC_RULE_ID&, const TLogIdent&) {
    // ADD_FAILURE marks the running case as failed but does not stop it, so the fake still has to
    // return a value.
    ADD_FAILURE() << "child SA lookup";
    return false;
}
bool lpNarrowIke2IPsecTrSel(const FILTER_ID&, const IPSEC_RULE_ID&, const IkeTrSel&, bool, bool, IkeTrSel&,
                            const TLogIdent&) {
    ADD_FAILURE() << "child SA lookup";
    return false;
}
bool sadbCreateSaBundle(const FILTER_ID&, const IPSEC_RULE_ID&, const IkeId&, const uint64_t&, const IkeIPsecEncap&,
                        const IkeTrSel&, const std::vector<IkeIPsecSa>&, const TLogIdent&) {
    ADD_FAILURE() << "SA database";
    return false;
}
void sadbDeleteInSa(IkeProtocolNumber, uint32_t, bool, IkeDeleteSaReason) { ADD_FAILURE() << "SA database"; }
uint32_t sadbGetInSa(const uint64_t&, const IkeIpPort&, IkeProtocolNumber, uint32_t) {
    ADD_FAILURE() << "SA database";
    return 0;
}
void sadbReleaseSPI(IkeProtocolNumber, uint32_t) { ADD_FAILURE() << "SA database"; }
uint32_t sadbReserveSPI(IkeProtocolNumber) {
    ADD_FAILURE() << "SA database";
    return 0;
}

// The host table's entries these doubles play.
const bool g_hostEntries = [] {
    // The lambda runs during static initialization, so the entries are in the table before the
    // first case starts. The bool exists to give it something to initialize.
    IkeHostOps& table = ikeHostTable();
    table.lpGetIke2FilterAndIPsecRule = lpGetIke2FilterAndIPsecRule;
    table.lpNarrowIke2IPsecTrSel = lpNarrowIke2IPsecTrSel;
    table.sadbCreateSaBundle = sadbCreateSaBundle;
    table.sadbDeleteInSa = sadbDeleteInSa;
    table.sadbGetInSa = sadbGetInSa;
    table.sadbReleaseSPI = sadbReleaseSPI;
    table.sadbReserveSPI = sadbReserveSPI;
    return true;
}();
