// The store's changes on tokens: imports, deletions and exports of
// certificates, CRLs and preshared keys, each on a session of its own.

#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "pkivault/cert_chain.h"
#include "pkivault/cert_engine.h"
#include "pkivault/cert_log.h"
#include "pkivault/cert_storage.h"
#include "secret_wipe.h"

namespace CM {

namespace {

typedef std::unique_ptr<PKCS11::TokenSession> Session;

Session Open(const PKCS11::TokenInfo& token, bool login, const secret::String* pin) {
    return Session(new PKCS11::TokenSession(
        token, login ? PKCS11::TokenSession::OpenLogin : PKCS11::TokenSession::OpenNoLogin, pin, nullptr));
}

std::string TokenText(const PKCS11::TokenInfo& token) {
    std::string text;
    return ttt_TokenInfoToLogString(&token, text);
}

void LogCertAndToken(log_msg_id id, const CertInfo& info, const PKCS11::TokenInfo& token) {
    std::string cert;
    TLogMessage(id, no_log_ident()).addStr(ttt_CertInfoToLogString(info, cert)).addStr(TokenText(token));
}

void LogKeyPair(log_msg_id id, const CertInfo& info, const PKCS11::TokenInfo& token) {
    TLogMessage(id, no_log_ident())
        .addStr(ttt_pki_alg_to_str(info.key_alg))
        .addStr(info.serial)
        .addStr(TokenText(token));
}

// The not-deleted message for the certificate's kind.
void LogNotDeleted(const CertInfo& info, const PKCS11::TokenInfo& token) {
    switch (info.kind) {
        case CertKindTrusted: LogCertAndToken(LOG_MSG_CM_CANT_DELETE_TRUSTED_CERTIFICATE, info, token); break;
        case CertKindPersonal: LogCertAndToken(LOG_MSG_CM_CANT_DELETE_PERSONAL_CERTIFICATE, info, token); break;
        case CertKindNoCertificate: LogKeyPair(LOG_MSG_CM_CANT_DELETE_KAY_PAIR, info, token); break;
        default: LogCertAndToken(LOG_MSG_CM_CANT_DELETE_CERTIFICATE_TOKEN, info, token); break;
    }
}

// The catalogue has no not-deleted message for CRLs and preshared keys.
void LogError(const std::string& text, const PKCS11::TokenInfo& token) {
    TLogMessage(LOG_MSG_TODO_ERROR_1ARG, no_log_ident()).addStr(text + " \\\n\ttoken: " + TokenText(token));
}

uint32_t OpenFailure(const PKCS11::TokenSession& session) {
    return session.userLoginFailed ? ImportCertErrorLogin : ImportCertErrorOpenTokenSession;
}

}  // namespace

uint32_t CertStorage::ImportCertificate(const PKCS11::TokenInfo& token, X509Cert* cert, uint32_t mode, bool exportable,
                                        const secret::String* pin) {
    if (X509Cert* found = FindCertificate(token, cert->info)) {
        VCertHandleClose(found);
        return ImportCertAlreadyExist;
    }
    if (const int reason = cert->CanBeUsed()) return uint32_t(reason);
    PKCS11::CertObject object;
    object.value = cert->der;
    std::string certText;
    ttt_X509CertToLogString(*cert, certText);

    if (mode == CertImportPersonal) {
        object.category = 1;
        {
            Session session = cert->HasPrivateKey() ? Open(token, true, pin) : Open(token, token.loginRequired, pin);
            if (!session->opened) return OpenFailure(*session);
            if (cert->HasPrivateKey()) {
                GenNewCertObjectId(object.id);
                bool keyMade;
                if (cert->privateKey != nullptr) {
                    std::string pkcs8;
                    keyMade = CertEngine_PrivKeyToPKCS8(cert->privateKey, pkcs8) &&
                              session->CreatePrivKeyObject(cert->info.key_alg, object.id, pkcs8, exportable);
                    secret::wipe(&pkcs8[0], pkcs8.size());
                } else {
                    const PKCS12_PBE_key_iv_t& key = *cert->pbeKey;
                    keyMade = session->ImportPrivKeyObject(cert->info.key_alg, object.id, key.enc_data, key.key, key.iv,
                                                           exportable);
                }
                if (!keyMade) return ImportCertErrorPrivKey;
                if (!session->CreatePubKeyObject(object.id, cert->publicKey)) {
                    (void)session->DeletePrivKeyObject(object.id);  // cleaning up after the failure returned below
                    return ImportCertErrorPubKey;
                }
                if (!session->CreateCertObject(object, cert->subjectDer, pin)) {
                    (void)session->DeletePrivKeyObject(object.id);  // cleaning up after the failure returned below
                    (void)session->DeletePubKeyObject(object.id);
                    return ImportCertError;
                }
            } else {
                if (!session->ContainPubKeyObject(cert->publicKey, &object.id)) return ImportCertErrorNotPersonal;
                if (!session->CreateCertObject(object, cert->subjectDer, pin)) return ImportCertError;
            }
        }
        TLogMessage(LOG_MSG_CM_PERSONAL_CERTIFICATE_IMPORTED_TOKEN, no_log_ident())
            .addStr(certText)
            .addStr(TokenText(token));
        ReloadCertificates();
        return ImportCertOk;
    }

    if (mode == CertImportTrusted) {
        object.trusted = true;
        object.category = cert->info.is_ca ? 2 : 3;
        {
            Session session = Open(token, false, pin);
            if (!session->opened) return ImportCertErrorOpenTokenSession;
            GenNewCertObjectId(object.id);
            if (!session->CreateCertObject(object, cert->subjectDer, pin)) {
                if (session->soLoginFailed) return ImportCertErrorLoginSO;
                return cert->info.is_ca ? ImportCertError : ImportCertErrorNotTrusted;
            }
        }
        // A trusted end-entity certificate is stored, but only a reload that
        // finds it again brings it into the lists.
        if (!cert->info.is_ca) return ImportCertWarningTrustedNotCA;
        TLogMessage(LOG_MSG_CM_TRUSTED_CERTIFICATE_IMPORTED_TOKEN, no_log_ident())
            .addStr(certText)
            .addStr(TokenText(token));
        ReloadCertificates();
        return ImportCertOk;
    }

    object.category = 3;
    {
        Session session = Open(token, token.loginRequired, pin);
        if (!session->opened) return OpenFailure(*session);
        GenNewCertObjectId(object.id);
        if (!session->CreateCertObject(object, cert->subjectDer, pin)) return ImportCertError;
    }
    TLogMessage(LOG_MSG_CM_CERTIFICATE_IMPORTED_TOKEN, no_log_ident()).addStr(certText).addStr(TokenText(token));
    ReloadCertificates();
    return ImportCertOk;
}

bool CertStorage::DeleteCertificate(const PKCS11::TokenInfo& token, const CertInfo& info) {
    bool certDeleted, keyDeleted;
    {
        Session session = Open(token, true, nullptr);
        if (!session->opened) {
            LogNotDeleted(info, token);
            return false;
        }
        certDeleted = session->DeleteCertObject(info.id);
        keyDeleted = session->DeletePrivKeyObject(info.id);
        (void)session->DeletePubKeyObject(info.id);  // the result is the certificate's and the private key's
    }
    // For a key pair without certificate the key pair is what is deleted.
    const bool ok = certDeleted && (info.kind != CertKindNoCertificate || keyDeleted);
    if (!ok) {
        LogNotDeleted(info, token);
    } else if (info.kind == CertKindPersonal) {
        std::string cert;
        TLogMessage(LOG_MSG_CM_PERSONAL_CERTIFICATE_DELETED_TOKEN, no_log_ident())
            .addStr(keyDeleted ? "" : " (without key)")
            .addStr(ttt_CertInfoToLogString(info, cert))
            .addStr(TokenText(token));
    } else if (info.kind == CertKindNoCertificate) {
        LogKeyPair(LOG_MSG_CM_KEY_PAIR_DELETED_TOKEN, info, token);
    } else {
        LogCertAndToken(info.kind == CertKindTrusted ? LOG_MSG_CM_TRUSTED_CERTIFICATE_DELETED_TOKEN
                                                     : LOG_MSG_CM_CERTIFICATE_DELETED_TOKEN,
                        info, token);
    }
    ReloadCertificates();
    return ok;
}

uint32_t CertStorage::ExportCertificate(const PKCS11::TokenInfo& token, const CertInfo& info, uint32_t format,
                                        const std::string& password, bool withChain, bool withKey, std::string& out) {
    X509Cert* cert = FindCertificate(token, info);
    if (cert == nullptr) return ExportCertNotFound;
    uint32_t result = ExportCertBadFormat;
    if (format == ExportDER) {
        result = uint32_t(CertEngine_ExportCertToDER(cert->certHandle, out));
    } else if (format == ExportPEM) {
        result = uint32_t(CertEngine_ExportCertToPEM(cert->certHandle, out));
    } else if (format == ExportPKCS7 || format == ExportPKCS12) {
        std::string key;
        result = CertExportOk;
        if (format == ExportPKCS12 && withKey) {
            Session session = Open(token, true, nullptr);
            if (!session->opened) {
                result = session->userLoginFailed ? uint32_t(ExportCertLoginFailed) : uint32_t(CertExportFailed);
            } else if (!session->ExportPrivateKey(info.id, key)) {
                result = CertExportBadKey;
            }
        }
        if (result == CertExportOk) {
            X509CertsList chain{cert};
            cert->AddRef();
            if (withChain) CMT_BuildCertChain(chain, X509CertsList(), 7);
            std::vector<void*> handles;
            for (X509Cert* member : chain) handles.push_back(member->certHandle);
            result = format == ExportPKCS7 ? uint32_t(CertEngine_ExportCertsToPKCS7(handles, out))
                                           : uint32_t(CertEngine_ExportCertsToPKCS12(handles, key, password, out));
            X509CertsListClear(chain);
        }
        secret::wipe(&key[0], key.size());
    }
    VCertHandleClose(cert);
    return result;
}

uint32_t CertStorage::ImportCRL(const PKCS11::TokenInfo& token, const X509CRL& crl) {
    PKCS11::CRLObject object;
    {
        Session session = Open(token, token.loginRequired, nullptr);
        if (!session->opened) return session->userLoginFailed ? ImportCRLLoginFailed : ImportCRLError;
        GenNewCertObjectId(object.id);
        object.value = crl.der;
        if (!session->CreateCRLObject(object)) return ImportCRLError;
    }
    std::string text;
    TLogMessage(LOG_MSG_CM_CRL_IMPORTED_TOKEN, no_log_ident())
        .addStr(ttt_X509CRLToLogString(crl, text))
        .addStr(TokenText(token));
    ReloadCRLs();
    return ImportCRLOk;
}

bool CertStorage::DeleteCRL(const PKCS11::TokenInfo& token, const CRLInfo& info) {
    bool opened, deleted = false;
    {
        Session session = Open(token, false, nullptr);
        opened = session->opened;
        if (opened) deleted = session->DeleteCRLObject(info.id);
    }
    std::string text;
    ttt_CRLInfoToLogString(info, text);
    if (deleted) {
        TLogMessage(LOG_MSG_CM_CRL_DELETED_TOKEN, no_log_ident()).addStr(text).addStr(TokenText(token));
    } else {
        LogError("Can't delete CRL: " + text, token);
    }
    if (opened) ReloadCRLs();
    return deleted;
}

bool CertStorage::CreatePresharedKey(const PKCS11::TokenInfo& token, const PresharedKeyInfo& info,
                                     const secret::String& value) {
    {
        Session session = Open(token, true, nullptr);
        if (!session->opened || !session->CreatePresharedKeyObject({info.name, value})) return false;
    }
    TLogMessage(LOG_MSG_CM_PRESHARED_KEY_IMPORTED_TOKEN, no_log_ident()).addStr(info.name).addStr(TokenText(token));
    ReloadPresharedKeys();
    return true;
}

bool CertStorage::DeletePresharedKey(const PKCS11::TokenInfo& token, const PresharedKeyInfo& info) {
    bool opened, deleted = false;
    {
        Session session = Open(token, true, nullptr);
        opened = session->opened;
        if (opened) deleted = session->DeletePresharedKeyObject(info.name);
    }
    if (deleted) {
        TLogMessage(LOG_MSG_CM_PRESHARED_KEY_DELETED_TOKEN, no_log_ident()).addStr(info.name).addStr(TokenText(token));
    } else {
        LogError("Can't delete preshared key: " + info.name, token);
    }
    if (opened) ReloadPresharedKeys();
    return deleted;
}

}  // namespace CM
