// The certificate and CRL objects: construction from tokens, files and
// engine handles, the usability rule, pattern matching and signature checks.
#include "journal/log_ids.h"
#include "pkivault/x509cert.h"

#include <atomic>

#include "asn_printable.h"
#include "hexcodec.h"
#include "journal/log_message.h"
#include "pkivault/cert_engine.h"
#include "pkivault/cert_log.h"
#include "pkivault/cert_sign.h"
#include "pkivault/cert_time.h"
#include "settingstore/server.h"

namespace CM {

namespace {

const char kUnknownCriticalSetting[] = "CERT_IMPORT_WITH_UNKNOWN_CRITICAL";

// Byte-exact comparison of a pattern's name with a certificate's.
bool NameMatches(const std::string& pattern, bool exact, const std::string& name) {
    if (exact) return pattern == name;
    return printable_dn_contain_attrs(name.c_str(), pattern.c_str());
}

uint32_t NextHandleId() {
    static std::atomic<uint32_t> last{0};
    uint32_t id = ++last;
    while (id == 0) id = ++last;  // after a wrap
    return id;
}

}  // namespace

X509Cert::X509Cert(const PKCS11::TokenInfo& tokenInfo, const PKCS11::CertObject& object)
    : token(tokenInfo), handleId(NextHandleId()) {
    info.id = object.id;
    der = object.value;
    if (object.category == 333) {
        Placeholder("Key Pair without Certificate", object.id);
        info.key_alg = object.keyAlg;
        return;
    }
    certHandle = CertEngine_CreateCertHandle(der.data(), uint32_t(der.size()));
    if (certHandle == nullptr) {
        Placeholder("Certificate object of unknown format", object.id);
        return;
    }
    init();
    extensions.private_key_valid_to = object.privateKeyNotAfter;
}

X509Cert::X509Cert(void* cert, void* key) : certHandle(cert), privateKey(key), handleId(NextHandleId()) {
    (void)CertEngine_RawCert(certHandle, der);  // a field the handle lacks stays empty
    init();
}

X509Cert::X509Cert(PBEPrivKeyHandle handle)
    : certHandle(handle.cert), pbeKey(handle.pbe_key), handleId(NextHandleId()) {
    (void)CertEngine_RawCert(certHandle, der);  // a field the handle lacks stays empty
    init();
}

X509Cert::~X509Cert() {
    CertEngine_CloseCertHandle(certHandle);
    CertEngine_ClosePrivKeyHandle(privateKey);
    CertEngine_ClosePrivKeyHandlePBE(pbeKey);
}

void X509Cert::Placeholder(const char* subject, const std::string& id) {
    info.subject = subject;
    info.serial = "#" + hexcodec::encode(id);
}

bool X509Cert::init() {
    if (certHandle == nullptr) return false;
    (void)CertEngine_GetCertInfo(certHandle, info);  // fields the handle lacks stay empty
    (void)CertEngine_RawPubKey(certHandle, publicKey, publicKeyHash);
    (void)CertEngine_RawSubject(certHandle, subjectDer);
    CertEngine_GetCertExtentions(certHandle, extensions);
    parsed = true;
    selfSigned = info.issuer == info.subject;
    return selfSigned;
}

void X509Cert::AddRef() const {
    Lock lock(*this);
    ++refCount_;
}

void VCertHandleClose(const X509Cert* cert) {
    if (cert == nullptr) return;
    bool last;
    {
        X509Cert::Lock lock(*cert);
        last = --cert->refCount_ == 0;
    }
    if (last) delete cert;
}

int X509Cert::CanBeUsed() const {
    std::string text;
    ttt_X509CertToLogString(*this, text);
    if (info.key_alg == 0) {
        std::string oid;
        if (certHandle != nullptr) (void)CertEngine_CertGetKeyAlgOid(certHandle, oid);  // for the log only
        TLogMessage(LOG_MSG_CM_UNKNOWN_PUBLIC_KEY_ALGORITHM, no_log_ident()).addStr(oid).addStr(text);
        return CertUnknownKeyAlg;
    }
    if (info.sign_alg == 0 || (info.sign_alg & 0xFF00FFFFu) == 0 || (info.sign_alg & 0xFFFF0000u) == 0) {
        std::string oid;
        if (certHandle != nullptr) (void)CertEngine_CertGetSignAlgOid(certHandle, oid);  // for the log only
        TLogMessage(LOG_MSG_CM_UNKNOWN_SIGNATURE_ALGORITHM_CERTIFICATE, no_log_ident()).addStr(oid).addStr(text);
        return CertUnknownSignAlg;
    }
    if (!extensions.first_unknown_critical.empty()) {
        if (!LPARAMS::server.IKE.CERT_IMPORT_WITH_UNKNOWN_CRITICAL.getValue()) {
            TLogMessage(LOG_MSG_CM_CERTIFICATE_CONTAINS_UNKNOWN_CRITICAL_CERTIFICATE_REJECTED, no_log_ident())
                .addStr(extensions.first_unknown_critical)
                .addStr(text);
            return CertUnknownCriticalExtension;
        }
        TLogMessage(LOG_MSG_CM_CERTIFICATE_CONTAINS_UNKNOWN_CRITICAL_ENABLED_SETTING_ALLOWS, no_log_ident())
            .addStr(extensions.first_unknown_critical)
            .addStr(kUnknownCriticalSetting)
            .addStr(text);
    }
    if (info.valid_from == CERT_TIME_NONE) {
        const bool both = info.valid_to == CERT_TIME_NONE;
        TLogMessage(both ? LOG_MSG_CM_INVALID_VALIDITY_TIME_FORMAT : LOG_MSG_CM_INVALID_VALID_FORMAT_CERTIFICATE,
                    no_log_ident())
            .addStr(text);
        return both ? CertInvalidTime : CertInvalidValidFrom;
    }
    if (info.valid_to == CERT_TIME_NONE) {
        TLogMessage(LOG_MSG_CM_INVALID_VALID_FORMAT_CERTIFICATE_2, no_log_ident()).addStr(text);
        return CertInvalidValidTo;
    }
    if (info.subject.empty()) return CertEmptySubject;
    if (info.issuer.empty()) return CertEmptyIssuer;
    return CertUsable;
}

bool X509Cert::MatchToPattern(const LPCFG::cert_t& pattern, pki_alg_t alg) const {
    if (pattern.key_alg != 0) {
        if (pattern.key_alg != info.key_alg) return false;
    } else if (alg != 0 && alg != info.key_alg) {
        return false;
    }
    if (!pattern.cert_sn.empty() && pattern.cert_sn != info.serial) return false;
    if (!pattern.cert_md5.empty() && pattern.cert_md5 != extensions.md5_fingerprint) return false;
    if (!pattern.cert_sha1.empty() && pattern.cert_sha1 != extensions.sha1_fingerprint) return false;
    if (!pattern.issuer.empty() && !NameMatches(pattern.issuer, pattern.issuer_exact, info.issuer)) return false;
    if (!pattern.subject.empty()) return NameMatches(pattern.subject, pattern.subject_exact, info.subject);
    return true;
}

int X509Cert::CheckSignature(const X509Cert& issuer) const {
    std::string signed_, signature;
    if (certHandle == nullptr || !CertEngine_RawCertInfo(certHandle, signed_)) return VerifyInvalid;
    (void)CertEngine_RawCertSignature(certHandle, signature);  // none: the check fails on it
    return X509Cert_Verify(info.sign_alg, issuer.publicKey, signed_, signature);
}

int X509Cert::PrivKeyCheckValidFromTo() const {
    const cert_time64_t now = CertTimeNow();
    if (now != CERT_TIME_NONE && now < info.valid_from) return 1;
    if (info.valid_to < now) return 2;
    if (extensions.private_key_valid_to < now) return 3;
    return 0;
}

X509CRL::X509CRL(const PKCS11::TokenInfo& tokenInfo, const PKCS11::CRLObject& object)
    : token(tokenInfo), source(tokenInfo.label), obtained(time(nullptr)) {
    info.id = object.id;
    der = object.value;
    handle = CertEngine_CreateCRLHandle(der.data(), uint32_t(der.size()));
    if (handle == nullptr) {
        info.issuer = "CRL object of unknown format";
        return;
    }
    (void)CertEngine_HandleToCRLInfo(handle, info);  // fields the handle lacks stay empty
    (void)CertEngine_CRLAuthorityKeyId(handle, authorityKeyId);
    RevokedCertInfoList list{revoked};
    (void)CertEngine_CRLRevokedCerts(handle, list);
}

X509CRL::X509CRL(void* crl, bool keepDer) : handle(crl) {
    if (keepDer) (void)CertEngine_RawCRL(handle, der);  // fields the handle lacks stay empty
    (void)CertEngine_HandleToCRLInfo(handle, info);
    (void)CertEngine_CRLAuthorityKeyId(handle, authorityKeyId);
    RevokedCertInfoList list{revoked};
    (void)CertEngine_CRLRevokedCerts(handle, list);
}

X509CRL::~X509CRL() { CertEngine_CloseCRLHandle(handle); }

int X509CRL::CheckSignature(const X509Cert& issuer) const {
    std::string signed_, signature;
    if (handle == nullptr || !CertEngine_RawCRLInfo(handle, signed_)) return VerifyInvalid;
    (void)CertEngine_RawCRLSignature(handle, signature);  // none: the check fails on it
    return X509Cert_Verify(info.sign_alg, issuer.publicKey, signed_, signature);
}

}  // namespace CM
