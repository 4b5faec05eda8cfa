// The management-protocol rule pair built from policy_server_algs.xml in the
// test's system configuration directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kt/support.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_pmp_rule.h"
#include "policy_log.h"
#include "prodinfo.h"

using namespace LPCFG;

namespace {

// The name is joined straight onto the directory, so systemEtcDir() has to end with a slash.
std::string algs_path() { return std::string(systemEtcDir()) + "policy_server_algs.xml"; }

// Writes the file; well-formed texts are checked by xmllint when it is there,
// so a fixture that is meant to be valid XML really is.
void write_algs(const std::string& text, bool well_formed = true) {
    // With -p the call succeeds whether or not the directory is there, so tests may write the file
    // repeatedly.
    kt::run({"mkdir", "-p", systemEtcDir()});
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // xmllint or pmp_rule_create opens the file. Opening it also truncates what an earlier test
    // left.
    std::ofstream(algs_path(), std::ios::binary) << text;
    if (well_formed && kt::haveProgram("xmllint")) {
        EXPECT_EQ(kt::run({"xmllint", "--noout", algs_path()}).status, 0) << text;
    }
}

// The secret makes this a preshared-key method. ALWAYS is set on purpose against the NEVER that
// the first test expects, which shows that the published copy does not simply take over this
// field.
auth_ike_t psk() {
    auth_ike_t a;
    a.name = "a_psk";
    a.secret = "key1";
    a.send_cert = auth_ike_t::ALWAYS;
    return a;
}

// No secret and a key algorithm of 1 select the RSA signature method. The send options stay at
// their defaults, so CHAIN and NEVER in the published rule can only come from the file.
auth_ike_t rsa() {
    auth_ike_t a;
    a.name = "a_rsa";
    a.key_alg = 1;
    return a;
}

// Addresses are numbers with the first octet on top: 0xC6336401 is 198.51.100.1. The order of the
// list is kept, and the tests rely on it when they index the tunnels.
std::vector<netpeer_t> peers(std::initializer_list<uint32_t> addresses) {
    std::vector<netpeer_t> out;
    for (uint32_t a : addresses) {
        netpeer_t p;
        p.address = a;
        p.port = 500;
        out.push_back(p);
    }
    return out;
}

// Valid XML with deliberately bad values. 12a is no number and MAYBE no known word, so both fall
// back with a message. The first ike names two methods, the second has a misspelt one and is
// dropped, and the third has no auth and so applies to either method. The blank before GOSTR3411
// has to be trimmed.
const char* const kGood = R"(<?xml version="1.0" encoding="UTF-8"?>
<policy_server_algs Hash="00">
  <expiry_time>12a</expiry_time>
  <send_cert>CHAIN</send_cert>
  <send_request>NEVER</send_request>
  <crl_processing>MAYBE</crl_processing>
  <ike auth="auth_ike_sign_rsa, auth_ike_key" cipher="AES-CBC-K256, AES-CBC-K128" hash="SHA1" group="MODP_2048"/>
  <ike auth="auth_ike_keyx" cipher="AES-CBC-K128" hash="SHA1" group="MODP_1024"/>
  <ike cipher="GOST28147-CFB" hash=" GOSTR3411" group="ECP_256,MODP_1024"/>
</policy_server_algs>
)";

struct PmpRules : ::testing::Test {
    // The published pair is process-wide and would otherwise be seen by the next test. This also
    // runs after a failed ASSERT has left the body early, and by then the body's read lock is
    // gone.
    void TearDown() override { pmp_rule_delete(); }
};

}  // namespace

TEST_F(PmpRules, ThePairFromTheFile) {
    write_algs(kGood);
    pt::PolicyLog log;
    // The third argument chooses the exchange: true puts the authentication into auth_mm, false,
    // as in the next test, into auth_am. The log level 2 is found again in keyman.log_level below.
    ASSERT_EQ(pmp_rule_create(peers({0xC6336401u, 0xC6336402u, 0xC6336403u}), psk(), true, __log_level{2}, nullptr),
              IPSEC_RULE_ID_PMP);
    // Taken once and kept, because take() empties the collector and two message ids are looked up
    // in the same batch.
    const std::vector<pt::logged_t> logged = log.take();
    // The messages follow the reader's order and not the file's: crl_processing is reported before
    // expiry_time although it stands after it in the text.
    EXPECT_EQ(pt::texts_of(logged, 534),
              (std::vector<std::string>{
                  "LP\tpolicy_server_algs.xml loading error: invalid value for crl_processing, must be "
                  "DISABLE|ENABLE. CRL processing will be disabled for PMP",
                  "LP\tpolicy_server_algs.xml loading error: invalid expiry_time value, default(28800 sec.) will be "
                  "used",
                  "LP\tpolicy_server_algs.xml loading error: invalid value for <ike>, auth attr malformed"}));
    EXPECT_EQ(pt::texts_of(logged, 545).size(), 1u) << "no plug-in resolves the names here";

    // k and r point into the published pair, so the lock is held until the end of the test, past
    // their last use.
    LPCFG_read_lock lock;
    // Found by id with an empty policy store; a policy object's own lookup does not map it.
    const rule_isakmp_t* k = lp_cfg_get_rule_isakmp_by_id(IKE_RULE_ID(0xFFFFFFFFu));
    const rule_ipsec_t* r = lp_cfg_get_rule_ipsec_by_id(IPSEC_RULE_ID_PMP);
    ASSERT_NE(k, nullptr);
    ASSERT_NE(r, nullptr);
    lsp_t empty;
    EXPECT_EQ(empty.rule_isakmp_by_id(IKE_RULE_ID_PMP), nullptr);

    EXPECT_EQ(k->name, "pmp_isakmp_rule");
    EXPECT_EQ(k->usage_flags, rule_isakmp_t::FROM_PMP);
    EXPECT_EQ(k->remote.size(), 3u);
    EXPECT_EQ(k->keyman.name, "proto_ike_pmp");
    EXPECT_EQ(k->keyman.log_level.level, 2);
    // Compares addresses: the key rule must point at this very IPsec rule. The cast is needed
    // because the lookup returns a const pointer while the list holds plain ones.
    EXPECT_EQ(k->bound_ipsec_rules, std::vector<rule_ipsec_t*>{const_cast<rule_ipsec_t*>(r)});
    ASSERT_EQ(k->keyman.auth_mm.size(), 1u);
    EXPECT_TRUE(k->keyman.auth_am.empty());
    const auth_ike_t& a = k->keyman.auth_mm[0];
    // The name is pmp_ followed by the method's type; the caller's own name, a_psk, is not used.
    EXPECT_EQ(a.name, "pmp_auth_ike_key");
    EXPECT_EQ(a.secret, "key1");
    EXPECT_EQ(a.send_cert, auth_ike_t::NEVER) << "a preshared key never sends certificates";
    EXPECT_EQ(a.send_request, auth_ike_t::NEVER);

    // The first and third "ike" apply, the second is malformed.
    ASSERT_EQ(k->keyman.transforms.size(), 2u);
    const params_ike_t& t0 = k->keyman.transforms[0];
    // This is the default of 28800 seconds, since 12a was refused as a whole and not read as 12.
    EXPECT_EQ(t0.expiry_time, 28800u);
    EXPECT_EQ(t0.expiry_traffic, 0u);
    ASSERT_EQ(t0.cipher.size(), 2u);
    EXPECT_EQ(t0.cipher[1]->name, "AES-CBC-K128");
    EXPECT_EQ(t0.cipher[1]->type, ALG_CIPHER);
    EXPECT_EQ(t0.group[0]->type, ALG_GENKEY);
    const params_ike_t& t1 = k->keyman.transforms[1];
    EXPECT_EQ(t1.hash[0]->name, "GOSTR3411");
    EXPECT_EQ(t1.group.size(), 2u);
    // The first ike brings two ciphers, a hash and a group, the third a cipher, a hash and two
    // groups: 4 + 4 = 8. The dropped second one adds nothing.
    EXPECT_EQ(lp_cfg_pmp_get_algs()->size(), 8u);

    EXPECT_EQ(r->name, "pmp_ipsec_rule");
    EXPECT_TRUE(r->from_pmp);
    EXPECT_EQ(r->keyman, k);
    EXPECT_TRUE(r->bundles.empty());
    // One tunnel for each peer and in the same order, so index 2 is the third address. No local
    // address was given, which leaves it 0.
    ASSERT_EQ(r->tunnels.size(), 3u);
    EXPECT_EQ(r->tunnels[2].remote.address, 0xC6336403u);
    EXPECT_EQ(r->tunnels[2].local.address, 0u);
}

TEST_F(PmpRules, SignaturesTakeTheFilesSendOptionsInAggressiveMode) {
    write_algs(kGood);
    ASSERT_EQ(pmp_rule_create(peers({0xC6336401u}), rsa(), false, __log_level{-1}, nullptr), IPSEC_RULE_ID_PMP);
    {
        // The inner block gives the read lock back before pmp_rule_set_tunnel changes the pair.
        LPCFG_read_lock lock;
        const rule_isakmp_t* k = lp_cfg_pmp_get_rule_isakmp();
        ASSERT_NE(k, nullptr);
        EXPECT_TRUE(k->keyman.auth_mm.empty());
        ASSERT_EQ(k->keyman.auth_am.size(), 1u);
        const auth_ike_t& a = k->keyman.auth_am[0];
        EXPECT_EQ(a.name, "pmp_auth_ike_sign_rsa");
        // The caller's key_alg of 1 selects the method but is not carried over into the published
        // authentication.
        EXPECT_EQ(a.key_alg, 0u);
        EXPECT_EQ(a.send_cert, auth_ike_t::CHAIN);
        EXPECT_EQ(a.send_request, auth_ike_t::NEVER);
        // Both remaining ike elements apply again: the first lists auth_ike_sign_rsa, the third
        // names no method.
        EXPECT_EQ(k->keyman.transforms.size(), 2u);
    }
    // One server then: one peer and one tunnel.
    pmp_rule_set_tunnel(IPSEC_RULE_ID_INVALID, 0x0A000009u, 4500);
    LPCFG_read_lock lock;
    // Looked up afresh, since the pointer from the block above was read under a lock released
    // before the change.
    const rule_isakmp_t* k = lp_cfg_pmp_get_rule_isakmp();
    ASSERT_EQ(k->remote.size(), 1u);
    EXPECT_EQ(k->remote[0].address, 0x0A000009u);
    EXPECT_EQ(k->remote[0].port, 4500);
    ASSERT_EQ(lp_cfg_pmp_get_rule_ipsec()->tunnels.size(), 1u);
    EXPECT_EQ(lp_cfg_pmp_get_rule_ipsec()->tunnels[0].remote.address, 0x0A000009u);
}

TEST_F(PmpRules, ErrorsLeaveThePublishedPair) {
    write_algs(kGood);
    ASSERT_EQ(pmp_rule_create(peers({0xC6336401u}), psk(), true, __log_level{1}, nullptr), IPSEC_RULE_ID_PMP);
    // Kept beyond its lock for comparing addresses only; it is not dereferenced after this block.
    const rule_isakmp_t* published;
    {
        LPCFG_read_lock lock;
        published = lp_cfg_pmp_get_rule_isakmp();
    }
    const std::string head = "<?xml version=\"1.0\"?>\n";
    // Similar inputs differ in their error. A root without children has no ciphersuites, while a
    // root with only expiry_time lacks a matching ike. An absent attribute is "not defined", one
    // holding blanks or a lone comma is "empty or malformed". Cipher is checked before group: with
    // cipher missing and group empty, cipher is the one reported. A default auth_ike_t has no type
    // name, so that text ends after the colon.
    const struct {
        const char* file;  // nullptr: no file
        bool well_formed;
        auth_ike_t auth;
        std::string error;
    } cases[] = {
        {nullptr, true, psk(), "Can`t open file '" + algs_path() + "' for reading"},
        {"<other><ike cipher=\"A\" hash=\"B\" group=\"C\"/></other>", true, psk(),
         "invalid xml format: root element 'policy_server_algs' was not found"},
        {"<policy_server_algs></policy_server_algs>", true, psk(), "no ciphersuites found"},
        {"<policy_server_algs><expiry_time>5</expiry_time></policy_server_algs>", true, psk(),
         "missing <ike> transforms sections with auth method: auth_ike_key"},
        {"<policy_server_algs><ike auth=\"auth_ike_sign_rsa\" cipher=\"A\" hash=\"B\" "
         "group=\"C\"/></policy_server_algs>",
         true, psk(), "missing <ike> transforms sections with auth method: auth_ike_key"},
        {"<policy_server_algs><ike auth=\"auth_ike_key\" cipher=\"A\" hash=\"B\" group=\"C\"/></policy_server_algs>",
         true, auth_ike_t(), "missing <ike> transforms sections with auth method: "},
        {"<policy_server_algs><ike cipher=\"A\" hash=\"B\"/></policy_server_algs>", true, psk(),
         "invalid value for <ike>, group attr not defined"},
        {"<policy_server_algs><ike hash=\"B\" group=\"\"/></policy_server_algs>", true, psk(),
         "invalid value for <ike>, cipher attr not defined"},
        {"<policy_server_algs><ike cipher=\"A\" hash=\"B\" group=\"  \"/></policy_server_algs>", true, psk(),
         "invalid value for <ike>, group attr empty or malformed"},
        {"<policy_server_algs><ike cipher=\" , \" hash=\"B\" group=\"C\"/></policy_server_algs>", true, psk(),
         "invalid value for <ike>, cipher attr empty or malformed"},
    };
    pt::PolicyLog log;
    for (const auto& c : cases) {
        if (c.file == nullptr)
            unlink(algs_path().c_str());
        else
            write_algs(head + c.file + "\n", c.well_formed);
        EXPECT_EQ(pmp_rule_create(peers({0x0A000001u}), c.auth, true, __log_level{1}, nullptr), IPSEC_RULE_ID_INVALID);
        // take() empties the collector in each round, so this also proves that a case logs exactly
        // one such error.
        EXPECT_EQ(pt::texts_of(log.take(), 533),
                  std::vector<std::string>{"LP\tpolicy_server_algs.xml loading error: " + c.error});
        // Lives for one round, so it is released before the next pmp_rule_create.
        LPCFG_read_lock lock;
        EXPECT_EQ(lp_cfg_pmp_get_rule_isakmp(), published);
    }
    // Not XML at all: the reader's own text follows.
    write_algs("<policy_server_algs><ike", false);
    EXPECT_EQ(pmp_rule_create(peers({0x0A000001u}), psk(), true, __log_level{1}, nullptr), IPSEC_RULE_ID_INVALID);
    const std::vector<std::string> texts = pt::texts_of(log.take(), 533);
    ASSERT_EQ(texts.size(), 1u);
    // Only the beginning is compared, because the rest is worded by the XML reader.
    EXPECT_EQ(texts[0].find("LP\tpolicy_server_algs.xml loading error: invalid xml format: "), 0u) << texts[0];
}

TEST_F(PmpRules, ANewPairReplacesTheOldAndDeleteRemovesIt) {
    write_algs(kGood);
    ASSERT_EQ(pmp_rule_create(peers({1}), psk(), true, __log_level{1}, nullptr), IPSEC_RULE_ID_PMP);
    ASSERT_EQ(pmp_rule_create(peers({2, 3}), psk(), true, __log_level{1}, nullptr), IPSEC_RULE_ID_PMP);
    {
        LPCFG_read_lock lock;
        ASSERT_NE(lp_cfg_pmp_get_rule_ipsec(), nullptr);
        EXPECT_EQ(lp_cfg_pmp_get_rule_ipsec()->tunnels.size(), 2u);
        EXPECT_EQ(lp_cfg_pmp_get_algs()->size(), 8u) << "the old pair's algorithms went with it";
    }
    pt::PolicyLog log;
    {
        // The caller holds the write lock for the reload, whereas the pmp_rule_ functions are
        // called in these tests with no lock held.
        LPCFG_write_lock lock;
        lp_cfg_pmp_reload_algs();
    }
    EXPECT_EQ(pt::texts_of(log.take(), 547).size(), 1u);
    // TearDown deletes once more with nothing published, so a second delete has to be harmless.
    pmp_rule_delete();
    pmp_rule_set_tunnel(IPSEC_RULE_ID_PMP, 5, 500);  // nothing published: nothing happens
    LPCFG_read_lock lock;
    EXPECT_EQ(lp_cfg_get_rule_isakmp_by_id(IKE_RULE_ID_PMP), nullptr);
    EXPECT_EQ(lp_cfg_get_rule_ipsec_by_id(IPSEC_RULE_ID_PMP), nullptr);
    EXPECT_EQ(lp_cfg_pmp_get_algs()->size(), 0u);
}
