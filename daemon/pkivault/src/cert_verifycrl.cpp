// Revocation checking of a chain against CRLs: a current downloaded one,
// a fresh download from the certificate's distribution points, or one kept
// on a token; the CRL mode decides what a missing or outdated CRL means.
#include <stdio.h>

#include <memory>

#include "journal/log_ids.h"
#include "pkivault/cert_engine.h"
#include "pkivault/cert_log.h"
#include "pkivault/cert_sign.h"
#include "pkivault/cert_time.h"
#include "pkivault/cert_verify.h"
#include "pkivault/crl_db.h"
#include "pkivault/uri_download.h"
#include "settingstore/server.h"

namespace CM {

namespace {

const uint8_t kCrlSign = 0x02;
const char kIgnoreKeyUsageSetting[] = "CERT_IGNORE_KEY_USAGE_BITS";
const char kItem[] = " \\\n\t  ";

bool Verbose() { return LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue(); }

std::string LogTime(time_t t) {
    char buffer[32];
    return i2s::LogTimeToString(long(t), buffer);
}

std::string TimeText(cert_time64_t t) {
    std::string out;
    return CertTimeToString(t, out);
}

// subject / serial / key algorithm
void CertTriple(TLogMessage& m, const X509Cert& c) {
    m.addStr(c.info.subject).addStr(c.info.serial).addStr(ttt_pki_alg_to_str(c.info.key_alg));
}

// issuer / number / next update
void CrlTriple(TLogMessage& m, const X509CRL& crl) {
    m.addStr(crl.info.issuer).addStr(crl.info.crl_number).addStr(TimeText(crl.info.next_update));
}

const char* ReasonName(int32_t code) {
    static const char* const kNames[] = {"Unspecified",      "KeyCompromise",        "CACompromise",
                                         "AffiliationChanged", "Superseded",         "CessationOfOperation",
                                         "CertificateHold",  "Unknown",              "RemoveFromCRL",
                                         "PrivilegeWithDrawn", "AA Compromise"};
    if (code == -1) return "None";
    if (code < 0 || code > 10) return "Unknown";
    return kNames[code];
}

}  // namespace

void log_uri_(std::string& out, const std::string& used, bool completed) {
    out += " - " + used;
    if (completed) out += "(modified)";
}

void log_data_(std::string& out, const std::string& data) {
    out += ", data[" + std::to_string(data.size()) + "]: ";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (data.size() < 12) {
        TO_HEX_STD_STRING(bytes, unsigned(data.size()), out, '\0');
        return;
    }
    TO_HEX_STD_STRING(bytes, 6, out, '\0');
    out += "...";
    TO_HEX_STD_STRING(bytes + data.size() - 6, 6, out, '\0');
}

void log_content_type_(std::string& out, const std::string& type) {
    if (!type.empty()) out += ", " + type;
}

namespace {

// A CRL is the issuer's when it names the issuer, its authority key
// identifier (when it has one) is the issuer's key identifier, and the
// issuer's key verifies it: X509Cert_Verify's result, or -1 for another issuer.
int CrlOfIssuer(const X509CRL& crl, const X509Cert& cert, const X509Cert& issuer) {
    if (crl.info.issuer != cert.info.issuer) return -1;
    if (!crl.authorityKeyId.empty() && !issuer.extensions.subject_key_id_text.empty() &&
        crl.authorityKeyId != issuer.extensions.subject_key_id_text)
        return -1;
    return crl.CheckSignature(issuer);
}

}  // namespace

const X509CRL* cm_crl_search_in_db_unlocked_(const X509Cert& cert, const X509Cert& issuer, std::string& text) {
    const CertStorage& store = CertStorage::Instance();
    if (store.crls.empty()) return nullptr;
    text += "\\\n\tChecked CRLs (" + std::to_string(store.crls.size()) + "):";
    unsigned number = 0;
    for (const X509CRL* crl : store.crls) {
        text += kItem + std::to_string(++number) + ": ";
        const std::string entry = "[" + crl->token.label + "] " + crl->info.issuer + " / " + crl->info.crl_number;
        if ((crl->info.sign_alg & 0xFFFF) != (issuer.info.key_alg & PKI_ALG_NO_VARIANT_MASK)) {
            text += std::string("sign alg missmatch (") + ttt_pki_alg_to_str(crl->info.sign_alg) + "): " + entry;
            continue;
        }
        if (crl->info.issuer != cert.info.issuer) {
            text += "issuer missmatch: " + entry;
            continue;
        }
        const int result = crl->CheckSignature(issuer);
        if (result != VerifyValid) {
            text += std::string(X509Cert_VerifyFailureText(result)) + ": " + entry;
            continue;
        }
        if (Verbose()) {
            text += "ok: ";
        } else {
            text = "\\\n\tCRL: ";
        }
        text += entry + ", imported at: " + LogTime(crl->obtained);
        return crl;
    }
    return nullptr;
}

bool CertVerifyRevocation(const X509Cert& cert, const X509Cert& issuer, uint32_t mode, const std::string& prefix,
                          const TLogIdent& ident) {
    std::lock_guard<std::recursive_mutex> dbLock(DownloadedCrlDBLock());
    const std::vector<std::string>& points = cert.extensions.crl_dp.uris;
    std::vector<std::string> completed(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        std::string buffer;
        completed[i] = cm_crl_tune_uri_source_addr_(points[i], prefix, buffer);
    }

    // A CRL downloaded before, when it is the issuer's.
    X509CRL* cached = nullptr;
    std::string cachedUri;
    for (const std::string& uri : completed) {
        X509CRL* found = FindDownloadedCrlDB(uri);
        if (found != nullptr && CrlOfIssuer(*found, cert, issuer) == VerifyValid) {
            cached = found;
            cachedUri = uri;
            break;
        }
    }
    const X509CRL* crl = nullptr;
    bool download = true;
    if (cached != nullptr) {
        const cert_time64_t now = CertTimeNow();
        if (cached->refresh) {
            cached->refresh = false;
        } else if (now != CERT_TIME_NONE && now < cached->info.next_update) {
            crl = cached;
            download = false;
        }
    }

    if (download) {
        std::string diag;
        const unsigned timeout = LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue();
        for (size_t k = 0; k < completed.size() && crl == nullptr; ++k) {
            const std::string& uri = completed[k];
            const bool modified = uri != points[k];
            diag += kItem + std::to_string(k + 1) + ": ";
            std::string data, type;
            if (!download_data_from_uri(uri.c_str(), data, type, timeout) || data.empty()) {
                diag += "no data";
                log_uri_(diag, uri, modified);
                continue;
            }
            if (cached != nullptr && data == cached->der) {
                diag += "CRL not changed, first downloaded at: " + LogTime(cached->obtained);
                log_uri_(diag, uri, modified);
                TLogMessage m(LOG_MSG_CM_CRL_SUCCESSFULLY_DOWNLOADED_CERTIFICATE, ident);
                CrlTriple(m, *cached);
                CertTriple(m, cert);
                m.addStr(diag);
                crl = cached;
                break;
            }
            void* handle = CertEngine_CreateCRLHandle(data.data(), uint32_t(data.size()));
            if (handle == nullptr) handle = CertEngine_ReadPEMCRLData(data);
            if (handle == nullptr) {
                diag += "data malformed, X509 ASN.1 expected";
                log_uri_(diag, uri, modified);
                log_data_(diag, data);
                log_content_type_(diag, type);
                continue;
            }
            auto* fresh = new X509CRL(handle, false);
            const int result = CrlOfIssuer(*fresh, cert, issuer);
            if (result != VerifyValid) {
                diag += result < 0 ? "issuer missmatch" : X509Cert_VerifyFailureText(result);
                log_uri_(diag, uri, modified);
                log_data_(diag, data);
                log_content_type_(diag, type);
                delete fresh;
                continue;
            }
            fresh->source = uri;
            fresh->token = PKCS11::TokenInfo();
            fresh->token.label = uri;
            fresh->obtained = time(nullptr);
            fresh->der = data;
            diag += "ok";
            log_uri_(diag, uri, modified);
            log_data_(diag, data);
            {
                TLogMessage m(LOG_MSG_CM_CRL_SUCCESSFULLY_DOWNLOADED_CERTIFICATE, ident);
                CrlTriple(m, *fresh);
                CertTriple(m, cert);
                m.addStr(diag);
            }
            // The new CRL takes the place of the one it supersedes.
            if (cached != nullptr && cachedUri != uri) RemoveDownloadedCrlDB(cachedUri);
            cached = nullptr;
            PutDownloadedCrlDB(fresh);
            crl = fresh;
        }
        if (crl == nullptr) {
            TLogMessage m(LOG_MSG_CM_DOWNLOAD_CRL_FAIL_CERTIFICATE, ident);
            CertTriple(m, cert);
            m.addStr(diag);
            CertTriple(m, issuer);
            crl = cached;  // an outdated one is better than none
        }
    }

    // Without a downloaded CRL, one kept on a token; the store stays held
    // while it is used, since a reload replaces the token CRLs.
    std::unique_ptr<CertStorage::ReadLock> storeLock;
    if (crl == nullptr) {
        storeLock.reset(new CertStorage::ReadLock(CertStorage::Instance()));
        std::string search;
        crl = cm_crl_search_in_db_unlocked_(cert, issuer, search);
        if (crl == nullptr) {
            const bool soft = mode == LPARAMS::CRL_ENABLE_SOFT;
            TLogMessage m(soft ? LOG_MSG_CM_NO_CRL_VERIFY_CERTIFICATE_WARN : LOG_MSG_CM_NO_CRL_VERIFY_CERTIFICATE_ERROR,
                          ident);
            CertTriple(m, cert);
            CertTriple(m, issuer);
            m.addStr(soft && !Verbose() ? std::string() : search);
            return soft;
        }
        TLogMessage m(LOG_MSG_CM_CRL_FOUND_LOCAL_STORAGE, ident);
        CertTriple(m, cert);
        CertTriple(m, issuer);
        m.addStr(search);
    }

    if (mode == LPARAMS::CRL_ENABLE) {
        const cert_time64_t now = CertTimeNow();
        if (now == CERT_TIME_NONE || !(now < crl->info.next_update)) {
            TLogMessage m(LOG_MSG_CM_CERTIFICATE_REVOKED_REASON_CRL, ident);
            CertTriple(m, cert);
            CrlTriple(m, *crl);
            m.addStr(crl->source).addStr(LogTime(crl->obtained));
            return false;
        }
    }
    for (const RevokedCertInfo& entry : crl->revoked) {
        if (entry.serial != cert.info.serial) continue;
        TLogMessage m(LOG_MSG_CM_CERTIFICATE_REVOKED_REASON_TIME, ident);
        CertTriple(m, cert);
        const uint32_t code = uint32_t(entry.aux_value);
        m.addStr(ReasonName(entry.aux_value)).append_attr(elog::message_t::attr_t::u32, &code, sizeof code);
        m.addStr(TimeText(entry.revocation_date));
        CrlTriple(m, *crl);
        m.addStr(crl->source).addStr(LogTime(crl->obtained));
        return false;
    }
    TLogMessage m(LOG_MSG_CM_CERTIFICATE_NOT_REVOKED_CRL, ident);
    CertTriple(m, cert);
    CrlTriple(m, *crl);
    m.addStr(crl->source).addStr(LogTime(crl->obtained));
    return true;
}

bool CertChainVerifyRevocation(const X509CertsList& chain, uint32_t mode, const std::string& prefix,
                               std::string& error, const TLogIdent& ident) {
    if (mode == LPARAMS::CRL_DISABLE) return true;
    for (size_t i = 0; i < chain.size(); ++i) {
        const X509Cert& cert = *chain[i];
        const X509Cert& issuer = i + 1 < chain.size() ? *chain[i + 1] : cert;
        if (cert.extensions.crl_dp.uris.empty()) {
            if (mode == LPARAMS::CRL_ENABLE && !cert.selfSigned && Verbose()) {
                TLogMessage m(LOG_MSG_CM_NO_CDP_CERTIFICATE, ident);
                CertTriple(m, cert);
            }
            continue;
        }
        if (!(issuer.extensions.key_usage[0] & kCrlSign)) {
            std::string text;
            ttt_X509CertToLogString(issuer, text);
            if (!LPARAMS::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.getValue()) {
                char reason[128];
                snprintf(reason, sizeof reason,
                         "Revocation cannot be checked, issuer[%u] does not contain required key usage: CRL Signing",
                         unsigned(i));
                error = reason;
                TLogMessage(LOG_MSG_CM_CERTIFICATE_DOES_NOT_CONTAIN, ident).addStr("CRL Signing").addStr(text);
                return false;
            }
            TLogMessage(LOG_MSG_CM_CERTIFICATE_DOES_NOT_CONTAIN_ENABLED_SETTING_ALLOWS, ident)
                .addStr("CRL Signing")
                .addStr(kIgnoreKeyUsageSetting)
                .addStr(text);
        }
        if (!CertVerifyRevocation(cert, issuer, mode, prefix, ident)) {
            error = "Revoked certificate(s) present in chain";
            return false;
        }
    }
    return true;
}

}  // namespace CM
