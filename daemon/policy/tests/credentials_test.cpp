// The credential queries over a recording query: the query text, which
// authentication serves a query (by rule, by identity, over the policy),
// preshared keys through the certificate manager, the handles set and
// released, the answers for handles that are no certificate, the request
// lists without trusted authorities and the peer's AlgorithmIdentifier.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hexcodec.h"
#include "ike/ike_neighbours.h"
#include "pkivault/cert_storage.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_credentials.h"
#include "policy/lp_cfg_ike.h"
#include "policy_fakes.h"
#include "policy_log.h"
#include "policy_parse_support.h"
#include "recording_query.h"
#include "settingstore/server.h"

using namespace LPCFG;
using pt::RecordingQuery;

namespace {

// The first octet goes to the top byte: ip(192, 0, 2, 77) is 0xC000024D, whose bytes the identity
// checks spell out.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// r_mm: a preshared key in "auth_mm", a signature only in "auth_am";
// r_two: two authentications naming peer identities; r_am: "auth_am" only.
const char* const kPolicy = R"(header h ( )
filter f1 ( rules = (i_mm) )
filter f2 ( rules = (i_two) )
filter f3 ( rules = (i_am) )
rule_ipsec i_mm ( keyman = r_mm )
rule_ipsec i_two ( keyman = r_two )
rule_ipsec i_am ( keyman = r_am )
rule_isakmp r_mm ( remote = netpeer ( ip = 198.51.100.7 ) keyman = proto_ike ( auth_mm = a_key auth_am = a_sig transforms = t ) )
rule_isakmp r_two ( remote = netpeer ( ip = 198.51.100.8 ) keyman = proto_ike ( auth_mm = a_gost, a_any transforms = t ) )
rule_isakmp r_am ( remote = netpeer ( ip = 198.51.100.9 ) keyman = proto_ike ( auth_am = a_am_key transforms = t ) )
params_ike t ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 )
auth_ike_key a_key ( id_remote = ipsecid ( name_host = "peer.example" ) secret = k1 )
auth_ike_sign_rsa a_sig ( id_remote = ipsecid ( name_host = "sig.example" ) )
auth_ike_sign_gost2001 a_gost ( id_remote = ipsecid ( name_host = "gost.example" ) )
auth_ike_sign a_any ( id_remote = ipsecid ( name_host = "gost.example" ) )
auth_ike_key a_am_key ( id_local = ipsecid ( name_host = "me.example" ) id_remote = ipsecid ( name_host = "am.example" ) secret = k2 )
)";

// The policy is active in every test, but the store holds no preshared key until a test calls
// add_key().
struct Credentials : ::testing::Test {
    void SetUp() override {
        std::string diagnostics;
        lsp_t* policy = lp_cfg_parse_at(kPolicy, strlen(kPolicy), &diagnostics, pt::kParseNoon);
        ASSERT_NE(policy, nullptr) << diagnostics;
        // Ids are noted by rule name before the policy is passed to swap(), since the queries name
        // a rule by its id.
        for (const rule_isakmp_t* r : policy->isakmp_rules()) rules[r->name] = r->id;
        LPCFG::swap(policy, nullptr, nullptr);
        // Drops what parsing and activation logged; the tests count messages and expect only those
        // of their own queries.
        log.take();
    }
    void TearDown() override {
        LPCFG::clearall(0);
        CM::CertStorage& store = CM::CertStorage::Instance();
        // The store is one object for the whole process, so keys left here would reach the next
        // test. Deleting the keys and emptying the list happen under one lock, so that nobody who
        // takes it finds pointers to deleted keys.
        CM::CertStorage::WriteLock lock(store);
        for (CM::PresharedKey* k : store.preshared_keys) delete k;
        store.preshared_keys.clear();
    }
    void add_key(const char* name) {
        CM::CertStorage& store = CM::CertStorage::Instance();
        CM::CertStorage::WriteLock lock(store);
        // The key has a name and an empty token description. The name is what ties it to the
        // policy: "k1" is the secret of a_key, "k2" that of a_am_key. TearDown deletes the object.
        store.preshared_keys.push_back(new CM::PresharedKey{PKCS11::TokenInfo(), name});
    }
    pt::PolicyLog log;
    pt::FakeInterfacesManager interfaces{{{ip(192, 0, 2, 77), "eth0"}}};
    std::map<std::string, IKE_RULE_ID> rules;
};

// The length leaves out the closing zero of the name.
void set_fqdn(IkeId& id, const char* name) { id.set(IKE_ID_FQDN, name, (uint16_t)strlen(name)); }

// For a preshared key the object is the key's name as a C string. Any other kind gives an empty
// text, so a comparison with a name fails instead of reading a foreign object.
std::string text_of(const CRD_HANDLE& h) { return h.kind == IKE_CRD_PSK ? static_cast<const char*>(h.object) : ""; }

}  // namespace

TEST_F(Credentials, QueryText) {
    RecordingQuery q;
    q.version = IKE_VERSION_2;
    q.type = IKE_XCHG_AUTH;
    q.role = 0;  // answering the peer
    q.goal = IKE_GOAL_IPSEC;
    q.peerMethod = 3;
    q.peerCredential = 2;
    q.rule = IKE_RULE_ID(10);
    std::string text;
    PrintIkeQuery_(q, 0, text);
    // With algorithm 0 the line shows the credential type and no AlgorithmIdentifier. The rule id
    // 10 is printed from its lowest byte up, hence 0A000000.
    EXPECT_EQ(text,
              "\t\tIKE SA Auth responder (IPsec),\t auth method: Signature, credential type: RSA \\\n"
              "\t\tpeer: 198.51.100.7:500,\t local: 192.0.2.1:500 \\\n"
              "\t\trule id: #0A000000");
    // Preshared keys print no credential type; without rule and identity the
    // trailing break goes.
    q.peerCredential = 1;
    q.peerMethod = 2;
    q.rule = IKE_RULE_ID_INVALID;
    q.type = IKE_XCHG_MAIN;
    q.role = 1;
    // 7 is a goal the printer has no word for, so it prints "Unknown".
    q.goal = 7;
    // The function adds to the text it is given, so the text is emptied before each call.
    text.clear();
    PrintIkeQuery_(q, 0x40001, text);
    // Cuts the text before the authentication part. If that part were missing, find() would give
    // npos, the whole text would be compared and the check would fail.
    EXPECT_EQ(text.substr(0, text.find(",\t auth")), "\t\tMain Mode initiator (Unknown)");
    EXPECT_NE(text.find("auth method: Preshared key, AlgorithmIdentifier: "), std::string::npos) << text;
    // The number 0x40001, again lowest byte first.
    EXPECT_NE(text.find("(01000400) \\\n"), std::string::npos) << text;
    // 22 is the length of the expected ending; as nothing follows it, the backslash and line break
    // are gone.
    EXPECT_EQ(text.substr(text.size() - 22), "\t local: 192.0.2.1:500");
    set_fqdn(q.peer, "peer.example");
    q.rule = IKE_RULE_ID_PMP;
    text.clear();
    PrintIkeQuery_(q, 0, text);
    EXPECT_NE(text.find("\t\tremote id: "), std::string::npos) << text;
    // 17 is the length of the expected ending. This special rule is printed by name, not as eight
    // hex digits.
    EXPECT_EQ(text.substr(text.size() - 17), "\t\trule id: #(PMP)");
}

TEST_F(Credentials, ReasonsWithoutAnAuthentication) {
    // Four ways to find no authentication, each with its own reason in the log. The reason names
    // the rule and authentication only where the rule has a single candidate.
    struct {
        const char* what;
        IKE_RULE_ID rule;
        const char* peer;  // null: none yet
        std::string reason;
    } cases[] = {
        {"vanished rule", IKE_RULE_ID(10), nullptr, "the rule was invalidated after reload LSP (#0A000000)"},
        {"unknown identity", IKE_RULE_ID_INVALID, "nobody.example",
         "IKE remote id does not correspond to any LSP rule"},
        {"single authentication refuses", IKE_RULE_ID(0xFFF0), "other.example",
         "IKE remote id not allowed by LSP rule: r_mm->a_key"},
        {"none of the rule's", IKE_RULE_ID(0xFFF1), "peer.example", "IKE remote id not allowed by LSP rule"},
    };
    for (const auto& c : cases) {
        RecordingQuery q;
        q.rule = c.rule;
        // 0xFFF0 and 0xFFF1 in the table are markers. They are exchanged here for the ids of r_mm
        // and r_two, which are known only once the policy has been parsed.
        if (c.rule == IKE_RULE_ID(0xFFF0)) q.rule = rules["r_mm"];
        if (c.rule == IKE_RULE_ID(0xFFF1)) q.rule = rules["r_two"];
        if (c.peer != nullptr) set_fqdn(q.peer, c.peer);
        LPCFG::queryOpenMyCredential(q);
        EXPECT_TRUE(q.answers.empty()) << c.what;
        EXPECT_TRUE(q.set.empty()) << c.what;
        const std::vector<std::string> logged = pt::texts_of(log.take(), 454);
        ASSERT_EQ(logged.size(), 1u) << c.what;
        // Found at position 0: the message has to begin with this text, and what follows the line
        // break is left unchecked.
        EXPECT_EQ(logged[0].find("LP\tqueryOpenMyCredential: Auth rule not found. Reason: " + c.reason + " \\\n"), 0u)
            << logged[0];

        // The same rule and identity asked for the peer's side. Where the local query stays
        // unanswered, this one is answered with result 0 and an empty handle.
        RecordingQuery p;
        p.rule = q.rule;
        p.peer = q.peer;
        LPCFG::queryOpenPeerCredential(p);
        EXPECT_EQ(p.answers, (std::vector<std::pair<uint16_t, int>>{{3, 0}})) << c.what;
        EXPECT_EQ(p.handle(LP_QP_PEER_CREDENTIAL).kind, 0u);
        // The peer's query logs too; its messages are dropped so that the next case finds exactly
        // one 454.
        log.take();
    }
    // An empty policy.
    LPCFG::clearall(0);
    RecordingQuery q;
    LPCFG::queryOpenMyCredential(q);
    EXPECT_NE(pt::texts_of(log.take(), 454).at(0).find("Reason: LSP does not contain any IKE rule"), std::string::npos);
    LPCFG::queryFormCertRequestList(q);  // no rule id: AUTO, no lookup message
    // The numbers 453 to 457 belong to the lookup of an authentication, which does not take place
    // without a rule id.
    for (const pt::logged_t& l : log.take()) EXPECT_TRUE(l.id < 453 || l.id > 457) << l.text;
    EXPECT_EQ(q.added_of(LP_QP_CERT_REQUESTS), (std::vector<std::string>{"1:", "2:"}));
    q.rule = IKE_RULE_ID(10);
    LPCFG::queryFormCertRequestList(q);
    // An id that no rule has gives -19 here and -16 for the list of certificates. The query is
    // used several times, so only the last answer is looked at.
    EXPECT_EQ(q.answers.back(), (std::pair<uint16_t, int>{7, -19}));
    LPCFG::queryFormCertList(q);
    EXPECT_EQ(q.answers.back(), (std::pair<uint16_t, int>{6, -16}));
}

TEST_F(Credentials, PresharedKeysAndIdentities) {
    // Without these entries the names in the policy would match no key in the store.
    add_key("k1");
    add_key("k2");
    // Main Mode over the whole policy: r_mm's key; the signature in
    // "auth_am" is never offered.
    {
        RecordingQuery q;
        LPCFG::queryOpenMyCredential(q);
        EXPECT_EQ(q.answers, (std::vector<std::pair<uint16_t, int>>{{2, 0}}));
        CRD_HANDLE h = q.handle(LP_QP_OWN_CREDENTIAL);
        EXPECT_EQ(h.kind, (uint32_t)IKE_CRD_PSK);
        EXPECT_EQ(text_of(h), "k1");
        LPCFG::closeCredential(h);
        EXPECT_EQ(h.object, nullptr);
        // The handle also refers to the authentication it came from, and closing clears that
        // pointer as well.
        EXPECT_EQ(h.auth, nullptr);
        // The any-local address as the identity, the one "id_remote" expected.
        EXPECT_EQ(q.added_of(LP_QP_OWN_ID), std::vector<std::string>{"3:" + std::string("\xC0\x00\x02\x4D", 4)});
        EXPECT_EQ(q.added_of(LP_QP_EXPECTED_PEER_ID), std::vector<std::string>{"5:peer.example"});
        // 0x02000100: method 2, a preshared key, with credential type 1.
        const uint32_t word = 2u << 24 | 1u << 8;
        EXPECT_EQ(q.set.at(LP_QP_AUTH_WORD), std::string(reinterpret_cast<const char*>(&word), 4));
    }
    // Main Mode with the peer known: answered, but no handle yet.
    {
        RecordingQuery q;
        q.rule = rules["r_mm"];
        set_fqdn(q.peer, "peer.example");
        LPCFG::queryOpenMyCredential(q);
        EXPECT_EQ(q.answers, (std::vector<std::pair<uint16_t, int>>{{2, 0}}));
        // The answer alone is not enough to tell that a handle exists; a caller has to look for
        // the handle itself.
        EXPECT_EQ(q.set.count(LP_QP_OWN_CREDENTIAL), 0u);
    }
    // Aggressive Mode: r_am's key with its own identity; the word refused
    // leaves it unanswered (message 453).
    {
        RecordingQuery q;
        q.type = IKE_XCHG_AGGRESSIVE;
        q.rule = rules["r_am"];
        q.remote.address = ip(198, 51, 100, 9);
        LPCFG::queryOpenMyCredential(q);
        CRD_HANDLE h = q.handle(LP_QP_OWN_CREDENTIAL);
        EXPECT_EQ(text_of(h), "k2");
        LPCFG::closeCredential(h);
        EXPECT_EQ(q.added_of(LP_QP_OWN_ID), std::vector<std::string>{"5:me.example"});
        // A fresh query, since the old one still holds the answer and the handle's bytes of the
        // first round. The exchange, the rule and the address have to be set again.
        q = RecordingQuery();
        q.type = IKE_XCHG_AGGRESSIVE;
        q.rule = rules["r_am"];
        q.remote.address = ip(198, 51, 100, 9);
        // Makes the query refuse the authentication word, the one difference from the round
        // before.
        q.acceptWord = false;
        log.take();
        LPCFG::queryOpenMyCredential(q);
        EXPECT_TRUE(q.answers.empty());
        const std::vector<std::string> logged = pt::texts_of(log.take(), 453);
        ASSERT_EQ(logged.size(), 1u);
        // The key itself was found; the message tells that the query would not take it.
        EXPECT_NE(logged[0].find("r_am->a_am_key: PSK (not suitable for query)"), std::string::npos) << logged[0];
    }
    // IKEv2 takes "auth_am" only where "auth_mm" is empty.
    {
        RecordingQuery q;
        q.version = IKE_VERSION_2;
        q.type = IKE_XCHG_AUTH;
        q.peerMethod = 2;
        // No rule id is given, so the address leads to the rule: .9 to r_am, which has "auth_am"
        // only, and .7 further down to r_mm.
        q.remote.address = ip(198, 51, 100, 9);
        LPCFG::queryOpenPeerCredential(q);
        CRD_HANDLE h = q.handle(LP_QP_PEER_CREDENTIAL);
        EXPECT_EQ(text_of(h), "k2");
        EXPECT_TRUE(q.answers.empty());  // a preshared key is answered by the handle alone
        // Closed before the query is used again, because the second call writes its handle over
        // the first one.
        LPCFG::closeCredential(h);
        q.remote.address = ip(198, 51, 100, 7);
        LPCFG::queryOpenPeerCredential(q);
        h = q.handle(LP_QP_PEER_CREDENTIAL);
        EXPECT_EQ(text_of(h), "k1");
        LPCFG::closeCredential(h);
    }
}

TEST_F(Credentials, SignatureKeyTypesAndUnusableCertificates) {
    // gost.example: a_gost (GOST R 34.10-2001 only) and a_any (any type).
    struct {
        unsigned crd;
        const char* trace;
    } cases[] = {
        {6, "r_two->a_gost: "},
        {2, "r_two->a_gost: (auth key alg: "},
    };
    for (const auto& c : cases) {
        RecordingQuery q;
        q.rule = rules["r_two"];
        q.remote.address = ip(198, 51, 100, 8);
        set_fqdn(q.peer, "gost.example");
        q.peerMethod = 3;
        q.peerCredential = c.crd;
        // The setting is shared by the whole process, so it is on for this one call only.
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
        LPCFG::queryOpenPeerCredential(q);
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
        // No certificate came: the zero handle and done(3, 0).
        EXPECT_EQ(q.answers, (std::vector<std::pair<uint16_t, int>>{{3, 0}}));
        EXPECT_EQ(q.handle(LP_QP_PEER_CREDENTIAL).kind, 0u);
        const std::vector<std::string> found = pt::texts_of(log.take(), 455);
        ASSERT_EQ(found.size(), 1u) << c.crd;
        EXPECT_NE(found[0].find(c.trace), std::string::npos) << found[0];
        // Finding an authentication and finding a certificate are separate steps: the message
        // reports the first although the handle stays empty.
        EXPECT_NE(found[0].find(c.crd == 6 ? "Auth rule found: r_two->a_gost" : "Auth rule found: r_two->a_any"),
                  std::string::npos)
            << found[0];
    }
    // No local certificate on any authentication: unanswered, 453 names each.
    RecordingQuery q;
    q.rule = rules["r_two"];
    q.remote.address = ip(198, 51, 100, 8);
    q.peerMethod = 3;
    // No peer identity is set, so both authentications are tried; each fails for lack of a
    // certificate and both end up in one message.
    LPCFG::queryOpenMyCredential(q);
    EXPECT_TRUE(q.answers.empty());
    EXPECT_TRUE(q.set.empty());
    const std::vector<std::string> logged = pt::texts_of(log.take(), 453);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("r_two->a_gost: (no local cert)"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("r_two->a_any: (no local cert)"), std::string::npos) << logged[0];
}

TEST_F(Credentials, HandlesThatAreNoCertificate) {
    add_key("k1");
    RecordingQuery q;
    // A handle put together by hand: it was not opened by a query, so it is not passed to
    // closeCredential() either.
    CRD_HANDLE psk;
    psk.kind = IKE_CRD_PSK;
    std::string name = "k1";
    // The handle points into the local string, so the string has to live as long as the queries.
    // The check of the name further down makes sure they did not write to it.
    psk.object = &name[0];
    q.set[LP_QP_OWN_CREDENTIAL].assign(reinterpret_cast<const char*>(&psk), sizeof psk);
    q.set[LP_QP_PEER_CREDENTIAL].assign(reinterpret_cast<const char*>(&psk), sizeof psk);
    q.held[LP_QP_DATA] = {{0, "data"}};
    q.held[LP_QP_SIGNATURE] = {{0, "sig"}};
    LPCFG::queryMakeAuth(q);
    LPCFG::queryVerifyAuth(q);
    // Signing with a preshared key is an error, -13. Checking with one is answered with 0 and a
    // verdict of false, as for a wrong signature.
    EXPECT_EQ(q.answers, (std::vector<std::pair<uint16_t, int>>{{4, -13}, {5, 0}}));
    EXPECT_EQ(q.set.at(LP_QP_VERIFIED), std::string(1, '\0'));
    EXPECT_EQ(name, "k1");
    // The list of certificates of a preshared key: nothing.
    q.rule = rules["r_mm"];
    LPCFG::queryFormCertList(q);
    // Result 0 with nothing added: a preshared key is a valid case with an empty list, unlike an
    // unknown rule, which gives -16.
    EXPECT_EQ(q.answers.back(), (std::pair<uint16_t, int>{6, 0}));
    EXPECT_TRUE(q.added_of(LP_QP_CERTS).empty());
}

TEST_F(Credentials, RequestListsWithoutTrustedAuthorities) {
    // Without a trusted authority IKEv1 still sends two requests that name nobody, while IKEv2
    // sends none.
    struct {
        uint8_t version;
        std::vector<std::string> requests;
    } cases[] = {{IKE_VERSION_1, {"1:", "2:"}}, {IKE_VERSION_2, {}}};
    for (const auto& c : cases) {
        RecordingQuery q;
        q.version = c.version;
        q.type = c.version == IKE_VERSION_2 ? IKE_XCHG_AUTH : IKE_XCHG_MAIN;
        q.rule = rules["r_two"];
        q.remote.address = ip(198, 51, 100, 8);
        q.peerMethod = 3;
        LPCFG::queryFormCertRequestList(q);
        EXPECT_EQ(q.answers, (std::vector<std::pair<uint16_t, int>>{{7, 0}}));
        EXPECT_EQ(q.added_of(LP_QP_CERT_REQUESTS), c.requests) << (int)c.version;
        const std::vector<std::string> found = pt::texts_of(log.take(), 456);
        ASSERT_EQ(found.size(), 1u);
        // No peer identity is given, so the first of the rule's two authentications decides. It
        // does not set send_request, and AUTO applies.
        EXPECT_NE(found[0].find("Auth rule found: r_two->a_gost, send_request = AUTO"), std::string::npos) << found[0];
    }
}

TEST_F(Credentials, PeerAlgorithmIdentifiers) {
    // RSASSA-PSS with SHA-256 (RFC 7427's example encoding).
    const std::string pss(
        "\x30\x41\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0a\x30\x34\xa0\x0f\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03"
        "\x04\x02\x01\x05\x00\xa1\x1c\x30\x1a\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x08\x30\x0d\x06\x09\x60\x86\x48"
        "\x01\x65\x03\x04\x02\x01\x05\x00\xa2\x03\x02\x01\x20",
        67);
    IkeDataPtr v;
    // Only the pointer is stored, so the string has to outlive the call.
    v.data = reinterpret_cast<const uint8_t*>(pss.data());
    // 67 bytes: two of header and the 0x41, or 65, that the header announces. The length is given
    // to the string by hand because the encoding contains zero bytes.
    v.length = (uint16_t)pss.size();
    EXPECT_EQ(LPCFG::parseIke2AlgorithmIdentifier(&v, no_log_ident()), 2u);

    // 70 bytes with an unknown object identifier: the OID whole, the rest cut.
    std::string unknown("\x30\x44\x06\x03\x2a\x03\x04\x04\x3d", 9);
    // 9 bytes plus 61 make 70, matching the header: 0x44 is 68, plus two. The inner lengths fit as
    // well, 3 for the object identifier and 0x3d, or 61, for the filler, so only the unknown
    // identifier can be refused.
    unknown += std::string(61, 'A');
    v.data = reinterpret_cast<const uint8_t*>(unknown.data());
    v.length = (uint16_t)unknown.size();
    log.take();
    // 0 means that no algorithm was recognised.
    EXPECT_EQ(LPCFG::parseIke2AlgorithmIdentifier(&v, no_log_ident()), 0u);
    const std::vector<std::string> logged = pt::texts_of(log.take(), 3);
    ASSERT_EQ(logged.size(), 1u);
    // The log shows the first 32 of the 70 bytes as 64 hex digits, then three dots. The identifier
    // is printed without its tag and length, as 2A0304.
    const std::string hex = hexcodec::encode(unknown.substr(0, 32));
    EXPECT_NE(logged[0].find("parseIke2AlgorithmIdentifier failed: unknown sign alg, ASN.1 object identifier: 2A0304, "
                             "ASN.1 AlgorithmIdentifier: " +
                             hex + "..."),
              std::string::npos)
        << logged[0];
    // A null pointer is allowed and stands for a peer that sent nothing; it gives 0 as well, with
    // a message of its own.
    EXPECT_EQ(LPCFG::parseIke2AlgorithmIdentifier(nullptr, no_log_ident()), 0u);
    EXPECT_NE(pt::texts_of(log.take(), 3).at(0).find("no AlgorithmIdentifier received from peer"), std::string::npos);
}
