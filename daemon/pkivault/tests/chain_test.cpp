// Chains over the store (made by openssl), the local chain check against the
// authorities an IKE peer asks for, identity mapping and the verification of
// a stored certificate, whose signatures are checked on a SoftHSM2 token.
#include "pkivault/cert_chain.h"
#include "pkivault/cert_sign.h"
#include "pkivault/cert_time.h"
#include "pkivault/cert_verify.h"
#include "settingstore/server.h"
#include "store_fixture.h"

namespace {

using CM::CertStorage;
using CM::X509Cert;

// openssl adds key identifiers unless told not to.
const char kNoAki[] =
    "basicConstraints = critical, CA:TRUE\nkeyUsage = keyCertSign, cRLSign\n"
    "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = none\n";
const char kPlainEe[] = "basicConstraints = CA:FALSE\nauthorityKeyIdentifier = none\n";

class Chains : public pkt::EngineTest {
protected:
    void TearDown() override { store.ClearAll(); }

    // Puts the certificate into the list of its kind and returns it.
    X509Cert* Put(const std::string& der, uint32_t kind) {
        void* h = CertEngine_CreateCertHandle(der.data(), uint32_t(der.size()));
        EXPECT_NE(h, nullptr);
        auto* cert = new X509Cert(h, nullptr);
        cert->info.kind = kind;
        CertStorage::WriteLock lock(store);
        CertStorage::X509CertsDB& list = kind == CertKindTrusted    ? store.trusted_certs
                                         : kind == CertKindPersonal ? store.personal_certs
                                                                    : store.untrusted_certs;
        list.push_back(cert);
        return cert;
    }
    // Builds from a certificate that is not in the store.
    uint32_t Build(const std::string& der, uint32_t flags, std::vector<std::string>* subjects = nullptr,
                   const CM::X509CertsList& extra = {}) {
        void* h = CertEngine_CreateCertHandle(der.data(), uint32_t(der.size()));
        CM::X509CertsList chain{new X509Cert(h, nullptr)};
        const uint32_t result = CMT_BuildCertChain(chain, extra, flags);
        if (subjects != nullptr) {
            for (const X509Cert* c : chain) subjects->push_back(c->info.subject);
        }
        CM::X509CertsListClear(chain);
        return result;
    }

    pkt::Pki pki;
    CertStorage& store = CertStorage::Instance();
};

TEST_F(Chains, ResultsOnATableOfChains) {
    const std::string root = pki.Cert("root", "/CN=Root", pkt::Pki::Options());
    const std::string sub = pki.Cert("sub", "/CN=Sub", pkt::Pki::Issued("root", pkt::Pki::SubCaExt()));
    const std::string ee = pki.Cert("ee", "/CN=ee", pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt()));
    const std::string direct = pki.Cert("direct", "/CN=direct", pkt::Pki::Issued("root", pkt::Pki::EndEntityExt()));
    struct {
        const char* name;
        std::vector<std::pair<std::string, uint32_t>> stored;
        std::string start;
        uint32_t flags;
        uint32_t result;
        std::vector<std::string> chain;
    } cases[] = {
        {"end entity under a trusted root",
         {{root, CertKindTrusted}},
         direct,
         7,
         CertChainTrusted,
         {"CN=direct", "CN=Root"}},
        {"whole chain",
         {{root, CertKindTrusted}, {sub, CertKindUntrusted}},
         ee,
         7,
         CertChainTrusted,
         {"CN=ee", "CN=Sub", "CN=Root"}},
        {"an untrusted root above a trusted intermediate",
         {{root, CertKindUntrusted}, {sub, CertKindTrusted}},
         ee,
         7,
         CertChainNotTrusted,
         {"CN=ee", "CN=Sub", "CN=Root"}},
        {"trusted intermediate, stop there",
         {{root, CertKindUntrusted}, {sub, CertKindTrusted}},
         ee,
         0x17,
         CertChainTrusted,
         {"CN=ee", "CN=Sub"}},
        {"trusted intermediate, root absent",
         {{sub, CertKindTrusted}},
         ee,
         7,
         CertChainTrustedOpen,
         {"CN=ee", "CN=Sub"}},
        {"untrusted intermediate, root absent",
         {{sub, CertKindUntrusted}},
         ee,
         7,
         CertChainIncomplete,
         {"CN=ee", "CN=Sub"}},
        {"root not searched without flag 1", {{root, CertKindTrusted}}, direct, 6, CertChainIncomplete, {"CN=direct"}},
        {"personal issuers only with flag 4",
         {{root, CertKindPersonal}},
         direct,
         3,
         CertChainIncomplete,
         {"CN=direct"}},
    };
    for (const auto& c : cases) {
        store.ClearAll();
        for (const auto& s : c.stored) Put(s.first, s.second);
        std::vector<std::string> chain;
        EXPECT_EQ(Build(c.start, c.flags, &chain), c.result) << c.name;
        EXPECT_EQ(chain, c.chain) << c.name;
    }
    // A self-signed root alone: trusted when stored so, else not.
    store.ClearAll();
    EXPECT_EQ(Build(root, 7), uint32_t(CertChainNotTrusted));
    X509Cert* stored = Put(root, CertKindTrusted);
    stored->AddRef();
    CM::X509CertsList alone{stored};
    EXPECT_EQ(CMT_BuildCertChain(alone, {}, 7), uint32_t(CertChainTrusted));
    EXPECT_EQ(alone.size(), 1u);
    CM::X509CertsListClear(alone);
    // The certificates the peer sent count as well.
    void* h = CertEngine_CreateCertHandle(root.data(), uint32_t(root.size()));
    auto* fromPeer = new X509Cert(h, nullptr);
    fromPeer->info.kind = CertKindTrusted;
    EXPECT_EQ(Build(direct, 3, nullptr, {fromPeer}), uint32_t(CertChainTrusted));
    CM::VCertHandleClose(fromPeer);
}

TEST_F(Chains, CyclesAndIssuerChoice) {
    // A and B name each other as issuer (without key identifiers).
    pkt::Pki::Options selfA;
    selfA.ext = kNoAki;
    pki.Cert("a0", "/CN=A", selfA);
    const std::string b = pki.Cert("b", "/CN=B", pkt::Pki::Issued("a0", kNoAki));
    const std::string a = pki.Cert("a", "/CN=A", pkt::Pki::Issued("b", kNoAki));
    Put(b, CertKindUntrusted);
    Put(a, CertKindUntrusted);
    EXPECT_EQ(Build(a, 7), uint32_t(CertChainCycle));

    // Two issuers of one name: the latest one valid at the certificate's start.
    store.ClearAll();
    pkt::Pki::Options early, late;
    early.ext = late.ext = kNoAki;
    early.start = "20200101000000Z";
    early.end = "20400101000000Z";
    late.start = "20220101000000Z";
    late.end = "20400101000000Z";
    const std::string twin1 = pki.Cert("twin1", "/CN=Twin", early);
    const std::string twin2 = pki.Cert("twin2", "/CN=Twin", late);
    X509Cert* first = Put(twin1, CertKindTrusted);
    X509Cert* second = Put(twin2, CertKindTrusted);
    // Without key identifiers the name alone links them.
    const char* plain = kPlainEe;
    const std::string inBoth =
        pki.Cert("inBoth", "/CN=inBoth", pkt::Pki::Issued("twin2", plain, "20230101000000Z", "20300101000000Z"));
    const std::string before =
        pki.Cert("before", "/CN=before", pkt::Pki::Issued("twin2", plain, "20190101000000Z", "20300101000000Z"));
    auto issuerOf = [&](const std::string& der) {
        void* h = CertEngine_CreateCertHandle(der.data(), uint32_t(der.size()));
        CM::X509CertsList chain{new X509Cert(h, nullptr)};
        CMT_BuildCertChain(chain, {}, 7);
        const X509Cert* found = chain.size() > 1 ? chain[1] : nullptr;
        CM::X509CertsListClear(chain);
        return found;
    };
    EXPECT_EQ(issuerOf(inBoth), second);
    EXPECT_EQ(issuerOf(before), first);  // valid in neither: the first found
}

TEST_F(Chains, KeyKindAndKeyIdentifiers) {
    // A DSA (and, with the engine, a GOST) authority of the right name is no
    // issuer of a certificate signed with RSA.
    pkt::Pki::Options dsa;
    dsa.keyType = "dsa";
    dsa.md = "sha1";
    Put(pki.Cert("dsaCa", "/CN=Mixed", dsa), CertKindTrusted);
    if (pkt::HaveGostEngine()) {
        pkt::Pki::Options gost;
        gost.keyType = "gost2001";
        Put(pki.Cert("gostCa", "/CN=Mixed", gost), CertKindTrusted);
    }
    pki.Cert("rsaCa", "/CN=Mixed", pkt::Pki::Options());
    const std::string ee = pki.Cert("ee", "/CN=ee", pkt::Pki::Issued("rsaCa", pkt::Pki::EndEntityExt()));
    EXPECT_EQ(Build(ee, 7), uint32_t(CertChainIncomplete));

    // With the RSA authority stored: an authority key identifier that names
    // no stored key still links by name; no identifier links by name too.
    Put(pki.Der("rsaCa"), CertKindTrusted);
    EXPECT_EQ(Build(ee, 7), uint32_t(CertChainTrusted));
    pki.Cert("otherKey", "/CN=Mixed", pkt::Pki::Options());
    const std::string foreign =
        pki.Cert("foreign", "/CN=foreign", pkt::Pki::Issued("otherKey", pkt::Pki::EndEntityExt()));
    std::vector<std::string> chain;
    EXPECT_EQ(Build(foreign, 7, &chain), uint32_t(CertChainTrusted));
    EXPECT_EQ(chain, (std::vector<std::string>{"CN=foreign", "CN=Mixed"}));
    const std::string bare = pki.Cert("bare", "/CN=bare", pkt::Pki::Issued("rsaCa", kPlainEe));
    EXPECT_EQ(Build(bare, 7), uint32_t(CertChainTrusted));
}

TEST_F(Chains, LocalChainAgainstRequestedAuthorities) {
    const std::string root = pki.Cert("root", "/CN=Root", pkt::Pki::Options());
    const std::string sub = pki.Cert("sub", "/CN=Sub", pkt::Pki::Issued("root", pkt::Pki::SubCaExt()));
    const std::string ee = pki.Cert("ee", "/CN=ee", pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt()));
    X509Cert* rootCert = Put(root, CertKindTrusted);
    X509Cert* subCert = Put(sub, CertKindUntrusted);
    X509Cert* local = Put(ee, CertKindPersonal);
    struct Wanted {
        std::string id;
        unsigned asked = 0;
    };
    auto check = [&](uint32_t format, const std::string& id) {
        Wanted wanted{id};
        CM::IkeCertRequestIter requests{format,
                                        [](const std::string& candidate, void* context) {
                                            auto* w = static_cast<Wanted*>(context);
                                            ++w->asked;
                                            return candidate == w->id;
                                        },
                                        &wanted};
        CertStorage::ReadLock lock(store);
        return std::make_pair(CM::CheckLocalChainUnlocked(local, requests), wanted.asked);
    };
    EXPECT_EQ(check(0, rootCert->subjectDer), std::make_pair(true, 3u));
    EXPECT_EQ(check(1, subCert->publicKeyHash), std::make_pair(true, 2u));
    EXPECT_EQ(check(1, rootCert->subjectDer), std::make_pair(false, 3u));  // a subject is no key hash
    EXPECT_EQ(check(0, "nobody"), std::make_pair(false, 3u));
}

TEST_F(Chains, IdentityMapping) {
    const std::string der =
        pki.SelfSigned("gw", "/C=RU/CN=gw", {"subjectAltName=IP:10.1.2.3,DNS:gw.example,email:admin@example"});
    const std::string plain = pki.SelfSigned("plain", "/CN=plain");
    void* h = CertEngine_CreateCertHandle(der.data(), uint32_t(der.size()));
    X509Cert cert(h, nullptr);
    void* p = CertEngine_CreateCertHandle(plain.data(), uint32_t(plain.size()));
    X509Cert noNames(p, nullptr);
    auto id = [](uint32_t kind, bool any, const std::string& value, const std::string& text = "") {
        LPCFG::ipsecid_t i;
        i.kind = kind;
        i.any = any;
        i.value = value;
        i.text = text;
        return i;
    };
    using I = LPCFG::ipsecid_t;
    struct {
        const char* name;
        LPCFG::ipsecid_t id;
        const X509Cert* cert;
        const std::string* value;
    } cases[] = {
        {"address", id(I::NAME_IP, false, std::string("\x0A\x01\x02\x03", 4)), &cert, &cert.extensions.alt_subject.ip},
        {"other address", id(I::NAME_IP, false, std::string("\x0A\x01\x02\x04", 4)), &cert, nullptr},
        {"any host name", id(I::NAME_HOST, true, ""), &cert, &cert.extensions.alt_subject.dns},
        {"any host name, none there", id(I::NAME_HOST, true, ""), &noNames, nullptr},
        {"user", id(I::NAME_USER, false, "admin@example"), &cert, &cert.extensions.alt_subject.email},
        {"user in another case", id(I::NAME_USER, false, "Admin@example"), &cert, nullptr},
        {"distinguished name", id(I::NAME_DN, false, "", "C=RU,CN=gw"), &cert, &cert.subjectDer},
        {"other name", id(I::NAME_DN, false, "", "CN=gw"), &cert, nullptr},
        {"key id never maps", id(I::NAME_KEYID, true, "x"), &cert, nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(cert_map_to_lp_cfg_ipsecid(*c.cert, c.id), c.value) << c.name;

    LPCFG::ipsecid_list_t ids{id(I::NAME_USER, false, "nobody@example"), id(I::NAME_HOST, false, "gw.example"),
                              id(I::NAME_IP, true, "")};
    LPCFG::ipsecid_t out;
    out.text = "kept";
    EXPECT_EQ(cert_map_to_lp_cfg_ipsecid_list(&out, cert, ids), 2u);
    EXPECT_EQ(out.kind, uint32_t(I::NAME_HOST));
    EXPECT_EQ(out.value, "gw.example");
    EXPECT_EQ(out.text, "kept");
    EXPECT_EQ(cert_map_to_lp_cfg_ipsecid_list(nullptr, noNames, ids), 0u);
}

// Verification of a stored certificate, signatures checked on SoftHSM2.
class Verify : public pkt::SoftHsmTest {
protected:
    X509Cert* Put(const std::string& der, uint32_t kind) {
        void* h = CertEngine_CreateCertHandle(der.data(), uint32_t(der.size()));
        auto* cert = new X509Cert(h, nullptr);
        cert->info.kind = kind;
        CertStorage& store = CertStorage::Instance();
        CertStorage::WriteLock lock(store);
        (kind == CertKindTrusted ? store.trusted_certs : store.untrusted_certs).push_back(cert);
        return cert;
    }
    std::pair<int, std::string> Check(const X509Cert* cert, uint32_t mode = 0) {
        std::string text;
        const int result = CMT_VerifyCertChain(cert, mode, text);
        return {result, text};
    }
};

TEST_F(Verify, StoredCertificatesAndTheirChains) {
    pkt::Pki::Options rootOptions;
    rootOptions.ext =
        "basicConstraints = critical, CA:TRUE, pathlen:0\nkeyUsage = keyCertSign, cRLSign\n"
        "subjectKeyIdentifier = hash\n";
    Put(pki.Cert("root", "/CN=Root", rootOptions), CertKindTrusted);
    X509Cert* direct = Put(pki.Cert("direct", "/CN=direct", pkt::Pki::Issued("root", pkt::Pki::EndEntityExt())), 1);
    X509Cert* sub = Put(pki.Cert("sub", "/CN=Sub", pkt::Pki::Issued("root", pkt::Pki::SubCaExt())), 1);
    X509Cert* deep = Put(pki.Cert("deep", "/CN=deep", pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt())), 1);
    X509Cert* future =
        Put(pki.Cert("future", "/CN=future", pkt::Pki::Issued("root", pkt::Pki::EndEntityExt(), "29990101000000Z")), 1);
    X509Cert* expired =
        Put(pki.Cert("expired", "/CN=expired",
                     pkt::Pki::Issued("root", pkt::Pki::EndEntityExt(), "20100101000000Z", "20110101000000Z")),
            1);
    // An authority of the same name and another key signed this one.
    pkt::Pki::Options impostor;
    impostor.ext = kNoAki;
    pki.Cert("impostor", "/CN=Root", impostor);
    X509Cert* forged = Put(pki.Cert("forged", "/CN=forged", pkt::Pki::Issued("impostor", kPlainEe)), 1);
    // Issued by an end entity, and by an authority that may not sign certificates.
    X509Cert* underEe = Put(pki.Cert("underEe", "/CN=underEe", pkt::Pki::Issued("direct", kPlainEe)), 1);
    pkt::Pki::Options noSign;
    noSign.ext = "basicConstraints = critical, CA:TRUE\nkeyUsage = cRLSign\n";
    Put(pki.Cert("noSign", "/CN=NoSign", noSign), CertKindTrusted);
    X509Cert* unsigned_ = Put(pki.Cert("underNoSign", "/CN=u", pkt::Pki::Issued("noSign", kPlainEe)), 1);
    X509Cert* orphan = Put(pki.SelfSigned("orphanCa", "/CN=Orphan CA"), 1);

    EXPECT_EQ(Check(direct), std::make_pair(1, std::string()));
    EXPECT_EQ(Check(deep).second,
              "The number of sub-CAs exceeds Path Length Constraint of the CA certificate: CN=Root");
    EXPECT_EQ(Check(sub), std::make_pair(1, std::string()));
    EXPECT_EQ(Check(future).second.find("Certificate will be valid from: "), 0u);
    EXPECT_EQ(Check(expired).second.find("Certificate is not valid after: "), 0u);
    EXPECT_EQ(Check(forged), std::make_pair(0, std::string("Invalid signature")));
    EXPECT_EQ(Check(underEe).second, "Not CA certificate present in chain: CN=direct");
    EXPECT_EQ(Check(unsigned_).second,
              "Signature cannot be checked. Issuer[0] does not contain required key usage: Certificate Signing");
    EXPECT_EQ(Check(orphan), std::make_pair(0, std::string("Certificates chain is not trusted")));
    direct->extensions.private_key_valid_to = CertTimePack(2011, 0, 1, 0, 0, 0);
    EXPECT_EQ(Check(direct).second.find("Private key of the certificate is not valid after: "), 0u);
    direct->extensions.private_key_valid_to = CERT_TIME_NONE;
    // No certificate of the chain names a distribution point: every CRL mode passes it.
    EXPECT_EQ(Check(direct, 1), std::make_pair(1, std::string()));
    EXPECT_EQ(Check(direct, 2), std::make_pair(1, std::string()));

    // The settings that waive or tighten checks.
    LPARAMS::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.setValue(true);
    EXPECT_EQ(Check(unsigned_), std::make_pair(1, std::string()));
    LPARAMS::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.setValue(false);
    LPARAMS::server.IKE.CERT_CHAIN_VERIFY_TRUSTED.setValue(true);
    EXPECT_EQ(Check(direct), std::make_pair(1, std::string()));  // the root's own signature checked too
    LPARAMS::server.IKE.CERT_CHAIN_VERIFY_TRUSTED.setValue(false);

    // The primitive with no token for the algorithm.
    EXPECT_EQ(CM::X509Cert_Verify(0x9010E, direct->publicKey, "data", "sig"), int(CM::VerifyNoToken));
}

}  // namespace
