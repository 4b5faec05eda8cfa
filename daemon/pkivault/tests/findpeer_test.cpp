// Peer certificate verification without revocation: received certificates,
// the ranking of candidates, identities, key usage, path lengths, the
// check of trusted self-signatures, and the texts of events 118 and 119.
#include <gtest/gtest.h>

#include "ike_fixture.h"
#include "pkivault/findpeer.h"

namespace {

using pkt::Handle;

using pkt::Subject;

// The readable text is filled for a distinguished name alone. An address is passed as raw bytes in
// value.
LPCFG::ipsecid_t Id(uint32_t kind, const std::string& value) {
    LPCFG::ipsecid_t id;
    id.kind = kind;
    id.value = value;
    id.text = kind == LPCFG::ipsecid_t::NAME_DN ? value : "";
    return id;
}

// The chain is root, Sub CA, gw. Sub CA and gw exist at first just as files of the test PKI, so
// the verifier knows them only if a test sends or imports them.
class FindPeer : public pkt::IkeStoreTest {
protected:
    void SetUp() override {
        IkeStoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The root has to exist before the next line, which signs Sub CA with its key. Sub CA in
        // turn is needed for gw.
        Root();
        pki.Cert("sub", "/CN=Sub CA", pkt::Pki::Issued("root", pkt::Pki::SubCaExt()));
        pki.Cert("gw", "/CN=gw",
                 pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt() + "subjectAltName = IP:10.0.0.1, DNS:gw.example\n"));
        auth.name = "peers";
    }
    // Returns void because the ASSERT macros need it. A certificate that can't be parsed ends this
    // function, but the caller goes on with what was received so far.
    void Receive(pkt::HeldList& received, const std::vector<std::string>& names) {
        for (const std::string& n : names) {
            const std::string der = pki.Der(n);
            ASSERT_TRUE(CM::VCertsListAddRawX509(received, der.data(), der.size(), ident)) << n;
        }
    }
    // The received list is gone when this returns, yet the tests go on to read the result, so the
    // result has to hold a reference of its own. The caller puts it in a Handle to release it.
    const CM::X509Cert* Verify(const std::vector<std::string>& sent, const LPCFG::ipsecid_t& expected,
                               uint32_t mode = LPARAMS::CRL_DISABLE, const std::string& prefix = "") {
        pkt::HeldList received;
        Receive(received, sent);
        return CM::IkeVerifyPeerCertificate(auth, expected, received, mode, prefix, ident);
    }
    // Gives an empty text if the file holds no certificate, so the comparison fails and no missing
    // element is read.
    std::string Serial(const std::string& name) {
        CM::X509CertFile f(pki.Der(name), "");
        return f.certs.empty() ? "" : f.certs[0]->info.serial;
    }

    LPCFG::auth_ike_t auth;
    const TLogIdent ident = pkt::ExchangeIdent();
    // Four raw bytes with the length given, because the zero bytes would otherwise end the string
    // early. It is the address in gw's alternative names.
    const LPCFG::ipsecid_t byIp = Id(LPCFG::ipsecid_t::NAME_IP, std::string("\x0a\x00\x00\x01", 4));
};

// Certificates can arrive singly or as a bundle. Both ways add to the same list, and data that
// can't be parsed is logged and refused.
TEST_F(FindPeer, ReceivedCertificatesAndTheirEvents) {
    pkt::HeldList received;
    EXPECT_FALSE(CM::VCertsListAddRawX509(received, "junk", 4, ident));
    EXPECT_EQ(log.Count("Failed to parse received X509 certificate"), 1u);
    EXPECT_FALSE(CM::VCertsListAddRawPKCS7(received, "junk", 4, ident));
    EXPECT_EQ(log.Count("Failed to parse received certificates in PKCS7 format"), 1u);
    // A bundle in the peer's order; a certificate that may not be used is left out.
    pki.Cert("odd", "/CN=odd", pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt() + "1.2.3.4.5 = critical, ASN1:NULL\n"));
    // The unusable certificate is put between two good ones, which shows that the rest of the
    // bundle is still read after it.
    pki.Run("openssl crl2pkcs7 -nocrl -certfile gw.pem -certfile odd.pem -certfile sub.pem -outform DER -out b.p7");
    const std::string bundle = kt::readFile(pki.path("b.p7"));
    ASSERT_TRUE(CM::VCertsListAddRawPKCS7(received, bundle.data(), bundle.size(), ident));
    // Three were sent and two kept. The call still succeeds, so a true result does not mean that
    // everything in the bundle was accepted.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]->info.subject, "CN=gw");
    EXPECT_EQ(received[1]->info.subject, "CN=Sub CA");
    EXPECT_EQ(received[0]->info.kind, uint32_t(CertKindPeer));
    EXPECT_EQ(log.CountAttr("Received certificate [PKCS7]:  \\\n\t\tSubject: CN=gw"), 1u) << log.Dump();
    EXPECT_EQ(log.Count("Certificate contains unknown critical extension"), 1u);
    const std::string der = pki.Der("gw");
    ASSERT_TRUE(CM::VCertsListAddRawX509(received, der.data(), der.size(), ident));
    EXPECT_EQ(log.Count("Received certificate [X509]:"), 1u);
}

// The message about a chosen certificate shows the chain from the peer's certificate up to the
// root, each with its source, and the search parameters are checked beside it.
TEST_F(FindPeer, SelectedChainAndSearchTexts) {
    // The first pattern matches nothing, so the text must name cert_remote[2]: patterns are
    // numbered from 1.
    auth.cert_remote = {Subject("CN=nothing"), Subject("CN=gw")};
    Handle chosen(Verify({"gw", "sub"}, byIp));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->info.subject, "CN=gw");
    // One algorithm throughout: named once, on the first line.
    EXPECT_EQ(log.CountAttr(" \\\n\t  [income] CN=gw / " + Serial("gw") +
                            " / RSA \\\n\t    [CA, income] CN=Sub CA \\\n\t"
                            "      [Root CA, trusted] CN=Root CA"),
              1u)
        << log.Dump();
    EXPECT_EQ(log.CountAttr(" \\\n\t  id_remote:\t (IP4) 10.0.0.1 \\\n\t  LSP rule:\t 'peers'->cert_remote[2],\t CRL "
                            "processing: disabled"),
              1u);
    // One pattern: no pattern number; the CRL mode with its prefix.
    const struct {
        LPCFG::ipsecid_t id;
        uint32_t mode;
        const char* prefix;
        const char* text;
    } cases[] = {
        {Id(LPCFG::ipsecid_t::NAME_HOST, "gw.example"), LPARAMS::CRL_ENABLE_SOFT, "ldap://dir",
         "id_remote:\t (FQDN) gw.example \\\n\t  LSP rule:\t 'peers',\t CRL processing: enabled(soft): ldap://dir"},
        {Id(LPCFG::ipsecid_t::NAME_DN, "CN=gw"), LPARAMS::CRL_ENABLE, "",
         "id_remote:\t (DN) CN=gw \\\n\t  LSP rule:\t 'peers',\t CRL processing: enabled"},
    };
    auth.cert_remote = {Subject("CN=gw")};
    for (const auto& c : cases) {
        log.Clear();
        // Held just for its release. These rows run with CRL processing switched on and check the
        // texts, not whether the certificate is accepted.
        Handle h(Verify({"gw", "sub"}, c.id, c.mode, c.prefix));
        EXPECT_EQ(log.CountAttr(c.text), 1u) << c.text << "\n" << log.Dump();
    }
    // Without patterns, and without comparing the identity.
    auth.cert_remote.clear();
    auth.no_map_id_remote = true;
    log.Clear();
    // The certificate has no such mail address, so it can pass only if the identity is really not
    // compared.
    Handle any(Verify({"gw", "sub"}, Id(LPCFG::ipsecid_t::NAME_USER, "nobody@example")));
    EXPECT_TRUE(any);
    EXPECT_EQ(log.CountAttr("id_remote:\t ignored, 'no_map_id_remote' is set in LSP rule \\\n\t  LSP rule:\t 'peers' - "
                            "'cert_remote' is empty"),
              1u)
        << log.Dump();
}

// Candidates that fail before a chain is built are listed with the reason and the issuer, in the
// order the peer sent them.
TEST_F(FindPeer, RefusedCandidatesWithTheirReasons) {
    pki.Cert("old", "/CN=old",
             pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt() + "subjectAltName = IP:10.0.0.1\n", "20200101000000Z",
                              "20210101000000Z"));
    // The extensions are written out in full because this certificate must have no key usage at
    // all. A missing extension is treated like one without Digital Signature.
    pki.Cert("bare", "/CN=bare",
             pkt::Pki::Issued("sub",
                              "basicConstraints = CA:FALSE\nsubjectAltName = IP:10.0.0.1\n"
                              "authorityKeyIdentifier = keyid\n"));
    pki.Cert("elsewhere", "/CN=elsewhere",
             pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt() + "subjectAltName = IP:10.9.9.9\n"));
    // The same certificate twice, and one whose address is another: not candidates.
    EXPECT_FALSE(Handle(Verify({"old", "old", "bare", "elsewhere", "sub"}, byIp)));
    // Five were sent. The second copy of old is dropped, elsewhere has another address and Sub CA
    // has none, which leaves old and bare.
    EXPECT_EQ(log.Count("Found certificates: 2"), 1u) << log.Dump();
    // Refused before any chain was built: one-element chains.
    EXPECT_EQ(log.CountAttr(" \\\n\t  1: \tNot valid after: "), 1u);
    EXPECT_EQ(
        log.CountAttr(" \\\n\t    [income] CN=old / RSA\t (issuer: CN=Sub CA) \\\n\t  2: \tDoes not contain "
                      "required key usage: Digital Signature \\\n\t    [income] CN=bare / RSA\t (issuer: CN=Sub CA)"),
        1u);
    EXPECT_EQ(log.Count("Certificate does not contain required key usage: Digital Signature"), 1u);
    // The setting that waives the key usage: a warning, and the chain checks decide.
    pkt::ScopedParam<LPARAMS::Server::BoolParam, bool> waive(LPARAMS::server.IKE.CERT_IGNORE_KEY_USAGE_BITS, true);
    log.Clear();
    Handle bare(Verify({"bare", "sub"}, byIp));
    EXPECT_TRUE(bare);
    EXPECT_EQ(log.Count("Enabled setting 'CERT_IGNORE_KEY_USAGE_BITS' allows you to use this certificate"), 1u);
}

// A refusal for the wrong name says what the peer sent: the certificates
// that became no candidate, with their alternative names and issuers (the
// authorities of the chain left out), after the identity searched for.
TEST_F(FindPeer, ReceivedCertificatesThatAreNoCandidates) {
    pki.Cert("elsewhere", "/CN=elsewhere",
             pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt() + "subjectAltName = IP:10.9.9.9, DNS:b.example\n"));
    pki.Cert("nameless", "/CN=nameless", pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt()));
    EXPECT_FALSE(Handle(Verify({"elsewhere", "nameless", "sub"}, byIp)));
    EXPECT_EQ(log.Count("Found certificates: 0"), 1u) << log.Dump();
    EXPECT_EQ(log.CountAttr(" \\\n\t  id_remote:\t (IP4) 10.0.0.1 "), 1u) << log.Dump();
    EXPECT_EQ(
        log.CountAttr(" \\\n\t  received: \tNot issued for id_remote, alternative names: IP=10.9.9.9,DNS=b.example"
                      " \\\n\t    [income] CN=elsewhere / RSA\t (issuer: CN=Sub CA)"
                      " \\\n\t  received: \tNot issued for id_remote, alternative names: none"
                      " \\\n\t    [income] CN=nameless / RSA\t (issuer: CN=Sub CA)"),
        1u)
        << log.Dump();
    EXPECT_EQ(log.CountAttr("CN=Sub CA / RSA"), 0u) << "the peer's authority is no certificate for it: " << log.Dump();
    // Of the right name but outside the rule's patterns; a candidate is not listed twice.
    auth.cert_remote = {Subject("CN=nothing")};
    log.Clear();
    EXPECT_FALSE(Handle(Verify({"gw", "sub"}, byIp)));
    EXPECT_EQ(log.CountAttr(" \\\n\t  received: \tDoes not match the rule's certificate patterns or key algorithm, "
                            "alternative names: IP=10.0.0.1,DNS=gw.example \\\n\t    [income] CN=gw / RSA"),
              1u)
        << log.Dump();
    // The pattern has to go, or old would be left out by it and never become a candidate.
    auth.cert_remote.clear();
    pki.Cert("old", "/CN=old",
             pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt() + "subjectAltName = IP:10.0.0.1\n", "20200101000000Z",
                              "20210101000000Z"));
    log.Clear();
    EXPECT_FALSE(Handle(Verify({"old", "sub"}, byIp)));
    EXPECT_EQ(log.Count("Found certificates: 1"), 1u) << log.Dump();
    // Old is refused for its date but was a candidate, and it is reported as one. Listing it again
    // as received would name it twice.
    EXPECT_EQ(log.CountAttr("received: "), 0u) << log.Dump();
}

// A chain must not merely end in a trusted certificate: if cert_trust is set, one of the trusted
// certificates in the chain has to match it.
TEST_F(FindPeer, TrustPatternsAndTheStoresOwnCertificates) {
    auth.cert_trust = {Subject("CN=Another Root")};
    EXPECT_FALSE(Handle(Verify({"gw", "sub"}, byIp)));
    EXPECT_EQ(log.CountAttr("No one of the trusted certificates in chain don't matched to the field 'cert_trust' from "
                            "LSP rule"),
              1u);
    auth.cert_trust = {Subject("CN=Root CA")};
    EXPECT_TRUE(Handle(Verify({"gw", "sub"}, byIp)));
    // The intermediate from the store instead of the peer.
    ASSERT_EQ(Import(pki.Der("sub"), CertImportTrusted), 0u);
    PersonalOnToken("mine", "/CN=mine", "rsa:1024", "0f01", pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt()));
    log.Clear();
    // The peer sends gw alone, and the link to the root can be made only with the Sub CA imported
    // above.
    EXPECT_TRUE(Handle(Verify({"gw"}, byIp)));
    auth.cert_trust.clear();
    // With this pattern and an empty list from the peer, the store's Sub CA is the one certificate
    // that could be taken.
    auth.cert_remote = {Subject("CN=Sub CA")};
    log.Clear();
    // The store's trusted certificates are candidates only for a named identity.
    EXPECT_FALSE(Handle(Verify({}, byIp)));  // Sub CA has no address
    EXPECT_EQ(log.Count("Found certificates: 0"), 1u);
    log.Clear();
    EXPECT_FALSE(Handle(Verify({}, Id(LPCFG::ipsecid_t::NAME_DN, "CN=Sub CA"))));  // no signing usage
    EXPECT_EQ(log.Count("Found certificates: 1"), 1u) << log.Dump();
    // The name is the same as before, but it is no longer compared. The identity then counts as
    // not given, and the trusted certificate is no candidate: 0 instead of 1.
    auth.no_map_id_remote = true;
    log.Clear();
    EXPECT_FALSE(Handle(Verify({}, Id(LPCFG::ipsecid_t::NAME_DN, "CN=Sub CA"))));
    EXPECT_EQ(log.Count("Found certificates: 0"), 1u) << log.Dump();
}

TEST_F(FindPeer, PathLengthOfTheAuthorities) {
    // A path length of 0 lets this authority sign end certificates but allows no further authority
    // beneath it.
    const std::string pathZero =
        "basicConstraints = critical, CA:TRUE, pathlen:0\nkeyUsage = keyCertSign, cRLSign\n"
        "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
    pki.Cert("zero", "/CN=Zero CA", pkt::Pki::Issued("root", pathZero));
    pki.Cert("below", "/CN=Below CA", pkt::Pki::Issued("zero", pkt::Pki::SubCaExt()));
    pki.Cert("near", "/CN=near", pkt::Pki::Issued("zero", pkt::Pki::EndEntityExt() + "subjectAltName = IP:10.0.0.1\n"));
    pki.Cert("far", "/CN=far", pkt::Pki::Issued("below", pkt::Pki::EndEntityExt() + "subjectAltName = IP:10.0.0.1\n"));
    // Near is signed by Zero CA directly, so there are 0 authorities between them and the limit of
    // 0 holds. Far has Below CA in between, which makes 1 and breaks it.
    EXPECT_TRUE(Handle(Verify({"near", "zero"}, byIp)));
    EXPECT_FALSE(Handle(Verify({"far", "below", "zero"}, byIp)));
    EXPECT_EQ(log.CountAttr("The number of sub-CAs exceeds Path Length Constraint of the CA certificate: CN=Zero CA"),
              1u)
        << log.Dump();
}

TEST_F(FindPeer, TrustedSelfSignaturesAreCheckedOnlyWhenAsked) {
    // A trusted root whose own signature is broken: its trust ends the walk.
    pki.Cert("broken", "/CN=Broken Root", pkt::Pki::Options());
    std::string der = pki.Der("broken");
    // The signature is the last field of a certificate, so a bit changed this close to the end
    // spoils it and leaves the name and the public key as they were. The signature of leaf can
    // therefore still be checked with that key.
    der[der.size() - 3] ^= 0x01;
    ASSERT_EQ(Import(der, CertImportTrusted), 0u);
    pki.Cert("leaf", "/CN=leaf",
             pkt::Pki::Issued("broken", pkt::Pki::EndEntityExt() + "subjectAltName = IP:10.0.0.1\n"));
    // The root is accepted because it is in the trusted store, and its own signature is not looked
    // at.
    EXPECT_TRUE(Handle(Verify({"leaf"}, byIp)));
    pkt::ScopedParam<LPARAMS::Server::BoolParam, bool> strict(LPARAMS::server.IKE.CERT_CHAIN_VERIFY_TRUSTED, true);
    log.Clear();
    // Same certificates, same store: the setting alone turns acceptance into refusal.
    EXPECT_FALSE(Handle(Verify({"leaf"}, byIp)));
    EXPECT_EQ(log.CountAttr(": \tInvalid signature"), 1u) << log.Dump();
}

}  // namespace
