// The certificate and CRL objects: construction from token objects and
// files, the usability rule, pattern matching, validity now, and the log
// texts of certificates, CRLs, patterns and tokens.
#include "hexcodec.h"
#include "pki_fixture.h"
#include "pkivault/cert_log.h"
#include "pkivault/cert_time.h"
#include "pkivault/x509cert.h"
#include "settingstore/server.h"

namespace {

using CM::X509Cert;

// The tests share this way of making certificates: openssl writes them through `pki`, FromDer
// wraps the bytes, and the test changes or inspects the object and gives it up with
// VCertHandleClose.
class Objects : public pkt::EngineTest {
protected:
    // A certificate object from DER, without key, for the caller to release.
    X509Cert* FromDer(const std::string& der) {
        // A null handle is reported here but does not stop the test. The null second argument of
        // the constructor means that there is no private key, which FromFilesAndReferences checks
        // with HasPrivateKey.
        void* h = CertEngine_CreateCertHandle(der.data(), uint32_t(der.size()));
        EXPECT_NE(h, nullptr);
        return new X509Cert(h, nullptr);
    }
    // The setting is global and outlives the fixture. UsabilityRuleInOrder turns it on for one row
    // and can leave its loop early through an ASSERT, so the reset has to happen here and not at
    // the end of that test.
    void TearDown() override { LPARAMS::server.IKE.CERT_IMPORT_WITH_UNKNOWN_CRITICAL.setValue(false); }

    // The test framework builds a new fixture for each test, so every test starts with its own Pki
    // object.
    pkt::Pki pki;
};

TEST_F(Objects, FromTokenObjects) {
    PKCS11::TokenInfo token;
    token.tokenId = 7;
    token.label = "T";
    const std::string der = pki.SelfSigned("a", "/CN=A");
    // Three kinds of token object: a key pair with no certificate bytes, bytes that do not parse,
    // and a real certificate. The first two still yield an object, with a fixed subject text and
    // "#" plus the object id in hex as serial: the id "id" becomes "#6964". The key pair keeps the
    // algorithm the token reported, while the certificate row reports 0 and must get RSA from its
    // own bytes.
    struct {
        const char* name;
        PKCS11::CertObject object;
        const char* subject;
        const char* serial;
        pki_alg_t keyAlg;
        bool parsed;
        int usable;
    } cases[] = {
        {"key pair",
         {std::string("\x01\xAB", 2), "", 333, false, PKI_ALG_RSA, CERT_TIME_NONE},
         "Key Pair without Certificate",
         "#01AB",
         PKI_ALG_RSA,
         false,
         CM::CertUnknownSignAlg},
        {"unreadable",
         {"id", "not a certificate", 1, false, 0, CERT_TIME_NONE},
         "Certificate object of unknown format",
         "#6964",
         0,
         false,
         CM::CertUnknownKeyAlg},
        {"certificate",
         {"cid", der, 1, true, 0, CertTimePack(2030, 0, 1, 0, 0, 0)},
         "CN=A",
         nullptr,
         PKI_ALG_RSA,
         true,
         CM::CertUsable},
    };
    for (const auto& c : cases) {
        X509Cert* cert = new X509Cert(token, c.object);
        EXPECT_EQ(cert->info.subject, c.subject) << c.name;
        // The serial of the generated certificate is not known in advance, so that row has none to
        // compare.
        if (c.serial != nullptr) {
            EXPECT_EQ(cert->info.serial, c.serial) << c.name;
        }
        EXPECT_EQ(cert->info.id, c.object.id) << c.name;
        // The bytes are kept as the token gave them, even when they could not be parsed.
        EXPECT_EQ(cert->der, c.object.value) << c.name;
        EXPECT_EQ(cert->info.key_alg, c.keyAlg) << c.name;
        EXPECT_EQ(cert->parsed, c.parsed) << c.name;
        EXPECT_EQ(cert->token.tokenId, 7u) << c.name;
        // The key pair passes the key algorithm check and fails at the signature, for it has none.
        // The unreadable object already fails at the key algorithm.
        EXPECT_EQ(cert->CanBeUsed(), c.usable) << c.name;
        // The end of the private key period comes from the token object and is expected for the
        // parsed certificate alone.
        EXPECT_EQ(cert->PrivateKeyEnd(), c.parsed ? c.object.privateKeyNotAfter : CERT_TIME_NONE) << c.name;
        CM::VCertHandleClose(cert);
    }
}

TEST_F(Objects, FromFilesAndReferences) {
    X509Cert* cert = FromDer(pki.SelfSigned("a", "/CN=A"));
    EXPECT_TRUE(cert->parsed);
    EXPECT_TRUE(cert->selfSigned);
    EXPECT_FALSE(cert->HasPrivateKey());
    EXPECT_EQ(cert->der, pki.Der("a"));
    // The key is held as the complete DER public key structure that openssl writes with -pubout,
    // including its algorithm identifier, and not as the bare key bits.
    EXPECT_EQ(cert->publicKey, pki.Run("openssl pkey -in a.key -pubout -outform DER"));
    EXPECT_EQ(cert->publicKeyHash.size(), 20u);
    // The subject must appear byte for byte inside the certificate, so it has to be the original
    // encoding.
    EXPECT_NE(cert->der.find(cert->subjectDer), std::string::npos);
    EXPECT_TRUE(cert->token.label.empty());
    // There are now two references. The first close drops one and the object stays readable, the
    // second gives up the last, and after that `cert` must not be touched.
    cert->AddRef();
    CM::VCertHandleClose(cert);
    EXPECT_EQ(cert->info.subject, "CN=A");  // one reference still holds it
    CM::VCertHandleClose(cert);
    // Closing null must be harmless, so callers need no check of their own.
    CM::VCertHandleClose(nullptr);

    // Issuer text equal to the subject text is what makes it self-signed.
    pki.Cert("ca", "/CN=Same", pkt::Pki::Options());
    pkt::Pki::Options o;
    o.issuer = "ca";
    o.ext = pkt::Pki::EndEntityExt();
    // The leaf is issued by another certificate that carries the same name. The flag is still set,
    // so it says nothing about which key made the signature.
    X509Cert* same = FromDer(pki.Cert("leaf", "/CN=Same", o));
    EXPECT_TRUE(same->selfSigned);
    CM::VCertHandleClose(same);
}

TEST_F(Objects, UsabilityRuleInOrder) {
    pkt::LogCapture log;
    ASSERT_TRUE(log.ok());
    const std::string der = pki.SelfSigned("a", "/CN=A");
    // The order of the checks is key algorithm, signature algorithm, critical extensions, subject
    // and times. A signature algorithm needs both its key part and its hash part, so a value
    // holding just one of them is refused. The rows overwrite the numeric code only, which is why
    // the messages still show the identifier from the real certificate.
    struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(X509Cert&);
        bool allowUnknownCritical;
        int result;
        const char* logged;  // part of the message written, null for none
    } cases[] = {
        {"usable", [](X509Cert&) {}, false, CM::CertUsable, nullptr},
        {"key algorithm unknown", [](X509Cert& c) { c.info.key_alg = 0; }, false, CM::CertUnknownKeyAlg,
         "Unknown Public Key algorithm: 1.2.840.113549.1.1.1, certificate rejected:"},
        {"signature without key part", [](X509Cert& c) { c.info.sign_alg = PKI_HASH_SHA256; }, false,
         CM::CertUnknownSignAlg, "Unknown Signature algorithm: 1.2.840.113549.1.1.11, certificate rejected:"},
        {"signature without hash part", [](X509Cert& c) { c.info.sign_alg = PKI_ALG_RSA; }, false,
         CM::CertUnknownSignAlg, "Unknown Signature algorithm:"},
        {"unknown critical extension", [](X509Cert& c) { c.extensions.first_unknown_critical = "1.2.3.4"; }, false,
         CM::CertUnknownCriticalExtension,
         "Certificate contains unknown critical extension: 1.2.3.4, certificate rejected:"},
        {"unknown critical extension allowed, empty subject",
         [](X509Cert& c) {
             // Two changes at once show that the setting lets the certificate past the extension
             // check and on to the next one. The message expected is the notice about the setting,
             // and the empty subject adds none of its own.
             c.extensions.first_unknown_critical = "1.2.3.4";
             c.info.subject.clear();
         },
         true, CM::CertEmptySubject, "Enabled setting 'CERT_IMPORT_WITH_UNKNOWN_CRITICAL' allows you"},
        {"no times",
         [](X509Cert& c) {
             // Both times missing has its own result and message and is not reported as a missing
             // start. The two rows after this one remove one time each.
             c.info.valid_from = CERT_TIME_NONE;
             c.info.valid_to = CERT_TIME_NONE;
         },
         false, CM::CertInvalidTime, "Invalid validity time format, certificate rejected:"},
        {"no start", [](X509Cert& c) { c.info.valid_from = CERT_TIME_NONE; }, false, CM::CertInvalidValidFrom,
         "Invalid 'valid from' format"},
        {"no end", [](X509Cert& c) { c.info.valid_to = CERT_TIME_NONE; }, false, CM::CertInvalidValidTo,
         "Invalid 'valid to' format"},
        {"empty issuer", [](X509Cert& c) { c.info.issuer.clear(); }, false, CM::CertEmptyIssuer, nullptr},
    };
    for (const auto& c : cases) {
        // Each row starts from a new object, because the change made by one row would otherwise
        // still be there for the next.
        X509Cert* cert = FromDer(der);
        c.change(*cert);
        LPARAMS::server.IKE.CERT_IMPORT_WITH_UNKNOWN_CRITICAL.setValue(c.allowUnknownCritical);
        // Clearing after the object has been built keeps messages from its construction out of the
        // count below.
        log.Clear();
        EXPECT_EQ(cert->CanBeUsed(), c.result) << c.name;
        const std::vector<std::string> texts = log.Texts();
        if (c.logged == nullptr) {
            EXPECT_TRUE(texts.empty()) << c.name;
        } else {
            // Exactly one message is allowed, so a check that logs twice, or a second check that
            // also logs, fails here. The ASSERT also protects the access to texts[0].
            ASSERT_EQ(texts.size(), 1u) << c.name;
            EXPECT_NE(texts[0].find(c.logged), std::string::npos) << c.name << ": " << texts[0];
            EXPECT_NE(texts[0].find("Sn: "), std::string::npos) << c.name;  // the certificate's log text
        }
        CM::VCertHandleClose(cert);
    }
}

TEST_F(Objects, RealCertificatesTheRuleRefuses) {
    pkt::LogCapture log;
    // The same results as in the table test, this time from certificates openssl really made and
    // not from edited fields. When subject and issuer are both empty, the subject is reported.
    struct {
        const char* name;
        std::string der;
        int result;
    } cases[] = {
        {"Ed25519 key", pki.SelfSigned("ed", "/CN=Ed", {}, "ed25519"), CM::CertUnknownKeyAlg},
        {"critical private extension", pki.SelfSigned("crit", "/CN=C", {"1.2.3.4.5=critical,ASN1:NULL"}),
         CM::CertUnknownCriticalExtension},
        {"empty subject and issuer", pki.SelfSigned("empty", "/"), CM::CertEmptySubject},
    };
    for (const auto& c : cases) {
        X509Cert* cert = FromDer(c.der);
        EXPECT_EQ(cert->CanBeUsed(), c.result) << c.name;
        CM::VCertHandleClose(cert);
    }
}

TEST_F(Objects, MatchingPolicyPatterns) {
    pki.Cert("ca", "/O=Kormine/CN=Issuing CA", pkt::Pki::Options());
    pkt::Pki::Options o;
    o.issuer = "ca";
    o.ext = pkt::Pki::EndEntityExt();
    X509Cert* cert = FromDer(pki.Cert("gw", "/C=RU/O=Kormine/CN=gw", o));
    const std::string sha1 = cert->extensions.sha1_fingerprint;
    // A 0 or an empty text in a pattern means that the field is not compared, so each row can test
    // one field by leaving the others blank.
    auto pattern = [](pki_alg_t alg, const char* sn, const char* sha, const char* subject, bool exact) {
        LPCFG::cert_t p;
        p.key_alg = alg;
        p.cert_sn = sn;
        p.cert_sha1 = sha;
        p.subject = subject;
        p.subject_exact = exact;
        return p;
    };
    // The fingerprint is stored in upper case. The lower-case copy is there to show that the
    // comparison is case-sensitive: the row using it must not match.
    std::string lowerSha1 = sha1;
    for (char& ch : lowerSha1) ch = char(tolower(ch));
    // The `given` algorithm counts only when the pattern names none. With subject_exact the whole
    // subject must be equal. Without it, some of the attributes are enough, but they must stand in
    // the certificate's order: "CN=gw" matches, while CN placed before O does not.
    struct {
        const char* name;
        LPCFG::cert_t pattern;
        pki_alg_t given;
        bool match;
    } cases[] = {
        {"empty pattern, any algorithm", LPCFG::cert_t(), 0, true},
        {"empty pattern, RSA asked", LPCFG::cert_t(), PKI_ALG_RSA, true},
        {"empty pattern, GOST asked", LPCFG::cert_t(), PKI_ALG_GOST3410_2001, false},
        {"pattern algorithm wins over the asked one", pattern(PKI_ALG_RSA, "", "", "", true), PKI_ALG_GOST3410_2001,
         true},
        {"pattern algorithm GOST", pattern(PKI_ALG_GOST3410_2001, "", "", "", true), 0, false},
        {"serial", pattern(0, cert->info.serial.c_str(), "", "", true), 0, true},
        {"other serial", pattern(0, "1234", "", "", true), 0, false},
        {"sha1 upper case", pattern(0, "", sha1.c_str(), "", true), 0, true},
        {"sha1 lower case", pattern(0, "", lowerSha1.c_str(), "", true), 0, false},
        {"one attribute contained", pattern(0, "", "", "CN=gw", false), 0, true},
        {"one attribute exact", pattern(0, "", "", "CN=gw", true), 0, false},
        {"whole subject exact", pattern(0, "", "", "C=RU,O=Kormine,CN=gw", true), 0, true},
        {"attributes out of order", pattern(0, "", "", "CN=gw,O=Kormine", false), 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(cert->MatchToPattern(c.pattern, c.given), c.match) << c.name;
    LPCFG::cert_t issuer;
    issuer.issuer = "CN=Issuing CA";
    // The issuer has two attributes and the pattern names one, so it matches as a part and fails
    // as the whole.
    issuer.issuer_exact = false;
    EXPECT_TRUE(cert->MatchToPattern(issuer, 0));
    issuer.issuer_exact = true;
    EXPECT_FALSE(cert->MatchToPattern(issuer, 0));
    CM::VCertHandleClose(cert);
}

TEST_F(Objects, ValidityNowAndThePrivateKeyPeriod) {
    X509Cert* cert = FromDer(pki.SelfSigned("a", "/CN=A"));
    // Both dates are centuries or decades away from now, so the results do not depend on the day
    // the test runs.
    const cert_time64_t past = CertTimePack(2001, 0, 1, 0, 0, 0), future = CertTimePack(2999, 0, 1, 0, 0, 0);
    // The results are 0 for valid, 1 for not yet valid, 2 for expired, and 3 when the certificate
    // still runs but the private key period is over. CERT_TIME_NONE as the key end sets no limit.
    struct {
        cert_time64_t from, to, keyEnd;
        int result;
    } cases[] = {
        {past, future, CERT_TIME_NONE, 0}, {future, future, CERT_TIME_NONE, 1}, {past, past, CERT_TIME_NONE, 2},
        {past, future, past, 3},           {past, future, future, 0},
    };
    for (const auto& c : cases) {
        // The times are written straight into one object and read again at every call, so no new
        // certificate is needed for each row.
        cert->info.valid_from = c.from;
        cert->info.valid_to = c.to;
        cert->extensions.private_key_valid_to = c.keyEnd;
        EXPECT_EQ(cert->PrivKeyCheckValidFromTo(), c.result);
    }
    CM::VCertHandleClose(cert);
}

TEST_F(Objects, CrlObjects) {
    pki.Cert("ca", "/CN=CA", pkt::Pki::Options());
    const std::string der = pki.Crl("ca", "c");
    PKCS11::TokenInfo token;
    token.label = "Token";
    // A CRL from a token takes the token's label as its source and records when it was obtained.
    // The one built from a handle further down has neither.
    CM::X509CRL fromToken(token, PKCS11::CRLObject{"crl-id", der});
    EXPECT_EQ(fromToken.info.id, "crl-id");
    EXPECT_EQ(fromToken.info.issuer, "CN=CA");
    EXPECT_EQ(fromToken.info.crl_number, "1A");
    EXPECT_EQ(fromToken.source, "Token");
    EXPECT_NE(fromToken.obtained, 0);
    EXPECT_EQ(fromToken.der, der);
    EXPECT_FALSE(fromToken.refresh);

    // Unreadable bytes still give an object, with a fixed issuer text and a null handle. Code that
    // uses the handle has to test for that.
    CM::X509CRL broken(token, PKCS11::CRLObject{"x", "junk"});
    EXPECT_EQ(broken.info.issuer, "CRL object of unknown format");
    EXPECT_EQ(broken.handle, nullptr);

    // The second argument decides whether the encoded bytes are kept: true gives `der` back in
    // full, false leaves it empty.
    CM::X509CRL fromFile(CertEngine_CreateCRLHandle(der.data(), uint32_t(der.size())), true);
    EXPECT_EQ(fromFile.der, der);
    EXPECT_TRUE(fromFile.source.empty());
    EXPECT_EQ(fromFile.obtained, 0);
    CM::X509CRL withoutDer(CertEngine_CreateCRLHandle(der.data(), uint32_t(der.size())), false);
    EXPECT_TRUE(withoutDer.der.empty());
}

TEST_F(Objects, LogTexts) {
    X509Cert* cert = FromDer(pki.SelfSigned("a", "/CN=A"));
    // Times and serial differ from one generated certificate to the next, so the expected text is
    // put together from the object's own values.
    std::string from, to;
    CertTimeToString(cert->info.valid_from, from);
    CertTimeToString(cert->info.valid_to, to);
    const std::string one = " \\\n\t\tSubject: CN=A \\\n\t\tIssuer: CN=A \\\n\t\tSn: " + cert->info.serial +
                            " \\\n\t\tKeyAlg: RSA, \tValid from: " + from + " to: " + to;
    std::string text = "x";
    // This function appends: two calls on "x" must leave the "x" and both copies. The three
    // functions for certificate info, CRL info and token info replace the text, as the checks with
    // `text` still full from the call before show.
    ttt_X509CertToLogString(*cert, text);
    ttt_X509CertToLogString(*cert, text);
    EXPECT_EQ(text, "x" + one + one);
    EXPECT_EQ(ttt_CertInfoToLogString(cert->info, text), one);
    CM::VCertHandleClose(cert);

    CRLInfo crl;
    crl.issuer = "CN=CA";
    crl.crl_number = "1A";
    crl.sign_alg = 0x20001;
    EXPECT_EQ(ttt_CRLInfoToLogString(crl, text), " \\\n\t\tIssuer: CN=CA \\\n\t\tNumber: 1A \\\n\t\tSignAlg: sha1RSA");
    PKCS11::TokenInfo token;
    token.label = "Token";
    token.serialNumber = "0042";
    EXPECT_EQ(ttt_TokenInfoToLogString(&token, text), " \\\n\t\tlabel: Token,\t serial: 0042");
    // A code without a name gives a fixed word and not a null pointer, so the result can go
    // straight into a log line.
    EXPECT_STREQ(ttt_pki_alg_to_str(0x7777), "Unknown");

    // The pattern text is appended too: the "p:" must survive. That is why `text` is cleared
    // before the next pattern check.
    text = "p:";
    EXPECT_EQ(ttt_CertPatternToLogString(LPCFG::cert_t(), text), "p:<Any Certifiacate>");
    LPCFG::cert_t pattern;
    // An inexact subject is labelled "Subject attrs", while the issuer, whose exact flag stays at
    // its default, gets the plain "Issuer". The lines come in a fixed order whatever the order of
    // assignment here.
    pattern.subject = "CN=gw";
    pattern.subject_exact = false;
    pattern.issuer = "CN=CA";
    pattern.key_alg = PKI_ALG_GOST3410_2001;
    pattern.cert_sn = "01";
    pattern.cert_md5 = "AA";
    pattern.cert_sha1 = "BB";
    text.clear();
    EXPECT_EQ(ttt_CertPatternToLogString(pattern, text),
              " \\\n\t\tSubject attrs: CN=gw \\\n\t\tIssuer: CN=CA \\\n\t\tKeyAlg: GOST R 34.10-2001 \\\n\t\tSn: 01"
              " \\\n\t\tMD5: AA \\\n\t\tSHA1: BB");
}

}  // namespace
