// Revocation checking of a chain against CRLs: a current downloaded one,
// a fresh download from the certificate's distribution points, or one kept
// on a token; the CRL mode decides what a missing or outdated CRL means.
#include <stdio.h>

#include <map>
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
void CrlTriple(TLogMessage& m, const CRLInfo& info) {
    m.addStr(info.issuer).addStr(info.crl_number).addStr(TimeText(info.next_update));
}

void CrlTriple(TLogMessage& m, const X509CRL& crl) { CrlTriple(m, crl.info); }

const char* ReasonName(int32_t code) {
    static const char* const kNames[] = {"Unspecified",        "KeyCompromise", "CACompromise",
                                         "AffiliationChanged", "Superseded",    "CessationOfOperation",
                                         "CertificateHold",    "Unknown",       "RemoveFromCRL",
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

namespace {

// The certificate's distribution points, each completed with the host of
// `prefix` where it names none.
std::vector<std::string> CompletedPoints(const X509Cert& cert, const std::string& prefix) {
    const std::vector<std::string>& points = cert.extensions.crl_dp.uris;
    std::vector<std::string> completed(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        std::string buffer;
        completed[i] = cm_crl_tune_uri_source_addr_(points[i], prefix, buffer);
    }
    return completed;
}

// Whether `a` was issued after `b`; a CRL without an issue time is the oldest.
bool Newer(const CRLInfo& a, const CRLInfo& b) {
    if (a.this_update == CERT_TIME_NONE) return false;
    return b.this_update == CERT_TIME_NONE || a.this_update > b.this_update;
}

// The downloaded records under the certificate's addresses as they were
// before the lock was let go for a download, and the issuer's CRL among them
// that the download is compared with. Copies, not pointers: another thread
// may replace a record meanwhile.
struct SeenCrls {
    std::map<std::string, std::string> before;  // address -> DER
    bool found = false;
    std::string uri;
    std::string der;
    CRLInfo info;
    time_t obtained = 0;
};

// What trying the distribution points brought, not stored yet.
struct Downloaded {
    std::unique_ptr<X509CRL> fresh;  // a new CRL of the issuer
    bool unchanged = false;          // a point served the seen CRL's bytes
};

// A downloaded CRL in DER or PEM, or null.
X509CRL* ReadDownloadedCrl(const std::string& data) {
    void* handle = CertEngine_CreateCRLHandle(data.data(), uint32_t(data.size()));
    if (handle == nullptr) handle = CertEngine_ReadPEMCRLData(data);
    return handle != nullptr ? new X509CRL(handle, false) : nullptr;
}

void MarkDownloaded(X509CRL& crl, const std::string& uri, const std::string& data, time_t obtained) {
    crl.source = uri;
    crl.token = PKCS11::TokenInfo();
    crl.token.label = uri;
    crl.obtained = obtained;
    crl.der = data;
}

// A CRL downloaded before, when it is the issuer's and current; otherwise
// null, with what a download is to be compared with in `seen`. A record
// marked for refreshing is taken as outdated, once. The caller holds
// DownloadedCrlDBLock().
const X509CRL* CurrentDownloadedCrl(const std::vector<std::string>& completed, const X509Cert& cert,
                                    const X509Cert& issuer, SeenCrls& seen) {
    X509CRL* cached = nullptr;
    for (const std::string& uri : completed) {
        X509CRL* found = FindDownloadedCrlDB(uri);
        if (found != nullptr && CrlOfIssuer(*found, cert, issuer) == VerifyValid) {
            cached = found;
            seen.uri = uri;
            break;
        }
    }
    if (cached != nullptr) {
        const cert_time64_t now = CertTimeNow();
        if (cached->refresh) {
            cached->refresh = false;
        } else if (now != CERT_TIME_NONE && now < cached->info.next_update) {
            return cached;
        }
        seen.found = true;
        seen.der = cached->der;
        seen.info = cached->info;
        seen.obtained = cached->obtained;
    }
    for (const std::string& uri : completed) {
        const X509CRL* record = FindDownloadedCrlDB(uri);
        if (record != nullptr) seen.before[uri] = record->der;
    }
    return nullptr;
}

// Tries the distribution points in turn until one serves the issuer's CRL,
// and logs the outcome. The database is not touched: this runs without its
// lock, for as long as the servers take.
Downloaded DownloadCrl(const X509Cert& cert, const X509Cert& issuer, const std::vector<std::string>& completed,
                       const SeenCrls& seen, const TLogIdent& ident) {
    const std::vector<std::string>& points = cert.extensions.crl_dp.uris;
    Downloaded got;
    std::string diag;
    const unsigned timeout = LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue();
    for (size_t k = 0; k < completed.size(); ++k) {
        const std::string& uri = completed[k];
        const bool modified = uri != points[k];
        diag += kItem + std::to_string(k + 1) + ": ";
        std::string data, type;
        if (!download_data_from_uri(uri.c_str(), data, type, timeout) || data.empty()) {
            diag += "no data";
            log_uri_(diag, uri, modified);
            continue;
        }
        if (seen.found && data == seen.der) {
            diag += "CRL not changed, first downloaded at: " + LogTime(seen.obtained);
            log_uri_(diag, uri, modified);
            TLogMessage m(LOG_MSG_CM_CRL_SUCCESSFULLY_DOWNLOADED_CERTIFICATE, ident);
            CrlTriple(m, seen.info);
            CertTriple(m, cert);
            m.addStr(diag);
            got.unchanged = true;
            return got;
        }
        std::unique_ptr<X509CRL> fresh(ReadDownloadedCrl(data));
        if (fresh == nullptr) {
            diag += "data malformed, X509 ASN.1 expected";
            log_uri_(diag, uri, modified);
            log_data_(diag, data);
            log_content_type_(diag, type);
            continue;
        }
        const int result = CrlOfIssuer(*fresh, cert, issuer);
        if (result != VerifyValid) {
            diag += result < 0 ? "issuer missmatch" : X509Cert_VerifyFailureText(result);
            log_uri_(diag, uri, modified);
            log_data_(diag, data);
            log_content_type_(diag, type);
            continue;
        }
        MarkDownloaded(*fresh, uri, data, time(nullptr));
        diag += "ok";
        log_uri_(diag, uri, modified);
        log_data_(diag, data);
        {
            TLogMessage m(LOG_MSG_CM_CRL_SUCCESSFULLY_DOWNLOADED_CERTIFICATE, ident);
            CrlTriple(m, *fresh);
            CertTriple(m, cert);
            m.addStr(diag);
        }
        got.fresh = std::move(fresh);
        return got;
    }
    TLogMessage m(LOG_MSG_CM_DOWNLOAD_CRL_FAIL_CERTIFICATE, ident);
    CertTriple(m, cert);
    m.addStr(diag);
    CertTriple(m, issuer);
    return got;
}

// The newest CRL of the issuer that another thread stored under one of the
// addresses while the lock was let go, or null. The caller holds
// DownloadedCrlDBLock().
X509CRL* StoredMeanwhile(const std::vector<std::string>& completed, const SeenCrls& seen, const X509Cert& cert,
                         const X509Cert& issuer) {
    X509CRL* newest = nullptr;
    for (const std::string& uri : completed) {
        X509CRL* record = FindDownloadedCrlDB(uri);
        if (record == nullptr) continue;
        auto before = seen.before.find(uri);
        if (before != seen.before.end() && before->second == record->der) continue;
        if (CrlOfIssuer(*record, cert, issuer) != VerifyValid) continue;
        if (newest == nullptr || Newer(record->info, newest->info)) newest = record;
    }
    return newest;
}

// Under the lock taken again after a download: stores what it brought and
// returns the CRL to decide with (null for none). Of the download and what
// other threads stored meanwhile, the newest is used; none of them is lost.
const X509CRL* KeepDownloaded(Downloaded& got, const SeenCrls& seen, const std::vector<std::string>& completed,
                              const X509Cert& cert, const X509Cert& issuer) {
    X509CRL* rival = StoredMeanwhile(completed, seen, cert, issuer);
    X509CRL* kept = nullptr;  // the seen record, when it is still there
    if (seen.found) {
        X509CRL* record = FindDownloadedCrlDB(seen.uri);
        if (record != nullptr && record->der == seen.der) kept = record;
    }
    if (got.fresh != nullptr) {
        if (rival != nullptr && !Newer(got.fresh->info, rival->info)) return rival;
        // The new CRL takes the place of the one it supersedes.
        if (kept != nullptr && seen.uri != got.fresh->source) RemoveDownloadedCrlDB(seen.uri);
        X509CRL* fresh = got.fresh.release();
        PutDownloadedCrlDB(fresh);
        return fresh;
    }
    X509CRL* newest = kept;
    if (rival != nullptr && (newest == nullptr || Newer(rival->info, newest->info))) newest = rival;
    if (!got.unchanged || kept != nullptr) return newest;  // an outdated one is better than none
    // The server confirmed the seen CRL, whose record went meanwhile: it is
    // stored again unless something newer took its place.
    if (newest != nullptr && !Newer(seen.info, newest->info)) return newest;
    X509CRL* again = ReadDownloadedCrl(seen.der);
    if (again == nullptr) return newest;
    MarkDownloaded(*again, seen.uri, seen.der, seen.obtained);
    PutDownloadedCrlDB(again);
    return again;
}

// Without a downloaded CRL, one kept on a token, logged either way; the
// caller holds the store while it uses it, since a reload replaces the token
// CRLs.
const X509CRL* TokenCrl(const X509Cert& cert, const X509Cert& issuer, uint32_t mode, const TLogIdent& ident) {
    std::string search;
    const X509CRL* crl = cm_crl_search_in_db_unlocked_(cert, issuer, search);
    if (crl == nullptr) {
        const bool soft = mode == LPARAMS::CRL_ENABLE_SOFT;
        TLogMessage m(soft ? LOG_MSG_CM_NO_CRL_VERIFY_CERTIFICATE_WARN : LOG_MSG_CM_NO_CRL_VERIFY_CERTIFICATE_ERROR,
                      ident);
        CertTriple(m, cert);
        CertTriple(m, issuer);
        m.addStr(soft && !Verbose() ? std::string() : search);
        return nullptr;
    }
    TLogMessage m(LOG_MSG_CM_CRL_FOUND_LOCAL_STORAGE, ident);
    CertTriple(m, cert);
    CertTriple(m, issuer);
    m.addStr(search);
    return crl;
}

// The certificate against the CRL: strict mode refuses an outdated CRL;
// otherwise the certificate passes unless the CRL lists its serial.
bool CrlVerdict(const X509Cert& cert, const X509CRL& crl, uint32_t mode, const TLogIdent& ident) {
    if (mode == LPARAMS::CRL_ENABLE) {
        const cert_time64_t now = CertTimeNow();
        if (now == CERT_TIME_NONE || !(now < crl.info.next_update)) {
            TLogMessage m(LOG_MSG_CM_CERTIFICATE_REVOKED_REASON_CRL, ident);
            CertTriple(m, cert);
            CrlTriple(m, crl);
            m.addStr(crl.source).addStr(LogTime(crl.obtained));
            return false;
        }
    }
    for (const RevokedCertInfo& entry : crl.revoked) {
        if (entry.serial != cert.info.serial) continue;
        TLogMessage m(LOG_MSG_CM_CERTIFICATE_REVOKED_REASON_TIME, ident);
        CertTriple(m, cert);
        const uint32_t code = uint32_t(entry.aux_value);
        m.addStr(ReasonName(entry.aux_value)).append_attr(elog::message_t::attr_t::u32, &code, sizeof code);
        m.addStr(TimeText(entry.revocation_date));
        CrlTriple(m, crl);
        m.addStr(crl.source).addStr(LogTime(crl.obtained));
        return false;
    }
    TLogMessage m(LOG_MSG_CM_CERTIFICATE_NOT_REVOKED_CRL, ident);
    CertTriple(m, cert);
    CrlTriple(m, crl);
    m.addStr(crl.source).addStr(LogTime(crl.obtained));
    return true;
}

}  // namespace

// The database lock is let go while the distribution points are asked (a
// download may take up to the exchange timeout), so that verifications with
// a current CRL and the database's other users do not wait for it.
bool CertVerifyRevocation(const X509Cert& cert, const X509Cert& issuer, uint32_t mode, const std::string& prefix,
                          const TLogIdent& ident) {
    const std::vector<std::string> completed = CompletedPoints(cert, prefix);
    std::unique_lock<std::recursive_mutex> dbLock(DownloadedCrlDBLock());
    SeenCrls seen;
    const X509CRL* crl = CurrentDownloadedCrl(completed, cert, issuer, seen);
    if (crl == nullptr) {
        dbLock.unlock();
        Downloaded got = DownloadCrl(cert, issuer, completed, seen, ident);
        dbLock.lock();
        crl = KeepDownloaded(got, seen, completed, cert, issuer);
    }
    std::unique_ptr<CertStorage::ReadLock> storeLock;
    if (crl == nullptr) {
        storeLock.reset(new CertStorage::ReadLock(CertStorage::Instance()));
        crl = TokenCrl(cert, issuer, mode, ident);
        if (crl == nullptr) return mode == LPARAMS::CRL_ENABLE_SOFT;
    }
    return CrlVerdict(cert, *crl, mode, ident);
}

bool CertChainVerifyRevocation(const X509CertsList& chain, uint32_t mode, const std::string& prefix, std::string& error,
                               const TLogIdent& ident) {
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
