// The identity and parameter-set indexes a parse builds over its ISAKMP
// rules: which links each authentication and transform gives, the lookups by
// a peer's identity in the active policy, and the messages 432, 434 and 445.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "asn_oidmap.h"
#include "asn_printable.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_index.h"
#include "policy_log.h"
#include "policy_parse_support.h"

using namespace LPCFG;

namespace {

// The caller owns the returned policy. Null stands for a failed parse, so the tests check for it
// first and print the diagnostics they passed in. The second argument can be left out where no
// text is looked at.
std::unique_ptr<lsp_t> parse(const std::string& text, std::string* diagnostics = nullptr) {
    return pt::parse_policy(text, diagnostics);
}

using pt::named;

// Searches the main mode list before the aggressive mode list, so a name present in both gives the
// main mode entry; null when neither has it. The pointer goes into proto itself and is compared by
// address with the auth of the links, so it lasts only as long as the policy and its lists do.
auth_ike_t* auth_named(proto_ike_t& proto, const std::string& name) {
    for (auth_ike_t& a : proto.auth_mm)
        if (a.name == name) return &a;
    for (auth_ike_t& a : proto.auth_am)
        if (a.name == name) return &a;
    return nullptr;
}

// One rule used by an IPsec rule, with two parameter sets of the same two
// ciphers, and three authentications of different methods.
const char* const kTransforms = R"(header h ( )
filter f ( rules = (r1) )
rule_ipsec r1 ( keyman = k1 )
rule_isakmp k1 ( keyman = p1 )
proto_ike p1 (
    auth_mm = a_sig, a_psk, a_generic
    transforms = t1, t2
)
params_ike t1 ( cipher = AES-CBC-K256, AES-CBC-K128 hash = SHA1 group = MODP_1024 )
params_ike t2 ( cipher = AES-CBC-K256, AES-CBC-K128 hash = SHA1 group = MODP_1024 expiry_time = 600 )
auth_ike_sign_rsa a_sig ( id_remote = ipsecid ( name_host = "peer.example" ) )
auth_ike_key a_psk ( id_remote = ipsecid ( name_host = "peer.example" ) secret = s1 )
auth_ike_sign a_generic ( id_remote = ipsecid ( name_host = "peer.example" ) )
)";

}  // namespace

// t1 and t2 differ only in expiry_time, which is no part of the key, so they share their keys: 2
// ciphers x 3 authentications make 6 keys, each with 2 links, one per transform. If the transform
// were part of the key there would be 12.
TEST(Indexes, TransformsGiveOneLinkPerCombinationAndAuthentication) {
    std::string diagnostics;
    std::unique_ptr<lsp_t> policy = parse(kTransforms, &diagnostics);
    ASSERT_NE(policy, nullptr) << diagnostics;
    rule_isakmp_t* k1 = named(policy->isakmp_rules(), "k1");
    ASSERT_NE(k1, nullptr);
    // The keys below take their algorithm pointers from t1, yet the lookup has to return the links
    // of t2 under the same keys.
    const params_ike_t& t1 = k1->keyman.transforms.at(0);
    ASSERT_EQ(t1.cipher.size(), 2u);
    auth_ike_t* sig = auth_named(k1->keyman, "a_sig");
    auth_ike_t* psk = auth_named(k1->keyman, "a_psk");
    auth_ike_t* generic = auth_named(k1->keyman, "a_generic");

    // Per cipher: the RSA authentication's links stand at transform 0 and 1.
    for (const alg_t* cipher : t1.cipher) {
        ike_params_Storage_t::key_t key;
        key.cipher = cipher;
        key.hash = t1.hash[0];
        key.group = t1.group[0];
        key.main_mode = 1;
        // The pair (3, 2) selects the RSA signature. With sign_alg left at 0 the key would find
        // the entry of a_generic instead.
        key.auth_method = 3;
        key.sign_alg = 2;
        const std::list<ike_params_link_t>* links = policy->ike_params_.FindParams(key);
        ASSERT_NE(links, nullptr) << cipher->name;
        std::vector<uint32_t> positions;
        // Both links agree in auth, rule, proto and mode; transform_index is the one field that
        // tells t1 from t2.
        for (const ike_params_link_t& l : *links) {
            EXPECT_EQ(l.auth, sig);
            EXPECT_EQ(l.rule, k1);
            EXPECT_EQ(l.proto, &k1->keyman);
            EXPECT_TRUE(l.main_mode);
            positions.push_back(l.transform_index);
        }
        EXPECT_EQ(positions, (std::vector<uint32_t>{0, 1}));
    }

    // Within one triple: preshared key (2, 1), then a signature without an
    // algorithm (3, 0) before RSA (3, 2).
    std::vector<const auth_ike_t*> order;
    std::vector<std::pair<int, int>> methods;
    // Keeping one cipher leaves a single triple of cipher, hash and group, so the remaining
    // entries differ only in method and algorithm and their order can be compared. front() is
    // enough, as both links of a key have the same authentication.
    for (const auto& entry : policy->ike_params_.params) {
        if (entry.first.cipher != t1.cipher[0]) continue;
        order.push_back(entry.second.front().auth);
        methods.push_back({entry.first.auth_method, entry.first.sign_alg});
    }
    EXPECT_EQ(order, (std::vector<const auth_ike_t*>{psk, generic, sig}));
    EXPECT_EQ(methods, (std::vector<std::pair<int, int>>{{2, 1}, {3, 0}, {3, 2}}));
    EXPECT_EQ(policy->ike_params_.params.size(), 6u) << "two ciphers times three authentications";
    // In the listing [2] is the number of links of a key, here one for each transform, and only
    // the path of the first link follows it. A sign_alg of 0 prints as "Signature Unknown".
    const std::string listing = lp_cfg_ike_params_listing_(policy->ike_params_);
    EXPECT_NE(listing.find(", MM, auth: Signature RSA,\t [2] rule: k1->p1->a_sig->transform[0]"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find(", MM, auth: Signature Unknown,\t [2] rule: k1->p1->a_generic->transform[0]"),
              std::string::npos);

    // All three authentications accept the same FQDN, in insertion order.
    ike_id_Storage_t::key_t fqdn;
    // Kind 1 is the FQDN. The length counts the 12 characters of "peer.example" without the
    // terminating zero.
    fqdn.kind = 1;
    fqdn.value = reinterpret_cast<const uint8_t*>("peer.example");
    fqdn.length = 12;
    const ike_id_Storage_t::links_t* ids = policy->ike_ids_.FindIkeId(fqdn);
    ASSERT_NE(ids, nullptr);
    // The links follow auth_mm: a_sig, a_psk, a_generic, so index 2 is the generic signature. An
    // any_value of 0 marks a match by value, not by an open identity.
    ASSERT_EQ(ids->size(), 3u);
    EXPECT_EQ((*ids)[0].auth, sig);
    EXPECT_EQ((*ids)[2].auth, generic);
    EXPECT_EQ((*ids)[0].any_value, 0);
}

// Inputs may share a code (1 and 2 both give 2), and 0 and 4, which have no mapping, give 0. A 1
// in the top byte changes nothing: 0x01000000 | 270 gives 6, just as 270 does.
TEST(Indexes, SignatureAlgorithmCodes) {
    const std::pair<uint32_t, int> cases[] = {{1, 2},   {2, 2},   {3, 3}, {14, 5}, {270, 6},
                                              {271, 7}, {272, 8}, {0, 0}, {4, 0},  {0x01000000u | 270, 6}};
    for (const auto& c : cases) EXPECT_EQ(lp_cfg_sign_alg_code(c.first), c.second) << c.first;
}

// The kind picks both the prefix and the way the bytes are shown: IP4 as dotted decimal, KeyID as
// upper-case hex, the others as plain text. A null value reads as <any> after the prefix, and kind
// 9, which has no prefix, gives the bare <any>.
TEST(Indexes, TextFormOfIdentityKeys) {
    const uint8_t ip[] = {10, 1, 2, 3};
    const uint8_t keyid[] = {0x0A, 0xFF};
    const char* dn = "CN=branch,O=Example,C=RU";
    struct {
        int32_t kind;
        const uint8_t* value;
        // Given explicitly because a value need not end in a zero: ip and keyid are raw bytes, and
        // reading on to a terminator would run past the array.
        uint32_t length;
        const char* text;
    } cases[] = {
        {0, ip, 4, "(IP4) 10.1.2.3"},
        {1, reinterpret_cast<const uint8_t*>("gw.example"), 10, "(FQDN) gw.example"},
        {2, reinterpret_cast<const uint8_t*>("a@b"), 3, "(E-Mail) a@b"},
        {3, reinterpret_cast<const uint8_t*>(dn), static_cast<uint32_t>(strlen(dn)), "(DN) CN=branch,O=Example,C=RU"},
        {4, keyid, 2, "(KeyID) 0AFF"},
        {1, nullptr, 0, "(FQDN) <any>"},
        {9, nullptr, 0, "<any>"},
    };
    for (const auto& c : cases) {
        ike_id_Storage_t::key_t key;
        key.kind = c.kind;
        key.value = c.value;
        key.length = c.length;
        EXPECT_EQ(ike_id_Storage_t::key_text(key), c.text);
    }
}

// Lookups of the active policy by the engine's identity types: exact value,
// then any value of the kind, then the authentications that accept anything.
TEST(Indexes, PeerIdentitiesFindExactThenKindOnlyThenAny) {
    const std::string text = R"(header h ( )
filter f ( rules = (r1) )
rule_ipsec r1 ( keyman = k1 )
rule_isakmp k1 ( keyman = proto_ike ( auth_mm = a_fqdn, a_anyfqdn, a_dn, a_anydn, a_ip, a_any
                                      transforms = params_ike ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 ) ) )
auth_ike_key a_fqdn ( id_remote = ipsecid ( name_host = "peer.example" ) secret = s )
auth_ike_key a_anyfqdn ( id_remote = ipsecid ( name_host = USER_SPECIFIC_DATA ) secret = s )
auth_ike_sign_rsa a_dn ( id_remote = ipsecid ( name_dn = cert ( x509s_dn = "C=RU, O=Example, CN=branch" ) ) )
auth_ike_sign_rsa a_anydn ( id_remote = ipsecid ( name_dn = USER_SPECIFIC_DATA ) )
auth_ike_key a_ip ( id_remote = ipsecid ( name_ip = 10.1.2.3 ) secret = s )
auth_ike_key a_any ( secret = s )
)";
    // Has to exist before the parse, since message 434 is written while the policy is being
    // parsed.
    pt::PolicyLog log;
    std::string diagnostics;
    // Released because swap takes the raw pointer and makes this the active policy, which clearall
    // drops at the end.
    lsp_t* policy = parse(text, &diagnostics).release();
    ASSERT_NE(policy, nullptr) << diagnostics;
    EXPECT_EQ(diagnostics.find("overlaps"), std::string::npos) << "434 stays out of the diagnostics";
    // The any-identity authentication is shadowed for FQDN and DN peers.
    EXPECT_EQ(
        pt::texts_of(log.take(), 434),
        std::vector<std::string>{
            "LP\tRules with empty 'id_remote': a_any overlaps by rules with USER_SPECIFIC_DATA: a_anyfqdn, a_anydn"});
    LPCFG::swap(policy, nullptr, nullptr);

    // A DN identity is looked up in its DER form, so the peer's names are encoded first. The
    // branch name equals the x509s_dn of a_dn; the other differs only in CN and has to fall back
    // to a_anydn.
    std::string der_branch, der_other;
    ASSERT_TRUE(printable_to_asn_dn("C=RU, O=Example, CN=branch", der_branch, OID_MAP_HANDLE_DEFAULT_FILE));
    ASSERT_TRUE(printable_to_asn_dn("C=RU, O=Example, CN=other", der_other, OID_MAP_HANDLE_DEFAULT_FILE));
    const uint8_t ip_hit[] = {10, 1, 2, 3}, ip_miss[] = {10, 1, 2, 4};
    const uint8_t ipv6[16] = {0x20, 0x01, 0x0d, 0xb8};
    const std::string fqdn = "peer.example", other = "other.example", mail = "a@peer.example";
    struct {
        uint16_t type;
        const void* data;
        size_t length;
        std::vector<std::string> auths;
        // 1 for an authentication reached through its kind alone or through a missing id_remote, 0
        // for one reached by the exact value.
        int any_value;
    } cases[] = {
        {LP_IKE_ID_FQDN, fqdn.data(), fqdn.size(), {"a_fqdn"}, 0},
        {LP_IKE_ID_FQDN, other.data(), other.size(), {"a_anyfqdn"}, 1},
        {LP_IKE_ID_DN, der_branch.data(), der_branch.size(), {"a_dn"}, 0},
        {LP_IKE_ID_DN, der_other.data(), der_other.size(), {"a_anydn"}, 1},
        {LP_IKE_ID_IPV6, ipv6, sizeof ipv6, {"a_anydn"}, 1},
        {LP_IKE_ID_IPV4, ip_hit, 4, {"a_ip"}, 0},
        {LP_IKE_ID_IPV4, ip_miss, 4, {"a_any"}, 1},
        {LP_IKE_ID_EMAIL, mail.data(), mail.size(), {"a_any"}, 1},
        {LP_IKE_ID_KEY_ID, ip_hit, 4, {"a_any"}, 1},
    };
    {
        // The links belong to the active policy, so the lock is held for as long as they are read.
        // The block ends before clearall, so this thread no longer holds the read lock when the
        // policy goes.
        LPCFG_read_lock lock;
        for (const auto& c : cases) {
            const ike_id_Storage_t::links_t* links = lp_cfg_lsp_find_ike_remote_id(
                c.type, static_cast<const uint8_t*>(c.data), static_cast<uint16_t>(c.length));
            ASSERT_NE(links, nullptr) << c.type;
            std::vector<std::string> names;
            for (const ike_id_link_t& l : *links) {
                names.push_back(l.auth->name);
                EXPECT_EQ(l.any_value, c.any_value) << l.auth->name;
                EXPECT_EQ(l.main_mode, 1);
            }
            EXPECT_EQ(names, c.auths) << c.type;
        }
    }
    // Without an active policy even the name that was an exact match above gives null.
    LPCFG::clearall(0);
    LPCFG_read_lock lock;
    EXPECT_EQ(lp_cfg_lsp_find_ike_remote_id(LP_IKE_ID_FQDN, reinterpret_cast<const uint8_t*>(fqdn.data()), 12),
              nullptr);
}

TEST(Indexes, AnUnlinkedRuleWarnsAndTheCombinationsAreListed) {
    // k1, k2 and k_lonely share p1, so an indexed k_lonely would add a third link to the one
    // combination. The [2] in the listing below shows that just the two rules in use were entered.
    const std::string text = R"(header h ( )
filter f ( rules = (r1) )
rule_ipsec r1 ( keyman = k1 )
rule_ipsec r2 ( keyman = k2 )
rule_isakmp k1 ( keyman = p1 )
rule_isakmp k2 ( keyman = p1 )
rule_isakmp k_lonely ( keyman = p1 )
proto_ike p1 ( auth_am = a1 transforms = params_ike ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 ) )
auth_ike_key a1 ( secret = s )
filter f2 ( rules = (r2) )
)";
    // "smc_ask" names k_lonely, so the parser reads it, but marks nothing.
    const std::string linked =
        std::string(text).replace(text.find("header h ( )"), 12, "header h ( smc_ask = k_lonely )");
    pt::PolicyLog log;
    std::string diagnostics;
    std::unique_ptr<lsp_t> policy = parse(linked, &diagnostics);
    ASSERT_NE(policy, nullptr) << diagnostics;
    rule_isakmp_t* lonely = named(policy->isakmp_rules(), "k_lonely");
    ASSERT_NE(lonely, nullptr);
    EXPECT_EQ(lonely->usage_flags, 0);
    EXPECT_NE(diagnostics.find("Section which is not linked to IPsec or PMP rule is present in LSP: rule_isakmp "
                               "k_lonely ( ..."),
              std::string::npos)
        << diagnostics;
    for (const auto& entry : policy->ike_params_.params)
        for (const ike_params_link_t& l : entry.second) EXPECT_NE(l.rule, lonely);
    // a1 has no id_remote, so its links stand in the any list and not under a kind.
    for (const ike_id_link_t& l : policy->ike_ids_.any) EXPECT_NE(l.rule, lonely);

    // Kept in a variable because messages 432, 445 and 434 are all looked up in the same batch.
    const std::vector<pt::logged_t> logged = log.take();
    std::vector<log_msg_id> warnings;
    for (const pt::logged_t& l : logged)
        if (l.id == 432) warnings.push_back(l.id);
    EXPECT_EQ(warnings, std::vector<log_msg_id>{432});
    // One combination, used by k1 and k2 (first link: k1), aggressive mode;
    // no plug-in resolves the names in this test.
    EXPECT_EQ(lp_cfg_ike_params_listing_(policy->ike_params_),
              " \\\n"
              "\t cipher=AES-CBC-K128(not found), hash=SHA1(not found), group=MODP_1024(not found), AM, "
              "auth: Preshared key,\t [2] rule: k1->p1->a1->transform[0]");
    // The event log shows the line break and tabs of an attribute escaped.
    EXPECT_EQ(pt::texts_of(logged, 445).size(), 1u);
    EXPECT_TRUE(pt::texts_of(logged, 434).empty()) << "no kind-only identity shadows the any-identity entries";
}

// Message 445 is written even when there is nothing to list: its heading stands alone, with no
// combination after it. The filter holds PASS only, so no ISAKMP rule comes into use.
TEST(Indexes, APolicyWithoutRulesListsNoCombination) {
    pt::PolicyLog log;
    std::unique_ptr<lsp_t> policy = parse("header h ( )\nfilter f ( rules = (PASS) )\n");
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(pt::texts_of(log.take(), 445),
              std::vector<std::string>{"LP\tTo select IKE peer proposals will be used a combinations of parameters: "});
}
