// Trusted authorities for IKE certificate requests, with messages 120 to 122.
#include "journal/log_ids.h"
#include "pkivault/findtrust.h"

#include <vector>

#include "pkivault/cert_log.h"
#include "pkivault/cert_time.h"
#include "pkivault/x509cert.h"

namespace CM {

namespace {

const char kItem[] = " \\\n\t  ";

// One matching trusted certificate; holds a reference.
struct TrustedCertLog {
    TrustedCertLog(const X509Cert* c, unsigned pattern) : cert(c), pattern_index(pattern) { cert->AddRef(); }
    ~TrustedCertLog() { VCertHandleClose(cert); }
    TrustedCertLog(TrustedCertLog&& other) noexcept : cert(other.cert), pattern_index(other.pattern_index) {
        other.cert = nullptr;
    }
    TrustedCertLog(const TrustedCertLog&) = delete;
    TrustedCertLog& operator=(const TrustedCertLog&) = delete;
    TrustedCertLog& operator=(TrustedCertLog&&) = delete;

    const X509Cert* cert;
    unsigned pattern_index;
};
typedef std::vector<TrustedCertLog> TrustedCertLogs;

bool HasPatterns(const LPCFG::auth_ike_t* auth) { return auth != nullptr && !auth->cert_trust.empty(); }

void cmprint_Cert(std::string& out, const X509Cert& cert) {
    out += cert.info.subject + " / " + ttt_pki_alg_to_str(cert.info.key_alg);
}

std::string cmprint_SearchParams(const LPCFG::auth_ike_t* auth) {
    if (auth == nullptr) return " - not defined yet, empty 'cert_trust' will be used";
    std::string out = "'" + auth->name + "'";
    if (auth->cert_trust.empty()) out += " - 'cert_trust' is empty";
    return out;
}

void Validity(std::string& out, const X509Cert& cert) {
    out += ",\t Valid from: ";
    CertTimeToString(cert.info.valid_from, out);
    out += " to: ";
    CertTimeToString(cert.info.valid_to, out);
}

// The listed records: number, pattern piece (when wanted), certificate and
// (when wanted) validity.
std::string Lines(const TrustedCertLogs& records, bool patterns, bool validity) {
    std::string out;
    unsigned number = 0;
    for (const TrustedCertLog& r : records) {
        out += kItem + std::to_string(++number);
        if (patterns) out += ": cert_trust[" + std::to_string(r.pattern_index) + "]";
        out += ": \t";
        cmprint_Cert(out, *r.cert);
        if (validity) Validity(out, *r.cert);
    }
    return out;
}

void CMLog_TrustedCertificates_Expired(const TrustedCertLogs& expired, const TLogIdent& ident) {
    TLogMessage(LOG_MSG_CM_EXPIRED_TRUSTED_CERTIFICATES_FOUND, ident).addStr(Lines(expired, false, true));
}

void CMLog_TrustedCertificates_Selected(const TrustedCertLogs& selected, const LPCFG::auth_ike_t* auth,
                                        const TLogIdent& ident) {
    TLogMessage(LOG_MSG_CM_TRUSTED_CERTIFICATES_SELECTED_FORM, ident)
        .addStr(cmprint_SearchParams(auth))
        .addStr(Lines(selected, HasPatterns(auth), false));
}

void CMLog_TrustedCertificates_NotSelected(const TrustedCertLogs& expired, const LPCFG::auth_ike_t* auth, bool empty,
                                           const TLogIdent& ident) {
    std::string reason;
    if (empty) {
        reason = "Trusted Certificates DB is empty";
    } else if (!expired.empty()) {
        reason = "Not currently valid Trusted Certificates matching to LSP rule were found:" +
                 Lines(expired, HasPatterns(auth), true);
    } else {
        reason = "No Trusted Certificates matching to LSP rule were found";
    }
    TLogMessage(LOG_MSG_CM_TRUSTED_CERTIFICATES_NOT_SELECTED, ident).addStr(cmprint_SearchParams(auth)).addStr(reason);
}

}  // namespace

bool IkeBuildCertRequestList(CertRequestItemCallback callback, void* user, uint32_t dataFormat,
                             const LPCFG::auth_ike_t* auth, const TLogIdent& ident) {
    const LPCFG::cert_list_t& patterns = HasPatterns(auth) ? auth->cert_trust : *CM_GetAnyCertPatternList();
    TrustedCertLogs selected, expired;
    bool given = false;
    size_t stored;
    {
        CertStorage& store = CertStorage::Instance();
        CertStorage::ReadLock lock(store);
        stored = store.trusted_certs.size();
        selected.reserve(stored);
        expired.reserve(stored);
        for (const X509Cert* cert : store.trusted_certs) {
            unsigned number = 0;
            for (const LPCFG::cert_t& pattern : patterns) {
                ++number;
                if (!cert->MatchToPattern(pattern, 0)) continue;
                const cert_time64_t now = CertTimeNow();
                if (now < cert->info.valid_from || cert->info.valid_to < now) {
                    expired.emplace_back(cert, number);
                } else {
                    selected.emplace_back(cert, number);
                    callback(dataFormat == CertDataKeyHash ? cert->publicKeyHash : cert->subjectDer, user);
                    given = true;
                }
                break;
            }
        }
    }
    if (given) {
        if (!expired.empty()) CMLog_TrustedCertificates_Expired(expired, ident);
        CMLog_TrustedCertificates_Selected(selected, auth, ident);
    } else {
        CMLog_TrustedCertificates_NotSelected(expired, auth, stored == 0, ident);
    }
    return given;
}

}  // namespace CM
