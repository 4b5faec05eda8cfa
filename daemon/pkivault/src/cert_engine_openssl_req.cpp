// The certificate engine, second half: PKCS#10 requests around keys that
// live on tokens, and exports as DER, PEM, PKCS#7, PKCS#12 and PKCS#8.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>

#include <memory>

#include "asn_printable.h"
#include "engine_internal.h"
#include "secret_wipe.h"

namespace certengine {

namespace {

// Signature and digest identifiers by system algorithm. The SHA-2 RSA rows
// serve the digests a token offers for RSA requests.
struct AlgorithmRow {
    pki_alg_t alg;
    const char* oid;
};
const AlgorithmRow kAlgorithms[] = {
    {0x1, "1.2.840.113549.1.1.1"},      {0x3, "1.2.840.10040.4.1"},         {0x10F, "1.2.643.7.1.1.1.1"},
    {0x110, "1.2.643.7.1.1.1.2"},       {0x10000, "1.3.14.3.2.18"},         {0x10001, "1.3.14.3.2.15"},
    {0x10003, "1.3.14.3.2.13"},         {0x20000, "1.3.14.3.2.26"},         {0x20001, "1.2.840.113549.1.1.5"},
    {0x20003, "1.2.840.10040.4.3"},     {0x30001, "1.2.840.113549.1.1.14"}, {0x40001, "1.2.840.113549.1.1.11"},
    {0x50001, "1.2.840.113549.1.1.12"}, {0x60001, "1.2.840.113549.1.1.13"}, {0x70000, "1.2.840.113549.2.2"},
    {0x70001, "1.2.840.113549.1.1.2"},  {0x80000, "1.2.840.113549.2.5"},    {0x80001, "1.2.840.113549.1.1.4"},
    {0x90000, "1.2.643.2.2.9"},         {0x1090000, "1.2.643.2.2.9"},       {0x2090000, "1.2.643.2.2.9"},
    {0x4090000, "1.2.643.2.2.9"},       {0x9010E, "1.2.643.2.2.3"},         {0x209010E, "1.2.643.2.2.3"},
    {0x409010E, "1.2.643.2.2.3"},       {0xA0000, "1.2.643.7.1.1.2.2"},     {0xA010F, "1.2.643.7.1.1.3.2"},
    {0xB0000, "1.2.643.7.1.1.2.3"},     {0xB0110, "1.2.643.7.1.1.3.3"},
};

X509_REQ* Req(void* handle) { return static_cast<X509_REQ*>(handle); }

ASN1_IA5STRING* Ia5(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return nullptr;
    }
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (s != nullptr && ASN1_STRING_set(s, text.data(), int(text.size())) != 1) {
        ASN1_IA5STRING_free(s);
        s = nullptr;
    }
    return s;
}

bool AddName(GENERAL_NAMES* names, int type, void* value) {
    if (value == nullptr) return false;
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) return false;
    GENERAL_NAME_set0_value(name, type, value);
    if (sk_GENERAL_NAME_push(names, name) > 0) return true;
    GENERAL_NAME_free(name);
    return false;
}

bool AddUpn(GENERAL_NAMES* names, const std::string& upn) {
    ASN1_UTF8STRING* text = ASN1_UTF8STRING_new();
    ASN1_TYPE* value = ASN1_TYPE_new();
    ASN1_OBJECT* type = OBJ_txt2obj("1.3.6.1.4.1.311.20.2.3", 1);
    bool ok = text != nullptr && value != nullptr && type != nullptr &&
              ASN1_STRING_set(text, upn.data(), int(upn.size())) == 1;
    if (ok) {
        ASN1_TYPE_set(value, V_ASN1_UTF8STRING, text);
        text = nullptr;
        GENERAL_NAME* name = GENERAL_NAME_new();
        ok = name != nullptr && GENERAL_NAME_set0_othername(name, type, value) == 1;
        if (ok) {
            type = nullptr;
            value = nullptr;
            ok = sk_GENERAL_NAME_push(names, name) > 0;
            if (!ok) GENERAL_NAME_free(name);
        } else {
            GENERAL_NAME_free(name);
        }
    }
    ASN1_UTF8STRING_free(text);
    ASN1_TYPE_free(value);
    ASN1_OBJECT_free(type);
    return ok;
}

// The subjectAltName as separate names, so that no character of a value can
// start another entry. Null with `failed` set when a value is unusable.
X509_EXTENSION* SubjectAltName(const CertRequestInfo& info, bool& failed) {
    failed = false;
    if (info.ip.empty() && info.dns.empty() && info.email.empty() && info.upn.empty()) return nullptr;
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    bool ok = names != nullptr;
    if (ok && !info.ip.empty()) ok = AddName(names, GEN_IPADD, a2i_IPADDRESS(info.ip.c_str()));
    if (ok && !info.dns.empty()) ok = AddName(names, GEN_DNS, Ia5(info.dns));
    if (ok && !info.email.empty()) ok = AddName(names, GEN_EMAIL, Ia5(info.email));
    if (ok && !info.upn.empty()) ok = AddUpn(names, info.upn);
    X509_EXTENSION* ext = ok ? X509V3_EXT_i2d(NID_subject_alt_name, 0, names) : nullptr;
    GENERAL_NAMES_free(names);
    failed = ext == nullptr;
    return ext;
}

void* CopyParameter(int type, const void* value) {
    switch (type) {
        case V_ASN1_UNDEF:
        case V_ASN1_NULL: return nullptr;
        case V_ASN1_OBJECT: return OBJ_dup(static_cast<const ASN1_OBJECT*>(value));
        case V_ASN1_BOOLEAN: return nullptr;
        default: return ASN1_STRING_dup(static_cast<const ASN1_STRING*>(value));
    }
}

}  // namespace

bool X509_ALGOR_from_pki_alg_t(X509_ALGOR* alg, pki_alg_t value) {
    const char* oid = nullptr;
    for (const AlgorithmRow& row : kAlgorithms) {
        if (row.alg == value) oid = row.oid;
    }
    if (oid == nullptr) {
        X509_ALGOR_set0(alg, nullptr, V_ASN1_UNDEF, nullptr);
        return false;
    }
    const bool dsa = (value & ~uint32_t(PKI_ALG_HASH_MASK)) == PKI_ALG_DSA;
    return X509_ALGOR_set0(alg, OBJ_txt2obj(oid, 1), dsa ? V_ASN1_UNDEF : V_ASN1_NULL, nullptr) == 1;
}

}  // namespace certengine

using namespace certengine;

// ---- Requests ----

void* CertEngine_CreateCertReqHandle(const CertRequestInfo& info) {
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
    if (!req || X509_REQ_set_version(req.get(), 0) != 1 || info.subject.empty()) return nullptr;
    std::string der;
    if (!printable_to_asn_dn(info.subject.c_str(), der, OID_MAP_HANDLE_DEFAULT_FILE)) return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_NAME* subject = d2i_X509_NAME(nullptr, &p, long(der.size()));
    const bool named = subject != nullptr && X509_REQ_set_subject_name(req.get(), subject) == 1;
    X509_NAME_free(subject);
    if (!named) return nullptr;

    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    auto add = [&](X509_EXTENSION* ext) {
        if (ext != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0) return true;
        X509_EXTENSION_free(ext);
        return false;
    };
    bool ok = exts != nullptr &&
              add(X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature,keyEncipherment"));
    if (ok && !info.ext_key_usage_value.empty())
        ok = add(X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, info.ext_key_usage_value.c_str()));
    bool altFailed = false;
    if (ok) {
        X509_EXTENSION* alt = SubjectAltName(info, altFailed);
        ok = !altFailed && (alt == nullptr || add(alt));
    }
    ok = ok && X509_REQ_add_extensions(req.get(), exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    ERR_clear_error();
    return ok ? req.release() : nullptr;
}

void CertEngine_CloseCertReqHandle(void* req) { X509_REQ_free(Req(req)); }

bool CertEngine_CertReqSetPubKey(void* handle, const void* der, uint32_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(der);
    X509_PUBKEY* decoded = der != nullptr ? d2i_X509_PUBKEY(nullptr, &p, long(length)) : nullptr;
    ERR_clear_error();
    if (decoded == nullptr) return false;
    // Copied field by field: keys of algorithms OpenSSL cannot use itself
    // (GOST on a token) go in as they are.
    const ASN1_OBJECT* object = nullptr;
    const unsigned char* bits = nullptr;
    int bitsLength = 0;
    X509_ALGOR* alg = nullptr;
    int paramType = V_ASN1_UNDEF;
    const void* param = nullptr;
    bool ok = X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&object), &bits, &bitsLength, &alg, decoded) == 1;
    if (ok) X509_ALGOR_get0(nullptr, &paramType, &param, alg);
    unsigned char* key = ok ? static_cast<unsigned char*>(OPENSSL_memdup(bits, size_t(bitsLength))) : nullptr;
    ok = ok && (key != nullptr || bitsLength == 0);
    if (ok) {
        X509_PUBKEY* target = X509_REQ_get_X509_PUBKEY(Req(handle));
        ok = target != nullptr && X509_PUBKEY_set0_param(target, OBJ_dup(object), paramType,
                                                         CopyParameter(paramType, param), key, bitsLength) == 1;
        if (!ok) OPENSSL_free(key);
    }
    X509_PUBKEY_free(decoded);
    ERR_clear_error();
    return ok;
}

bool CertEngine_CertReqInfoToRaw(void* req, std::string& out) {
    unsigned char* der = nullptr;
    const int length = i2d_re_X509_REQ_tbs(Req(req), &der);
    ERR_clear_error();
    if (length <= 0) return false;
    out.assign(reinterpret_cast<const char*>(der), size_t(length));
    OPENSSL_free(der);
    return true;
}

bool CertEngine_CertReqSetSignature(void* req, pki_alg_t key, pki_alg_t hash, const void* signature, uint32_t length) {
    X509_ALGOR* alg = X509_ALGOR_new();
    if (alg != nullptr) {
        // An algorithm without an identifier leaves it empty; the request is written all the same.
        (void)X509_ALGOR_from_pki_alg_t(alg, key | (hash & PKI_ALG_NO_VARIANT_MASK));
        X509_REQ_set1_signature_algo(Req(req), alg);
        X509_ALGOR_free(alg);
    }
    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    if (bits != nullptr &&
        ASN1_BIT_STRING_set(bits, static_cast<unsigned char*>(const_cast<void*>(signature)), int(length)) == 1) {
        // No unused bits in the last octet.
        bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
        bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
        X509_REQ_set0_signature(Req(req), bits);
    } else {
        ASN1_BIT_STRING_free(bits);
    }
    ERR_clear_error();
    return true;
}

bool CertEngine_CertReqToPem(void* req, std::string& out) {
    BIO* bio = BIO_new(BIO_s_mem());
    const bool ok = bio != nullptr && PEM_write_bio_X509_REQ(bio, Req(req)) == 1;
    if (ok) out = BioText(bio);
    BIO_free(bio);
    ERR_clear_error();
    return ok;
}

int CertEngine_ReadP10CertReqInfo(const void* data, uint32_t length, CertRequestInfo& info, std::string* publicKey) {
    BIO* bio = BIO_new_mem_buf(data, int(length));
    X509_REQ* req = bio != nullptr ? PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr) : nullptr;
    if (req == nullptr && bio != nullptr) {
        BIO_reset(bio);
        req = d2i_X509_REQ_bio(bio, nullptr);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (req == nullptr) return 1;

    X509_NAME_to_utf8(X509_REQ_get_subject_name(req), info.subject);
    const X509_ALGOR* signAlg = nullptr;
    X509_REQ_get0_signature(req, nullptr, &signAlg);
    const pki_alg_t sign = X509_ALGOR_to_pki_alg_t(signAlg);
    info.hash_alg = sign & 0xFFFF0000u;
    info.key_alg = sign & 0xFF00FFFFu;
    X509_PUBKEY* pub = X509_REQ_get_X509_PUBKEY(req);
    X509_ALGOR* keyAlg = nullptr;
    std::string spki;
    unsigned char* der = nullptr;
    const int derLength = pub != nullptr ? i2d_X509_PUBKEY(pub, &der) : -1;
    if (derLength > 0) {
        spki.assign(reinterpret_cast<const char*>(der), size_t(derLength));
        OPENSSL_free(der);
        // A key of an algorithm this system does not name keeps the
        // algorithm that the signature implies.
        if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &keyAlg, pub) == 1) {
            const pki_alg_t fromKey = X509_ALGOR_to_pki_alg_t(keyAlg);
            if (fromKey != 0) info.key_alg = fromKey;
        }
    }
    info.key_length = uint32_t(CertEngine_PubKeyBitLength(info.key_alg, spki.data(), uint32_t(spki.size())));

    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
        const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
        if (nid == NID_subject_alt_name) {
            AltSubject alt;
            if (auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext))) {
                cert_ext_AlternativeName(names, nullptr, &alt, true);
                if (!alt.ip.empty()) info.ip = alt.ip;
                if (!alt.email.empty()) info.email = alt.email;
                if (!alt.dns.empty()) info.dns = alt.dns;
                if (!alt.upn.empty()) info.upn = alt.upn;
            }
        } else if (nid == NID_ext_key_usage) {
            if (auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(ext))) {
                EXTENDED_KEY_USAGE_to_str_(eku, info.ext_key_usage_value, StringOidDotted);
                EXTENDED_KEY_USAGE_free(eku);
            }
        }
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (publicKey != nullptr && !spki.empty()) *publicKey = spki;
    X509_REQ_free(req);
    ERR_clear_error();
    return 0;
}

// ---- Exports ----

namespace {

template <class Write>
int WriteBio(Write write, std::string& out) {
    BIO* bio = BIO_new(BIO_s_mem());
    const bool ok = bio != nullptr && write(bio);
    if (ok) out = BioText(bio);
    BIO_free(bio);
    ERR_clear_error();
    return ok ? CertExportOk : CertExportFailed;
}

}  // namespace

int CertEngine_ExportCertToDER(void* cert, std::string& out) {
    if (cert == nullptr) return CertExportFailed;
    return WriteBio([&](BIO* bio) { return i2d_X509_bio(bio, static_cast<X509*>(cert)) == 1; }, out);
}

int CertEngine_ExportCertToPEM(void* cert, std::string& out) {
    if (cert == nullptr) return CertExportFailed;
    return WriteBio([&](BIO* bio) { return PEM_write_bio_X509(bio, static_cast<X509*>(cert)) == 1; }, out);
}

int CertEngine_ExportCertsToPKCS7(const std::vector<void*>& certs, std::string& out) {
    PKCS7* p7 = PKCS7_new();
    bool ok = p7 != nullptr && PKCS7_set_type(p7, NID_pkcs7_signed) == 1 && PKCS7_content_new(p7, NID_pkcs7_data) == 1;
    for (void* cert : certs) {
        if (ok && cert != nullptr) ok = PKCS7_add_certificate(p7, static_cast<X509*>(cert)) == 1;
    }
    int result = CertExportFailed;
    if (ok) {
        unsigned char* der = nullptr;
        const int length = i2d_PKCS7(p7, &der);
        if (length > 0) {
            out.assign(reinterpret_cast<const char*>(der), size_t(length));
            OPENSSL_free(der);
            result = CertExportOk;
        }
    }
    PKCS7_free(p7);
    ERR_clear_error();
    return result;
}

int CertEngine_ExportCertsToPKCS12(const std::vector<void*>& certs, const std::string& key, const std::string& password,
                                   std::string& out) {
    if (certs.empty() || certs[0] == nullptr) return CertExportFailed;
    EVP_PKEY* pkey = nullptr;
    if (!key.empty()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(key.data());
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(key.size()));
        pkey = info != nullptr ? EVP_PKCS82PKEY(info) : nullptr;
        PKCS8_PRIV_KEY_INFO_free(info);
        if (pkey == nullptr) {
            ERR_clear_error();
            return CertExportBadKey;
        }
    }
    X509* first = static_cast<X509*>(certs[0]);
    std::string name;
    X509_NAME_to_utf8(X509_get_subject_name(first), name);
    STACK_OF(X509)* cas = nullptr;
    bool ok = true;
    for (size_t i = 1; i < certs.size() && ok; ++i) {
        if (cas == nullptr) cas = sk_X509_new_null();
        ok = cas != nullptr && certs[i] != nullptr && sk_X509_push(cas, static_cast<X509*>(certs[i])) > 0;
    }
    PKCS12* p12 = ok ? PKCS12_create(password.c_str(), name.c_str(), pkey, first, cas, 0, 0, 0, 0, 0) : nullptr;
    sk_X509_free(cas);
    int result = CertExportFailed;
    if (p12 != nullptr) {
        unsigned char* der = nullptr;
        const int length = i2d_PKCS12(p12, &der);
        if (length > 0) {
            out.assign(reinterpret_cast<const char*>(der), size_t(length));
            OPENSSL_free(der);
            result = pkey != nullptr ? CertExportKeyIncluded : CertExportOk;
        }
    }
    PKCS12_free(p12);
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return result;
}

bool CertEngine_PrivKeyToPKCS8(void* key, std::string& out) {
    PKCS8_PRIV_KEY_INFO* info = key != nullptr ? EVP_PKEY2PKCS8(static_cast<EVP_PKEY*>(key)) : nullptr;
    unsigned char* der = nullptr;
    const int length = info != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : -1;
    PKCS8_PRIV_KEY_INFO_free(info);
    ERR_clear_error();
    if (length <= 0) return false;
    out.assign(reinterpret_cast<const char*>(der), size_t(length));
    secret::wipe(der, size_t(length));
    OPENSSL_free(der);
    return true;
}

void CertEngine_ClosePrivKeyHandle(void* key) { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }
