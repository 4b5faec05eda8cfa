// PKCS#10 requests and exports of the certificate engine, checked by the
// openssl program. The key here is a software key: the token flow is in the
// request tests of the store.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "engine_internal.h"
#include "pki_fixture.h"

namespace {

// Reads the identifier back through the engine's own conversion, so the table below can compare
// dotted text.
std::string Dotted(const X509_ALGOR* alg) {
    std::string out;
    (void)certengine::X509_ALGOR_to_std_string_(alg, out);  // false leaves it empty, which some cases expect
    return out;
}

class Requests : public pkt::EngineTest {
protected:
    // The base fixture's SetUp is replaced by this override and has to be called by hand, first.
    // pub is the SubjectPublicKeyInfo in DER, the form CertReqSetPubKey takes.
    void SetUp() override {
        pkt::EngineTest::SetUp();
        pki.Key("k");
        pub = pki.Run("openssl pkey -in k.key -pubout -outform DER");
    }

    // A request for the info, signed by openssl with the software key.
    std::string SignedPem(const CertRequestInfo& info, pki_alg_t key = PKI_ALG_RSA, pki_alg_t hash = PKI_HASH_SHA256,
                          const char* digest = "sha256") {
        // The steps depend on each other: the public key is part of the signed body, so it is set
        // before the body is written out, and the signature can be made once the body exists. key
        // and hash merely label the signature, so digest has to match hash for the request to
        // verify.
        void* req = CertEngine_CreateCertReqHandle(info);
        EXPECT_NE(req, nullptr);
        // ASSERT is not available in a function that returns a value, so failure is reported above
        // and an empty string is returned.
        if (req == nullptr) return std::string();
        std::string body, pem;
        EXPECT_TRUE(CertEngine_CertReqSetPubKey(req, pub.data(), uint32_t(pub.size())));
        EXPECT_TRUE(CertEngine_CertReqInfoToRaw(req, body));
        kt::writeFile(pki.path("body"), body);
        // The signature is binary and is taken from the program's output byte for byte.
        const std::string signature = pki.Run(std::string("openssl dgst -") + digest + " -sign k.key body");
        EXPECT_TRUE(CertEngine_CertReqSetSignature(req, key, hash, signature.data(), uint32_t(signature.size())));
        const bool written = CertEngine_CertReqToPem(req, pem);
        CertEngine_CloseCertReqHandle(req);
        return written ? pem : std::string();
    }

    // The names of the request's subjectAltName, as libcrypto decodes them.
    std::vector<std::pair<int, std::string>> AltNames(const std::string& pem) {
        // The BIO reads the caller's string in place and does not copy it, so pem has to stay
        // alive until the request is parsed.
        BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
        X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        std::vector<std::pair<int, std::string>> out;
        // Owned by this function, together with its elements. If parsing failed or the request has
        // no extensions the stack is null, for which the count is -1: the loop is skipped, and the
        // freeing calls at the end accept null.
        STACK_OF(X509_EXTENSION)* exts = req != nullptr ? X509_REQ_get_extensions(req) : nullptr;
        for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
            X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
            if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
            // Returns a decoded copy that is freed separately from the extension. If the value
            // cannot be decoded the result is null, and the inner loop does not run.
            auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
            for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
                const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, j);
                std::string text;
                certengine::GENERAL_NAME_to_std_string(n, text);
                // The type is kept beside the text, so a test can tell a real DNS name from the
                // same characters inside another kind of name.
                out.emplace_back(n->type, text);
            }
            GENERAL_NAMES_free(names);
        }
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
        X509_REQ_free(req);
        return out;
    }

    pkt::Pki pki;
    std::string pub;
};

TEST_F(Requests, SignedRequestPassesOpensslVerify) {
    CertRequestInfo info;
    info.subject = "C=RU,O=Kormine,CN=gw.example";
    info.ip = "192.0.2.7";
    info.dns = "gw.example";
    info.email = "admin@example";
    info.upn = "gw@realm";
    info.ext_key_usage_value = "1.3.6.1.5.5.7.3.17";
    const std::string pem = SignedPem(info);
    ASSERT_FALSE(pem.empty());
    kt::writeFile(pki.path("r.pem"), pem);
    // openssl reports the verification on its error stream, which Run would not show here.
    EXPECT_NE(pki.RunWithErrors("openssl req -in r.pem -noout -verify").find("verify OK"), std::string::npos);
    const std::string text = pki.Run("openssl req -in r.pem -noout -text");
    const size_t usage = text.find("X509v3 Key Usage: critical\n");
    ASSERT_NE(usage, std::string::npos) << text;
    // The newline found ends the heading, and 21 further on is the next line after its 20 blanks.
    // So the value line starts with exactly these two usages and, through the '\n' in the text
    // searched for, ends with them. The info never asked for them: the engine adds this critical
    // extension itself.
    EXPECT_EQ(text.find("Digital Signature, Key Encipherment\n", usage), text.find('\n', usage) + 21) << text;
    EXPECT_NE(text.find("Subject: C = RU, O = Kormine, CN = gw.example"), std::string::npos) << text;

    CertRequestInfo back;
    std::string key;
    ASSERT_EQ(CertEngine_ReadP10CertReqInfo(pem.data(), uint32_t(pem.size()), back, &key), 0);
    EXPECT_EQ(back.subject, info.subject);
    EXPECT_EQ(back.key_alg, pki_alg_t(PKI_ALG_RSA));
    EXPECT_EQ(back.hash_alg, pki_alg_t(PKI_HASH_SHA256));
    EXPECT_EQ(back.key_length, 1024u);
    EXPECT_EQ(back.ip, std::string("\xC0\x00\x02\x07", 4));
    EXPECT_EQ(back.dns, info.dns);
    EXPECT_EQ(back.email, info.email);
    EXPECT_EQ(back.upn, info.upn);
    EXPECT_EQ(back.ext_key_usage_value, "1.3.6.1.5.5.7.3.17");
    EXPECT_EQ(key, pub);
    // The same bytes in DER read the same way.
    const std::string der = pki.Run("openssl req -in r.pem -outform DER");
    CertRequestInfo fromDer;
    // The reader recognises PEM and DER by itself, and the key output is optional. It returns 0 on
    // success and 1 for data that is no request, as the last check shows.
    EXPECT_EQ(CertEngine_ReadP10CertReqInfo(der.data(), uint32_t(der.size()), fromDer, nullptr), 0);
    EXPECT_EQ(fromDer.subject, info.subject);
    EXPECT_EQ(CertEngine_ReadP10CertReqInfo("junk", 4, fromDer, nullptr), 1);
}

TEST_F(Requests, SubjectAltNamesAreSeparateNames) {
    struct {
        const char* name;
        CertRequestInfo info;
        std::vector<std::pair<int, std::string>> names;
    } cases[] = {
        {"ip and email",
         [] {
             CertRequestInfo i;
             i.ip = "10.0.0.1";
             i.email = "a@b";
             return i;
         }(),
         {{GEN_IPADD, "IP=10.0.0.1"}, {GEN_EMAIL, "EMAIL=a@b"}}},
        {"upn only",
         [] {
             CertRequestInfo i;
             i.upn = "u@realm";
             return i;
         }(),
         {{GEN_OTHERNAME, "OTHERNAME=Microsoft Universal Principal Name: u@realm"}}},
        // A comma in a value stays inside that value.
        {"comma in a name",
         [] {
             CertRequestInfo i;
             i.dns = "a.example,DNS:evil.example";
             return i;
         }(),
         {{GEN_DNS, "DNS=a.example,DNS:evil.example"}}},
        {"none", CertRequestInfo(), {}},
    };
    for (auto& c : cases) {
        // Set here for all the rows, since a request with an empty subject is refused. The loop
        // variable is a non-const reference for that reason.
        c.info.subject = "CN=alt";
        // An unreadable request would also give an empty list, which the row "none" expects. The
        // checks inside SignedPem are what report such a failure.
        const auto names = AltNames(SignedPem(c.info));
        // ASSERT, because the loop below indexes both lists with one counter. The order of the
        // names is checked as well.
        ASSERT_EQ(names.size(), c.names.size()) << c.name;
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(names[i].first, c.names[i].first) << c.name;
            // The display name of the UPN type is OpenSSL's or the OID map's.
            if (names[i].first != GEN_OTHERNAME) {
                EXPECT_EQ(names[i].second, c.names[i].second) << c.name;
            } else {
                EXPECT_NE(names[i].second.find(": u@realm"), std::string::npos) << names[i].second;
            }
        }
    }
}

TEST_F(Requests, UnusableRequestsAreRefused) {
    // One info is used throughout, and each bad value is cleared or replaced before the next is
    // set, so every refusal has a single cause.
    CertRequestInfo info;
    EXPECT_EQ(CertEngine_CreateCertReqHandle(info), nullptr);  // empty subject
    // Well formed, but FOO is no known attribute type.
    info.subject = "FOO=bar";
    EXPECT_EQ(CertEngine_CreateCertReqHandle(info), nullptr);
    info.subject = "CN=ok";
    info.ip = "not-an-address";
    EXPECT_EQ(CertEngine_CreateCertReqHandle(info), nullptr);
    info.ip.clear();
    // The two bytes are one accented letter in UTF-8. A DNS name is an IA5String, which holds
    // 7-bit characters.
    info.dns = "caf\xC3\xA9.example";  // not IA5
    EXPECT_EQ(CertEngine_CreateCertReqHandle(info), nullptr);
    info.dns.clear();
    info.ext_key_usage_value = "no-such-usage";
    EXPECT_EQ(CertEngine_CreateCertReqHandle(info), nullptr);

    // An unknown key and hash pair cannot be written.
    info.ext_key_usage_value.clear();
    // With the bad values cleared, the same info is accepted, which shows that the refusals above
    // came from those values.
    void* req = CertEngine_CreateCertReqHandle(info);
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(CertEngine_CertReqSetPubKey(req, pub.data(), uint32_t(pub.size())));
    EXPECT_FALSE(CertEngine_CertReqSetPubKey(req, "junk", 4));
    // Setting the signature does not check the pair. The missing algorithm identifier shows up
    // when the request is written, so callers have to look at the result of CertReqToPem.
    EXPECT_TRUE(CertEngine_CertReqSetSignature(req, PKI_ALG_RSA, PKI_HASH_GOST3411_94, "sig", 3));
    std::string pem = "untouched";
    EXPECT_FALSE(CertEngine_CertReqToPem(req, pem));
    // On failure the output string keeps its former content.
    EXPECT_EQ(pem, "untouched");
    CertEngine_CloseCertReqHandle(req);
}

TEST_F(Requests, SignatureAlgorithmIdentifiers) {
    // For RSA and GOST the parameters are an explicit NULL, while for DSA they are left out, which
    // libcrypto reports as V_ASN1_UNDEF. The last row is a pair without an identifier.
    struct {
        pki_alg_t key, hash;
        const char* oid;  // null: unknown
        int params;
    } cases[] = {
        {0x200010E, 0x2090000, "1.2.643.2.2.3", V_ASN1_NULL},
        {PKI_ALG_DSA, PKI_HASH_SHA1, "1.2.840.10040.4.3", V_ASN1_UNDEF},
        {PKI_ALG_RSA, PKI_HASH_SHA1, "1.2.840.113549.1.1.5", V_ASN1_NULL},
        {PKI_ALG_RSA, PKI_HASH_SHA224, "1.2.840.113549.1.1.14", V_ASN1_NULL},
        {PKI_ALG_RSA, PKI_HASH_SHA256, "1.2.840.113549.1.1.11", V_ASN1_NULL},
        {PKI_ALG_RSA, PKI_HASH_SHA384, "1.2.840.113549.1.1.12", V_ASN1_NULL},
        {PKI_ALG_RSA, PKI_HASH_SHA512, "1.2.840.113549.1.1.13", V_ASN1_NULL},
        {PKI_ALG_RSA, PKI_HASH_MD5, "1.2.840.113549.1.1.4", V_ASN1_NULL},
        {PKI_ALG_GOST3410_2012_256, PKI_HASH_GOST3411_2012_256, "1.2.643.7.1.1.3.2", V_ASN1_NULL},
        {PKI_ALG_GOST3410_2012_512, PKI_HASH_GOST3411_2012_512, "1.2.643.7.1.1.3.3", V_ASN1_NULL},
        {PKI_ALG_RSA, PKI_HASH_GOST3411_94, nullptr, V_ASN1_UNDEF},
    };
    for (const auto& c : cases) {
        X509_ALGOR* alg = X509_ALGOR_new();
        // One number carries both algorithms: the key's value with the low 24 bits of the hash's.
        // In the first row 0x2090000 is cut to 0x90000, and together with 0x200010E that gives
        // 0x209010E.
        EXPECT_EQ(certengine::X509_ALGOR_from_pki_alg_t(alg, c.key | (c.hash & 0xFFFFFF)), c.oid != nullptr);
        const void* value = nullptr;
        int type = V_ASN1_UNDEF;
        X509_ALGOR_get0(nullptr, &type, &value, alg);
        // For the refused pair the identifier is still as X509_ALGOR_new made it, so Dotted gives
        // an empty string and the parameters read as absent.
        EXPECT_EQ(Dotted(alg), c.oid != nullptr ? c.oid : "") << std::hex << c.key;
        EXPECT_EQ(type, c.params) << std::hex << c.key;
        X509_ALGOR_free(alg);
    }
}

TEST_F(Requests, KeyAlgorithmFromTheSignatureWhenTheKeyIsUnknown) {
    // A SubjectPublicKeyInfo of an algorithm nobody names, signed "with GOST".
    const std::string spki("\x30\x0E\x30\x06\x06\x04\x2A\x03\x04\x05\x03\x04\x00\x01\x02\x03", 16);
    CertRequestInfo info;
    info.subject = "CN=odd";
    void* req = CertEngine_CreateCertReqHandle(info);
    ASSERT_TRUE(CertEngine_CertReqSetPubKey(req, spki.data(), uint32_t(spki.size())));
    // Three bytes stand in for the signature. Neither writing nor reading the request verifies it,
    // so the algorithm identifier is all that counts here.
    ASSERT_TRUE(CertEngine_CertReqSetSignature(req, 0x10E, PKI_HASH_GOST3411_94, "sig", 3));
    std::string pem, key;
    ASSERT_TRUE(CertEngine_CertReqToPem(req, pem));
    CertEngine_CloseCertReqHandle(req);
    CertRequestInfo back;
    ASSERT_EQ(CertEngine_ReadP10CertReqInfo(pem.data(), uint32_t(pem.size()), back, &key), 0);
    // The key's own OID says nothing to the engine, so the key algorithm is derived from the
    // signature algorithm, which names both key and hash.
    EXPECT_EQ(back.key_alg, 0x10Eu);
    EXPECT_EQ(back.hash_alg, pki_alg_t(PKI_HASH_GOST3411_94));
    // The whole key structure is 16 bytes, or 128 bits, so 512 cannot have been measured from it:
    // the length follows from the derived algorithm.
    EXPECT_EQ(back.key_length, 512u);
    EXPECT_EQ(key, spki);
}

TEST_F(Requests, ExportsReadByOpenssl) {
    pki.SelfSigned("a", "/CN=A");
    pki.SelfSigned("b", "/CN=B");
    const std::string a = pki.Der("a"), b = pki.Der("b");
    void* ha = CertEngine_CreateCertHandle(a.data(), uint32_t(a.size()));
    void* hb = CertEngine_CreateCertHandle(b.data(), uint32_t(b.size()));
    std::string out;
    EXPECT_EQ(CertEngine_ExportCertToDER(ha, out), CertExportOk);
    EXPECT_EQ(out, a);
    // The same string is used for the exports one after another, so each has to replace the
    // previous content.
    EXPECT_EQ(CertEngine_ExportCertToPEM(ha, out), CertExportOk);
    EXPECT_EQ(out, pki.Pem("a"));
    EXPECT_EQ(CertEngine_ExportCertToDER(nullptr, out), CertExportFailed);

    // A null among the handles is skipped here. In the PKCS#12 table below, a null in first place
    // makes the export fail.
    EXPECT_EQ(CertEngine_ExportCertsToPKCS7({ha, nullptr, hb}, out), CertExportOk);
    kt::writeFile(pki.path("x.p7b"), out);
    const std::string listed = pki.Run("openssl pkcs7 -inform DER -in x.p7b -print_certs -noout");
    EXPECT_NE(listed.find("subject=CN = A"), std::string::npos) << listed;
    // The bundle keeps the order of the handles given.
    EXPECT_LT(listed.find("subject=CN = A"), listed.find("subject=CN = B"));
    const std::string printed = pki.Run("openssl pkcs7 -inform DER -in x.p7b -print -noout");
    EXPECT_NE(printed.find("type: pkcs7-signedData"), std::string::npos);
    // A bundle that only carries certificates: the content is of type data with nothing in it,
    // there are no signers, and the CRL part is left out.
    EXPECT_NE(printed.find("contents: \n      type: pkcs7-data"), std::string::npos) << printed;
    EXPECT_NE(printed.find("signer_info:\n      <EMPTY>"), std::string::npos) << printed;
    EXPECT_NE(printed.find("crl:\n      <ABSENT>"), std::string::npos) << printed;

    const std::string pkcs8 = pki.Run("openssl pkcs8 -topk8 -nocrypt -in a.key -outform DER");
    // The first certificate is the one the key belongs to; a's key is therefore paired with a list
    // that starts with ha. A key that cannot be read fails the whole export and does not fall back
    // to one without a key.
    struct {
        std::vector<void*> certs;
        std::string key;
        int result;
        bool keyInside;
        unsigned certsInside;
    } cases[] = {
        {{ha}, "", CertExportOk, false, 1},
        {{ha, hb}, pkcs8, CertExportKeyIncluded, true, 2},
        {{ha}, "junk", CertExportBadKey, false, 0},
        {{}, "", CertExportFailed, false, 0},
        {{nullptr, hb}, "", CertExportFailed, false, 0},
    };
    for (const auto& c : cases) {
        std::string p12 = "untouched";
        EXPECT_EQ(CertEngine_ExportCertsToPKCS12(c.certs, c.key, "pw", p12), c.result);
        if (c.result != CertExportOk && c.result != CertExportKeyIncluded) {
            // As with the request, a failed export leaves the caller's string alone.
            EXPECT_EQ(p12, "untouched");
            continue;
        }
        kt::writeFile(pki.path("x.p12"), p12);
        // -info writes to the error stream, so both streams are needed. -nodes prints the key
        // unencrypted, which gives it the plain BEGIN PRIVATE KEY header searched for below.
        const std::string info = pki.RunWithErrors("openssl pkcs12 -in x.p12 -passin pass:pw -nodes -info");
        EXPECT_EQ(info.find("BEGIN PRIVATE KEY") != std::string::npos, c.keyInside);
        size_t certs = 0;
        // Counts the headers; each search starts one character past the last hit, so the same one
        // is not found again.
        for (size_t at = info.find("BEGIN CERTIFICATE"); at != std::string::npos;
             at = info.find("BEGIN CERTIFICATE", at + 1))
            ++certs;
        EXPECT_EQ(certs, c.certsInside);
        // The friendly name is the subject of the first certificate, also when the bundle holds
        // two.
        EXPECT_NE(info.find("friendlyName: CN=A"), std::string::npos) << info;
    }

    // A key read from a file goes back out as the same PrivateKeyInfo.
    pki.Run("openssl pkcs12 -export -in a.pem -inkey a.key -passout pass:pw -out y.p12");
    void* cert = nullptr;
    void* key = nullptr;
    std::vector<void*> cas;
    ASSERT_EQ(CertEngine_ReadP12CertData(kt::readFile(pki.path("y.p12")), "pw", cert, key, cas), 0);
    std::string again;
    EXPECT_TRUE(CertEngine_PrivKeyToPKCS8(key, again));
    // Byte for byte the same as openssl's unencrypted PKCS#8, so the result can be passed straight
    // back to the PKCS#12 export.
    EXPECT_EQ(again, pkcs8);
    EXPECT_FALSE(CertEngine_PrivKeyToPKCS8(nullptr, again));
    // y.p12 was made without further certificates, so cas is empty and there is nothing in it to
    // close.
    CertEngine_CloseCertHandle(cert);
    CertEngine_ClosePrivKeyHandle(key);
    CertEngine_CloseCertHandle(ha);
    CertEngine_CloseCertHandle(hb);
}

}  // namespace
