// Certificate files from the management server onto SoftHSM2 tokens, and
// certificates out to peers as DER and PKCS#7 read back by openssl.
#include <gtest/gtest.h>

#include <algorithm>

#include "ike_fixture.h"
#include "pkivault/cert_transfer.h"

namespace {

using pkt::Handle;

class Transfer : public pkt::IkeStoreTest {
protected:
    void SetUp() override {
        IkeStoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        PKCS11::Manager::Instance().SetTokenPasswordHandler(&answers);
    }
    void TearDown() override {
        PKCS11::Manager::Instance().SetTokenPasswordHandler(nullptr);
        IkeStoreTest::TearDown();
    }
    // The subjects of a PKCS#7 bundle as openssl lists them, in order.
    std::vector<std::string> Bundle(const std::string& der) {
        File("bundle.p7", der);
        const std::string text = pki.Run("openssl pkcs7 -inform DER -in bundle.p7 -print_certs -noout");
        std::vector<std::string> subjects;
        for (size_t at = text.find("subject="); at != std::string::npos; at = text.find("subject=", at + 1))
            subjects.push_back(text.substr(at + 8, text.find('\n', at) - at - 8));
        return subjects;
    }
    pkt::PinAnswers answers;
};

TEST_F(Transfer, WhatCannotBeImportedSaysWhy) {
    pki.Cert("root", "/CN=Root CA", pkt::Pki::Options());
    pki.Run("openssl pkcs12 -export -nokeys -in root.pem -passout pass:right -out root.p12");
    const struct {
        std::string data, password, text;
    } cases[] = {
        {kt::readFile(pki.path("root.p12")), "wrong", "wrong password"},
        {"no certificate at all", "", "can't parse cert data"},
        {pki.Der("root").substr(0, 100), "", "can't parse cert data"},
    };
    for (const auto& c : cases) {
        std::string result = "before: ";
        EXPECT_FALSE(CM::ImportCertsFromFile(c.data, c.password, result));
        EXPECT_EQ(result, "before: " + c.text);
    }
    // An empty bundle imports nothing and succeeds.
    std::string result;
    std::string empty;
    ASSERT_TRUE(CM::VCertsListToRawPKCS7(CM::X509CertsList(), 0, empty, pkt::ExchangeIdent()));
    EXPECT_TRUE(CM::ImportCertsFromFile(empty, "", result));
    EXPECT_EQ(result, "");
    // An end-entity certificate without its key pair on any token.
    pki.Cert("lone", "/CN=lone", pkt::Pki::Issued("root", pkt::Pki::EndEntityExt()));
    EXPECT_FALSE(CM::ImportCertsFromFile(pki.Der("lone"), "", result));
    EXPECT_EQ(result, "Key Pair not found for cert: CN=lone");
    // A critical extension nobody knows, with the setting off.
    pki.Cert("odd", "/CN=Odd CA", pkt::Pki::Issued("", pkt::Pki::Options().ext + "1.2.3.4.5 = critical, ASN1:NULL\n"));
    result.clear();
    EXPECT_FALSE(CM::ImportCertsFromFile(pki.Der("odd"), "", result));
    EXPECT_EQ(result, "ImportCertErrorUnknownCriticalExtension: CN=Odd CA");
    // Without any token even garbage is refused for that reason first.
    PKCS11::Manager::Instance().FreeProviders();
    result.clear();
    EXPECT_FALSE(CM::ImportCertsFromFile("garbage", "", result));
    EXPECT_EQ(result, "no tokens to import");
}

TEST_F(Transfer, AuthorityAndEndEntityGoWhereTheyBelong) {
    // A second token holds the key pair; trusted certificates go to the first
    // token that can hold them (SoftHSM2 lists its tokens in no fixed order).
    ASSERT_EQ(kt::run({"softhsm2-util", "--init-token", "--free", "--label", "Second", "--so-pin", soPin, "--pin", pin})
                  .status,
              0);
    PKCS11::Manager::Instance().FreeProviders();
    PKCS11::ProviderInfo info = tokenhub_test::Prov(SOFTHSM_MODULE, "SoftHSM");
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    pki.Cert("root", "/CN=Root CA", pkt::Pki::Options());
    pki.Key("gw", "rsa:1024");
    ASSERT_EQ(kt::run({"softhsm2-util", "--import", pki.path("gw.key"), "--token", "Second", "--label", "gw", "--id",
                       "0c01", "--pin", pin})
                  .status,
              0);
    pki.Cert("gw", "/CN=gw", pkt::Pki::Issued("root", pkt::Pki::EndEntityExt()));
    pki.Run("openssl crl2pkcs7 -nocrl -certfile root.pem -certfile gw.pem -outform DER -out both.p7");
    const std::string file = kt::readFile(pki.path("both.p7"));

    std::string result;
    ASSERT_TRUE(CM::ImportCertsFromFile(file, "", result)) << result;
    EXPECT_EQ(result, "");
    store.Reload();
    Handle root(Trusted("CN=Root CA"));
    Handle gw(Local("CN=gw"));
    ASSERT_TRUE(root && gw);
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    auto trustCapable =
        std::find_if(tokens.begin(), tokens.end(), [](const PKCS11::TokenInfo& t) { return t.trustCapable; });
    ASSERT_NE(trustCapable, tokens.end());
    EXPECT_EQ(root->token.label, trustCapable->label);
    EXPECT_EQ(gw->token.label, "Second");
    // Again: everything is there already.
    EXPECT_TRUE(CM::ImportCertsFromFile(file, "", result));
    EXPECT_EQ(result, "");
}

TEST_F(Transfer, CertificatesSentToThePeer) {
    Root();
    pki.Cert("sub", "/CN=Sub CA", pkt::Pki::Issued("root", pkt::Pki::SubCaExt()));
    ASSERT_EQ(Import(pki.Der("sub"), CertImportTrusted), 0u);
    PersonalOnToken("gw", "/CN=gw", "rsa:1024", "0c02", pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt()));
    PersonalOnToken("gw2", "/CN=gw two", "rsa:1024", "0c03");
    Handle gw(Local("CN=gw"));
    ASSERT_TRUE(gw);
    const TLogIdent ident = pkt::ExchangeIdent();
    log.Clear();

    std::string out = "untouched";
    EXPECT_FALSE(CM::VCertHandleToRawX509(nullptr, out, ident));
    EXPECT_EQ(out, "untouched");
    ASSERT_TRUE(CM::VCertHandleToRawX509(gw.get(), out, ident));
    EXPECT_EQ(out, pki.Der("gw"));
    EXPECT_EQ(log.Count("Certificate will be sent [X509]:"), 1u);
    EXPECT_EQ(log.CountAttr("Subject: CN=gw \\\n\t\tIssuer: CN=Sub CA"), 1u);

    pkt::HeldList chain;
    ASSERT_TRUE(CM::BuildLocalCertChain(chain, gw.get(), ident));
    ASSERT_EQ(chain.size(), 3u);
    log.Clear();
    ASSERT_TRUE(CM::VCertsListToRawPKCS7(chain, 0, out, ident));
    EXPECT_TRUE(Bundle(out).empty());
    EXPECT_TRUE(log.Texts().empty());
    ASSERT_TRUE(CM::VCertsListToRawPKCS7(chain, 2, out, ident));
    EXPECT_EQ(Bundle(out), (std::vector<std::string>{"CN = gw", "CN = Sub CA"}));
    EXPECT_EQ(log.Count("Certificate will be sent [PKCS7]:"), 2u);

    ASSERT_TRUE(CM::LocalCertsExportToRawPKCS7(out, ident));
    EXPECT_EQ(Bundle(out), (std::vector<std::string>{"CN = gw", "CN = gw two"}));
    store.ClearAll();
    ASSERT_TRUE(CM::LocalCertsExportToRawPKCS7(out, ident));
    EXPECT_TRUE(Bundle(out).empty());
}

}  // namespace
