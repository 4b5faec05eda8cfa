// Certificate request items from the trusted authorities on SoftHSM2, with
// strongswan-pki and openssl | sha1sum as oracles of the key hash and
// Python's cryptography of the DER subject Name, and messages 120 to 122.
#include <gtest/gtest.h>

#include <algorithm>

#include "hexcodec.h"
#include "ike_fixture.h"
#include "pkivault/findtrust.h"

namespace {

using pkt::Handle;

// Collects what the list builder hands out. Add has the shape of a plain callback, so it finds its
// object only through the user pointer: whoever passes Items::Add must pass the address of an
// Items with it, as Build does.
struct Items {
    std::vector<std::string> got;
    static void Add(const std::string& item, void* user) { static_cast<Items*>(user)->got.push_back(item); }
};

using pkt::Subject;

class FindTrust : public pkt::IkeStoreTest {
protected:
    // The ASSERT ends this helper alone and the calling test runs on, so a failed import can show
    // up again as a wrong item count further down.
    void Trust(const std::string& name, const std::string& subject, const std::string& start = "",
               const std::string& end = "") {
        pkt::Pki::Options o;
        o.start = start;
        o.end = end;
        ASSERT_EQ(Import(pki.Cert(name, subject, o), CertImportTrusted), 0u) << subject;
    }
    // With a null rule the trusted certificates are taken without patterns; with a rule, the
    // entries of its cert_trust choose them. The result is false when no item could be made.
    bool Build(Items& items, uint32_t format, const LPCFG::auth_ike_t* a) {
        return CM::IkeBuildCertRequestList(Items::Add, &items, format, a, ident);
    }
    // The position of the first message holding `part`, or -1.
    int Position(const std::string& part) {
        // Works on one copy of the messages, so the index is a place in the log's order and two
        // results can be compared to tell which message came first.
        const std::vector<std::string> texts = log.Texts();
        for (size_t i = 0; i < texts.size(); ++i) {
            if (texts[i].find(part) != std::string::npos) return int(i);
        }
        return -1;
    }
    // Expected texts get their dates from the same formatter and the stored validity, so no date
    // format is written into the tests.
    std::string Time(cert_time64_t t) {
        std::string out;
        return CertTimeToString(t, out);
    }

    // Each test gets a fresh fixture, so the rule starts without a name or patterns and a test
    // fills in only what it needs.
    LPCFG::auth_ike_t auth;
    const TLogIdent ident = pkt::ExchangeIdent();
};

TEST_F(FindTrust, ItemsAreKeyHashesOrSubjectNamesAsTheOraclesMakeThem) {
    Trust("one", "/O=Kormine/CN=One CA");
    Trust("two", "/CN=Two CA");
    // Format 1 must give key hashes, while 0 and 7 must both give the DER subject name.
    for (uint32_t format : {1u, 0u, 7u}) {
        Items items;
        ASSERT_TRUE(Build(items, format, nullptr));
        ASSERT_EQ(items.got.size(), 2u);
        // Items are expected in the order of the Trust calls, so index 0 belongs to one.pem.
        for (size_t i = 0; i < 2; ++i) {
            const std::string pem = pki.path(i == 0 ? "one.pem" : "two.pem");
            if (format == 1) {
                EXPECT_EQ(items.got[i].size(), 20u);
                // The hash covers the whole DER public key structure, algorithm included. sha1sum
                // prints 40 hex digits and then a file name, hence the cut at 40.
                const std::string sha = pki.Run("openssl x509 -in '" + pem +
                                                "' -pubkey -noout | openssl pkey -pubin -outform DER | sha1sum");
                EXPECT_EQ(hexcodec::encode(items.got[i], hexcodec::Case::Lower), sha.substr(0, 40));
                if (kt::haveProgram("pki")) {
                    const std::string out = kt::shell("pki --keyid --in '" + pem + "' --type x509 2>/dev/null").output;
                    const size_t at = out.find("subjectPublicKeyInfo):");
                    ASSERT_NE(at, std::string::npos) << out;
                    std::string hex;
                    // The marker is 22 characters long, so the scan starts right behind it. Blanks
                    // and separators are dropped, but letters a to f of any following text would
                    // pass as digits, so only the first 40 are compared.
                    for (char c : out.substr(at + 22, 80)) {
                        if (hexcodec::digitValue(c) >= 0) hex += c;
                    }
                    EXPECT_EQ(hexcodec::encode(items.got[i], hexcodec::Case::Lower), hex.substr(0, 40));
                }
            } else if (kt::fileExists("/usr/bin/python3")) {
                const kt::CommandResult r = kt::run({"/usr/bin/python3", "-c",
                                                     "import sys; from cryptography import x509; "
                                                     "print(x509.load_pem_x509_certificate(open(sys.argv[1],'rb').read("
                                                     ")).subject.public_bytes().hex())",
                                                     pem});
                ASSERT_EQ(r.status, 0) << r.output;
                // Python's print ends the hex with a newline, which is added to the expected side
                // here.
                EXPECT_EQ(hexcodec::encode(items.got[i], hexcodec::Case::Lower) + "\n", r.output);
            }
        }
    }
    // The log is not cleared between the rounds, so one message per format makes three.
    EXPECT_EQ(log.CountAttr("Trusted certificates are selected to form list of Cert Request"), 3u);
    EXPECT_EQ(log.CountAttr(" - not defined yet, empty 'cert_trust' will be used"), 3u);
    EXPECT_EQ(log.CountAttr(" \\\n\t  1: \tO=Kormine,CN=One CA / RSA \\\n\t  2: \tCN=Two CA / RSA"), 3u) << log.Dump();
}

TEST_F(FindTrust, AnEmptyStoreOfAuthorities) {
    Items items;
    auth.name = "peers";
    // The rule has a name but no patterns, and the store has no authority: both are reported, and
    // the callback is never called.
    EXPECT_FALSE(Build(items, 1, &auth));
    EXPECT_TRUE(items.got.empty());
    EXPECT_EQ(log.CountAttr("'peers' - 'cert_trust' is empty"), 1u) << log.Dump();
    EXPECT_EQ(log.CountAttr("Trusted Certificates DB is empty"), 1u);
}

TEST_F(FindTrust, ExpiredAuthoritiesAreReportedAndLeftOut) {
    // One validity ended in the past and the other starts in 2090, so both ways of being out of
    // date are covered.
    Trust("old", "/CN=Old CA", "20200101000000Z", "20210101000000Z");
    Trust("later", "/CN=Later CA", "20900101000000Z", "20910101000000Z");
    // The handles keep both certificates referenced, so their validity can be read for the
    // expected text below.
    Handle old(Trusted("CN=Old CA")), later(Trusted("CN=Later CA"));
    ASSERT_TRUE(old && later);
    auth.name = "peers";
    auth.cert_trust = {Subject("CN=Nothing"), Subject("CN=Old CA"), Subject("CN=Later CA")};
    Items items;
    EXPECT_FALSE(Build(items, 0, &auth));
    EXPECT_EQ(log.CountAttr("Not currently valid Trusted Certificates matching to LSP rule were found: \\\n\t  1: "
                            "cert_trust[2]: \tCN=Old CA / RSA,\t Valid from: " +
                            Time(old->info.valid_from) + " to: " + Time(old->info.valid_to) +
                            " \\\n\t  2: cert_trust[3]: \tCN=Later CA / RSA,\t Valid from: " +
                            Time(later->info.valid_from) + " to: " + Time(later->info.valid_to)),
              1u)
        << log.Dump();
    // With nothing valid left, the expired ones are reported by the message above alone.
    EXPECT_EQ(log.Count("Expired Trusted certificates are found"), 0u);

    // With a valid one too: one item, 122 for the expired, then 120.
    Root();
    auth.cert_trust.push_back(Subject("CN=Root CA"));
    log.Clear();
    ASSERT_TRUE(Build(items, 0, &auth));
    EXPECT_EQ(items.got.size(), 1u);
    const int expired = Position("Expired Trusted certificates are found");
    const int selected = Position("Trusted certificates are selected");
    ASSERT_GE(expired, 0);
    // A missing selection message gives -1 and fails here too, since expired is at least 0.
    EXPECT_GT(selected, expired);
    // In this message the expired certificates are listed without their pattern number.
    EXPECT_EQ(log.CountAttr(" \\\n\t  1: \tCN=Old CA / RSA,\t Valid from: "), 1u) << log.Dump();
    EXPECT_EQ(log.CountAttr(" \\\n\t  1: cert_trust[4]: \tCN=Root CA / RSA"), 1u);
}

TEST_F(FindTrust, PatternsAndDuplicates) {
    Trust("one", "/CN=One CA");
    // A certificate matching the second and the third pattern is listed once, as 2.
    auth.name = "peers";
    auth.cert_trust = {Subject("CN=Nothing"), Subject("CN=One CA"), Subject("CN=One CA")};
    Items items;
    ASSERT_TRUE(Build(items, 1, &auth));
    EXPECT_EQ(items.got.size(), 1u);
    EXPECT_EQ(log.CountAttr(" \\\n\t  1: cert_trust[2]: \tCN=One CA / RSA"), 1u) << log.Dump();
    // No pattern matches.
    auth.cert_trust = {Subject("CN=Nothing")};
    log.Clear();
    EXPECT_FALSE(Build(items, 1, &auth));
    EXPECT_EQ(log.CountAttr("No Trusted Certificates matching to LSP rule were found"), 1u);

    // The same authority on two tokens: two items, two lines.
    ASSERT_EQ(
        kt::run({"softhsm2-util", "--init-token", "--free", "--label", "Twin", "--so-pin", soPin, "--pin", pin}).status,
        0);
    // The new token was made by another process while the module was loaded, so the provider is
    // dropped and added again before Twin is looked up.
    PKCS11::Manager::Instance().FreeProviders();
    PKCS11::ProviderInfo info = tokenhub_test::Prov(SOFTHSM_MODULE, "SoftHSM");
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    CM::X509CertFile file(pki.Der("one"), "");
    ASSERT_EQ(
        store.ImportCertificate(tokenhub_test::OnlyToken("Twin"), file.certs[0], CertImportTrusted, false, &heldSoPin),
        0u);
    store.Reload();
    Items twice;
    log.Clear();
    ASSERT_TRUE(Build(twice, 1, nullptr));
    ASSERT_EQ(twice.got.size(), 2u);
    // Both copies carry the same key, so the hashes are equal; only repeated pattern matches are
    // merged, not copies on different tokens.
    EXPECT_EQ(twice.got[0], twice.got[1]);
    EXPECT_EQ(log.CountAttr(" \\\n\t  1: \tCN=One CA / RSA \\\n\t  2: \tCN=One CA / RSA"), 1u) << log.Dump();
}

}  // namespace
