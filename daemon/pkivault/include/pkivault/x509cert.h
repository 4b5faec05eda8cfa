// The certificate and CRL objects of the certificate manager. Every
// certificate it knows, from a token, a file or an IKE peer, is one
// reference-counted X509Cert; every CRL one X509CRL with a single owner.
#pragma once

#include <time.h>

#include <string>
#include <vector>

#include "basekit/locks.h"
#include "pkcs11session.h"
#include "pkivault/p11_names.h"
#include "pkivault/cert_pfx.h"
#include "pkivault/cert_records.h"
#include "pkivault/lpcfg_records.h"
#include "tokenhub_records.h"

namespace CM {

// The reasons CanBeUsed gives (import result codes 11 to 18).
enum CertUsableResult {
    CertUsable = 0,
    CertUnknownCriticalExtension = 11,
    CertUnknownKeyAlg = 12,
    CertUnknownSignAlg = 13,
    CertInvalidTime = 14,
    CertInvalidValidFrom = 15,
    CertInvalidValidTo = 16,
    CertEmptySubject = 17,
    CertEmptyIssuer = 18,
};

// Immutable after construction except for its reference count, which its
// own recursive mutex guards. A new object holds one reference; the holder
// that releases the last one (VCertHandleClose) destroys it.
class PKIVAULT_API X509Cert : public basekit::ObjectLevelLockable {
public:
    // From a token object; never fails: an unreadable object becomes a placeholder.
    X509Cert(const PKCS11::TokenInfo& token, const PKCS11::CertObject& object);
    // Takes ownership of both engine handles (the key may be null).
    X509Cert(void* cert, void* privateKey);
    // Takes ownership of the handle's certificate and encrypted key.
    explicit X509Cert(PBEPrivKeyHandle handle);
    ~X509Cert();
    X509Cert(const X509Cert&) = delete;
    X509Cert& operator=(const X509Cert&) = delete;

    void AddRef() const;

    // 0 when the certificate may be used at all, else the reason (logged here).
    int CanBeUsed() const;
    // Matching against a policy pattern; `alg` (0: any) applies when the pattern names none.
    bool MatchToPattern(const LPCFG::cert_t& pattern, pki_alg_t alg) const;
    // Checks this certificate's signature with the issuer's key on a token:
    // the X509Cert_Verify result, 2 when valid.
    [[nodiscard]] int CheckSignature(const X509Cert& issuer) const;
    // 0 valid now, 1 not yet valid, 2 expired, 3 the private key's period ended.
    int PrivKeyCheckValidFromTo() const;

    bool HasPrivateKey() const { return privateKey != nullptr || pbeKey != nullptr; }
    cert_time64_t PrivateKeyEnd() const { return extensions.private_key_valid_to; }

    PKCS11::TokenInfo token;                // empty for a certificate not from a token
    void* certHandle = nullptr;             // null for a key pair or an object that does not parse
    void* privateKey = nullptr;             // a decrypted key from a file
    PKCS12_PBE_key_iv_t* pbeKey = nullptr;  // a key kept encrypted
    CertInfo info;
    CertExtentions extensions;
    std::string der;
    std::string publicKey;      // DER SubjectPublicKeyInfo
    std::string publicKeyHash;  // SHA-1 of publicKey
    std::string subjectDer;
    bool parsed = false;
    bool selfSigned = false;  // issuer text equals subject text
    // Names this object in a policy's authentication (its cert_handle): never 0,
    // numbered in construction order, so no two live objects share one.
    const uint32_t handleId;

private:
    // Fills the derived fields from the handle; the self-signed flag.
    bool init();
    void Placeholder(const char* subject, const std::string& id);

    friend PKIVAULT_API void VCertHandleClose(const X509Cert* cert);
    mutable int refCount_ = 1;
};

// Releases one reference; the last one destroys the certificate.
PKIVAULT_API void VCertHandleClose(const X509Cert* cert);

class PKIVAULT_API X509CRL {
public:
    X509CRL(const PKCS11::TokenInfo& token, const PKCS11::CRLObject& object);
    // Takes ownership of the handle; keeps its DER when `keepDer`.
    X509CRL(void* crl, bool keepDer);
    ~X509CRL();
    X509CRL(const X509CRL&) = delete;
    X509CRL& operator=(const X509CRL&) = delete;

    // The X509Cert_Verify result of the CRL's signature with the issuer's key.
    [[nodiscard]] int CheckSignature(const X509Cert& issuer) const;

    void* handle = nullptr;
    PKCS11::TokenInfo token;  // for a downloaded CRL only the label: the address
    CRLInfo info;
    std::string der;
    std::vector<RevokedCertInfo> revoked;
    std::string authorityKeyId;  // keyIdentifier as a certificate's authority_key_id, or empty
    std::string source;          // token label, or the download address
    time_t obtained = 0;         // when made from the token or downloaded
    bool refresh = false;
};

}  // namespace CM
