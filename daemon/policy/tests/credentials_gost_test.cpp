// The IKEv2 signature algorithm of a GOST R 34.10-2001 certificate whose key
// lives on a keyslot token (over the CSP stand-in; SoftHSM2 keeps the store's
// trusted certificates): accepted with the peer allowing its own hash,
// refused with a peer allowing only SHA-256, the trace naming the token.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ike_fixture.h"
#include "keyslot_fixture.h"
#include "pkcs11provider.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_credentials.h"
#include "policy_fakes.h"
#include "policy_log.h"
#include "policy_parse_support.h"
#include "recording_query.h"
#include "settingstore/server.h"

using namespace LPCFG;
using pt::RecordingQuery;

namespace {

// A single rule, so the authentication is not in question and the outcome rests on the certificate
// and the peer's hashes.
const char* const kPolicy = R"(header h ( )
filter f ( rules = (i) )
rule_ipsec i ( keyman = r )
rule_isakmp r ( remote = netpeer ( ip = 198.51.100.7 ) keyman = proto_ike ( auth_mm = a transforms = t ) )
params_ike t ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 )
auth_ike_sign_gost2001 a ( )
)";

// SetUp builds from the bottom up: key container, token modules, logins, certificates, then the
// policy. Each step uses what the one before it left.
class GostCredentials : public pkt::EngineTest {
protected:
    void SetUp() override {
        pkt::EngineTest::SetUp();
        if (IsSkipped()) return;
        // GoogleTest runs TearDown after a skip here too, so TearDown has to cope with a fixture
        // that was never finished.
        if (!pkt::HaveGostEngine()) GTEST_SKIP() << "needs the GOST engine (Debian package libengine-gost-openssl)";
        KT_REQUIRE_PROGRAM("softhsm2-util");
        csptestbed::Reset();
        tokenhub_test::ResetEtc();
        // The settings and the key container are in place before the modules are loaded further
        // down.
        kstest::WriteModuleSettings("delayed=0\nenum_slots_on_init=1\ndebug=0\nread_removable=1\n");
        const std::string id = kstest::MakeContainer("gw2001", PROV_GOST_2001_DH, "1111");
        ASSERT_TRUE(tokenhub_test::InitSoftHsm("Store"));
        // Two modules side by side: one shows the GOST container as a token, the other holds the
        // token named Store.
        tokenhub_test::WriteProviders({{"keyslot", KEYSLOT_MODULE}, {"SoftHSM", SOFTHSM_MODULE}});
        // Set before the providers are loaded; TearDown puts back 2 and 5.
        PKCS11::Provider::SetSlotEventTimings(0, 5);
        PKCS11::Manager::Instance().LoadProviders();
        token = tokenhub_test::OnlyToken("HDIMAGE\\gw2001");
        ASSERT_TRUE(PKCS11::Manager::Instance().TokenLogin(token, false, secret::String("1111"), false, nullptr));
        ASSERT_TRUE(PKCS11::Manager::Instance().TokenLogin(tokenhub_test::OnlyToken("Store"), false,
                                                           secret::String("1234"), false, nullptr));
        // Read again only now, with both tokens logged in.
        store.Reload();
        pki.Key("ca", "gost2001");
        pki.Cert("ca", "/CN=Gost CA", pkt::Pki::Options());
        std::string publicKey;
        {
            // The block ends this session before the certificate is imported to the same token.
            PKCS11::TokenSession s(token, PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
            // Only the public half is read. The private key stays on the token, and the
            // certificate is issued over this public key by the test's own authority.
            ASSERT_TRUE(s.GetRawPubKeyObjectData(0, id, publicKey));
        }
        const std::string der = pki.CertForKey("gw2001", "/CN=gw 2001", publicKey, "ca",
                                               "basicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n");
        CM::X509CertFile file(der, "");
        // Fatal, since the import below takes the first certificate.
        ASSERT_EQ(file.certs.size(), 1u);
        ASSERT_EQ(store.ImportCertificate(token, file.certs[0], CertImportPersonal, false, nullptr), 0u);

        std::string diagnostics;
        lsp_t* policy = lp_cfg_parse_at(kPolicy, strlen(kPolicy), &diagnostics, pt::kParseNoon);
        ASSERT_NE(policy, nullptr) << diagnostics;
        rule = policy->isakmp_rules().front()->id;
        LPCFG::swap(policy, nullptr, nullptr);
    }
    void TearDown() override {
        // Undone in the reverse order: the policy, then the store, then the modules whose tokens
        // the store was filled from.
        LPCFG::clearall(0);
        store.ClearAll();
        PKCS11::Manager::Instance().FreeProviders();
        PKCS11::Provider::SetSlotEventTimings(2, 5);
        csptestbed::Reset();
    }
    RecordingQuery query(uint32_t peer_hash) {
        RecordingQuery q;
        q.version = IKE_VERSION_2;
        q.type = IKE_XCHG_AUTH;
        q.rule = rule;
        q.peerMethod = 3;
        q.peerCredential = 6;
        // The peer's list of hashes is a single entry of four bytes, the number as it lies in
        // memory.
        q.held[LP_QP_PEER_HASHES] = {{0, std::string(reinterpret_cast<const char*>(&peer_hash), 4)}};
        return q;
    }

    pt::PolicyLog log;
    pt::FakeInterfacesManager interfaces{{{0xC0000201, "eth0"}}};
    CM::CertStorage& store = CM::CertStorage::Instance();
    PKCS11::TokenInfo token;
    pkt::Pki pki;
    IKE_RULE_ID rule;
};

}  // namespace

TEST_F(GostCredentials, PeerHashesDecideTheAlgorithm) {
    // The peer allows GOST R 34.11-94: the certificate's own algorithm.
    RecordingQuery q = query(0x90000);
    LPCFG::queryOpenMyCredential(q);
    ASSERT_EQ(q.answers, (std::vector<std::pair<uint16_t, int>>{{2, 0}}));
    CRD_HANDLE h = q.handle(LP_QP_OWN_CREDENTIAL);
    // The upper half of 0x9010E is 9, the same as in the 0x90000 the peer allowed.
    EXPECT_EQ(h.alg, 0x9010Eu);
    LPCFG::closeCredential(h);
    // Drops the messages of the accepted query, so the count below covers the refused one only.
    log.take();

    // SHA-256 only: no algorithm the token computes; nothing answered.
    RecordingQuery r = query(0x40000);
    LPCFG::queryOpenMyCredential(r);
    EXPECT_TRUE(r.answers.empty());
    // Not even an empty handle is set.
    EXPECT_EQ(r.set.count(LP_QP_OWN_CREDENTIAL), 0u);
    // Message 453 lists why each local credential was turned down.
    const std::vector<std::string> logged = pt::texts_of(log.take(), 453);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("all peer SIGNATURE_HASH_ALGORITHMS incompatible with local cert token: "
                             "HDIMAGE\\gw2001 / "),
              std::string::npos)
        << logged[0];
}
