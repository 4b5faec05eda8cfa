// The certificate engine over certificates, CRLs, PKCS#7 and PKCS#12 made by
// the openssl program, and the decoding of extensions.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <memory>

#include "engine_internal.h"
#include "hexcodec.h"
#include "pki_fixture.h"
#include "pkivault/cert_time.h"

namespace {

// Owns one reference to a certificate handle and closes it when the scope ends, also when an
// ASSERT leaves the test early. A null handle is allowed, because closing null does nothing
// harmful in these tests. Do not copy a Handle: the implicit copy would close the same reference a
// second time.
struct Handle {
    explicit Handle(void* h) : handle(h) {}
    ~Handle() { CertEngine_CloseCertHandle(handle); }
    void* handle;
};

// Brings openssl's output to the engine's form: "AB:CD" without ':' becomes "ABCD". The text is
// taken by value, so the caller's string stays as it was.
std::string Without(std::string text, char c) {
    text.erase(std::remove(text.begin(), text.end(), c), text.end());
    return text;
}

// The value after '=' of the one line openssl prints.
std::string After(const std::string& line) {
    // "serial=1A\n" gives "1A". Without an '=' find returns npos, npos + 1 wraps to 0, and the
    // whole line is kept.
    std::string v = line.substr(line.find('=') + 1);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

class Engine : public pkt::EngineTest {
protected:
    // Decodes the extensions and closes the handle before returning, so callers work on the
    // returned struct alone. The checks are EXPECT because ASSERT cannot be used in a function
    // that returns a value; after a failed decode the caller gets a default struct.
    CertExtentions Extensions(const std::string& der) {
        Handle h(CertEngine_CreateCertHandle(der.data(), uint32_t(der.size())));
        CertExtentions ext;
        EXPECT_NE(h.handle, nullptr);
        if (h.handle != nullptr) CertEngine_GetCertExtentions(h.handle, ext);
        return ext;
    }
    // googletest builds a new fixture object for each test, so no test can rely on certificates
    // another one made.
    pkt::Pki pki;
};

TEST_F(Engine, SummaryAgreesWithOpenssl) {
    pkt::Pki::Options o;
    // A leap day, which breaks month arithmetic that assumes 28 days. The end stays before 2050,
    // the year from which X.509 switches from UTCTime to GeneralizedTime.
    o.start = "20240229120000Z";
    o.end = "20490101000000Z";
    const std::string der = pki.Cert("ca", "/C=RU/O=Kormine/CN=Root CA", o);
    Handle h(CertEngine_CreateCertHandle(der.data(), uint32_t(der.size())));
    ASSERT_NE(h.handle, nullptr);
    CertInfo info;
    ASSERT_TRUE(CertEngine_GetCertInfo(h.handle, info));
    EXPECT_EQ(info.serial, After(pki.Run("openssl x509 -in ca.pem -noout -serial")));
    // The slash form given to openssl comes back joined by commas, in the same order and without
    // blanks.
    EXPECT_EQ(info.subject, "C=RU,O=Kormine,CN=Root CA");
    EXPECT_EQ(info.issuer, info.subject);
    // The month argument counts from zero: February is 1 here, and January is 0 in the line below.
    // Day and time are taken as written.
    EXPECT_EQ(info.valid_from, CertTimePack(2024, 1, 29, 12, 0, 0));
    EXPECT_EQ(info.valid_to, CertTimePack(2049, 0, 1, 0, 0, 0));
    EXPECT_EQ(info.key_alg, pki_alg_t(PKI_ALG_RSA));
    EXPECT_EQ(info.sign_alg, pki_alg_t(0x40001));
    EXPECT_TRUE(info.is_ca);
    EXPECT_EQ(info.version, 3);
    EXPECT_EQ(info.key_length, 1024);
    // Decoding from DER leaves id empty and kind zero.
    EXPECT_TRUE(info.id.empty());
    EXPECT_EQ(info.kind, 0u);

    std::string oid;
    EXPECT_TRUE(CertEngine_CertGetKeyAlgOid(h.handle, oid));
    EXPECT_EQ(oid, "1.2.840.113549.1.1.1");
    // The same string is passed again, so the call has to replace the key OID rather than append
    // to it.
    EXPECT_TRUE(CertEngine_CertGetSignAlgOid(h.handle, oid));
    EXPECT_EQ(oid, "1.2.840.113549.1.1.11");

    std::string raw, key, hash, subject;
    EXPECT_TRUE(CertEngine_RawCert(h.handle, raw));
    EXPECT_EQ(raw, der);
    ASSERT_TRUE(CertEngine_RawPubKey(h.handle, key, hash));
    // The key is the whole SubjectPublicKeyInfo in DER, not just the key bits, which is why it can
    // be compared with what openssl pkey writes.
    EXPECT_EQ(key, pki.Run("openssl x509 -in ca.pem -noout -pubkey | openssl pkey -pubin -outform DER"));
    std::string sha1;
    EXPECT_TRUE(CertEngine_FingerprintSHA1(key, sha1, 0));
    // RawPubKey returns the hash as raw bytes while FingerprintSHA1 returns text. Encoding the
    // first must give the second, which ties the hash to SHA-1 over the full SubjectPublicKeyInfo.
    EXPECT_EQ(hexcodec::encode(hash), sha1);
    EXPECT_EQ(CertEngine_PubKeyBitLength(PKI_ALG_RSA, key.data(), uint32_t(key.size())), 1024);
    // No key bytes are needed here, since the algorithm alone fixes the length. The public key is
    // a point of two 512-bit coordinates, hence 1024. For RSA the length is read from the key, and
    // an unreadable one gives 0, as the next check shows.
    EXPECT_EQ(CertEngine_PubKeyBitLength(PKI_ALG_GOST3410_2012_512, nullptr, 0), 1024);
    EXPECT_EQ(CertEngine_PubKeyBitLength(PKI_ALG_RSA, "junk", 4), 0);
    EXPECT_TRUE(CertEngine_RawSubject(h.handle, subject));
    EXPECT_NE(der.find(subject), std::string::npos);  // the Name as it stands in the certificate

    // The signed part and the signature, verified by openssl with the key.
    std::string tbs, signature;
    // Both parts are needed below, so the test stops if one is missing. The signature covers the
    // exact encoded bytes, so a signed part that was encoded anew with any difference would fail
    // the verification.
    ASSERT_TRUE(CertEngine_RawCertInfo(h.handle, tbs));
    ASSERT_TRUE(CertEngine_RawCertSignature(h.handle, signature));
    kt::writeFile(pki.path("tbs"), tbs);
    kt::writeFile(pki.path("sig"), signature);
    pki.Run("openssl pkey -in ca.key -pubout -out ca.pub");
    // The digest named here has to be the one the certificate was signed with, SHA-256 according
    // to the signature OID checked above. The files are found by bare name because the commands
    // run where pki.path points.
    EXPECT_NE(pki.Run("openssl dgst -sha256 -verify ca.pub -signature sig tbs").find("OK"), std::string::npos);

    CertExtentions ext;
    CertEngine_GetCertExtentions(h.handle, ext);
    // openssl separates the bytes with colons and the engine does not, so the colons are removed
    // before comparing. Letter case is compared too.
    EXPECT_EQ(ext.sha1_fingerprint, Without(After(pki.Run("openssl x509 -in ca.pem -noout -fingerprint -sha1")), ':'));
    EXPECT_EQ(ext.md5_fingerprint, Without(After(pki.Run("openssl x509 -in ca.pem -noout -fingerprint -md5")), ':'));
}

TEST_F(Engine, ExactlyOneDerCertificate) {
    const std::string der = pki.SelfSigned("a", "/CN=A");
    // The temporary string lives until the end of the full expression, so the pointer stays valid
    // during the call. The size counts the extra byte, which makes the decoder see a complete
    // certificate with one byte behind it and refuse it. The next check cuts the last byte off
    // instead.
    EXPECT_EQ(CertEngine_CreateCertHandle((der + "x").data(), uint32_t(der.size() + 1)), nullptr);
    EXPECT_EQ(CertEngine_CreateCertHandle(der.data(), uint32_t(der.size() - 1)), nullptr);
    EXPECT_EQ(CertEngine_CreateCertHandle(nullptr, 0), nullptr);
    std::string raw;
    {
        Handle original(CertEngine_CreateCertHandle(der.data(), uint32_t(der.size())));
        // The duplicate holds a reference of its own. Both destructors run at the end of this
        // block, the copy's first, so a duplicate without its own reference would be closed twice.
        Handle copy(CertEngine_DuplicateCertHandle(original.handle));
        EXPECT_TRUE(CertEngine_RawCert(copy.handle, raw));
    }
    // Compared after both handles are closed: the bytes belong to the string and not to the
    // certificate.
    EXPECT_EQ(raw, der);
    // Null passes through both calls. Handle depends on the second one, since its destructor
    // closes whatever it holds.
    EXPECT_EQ(CertEngine_DuplicateCertHandle(nullptr), nullptr);
    CertEngine_CloseCertHandle(nullptr);
}

// A DER decoded again shares the certificate decoded before (a peer sends
// the same one at every authentication), each handle with its own
// reference; past the number kept, each handle still reads its own
// certificate and the first is decoded afresh.
TEST_F(Engine, ADerDecodedAgainSharesItsCertificate) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    ASSERT_NE(key, nullptr);
    // Builds a certificate in memory, so the 200 needed here take no openssl process each. Subject
    // and key are the same throughout; the serial is what makes one certificate differ from the
    // next.
    auto selfSigned = [&](long serial) {
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Shared"), -1, -1, 0);
        // The issuer is copied from the subject, so the subject has to be filled in first.
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        X509_set_pubkey(cert.get(), key.get());
        // Signing comes last, because the signature covers the encoding of all the fields set
        // above; a field changed afterwards would no longer match it.
        X509_sign(cert.get(), key.get(), EVP_sha256());
        unsigned char* der = nullptr;
        // With a null pointer passed in, i2d_X509 allocates the buffer and the caller frees it
        // with OPENSSL_free. A negative result means failure and becomes an empty string.
        const int n = i2d_X509(cert.get(), &der);
        std::string out(reinterpret_cast<char*>(der), size_t(n > 0 ? n : 0));
        OPENSSL_free(der);
        return out;
    };
    const std::string first = selfSigned(1);
    std::string raw;
    {
        Handle a(CertEngine_CreateCertHandle(first.data(), uint32_t(first.size())));
        Handle b(CertEngine_CreateCertHandle(first.data(), uint32_t(first.size())));
        ASSERT_NE(a.handle, nullptr);
        // Sharing is visible in the handle itself: two decodes of the same bytes return the same
        // pointer, yet they count as two references and need two closes.
        EXPECT_EQ(a.handle, b.handle);
        CertEngine_CloseCertHandle(a.handle);
        // The reference was given back by hand on the line before. Without this reset the
        // destructor would close it again and take away the one that b still holds.
        a.handle = nullptr;
        EXPECT_TRUE(CertEngine_RawCert(b.handle, raw)) << "the other reference stays";
    }
    EXPECT_EQ(raw, first);
    // The upper bound has to exceed the number of certificates the engine keeps, otherwise the
    // first is never pushed out and the decode after the loop tests nothing new. Raise it if that
    // number grows.
    for (long serial = 2; serial <= 200; ++serial) {
        const std::string other = selfSigned(serial);
        // Closed at the end of each pass, so after that nothing in the test holds the certificate,
        // and what remains of it is up to the engine.
        Handle h(CertEngine_CreateCertHandle(other.data(), uint32_t(other.size())));
        ASSERT_NE(h.handle, nullptr);
        ASSERT_TRUE(CertEngine_RawCert(h.handle, raw));
        ASSERT_EQ(raw, other);
    }
    Handle again(CertEngine_CreateCertHandle(first.data(), uint32_t(first.size())));
    // Compares bytes and not pointers, so it holds whether the certificate was still kept or
    // decoded afresh.
    ASSERT_TRUE(CertEngine_RawCert(again.handle, raw));
    EXPECT_EQ(raw, first);
}

TEST_F(Engine, CertificateTextForms) {
    const std::string der = pki.SelfSigned("a", "/CN=A");
    const std::string pem = pki.Pem("a");
    std::string body = pem.substr(pem.find('\n') + 1);
    // Cuts in front of the END line and keeps the last newline, so body is the base64 in openssl's
    // own lines. oneLine is the same text with no line breaks at all.
    body = body.substr(0, body.find("-----END"));
    const std::string oneLine = Without(body, '\n');
    std::string damaged = pem;
    // The first base64 character stands one past the newline, so this replaces the tenth. '*' is
    // outside the base64 alphabet, and the armour stays intact, so the failure has to come from
    // the body.
    damaged[pem.find('\n') + 10] = '*';
    // Accepted are PEM, also after other text, and bare base64 however its lines are cut, one
    // longer than 64 characters included. Blanks and NUL bytes around it are tolerated; the NULs
    // are built with a count because a literal would end at them. In the lower-case armour row
    // AAAA is valid base64, but it decodes to three zero bytes, which are no certificate.
    struct {
        const char* name;
        std::string text;
        bool read;
    } cases[] = {
        {"PEM", pem, true},
        {"PEM after text", "Certificate:\n  junk\n" + pem, true},
        {"bare base64 on one line", oneLine, true},
        {"bare base64 with blanks around", "\r\n  " + oneLine + "\n\t " + std::string(2, '\0'), true},
        {"bare base64 in 64-character lines", body, true},
        {"bare base64 cut to other lines", oneLine.substr(0, 70) + "\n" + oneLine.substr(70), true},
        {"damaged PEM", damaged, false},
        {"armour in lower case, damaged", "-----begin certificate-----\nAAAA\n-----end certificate-----", false},
        {"empty", "", false},
        {"blanks only", " \r\n\t", false},
        {"not base64", "hello, world", false},
    };
    for (const auto& c : cases) {
        Handle h(CertEngine_ReadPEMCertData(c.text));
        EXPECT_EQ(h.handle != nullptr, c.read) << c.name;
        std::string raw;
        // The bytes are compared for the readable forms, so a text that decodes to some other
        // certificate fails too. On null there is nothing to read or compare.
        if (h.handle != nullptr && CertEngine_RawCert(h.handle, raw)) {
            EXPECT_EQ(raw, der) << c.name;
        }
    }
}

TEST_F(Engine, Pkcs7KeepsTheReverseOrder) {
    pki.SelfSigned("a", "/CN=A");
    pki.SelfSigned("b", "/CN=B");
    pki.SelfSigned("c", "/CN=C");
    pki.Cert("ca", "/CN=CA", pkt::Pki::Options());
    // The second argument names the output: "list" gives the list.crl.pem read by the command
    // below.
    pki.Crl("ca", "list");
    const std::string p7 = pki.Run(
        "openssl crl2pkcs7 -outform DER -certfile a.pem -certfile b.pem -certfile c.pem "
        "-in list.crl.pem");
    const std::string p7pem = pki.Run("openssl crl2pkcs7 -nocrl -certfile a.pem -certfile b.pem");
    // The DER bundle has three certificates and a CRL, the PEM one two certificates and no CRL.
    // Looping over pointers lets the comparison with &p7 below tell which one is being read.
    for (const std::string* data : {&p7, &p7pem}) {
        std::vector<void*> certs, crls;
        ASSERT_EQ(CertEngine_ReadP7CCertData(data->data(), uint32_t(data->size()), certs, &crls), 0);
        std::vector<std::string> subjects;
        // The handles belong to the caller and are closed here one by one. openssl stores the
        // files in the order of the -certfile options, a, b, c, and the engine hands them out last
        // first, so C is expected at the front.
        for (void* h : certs) {
            CertInfo info;
            EXPECT_TRUE(CertEngine_GetCertInfo(h, info));
            subjects.push_back(info.subject);
            CertEngine_CloseCertHandle(h);
        }
        if (data == &p7) {
            EXPECT_EQ(subjects, (std::vector<std::string>{"CN=C", "CN=B", "CN=A"}));
            EXPECT_EQ(crls.size(), 1u);
        } else {
            EXPECT_EQ(subjects, (std::vector<std::string>{"CN=B", "CN=A"}));
            EXPECT_TRUE(crls.empty());
        }
        for (void* h : crls) CertEngine_CloseCRLHandle(h);
    }
    std::vector<void*> none;
    // The result is 0 for a bundle that was read and 1 for data that is not PKCS#7. The CRL list
    // is optional, and null is passed by callers that do not want it.
    EXPECT_EQ(CertEngine_ReadP7CCertData("junk", 4, none, nullptr), 1);
}

TEST_F(Engine, Pkcs12Passwords) {
    pki.SelfSigned("a", "/CN=A");
    pki.SelfSigned("ca", "/CN=CA");
    pki.Run("openssl pkcs12 -export -in a.pem -inkey a.key -certfile ca.pem -passout pass:secret -out s.p12");
    pki.Run("openssl pkcs12 -export -in a.pem -inkey a.key -passout pass: -out e.p12");
    // RC2 and 3DES, as files of older tools are protected.
    pki.Run("openssl pkcs12 -export -legacy -in a.pem -inkey a.key -passout pass:old -out l.p12");
    // A MAC over no password at all, as libcrypto makes it for a null password.
    {
        BIO* kb = BIO_new_file(pki.path("a.key").c_str(), "r");
        BIO* cb = BIO_new_file(pki.path("a.pem").c_str(), "r");
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        // NID_undef and the zero counts select libcrypto's default ciphers and iteration counts.
        // The password and the list of further certificates are null, and the create call takes no
        // ownership of key or cert, so both are freed below.
        PKCS12* p12 = PKCS12_create(nullptr, "a", key, cert, nullptr, NID_undef, NID_undef, 0, 0, 0);
        ASSERT_NE(p12, nullptr);
        BIO* out = BIO_new_file(pki.path("n.p12").c_str(), "w");
        i2d_PKCS12_bio(out, p12);
        // Freeing the BIO flushes and closes the file, which has to happen before the loop below
        // reads it.
        BIO_free(out);
        PKCS12_free(p12);
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(kb);
        BIO_free(cb);
    }
    // The result is 0 when the file opens and 2 when the password does not fit; 1, checked after
    // the loop, means the data is not PKCS#12. The last column counts certificates beyond the
    // key's own: s.p12 was made with -certfile ca.pem and has one, the others have none.
    struct {
        const char* file;
        const char* password;
        int result;
        size_t cas;
    } cases[] = {
        {"s.p12", "secret", 0, 1}, {"s.p12", "wrong", 2, 0}, {"s.p12", "", 2, 0},    {"e.p12", "", 0, 0},
        {"n.p12", "", 0, 0},       {"n.p12", "x", 2, 0},     {"l.p12", "old", 0, 0},
    };
    for (const auto& c : cases) {
        const std::string data = kt::readFile(pki.path(c.file));
        // The recognition takes no password, so it also succeeds in the rows where reading fails.
        EXPECT_TRUE(CertEngine_IsP12CertData(data.data(), uint32_t(data.size())));
        // Starting from null lets the checks below show that a refused file yields neither a
        // certificate nor a key.
        void* cert = nullptr;
        void* key = nullptr;
        std::vector<void*> cas;
        EXPECT_EQ(CertEngine_ReadP12CertData(data, c.password, cert, key, cas), c.result) << c.file << c.password;
        EXPECT_EQ(cert != nullptr, c.result == 0);
        EXPECT_EQ(key != nullptr, c.result == 0);
        EXPECT_EQ(cas.size(), c.cas);
        // In the refused rows both handles are still null, so these two closes must accept null.
        CertEngine_CloseCertHandle(cert);
        CertEngine_ClosePrivKeyHandle(key);
        for (void* h : cas) CertEngine_CloseCertHandle(h);
    }
    void* cert = nullptr;
    void* key = nullptr;
    std::vector<void*> cas;
    EXPECT_EQ(CertEngine_ReadP12CertData("junk", "", cert, key, cas), 1);
    EXPECT_FALSE(CertEngine_IsP12CertData("junk", 4));
    // The legacy algorithms served that read only.
    EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
    EXPECT_EQ(rc2, nullptr);
    EVP_CIPHER_free(rc2);
}

TEST_F(Engine, CrlSummaryNumbersAndRevokedEntries) {
    pki.Cert("ca", "/O=Kormine/CN=CA", pkt::Pki::Options());
    pkt::Pki::Options ee;
    ee.issuer = "ca";
    ee.ext = pkt::Pki::EndEntityExt();
    pki.Cert("one", "/CN=one", ee);
    // Has to come before the lists are made, since a CRL holds the entries revoked up to that
    // point.
    pki.Revoke("one", "ca");
    // The order of these two lines matters: the CRL number goes up with each list, and the checks
    // expect 1A for this one and 1B for the delta, in hex.
    const std::string plain = pki.Crl("ca", "plain");
    const std::string delta = pki.Crl("ca", "delta", "2.5.29.27 = critical, DER:02:01:05\n");
    void* h = CertEngine_CreateCRLHandle(plain.data(), uint32_t(plain.size()));
    ASSERT_NE(h, nullptr);
    CRLInfo info;
    EXPECT_TRUE(CertEngine_HandleToCRLInfo(h, info));
    EXPECT_EQ(info.issuer, "O=Kormine,CN=CA");
    EXPECT_EQ(info.crl_number, "1A");
    EXPECT_TRUE(info.delta_crl.empty());
    EXPECT_EQ(info.sign_alg, pki_alg_t(0x40001));
    EXPECT_NE(info.this_update, CERT_TIME_NONE);
    // Packed times can be compared directly, the earlier one being smaller.
    EXPECT_LT(info.this_update, info.next_update);
    std::vector<RevokedCertInfo> revoked;
    // The list refers to the vector and does not copy it, so the entries found by the calls below
    // appear in revoked.
    RevokedCertInfoList list{revoked};
    EXPECT_TRUE(CertEngine_CRLRevokedCerts(h, list));
    EXPECT_TRUE(CertEngine_CRLRevokedCerts(h, list));  // appends, never clears
    // One revoked certificate, listed by two calls, gives two entries. ASSERT, because the first
    // is indexed next.
    ASSERT_EQ(revoked.size(), 2u);
    EXPECT_EQ(revoked[0].serial, After(pki.Run("openssl x509 -in one.pem -noout -serial")));
    EXPECT_EQ(revoked[0].aux_value, -1);
    EXPECT_NE(revoked[0].revocation_date, CERT_TIME_NONE);
    std::string tbs, signature, raw;
    EXPECT_TRUE(CertEngine_RawCRLInfo(h, tbs));
    EXPECT_TRUE(CertEngine_RawCRLSignature(h, signature));
    EXPECT_TRUE(CertEngine_RawCRL(h, raw));
    EXPECT_EQ(raw, plain);
    kt::writeFile(pki.path("crl.tbs"), tbs);
    kt::writeFile(pki.path("crl.sig"), signature);
    pki.Run("openssl pkey -in ca.key -pubout -out ca.pub");
    // The same proof as for the certificate: the signed part and the signature have to be the
    // exact bytes of the list for openssl to accept them.
    EXPECT_NE(pki.Run("openssl dgst -sha256 -verify ca.pub -signature crl.sig crl.tbs").find("OK"), std::string::npos);
    // Closed before h is reused for the delta list, otherwise the first reference would be lost.
    CertEngine_CloseCRLHandle(h);

    h = CertEngine_CreateCRLHandle(delta.data(), uint32_t(delta.size()));
    ASSERT_NE(h, nullptr);
    CRLInfo deltaInfo;
    EXPECT_TRUE(CertEngine_HandleToCRLInfo(h, deltaInfo));
    EXPECT_EQ(deltaInfo.crl_number, "1B");
    EXPECT_EQ(deltaInfo.delta_crl, "05");
    CertEngine_CloseCRLHandle(h);

    // Text forms: PEM, and bare base64 wrapped in the armour.
    const std::string pem = kt::readFile(pki.path("plain.crl.pem"));
    std::string body = pem.substr(pem.find('\n') + 1);
    // The newline before the END line is cut too, so body ends with its last base64 character. The
    // third form in the loop adds a NUL byte behind that.
    body = body.substr(0, body.find("\n-----END"));
    for (const std::string& text : {pem, body, body + std::string(1, '\0')}) {
        void* c = CertEngine_ReadPEMCRLData(text);
        EXPECT_NE(c, nullptr);
        CertEngine_CloseCRLHandle(c);
    }
    // The armour is right and the base64 is valid, but three zero bytes are no CRL. Correct armour
    // alone must not produce a handle.
    EXPECT_EQ(CertEngine_ReadPEMCRLData("-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----"), nullptr);
    EXPECT_EQ(CertEngine_ReadPEMCRLData(""), nullptr);
}

TEST_F(Engine, KeyUsageAndBasicConstraints) {
    // The first byte follows the bit string: digitalSignature 0x80 plus keyEncipherment 0x20 is
    // 0xA0, and keyAgreement 0x08, keyCertSign 0x04 and cRLSign 0x02 make 0x0E. decipherOnly is
    // expected as 0x01 in the second byte. The text lists the usages from the lowest bit up. In
    // the third row the bit string has no bits at all, so both bytes stay 0. pathLen is -1 when no
    // limit is given.
    struct {
        std::vector<std::string> exts;
        uint8_t first, second;
        const char* keyUsageText;
        bool ca;
        int pathLen;
        const char* basicText;
    } cases[] = {
        {{"keyUsage=digitalSignature,keyEncipherment", "basicConstraints=CA:TRUE"},
         0xA0,
         0,
         "Key Encipherment, Digital Signature",
         true,
         -1,
         "Subject Type=CA, Path Length Constraint=None"},
        {{"keyUsage=keyCertSign,cRLSign,decipherOnly,keyAgreement", "basicConstraints=CA:TRUE,pathlen:2"},
         0x0E,
         0x01,
         "CRL Sign, Certificate Sign, Key Agreement, Decipher Only",
         true,
         2,
         "Subject Type=CA, Path Length Constraint=2"},
        {{"keyUsage=DER:03:01:00", "basicConstraints=CA:FALSE"}, 0, 0, "", false, -1, ""},
        {{"basicConstraints=CA:FALSE,pathlen:3"}, 0, 0, "", false, 0, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives each certificate its own file name: k0, k1 and so on.
        const CertExtentions ext = Extensions(pki.SelfSigned("k" + std::to_string(n++), "/CN=K", c.exts));
        EXPECT_EQ(ext.key_usage[0], c.first);
        EXPECT_EQ(ext.key_usage[1], c.second);
        EXPECT_EQ(ext.key_usage_text, c.keyUsageText);
        EXPECT_EQ(ext.is_ca, c.ca);
        EXPECT_EQ(ext.path_len, c.pathLen);
        EXPECT_EQ(ext.basic_constraints_text, c.basicText);
    }
}

TEST_F(Engine, SubjectAltNamesOfEveryKind) {
    const CertExtentions ext = Extensions(
        pki.SelfSigned("s", "/CN=S",
                       {"subjectAltName=IP:10.1.2.3,DNS:first.example,DNS:second.example,email:a@example.org,"
                        "URI:http://example.org/x,IP:2001:db8::1,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@realm,"
                        "dirName:dir_sect,RID:1.2.3.4,email:b@example.org",
                        "issuerAltName=DNS:issuer.example"}));
    // A result of 0 means the text starts with exactly this. IPv4 is written with dots, while the
    // 16 bytes of an IPv6 address are written as hex pairs. The comparison stops at OTHERNAME=,
    // because the type name printed after it is not fixed here.
    EXPECT_EQ(ext.subject_alt_name_text.find("IP=10.1.2.3,DNS=first.example,DNS=second.example,EMAIL=a@example.org,"
                                             "URI=http://example.org/x,IP=20:01:0D:B8:00:00:00:00:00:00:00:00:00:00:"
                                             "00:01,OTHERNAME="),
              0u)
        << ext.subject_alt_name_text;
    EXPECT_NE(ext.subject_alt_name_text.find(": user@realm,DIRNAME=O=Dir,CN=Name,RID="), std::string::npos)
        << ext.subject_alt_name_text;
    // alt_subject keeps raw bytes for an address, one value per kind. The length is given
    // explicitly, since the address contains zero bytes that would end a plain literal.
    EXPECT_EQ(ext.alt_subject.ip, std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16));  // the last one
    EXPECT_EQ(ext.alt_subject.dns, "second.example");
    EXPECT_EQ(ext.alt_subject.email, "b@example.org");
    // Taken from the otherName entry whose type is the Microsoft principal name OID; the text
    // after the type is the value.
    EXPECT_EQ(ext.alt_subject.upn, "user@realm");
    EXPECT_EQ(ext.issuer_alt_name_text, "DNS=issuer.example");
}

TEST_F(Engine, KeyIdentifiersPoliciesAndDistributionPoints) {
    pki.SelfSigned("x", "/CN=X",
                   {"crlDistributionPoints=URI:http://crl.example/a.crl,URI:ldap://crl.example/cn=x",
                    "extendedKeyUsage=1.3.6.1.5.5.7.3.17,serverAuth", "certificatePolicies=1.2.3.4,1.2.3.5",
                    "authorityInfoAccess=OCSP;URI:http://ocsp.example/,caIssuers;URI:http://ca.example/ca.crt",
                    "nameConstraints=permitted;DNS:example.org,permitted;IP:10.0.0.0/255.0.0.0,excluded;DNS:bad.org",
                    "policyConstraints=requireExplicitPolicy:1", "authorityKeyIdentifier=keyid:always"});
    const CertExtentions ext = Extensions(pki.Der("x"));
    // The last line printed is the identifier, indented and separated by colons. The indentation
    // has to go before the loop below turns colons into blanks: "    AB:CD\n" becomes "AB CD".
    const std::string ski = Without(pki.Run("openssl x509 -in x.pem -noout -ext subjectKeyIdentifier | tail -1"), ' ');
    std::string expected;
    for (char c : ski) {
        if (c == '\n') continue;
        expected += c == ':' ? ' ' : c;
    }
    EXPECT_EQ(ext.subject_key_id_text, expected);
    EXPECT_EQ(ext.authority_key_id, expected);  // self-signed: it names its own key
    EXPECT_EQ(ext.authority_key_id_text, expected);
    EXPECT_EQ(ext.crl_dp.uris, (std::vector<std::string>{"http://crl.example/a.crl", "ldap://crl.example/cn=x"}));
    EXPECT_EQ(ext.crl_distribution_points_text,
              "[1] CRL Distribution Point\n    URI=http://crl.example/a.crl\n[2] CRL Distribution Point\n"
              "    URI=ldap://crl.example/cn=x");
    // Compared for equality, so serverAuth, though present, adds nothing to the flags. It does
    // appear in the OID list of the next check, which keeps the certificate's order.
    EXPECT_EQ(ext.ext_key_usage, CertExtentions::ExtKeyUsageIpsecIke);
    EXPECT_EQ(ext.ext_key_usage_oids, "1.3.6.1.5.5.7.3.17, 1.3.6.1.5.5.7.3.1");
    // The name in front of the bracket is left open; the OID in brackets and the separator are
    // what is checked.
    EXPECT_NE(ext.ext_key_usage_text.find("(1.3.6.1.5.5.7.3.17), "), std::string::npos) << ext.ext_key_usage_text;
    EXPECT_EQ(ext.certificate_policies_text,
              "[1] Certificate Policy:\n    Policy Identifier=1.2.3.4\n[2] Certificate Policy:\n"
              "    Policy Identifier=1.2.3.5");
    EXPECT_NE(ext.authority_info_access_text.find("[1] Access Description\n   accessMethod: "), std::string::npos);
    EXPECT_NE(ext.authority_info_access_text.find("\n   accessLocation: URI=http://ocsp.example/\n[2] Access"),
              std::string::npos)
        << ext.authority_info_access_text;
    EXPECT_EQ(ext.name_constraints_text,
              "permittedSubtrees: DNS=example.org, IP=0A:00:00:00:FF:00:00:00excludedSubtrees: DNS=bad.org")
        << ext.name_constraints_text;
    EXPECT_EQ(ext.policy_constraints_text, "TODO");
    // All the extensions of this certificate are known to the engine, so neither of the two fields
    // may be filled.
    EXPECT_TRUE(ext.unknown_extensions.empty());
    EXPECT_TRUE(ext.first_unknown_critical.empty());
}

TEST_F(Engine, UnknownExtensionsKeepTheirOidAndCriticality) {
    const CertExtentions ext = Extensions(pki.SelfSigned(
        "u", "/CN=U",
        {"1.2.3.4.5=critical,ASN1:UTF8String:hello", "1.2.3.4.6=ASN1:UTF8String:second",
         "1.2.3.4.7=critical,ASN1:UTF8String:third",
         "2.5.29.16=DER:30:22:80:0F:32:30:32:34:30:31:30:31:30:30:30:30:30:30:5A:81:0F:32:30:32:35:30:31:30:31:30:"
         "30:30:30:30:30:5A"}));
    ASSERT_EQ(ext.unknown_extensions.size(), 3u);
    EXPECT_EQ(ext.unknown_extensions[0].first, "1.2.3.4.5(critical)");
    EXPECT_NE(ext.unknown_extensions[0].second.find("hello"), std::string::npos) << ext.unknown_extensions[0].second;
    EXPECT_EQ(ext.unknown_extensions[1].first, "1.2.3.4.6");
    EXPECT_EQ(ext.unknown_extensions[2].first, "1.2.3.4.7(critical)");
    // The bare OID without the "(critical)" suffix used in the list, and the first critical one:
    // 1.2.3.4.7 is critical as well but comes later.
    EXPECT_EQ(ext.first_unknown_critical, "1.2.3.4.5");
    std::string period = "notBefore=";
    // Appends to the text it is given, so the expected string grows piece by piece. Using the
    // engine's own formatter keeps the test independent of the date format.
    CertTimeToString(CertTimePack(2024, 0, 1, 0, 0, 0), period);
    period += ", notAfter=";
    CertTimeToString(CertTimePack(2025, 0, 1, 0, 0, 0), period);
    EXPECT_EQ(ext.private_key_usage_period_text, period);
    EXPECT_EQ(ext.private_key_valid_to, CERT_TIME_NONE);  // only a token object sets it
}

TEST(EngineText, PrintedExtensionCutting) {
    struct {
        const char* printed;
        const char* kept;
    } cases[] = {
        {"    0:d=0  hl=2 l=   5 prim: UTF8STRING        :hello\n", "UTF8STRING        :hello\n"},
        {"a:b::c\n\nx:y:z", "c\n\nz"},
        {"no colon at all", "no colon at all"},
        {"one: only", "one: only"},
    };
    // The part up to the second colon of a line goes, and a blank or colon right behind it goes
    // too: "a:b::c" leaves "c" and "x:y:z" leaves "z". Later colons stay, as in ":hello". Lines
    // with fewer than two colons are kept whole, and so are empty lines.
    for (const auto& c : cases) EXPECT_EQ(certengine::CutPrintedExtension(c.printed), c.kept) << c.printed;
}

}  // namespace
