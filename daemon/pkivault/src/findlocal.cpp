// Local certificate selection: the candidate search over the store's
// personal certificates and the choice made from its records.
#include "journal/log_ids.h"
#include "pkivault/findlocal.h"

#include <algorithm>

#include "findlocal_log.h"
#include "pkivault/cert_time.h"
#include "pkivault/pkivault.h"
#include "settingstore/server.h"

namespace CM {

namespace {

// Low 15 bits of the mode. The search compares the mode by equality, so higher bits have to be
// masked off before it runs.
const unsigned kModeMask = 0x7FFF;

// The store's own object for `cert`, or null. The caller holds the store's lock.
const X509Cert* cm_find_local_cert_by_handle_unlocked_(const CertStorage& store, const X509Cert* cert) {
    for (const X509Cert* local : store.personal_certs) {
        if (local == cert) return local;
    }
    return nullptr;
}

// The store's local certificate a policy's cert_handle names, or null. The
// caller holds the store's lock.
const X509Cert* cm_find_local_cert_by_handle_unlocked_(const CertStorage& store, uint32_t handle) {
    for (const X509Cert* local : store.personal_certs) {
        if (local->handleId == handle) return local;
    }
    return nullptr;
}

// The reference points into the vector and goes stale at the next push, which may move the
// records.
LocalCertLog& cm_cert_logs_push_back_(LocalCertLogs& records, const X509Cert* cert, unsigned pattern) {
    records.emplace_back(cert, pattern);
    return records.back();
}

// A certificate matched by two patterns is judged once, at its first match. Equal DER bytes count
// as the same certificate, even in another object.
bool AlreadyExamined(const LocalCertLogs& records, const X509Cert* cert) {
    for (const LocalCertLog& r : records) {
        if (r.cert == cert || r.cert->der == cert->der) return true;
    }
    return false;
}

// The status of the time checks: 1 valid, else 2, 3 or 4.
unsigned TimeStatus(const X509Cert& cert) {
    // Indexed by the result of PrivKeyCheckValidFromTo, so 0 means valid and the order of the
    // entries must follow that method's codes, for example 2 for an expired certificate.
    static const unsigned kByCheck[] = {LocalCertSelected, LocalCertNotYetValid, LocalCertExpired,
                                        LocalCertPrivKeyExpired};
    return kByCheck[cert.PrivKeyCheckValidFromTo()];
}

bool LacksIkeKeyUsage(const X509Cert& cert) {
    // A certificate with no extended key usage text is taken as unrestricted. Otherwise it needs
    // the IPsec IKE bit, unless the setting says to ignore a missing one.
    if (cert.extensions.ext_key_usage_text.empty()) return false;
    if (cert.extensions.ext_key_usage & CertExtentions::ExtKeyUsageIpsecIke) return false;
    return !LPARAMS::server.IKE.CERT_IGNORE_EXT_KEY_USAGE.getValue();
}

// The candidate search; false only when the section's certificate is gone.
bool cm_IkeSelectLocalCertificates_(LocalCertLogs& records, const LPCFG::auth_ike_t& auth, unsigned mode,
                                    const char* excludeSubject, const IkeCertRequestIter* requests) {
    CertStorage& store = CertStorage::Instance();
    // A handle set in the section bypasses patterns, exclusion, id_local, key usage and the peer's
    // requests; only the times are judged. The search still succeeds when they fail, and the
    // record carries the reason.
    if ((mode == UseHandleSelectFirst || mode == UseHandleSelectAll) && auth.cert_handle != 0) {
        CertStorage::ReadLock lock(store);
        const X509Cert* cert = cm_find_local_cert_by_handle_unlocked_(store, auth.cert_handle);
        if (cert == nullptr) return false;
        LocalCertLog& record = cm_cert_logs_push_back_(records, cert, 0);
        record.id_index = 1;
        record.status = TimeStatus(*cert);
        return true;
    }
    // Without patterns the match-any list stands in and the section's key_alg narrows the search.
    // With patterns of its own, 0 is passed instead of the section's algorithm.
    const bool anyPattern = auth.cert_local.empty();
    const LPCFG::cert_list_t& patterns = anyPattern ? *CM_GetAnyCertPatternList() : auth.cert_local;
    const pki_alg_t alg = anyPattern ? auth.key_alg : 0;
    const bool exclude = excludeSubject != nullptr && *excludeSubject != '\0';
    unsigned number = 0;
    for (const LPCFG::cert_t& pattern : patterns) {
        ++number;
        // Locked per pattern, so the store may change between two patterns; the records keep their
        // certificates by reference.
        CertStorage::ReadLock lock(store);
        for (const X509Cert* cert : store.personal_certs) {
            if (AlreadyExamined(records, cert) || !cert->MatchToPattern(pattern, alg)) continue;
            if (exclude && cert->info.subject == excludeSubject) continue;
            // Recorded before the checks, so each certificate rejected below stays listed with its
            // reason.
            LocalCertLog& record = cm_cert_logs_push_back_(records, cert, number);
            if (!auth.id_local.empty()) {
                // The null target stores no identity yet; only the 1-based position is kept, and 0
                // rejects the certificate. IkeSelectLocalCertificate fills in the identity after
                // the choice.
                record.id_index =
                    auth.no_map_id_local ? 1 : cert_map_to_lp_cfg_ipsecid_list(nullptr, *cert, auth.id_local);
                if (record.id_index == 0) {
                    record.status = LocalCertIdNotMatched;
                    continue;
                }
            }
            record.status = TimeStatus(*cert);
            if (record.status != LocalCertSelected) continue;
            if (LacksIkeKeyUsage(*cert)) {
                record.status = LocalCertNoIkeExtKeyUsage;
                continue;
            }
            // Must stay the last check: LocalCertNotMatchedToCR then means everything else passed,
            // which the fallback in IkeSelectLocalCertificate relies on.
            if (requests != nullptr && !CheckLocalChainUnlocked(cert, *requests)) {
                record.status = LocalCertNotMatchedToCR;
                continue;
            }
            // Outside UseHandleSelectAll the first usable certificate ends the search, so pattern
            // order, then store order, sets the preference.
            if (mode != UseHandleSelectAll) return true;
        }
    }
    return true;
}

const LocalCertLog* FirstWithStatus(const LocalCertLogs& records, unsigned status) {
    for (const LocalCertLog& r : records) {
        if (r.status == status) return &r;
    }
    return nullptr;
}

}  // namespace

void SelectLocalResult::GetInfo(std::string& out) const {
    if (handle == nullptr) return;
    switch (code) {
        case LocalCertNotYetValid: CertTimeToString(handle->info.valid_from, out); break;
        case LocalCertExpired: CertTimeToString(handle->info.valid_to, out); break;
        case LocalCertPrivKeyExpired: CertTimeToString(handle->PrivateKeyEnd(), out); break;
        default: break;
    }
}

SelectLocalResult IkeSelectLocalCertificate(LPCFG::ipsecid_t& localId, const LPCFG::auth_ike_t& auth, unsigned mode,
                                            const char* excludeSubject, const IkeCertRequestIter* requests,
                                            const TLogIdent& ident) {
    SelectLocalResult result;
    LocalCertLogs records;
    if (!cm_IkeSelectLocalCertificates_(records, auth, mode & kModeMask, excludeSubject, requests)) {
        result.code = LocalCertHandleNotFound;
        return result;
    }
    const LocalCertLog* chosen = FirstWithStatus(records, LocalCertSelected);
    // A certificate that passes everything but the peer's requests is still used.
    if (chosen == nullptr && requests != nullptr) chosen = FirstWithStatus(records, LocalCertNotMatchedToCR);
    if (chosen != nullptr) {
        // With an empty id_local, localId keeps the caller's value. With no_map_id_local the first
        // entry is used as written, without looking at the certificate.
        if (!auth.id_local.empty()) {
            if (auth.no_map_id_local) {
                localId = auth.id_local.front();
            } else {
                cert_map_to_lp_cfg_ipsecid_list(&localId, *chosen->cert, auth.id_local);
            }
        }
        CMLog_LocalCertificate_Found_(*chosen, auth, localId, excludeSubject, ident);
        // The records release their references on return, so the caller gets one of its own and
        // has to release it.
        chosen->cert->AddRef();
        result.code = LocalCertSelected;
        result.handle = chosen->cert;
        return result;
    }
    // The flag is cleared for the second attempt, so a reload is waited for at most once. The old
    // records are dropped first, releasing their certificates.
    if ((mode & UseHandleWaitReload) && CertStorage::Instance().WaitReloadDone()) {
        records.clear();
        return IkeSelectLocalCertificate(localId, auth, mode & ~unsigned(UseHandleWaitReload), excludeSubject, requests,
                                         ident);
    }
    {
        TLogMessage message(LOG_MSG_CM_LOCAL_CERTIFICATE_NOT_SELECTED, ident);
        CMLog_NotFound__(message, records, auth, excludeSubject);
    }
    // A single candidate gives its own reason and, with a new reference, its certificate, from
    // which GetInfo can print the date. With none or several, code and handle keep their defaults.
    if (records.size() == 1) {
        result.code = records[0].status;
        result.handle = records[0].cert;
        result.handle->AddRef();
    }
    return result;
}

void IkeSelectLocalCertificateAlgs(std::vector<pki_alg_t>& algs, const LPCFG::auth_ike_t& auth,
                                   const TLogIdent& ident) {
    LocalCertLogs records;
    if (!cm_IkeSelectLocalCertificates_(records, auth, UseHandleSelectAll, nullptr, nullptr)) return;
    for (const LocalCertLog& r : records) {
        const pki_alg_t alg = r.cert->info.key_alg;
        // Each algorithm is added once, in the order found: usable records with RSA, EC, RSA give
        // RSA, EC. Entries the caller already had in algs stay.
        if (r.status == LocalCertSelected && std::find(algs.begin(), algs.end(), alg) == algs.end())
            algs.push_back(alg);
    }
    if (algs.empty()) {
        TLogMessage message(LOG_MSG_CM_UNABLE_DETERMINE_AUTHENTICATION_ALGORITHM, ident);
        CMLog_NotFound__(message, records, auth, nullptr);
        return;
    }
    CMLog_LocalCertificateAlgs_Found_(records, algs, auth, ident);
}

void GetLocalCertificatesBySubject(X509CertsList& out, const std::string& subject) {
    CertStorage& store = CertStorage::Instance();
    CertStorage::ReadLock lock(store);
    for (X509Cert* cert : store.personal_certs) {
        if (cert->info.subject != subject) continue;
        cert->AddRef();
        out.push_back(cert);
    }
}

bool IsValidLocalCertificateHandle(const X509Cert* cert) {
    CertStorage& store = CertStorage::Instance();
    CertStorage::ReadLock lock(store);
    const X509Cert* local = cm_find_local_cert_by_handle_unlocked_(store, cert);
    // The lock has to cover the time check too, since local is used here without a reference of
    // its own.
    return local != nullptr && local->PrivKeyCheckValidFromTo() == 0;
}

}  // namespace CM
