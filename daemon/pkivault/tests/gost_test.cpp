// GOST on a real GOST token: keyslot over the CSP stand-in, loaded by the
// token manager from pkcs11_providers.cfg beside SoftHSM2 (which keeps the
// trusted certificates). The GOST engine of openssl is the other side of
// every signature: IKEv1 byte order, IKEv2, certificate and CRL signatures,
// requests made on the token, and a GOST PKCS#12 key put onto it.
#include <gtest/gtest.h>

#include "gost_oracle.h"
#include "ike_fixture.h"
#include "keyslot_fixture.h"
#include "pfx_builder.h"
#include "pkcs8_helper.h"
#include "pkivault/cert_request.h"
#include "pkivault/cert_sign.h"
#include "pkivault/cert_verify.h"
#include "pkcs11provider.h"

namespace {

using pkt::Handle;

std::string Reversed(const std::string& s) { return std::string(s.rbegin(), s.rend()); }

class Gost : public pkt::EngineTest {
protected:
    void SetUp() override {
        pkt::EngineTest::SetUp();
        if (IsSkipped()) return;
        if (!pkt::HaveGostEngine()) GTEST_SKIP() << "needs the GOST engine (Debian package libengine-gost-openssl)";
        KT_REQUIRE_PROGRAM("softhsm2-util");
        ASSERT_TRUE(log.ok());
        csptestbed::Reset();
        tokenhub_test::ResetEtc();
        kstest::WriteModuleSettings("delayed=0\nenum_slots_on_init=1\ndebug=0\nread_removable=1\n");
        // The containers exist before the module looks.
        ids["2001"] = kstest::MakeContainer("gw2001", PROV_GOST_2001_DH, "1111");
        ids["2012"] = kstest::MakeContainer("gw2012", PROV_GOST_2012_256, "2222");
        ASSERT_TRUE(tokenhub_test::InitSoftHsm("Store"));
        tokenhub_test::WriteProviders({{"keyslot", KEYSLOT_MODULE}, {"SoftHSM", SOFTHSM_MODULE}});
        PKCS11::Manager::SetDefaultLogger(&p11log);
        PKCS11::Provider::SetSlotEventTimings(0, 5);
        PKCS11::Manager::Instance().LoadProviders();
        tokens["2001"] = tokenhub_test::OnlyToken("HDIMAGE\\gw2001");
        tokens["2012"] = tokenhub_test::OnlyToken("HDIMAGE\\gw2012");
        store_ = tokenhub_test::OnlyToken("Store");
        ASSERT_TRUE(Login(tokens["2001"], "1111"));
        ASSERT_TRUE(Login(tokens["2012"], "2222"));
        ASSERT_TRUE(Login(store_, "1234"));
        store.Reload();
        pki.Key("ca", "gost2001");
        pki.Cert("ca", "/CN=Gost CA", pkt::Pki::Options());
    }
    void TearDown() override {
        store.ClearAll();
        PKCS11::Manager::Instance().FreeProviders();
        PKCS11::Provider::SetSlotEventTimings(2, 5);
        PKCS11::Manager::SetDefaultLogger(nullptr);
        csptestbed::Reset();
    }
    static bool Login(const PKCS11::TokenInfo& t, const std::string& pin) {
        return PKCS11::Manager::Instance().TokenLogin(t, false, secret::String(pin), false, nullptr);
    }
    // A certificate for the container's key, issued by the GOST CA and
    // stored on the container's token as its personal certificate.
    const CM::X509Cert* Personal(const std::string& which) {
        std::string publicKey;
        {
            PKCS11::TokenSession s(tokens[which], PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
            EXPECT_TRUE(s.GetRawPubKeyObjectData(0, ids[which], publicKey));
        }
        const std::string der = pki.CertForKey("gw" + which, "/CN=gw " + which, publicKey, "ca",
                                               "basicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n");
        CM::X509CertFile file(der, "");
        EXPECT_EQ(file.certs.size(), 1u);
        if (file.certs.empty()) return nullptr;
        EXPECT_EQ(store.ImportCertificate(tokens[which], file.certs[0], CertImportPersonal, false, nullptr), 0u);
        CM::CertStorage::ReadLock lock(store);
        for (CM::X509Cert* c : store.personal_certs) {
            if (c->info.subject == "CN=gw " + which) {
                c->AddRef();
                return c;
            }
        }
        ADD_FAILURE() << "no personal certificate of " << which;
        return nullptr;
    }
    int Openssl(const std::string& args) {
        return kt::shell("cd '" + pki.dir() + "' && openssl " + args + " >/dev/null 2>&1").status;
    }
    // A certificate of an engine key of the layout (the peer's side).
    const CM::X509Cert* Peer(const std::string& name, const std::string& layout) {
        pki.Key(name, layout);
        const std::string der = pki.Cert(name, "/CN=" + name, pkt::Pki::Issued("ca", pkt::Pki::EndEntityExt()));
        return new CM::X509Cert(CertEngine_CreateCertHandle(der.data(), uint32_t(der.size())), nullptr);
    }

    pkt::LogCapture log;
    tokenhub_test::RecordingLogger p11log;
    pkt::Pki pki;
    std::map<std::string, std::string> ids;
    std::map<std::string, PKCS11::TokenInfo> tokens;
    PKCS11::TokenInfo store_;
    CM::CertStorage& store = CM::CertStorage::Instance();
    const TLogIdent ident = pkt::ExchangeIdent();
};

TEST_F(Gost, Ikev1ReversesGost2001SignaturesOnly) {
    Handle gw2001(Personal("2001")), gw2012(Personal("2012"));
    ASSERT_TRUE(gw2001 && gw2012);
    EXPECT_EQ(gw2001->info.key_alg, uint32_t(PKI_ALG_GOST3410_2001));
    EXPECT_EQ(gw2012->info.key_alg, uint32_t(PKI_ALG_GOST3410_2012_256));
    const std::string hash(32, '\x5a');
    kt::writeFile(pki.path("hash.bin"), hash);
    const struct {
        const CM::X509Cert* cert;
        const char* pub;
        bool reversed;
    } cases[] = {{gw2001.get(), "gw2001.pub", true}, {gw2012.get(), "gw2012.pub", false}};
    for (const auto& c : cases) {
        std::string signature;
        ASSERT_TRUE(CM::IkeSign(c.cert, hash, signature, ident)) << log.Dump();
        ASSERT_EQ(signature.size(), 64u);
        // The engine reads the token's own order.
        const std::string tokenOrder = c.reversed ? Reversed(signature) : signature;
        kt::writeFile(pki.path("sig.bin"), tokenOrder);
        const std::string verify =
            "pkeyutl -engine gost -verify -pubin -inkey " + std::string(c.pub) + " -in hash.bin -sigfile sig.bin";
        EXPECT_EQ(Openssl(verify), 0) << c.pub;
        kt::writeFile(pki.path("sig.bin"), Reversed(tokenOrder));
        EXPECT_NE(Openssl(verify), 0) << c.pub;
        // Our own check takes the IKE form back.
        std::string check = signature;
        EXPECT_TRUE(CM::IkeVerify(c.cert, hash, check, ident));
        EXPECT_EQ(check, tokenOrder);
    }
    // A peer's GOST R 34.10-2001 signature from the engine, in the IKE order.
    Handle peer(Peer("peer", "gost2001"));
    ASSERT_EQ(Openssl("pkeyutl -engine gost -sign -inkey peer.key -in hash.bin -out psig.bin"), 0);
    const std::string theirs = kt::readFile(pki.path("psig.bin"));
    std::string ike = Reversed(theirs);
    EXPECT_TRUE(CM::IkeVerify(peer.get(), hash, ike, ident)) << log.Dump();
    std::string unreversed = theirs;
    EXPECT_FALSE(CM::IkeVerify(peer.get(), hash, unreversed, ident));
}

TEST_F(Gost, Ikev2SignsTheOctetsWithTheKeysHashUnreversed) {
    Handle gw2001(Personal("2001")), gw2012(Personal("2012"));
    ASSERT_TRUE(gw2001 && gw2012);
    const std::string octets = "IKEv2 octets to sign";
    kt::writeFile(pki.path("octets.bin"), octets);
    const struct {
        const CM::X509Cert* cert;
        const char* pub;
        const char* md;
    } cases[] = {{gw2001.get(), "gw2001.pub", "md_gost94"}, {gw2012.get(), "gw2012.pub", "md_gost12_256"}};
    for (const auto& c : cases) {
        const pki_alg_t alg = CM::Ike2GetSignAlg(c.cert);
        std::string signature;
        ASSERT_TRUE(CM::Ike2Sign(c.cert, alg, octets, signature, ident)) << log.Dump();
        kt::writeFile(pki.path("sig.bin"), signature);
        EXPECT_EQ(
            Openssl("dgst -engine gost -" + std::string(c.md) + " -verify " + c.pub + " -signature sig.bin octets.bin"),
            0)
            << c.md;
        // Without a hash in the algorithm the key's own is taken.
        EXPECT_TRUE(CM::Ike2Verify(c.cert, c.cert->info.key_alg, octets, signature, ident)) << log.Dump();
    }
    // The engine's IKEv2 signature verifies on the token as it stands.
    Handle peer(Peer("peer", "gost2012_256"));
    ASSERT_EQ(Openssl("dgst -engine gost -md_gost12_256 -sign peer.key -out psig.bin octets.bin"), 0);
    EXPECT_TRUE(
        CM::Ike2Verify(peer.get(), PKI_ALG_GOST3410_2012_256, octets, kt::readFile(pki.path("psig.bin")), ident))
        << log.Dump();
}

TEST_F(Gost, ChainAndCrlSignaturesAreCheckedOnTheGostToken) {
    CM::X509CertFile ca(pki.Der("ca"), "");
    const secret::String so("5678");
    ASSERT_EQ(store.ImportCertificate(store_, ca.certs[0], CertImportTrusted, false, &so), 0u);
    Handle peer(Peer("peer", "gost2001"));
    std::string error;
    EXPECT_EQ(CMT_VerifyCertChain(peer.get(), LPARAMS::CRL_DISABLE, error), 1) << error << log.Dump();
    // The same certificate with a flipped signature bit.
    std::string der = pki.Der("peer");
    der[der.size() - 5] ^= 0x01;
    Handle broken(new CM::X509Cert(CertEngine_CreateCertHandle(der.data(), uint32_t(der.size())), nullptr));
    EXPECT_EQ(CMT_VerifyCertChain(broken.get(), LPARAMS::CRL_DISABLE, error), 0);
    EXPECT_EQ(error, "Invalid signature");
    // The CA's CRL, signed with GOST R 34.11-94 / 34.10-2001.
    const std::string crl = pki.Crl("ca", "ca");
    CM::X509CRL object(CertEngine_CreateCRLHandle(crl.data(), uint32_t(crl.size())), true);
    EXPECT_EQ(object.info.sign_alg, 0x9010Eu);
    EXPECT_EQ(object.CheckSignature(*ca.certs[0]), int(CM::VerifyValid));
    EXPECT_EQ(object.CheckSignature(*peer.get()), int(CM::VerifyInvalid));
}

TEST_F(Gost, RequestsAreSignedOnTheKeyGenerationToken) {
    const PKCS11::TokenInfo keygen = tokenhub_test::OnlyToken("HDIMAGE keygen");
    ASSERT_TRUE(Login(keygen, "00000000"));
    std::vector<CertRequestKeyInfo> offers;
    CMT_EnumCertRequestMechanisms(keygen, offers);
    size_t made = 0;
    for (const CertRequestKeyInfo& offer : offers) {
        for (uint32_t hash : offer.hash_algs) {
            CertRequestInfo info;
            info.key_alg = offer.key_alg;
            info.hash_alg = hash;
            info.subject = "O=Kormine,CN=gost request";
            std::string pem;
            ASSERT_EQ(CMT_MakeCertRequest(keygen, info, pem), CertRequestOk)
                << std::hex << offer.key_alg << " " << hash;
            kt::writeFile(pki.path("r.pem"), pem);
            EXPECT_NE(pki.RunWithErrors("openssl req -engine gost -in r.pem -noout -verify").find("verify OK"),
                      std::string::npos)
                << std::hex << offer.key_alg << " " << hash;
            ++made;
        }
    }
    // GOST R 34.10-2001 and 2012 (256 and 512) are all offered.
    EXPECT_GE(made, 3u);
}

// A GOST PKCS#12 whose key stays encrypted until the token unwraps it:
// the key-encryption key is derived on keyslot with GOST R 34.11-94.
TEST_F(Gost, Pkcs12KeyGoesOntoTheTokenWithTheDerivedKey) {
    csptest::GostOracle& o = csptest::GostOracle::Instance();
    ASSERT_TRUE(o.Ready());
    // An engine key, its certificate, and the key as the file holds it:
    // PKCS#8 in GOST 28147-89 CFB under the key derived from the password.
    EVP_PKEY* key = o.Generate("gost2001", "A");
    ASSERT_NE(key, nullptr);
    FILE* f = fopen(pki.path("imported.key").c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    pki.AdoptKey("imported", "gost2001");
    const std::string cert = pki.Cert("imported", "/CN=imported", pkt::Pki::Issued("ca", pkt::Pki::EndEntityExt()));
    const std::string d = csptest::GostOracle::PrivateOf(key);
    pkcs8_pki_gost_t pkcs8;
    pkcs8.private_key = blob_t{uint32_t(d.size()), reinterpret_cast<const uint8_t*>(d.data())};
    std::string info;
    ASSERT_TRUE(asn_write_pkcs8_pki_gost(pkcs8, info));
    pkt::ShroudedKey shrouded;
    shrouded.localKeyId = "k1";
    // H1 = H(password in UTF-16 || salt || 00 01), Hi = H(Hi-1 || salt || i).
    std::string kek = o.Digest("md_gost94", std::string("p\0w\0", 4) + shrouded.salt + std::string("\0\1", 2));
    for (int i = 2; i <= shrouded.iterations; ++i)
        kek = o.Digest("md_gost94", kek + shrouded.salt + char(i >> 8) + char(i & 0xFF));
    shrouded.encrypted =
        o.Cipher("gost89", "id-Gost28147-89-CryptoPro-A-ParamSet", kek, shrouded.salt.substr(0, 8), info, true);
    ASSERT_EQ(shrouded.encrypted.size(), info.size());
    pkt::PfxLayout layout;
    layout.keys = {shrouded};
    layout.certs = {{cert, "k1", "imported"}};

    CM::X509CertFile file(pkt::BuildPfx(layout), "pw");
    ASSERT_EQ(file.status, 0);
    ASSERT_EQ(file.certs.size(), 1u);
    ASSERT_NE(file.certs[0]->pbeKey, nullptr);
    EXPECT_EQ(file.certs[0]->pbeKey->key, kek);  // derived on the token
    const PKCS11::TokenInfo keygen = tokenhub_test::OnlyToken("HDIMAGE keygen");
    ASSERT_TRUE(Login(keygen, "00000000"));
    ASSERT_EQ(store.ImportCertificate(keygen, file.certs[0], CertImportPersonal, false, nullptr), 0u)
        << ::testing::PrintToString(p11log.Lines());

    // The key's new container shows up as a token holding the certificate.
    const CM::X509Cert* found = nullptr;
    ASSERT_TRUE(kt::eventually([&] {
        PKCS11::Manager::Instance().ReloadTokensContent(PKCS11::Manager::ReloadWait);
        store.Reload();
        CM::CertStorage::ReadLock lock(store);
        for (CM::X509Cert* c : store.personal_certs) {
            if (c->info.subject != "CN=imported") continue;
            c->AddRef();
            found = c;
            return true;
        }
        return false;
    }));
    Handle imported(found);
    Login(imported->token, "00000000");
    // It signs as the engine key does.
    const std::string hash(32, '\x33');
    std::string signature;
    ASSERT_TRUE(CM::IkeSign(imported.get(), hash, signature, ident)) << log.Dump();
    EXPECT_TRUE(o.Verify(key, hash, Reversed(signature)));
    EVP_PKEY_free(key);
}

// keyslot lists its GOST mechanisms alone: no transport for a key in clear,
// so its tokens keep single DES as the choice, said once when found, and a
// clear RSA key is refused by the module (it makes no session keys) with
// nothing left behind. Its own import, the GOST-wrapped key above, needs none.
TEST_F(Gost, KeyslotOffersNoClearKeyTransport) {
    const std::string said =
        "Private key transport: import under single DES (CKM_DES_CBC_PAD), export under single "
        "DES (CKM_DES_CBC_PAD), token: HDIMAGE\\gw2001 / ";
    size_t lines = 0;
    for (const std::string& l : p11log.Lines()) lines += l.find(said) != std::string::npos;
    EXPECT_EQ(lines, 1u) << ::testing::PrintToString(p11log.Lines());
    ASSERT_EQ(Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out clear.pem"), 0);
    ASSERT_EQ(Openssl("pkcs8 -topk8 -nocrypt -in clear.pem -outform DER -out clear.p8"), 0);
    const std::string pkcs8 = kt::readFile(pki.path("clear.p8"));
    PKCS11::TokenSession s(tokens["2001"], PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
    ASSERT_TRUE(s.opened);
    p11log.Clear();
    EXPECT_FALSE(s.CreatePrivKeyObject(PKI_ALG_RSA, "clear", pkcs8, true));
    EXPECT_TRUE(p11log.Has("] C_GenerateKey 0x54")) << ::testing::PrintToString(p11log.Lines());
    std::string exported;
    EXPECT_FALSE(s.ExportPrivateKey(ids["2001"], exported));
    EXPECT_TRUE(exported.empty());
    std::string publicKey;
    EXPECT_FALSE(s.GetRawPubKeyObjectData(0, "clear", publicKey));     // no key object was made
    EXPECT_TRUE(s.GetRawPubKeyObjectData(0, ids["2001"], publicKey));  // the container's key is as it was
}

}  // namespace
