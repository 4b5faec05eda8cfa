// Whole policies: the fixture with every section type, one table of single
// changes to it that each give their first diagnostic, the warnings that let
// a parse go on, and the top level's own rules.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "asn_oidmap.h"
#include "asn_printable.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_parse.h"
#include "policy_log.h"
#include "policy_parse_support.h"

using namespace LPCFG;

namespace {

const time_t kMonday10 = 1709546400;  // 2024-03-04 10:00:00 UTC, a Monday

// Read from disk at each call, so a test can change its copy without touching another's.
// POLICY_TESTS_DIR has to be defined by the build.
std::string fixture() { return kt::readFile(std::string(POLICY_TESTS_DIR) + "/fixture.lsp"); }

// Parses at the fixed time in UTC; the policy is the caller's.
struct Parse : ::testing::Test {
    // Schedules are judged in local time, so the zone is pinned to make 22:00 mean the same on
    // every machine. tzset() makes the C library take up the changed variable.
    void SetUp() override {
        zone_.reset(new kt::ScopedEnv("TZ", "UTC"));
        tzset();
    }
    // The variable has to be restored before tzset(); the other way round the library would go on
    // with UTC in later tests.
    void TearDown() override {
        zone_.reset();
        tzset();
    }
    // Wraps the raw result so that the policy is freed with the test. A failed parse gives null
    // and therefore an empty pointer. Callers that want the messages pass a string, the others
    // leave it out.
    std::unique_ptr<lsp_t> parse(const std::string& text, std::string* diagnostics = nullptr) {
        return std::unique_ptr<lsp_t>(lp_cfg_parse_at(text.data(), text.size(), diagnostics, kMonday10));
    }
    // Held by pointer so that TearDown can end it at a chosen moment, ahead of tzset().
    std::unique_ptr<kt::ScopedEnv> zone_;
};

// Gives the first object of that name, or null when there is none, as for a filter left out
// because its schedule is inactive. The list keeps ownership.
template <class T>
T* named(const std::vector<T*>& list, const std::string& name) {
    for (T* o : list)
        if (o->name == name) return o;
    return nullptr;
}

// The text with one change: `from` (which must occur) becomes `to`.
std::string changed(const std::string& text, const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced, so `from` needs enough context to hit the intended
    // section; this is why some callers include the neighbouring line.
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // Needed because npos plus the length wraps round: with a `from` of 5 characters the tail
    // would start at offset 4, and the result would be nearly two copies of the text.
    if (at == std::string::npos) return text;
    return text.substr(0, at) + to + text.substr(at + from.size());
}

// Expected names are produced by the library's own normaliser with the default OID table, so the
// tests check that the parser stores the normal form, not what that form looks like.
std::string normalised(const std::string& dn) {
    std::string out;
    EXPECT_TRUE(printable_dn_normalize(dn, out, nullptr, OID_MAP_HANDLE_DEFAULT_FILE)) << dn;
    return out;
}

// Keeps the order of the list, so comparisons also check that algorithms stay in the order of
// preference written in the policy.
std::vector<std::string> names_of_algs(const std::vector<const alg_t*>& list) {
    std::vector<std::string> out;
    for (const alg_t* a : list) out.push_back(a->name);
    return out;
}

}  // namespace

TEST_F(Parse, TheFixtureWithEverySectionType) {
    pt::PolicyLog log;
    std::string diagnostics;
    // Parsed as of Monday 10:00, when the night schedule of f_night is closed. That is why a sound
    // policy still returns diagnostics here.
    std::unique_ptr<lsp_t> policy = parse(fixture(), &diagnostics);
    ASSERT_NE(policy, nullptr) << diagnostics;
    EXPECT_EQ(diagnostics,
              "#warn: Some filters from Local Policy not active now: f_night\n"
              "Local Policy will be reloaded on schedule: 2024.03.04 22:00:00");
    const auto written = log.take();
    EXPECT_EQ(pt::texts_of(written, 430).size(), 1u);
    EXPECT_EQ(pt::texts_of(written, 431).size(), 1u);
    // The next change is the opening of the night schedule: 10:00 plus 12 * 3600 = 43200 seconds
    // is 22:00.
    EXPECT_EQ(policy->changetime(), kMonday10 + 12 * 3600);

    // The IKE-CFG filters of the pools first, then the filters in text order;
    // f_night is inactive now and its id went to f_pass.
    const auto& filters = policy->filters();
    // Four active filters and two IKE-CFG filters made for f_branch and f_twice. It is an ASSERT
    // because filters[0] and filters[1] are used by index below.
    ASSERT_EQ(filters.size(), 6u);
    // Ids go on from the active policy's numbering and have no fixed start, so they are compared
    // relative to the first one.
    const uint32_t first = policy->filters_.first_id;
    std::vector<std::string> order;
    for (size_t i = 0; i < filters.size(); ++i) {
        order.push_back(filters[i]->name);
        EXPECT_EQ(filters[i]->id, first + i);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"f_branch(ikecfg_serv)", "f_twice(ikecfg_serv)", "f_branch", "f_pass",
                                               "f_drop", "f_twice"}));
    cfg_filter_t* g_branch = filters[0];
    cfg_filter_t* g_twice = filters[1];

    // Rules numbered in the order they were first read; the header's "smc" last.
    const uint32_t k0 = policy->isakmp_.first_id, r0 = policy->ipsec_.first_id;
    rule_isakmp_t* k_main = policy->rule_isakmp_by_id(k0);
    rule_isakmp_t* k_backup = policy->rule_isakmp_by_id(k0 + 1);
    rule_isakmp_t* k_smc = policy->rule_isakmp_by_id(k0 + 2);
    rule_ipsec_t* r_main = policy->rule_ipsec_by_id(r0);
    rule_ipsec_t* r_backup = policy->rule_ipsec_by_id(r0 + 1);
    // All five are dereferenced from here on, so a missing one has to end the test.
    ASSERT_TRUE(k_main && k_backup && k_smc && r_main && r_backup);
    EXPECT_EQ(k_main->name, "k_main");
    EXPECT_EQ(k_backup->name, "k_backup");
    EXPECT_EQ(k_smc->name, "k_smc");
    EXPECT_EQ(r_main->name, "r_main");
    EXPECT_EQ(r_backup->name, "r_backup");
    EXPECT_EQ(policy->isakmp_rules().size(), 3u);
    EXPECT_EQ(policy->ipsec_rules().size(), 2u);

    cfg_filter_t* f_branch = named(filters, "f_branch");
    cfg_filter_t* f_pass = named(filters, "f_pass");
    cfg_filter_t* f_drop = named(filters, "f_drop");
    cfg_filter_t* f_twice = named(filters, "f_twice");
    // f_branch has `(r_main), (r_backup)`, two chains of one rule each. The verdict is the id of
    // the first chain's rule, while `rules` keeps both chains.
    EXPECT_EQ(f_branch->verdict, r_main->id);
    EXPECT_TRUE(f_branch->has_ipsec_rules);
    ASSERT_EQ(f_branch->rules.size(), 2u);
    EXPECT_EQ(f_branch->rules[1].rules, std::vector<rule_ipsec_t*>{r_backup});
    // PASS and DROP are reserved ids and not rules of the policy, so such a filter counts as
    // having no IPsec rules.
    EXPECT_EQ(f_pass->verdict, IPSEC_RULE_ID_PASS);
    EXPECT_FALSE(f_pass->has_ipsec_rules);
    EXPECT_EQ(f_drop->verdict, IPSEC_RULE_ID_DROP);
    EXPECT_FALSE(f_drop->has_ipsec_rules);

    // Links: rules to their IPsec rules, rules to the filters naming them (twice for two chains).
    EXPECT_EQ(k_main->bound_ipsec_rules, std::vector<rule_ipsec_t*>{r_main});
    EXPECT_EQ(k_backup->bound_ipsec_rules, std::vector<rule_ipsec_t*>{r_backup});
    EXPECT_TRUE(k_smc->bound_ipsec_rules.empty());
    // The IKE-CFG filters stand in front, one per chain they took over.
    EXPECT_EQ(r_main->ref_filters,
              (std::vector<cfg_filter_t*>{g_twice, g_twice, g_branch, f_branch, f_twice, f_twice}));
    // Counted by chain: f_branch names r_main once and f_twice names it twice, which makes three,
    // and the IKE-CFG filters repeat them for six. r_backup occurs in f_branch alone, hence one
    // entry and its repetition.
    EXPECT_EQ(r_backup->ref_filters, (std::vector<cfg_filter_t*>{g_branch, f_branch}));
    // The link runs both ways, so either filter leads to its partner.
    EXPECT_EQ(f_branch->ikecfg_filter, g_branch);
    EXPECT_EQ(g_branch->ikecfg_filter, f_branch);
    // The pool belongs to the IPsec rule and the ISAKMP rule merely points into it, so both have
    // to live equally long.
    EXPECT_EQ(k_main->ikecfg_pool, &r_main->cfg_pool);
    EXPECT_EQ(k_backup->ikecfg_pool, &r_backup->cfg_pool);
    EXPECT_EQ(r_main->keyman, k_main);
    // k_main is also listed in the header's smc_ask, checked below, yet that adds no flag; being
    // listed in smc is what marks k_smc.
    EXPECT_EQ(k_main->usage_flags, rule_isakmp_t::USED_BY_IPSEC);
    EXPECT_EQ(k_smc->usage_flags, rule_isakmp_t::SMC_RULE);

    // Comments and aliases.
    EXPECT_EQ(f_branch->comment, "# Protected traffic of the branch office.\n# Two lines.");
    EXPECT_EQ(f_pass->comment, "");
    EXPECT_EQ(policy->interfaces(), (std::vector<std::string>{"eth0", "eth1", "eth2", "eth3"}));
    // Filters hold indexes into interfaces(), in the order they were written: {0, 1} is eth0 and
    // eth1, and {2, 0} for f_pass is eth2 and then eth0.
    EXPECT_EQ(f_branch->interfaces, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(f_pass->interfaces, (std::vector<uint32_t>{2, 0}));
    ASSERT_EQ(f_branch->firewall.size(), 1u);
    EXPECT_EQ(f_branch->firewall[0].name, "stateful");
    EXPECT_EQ(f_branch->firewall[0].args, "<mode=\"strict\", timeout=30>") << "commas and quotes kept";
    EXPECT_EQ(f_branch->log_level.level, 1);
    ASSERT_EQ(f_twice->peer_modified.size(), 1u);
    EXPECT_EQ(f_twice->local_modified[0].ip[0].last, 0x0A0000FEu);

    // The header, read last.
    const header_t& h = policy->header();
    EXPECT_EQ(h.title, "Fixture policy");
    EXPECT_EQ(h.version, "1.0");
    // The fixture has 0a1b2C; hex strings are stored in upper case, so that later comparisons need
    // not care about case.
    EXPECT_EQ(h.sn, "0A1B2C");
    EXPECT_EQ(h.host_id, "gw-1");
    ASSERT_EQ(h.snmp_remote.size(), 2u);
    EXPECT_EQ(h.snmp_remote[0].address, 0xC0000232u);
    EXPECT_EQ(h.snmp_remote[0].port, 162);
    EXPECT_EQ(h.snmp_remote[1].address, 0xC0000233u);
    EXPECT_EQ(h.snmp_local.address, 0xC0000201u);
    EXPECT_TRUE(h.snmp_autopass);
    // The fixture names two traps, ADMIN_LOGOFF and LSP_LOADED, and gets eleven ids, so one name
    // can stand for several messages.
    EXPECT_EQ(h.snmp_traps, (std::vector<log_msg_id>{603, 602, 604, 478, 479, 481, 482, 487, 488, 494, 495}));
    EXPECT_EQ(h.log_system.level, 2);
    EXPECT_EQ(h.log_policy.level, 3);
    EXPECT_EQ(h.log_ldap.level, 0);
    EXPECT_EQ(h.smc, std::vector<rule_isakmp_t*>{k_smc});
    EXPECT_EQ(policy->smc_rules(), std::vector<rule_isakmp_t*>{k_smc});
    EXPECT_EQ(h.smc_ask, std::vector<rule_isakmp_t*>{k_main});
    EXPECT_EQ(h.update_mode, header_t::ON_SCHEDULE);
    EXPECT_EQ(h.update_url, "http://updates.example/");
    EXPECT_EQ(h.update_schedule.days, 0x01);
    EXPECT_EQ(h.update_schedule.start.hours, 2);

    // ISAKMP rules: peers, DPD, and independent copies of one proto_ike.
    ASSERT_EQ(k_main->remote.size(), 2u);
    EXPECT_EQ(k_main->remote[0].port, 500);
    EXPECT_EQ(k_main->local[0].address, 0xC0000201u);
    EXPECT_EQ(k_main->dpd_idle_time, 30u);
    EXPECT_EQ(k_main->dpd_response_time, 5u);
    // Ten is the largest value accepted; the table in the next test shows 11 being refused.
    EXPECT_EQ(k_main->dpd_retries, 10u);
    EXPECT_EQ(k_main->peer_type, rule_isakmp_t::MARLOWTRADE);
    EXPECT_TRUE(k_main->autopass);
    EXPECT_TRUE(k_backup->no_dpd);
    const proto_ike_t& pk = k_main->keyman;
    EXPECT_EQ(pk.name, "ike_common");
    EXPECT_EQ(k_backup->keyman.name, "ike_common");
    // Compares addresses, not contents: both rules name ike_common, but each owns its
    // authentications, so changing one rule's cannot alter the other's.
    EXPECT_NE(&pk.auth_mm[0], &k_backup->keyman.auth_mm[0]);
    EXPECT_EQ(k_backup->keyman.auth_mm.size(), 2u);
    EXPECT_EQ(pk.log_level.level, 3);
    EXPECT_TRUE(pk.am_priority);
    EXPECT_EQ(k_smc->keyman.name, "") << "an inline section has no name";
    EXPECT_EQ(k_smc->keyman.log_level.level, -1);

    // Parameter sets and their algorithms, shared entries of the policy's store.
    ASSERT_EQ(pk.transforms.size(), 2u);
    const params_ike_t& set = pk.transforms[0];
    EXPECT_EQ(names_of_algs(set.cipher), (std::vector<std::string>{"AES-CBC-K256", "AES-CBC-K128"}));
    EXPECT_EQ(names_of_algs(set.group), (std::vector<std::string>{"MODP_2048", "ECP_256"}));
    EXPECT_EQ(set.expiry_time, 28800u);
    EXPECT_EQ(set.expiry_qm, 100u);
    EXPECT_EQ(set.cipher[1], k_smc->keyman.transforms[0].cipher[1]) << "one entry per name, type and level";
    EXPECT_EQ(set.cipher[0]->type, ALG_CIPHER);
    EXPECT_EQ(set.cipher[0]->level, ALG_USER);

    // Authentications, identities and certificate patterns.
    ASSERT_EQ(pk.auth_mm.size(), 2u);
    // Index 0 is the signature method and index 1 the preshared key, in the order the policy lists
    // them.
    const auth_ike_t& sig = pk.auth_mm[0];
    EXPECT_EQ(sig.name, "auth_sig");
    EXPECT_EQ(sig.key_alg, 1u);
    EXPECT_EQ(sig.send_cert, auth_ike_t::CHAIN) << "cert_exchange after send_cert overwrites it";
    EXPECT_EQ(sig.send_request, auth_ike_t::ALWAYS) << "no_cert_request FALSE leaves it";
    EXPECT_TRUE(sig.no_map_id_remote);
    EXPECT_FALSE(sig.no_map_id_local);
    ASSERT_EQ(sig.id_local.size(), 1u);
    EXPECT_EQ(sig.id_local[0].kind, ipsecid_t::NAME_HOST);
    EXPECT_EQ(sig.id_local[0].value, "gw.example");
    std::vector<uint32_t> kinds;
    for (const ipsecid_t& id : sig.id_remote) kinds.push_back(id.kind);
    EXPECT_EQ(kinds, (std::vector<uint32_t>{0, 0, 0, 1, 3, 4})) << "identities in the order written";
    // An address identity holds four bytes with the first octet in front: C6 33 64 07 is
    // 198.51.100.7.
    EXPECT_EQ(sig.id_remote[0].value, std::string("\xC6\x33\x64\x07", 4));
    EXPECT_EQ(sig.id_remote[4].text, normalised("C=RU, O=Example, CN=branch"));
    std::string der;
    ASSERT_TRUE(printable_to_asn_dn("C=RU, O=Example, CN=branch", der, OID_MAP_HANDLE_DEFAULT_FILE));
    // A DN identity is kept twice, as normalised text and in the binary form that
    // printable_to_asn_dn yields, and the two have to describe the same name.
    EXPECT_EQ(sig.id_remote[4].value, der);
    // The same digits in two forms: upper-case text, and the two bytes they decode to.
    EXPECT_EQ(sig.id_remote[5].text, "0A1B");
    EXPECT_EQ(sig.id_remote[5].value, std::string("\x0A\x1B", 2));
    ASSERT_EQ(sig.cert_local.size(), 2u);
    EXPECT_EQ(sig.cert_local[0].cert_sn, "0A1B");
    EXPECT_EQ(sig.cert_local[0].key_alg, 1u);
    // 32 digits make the 16 bytes of an MD5 value and 40 digits the 20 bytes of a SHA-1 value;
    // other lengths are refused.
    EXPECT_EQ(sig.cert_local[1].cert_md5, "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(sig.cert_local[1].cert_sha1, "00112233445566778899AABBCCDDEEFF00112233");
    EXPECT_EQ(sig.cert_local[1].subject, normalised("C=RU, O=Example, CN=gw.example"));
    EXPECT_TRUE(sig.cert_local[1].subject_exact);
    EXPECT_EQ(sig.cert_remote[0].issuer, normalised("C=RU, O=Example, CN=Root CA"));
    const auth_ike_t& psk = pk.auth_mm[1];
    EXPECT_EQ(psk.secret, "psk_branch");
    EXPECT_EQ(psk.send_cert, auth_ike_t::NEVER);
    EXPECT_EQ(psk.send_request, auth_ike_t::NEVER);
    ASSERT_EQ(psk.id_remote.size(), 1u) << "USER_SPECIFIC_DATA ends the occurrence";
    EXPECT_TRUE(psk.id_remote[0].any);
    // An identity that matches anything has no value of its own; the flag alone tells it apart
    // from an empty one.
    EXPECT_EQ(psk.id_remote[0].value, "");
    EXPECT_EQ(auth_type_str_(psk), std::string("auth_ike_key"));
    EXPECT_EQ(auth_type_str_(sig), std::string("auth_ike_sign_rsa"));
    ASSERT_EQ(pk.auth_am.size(), 1u);
    EXPECT_EQ(pk.auth_am[0].key_alg, 271u);
    EXPECT_EQ(pk.auth_am[0].send_cert, auth_ike_t::AUTO);
    EXPECT_EQ(pk.auth_am[0].send_request, auth_ike_t::AUTO);
    EXPECT_EQ(pk.auth_am[0].cert_trust[0].key_alg, 0u);

    // IPsec rules: tunnels (shuffled once), bundles in the order AH, ESP, IPcomp, pool.
    ASSERT_EQ(r_main->tunnels.size(), 3u);
    // The shuffle makes the tunnels' order unpredictable, so the remote addresses are sorted first
    // and compared as a set.
    std::vector<uint32_t> remotes;
    for (const tunnel_t& t : r_main->tunnels) remotes.push_back(t.remote.address);
    std::sort(remotes.begin(), remotes.end());
    EXPECT_EQ(remotes, (std::vector<uint32_t>{0xC6336407, 0xC6336408, 0xC6336409})) << "a permutation";
    // For the same reason a tunnel is recognised by its remote address and not by its index.
    for (const tunnel_t& t : r_main->tunnels) {
        if (t.remote.address == 0xC6336407) {
            EXPECT_EQ(t.local.address, 0xC0000201u);
            EXPECT_TRUE(t.tos_copy);
            EXPECT_EQ(t.df_bit, tunnel_t::SET);
        } else if (t.remote.address == 0xC6336408) {
            // A number given for tos replaces copying: the flag is cleared and 16 is used.
            EXPECT_FALSE(t.tos_copy);
            EXPECT_EQ(t.tos, 16);
        } else {
            EXPECT_TRUE(t.tos_copy);
            EXPECT_EQ(t.df_bit, tunnel_t::COPY);
        }
    }
    EXPECT_EQ(r_main->transport, rule_ipsec_t::ALLOWED);
    EXPECT_EQ(r_main->replay_window, 64u);
    EXPECT_EQ(r_backup->replay_window, 128u);
    // NONE is a valid group for an IPsec rule, whereas the cipher of params_ike refuses it with
    // error 423.
    EXPECT_EQ(names_of_algs(r_main->group), (std::vector<std::string>{"MODP_2048", "NONE"}));
    ASSERT_EQ(r_main->bundles.size(), 2u);
    const rule_ipsec_t::cfg_bundle_t& b1 = *r_main->bundles[0];
    EXPECT_EQ(b1.esp_name, "esp_main");
    ASSERT_EQ(b1.esp.size(), 1u);
    EXPECT_EQ(names_of_algs(b1.esp[0].cipher), (std::vector<std::string>{"AES-CBC-K256", "AES-CBC-K128"}));
    // Algorithms for ESP are looked up at kernel level and those for IKE at user level, so the
    // same name leads to two different entries of the store.
    EXPECT_EQ(b1.esp[0].cipher[0]->level, ALG_KERNEL);
    EXPECT_NE(b1.esp[0].cipher[1], set.cipher[1]) << "kernel and user entries differ";
    EXPECT_EQ(b1.esp[0].expiry_time, 3600u);
    EXPECT_EQ(b1.esp[0].expiry_traffic, 1000000u);
    EXPECT_EQ(b1.esp_log_level.level, 2);
    EXPECT_TRUE(b1.esp_multicore);
    // A part missing from a bundle is an empty list, not a null pointer.
    EXPECT_TRUE(b1.ah.empty());
    const rule_ipsec_t::cfg_bundle_t& b2 = *r_main->bundles[1];
    EXPECT_EQ(b2.ah_name, "ah_only");
    EXPECT_EQ(b2.ah.size(), 1u);
    EXPECT_EQ(b2.ah[0].expiry_time, 28800u);
    EXPECT_EQ(b2.esp.size(), 1u);
    EXPECT_EQ(names_of_algs(b2.esp[0].integrity), std::vector<std::string>{"NONE"});
    EXPECT_EQ(b2.ipcomp.size(), 1u);
    ASSERT_EQ(r_main->cfg_pool.ip.size(), 1u);
    EXPECT_EQ(r_main->cfg_pool.ip[0].last, 0x0A090032u);
    EXPECT_EQ(r_main->cfg_pool.dns, std::vector<uint32_t>{0x0A000035});

    // The Ethernet filter, numbered from 1 in every policy.
    ASSERT_EQ(policy->eth_filters().size(), 1u);
    const eth_filter_t& e = *policy->eth_filters()[0];
    EXPECT_EQ(e.id, 1u);
    EXPECT_EQ(std::vector<uint8_t>(e.eth_local.bytes, e.eth_local.bytes + 6),
              (std::vector<uint8_t>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    EXPECT_EQ(e.eth_peer.bytes[5], 0x5F);
    EXPECT_EQ(e.eth_type, 2048);
    // The fixture says ANY, which is stored as 4096, one above the highest VLAN number. Written as
    // a number, 4096 is refused by the range 0 to 4095.
    EXPECT_EQ(e.eth_vlan, 4096);
    EXPECT_EQ(e.encap.protocol, 97);
    // These are indexes into interfaces() too: 1 is eth1 and 3 is eth3.
    EXPECT_EQ(e.encap_interface, 1u);
    EXPECT_EQ(e.decap_interface, 3u);
}

// One change to the fixture each; the first error ends the parse, and it is
// the only one: warnings before it stay in the diagnostics.
TEST_F(Parse, EachChangeGivesItsFirstDiagnostic) {
    const std::string base = fixture();
    // The numeric cases sit just outside their range: 256 for tos, 11 for dpd_retries, 0 for
    // dpd_idle_time. Booleans accept FALSE and 1, but neither true in lower case nor 2. Removing
    // one bridge interface gives 421 and removing both gives 422, hence the nested change. An odd
    // digit count is 411 for sn and name_keyid, while cert_md5 reports its length with 412: 34
    // digits are 17 bytes, not 16.
    struct {
        const char* what;
        std::string text;
        log_msg_id id;
        std::string says;  // a part of the error's text
    } cases[] = {
        {"a filter before the header", changed(base, "header hdr (", "filter early ( )\nheader hdr ("), 428,
         "but section: filter early ( ... found"},
        {"a name already used", changed(base, "netip gw_ip (", "netobj gw_ip ( )\nnetip gw_ip ("), 394,
         "section with name 'gw_ip' already exist"},
        {"no keyman", changed(base, "    keyman = k_backup\n", ""), 393,
         "in section: rule_ipsec r_backup ( ... started at line: "},
        {"PASS after a rule", changed(base, "rules = (r_main), (r_backup)", "rules = (r_main), (PASS)"), 424,
         "wrong rule ipsec chain, in section: filter f_branch"},
        {"two rules in a chain", changed(base, "rules = (r_main), (r_backup)", "rules = (r_main, r_backup)"), 424,
         "wrong rule ipsec chain"},
        {"a rule named PASSx", changed(base, "    rules = (r_main)\n    schedule", "    rules = (PASSx)\n    schedule"),
         424, "in section: filter f_night"},
        {"ESP with transforms, then AH", changed(base, "bundles = (esp_main),", "bundles = (esp_main, ah_only),"), 425,
         "wrong IPsec bundle, it should be as follows: proto_ah, proto_esp, proto_ipcomp"},
        {"no decap_interface", changed(base, "    decap_interface = eth3\n", ""), 421,
         "in section: efilter e_bridge ( ..."},
        {"neither interface",
         changed(changed(base, "    decap_interface = eth3\n", ""), "    encap_interface = eth1\n", ""), 422,
         "required fields not found: encap_interface, decap_interface"},
        {"tos 256", changed(base, "tos = 16", "tos = 256"), 414, "expected integer value in the range [0..255]"},
        {"dpd_retries 11", changed(base, "dpd_retries = 10", "dpd_retries = 11"), 414, "in the range [1..10]"},
        {"dpd_idle_time 0", changed(base, "dpd_idle_time = 30", "dpd_idle_time = 0"), 414, "in the range [1..32767]"},
        {"eth_vlan 4096", changed(base, "eth_vlan = ANY", "eth_vlan = 4096"), 414, "in the range [0..4095]"},
        {"eth_type 65536", changed(base, "eth_type = 2048", "eth_type = 65536"), 414, "in the range [0..65535]"},
        {"dpd_retries 3, 4", changed(base, "dpd_retries = 10", "dpd_retries = 3, 4"), 399, "must be one value"},
        {"tunnel with two values",
         changed(base, "tunnel = tunnel ( remote = netip ( ip = 198.51.100.20 ) )", "tunnel = tunnel ( ), tunnel ( )"),
         399, "field: tunnel, in section: rule_ipsec r_backup"},
        {"cert_local in auth_ike_key",
         changed(base, "    secret = psk_branch", "    cert_local = cert_mine\n    secret = psk_branch"), 420,
         "field: cert_local, in section: auth_ike_key auth_psk"},
        {"a name_dn cert with cert_sn",
         changed(base, "name_dn = cert ( x509s_dn", "name_dn = cert ( cert_sn = \"01\" x509s_dn"), 420,
         "field: cert_sn, in section: cert  "},
        {"a quoted secret", changed(base, "secret = psk_branch", "secret = \"psk_branch\""), 405, "extref expected"},
        {"refuse_tcp = true", changed(base, "refuse_tcp = FALSE", "refuse_tcp = true"), 419, "expected boolean value"},
        {"no_dpd = 2", changed(base, "no_dpd = 1", "no_dpd = 2"), 419, "field: no_dpd"},
        {"params_ike cipher NONE", changed(base, "cipher = AES-CBC-K128 hash = SHA1", "cipher = NONE hash = SHA1"), 423,
         "'NONE' not allowed for this field"},
        {"odd sn", changed(base, "sn = \"0a1b2C\"", "sn = \"0a1b2\""), 411, "field: sn, in section: header hdr"},
        {"G in sn", changed(base, "sn = \"0a1b2C\"", "sn = \"0a1b2G\""), 411, "hex string expected"},
        {"odd name_keyid", changed(base, "name_keyid = \"0a1B\"", "name_keyid = \"0a1\""), 411, "field: name_keyid"},
        {"34-digit cert_md5",
         changed(base, "cert_md5 = \"00112233445566778899aabbccddeeff\"",
                 "cert_md5 = \"00112233445566778899aabbccddeeff00\""),
         412, "hex string with length 16 expected"},
        {"41-digit cert_sha1", changed(base, "aabbccddeeff00112233\"", "aabbccddeeff0011223344\""), 413,
         "hex string with length 20 expected"},
        {"replay_window 512", changed(base, "replay_window = 64", "replay_window = 512"), 403,
         "unknown enumeration: 512, avaliable values: DISABLED, 32, 64, 128, 256"},
        {"another peer_type", changed(base, "peer_type = MARLOWTRADE", "peer_type = PARTNER"), 403,
         "unknown enumeration: PARTNER, avaliable values: GENERIC, MARLOWTRADE"},
        {"firewall without <",
         changed(base, "firewall = stateful <mode=\"strict\", timeout=30>", "firewall = stateful"), 407,
         "fw args expected"},
        {"an unknown header field without a value",
         changed(base, "comment = \"a field of another version\"", "comment ="), 404, "field: comment"},
        {"a DN that does not normalise", changed(base, "CN=branch\"", "CN=branch, junk\""), 426,
         "wrong X509 DN format"},
        {"a bundle that is no chain", changed(base, "bundles = (esp_main),", "bundles = esp_main,"), 400,
         "value must be a list of chains"},
        {"a params_esp for AH", changed(base, "params_ah ( integrity", "params_esp ( integrity"), 396,
         "unexpected section type: params_esp"},
        {"a schedule that is no schedule", changed(base, "schedule = sch_night", "schedule = net_hq"), 396,
         "unexpected section type: netobj net_hq"},
    };
    pt::PolicyLog log;
    for (const auto& c : cases) {
        std::string diagnostics;
        EXPECT_EQ(parse(c.text, &diagnostics), nullptr) << c.what;
        std::vector<log_msg_id> errors;
        // take() also clears the log for the next case. Warnings are left out, because the fixture
        // gives some of its own before the error.
        for (const pt::logged_t& l : log.take())
            if (l.severity == LOG_SEV_ERROR) errors.push_back(l.id);
        // Comparing the whole list catches a wrong id as well as a second error after the first.
        EXPECT_EQ(errors, std::vector<log_msg_id>{c.id}) << c.what;
        EXPECT_NE(diagnostics.find(c.says), std::string::npos) << c.what << ": " << diagnostics;
    }
    // Two proto_esp in one bundle are accepted when the first has no transforms.
    EXPECT_NE(parse(changed(base, "bundles = (esp_main),", "bundles = (proto_esp ( log_level = DETAILS ), esp_main),")),
              nullptr);
}

TEST_F(Parse, WarningsLetTheParseGoOn) {
    const std::string base = fixture();
    pt::PolicyLog log;
    // auth_sig and cert_mine stand in ike_common, which two rules name: a value
    // section is read again at every reference, and warns each time. The
    // fixture's any-identity authentication is shadowed by auth_psk's any
    // IPv4 address (434) in every case.
    struct {
        std::string text;
        // The exact warnings in order. A change in auth_sig or cert_mine warns twice, one in the
        // header once, since the header is read a single time. 434 comes last even where 402 stems
        // from the header, so shadowing is checked after everything has been read.
        std::vector<log_msg_id> ids;
    } cases[] = {
        {changed(base, "cert_exchange = CHAIN", "cert_exchange = ALWAYS_BY_CHAIN"), {402, 402, 434}},
        {changed(base, "log_system = DETAILS", "log_system = ERRORS"), {402, 434}},
        {changed(base, "snmp_traps = ADMIN_LOGOFF, LSP_LOADED", "snmp_traps = ADMIN_LOGOFF, LSP_LOADED, USER_LOGOFF"),
         {402, 434}},
        {base + "netobj unused ( ip = 10.0.0.1 )\n", {429, 434}},
        {base + "header second ( title = \"x\" )\n", {429, 434}},
        {changed(base, "x509s_dn = \"C=RU, O=Example, CN=gw.example\"",
                 "x509s_dn = \"CN=gw.example, O=Example, C=RU\""),
         {427, 427, 434}},
    };
    // Keeps the policies beyond the loop, as the checks at the end refer to them by case index.
    std::vector<std::unique_ptr<lsp_t>> parsed;
    for (const auto& c : cases) {
        std::string diagnostics;
        parsed.push_back(parse(c.text, &diagnostics));
        ASSERT_NE(parsed.back(), nullptr) << diagnostics;
        // The prefix has 7 characters; comparing just these tests how the text begins.
        EXPECT_EQ(diagnostics.compare(0, 7, "#warn: "), 0);
        std::vector<log_msg_id> warnings;
        for (const pt::logged_t& l : log.take())
            if (l.severity == LOG_SEV_WARN) warnings.push_back(l.id);
        EXPECT_EQ(warnings, c.ids) << diagnostics;
    }
    // The old value is not dropped but mapped: ALWAYS_BY_CHAIN acts as CHAIN, and in the next line
    // ERRORS becomes level 1.
    EXPECT_EQ(named(parsed[0]->isakmp_rules(), "k_main")->keyman.auth_mm[0].send_cert, auth_ike_t::CHAIN);
    EXPECT_EQ(parsed[1]->header().log_system.level, 1);
    // USER_LOGOFF is warned about and still takes a place in the list as 65535: eleven ids from
    // the fixture and this one make 12.
    EXPECT_EQ(parsed[2]->header().snmp_traps.back(), 65535);
    EXPECT_EQ(parsed[2]->header().snmp_traps.size(), 12u);
    EXPECT_EQ(parsed[4]->header().title, "Fixture policy") << "only the first header is read";
}

// The messages of this part's section types, whole texts composed from the
// catalogue rows.
TEST_F(Parse, DiagnosticsOfRulesFiltersAndTheTopLevel) {
    using pt::error_at;
    using pt::kBreak;
    // "1:N" for the position just after the first occurrence of `marker`.
    const auto after = [](const std::string& text, const std::string& marker) {
        // find() counts from 0 and columns from 1. In `encap` the marker `eth0 )` starts at offset
        // 43 and has 6 characters: 43 + 6 + 1 = 50, one past the closing bracket in column 49. The
        // texts have no line breaks, so the line is 1 throughout.
        return "1:" + std::to_string(text.find(marker) + marker.size() + 1);
    };
    const std::string chain = "header h ( ) filter f ( rules = (PASS), (PASS) )";
    // The faulty sections hang on a filter's rules or on the header's smc, because sections are
    // read through references. One that nothing names earns just the unused section warning, as
    // netobj n does further down.
    const std::string keyman = "header h ( ) filter f ( rules = (r) ) rule_ipsec r ( )";
    const std::string bundle =
        "header h ( ) filter f ( rules = (r) ) rule_ipsec r ( keyman = k bundles = (proto_esp ( transforms = "
        "params_esp ( ) ), proto_ah ( )) ) rule_isakmp k ( )";
    const std::string none =
        "header h ( smc = k ) rule_isakmp k ( keyman = proto_ike ( transforms = params_ike ( "
        "cipher = NONE ) ) )";
    const std::string dn =
        "header h ( smc = k ) rule_isakmp k ( keyman = proto_ike ( auth_mm = auth_ike_sign ( "
        "cert_trust = cert ( x509s_dn = \"junk\" ) ) ) )";
    // Three digits are odd as well as too few; for this field the length is what gets reported.
    const std::string md5 =
        "header h ( smc = k ) rule_isakmp k ( keyman = proto_ike ( auth_mm = auth_ike_sign ( "
        "cert_trust = cert ( cert_md5 = \"001\" ) ) ) )";
    const std::string encap = "header h ( ) efilter e ( encap_interface = eth0 )";
    const std::string fwname = "header h ( ) filter f ( firewall = <x> )";
    const std::string fwargs = "header h ( ) filter f ( firewall = fw <a )";
    // Positions vary with the kind of error. 1:53 and 1:24 lie just after a section's opening
    // bracket, since a missing keyman and a wrong chain are reported by where the section starts.
    // 1:33 and 1:36 are the columns of the offending `r` and `<` themselves. The missing
    // decap_interface is noticed at the section's end and gives the position after its closing
    // bracket.
    struct {
        std::string text;
        std::string diagnostics;
    } cases[] = {
        {"filter f ( ) header h ( )",
         "Local Policy parse error: section 'header' must be the first and single, but section: filter f ( ... found"},
        {keyman, std::string("Local Policy parse error in section: rule_ipsec r ( ... started at line: 1:53 ") +
                     kBreak + " required field 'keyman' is missing"},
        {"header h ( ) filter f ( rules = r )",
         error_at("1:33", "rules", "filter", "f") + " value must be a list of chains: (v11,v12,...),(v21,v22,...),..."},
        {fwname, error_at("1:36", "firewall", "filter", "f") + " fw name expected"},
        {fwargs, error_at(after(fwargs, "<a )"), "firewall", "filter", "f") + " fw args expected"},
        {md5, error_at(after(md5, "\"001\""), "cert_md5", "cert", "") + " hex string with length 16 expected"},
        {encap, std::string("Local Policy parse error at line: ") + after(encap, "eth0 )") +
                    ", in section: efilter e ( ..." + kBreak + " required field not found: decap_interface"},
        {none, error_at(after(none, "NONE"), "cipher", "params_ike", "") + " 'NONE' not allowed for this field"},
        {chain, "Local Policy parse error: wrong rule ipsec chain, in section: filter f ( ... started at: 1:24"},
        {bundle, error_at(after(bundle, "proto_ah"), "bundles", "rule_ipsec", "r") +
                     " wrong IPsec bundle, it should be as follows: proto_ah, proto_esp, proto_ipcomp"},
        {dn, error_at(after(dn, "\"junk\""), "x509s_dn", "cert", "") + " wrong X509 DN format"},
    };
    for (const auto& c : cases) {
        std::string diagnostics;
        EXPECT_EQ(parse(c.text, &diagnostics), nullptr) << c.text;
        // Whole texts are compared here, so a change of wording, position or line break shows up;
        // the table of fixture changes looks for a part only.
        EXPECT_EQ(diagnostics, c.diagnostics) << c.text;
    }

    // A time of `22:00-` has no end and is closed at 10:00, so this short text yields the unused
    // section warning, the inactive filter and the reload time together. The #warn: prefix stands
    // once, in front of the first.
    const std::string schedule = "header h ( ) filter f ( schedule = schedule ( time = 22:00- ) ) netobj n ( )";
    std::string diagnostics;
    ASSERT_NE(parse(schedule, &diagnostics), nullptr);
    EXPECT_EQ(diagnostics, "#warn: Local Policy parse warning at line: " + after(schedule, "netobj n (") + " " +
                               kBreak +
                               " unused section: netobj n ( ...\n"
                               "Some filters from Local Policy not active now: f\n"
                               "Local Policy will be reloaded on schedule: 2024.03.04 22:00:00");
    // The name can be normalised, so the suspicious order is merely a warning; `junk` above has no
    // normal form and is an error.
    const std::string reversed =
        "header h ( smc = k ) rule_isakmp k ( keyman = proto_ike ( auth_mm = auth_ike_sign ( "
        "cert_trust = cert ( x509s_dn = \"CN=a, C=RU\" ) ) ) )";
    // Emptied so that the comparison sees the messages of this parse alone.
    diagnostics.clear();
    ASSERT_NE(parse(reversed, &diagnostics), nullptr);
    EXPECT_EQ(diagnostics, "#warn: " + pt::warning_at(after(reversed, "\"CN=a, C=RU\""), "x509s_dn", "cert", "") +
                               " X509 DN potentially in reverse order (CN before C): " + normalised("CN=a, C=RU"));
}

// A start date past what the calendar code holds: the filter is inactive
// and the policy is read again at the change time's top, never at a time
// already passed (which would activate it again at once, over and over).
TEST_F(Parse, AScheduleYearPastTheCalendarIsReadAgainAtTheFieldsTop) {
    // 2147483648 is one more than a signed 32-bit number holds and 4294967295 is the largest
    // unsigned one, so a conversion that wraps would give a negative year or -1.
    for (const char* year : {"2147483648", "3000000000", "4294967295"}) {
        SCOPED_TRACE(year);
        const std::string text = std::string("header h ( ) filter f_later ( schedule = schedule ( start_date = ") +
                                 year + ".01.01 ) ) filter f_now ( )";
        std::string diagnostics;
        std::unique_ptr<lsp_t> policy = parse(text, &diagnostics);
        ASSERT_NE(policy, nullptr) << diagnostics;
        // INT32_MAX seconds after the epoch is 2038.01.19 03:14:07 UTC, the time shown in the
        // message below.
        EXPECT_EQ(policy->changetime(), INT32_MAX);
        EXPECT_EQ(diagnostics,
                  "#warn: Some filters from Local Policy not active now: f_later\n"
                  "Local Policy will be reloaded on schedule: 2038.01.19 03:14:07");
    }
}

TEST_F(Parse, TheTopLevel) {
    pt::PolicyLog log;
    // No section at all: an empty policy, not a failure.
    for (const char* empty : {"", "# only a comment\n\n# and another", "  /* a block */  "}) {
        std::string diagnostics;
        std::unique_ptr<lsp_t> policy = parse(empty, &diagnostics);
        ASSERT_NE(policy, nullptr) << empty;
        EXPECT_TRUE(policy->filters().empty());
        EXPECT_EQ(policy->header().title, "");
        // The rule that a header comes first applies once there is a section; a text of comments
        // or nothing does not even warn.
        EXPECT_EQ(diagnostics, "");
    }
    // The header is read after the filters: a filter's error comes first.
    std::string diagnostics;
    // Both sections are wrong, title being a number and peer too. Finding the filter but no trace
    // of the header proves the reading order, although the header stands first in the text.
    EXPECT_EQ(parse("header h ( title = 5 ) filter f ( peer = 7 )", &diagnostics), nullptr);
    EXPECT_NE(diagnostics.find("in section: filter f"), std::string::npos) << diagnostics;
    EXPECT_EQ(diagnostics.find("header h"), std::string::npos) << diagnostics;
}

TEST_F(Parse, TextsInWindows1251UnlessTheyNameAnother) {
    // The expected text comes from iconv, a converter independent of the parser; without the
    // program the test cannot judge the result.
    KT_REQUIRE_PROGRAM("iconv");
    const std::string title = "\xCF\xEE\xEB\xE8\xF2\xE8\xEA\xE0";  // "Политика" in Windows-1251
    const std::string dir = kt::makeTempDir("title");
    kt::writeFile(dir + "/t", title);
    const kt::CommandResult utf8 = kt::run({"iconv", "-f", "CP1251", "-t", "UTF-8", dir + "/t"});
    ASSERT_EQ(utf8.status, 0);
    const std::string body = "header h ( title = \"" + title + "\" )";
    // A first line that names no encoding leaves the default, Windows-1251, so the title is
    // converted.
    std::unique_ptr<lsp_t> converted = parse("# no encoding named\n" + body);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->header().title, utf8.output);
    std::unique_ptr<lsp_t> kept = parse("# encoding: UTF-8\n" + body);
    ASSERT_NE(kept, nullptr);
    // The bytes are not valid UTF-8, yet they come through unchanged: text declared as UTF-8 is
    // neither converted nor refused.
    EXPECT_EQ(kept->header().title, title);
    pt::PolicyLog log;
    std::unique_ptr<lsp_t> crlf = parse("# encoding: Windows-1251\r\n" + body);
    ASSERT_NE(crlf, nullptr);
    EXPECT_EQ(crlf->header().title, title) << "the name keeps its CR: no known code page, UTF-8";
    const auto texts = pt::texts_of(log.take(), 387);
    ASSERT_EQ(texts.size(), 1u);
    // Only the start is compared; the carriage return and whatever follows it in the message are
    // left open.
    EXPECT_EQ(texts[0].find("LP\tLocal Policy encoding: UTF-8 (Windows-1251"), 0u) << texts[0];
}

// A failed parse changes nothing active; the ids it consumed are skipped.
TEST_F(Parse, AFailedParseLeavesTheActivePolicy) {
    std::unique_ptr<lsp_t> good = parse(fixture());
    ASSERT_NE(good, nullptr);
    // Both ids are noted before swap(), as `good` is empty once it has released the policy.
    const uint32_t last_filter = good->filters().back()->id;
    const uint32_t first_rule = good->isakmp_rules().front()->id;
    // Hands ownership over: from here the policy is the active one and is no longer freed by this
    // test's pointer.
    LPCFG::swap(good.release(), nullptr, nullptr);

    // A warning while the first filter is read, the error in the last one.
    std::string diagnostics;
    // The first change causes a mere warning in an early filter, the second breaks f_twice, the
    // last one. The parse therefore fails with a warning already collected.
    const std::string bad = changed(changed(fixture(), "log_level = EVENTS", "log_level = ERRORS"),
                                    "rules = (r_main), (r_main)", "rules = (r_main), (PASS)");
    EXPECT_EQ(parse(bad, &diagnostics), nullptr);
    EXPECT_EQ(diagnostics.compare(0, 7, "#warn: "), 0) << "the warnings first";
    EXPECT_NE(diagnostics.find("deprecated enumeration: ERRORS\nLocal Policy parse error: wrong rule ipsec chain"),
              std::string::npos)
        << "then the error: " << diagnostics;
    {
        // Held while the active policy is looked up and its names are read, and released before
        // the next parse.
        LPCFG_read_lock lock;
        EXPECT_EQ(lp_cfg_get_rule_isakmp_by_id(first_rule)->name, "k_main");
        EXPECT_EQ(lp_cfg_get_filter_by_id(last_filter)->name, "f_twice");
    }
    std::unique_ptr<lsp_t> next = parse(fixture());
    ASSERT_NE(next, nullptr);
    // The failed parse's objects were never seen: the next policy continues
    // the active numbering, as if the failed parse had not run.
    EXPECT_EQ(next->filters().front()->id, last_filter + 1);
    // Removes the active policy, which is process-wide and would otherwise remain for the tests
    // that follow.
    LPCFG::clearall(0);
}

TEST_F(Parse, ReadingAPolicyFile) {
    const std::string dir = kt::makeTempDir("read");
    // The length is explicit because of the zero byte: 12 characters, CR, LF, 00 and FF make 16,
    // while a plain literal would end after 14.
    kt::writeFile(dir + "/policy", std::string("header h ( )\r\n\x00\xFF", 16));
    // Filled beforehand to show that reading replaces the string and does not append to it.
    std::string text = "stale";
    EXPECT_TRUE(LPCFG::read((dir + "/policy").c_str(), nullptr, text));
    EXPECT_EQ(text, std::string("header h ( )\r\n\x00\xFF", 16)) << "bytes as they are";
    kt::writeFile(dir + "/empty", "");
    // An empty file counts as a failed read, although an empty text given to the parser makes a
    // valid empty policy.
    EXPECT_FALSE(LPCFG::read((dir + "/empty").c_str(), nullptr, text));
    EXPECT_FALSE(LPCFG::read((dir + "/missing").c_str(), nullptr, text));
    EXPECT_FALSE(LPCFG::read(dir.c_str(), nullptr, text)) << "a directory reads nothing";
}

// One process-wide reader: a second parse waits until the first is done.
TEST_F(Parse, ASecondParseWaits) {
    // The test takes the parser's own mutex to stand in for a running parse. The guard sits in a
    // pointer so that it can be released in the middle of the test.
    std::unique_ptr<std::lock_guard<std::mutex>> running(new std::lock_guard<std::mutex>(lp_cfg_parse_lock()));
    lsp_t* result = nullptr;
    // The call writes `result` from another thread, so it must not be read before join().
    kt::BackgroundCall second([&] { result = LPCFG::parse(fixture(), nullptr, nullptr); });
    EXPECT_TRUE(second.waitsOnLock());
    // This has to come before join(): with the mutex still held, the second parse could not finish
    // and the test would hang.
    running.reset();
    second.join();
    ASSERT_NE(result, nullptr);
    // This entry point is given no time, so the filter count depends on the hour the test runs; a
    // lower bound holds by day and by night.
    EXPECT_GE(result->filters().size(), 4u) << "f_night is active only at night";
    // No unique_ptr holds this policy, so the test gives up its reference itself.
    result->release();
}
