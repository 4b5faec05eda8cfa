// The IKE SA lookups of the active policy: rule choice as initiator and
// responder, the address pairs, the exchange ratings, the IKEv1 and IKEv2
// proposals, the transform ratings with their reasons, the validations
// against one rule and the responder's clarification by identity.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ike/ike_alg.h"
#include "ike/ike_neighbours.h"
#include "ike/ike_sa_info.h"
#include "pkivault/cert_storage.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_ike.h"
#include "policy_log.h"
#include "policy_parse_support.h"
#include "settingstore/server.h"

using namespace LPCFG;

namespace {

// k_office: both modes, used by r_office (two tunnels); k_any: peers by port
// only, used by r_any; k_lonely: the management rule ("smc"), used by no
// IPsec rule; k_psk: preshared
// keys only, Aggressive Mode preferred; k_generic: any signature.
const char* const kPolicy = R"(header h ( smc = k_lonely )
filter f1 ( rules = (r_office) )
filter f2 ( rules = (r_any) )
filter f3 ( rules = (r_psk) )
filter f4 ( rules = (r_generic) )
rule_ipsec r_office (
    keyman = k_office
    tunnels = tunnel ( remote = netip ( ip = 198.51.100.7 ) local = netip ( ip = 192.0.2.1 ) ),
              tunnel ( remote = netip ( ip = 198.51.100.8 ) local = netip ( ip = 192.0.2.2 ) )
)
rule_ipsec r_any ( keyman = k_any )
rule_ipsec r_psk ( keyman = k_psk )
rule_ipsec r_generic ( keyman = k_generic )
rule_isakmp k_office (
    remote = netpeer ( ip = 198.51.100.7 port = 4500 ), netpeer ( ip = 198.51.100.8 )
    local = netpeer ( ip = 192.0.2.1 port = 500 )
    keyman = p_office
)
rule_isakmp k_any ( remote = netpeer ( port = 4500 ) local = netpeer ( port = 500 ) keyman = p_any )
rule_isakmp k_lonely ( remote = netpeer ( ip = 203.0.113.9 ) keyman = p_lonely )
rule_isakmp k_psk ( remote = netpeer ( ip = 203.0.113.10 ) keyman = p_psk )
rule_isakmp k_generic ( remote = netpeer ( ip = 203.0.113.11 ) keyman = p_generic )
proto_ike p_office ( auth_mm = a_rsa auth_am = a_am transforms = t_aes, t_sha256 )
proto_ike p_any ( auth_mm = a_dsa transforms = t_aes )
proto_ike p_lonely ( auth_mm = a_lonely transforms = t_aes )
proto_ike p_generic ( auth_mm = a_generic transforms = t_aes )
proto_ike p_psk ( auth_mm = a_psk auth_am = a_psk am_priority = TRUE transforms = t_aes, t_sha256 )
params_ike t_aes ( cipher = AES-CBC-K256, AES-CBC-K128 hash = SHA1 group = MODP_1024 expiry_time = 28800 expiry_traffic = 1000000 )
params_ike t_sha256 ( cipher = AES-CBC-K128 hash = SHA2_256 group = MODP_2048 expiry_time = 0 )
auth_ike_sign_rsa a_rsa ( id_remote = ipsecid ( name_host = "peer.example" ) )
auth_ike_key a_am ( id_remote = ipsecid ( name_host = "peer.example" ) secret = am_key )
auth_ike_sign_dsa a_dsa ( id_remote = ipsecid ( name_host = "peer.example" ) )
auth_ike_sign a_lonely ( id_remote = ipsecid ( name_host = "lonely.example" ) )
auth_ike_key a_psk ( secret = psk_key )
auth_ike_sign a_generic ( id_remote = ipsecid ( name_host = "generic.example" ) )
)";

struct IkeLookups : ::testing::Test {
    // Order matters: parse, note the ids by name, make the policy active, prepare the algorithm
    // table, then empty the log.
    void SetUp() override {
        std::string diagnostics;
        lsp_t* policy = lp_cfg_parse_at(kPolicy, strlen(kPolicy), &diagnostics, pt::kParseNoon);
        ASSERT_NE(policy, nullptr) << diagnostics;
        for (const rule_isakmp_t* r : policy->isakmp_rules()) isakmp[r->name] = r->id;
        for (const rule_ipsec_t* r : policy->ipsec_rules()) ipsec[r->name] = r->id;
        LPCFG::swap(policy, nullptr, nullptr);
        // No crypto plug-in runs here: the entries are made usable by hand.
        LPCFG_write_lock lock;
        // The map keeps pointers into the shared table, so a case can alter an entry under the
        // write lock. Setting found anew for each entry here keeps a case that clears it from
        // affecting the next one.
        for (alg_t* a : lp_cfg_get_algs_Storage()->entries()) {
            a->found = a->id != 0;
            alg[a->name] = a;
        }
        // The two sizes differ so that a proposal shows which cipher its size came from.
        alg["AES-CBC-K128"]->proposal_size = 77;
        alg["AES-CBC-K256"]->proposal_size = 88;
        // Messages from parsing and swapping are dropped, so a case sees just those it causes
        // itself.
        log.take();
    }
    // Verbose logging is switched off here as well as in the case that uses it, because a failed
    // ASSERT leaves that case early. The preshared keys were made with new by add_preshared_key,
    // so they are deleted before the list is cleared.
    void TearDown() override {
        LPCFG::clearall(0);
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
        CM::CertStorage& store = CM::CertStorage::Instance();
        CM::CertStorage::WriteLock lock(store);
        for (CM::PresharedKey* k : store.preshared_keys) delete k;
        store.preshared_keys.clear();
    }
    // The name has to equal the secret of an auth_ike_key section, such as psk_key for a_psk. Call
    // it before asking for the proposal that needs the key. The store holds the raw pointer until
    // TearDown deletes it.
    void add_preshared_key(const char* name) {
        CM::CertStorage& store = CM::CertStorage::Instance();
        CM::CertStorage::WriteLock lock(store);
        store.preshared_keys.push_back(new CM::PresharedKey{PKCS11::TokenInfo(), name});
    }
    // This empties the whole log, so messages with other ids are lost too. A case that needs two
    // ids takes the log once and filters that copy twice.
    std::vector<std::string> texts(log_msg_id id) { return pt::texts_of(log.take(), id); }
    // at() throws for a name the table lacks, where the map's operator[] would insert a null
    // pointer and then follow it.
    uint32_t id(const char* name) { return alg.at(name)->id; }

    pt::PolicyLog log;
    std::map<std::string, IKE_RULE_ID> isakmp;
    std::map<std::string, IPSEC_RULE_ID> ipsec;
    std::map<std::string, alg_t*> alg;
    const TLogIdent& ident = no_log_ident();
};

// The first number lands in the top byte, so 198 gives 0xC6 there. This is host order, the form
// the lookups take.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// The id points at the caller's characters without copying them, so they must outlive it; string
// literals do. The length leaves out the terminating zero: 12 for "peer.example".
IkeIdPtr fqdn(const char* name) {
    IkeIdPtr id;
    id.type = IKE_ID_FQDN;
    id.length = (uint16_t)strlen(name);
    id.data = reinterpret_cast<const uint8_t*>(name);
    return id;
}

// The values of one kind in a set of the proposal.
std::vector<uint32_t> values(const IkeSaSingleProposal& p, uint32_t set, uint32_t kind) {
    std::vector<uint32_t> out;
    // getParam hands out one value per position and sets more while others follow. Set 0 of k_psk
    // yields its two ciphers at n = 0 and n = 1, and then more stays false and the loop ends.
    for (uint32_t n = 0;; ++n) {
        bool more = false;
        const uint32_t v = p.getParam(IKE_PROTOCOL_IKE, kind, set, n, &more);
        // A zero at position 0 is kept, so a kind that was never added and one added as 0 both
        // read as {0}. A final zero at a later position is left out.
        if (v != 0 || more || n == 0) out.push_back(v);
        if (!more) break;
    }
    return out;
}

}  // namespace

TEST_F(IkeLookups, InitiatorRuleAndAddressPairs) {
    IKE_RULE_ID rule = IKE_RULE_ID_INVALID;
    // An IPsec rule id that the policy lacks returns false and leaves the output as it was.
    EXPECT_FALSE(LPCFG::lpGetIkeRuleAsInitiator(IKE_VERSION_1, IKE_GOAL_IPSEC, IPSEC_RULE_ID(0xFFFF), rule));
    EXPECT_EQ(rule, IKE_RULE_ID_INVALID);
    ASSERT_TRUE(LPCFG::lpGetIkeRuleAsInitiator(IKE_VERSION_2, IKE_GOAL_IPSEC, ipsec["r_office"], rule));
    EXPECT_EQ(rule, isakmp["k_office"]);

    struct {
        const char* ipsec;
        const char* isakmp;
        uint32_t index;
        bool ok;
        IkeIpPort local, remote;
    } cases[] = {
        // The tunnel's addresses; ports from the exactly equal peer entries.
        {"r_office", "k_office", 0, true, {ip(192, 0, 2, 1), 500}, {ip(198, 51, 100, 7), 4500}},
        // Port 0 in the remote entry, no local entry for the address.
        {"r_office", "k_office", 1, true, {ip(192, 0, 2, 2), 0}, {ip(198, 51, 100, 8), 0}},
        {"r_office", "k_office", 2, false, {}, {}},
        // No tunnel: only index 0, any addresses with the any-address ports.
        {"r_any", "k_any", 0, true, {0, 500}, {0, 4500}},
        {"r_any", "k_any", 1, false, {}, {}},
        {"r_any", "k_gone", 0, false, {}, {}},
    };
    for (const auto& c : cases) {
        // The port and address 9 occur in no expected result, so a success that failed to write an
        // output would show up.
        IkeIpPort local(9, 9), remote(9, 9);
        // The count check comes first because operator[] would add a missing name with a default
        // id. A name that is not in the policy is turned into an id that no rule has.
        const IKE_RULE_ID r = isakmp.count(c.isakmp) ? isakmp[c.isakmp] : IKE_RULE_ID(0xFFFFF);
        EXPECT_EQ(LPCFG::lpGetIkeAddrs(ipsec[c.ipsec], r, c.index, local, remote), c.ok) << c.ipsec << c.index;
        // For a failed lookup the outputs are not compared; the return value is all that counts.
        if (!c.ok) continue;
        EXPECT_EQ(local, c.local) << c.ipsec << c.index;
        EXPECT_EQ(remote, c.remote) << c.ipsec << c.index;
    }
}

// A rating of 0 means the preferred mode and 2303 a mode that is allowed but not preferred. 4095
// stands for a mode without authentication or an unsupported exchange, and 0x80000000 for a rule
// that is gone. am_priority = TRUE in p_psk swaps the first two against k_office.
TEST_F(IkeLookups, ExchangeAndProtocolSetRatings) {
    struct {
        const char* rule;
        IkeExchangeType type;
        uint32_t rating;
    } cases[] = {
        {"k_office", IKE_XCHG_MAIN, 0},
        {"k_office", IKE_XCHG_AGGRESSIVE, 2303},
        {"k_psk", IKE_XCHG_MAIN, 2303},
        {"k_psk", IKE_XCHG_AGGRESSIVE, 0},
        {"k_any", IKE_XCHG_MAIN, 0},
        {"k_any", IKE_XCHG_AGGRESSIVE, 4095},
        {"k_office", IKE_XCHG_TRANSACTION, 4095},
        {"gone", IKE_XCHG_MAIN, 0x80000000u},
    };
    for (const auto& c : cases) {
        const IKE_RULE_ID r = isakmp.count(c.rule) ? isakmp[c.rule] : IKE_RULE_ID(0xFFFFF);
        EXPECT_EQ(LPCFG::lpRateIke1Exchange(r, c.type), c.rating) << c.rule << " " << (int)c.type;
    }
    // The protocol set ratings do not depend on the rule: an id that no rule has still gets 0.
    EXPECT_EQ(LPCFG::lpRateIke1ProtoSet(IKE_RULE_ID(0xFFFFF), IKE_XCHG_MAIN, 3), 0u);
    EXPECT_EQ(LPCFG::lpRateIke2ProtoSet(IKE_RULE_ID(0xFFFFF), 3, ident), 0u);
}

TEST_F(IkeLookups, ResponderByAddressAndByIdentity) {
    // The id 77 is a leftover value that a lookup without a result must overwrite with
    // IKE_RULE_ID_INVALID.
    IKE_RULE_ID rule = IKE_RULE_ID(77);
    // By address: the first rule (in policy order) with an exactly equal remote entry that passes the goal.
    const IkeIdPtr none;
    // k_lonely passes the PMP goal because the header's smc names it, and fails the IPsec goal
    // because no rule_ipsec uses it. k_office is the other way round.
    struct {
        IkeSaGoal goal;
        uint32_t remote;
        const char* expected;  // null: none
    } by_ip[] = {
        {IKE_GOAL_IPSEC, ip(198, 51, 100, 8), "k_office"},
        {IKE_GOAL_IPSEC, ip(198, 51, 100, 99), nullptr},  // k_any's any-address entry is not chosen here
        {IKE_GOAL_IPSEC, ip(203, 0, 113, 9), nullptr},    // k_lonely serves no IPsec rule
        {IKE_GOAL_GENERIC, ip(203, 0, 113, 9), "k_lonely"},
        {IKE_GOAL_PMP, ip(203, 0, 113, 9), "k_lonely"},
        {IKE_GOAL_PMP, ip(198, 51, 100, 8), nullptr},
    };
    // The loop below reads isakmp by operator[], which would quietly create an entry for a missing
    // name.
    ASSERT_NE(isakmp.count("k_lonely"), 0u);
    for (const auto& c : by_ip) {
        // The return value is true with or without a rule, so a caller has to look at the rule id
        // to learn the result.
        EXPECT_TRUE(LPCFG::lpGetIkeRuleAsResponder(IKE_VERSION_1, c.goal, IkeIpPort(ip(192, 0, 2, 1), 500),
                                                   IkeIpPort(c.remote, 500), none, rule, ident));
        EXPECT_EQ(rule, c.expected ? isakmp[c.expected] : IKE_RULE_ID_INVALID) << c.remote;
    }
    // Six lookups leave three messages under 362: a lookup by address that finds no rule writes
    // none.
    EXPECT_EQ(texts(362), (std::vector<std::string>{
                              "LPCFG\tLOG_MSG_LP_CFG_INFO: lpGetIkeRuleAsResponder ok(by ip), rule: k_office",
                              "LPCFG\tLOG_MSG_LP_CFG_INFO: lpGetIkeRuleAsResponder ok(by ip), rule: k_lonely",
                              "LPCFG\tLOG_MSG_LP_CFG_INFO: lpGetIkeRuleAsResponder ok(by ip), rule: k_lonely"}));

    // By identity: k_office's links (main mode, then aggressive) do not fit
    // the address; k_any's does.
    const IkeIpPort local(ip(192, 0, 2, 9), 500), remote(ip(198, 51, 100, 99), 4500);
    // The address pair fits k_any by its ports alone, 500 and 4500. The message lists each
    // authentication tried with its verdict, "=>" for Main Mode and "->" for Aggressive Mode, and
    // ends at the first one that is ok.
    EXPECT_TRUE(LPCFG::lpGetIkeRuleAsResponder(IKE_VERSION_1, IKE_GOAL_IPSEC, local, remote, fqdn("peer.example"), rule,
                                               ident));
    EXPECT_EQ(rule, isakmp["k_any"]);
    EXPECT_EQ(texts(362),
              (std::vector<std::string>{"LPCFG\tLOG_MSG_LP_CFG_INFO: lpGetIkeRuleAsResponder ok, rule: "
                                        "k_office=>a_rsa(!ipport),k_office->a_am(!ipport),k_any=>a_dsa(ok)"}));
    // An identity no authentication names falls back to the ones that
    // accept any identity.
    EXPECT_TRUE(LPCFG::lpGetIkeRuleAsResponder(IKE_VERSION_1, IKE_GOAL_IPSEC, local, remote, fqdn("nobody.example"),
                                               rule, ident));
    // a_psk has no id_remote and so accepts this identity, but the remote address is not k_psk's.
    // The rule found before is replaced by the invalid id.
    EXPECT_EQ(rule, IKE_RULE_ID_INVALID);
    EXPECT_EQ(texts(362),
              (std::vector<std::string>{"LPCFG\tLOG_MSG_LP_CFG_INFO: lpGetIkeRuleAsResponder remote or "
                                        "local ip/port not found: k_psk=>a_psk(!ipport),k_psk->a_psk(!ipport)"}));
    // The goal is checked before the address: k_generic's remote entry does not fit either, yet
    // the message gives just the goal.
    EXPECT_TRUE(LPCFG::lpGetIkeRuleAsResponder(IKE_VERSION_1, IKE_GOAL_PMP, local, remote, fqdn("generic.example"),
                                               rule, ident));
    EXPECT_EQ(texts(362), (std::vector<std::string>{"LPCFG\tLOG_MSG_LP_CFG_INFO: lpGetIkeRuleAsResponder remote or "
                                                    "local ip/port not found: k_generic=>a_generic(!goal)"}));
}

TEST_F(IkeLookups, Ike1ProposalPerCredentialTypeAndParameterSet) {
    // The proposal object is an adapter: the lookup writes through it, and the results are read
    // back from the engine's container.
    IkeSaSingleProposal engine;
    Ike1IkeSaProposal proposal(engine);
    // Index 1 and a vanished rule.
    EXPECT_TRUE(LPCFG::lpGetIke1Proposal(isakmp["k_psk"], IKE_XCHG_MAIN, 1, proposal, ident));
    // A vanished rule and a mode without authentication both return false and log nothing, while
    // the index past the end returns true. Callers can therefore tell the end of the walk from a
    // failure.
    EXPECT_FALSE(LPCFG::lpGetIke1Proposal(IKE_RULE_ID(0xFFFFF), IKE_XCHG_MAIN, 0, proposal, ident));
    EXPECT_FALSE(LPCFG::lpGetIke1Proposal(isakmp["k_any"], IKE_XCHG_AGGRESSIVE, 0, proposal, ident));
    EXPECT_EQ(engine.numParamSets(IKE_PROTOCOL_IKE), 0u);
    EXPECT_TRUE(log.take().empty());

    // A key the certificate manager does not know: 452.
    EXPECT_FALSE(LPCFG::lpGetIke1Proposal(isakmp["k_psk"], IKE_XCHG_MAIN, 0, proposal, ident));
    EXPECT_EQ(texts(452), (std::vector<std::string>{
                              "LP\tCan't form IKE-proposal, rule k_psk->p_psk. Valid Local Certificate not found"}));

    add_preshared_key("psk_key");
    ASSERT_TRUE(LPCFG::lpGetIke1Proposal(isakmp["k_psk"], IKE_XCHG_MAIN, 0, proposal, ident));
    // Each params_ike section of the rule becomes one set, in the order of its transforms list:
    // t_aes is set 0 and t_sha256 is set 1.
    ASSERT_EQ(engine.numParamSets(IKE_PROTOCOL_IKE), 2u);
    // The word is 0x02000100, the preshared key word that the rating cases below offer as well.
    EXPECT_EQ(values(engine, 0, 0), std::vector<uint32_t>{2u << 24 | 1u << 8});
    // The ciphers keep the order of the policy text, which is the order of preference, and share
    // one set with a single hash and group.
    EXPECT_EQ(values(engine, 0, 2), (std::vector<uint32_t>{id("AES-CBC-K256"), id("AES-CBC-K128")}));
    EXPECT_EQ(values(engine, 0, 9), std::vector<uint32_t>{88});  // the first cipher's
    EXPECT_EQ(values(engine, 0, 1), std::vector<uint32_t>{id("SHA1")});
    EXPECT_EQ(values(engine, 0, 5), std::vector<uint32_t>{id("MODP_1024")});
    EXPECT_EQ(values(engine, 0, 6), std::vector<uint32_t>{28800});
    EXPECT_EQ(values(engine, 0, 7), std::vector<uint32_t>{1000000});
    EXPECT_EQ(values(engine, 1, 1), std::vector<uint32_t>{id("SHA2_256")});
    // expiry_time = 0 in t_sha256 means that the policy sets no lifetime, and it goes out as 0.
    EXPECT_EQ(values(engine, 1, 6), std::vector<uint32_t>{0});
}

TEST_F(IkeLookups, ProposalTrafficLimitOfTheCipherAndUnusableSets) {
    {
        // The block releases the write lock before the lookup runs.
        LPCFG_write_lock lock;
        // The cipher's own limit of 4000 is below the 1000000 of t_aes, so it becomes the traffic
        // limit of the whole set, although AES-CBC-K256 stands first in it.
        alg["AES-CBC-K128"]->mode_size = 4000;
        // MODP_2048 is the one group of t_sha256. Without it the set cannot be offered, so one of
        // the two sets remains.
        alg["MODP_2048"]->found = false;
    }
    add_preshared_key("psk_key");
    IkeSaSingleProposal engine;
    Ike1IkeSaProposal proposal(engine);
    ASSERT_TRUE(LPCFG::lpGetIke1Proposal(isakmp["k_psk"], IKE_XCHG_AGGRESSIVE, 0, proposal, ident));
    ASSERT_EQ(engine.numParamSets(IKE_PROTOCOL_IKE), 1u);
    EXPECT_EQ(values(engine, 0, 7), std::vector<uint32_t>{4000});
    EXPECT_EQ(values(engine, 0, 8), std::vector<uint32_t>{0});
    // The log is taken once here because two message ids are checked; texts() would throw the
    // second away with the first.
    const std::vector<pt::logged_t> logged = log.take();
    EXPECT_EQ(
        pt::texts_of(logged, 367),
        std::vector<std::string>{"LPCFG\tIKE expire traffic: 4000 kbytes was added out of cipher alg: AES-CBC-K128"});
    // The index in the message counts the policy's transforms from 0, so transform[1] is t_sha256,
    // not a position in the finished proposal.
    EXPECT_EQ(pt::texts_of(logged, 450),
              std::vector<std::string>{"LP\tSkip transform[1] for rule k_psk->p_psk, because some algs are not "
                                       "defined: MODP_2048. Check CRYPTO-plugins settings for this algs"});
}

TEST_F(IkeLookups, Ike2ProposalIntegrityAndPrf) {
    IkeSaSingleProposal engine;
    Ike2IkeSaProposal proposal(engine);
    // This case stores no key, and the proposal is still built; the IKEv1 proposal for k_psk fails
    // in that state.
    ASSERT_TRUE(LPCFG::lpGetIke2Proposal(isakmp["k_office"], 0, proposal, ident));
    ASSERT_EQ(engine.numParamSets(IKE_PROTOCOL_IKE), 2u);
    // The number 0x50 appears as 0x5000 in both the integrity and the PRF word of set 1. SHA1 does
    // the same with 0x1400 in set 0, so one hash name in the policy yields two IKEv2 transforms.
    ASSERT_EQ(alg_id_number(id("SHA2_256")), 0x50u);
    EXPECT_EQ(values(engine, 1, 1), std::vector<uint32_t>{0x66005000});
    EXPECT_EQ(values(engine, 1, 4), std::vector<uint32_t>{0x6005000});
    EXPECT_EQ(values(engine, 0, 1), std::vector<uint32_t>{0x46001400});
    EXPECT_EQ(values(engine, 0, 4), std::vector<uint32_t>{0x6001400});
    EXPECT_EQ(values(engine, 0, 0), std::vector<uint32_t>{0});  // no authentication word in IKEv2
}

TEST_F(IkeLookups, Ike1RatingsAndTheirReasons) {
    // The top byte holds the kind of credential, 3 for signatures and 2 for preshared keys, and
    // the second lowest byte the method. The low byte is for user authentication, which is how rsa
    // | 0xFE is reported as 254.
    const uint32_t rsa = 3u << 24 | 2u << 8, psk = 2u << 24 | 1u << 8, dsa = 3u << 24 | 3u << 8;
    struct {
        const char* what;
        IkeExchangeType type;
        uint32_t auth, cipher, hash, group;
        // The low 12 bits are the cost, and 0xFFF equals 4095. When an algorithm is not found,
        // reason bits are added above it: 0x12FFF is 0x12000 plus 0xFFF, and 0x4FFF is 0x4000 plus
        // 0xFFF.
        uint32_t rating;
        // The text may stand anywhere in message 447, as the check below searches for it.
        std::string reason_end;  // empty: accepted
    } cases[] = {
        {"rsa main", IKE_XCHG_MAIN, rsa, id("AES-CBC-K256"), id("SHA1"), id("MODP_1024"), 0, ""},
        {"rsa aggressive, preshared keys only", IKE_XCHG_AGGRESSIVE, rsa, id("AES-CBC-K256"), id("SHA1"),
         id("MODP_1024"), 4095, ") - not grouped in one rule with: auth_ike_sign_rsa"},
        {"psk main", IKE_XCHG_MAIN, psk, id("AES-CBC-K128"), id("SHA2_256"), id("MODP_2048"), 0, ""},
        {"algorithms of different sets", IKE_XCHG_MAIN, rsa, id("AES-CBC-K256"), id("SHA2_256"), id("MODP_1024"), 4095,
         "(cipher=AES-CBC-K256, hash=SHA2_256, group=MODP_1024) - not grouped in one 'params_ike' section"},
        {"xauth", IKE_XCHG_MAIN, rsa | 0xFE, id("AES-CBC-K256"), id("SHA1"), id("MODP_1024"), 4095,
         "XAUTH not supported, IkeUserAuth: 254"},
        {"dsa with sha-256", IKE_XCHG_MAIN, dsa, id("AES-CBC-K128"), id("SHA2_256"), id("MODP_2048"), 4095,
         "hash incompatible with auth type (compatible hash: "},
        {"unknown hash", IKE_XCHG_MAIN, rsa, id("AES-CBC-K256"), 0x1005200, id("MODP_1024"), 0x12FFF,
         " - not found in LSP "},
        {"key length given", IKE_XCHG_MAIN, rsa, (id("AES-CBC-K128") & ~0xFFu) | 24, id("SHA1"), id("MODP_1024"),
         0x4FFF, " - not found in LSP "},
    };
    std::vector<std::string> found_in;
    std::vector<uint32_t> agreed;
    for (const auto& c : cases) {
        // The offer is new for each case because the rating writes the agreed lifetime into it.
        Ike1IkeSaTransform t;
        t.auth = c.auth;
        t.cipher = c.cipher;
        t.hash = c.hash;
        t.group = c.group;
        t.life_seconds = 86400;
        // No rule is passed, so the whole policy is searched. In the case with algorithms of
        // different sets, each of the three occurs in some params_ike section, but SHA2_256 never
        // stands with AES-CBC-K256.
        EXPECT_EQ(LPCFG::lpRateIke1SaTransform(c.type, t, ident), c.rating) << c.what;
        const std::vector<pt::logged_t> logged = log.take();
        if (c.reason_end.empty()) {
            const std::vector<std::string> found = pt::texts_of(logged, 446);
            ASSERT_EQ(found.size(), 1u) << c.what;
            // The text before "found in: " is cut off. If the marker were missing, find would give
            // npos and substr would throw, which also fails the case.
            found_in.push_back(found[0].substr(found[0].find("found in: ")));
            agreed.push_back(t.agreed_seconds);
        } else {
            const std::vector<std::string> refused = pt::texts_of(logged, 447);
            ASSERT_EQ(refused.size(), 1u) << c.what;
            EXPECT_NE(refused[0].find(c.reason_end), std::string::npos) << c.what << ": " << refused[0];
        }
    }
    // The any-signature authentication's entry comes before the RSA one.
    EXPECT_EQ(found_in, (std::vector<std::string>{
                            "found in: k_generic->p_generic->a_generic->transform[0] (cipher=AES-CBC-K256, hash=SHA1, "
                            "group=MODP_1024)",
                            "found in: k_psk->p_psk->a_psk->transform[1] (cipher=AES-CBC-K128, hash=SHA2_256, "
                            "group=MODP_2048)"}));
    // For the first offer the set's 28800 is below the proposed 86400. The set of the second has
    // expiry_time = 0, so the proposal's own 86400 stands.
    EXPECT_EQ(agreed, (std::vector<uint32_t>{28800, 86400}));
}

TEST_F(IkeLookups, KeyLengthRetryFindsTheCipherWrittenWithout) {
    // A cipher written without a key length in the policy.
    const char* const text = R"(header h ( )
filter f ( rules = (r) )
rule_ipsec r ( keyman = k )
rule_isakmp k ( keyman = proto_ike ( auth_mm = a transforms = params_ike ( cipher = AES-CBC hash = SHA1 group = MODP_1024 ) ) )
auth_ike_key a ( secret = s )
)";
    std::string diagnostics;
    lsp_t* policy = lp_cfg_parse_at(text, strlen(text), &diagnostics, pt::kParseNoon);
    ASSERT_NE(policy, nullptr) << diagnostics;
    // This policy takes the place of the one from SetUp, so the rule ids in the fixture's maps no
    // longer apply in this case.
    LPCFG::swap(policy, nullptr, nullptr);
    uint32_t cipher = 0;
    {
        LPCFG_write_lock lock;
        for (alg_t* a : lp_cfg_get_algs_Storage()->entries()) {
            a->found = a->id != 0;
            if (a->name == "AES-CBC") cipher = a->id;
            // The map is filled again so that id() reads the entries as they are after the second
            // swap.
            alg[a->name] = a;
        }
    }
    ASSERT_NE(cipher, 0u);
    // The low byte of a cipher id is the key length in bytes. It has to be 0 here, or the | 32
    // below would mix two lengths.
    ASSERT_EQ(alg_id_key_length(cipher), 0u);
    Ike1IkeSaTransform t;
    t.auth = 2u << 24 | 1u << 8;
    // The peer offers a 256-bit key, 32 bytes, and the policy has no such id. The lookup then
    // tries again without the length and finds plain AES-CBC, hence the rating 0.
    t.cipher = cipher | 32;
    t.hash = id("SHA1");
    t.group = id("MODP_1024");
    EXPECT_EQ(LPCFG::lpRateIke1SaTransform(IKE_XCHG_MAIN, t, ident), 0u);
}

TEST_F(IkeLookups, Ike2RatingAndValidations) {
    Ike2IkeSaTransform t;
    t.cipher = id("AES-CBC-K128");
    // Integrity and PRF both carry the hash number 0x50, which makes them agree; t_sha256 then
    // supplies the cipher and group.
    t.integrity = 0x66005000;
    t.prf = 0x6005000;
    t.group = id("MODP_2048");
    t.life_seconds = 3600;
    unsigned unused = 0;
    EXPECT_EQ(LPCFG::lpRateIke2SaTransform(t, unused, ident), 0u);
    EXPECT_EQ(t.agreed_seconds, 3600u);  // the set has no lifetime of its own
    // The PRF now carries 0x14 while the integrity word still has 0x50, and the pair is refused
    // before it is looked for in a set.
    t.prf = 0x6001400;
    EXPECT_EQ(LPCFG::lpRateIke2SaTransform(t, unused, ident), 4095u);
    EXPECT_NE(texts(447).at(0).find("PRF algid not equal to Integrity algid"), std::string::npos);

    // Validation against one rule.
    t.prf = 0x6005000;
    // k_office lists t_sha256 and accepts the transform. k_any has just t_aes, which lacks the
    // hash and group, so the same transform is refused there.
    EXPECT_EQ(LPCFG::lpValidateIke2SaTransform(isakmp["k_office"], t, unused, ident), 0u);
    EXPECT_EQ(LPCFG::lpValidateIke2SaTransform(isakmp["k_any"], t, unused, ident), 4095u);
    // A vanished rule gives 4095 in the IKEv2 validation but 0x80000000 in the IKEv1 one below, so
    // a caller cannot use one test for both. Message 363 is logged in either case.
    EXPECT_EQ(LPCFG::lpValidateIke2SaTransform(IKE_RULE_ID(0xFFFFF), t, unused, ident), 4095u);
    Ike1IkeSaTransform t1;
    t1.auth = 3u << 24 | 2u << 8;
    t1.cipher = id("AES-CBC-K256");
    t1.hash = id("SHA1");
    t1.group = id("MODP_1024");
    EXPECT_EQ(LPCFG::lpValidateIke1SaTransform(isakmp["k_office"], IKE_XCHG_MAIN, t1, ident), 0u);
    EXPECT_EQ(t1.agreed_seconds, 28800u);
    // The algorithms are those accepted for Main Mode one call earlier. What fails is the
    // authentication, as auth_am of k_office is a preshared key and the offer is an RSA signature.
    EXPECT_EQ(LPCFG::lpValidateIke1SaTransform(isakmp["k_office"], IKE_XCHG_AGGRESSIVE, t1, ident), 4095u);
    EXPECT_EQ(LPCFG::lpValidateIke1SaTransform(IKE_RULE_ID(0xFFFFF), IKE_XCHG_MAIN, t1, ident), 0x80000000u);
    EXPECT_EQ(texts(363), (std::vector<std::string>{
                              "LPCFG\tAttempt to using the rule, which became invalid after reload LSP. Operation: "
                              "lpValidateIke2SaTransform",
                              "LPCFG\tAttempt to using the rule, which became invalid after reload LSP. Operation: "
                              "lpValidateIke1SaTransform"}));
}

// A combined-mode cipher (AES-GCM) has no integrity transform in IKEv2: its
// PRF names the hash of the policy's set, as the responder's rating, the
// validation against the rule, the clarification and the rebinding after a
// policy change all take it. A PRF that differs from a real integrity
// algorithm stays refused, and so does a cipher that is not combined-mode
// without an integrity algorithm.
TEST_F(IkeLookups, Ike2CombinedCipherTakesTheHashFromItsPrf) {
    // The hashes of the two sets differ on purpose, so a PRF can belong to the wrong set: SHA-1 is
    // known to this policy, but just beside the CBC cipher.
    const char* const text = R"(header h ( )
filter f ( rules = (r) )
rule_ipsec r ( keyman = k )
rule_isakmp k ( remote = netpeer ( ip = 203.0.113.20 ) keyman = proto_ike ( auth_mm = a transforms = t_gcm, t_cbc ) )
params_ike t_gcm ( cipher = AES-GCM-K256-H128, AES-GCM-K128-H128 hash = SHA2_256 group = ECP_256, MODP_2048 )
params_ike t_cbc ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_2048 )
auth_ike_key a ( secret = s id_remote = ipsecid ( name_host = "gcm.example" ) )
)";
    std::string diagnostics;
    lsp_t* policy = lp_cfg_parse_at(text, strlen(text), &diagnostics, pt::kParseNoon);
    ASSERT_NE(policy, nullptr) << diagnostics;
    // The id is read before the swap and then serves the validation, the clarification and the
    // rebinding.
    const IKE_RULE_ID k = policy->isakmp_rules().front()->id;
    LPCFG::swap(policy, nullptr, nullptr);
    {
        LPCFG_write_lock lock;
        for (alg_t* a : lp_cfg_get_algs_Storage()->entries()) a->found = a->id != 0;
    }
    log.take();
    // The engine's ids, as its SA payload reader gives them.
    constexpr uint32_t kGcm256 = 0x6A002F20, kGcm128 = 0x6A002F10, kCbc128 = 0x2002F10, kPrfSha256 = 0x6005000,
                       kPrfSha1 = 0x6001400, kPrfSha384 = 0x6005100, kIntegSha256 = 0x66005000, kIntegSha1 = 0x46001400,
                       kEcp256 = 0x1007400, kModp2048 = 0x1006300;
    const struct {
        const char* what;
        // An integrity of 0 means that none was offered. With a combined-mode cipher the hash then
        // comes from the PRF; with AES-CBC the 0 differs from the PRF and the offer is refused.
        uint32_t cipher, integrity, prf, group;
        bool accepted;
        // For SHA-384 the lookup fails at the algorithm, as neither set names it. For SHA-1 each
        // algorithm is found but no single set has them together, hence the two different texts.
        const char* refusal;  // in message 447 of the rating
    } cases[] = {
        {"AES-GCM-256, PRF SHA-256, ECP-256", kGcm256, 0, kPrfSha256, kEcp256, true, ""},
        {"AES-GCM-128, PRF SHA-256, MODP-2048", kGcm128, 0, kPrfSha256, kModp2048, true, ""},
        {"AES-GCM-256, PRF SHA-384: no set has the hash", kGcm256, 0, kPrfSha384, kEcp256, false, "not found in LSP"},
        {"AES-GCM-256, PRF SHA-1: the hash of another set", kGcm256, 0, kPrfSha1, kModp2048, false,
         "not grouped in one 'params_ike'"},
        {"AES-GCM-256 with a real integrity and a PRF that differs", kGcm256, kIntegSha256, kPrfSha1, kEcp256, false,
         "PRF algid not equal to Integrity algid"},
        {"AES-CBC-128 without integrity", kCbc128, 0, kPrfSha1, kModp2048, false,
         "PRF algid not equal to Integrity algid"},
        {"AES-CBC-128 with integrity and PRF SHA-1", kCbc128, kIntegSha1, kPrfSha1, kModp2048, true, ""},
    };
    const IkeIpPort local(ip(192, 0, 2, 1), 500), remote(ip(203, 0, 113, 20), 500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ike2IkeSaTransform t;
        t.cipher = c.cipher;
        t.integrity = c.integrity;
        t.prf = c.prf;
        t.group = c.group;
        unsigned unused = 0;
        // A refusal by the algorithm lookup carries its reason bits above the cost.
        EXPECT_EQ(LPCFG::lpRateIke2SaTransform(t, unused, ident) & 0xFFF, c.accepted ? 0u : 4095u);
        // An accepted rating logs 446 and a refused one 447, one message each. The accepted text
        // is checked for "k->", the start of the path to the set that matched.
        const std::vector<std::string> rated = texts(c.accepted ? 446 : 447);
        ASSERT_EQ(rated.size(), 1u);
        EXPECT_NE(rated[0].find(c.accepted ? "k->" : c.refusal), std::string::npos) << rated[0];
        // The same seven transforms are held against the rule itself; the answer has to agree with
        // the rating across the policy.
        EXPECT_EQ(LPCFG::lpValidateIke2SaTransform(k, t, unused, ident) & 0xFFF, c.accepted ? 0u : 4095u);
        // The validation's messages are removed so that the next read shows just what the
        // clarification writes.
        log.take();

        // The clarification finds the rule by the identity whatever the
        // transform; with verbose logging it says when the rule's sets lack it.
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
        IKE_RULE_ID rule = IKE_RULE_ID_INVALID;
        // The addresses and the identity fit k in each case, so true and k are expected even for a
        // transform that the rating refused.
        EXPECT_TRUE(LPCFG::lpClarifyIke2RuleAsResponder(IKE_GOAL_IPSEC, local, remote, IkeIdPtr(), fqdn("gcm.example"),
                                                        t, 1, 2, rule, ident));
        EXPECT_EQ(rule, k);
        bool unmatched = false;
        for (const std::string& line : texts(362))
            unmatched = unmatched || line.find("transforms not match") != std::string::npos;
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
        // The "transforms not match" text is checked for combined-mode ciphers offered without
        // integrity. For the other three cases the test asserts nothing about it.
        if (c.integrity == 0 && c.cipher != kCbc128) {
            EXPECT_EQ(unmatched, !c.accepted);
        }

        // After a policy change the rule keeps an established IKE SA of it.
        IkeSaInfo info{};
        info.major = 2;
        info.goal = 1;  // IPsec
        info.localAddress = local.address;
        info.localPort = local.port;
        info.remoteAddress = remote.address;
        info.remotePort = remote.port;
        // Class 2 fits auth_ike_key of the rule; the identity passed to the call fits its
        // id_remote.
        info.peerAuthClass = 2;  // preshared key
        info.peerSigAlg = 1;
        info.cipher = c.cipher;
        info.integrity = c.integrity;
        info.prf = c.prf;
        info.dhGroup = c.group;
        std::vector<IKE_RULE_ID> kept;
        // The established SA is described by its algorithms, and the rules that can still carry it
        // come back in kept. An accepted transform yields exactly k. A combined-mode one without a
        // matching set yields an empty list, which leaves the SA without a rule.
        LPCFG::lpRebindIke2SaRule(info, IkeIdPtr(), fqdn("gcm.example"), kept);
        if (c.accepted) {
            EXPECT_EQ(kept, std::vector<IKE_RULE_ID>{k});
        } else if (c.integrity == 0 && c.cipher != kCbc128) {
            EXPECT_TRUE(kept.empty());
        }
        log.take();
    }
}

TEST_F(IkeLookups, LifetimeChoice) {
    // The set is built from local objects, so the choice is tested without the active policy. It
    // holds pointers to these three algorithms, which therefore must live as long as the set.
    alg_t cipher, hash, group;
    cipher.found = hash.found = group.found = true;
    cipher.id = 0x2002F20;
    hash.id = 0x1001400;
    group.id = 0x1006100;
    cipher.proposal_size = 5;
    params_ike_t set;
    set.cipher = {&cipher};
    set.hash = {&hash};
    set.group = {&group};
    struct {
        // The shorter lifetime wins, and 0 on either side means no limit: 28800 against 86400
        // gives 28800, 0 against 3600 gives 3600, and 600 against 300 gives 300.
        uint32_t policy, proposed, agreed;
    } seconds[] = {{28800, 86400, 28800}, {28800, 0, 28800}, {0, 3600, 3600}, {600, 300, 300}};
    for (const auto& c : seconds) {
        set.expiry_time = c.policy;
        IkeSaTransform t;
        t.life_seconds = c.proposed;
        ASSERT_TRUE(lp_cfg_proto_ike_check_transform_(set, cipher.id, hash.id, group.id, &t, nullptr));
        EXPECT_EQ(t.agreed_seconds, c.agreed) << c.policy << " " << c.proposed;
        // The size is copied from the cipher, whatever lifetime was agreed.
        EXPECT_EQ(t.proposal_size, 5u);
    }
    // A set without the group, and one whose cipher key length differs.
    EXPECT_FALSE(lp_cfg_proto_ike_check_transform_(set, cipher.id, hash.id, 0x1006200, nullptr, nullptr));
    // 0x2002F10 differs from the set's 0x2002F20 in the key length byte alone, 16 bytes against
    // 32, and that is enough for no match. The transform pointer may be null when just the answer
    // is wanted.
    EXPECT_FALSE(lp_cfg_proto_ike_check_transform_(set, 0x2002F10, hash.id, group.id, nullptr, nullptr));
    // Traffic: the smaller of the proposal and the set, then the cipher's limit.
    EXPECT_EQ(lp_cfg_choose_expire_traffic_ikelpcp(0, 1000, 0, 366, "c", nullptr), 1000u);
    // A zero limit does not take part in the minimum: 500 and 1000 give 500, and 500 with 0 also
    // gives 500.
    EXPECT_EQ(lp_cfg_choose_expire_traffic_ikelpcp(500, 1000, 0, 366, "c", nullptr), 500u);
    EXPECT_EQ(lp_cfg_choose_expire_traffic_ikelpcp(500, 0, 0, 366, "c", nullptr), 500u);
    // 2^40 is beyond the 32-bit range and comes out as 0, not as a cut-off or largest value.
    EXPECT_EQ(lp_cfg_choose_expire_traffic_ikelpcp(1ull << 40, 0, 0, 366, "c", nullptr), 0u);
    // Neither side sets a limit, so the cipher's 4000 is used and logged under the message id
    // passed in. The four calls before it had a cipher limit of 0 and wrote nothing under that id.
    EXPECT_EQ(lp_cfg_choose_expire_traffic_ikelpcp(0, 0, 4000, 366, "AES", nullptr), 4000u);
    EXPECT_EQ(texts(366),
              std::vector<std::string>{"LPCFG\tIKE expire traffic: 4000 kbytes was set out of cipher alg: AES"});
}

TEST_F(IkeLookups, ClarificationMarks) {
    const IkeIpPort local(ip(192, 0, 2, 9), 500), remote(ip(198, 51, 100, 99), 4500);
    // The offer is chosen to fail k_office on the authentication and k_any on the transform, so
    // that both marks appear in one message.
    Ike1IkeSaTransform t;
    t.auth = 3u << 24 | 3u << 8;  // DSA
    t.cipher = id("AES-CBC-K128");
    t.hash = id("SHA2_256");  // not in k_any's set
    t.group = id("MODP_2048");
    IKE_RULE_ID rule = IKE_RULE_ID_INVALID;
    EXPECT_TRUE(
        LPCFG::lpClarifyIke1RuleAsResponder(IKE_GOAL_IPSEC, local, remote, fqdn("peer.example"), t, rule, ident));
    // The missing transform is noted but does not rule k_any out; authentication, address and goal
    // do.
    EXPECT_EQ(rule, isakmp["k_any"]);
    std::vector<std::string> logged = texts(362);
    ASSERT_EQ(logged.size(), 1u);
    // k_office is marked !auth although its addresses do not fit either, which shows that the
    // authentication is checked first.
    EXPECT_EQ(logged[0].find("LPCFG\tLOG_MSG_LP_CFG_INFO: lpClarifyIke1RuleAsResponder rule found: "
                             "k_office=>a_rsa(!auth), k_office->a_am(!auth), k_any=>a_dsa(!transform)(ok, cipher:"),
              0u)
        << logged[0];
    // The rule argument is read as well as written: it came in invalid and a rule was found, which
    // is reported as "(set id)".
    EXPECT_NE(logged[0].find(")(set id)"), std::string::npos) << logged[0];

    // The same rule again: no mark; another one before: "(new id)".
    EXPECT_TRUE(
        LPCFG::lpClarifyIke1RuleAsResponder(IKE_GOAL_IPSEC, local, remote, fqdn("peer.example"), t, rule, ident));
    logged = texts(362);
    EXPECT_EQ(logged.at(0).find("(set id)"), std::string::npos);
    EXPECT_EQ(logged.at(0).find("(new id)"), std::string::npos);
    // The caller now arrives with k_office, and the clarification moves it to k_any, reported as
    // "(new id)".
    rule = isakmp["k_office"];
    EXPECT_TRUE(
        LPCFG::lpClarifyIke1RuleAsResponder(IKE_GOAL_IPSEC, local, remote, fqdn("peer.example"), t, rule, ident));
    EXPECT_NE(texts(362).at(0).find("(new id)"), std::string::npos);

    // Goal, and the any-identity preshared key for a signature.
    EXPECT_TRUE(
        LPCFG::lpClarifyIke1RuleAsResponder(IKE_GOAL_PMP, local, remote, fqdn("generic.example"), t, rule, ident));
    // The k_any id from the call before must not survive a failed clarification, so the argument
    // is reset to invalid while the call still returns true.
    EXPECT_EQ(rule, IKE_RULE_ID_INVALID);
    EXPECT_EQ(texts(362), std::vector<std::string>{"LPCFG\tLOG_MSG_LP_CFG_INFO: lpClarifyIke1RuleAsResponder rule not "
                                                   "found, tested rules: k_generic=>a_generic(!goal)"});
    // No authentication names this identity, so those without id_remote are tried. a_psk appears
    // twice because k_psk uses it for both modes, and neither fits a DSA signature.
    EXPECT_TRUE(
        LPCFG::lpClarifyIke1RuleAsResponder(IKE_GOAL_IPSEC, local, remote, fqdn("nobody.example"), t, rule, ident));
    EXPECT_EQ(texts(362), std::vector<std::string>{"LPCFG\tLOG_MSG_LP_CFG_INFO: lpClarifyIke1RuleAsResponder rule not "
                                                   "found, tested rules: k_psk=>a_psk(!auth), k_psk->a_psk(!auth)"});

    // IKEv2: credential type and method are arguments; a preshared key by address.
    Ike2IkeSaTransform t2;
    // The pair 1, 2 describes a preshared key: a_rsa is marked !auth and a_am, an auth_ike_key, is
    // taken. Both addresses and ports equal k_office's entries.
    EXPECT_TRUE(LPCFG::lpClarifyIke2RuleAsResponder(IKE_GOAL_IPSEC, IkeIpPort(ip(192, 0, 2, 1), 500),
                                                    IkeIpPort(ip(198, 51, 100, 7), 4500), IkeIdPtr(),
                                                    fqdn("peer.example"), t2, 1, 2, rule, ident));
    EXPECT_EQ(rule, isakmp["k_office"]);
    EXPECT_EQ(texts(362), std::vector<std::string>{"LPCFG\tLOG_MSG_LP_CFG_INFO: lpClarifyIke2RuleAsResponder ok, "
                                                   "rule: k_office=>a_rsa(!auth), k_office->a_am"});
}

TEST_F(IkeLookups, EngineShapedRatingsLeaveTheTransformAlone) {
    Ike1IkeSaTransform t;
    t.auth = 3u << 24 | 2u << 8;
    t.cipher = id("AES-CBC-K256");
    t.hash = id("SHA1");
    t.group = id("MODP_1024");
    // These overloads take the transform as const and give the rating through an argument, so the
    // agreed lifetime cannot be written back into it.
    const Ike1IkeSaTransform& offered = t;
    // The start value 1 is neither acceptance nor one of the refusals, so the 0 below must come
    // from the call.
    uint32_t rating = 1;
    EXPECT_TRUE(LPCFG::lpRateIke1SaTransform(IKE_RULE_ID_INVALID, IKE_XCHG_MAIN, offered, rating, ident));
    EXPECT_EQ(rating, 0u);
    EXPECT_TRUE(LPCFG::lpValidateIke1SaTransform(isakmp["k_any"], offered, rating, ident));
    EXPECT_EQ(rating, 4095u);  // k_any has only a DSA authentication
    // The return value is true even for a rule that is gone. The outcome is in the rating, where
    // 0x80000000 stands apart from an ordinary 4095.
    EXPECT_TRUE(LPCFG::lpValidateIke1SaTransform(IKE_RULE_ID(0xFFFFF), offered, rating, ident));
    EXPECT_EQ(rating, 0x80000000u);
    // The accepted rating matched a set with a lifetime of 28800, yet the field still has its
    // initial 0.
    EXPECT_EQ(t.agreed_seconds, 0u);

    Ike2IkeSaTransform t2;
    t2.cipher = id("AES-CBC-K128");
    t2.integrity = 0x66005000;
    t2.prf = 0x6005000;
    t2.group = id("MODP_2048");
    const Ike2IkeSaTransform& offered2 = t2;
    // The invalid rule id does no harm here, because a rating covers the whole policy; the
    // validation below is bound to the rule it is given.
    EXPECT_TRUE(LPCFG::lpRateIke2SaTransform(IKE_RULE_ID_INVALID, offered2, rating, ident));
    EXPECT_EQ(rating, 0u);
    EXPECT_TRUE(LPCFG::lpValidateIke2SaTransform(isakmp["k_any"], offered2, rating, ident));
    // k_any is limited to t_aes, which has neither the SHA2_256 hash nor the MODP_2048 group
    // offered here.
    EXPECT_EQ(rating, 4095u);
}
