// Certificates of the module's keys, made with the GOST engine for OpenSSL
// (an independent signer), and the engine's view of a raw public key.
#pragma once

#include <openssl/x509.h>

#include "gost_oracle.h"

namespace kstest {

// The engine's key family and parameter-set name for a public-key length.
inline EVP_PKEY* EngineModel(size_t rawLength) {
    csptest::GostOracle& o = csptest::GostOracle::Instance();
    return rawLength == 128 ? o.Generate("gost2012_512", "A") : o.Generate("gost2001", "XA");
}

// A self-issued certificate (DER) of the raw public key x || y, signed by a
// fresh engine key; empty without the engine.
inline std::string CertificateFor(const std::string& raw) {
    csptest::GostOracle& o = csptest::GostOracle::Instance();
    if (!o.Ready()) return {};
    EVP_PKEY* model = EngineModel(raw.size());
    EVP_PKEY* subject = csptest::GostOracle::PublicLike(model, raw);
    EVP_PKEY* ca = o.Generate("gost2001", "A");
    std::string out;
    if (subject != nullptr && ca != nullptr) {
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 42);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("keyslot test"), -1, -1, 0);
        X509_set_issuer_name(x, X509_get_subject_name(x));
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, subject);
        X509_sign(x, ca, EVP_get_digestbyname("md_gost94"));
        unsigned char* der = nullptr;
        const int len = i2d_X509(x, &der);
        if (len > 0) out.assign(reinterpret_cast<char*>(der), size_t(len));
        OPENSSL_free(der);
        X509_free(x);
    }
    EVP_PKEY_free(ca);
    EVP_PKEY_free(subject);
    EVP_PKEY_free(model);
    return out;
}

// Stores the certificate with the container's exchange key through the CSP.
inline bool PutCertificate(const std::string& fqcn, const std::string& der, const std::string& pin) {
    HCRYPTPROV h = 0;
    if (!CryptAcquireContextA(&h, fqcn.c_str(), nullptr, PROV_GOST_2001_DH, CRYPT_MACHINE_KEYSET)) return false;
    if (!pin.empty()) CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()), 0);
    HCRYPTKEY k = 0;
    bool ok = CryptGetUserKey(h, AT_KEYEXCHANGE, &k) &&
              CryptSetKeyParam(k, KP_CERTIFICATE, reinterpret_cast<const BYTE*>(der.data()), 0);
    if (k != 0) CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
    return ok;
}

// The raw public key x || y of a container's exchange key.
inline std::string RawPublicOf(const std::string& fqcn) {
    HCRYPTPROV h = 0;
    if (!CryptAcquireContextA(&h, fqcn.c_str(), nullptr, PROV_GOST_2001_DH, CRYPT_MACHINE_KEYSET)) return {};
    HCRYPTKEY k = 0;
    std::string blob(300, '\0');
    DWORD n = DWORD(blob.size());
    const bool ok = CryptGetUserKey(h, AT_KEYEXCHANGE, &k) &&
                    CryptExportKey(k, 0, PUBLICKEYBLOB, 0, reinterpret_cast<BYTE*>(&blob[0]), &n);
    if (k != 0) CryptDestroyKey(k);
    CryptReleaseContext(h, 0);
    if (!ok || n < 18) return {};
    const size_t at = 18 + uint8_t(blob[17]);
    return blob.substr(at, n - at);
}

}  // namespace kstest
