// Certificate files from the management server onto tokens, and local
// certificates out to IKE peers.
#include "journal/log_ids.h"
#include "pkivault/cert_transfer.h"

#include "pkivault/cert_engine.h"
#include "pkivault/cert_log.h"
#include "tokenhub.h"

namespace CM {

namespace {

const char* const kImportResultTexts[] = {
    "ImportCertOk",
    "ImportCertAlreadyExist",
    "ImportCertUnsupportedKeyLen",
    "ImportCertError",
    "ImportCertErrorPrivKey",
    "ImportCertErrorPubKey",
    "ImportCertErrorLogin",
    "ImportCertErrorLoginSO",
    "ImportCertErrorOpenTokenSession",
    "ImportCertErrorNotPersonal",
    "ImportCertErrorNotTrusted",
    "ImportCertErrorUnknownCriticalExtension",
    "ImportCertErrorUnknownKeyAlg",
    "ImportCertErrorUnknownSignAlg",
    "ImportCertErrorInvalidTime",
    "ImportCertErrorInvalidValidFrom",
    "ImportCertErrorInvalidValidTo",
    "ImportCertErrorEmptySubject",
    "ImportCertErrorEmptyIssuer",
    "ImportCertWarningTrustedNotCA",
};

// The first token that holds the certificate's key pair.
const PKCS11::TokenInfo* KeyPairToken(const std::vector<PKCS11::TokenInfo>& tokens, const X509Cert& cert) {
    for (const PKCS11::TokenInfo& token : tokens) {
        PKCS11::TokenSession session(token, PKCS11::TokenSession::OpenNoLogin, nullptr, nullptr);
        if (session.opened && session.ContainPubKeyObject(cert.publicKey, nullptr)) return &token;
    }
    return nullptr;
}

const PKCS11::TokenInfo* TrustedToken(const std::vector<PKCS11::TokenInfo>& tokens) {
    for (const PKCS11::TokenInfo& token : tokens) {
        if (token.trustCapable) return &token;
    }
    return nullptr;
}

void LogSent(log_msg_id id, const X509Cert& cert, const TLogIdent& ident) {
    std::string text;
    ttt_X509CertToLogString(cert, text);
    TLogMessage(id, ident).addStr(text);
}

}  // namespace

const char* CertImportResultText(uint32_t code) {
    const size_t count = sizeof kImportResultTexts / sizeof kImportResultTexts[0];
    return code < count ? kImportResultTexts[code] : "ImportCertErrorUnknown";
}

bool ImportCertsFromFile(const std::string& data, const std::string& password, std::string& result) {
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    if (tokens.empty()) {
        result += "no tokens to import";
        return false;
    }
    X509CertFile file(data, password);
    if (file.status == X509CertFile::WrongPassword) {
        result += "wrong password";
        return false;
    }
    if (file.status != X509CertFile::Read) {
        result += "can't parse cert data";
        return false;
    }
    CertStorage& store = CertStorage::Instance();
    for (X509Cert* cert : file.certs) {
        const PKCS11::TokenInfo* target;
        uint32_t mode;
        if (!cert->info.is_ca) {
            target = KeyPairToken(tokens, *cert);
            mode = CertImportPersonal;
            if (target == nullptr) {
                result += "Key Pair not found for cert: " + cert->info.subject;
                return false;
            }
        } else {
            target = TrustedToken(tokens);
            mode = CertImportTrusted;
            if (target == nullptr) {
                result += "No Trusted tokens, cert: " + cert->info.subject;
                return false;
            }
        }
        const uint32_t code = store.ImportCertificate(*target, cert, mode, false, nullptr);
        if (code == ImportCertOk || code == ImportCertAlreadyExist) continue;
        result += std::string(CertImportResultText(code)) + ": " + cert->info.subject;
        return false;
    }
    return true;
}

bool VCertHandleToRawX509(const X509Cert* cert, std::string& out, const TLogIdent& ident) {
    if (cert == nullptr) return false;
    out = cert->der;
    LogSent(LOG_MSG_CM_CERTIFICATE_SENT_X509, *cert, ident);
    return true;
}

bool VCertsListToRawPKCS7(const X509CertsList& list, size_t count, std::string& out, const TLogIdent& ident) {
    std::vector<void*> handles;
    for (size_t i = 0; i < count && i < list.size(); ++i) {
        // A key pair without certificate has no handle: logged, left out.
        handles.push_back(list[i]->certHandle);
        LogSent(LOG_MSG_CM_CERTIFICATE_SENT_PKCS7, *list[i], ident);
    }
    return CertEngine_ExportCertsToPKCS7(handles, out) == CertExportOk;
}

bool LocalCertsExportToRawPKCS7(std::string& out, const TLogIdent&) {
    CertStorage& store = CertStorage::Instance();
    CertStorage::ReadLock lock(store);
    std::vector<void*> handles;
    for (const X509Cert* cert : store.personal_certs) handles.push_back(cert->certHandle);
    return CertEngine_ExportCertsToPKCS7(handles, out) == CertExportOk;
}

}  // namespace CM
