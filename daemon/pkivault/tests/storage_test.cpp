// The certificate store on a SoftHSM2 token: how a reload sorts what it
// finds, imports with their result codes, deletions, exports, CRLs and
// preshared keys, the daemon's hooks and the reloads that token events
// schedule.
#include <chrono>
#include <mutex>

#include <openssl/pem.h>

#include "pkivault/cert_engine.h"
#include "pkivault/cert_storage.h"
#include "reactor.h"
#include "settingstore/server.h"
#include "store_fixture.h"
#include "kt/wait.h"
#include "hexcodec.h"

namespace {

using namespace tokenhub_test;
using CM::CertStorage;
using CM::X509Cert;

// What the daemon's hooks were told.
struct Hooks {
    // One mutex guards all the lists. Hooks may fire on another thread than the test's when the
    // event manager runs the reloads.
    std::mutex lock;
    std::vector<std::string> appeared, disappeared, pskAppeared, pskDisappeared, tokens;

    // A single instance for the process, since the hooks below capture nothing and need a fixed
    // place to write to.
    static Hooks& Get() {
        static Hooks hooks;
        return hooks;
    }
    // Empties the record of the previous test before hooking in. Add takes the same mutex, so a
    // hook that fires meanwhile waits until the whole table is set.
    static void Install() {
        Hooks& h = Get();
        std::lock_guard<std::mutex> g(h.lock);
        h.appeared.clear();
        h.disappeared.clear();
        h.pskAppeared.clear();
        h.pskDisappeared.clear();
        h.tokens.clear();
        CM::Callbacks.PersonalCertAppeared = [](const X509Cert*, const CertInfo& i) { Add(Get().appeared, i.subject); };
        CM::Callbacks.PersonalCertDisappeared = [](const X509Cert*, const CertInfo& i) {
            Add(Get().disappeared, i.subject);
        };
        CM::Callbacks.PresharedKeyAppeared = [](const std::string& n) { Add(Get().pskAppeared, n); };
        CM::Callbacks.PresharedKeyDisappeared = [](const std::string& n) { Add(Get().pskDisappeared, n); };
        CM::Callbacks.TokenInserted = [](const PKCS11::TokenInfo& t) { Add(Get().tokens, t.label); };
        // Cleared explicitly, so that a hook set elsewhere does not stay in force during these
        // tests.
        CM::Callbacks.ProviderInserted = nullptr;
    }
    // Assigning a default table drops every hook in one step, including those these tests do not
    // set.
    static void Remove() { CM::Callbacks = CM::CallbacksTable{}; }
    // `list` has to be one of the lists of Get(), because that is the instance whose mutex is
    // taken.
    static void Add(std::vector<std::string>& list, const std::string& v) {
        std::lock_guard<std::mutex> g(Get().lock);
        list.push_back(v);
    }
    // Returns a copy made under the mutex, so a test can compare it while hooks go on adding.
    static std::vector<std::string> Of(std::vector<std::string>& list) {
        std::lock_guard<std::mutex> g(Get().lock);
        return list;
    }
};

// Trusted imports are made with the security officer's PIN and the others with the user's, which
// is why both are kept here.
class Store : public pkt::SoftHsmTest {
protected:
    void SetUp() override {
        pkt::SoftHsmTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(log.ok());
        // The hooks go in before the first Reload, and that Reload brings the store in line with
        // the fresh token, whatever an earlier test left in it.
        Hooks::Install();
        store.Reload();
    }
    void TearDown() override {
        // The hooks go first, so that what the base class takes down is not recorded as
        // disappeared.
        Hooks::Remove();
        pkt::SoftHsmTest::TearDown();
    }

    // The subjects (and kinds) of one list of the store, in order.
    std::vector<std::string> Subjects(const CertStorage::X509CertsDB& list) {
        // Each entry is the subject, a slash and the kind number, for example "CN=Root/2". In
        // these tests trusted entries show 2, personal ones 3, other certificates 1 and the
        // entries of the key pair list 5.
        CertStorage::ReadLock lock(store);
        std::vector<std::string> out;
        for (const X509Cert* c : list) out.push_back(c->info.subject + "/" + std::to_string(c->info.kind));
        return out;
    }
    // The certificate belongs to `file` and may be used only as long as that lives. An index past
    // the end gives null, and a bad status is reported without stopping the test.
    X509Cert* FileCert(CM::X509CertFile& file, size_t i = 0) {
        EXPECT_EQ(file.status, 0);
        return file.certs.size() > i ? file.certs[i] : nullptr;
    }
    uint32_t Import(const std::string& data, uint32_t mode, const secret::String* pin, const std::string& password = "",
                    bool exportable = false) {
        CM::X509CertFile file(data, password);
        X509Cert* cert = FileCert(file);
        // 99 marks input that yielded no certificate. It is not one of the store's results, so
        // such a case cannot pass for an import that was refused.
        return cert != nullptr ? store.ImportCertificate(token, cert, mode, exportable, pin) : 99u;
    }
    // A root, an intermediate and an end-entity certificate of it.
    void MakeChain() {
        pki.Cert("root", "/CN=Root", pkt::Pki::Options());
        pkt::Pki::Options sub;
        sub.issuer = "root";
        sub.ext = pkt::Pki::SubCaExt();
        pki.Cert("sub", "/CN=Sub", sub);
        pkt::Pki::Options ee;
        ee.issuer = "sub";
        ee.ext = pkt::Pki::EndEntityExt();
        pki.Cert("gw", "/CN=gw", ee);
        pki.Run("openssl pkcs12 -export -in gw.pem -inkey gw.key -passout pass:pw -out gw.p12");
    }

    // The token layer's failures, for messages.
    std::string Errors() {
        std::string out;
        for (const std::string& l : p11log.Lines()) {
            // An empty line is passed over as well, since the first character of an empty
            // std::string reads as the null character.
            if (l[0] == 'E') out += l + "\n";
        }
        return out;
    }

    pkt::LogCapture log;
    CertStorage& store = CertStorage::Instance();
    const secret::String pin{"1234"};
    const secret::String soPin{"5678"};
};

// The token is filled with one object of every sort, partly through imports and partly behind the
// store's back, and a reload must place each in its list. Further reloads show that nothing is
// announced twice and that a removal is noticed.
TEST_F(Store, ReloadSortsWhatTheTokenHolds) {
    MakeChain();
    pki.SelfSigned("other", "/CN=Other", {"basicConstraints=CA:FALSE"});
    pki.SelfSigned("ed", "/CN=Ed", {}, "ed25519");
    EXPECT_EQ(Import(pki.Der("root"), CertImportTrusted, &soPin), 0u);
    // The key must be on the token before the import below: a certificate file without a private
    // key counts as personal only beside its key pair.
    PutPublicKey(pki.Der("gw"), "gw-pair");
    EXPECT_EQ(Import(pki.Der("gw"), CertImportPersonal, &pin), 0u) << Errors();
    {
        // The session writes to the token directly, so the store knows nothing of these objects
        // until the Reload below.
        auto s = Session();
        // An intermediate and an end-entity certificate stored plainly, a key
        // pair without certificate, an unreadable object, an unusable one.
        PKCS11::CertObject plain;
        // The object is reused, and a field that is not set again keeps its value: the last two
        // objects still have category 3. Neither category makes a certificate trusted, as both end
        // up in the untrusted list.
        plain.category = 2;
        plain.id = "sub";
        plain.value = pki.Der("sub");
        ASSERT_TRUE(s->CreateCertObject(plain, "", nullptr));
        plain.category = 3;
        plain.id = "other";
        plain.value = pki.Der("other");
        ASSERT_TRUE(s->CreateCertObject(plain, "", nullptr));
        ASSERT_TRUE(s->GenerateKeyPair(PKI_ALG_RSA, 1024, "bare", false));
        plain.id = "junk";
        plain.value = "not a certificate";
        ASSERT_TRUE(s->CreateCertObject(plain, "", nullptr));
        plain.id = "ed";
        plain.value = pki.Der("ed");
        ASSERT_TRUE(s->CreateCertObject(plain, "", nullptr));
    }
    log.Clear();
    store.Reload();
    // Sorting goes by how an object is kept on the token, not by its content alone: Sub is a CA,
    // yet without a trusted import it is listed as untrusted.
    EXPECT_EQ(Subjects(store.trusted_certs), std::vector<std::string>{"CN=Root/2"});
    EXPECT_EQ(Subjects(store.personal_certs), std::vector<std::string>{"CN=gw/3"});
    EXPECT_EQ(Subjects(store.untrusted_certs), (std::vector<std::string>{"CN=Sub/1", "CN=Other/1"}));
    // Data that cannot be parsed is not dropped but listed with the key pairs under a substitute
    // subject.
    EXPECT_EQ(Subjects(store.keypair_entries),
              (std::vector<std::string>{"Certificate object of unknown format/5", "Key Pair without Certificate/5"}));
    // The Ed25519 certificate is in none of the lists. This one line, with the identifier of its
    // key algorithm, is the trace it leaves.
    EXPECT_EQ(log.Count("Unknown Public Key algorithm: 1.3.101.112"), 1u);
    {
        CertStorage::ReadLock lock(store);
        // Index 1, because the unreadable object comes first in this list, as the check above has
        // established.
        const X509Cert* pair = store.keypair_entries[1];
        EXPECT_EQ(pair->info.key_length, 1024);
        std::string fingerprint;
        EXPECT_TRUE(CertEngine_FingerprintSHA1(pair->publicKey, fingerprint, 0));
        // There is no certificate to take a fingerprint from, so it is computed over the public
        // key.
        EXPECT_EQ(pair->extensions.sha1_fingerprint, fingerprint);
        // In place of a serial stands "#" and the object's identifier in hex: "bare" is the bytes
        // 62 61 72 65 and gives #62617265.
        EXPECT_EQ(pair->info.serial, "#" + hexcodec::encode(std::string("bare")));
    }
    EXPECT_EQ(Hooks::Of(Hooks::Get().appeared), std::vector<std::string>{"CN=gw"});

    // Unchanged objects keep their certificate objects; a reload that finds
    // nothing new tells nobody.
    X509Cert* before = store.personal_certs[0];
    store.Reload();
    // Compares addresses, not content: a reload must carry the same object over, so that pointers
    // held elsewhere stay good.
    EXPECT_EQ(store.personal_certs[0], before);
    EXPECT_EQ(Hooks::Of(Hooks::Get().appeared).size(), 1u);

    // A certificate that leaves the token leaves the store.
    ASSERT_TRUE(Session()->DeleteCertObject(before->info.id));
    // The deletion went past the store, so the store learns of it here. `before` must not be used
    // after this reload.
    store.Reload();
    EXPECT_TRUE(Subjects(store.personal_certs).empty());
    EXPECT_EQ(Hooks::Of(Hooks::Get().disappeared), std::vector<std::string>{"CN=gw"});
}

// A copy of a certificate changed and signed again with its key.
std::string Tampered(pkt::Pki& pki, const std::string& name, void (*change)(X509*)) {
    // The certificate is signed again after the change, so it is refused for the changed field and
    // not for a broken signature. The key is read from the file of the same name, so this works
    // for self-signed certificates.
    const std::string der = pki.Der(name);
    // d2i_X509 moves the pointer it is given, hence a separate one beside `der`.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    BIO* kb = BIO_new_file(pki.path(name + ".key").c_str(), "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    change(x);
    // Has to follow the change, because the signature covers the altered fields.
    X509_sign(x, key, EVP_sha256());
    // A null pointer makes i2d_X509 allocate the buffer itself. It is copied into the result and
    // then released with OPENSSL_free.
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    std::string result(reinterpret_cast<char*>(out), size_t(n));
    OPENSSL_free(out);
    EVP_PKEY_free(key);
    BIO_free(kb);
    X509_free(x);
    return result;
}

// Thirteen characters, just like a two-digit-year time, but with an X where the closing Z belongs.
// ASN1_STRING_set stores bytes unchecked, so the certificate still decodes and only reading the
// time fails.
void BadTime(ASN1_TIME* t) { ASN1_STRING_set(t, "490101000000X", 13); }

// The cases run in order on one token and some lean on earlier ones: "already stored" needs the
// "trusted CA" before it, and the personal import needs the key put on the token up front.
TEST_F(Store, ImportResultCodes) {
    MakeChain();
    pki.SelfSigned("ed", "/CN=Ed", {}, "ed25519");
    pki.SelfSigned("self", "/CN=Self", {"basicConstraints=CA:FALSE"});
    // The extension is marked critical, and X.509 demands that a certificate with an unknown
    // critical extension be refused.
    pki.SelfSigned("crit", "/CN=Crit", {"1.2.3.4.5=critical,ASN1:NULL"});
    // Self-signed, so its issuer is empty too, but the result names the subject. The case of an
    // empty issuer alone therefore needs a changed certificate.
    pki.SelfSigned("empty", "/");
    pki.SelfSigned("t", "/CN=Times");
    // Signed with the RSA key of "t", so the key is of a known kind and only the signature
    // algorithm is not.
    pki.Run("openssl req -x509 -key t.key -subj /CN=Sha3 -sha3-256 -days 3 -outform DER -out sha3.der");
    const secret::String wrong("0000");
    PKCS11::TokenInfo gone;
    gone.label = "no such token";
    gone.serialNumber = "none";
    PutPublicKey(pki.Der("gw"), "gw-pair");

    struct {
        const char* name;
        std::string der;
        uint32_t mode;
        const secret::String* pin;
        uint32_t result;
    } cases[] = {
        {"unknown public-key algorithm", pki.Der("ed"), CertImportTrusted, &soPin, CM::CertUnknownKeyAlg},
        {"unknown signature algorithm", kt::readFile(pki.path("sha3.der")), CertImportTrusted, &soPin,
         CM::CertUnknownSignAlg},
        {"unknown critical extension", pki.Der("crit"), CertImportTrusted, &soPin, CM::CertUnknownCriticalExtension},
        {"unreadable times",
         Tampered(pki, "t",
                  [](X509* x) {
                      // Both times are unreadable here, which has a code of its own; the two cases
                      // after it break one end each and expect the code for that end.
                      BadTime(X509_getm_notBefore(x));
                      BadTime(X509_getm_notAfter(x));
                  }),
         CertImportTrusted, &soPin, CM::CertInvalidTime},
        {"unreadable start", Tampered(pki, "t", [](X509* x) { BadTime(X509_getm_notBefore(x)); }), CertImportTrusted,
         &soPin, CM::CertInvalidValidFrom},
        {"unreadable end", Tampered(pki, "t", [](X509* x) { BadTime(X509_getm_notAfter(x)); }), CertImportTrusted,
         &soPin, CM::CertInvalidValidTo},
        {"empty subject", pki.Der("empty"), CertImportTrusted, &soPin, CM::CertEmptySubject},
        {"empty issuer",
         Tampered(pki, "t",
                  [](X509* x) {
                      // X509_set_issuer_name takes a copy, so the empty name is freed here.
                      X509_NAME* none = X509_NAME_new();
                      X509_set_issuer_name(x, none);
                      X509_NAME_free(none);
                  }),
         CertImportTrusted, &soPin, CM::CertEmptyIssuer},
        {"security officer refused", pki.Der("root"), CertImportTrusted, &wrong, CM::ImportCertErrorLoginSO},
        {"trusted CA", pki.Der("root"), CertImportTrusted, &soPin, CM::ImportCertOk},
        {"already stored", pki.Der("root"), CertImportTrusted, &soPin, CM::ImportCertAlreadyExist},
        {"personal without a key pair", pki.Der("sub"), CertImportPersonal, &pin, CM::ImportCertErrorNotPersonal},
        {"personal beside its key pair", pki.Der("gw"), CertImportPersonal, &pin, CM::ImportCertOk},
    };
    // A trusted end-entity certificate stays on the token but enters the
    // store only with the next reload.
    EXPECT_EQ(Import(pki.Der("self"), CertImportTrusted, &soPin), uint32_t(CM::ImportCertWarningTrustedNotCA));
    EXPECT_TRUE(Subjects(store.trusted_certs).empty());
    for (const auto& c : cases) {
        EXPECT_EQ(Import(c.der, c.mode, c.pin), c.result) << c.name << "\n" << Errors();
    }
    // The log has not been cleared since the start: the two trusted certificates that reached the
    // token, Self and Root, give one such line between them.
    EXPECT_EQ(log.Count("Trusted Certificate imported:"), 1u);
    EXPECT_EQ(log.Count("Personal Certificate imported:"), 1u);
    // Self is listed now without a Reload in this test, so one of the imports in the table has
    // brought it in.
    EXPECT_EQ(Subjects(store.trusted_certs), (std::vector<std::string>{"CN=Self/2", "CN=Root/2"}));
    EXPECT_EQ(Subjects(store.personal_certs), std::vector<std::string>{"CN=gw/3"});

    // Sessions: a token that is gone, a user PIN the token refuses.
    {
        CM::X509CertFile file(pki.Der("sub"), "");
        // On the real token the same certificate and mode gave ImportCertErrorNotPersonal. Here
        // the session fails first, so the key pair is not looked for.
        EXPECT_EQ(store.ImportCertificate(gone, FileCert(file), CertImportPersonal, false, &pin),
                  uint32_t(CM::ImportCertErrorOpenTokenSession));
    }
    // Login in PKCS#11 holds for the whole application, and the imports above have logged in.
    // Without logging out, a wrong PIN might not be tried at all.
    PKCS11::Manager::Instance().TokenLogout(token, nullptr);
    token = OnlyToken("Store");
    EXPECT_EQ(Import(pki.Der("sub"), CertImportPersonal, &wrong), uint32_t(CM::ImportCertErrorLogin));
    // Mode 3 is neither trusted nor personal: it needs the user's PIN but no key pair, and the
    // certificate goes to the untrusted list. The wrong PIN comes before the right one, since a
    // successful login would hide the refusal.
    EXPECT_EQ(Import(pki.Der("sub"), 3, &wrong), uint32_t(CM::ImportCertErrorLogin));
    EXPECT_EQ(Import(pki.Der("sub"), 3, &pin), uint32_t(CM::ImportCertOk));
    // The leading "CM" and tab matter: "Certificate imported:" alone would also match the lines
    // for trusted and personal certificates.
    EXPECT_EQ(log.Count("CM\tCertificate imported:"), 1u);
    EXPECT_EQ(Subjects(store.untrusted_certs), std::vector<std::string>{"CN=Sub/1"});
}

TEST_F(Store, DeletionsAreLoggedByKind) {
    MakeChain();
    ASSERT_EQ(Import(pki.Der("root"), CertImportTrusted, &soPin), 0u);
    PutPublicKey(pki.Der("gw"), "gw-pair");
    ASSERT_EQ(Import(pki.Der("gw"), CertImportPersonal, &pin), 0u);
    // A key pair without a certificate, to get the third kind of deletion message.
    ASSERT_TRUE(Session()->GenerateKeyPair(PKI_ALG_RSA, 1024, "bare", false));
    store.Reload();
    CertInfo personal, trusted, pair;
    {
        CertStorage::ReadLock lock(store);
        // The infos are copied under the read lock because the deletions below change these lists.
        personal = store.personal_certs.at(0)->info;
        trusted = store.trusted_certs.at(0)->info;
        pair = store.keypair_entries.at(0)->info;
    }
    log.Clear();
    EXPECT_TRUE(store.DeleteCertificate(token, personal));
    EXPECT_TRUE(store.DeleteCertificate(token, trusted));
    EXPECT_TRUE(store.DeleteCertificate(token, pair));
    const std::vector<std::string> texts = log.Texts();
    // Fatal, since the next checks index the three texts.
    ASSERT_EQ(texts.size(), 3u);
    // The event log writes the control characters of a text attribute escaped.
    EXPECT_EQ(texts[0].find("CM\tPersonal Certificate deleted:  \\\\x0a\\x09\\x09Subject: CN=gw"), 0u) << texts[0];
    EXPECT_NE(texts[0].find("label: Store,\\x09 serial: "), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1].find("CM\tTrusted Certificate deleted:"), 0u) << texts[1];
    // The serial shown is the hex form of the identifier "bare".
    EXPECT_EQ(texts[2].find("CM\tKey pair deleted: RSA, #62617265"), 0u) << texts[2];
    EXPECT_TRUE(Subjects(store.personal_certs).empty());
    EXPECT_TRUE(Subjects(store.trusted_certs).empty());
    EXPECT_TRUE(Subjects(store.keypair_entries).empty());
    // Asks the token itself and not the store. The list covers key pairs as well, so the key pair
    // of gw must have gone together with its certificate.
    std::vector<PKCS11::CertObject> left;
    Session()->EnumCertificates(left);
    EXPECT_TRUE(left.empty());

    // A deletion whose token cannot be reached is a failure, and says so.
    PKCS11::TokenInfo gone;
    gone.label = "no such token";
    log.Clear();
    // The certificate has been deleted already, but what fails here is reaching the token. The
    // message takes its kind from the info passed in.
    EXPECT_FALSE(store.DeleteCertificate(gone, personal));
    EXPECT_EQ(log.Count("Can't delete Personal Certificate:"), 1u);
}

TEST_F(Store, ExportsWithTheChain) {
    MakeChain();
    ASSERT_EQ(Import(pki.Der("root"), CertImportTrusted, &soPin), 0u);
    {
        // Stored plainly and not imported, so the chain has to be completed through an untrusted
        // intermediate.
        PKCS11::CertObject sub;
        sub.category = 2;
        sub.id = "sub";
        sub.value = pki.Der("sub");
        ASSERT_TRUE(Session()->CreateCertObject(sub, "", nullptr));
    }
    PutPublicKey(pki.Der("gw"), "gw-pair");
    ASSERT_EQ(Import(pki.Der("gw"), CertImportPersonal, &pin), 0u);
    // Brings in the intermediate, which was written to the token past the store.
    store.Reload();
    CertInfo gw;
    {
        CertStorage::ReadLock lock(store);
        gw = store.personal_certs.at(0)->info;
    }
    std::string out;
    // Of the two flags, the first asks for the chain and the second for the private key. The
    // exported bytes must equal the original file.
    EXPECT_EQ(store.ExportCertificate(token, gw, CM::ExportDER, "", false, false, out), uint32_t(CertExportOk));
    EXPECT_EQ(out, pki.Der("gw"));
    EXPECT_EQ(store.ExportCertificate(token, gw, CM::ExportPEM, "", false, false, out), uint32_t(CertExportOk));
    EXPECT_EQ(out, pki.Pem("gw"));
    EXPECT_EQ(store.ExportCertificate(token, gw, CM::ExportPKCS7, "", true, false, out), uint32_t(CertExportOk));
    kt::writeFile(pki.path("chain.p7b"), out);
    const std::string listed = pki.Run("openssl pkcs7 -inform DER -in chain.p7b -print_certs -noout");
    // A subject that is not found gives npos, the largest value. A missing gw or Sub thus fails
    // one of the two comparisons, but a missing Root would pass both, which is why it is checked
    // separately below.
    EXPECT_LT(listed.find("subject=CN = gw"), listed.find("subject=CN = Sub"));
    EXPECT_LT(listed.find("subject=CN = Sub"), listed.find("subject=CN = Root"));
    EXPECT_NE(listed.find("subject=CN = Root"), std::string::npos);
    EXPECT_EQ(store.ExportCertificate(token, gw, CM::ExportPKCS12, "pass", false, false, out), uint32_t(CertExportOk));
    kt::writeFile(pki.path("out.p12"), out);
    // The details of -info go to the error output, hence RunWithErrors. With -nodes a key in the
    // file would be printed in the clear and be found by the next line.
    const std::string info = pki.RunWithErrors("openssl pkcs12 -in out.p12 -passin pass:pass -nodes -info");
    EXPECT_EQ(info.find("PRIVATE KEY"), std::string::npos);
    EXPECT_NE(info.find("subject=CN = gw"), std::string::npos);

    CertInfo missing = gw;
    // Everything else still matches gw, so the serial is what makes the search fail.
    missing.serial = "00";
    EXPECT_EQ(store.ExportCertificate(token, missing, CM::ExportDER, "", false, false, out),
              uint32_t(CM::ExportCertNotFound));
    // The certificate exists, so the unknown format number is the cause of this result.
    EXPECT_EQ(store.ExportCertificate(token, gw, 9, "", false, false, out), uint32_t(CM::ExportCertBadFormat));
}

TEST(StoreIds, NewObjectIdentifiers) {
    std::string a, b;
    const time_t now = time(nullptr);
    CertStorage::GenNewCertObjectId(a);
    CertStorage::GenNewCertObjectId(b);
    ASSERT_EQ(a.size(), 8u);
    uint64_t va = 0, vb = 0;
    // Rebuilds the number from byte 7 down to byte 0, as the identifier is stored with the least
    // significant byte first. Bytes 05 00 at the front stand for a counter of 5; the upper 48 bits
    // are the time in seconds.
    for (int i = 7; i >= 0; --i) {
        va = va << 8 | uint8_t(a[size_t(i)]);
        vb = vb << 8 | uint8_t(b[size_t(i)]);
    }
    EXPECT_EQ((vb & 0xFFFF) - (va & 0xFFFF), 1u);  // the counter, least significant bytes first
    // One second of slack downwards, since the identifier's clock may lag slightly behind the one
    // read here.
    EXPECT_LE(uint64_t(now) - 1, va >> 16);
    EXPECT_LE(va >> 16, uint64_t(time(nullptr)));
}

// The scripted module, which also moves private keys in and out for real,
// with the event manager running for the reloads that token events schedule.
class FakeStore : public pkt::EngineTest {
protected:
    void SetUp() override {
        pkt::EngineTest::SetUp();
        ResetEtc();
        // The returned control block steers the scripted module: tests set failures and read call
        // counts through it. It is made before the provider is loaded.
        fake = pkt::FreshFake(FAKE_MODULE_A);
        ASSERT_NE(fake, nullptr);
        // The event manager must run before any token event, because the delayed reloads are
        // timers on it.
        ASSERT_EQ(InitReactor(), 0);
        Hooks::Install();
        PKCS11::ProviderInfo info = Prov(FAKE_MODULE_A, "A");
        ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
        token = OnlyToken("Fake");
    }
    void TearDown() override {
        Hooks::Remove();
        // ClearAll stops the scheduling of reloads, so it comes before the providers and the event
        // manager are freed; a timer left over would otherwise fire into them.
        store.ClearAll();
        PKCS11::Manager::Instance().FreeProviders();
        FreeReactor();
        // SetUp may have stopped before `fake` was set. The prepared failures are cleared so that
        // they do not reach a later test.
        if (fake != nullptr) {
            fake->failAt.clear();
            fake->failCreateOfClass.clear();
        }
    }
    // The PIN may be left out on the scripted module. As in the other fixture, 99 means that the
    // file held no certificate.
    uint32_t Import(const std::string& data, uint32_t mode, const std::string& password, bool exportable,
                    const secret::String* pin = nullptr) {
        CM::X509CertFile file(data, password);
        EXPECT_EQ(file.status, 0);
        return file.certs.empty() ? 99u : store.ImportCertificate(token, file.certs[0], mode, exportable, pin);
    }
    // What the token holds in certificates and key pairs.
    size_t TokenObjects() {
        // A session of its own without login, so that the count comes from the token and not from
        // what the store believes.
        PKCS11::TokenSession s(token, PKCS11::TokenSession::OpenNoLogin, nullptr, nullptr);
        std::vector<PKCS11::CertObject> list;
        s.EnumCertificates(list);
        return list.size();
    }
    // Every reload of everything runs the same searches on the token.
    unsigned Searches() { return fake->findInitCalls; }

    FakeControl* fake = nullptr;
    PKCS11::TokenInfo token;
    CertStorage& store = CertStorage::Instance();
    pkt::LogCapture log;
};

TEST_F(FakeStore, ABurstOfEventsGivesOneReloadAfterTheLast) {
    // Scheduling starts with the first Reload, so this event must not arm a timer. WaitReloadDone
    // returns false at once when no reload is pending.
    CM::CertStorage_OnTokenInsert(token);  // still disabled: nothing
    EXPECT_FALSE(store.WaitReloadDone());
    unsigned base = Searches();
    store.Reload();
    // The cost of one reload is measured instead of written down, so the test does not depend on
    // how many searches a reload makes.
    const unsigned perReload = Searches() - base;
    base = Searches();
    // Each event pushes the pending reload back. Ten separate reloads would add ten times
    // perReload, while one must add it once.
    for (int i = 0; i < 10; ++i) CM::CertStorage_OnTokenRemove(token);
    const auto last = std::chrono::steady_clock::now();
    ASSERT_TRUE(store.WaitReloadDone());
    // Timers count whole seconds: the re-armed 2-second timer fires at least
    // one second after the last event.
    EXPECT_GE(std::chrono::steady_clock::now() - last, std::chrono::milliseconds(950));
    EXPECT_EQ(Searches(), base + perReload);  // one reload
    // The burst leaves no second reload behind.
    EXPECT_FALSE(store.WaitReloadDone());
}

TEST_F(FakeStore, WhichEventsSchedule) {
    store.Reload();
    // The flag marks the security officer's login; the user's login further down passes false and
    // does schedule a reload.
    CM::CertStorage_OnTokenLogin(token, true);  // the security officer: nothing
    EXPECT_FALSE(store.WaitReloadDone());
    // A default info matches no loaded provider, so there is nothing new to read.
    PKCS11::ProviderInfo notLoaded;
    CM::CertStorage_OnProviderInsert(notLoaded, 1);
    EXPECT_FALSE(store.WaitReloadDone());
    CM::CertStorage_OnTokenLogin(token, false);
    EXPECT_TRUE(store.WaitReloadDone());
    store.ClearAll();
    CM::CertStorage_OnTokenInsert(token);  // stopped again: nothing
    EXPECT_FALSE(store.WaitReloadDone());
}

TEST_F(FakeStore, ClearAllReleasesAWaiter) {
    store.Reload();
    // Arms the timer, so there is a pending reload for the thread to wait on.
    CM::CertStorage_OnTokenInsert(token);
    kt::Latch released;
    // The thread may get to WaitReloadDone before or after ClearAll. It has to return either way,
    // so its result is not checked.
    std::thread waiter([&] {
        store.WaitReloadDone();
        released.countDown();
    });
    store.ClearAll();
    EXPECT_TRUE(released.wait());
    waiter.join();
}

TEST_F(FakeStore, FailedTokenDeletionIsAFailure) {
    pkt::Pki pki;
    pki.SelfSigned("a", "/CN=A", {"basicConstraints=CA:FALSE"});
    store.Reload();
    CM::X509CertFile file(pki.Der("a"), "");
    // Mode 3 stores the certificate as untrusted and needs no key pair.
    ASSERT_EQ(store.ImportCertificate(token, file.certs[0], 3, false, nullptr), 0u);
    CertInfo info;
    {
        CertStorage::ReadLock lock(store);
        ASSERT_EQ(store.untrusted_certs.size(), 1u);
        info = store.untrusted_certs[0]->info;
    }
    // Hides the fixture's capture, so that the count below covers this deletion only.
    pkt::LogCapture log;
    // The next object deletion on the token will fail; the result is reset right after the call so
    // that the last deletion can succeed.
    fake->destroyResult = CKR_DEVICE_ERROR;
    EXPECT_FALSE(store.DeleteCertificate(token, info));
    fake->destroyResult = CKR_OK;
    EXPECT_EQ(log.Count("Can't delete Certificate:"), 1u);
    {
        CertStorage::ReadLock lock(store);
        EXPECT_EQ(store.untrusted_certs.size(), 1u);  // still on the token, still in the store
    }
    // Works with the same info, which shows that the failed attempt left the entry usable.
    EXPECT_TRUE(store.DeleteCertificate(token, info));
}

}  // namespace

TEST_F(FakeStore, PersonalImportWithItsKeyAndItsFailures) {
    pkt::Pki pki;
    pki.Cert("root", "/CN=Root", pkt::Pki::Options());
    pkt::Pki::Options ee;
    ee.issuer = "root";
    ee.ext = pkt::Pki::EndEntityExt();
    pki.Cert("gw", "/CN=gw", ee);
    pki.Cert("kept", "/CN=kept", ee);
    pki.Cert("leaf", "/CN=leaf", ee);
    pki.Run("openssl pkcs12 -export -in gw.pem -inkey gw.key -passout pass:pw -out gw.p12");
    pki.Run("openssl pkcs12 -export -in kept.pem -inkey kept.key -passout pass:pw -out kept.p12");
    const std::string gw = kt::readFile(pki.path("gw.p12"));
    store.Reload();
    // Counted on the token before any import, as the measure for what a failed import may leave.
    const size_t before = TokenObjects();
    // `failAt` names a module function that shall fail, `refused` a class of object whose creation
    // shall fail. Null and 0 mean none; 0 is also the number of CKO_DATA, so the table cannot
    // refuse data objects.
    struct {
        const char* name;
        const char* failAt;
        CK_OBJECT_CLASS refused;
        uint32_t result;
    } failures[] = {
        {"private key refused", "C_UnwrapKey", 0, CM::ImportCertErrorPrivKey},
        {"public key refused", nullptr, CKO_PUBLIC_KEY, CM::ImportCertErrorPubKey},
        {"certificate refused", nullptr, CKO_CERTIFICATE, CM::ImportCertError},
    };
    // An import with its key puts several objects on the token. Whichever of them is refused,
    // those already written must be taken back, as the count at the end of each pass checks.
    for (const auto& f : failures) {
        if (f.failAt != nullptr) fake->failAt[f.failAt] = CKR_DEVICE_ERROR;
        if (f.refused != 0) fake->failCreateOfClass[f.refused] = CKR_DEVICE_ERROR;
        EXPECT_EQ(Import(gw, CertImportPersonal, "pw", true), f.result) << f.name;
        // Cleared in each pass, so that every row meets its own failure only.
        fake->failAt.clear();
        fake->failCreateOfClass.clear();
        EXPECT_EQ(TokenObjects(), before) << f.name << ": no key object of a failed import stays";
    }

    ASSERT_EQ(Import(gw, CertImportPersonal, "pw", true), uint32_t(CM::ImportCertOk));
    // Imported as not exportable, in contrast to gw before it; the exports below turn on that
    // difference.
    ASSERT_EQ(Import(kt::readFile(pki.path("kept.p12")), CertImportPersonal, "pw", false), uint32_t(CM::ImportCertOk));
    CertInfo exportable, kept;
    {
        CertStorage::ReadLock lock(store);
        ASSERT_EQ(store.personal_certs.size(), 2u);
        // The order of the list is not relied on: each info is picked by its subject from the two
        // entries the check above guarantees.
        exportable = store.personal_certs[0]->info.subject == "CN=gw" ? store.personal_certs[0]->info
                                                                      : store.personal_certs[1]->info;
        kept = store.personal_certs[0]->info.subject == "CN=kept" ? store.personal_certs[0]->info
                                                                  : store.personal_certs[1]->info;
    }
    std::string out;
    EXPECT_EQ(store.ExportCertificate(token, exportable, CM::ExportPKCS12, "pass", false, true, out),
              uint32_t(CertExportKeyIncluded));
    kt::writeFile(pki.path("out.p12"), out);
    pki.Run("openssl pkcs12 -in out.p12 -passin pass:pass -nodes -nocerts -out outkey.pem");
    // Equal public halves prove that the exported key is the one of gw, however the file encodes
    // it.
    EXPECT_EQ(pki.Run("openssl pkey -in outkey.pem -pubout"), pki.Run("openssl pkey -in gw.key -pubout"));
    // A marker, to see that a refused export leaves the caller's output alone.
    out = "untouched";
    EXPECT_EQ(store.ExportCertificate(token, kept, CM::ExportPKCS12, "pass", false, true, out),
              uint32_t(CertExportBadKey));
    EXPECT_EQ(out, "untouched");

    // Trusted imports the token refuses: a CA, and an end-entity certificate.
    const secret::String so("5678");
    // Stays in force for both imports below and is cleared by TearDown. The same refusal is
    // reported differently for a CA and for an end-entity certificate.
    fake->failCreateOfClass[CKO_CERTIFICATE] = CKR_DEVICE_ERROR;
    EXPECT_EQ(Import(pki.Der("root"), CertImportTrusted, "", false, &so), uint32_t(CM::ImportCertError));
    EXPECT_EQ(Import(pki.Der("leaf"), CertImportTrusted, "", false, &so), uint32_t(CM::ImportCertErrorNotTrusted));
}

// SoftHSM2 refuses CKA_ID on data objects, so CRLs and preshared keys are
// kept on the scripted module.
TEST_F(FakeStore, CrlsAndPresharedKeys) {
    pkt::Pki pki;
    pki.Cert("ca", "/CN=CA", pkt::Pki::Options());
    // A certificate file object takes a CRL as well and offers it in `crls`.
    CM::X509CertFile file(pki.Crl("ca", "c"), "");
    ASSERT_EQ(file.crls.size(), 1u);
    store.Reload();
    EXPECT_EQ(store.ImportCRL(token, *file.crls[0]), uint32_t(CM::ImportCRLOk));
    CRLInfo info;
    {
        CertStorage::ReadLock lock(store);
        ASSERT_EQ(store.crls.size(), 1u);
        // Copied, because the deletion below needs the info after the store has dropped its entry.
        info = store.crls[0]->info;
        EXPECT_EQ(store.crls[0]->token.label, "Fake");
        EXPECT_EQ(info.crl_number, "1A");
        // Eight bytes, the length of the identifiers GenNewCertObjectId makes.
        EXPECT_EQ(info.id.size(), 8u);
    }
    // The event log writes the control characters of a text attribute escaped.
    EXPECT_EQ(log.Count("CRL imported:  \\\\x0a\\x09\\x09Issuer: CN=CA"), 1u);
    EXPECT_TRUE(store.DeleteCRL(token, info));
    EXPECT_EQ(log.Count("CRL deleted:"), 1u);
    {
        CertStorage::ReadLock lock(store);
        EXPECT_TRUE(store.crls.empty());
    }

    EXPECT_TRUE(store.CreatePresharedKey(token, {"site-a"}, secret::String("secret value")));
    // Refused without side effects: the counts of one message and one hook call below cover both
    // attempts.
    EXPECT_FALSE(store.CreatePresharedKey(token, {"site-a"}, secret::String("again")));  // one name, one key
    EXPECT_EQ(log.Count("Preshared key imported: site-a"), 1u);
    EXPECT_EQ(Hooks::Of(Hooks::Get().pskAppeared), std::vector<std::string>{"site-a"});
    secret::String value;
    {
        // The value is read back from the token through a session with login, not from the store's
        // entry.
        PKCS11::TokenSession s(token, PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
        EXPECT_TRUE(s.GetPresharedKeyPrivateData("site-a", value));
    }
    EXPECT_EQ(value.view(), "secret value");
    {
        CertStorage::ReadLock lock(store);
        ASSERT_EQ(store.preshared_keys.size(), 1u);
        EXPECT_EQ(store.preshared_keys[0]->name, "site-a");
        EXPECT_EQ(store.preshared_keys[0]->token.label, "Fake");
    }
    EXPECT_TRUE(store.DeletePresharedKey(token, {"site-a"}));
    EXPECT_EQ(Hooks::Of(Hooks::Get().pskDisappeared), std::vector<std::string>{"site-a"});
    EXPECT_EQ(log.Count("Preshared key deleted: site-a"), 1u);

    // A token that refuses a deletion: reported, logged, still listed.
    ASSERT_TRUE(store.CreatePresharedKey(token, {"stuck"}, secret::String("v")));
    // Every deletion on the token fails until the result is set back two lines on.
    fake->destroyResult = CKR_DEVICE_ERROR;
    EXPECT_FALSE(store.DeletePresharedKey(token, {"stuck"}));
    fake->destroyResult = CKR_OK;
    EXPECT_EQ(log.Count("Can't delete preshared key: stuck"), 1u);
    // Succeeds only because the entry was still there after the failed attempt.
    EXPECT_TRUE(store.DeletePresharedKey(token, {"stuck"}));
}

TEST_F(FakeStore, VerboseNotesOfAppearedAndVanishedEntries) {
    store.Reload();
    // This is a setting of the whole process, so it is turned off again below, both for the quiet
    // half and for later tests.
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
    EXPECT_TRUE(store.CreatePresharedKey(token, {"k"}, secret::String("v")));
    EXPECT_TRUE(store.DeletePresharedKey(token, {"k"}));
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
    EXPECT_TRUE(store.CreatePresharedKey(token, {"quiet"}, secret::String("v")));
    EXPECT_TRUE(store.DeletePresharedKey(token, {"quiet"}));
    EXPECT_EQ(log.Count("LOG_MSG_LP_SADB_INFO: PresharedKeyAppeared: k"), 1u);
    EXPECT_EQ(log.Count("LOG_MSG_LP_SADB_INFO: PresharedKeyDisappeared: k"), 1u);
    // Two in all, both for "k"; the key made with verbose logging off adds none.
    EXPECT_EQ(log.Count("LOG_MSG_LP_SADB_INFO"), 2u);
    // The hooks are called in either case: verbose logging governs the notes and not the
    // notifications.
    EXPECT_EQ(Hooks::Of(Hooks::Get().pskAppeared), (std::vector<std::string>{"k", "quiet"}));
}

TEST_F(FakeStore, PresharedKeysOfOneNameOnTwoTokens) {
    FakeControl* other = pkt::FreshFake(FAKE_MODULE_B);
    ASSERT_NE(other, nullptr);
    // Set before the provider is added, so that the second token is told apart from the first by
    // its label and maker.
    other->label = "FakeB";
    other->manufacturer = "Other Maker";
    PKCS11::ProviderInfo info = Prov(FAKE_MODULE_B, "B");
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    const PKCS11::TokenInfo second = OnlyToken("FakeB");
    store.Reload();
    ASSERT_TRUE(store.CreatePresharedKey(token, {"shared"}, secret::String("one")));
    // One name may be used once per token, not once overall: on a single token the second creation
    // would be refused.
    ASSERT_TRUE(store.CreatePresharedKey(second, {"shared"}, secret::String("two")));
    {
        CertStorage::ReadLock lock(store);
        ASSERT_EQ(store.preshared_keys.size(), 2u);
    }
    // One call per token, although the hook is given only the name and cannot tell them apart.
    EXPECT_EQ(Hooks::Of(Hooks::Get().pskAppeared), (std::vector<std::string>{"shared", "shared"}));
    store.Reload();  // old and new pair up by name alone: nothing appears or vanishes
    EXPECT_EQ(Hooks::Of(Hooks::Get().pskAppeared).size(), 2u);
    EXPECT_TRUE(Hooks::Of(Hooks::Get().pskDisappeared).empty());
    // The deletion goes by token and name, so the key of the same name on the other token stays,
    // as the next check shows.
    EXPECT_TRUE(store.DeletePresharedKey(token, {"shared"}));
    {
        CertStorage::ReadLock lock(store);
        ASSERT_EQ(store.preshared_keys.size(), 1u);
    }
    EXPECT_EQ(Hooks::Of(Hooks::Get().pskDisappeared), std::vector<std::string>{"shared"});
    EXPECT_TRUE(store.DeletePresharedKey(second, {"shared"}));
}
