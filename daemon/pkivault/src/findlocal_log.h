// The records of a local certificate selection and the three messages that
// report it (113 selected, 114/117 not selected, 116 algorithms).
#pragma once

#include <vector>

#include "journal/log_message.h"
#include "pkivault/findlocal.h"
#include "pkivault/x509cert.h"

namespace CM {

// One examined candidate; holds a reference to its certificate.
class LocalCertLog {
public:
    LocalCertLog(const X509Cert* candidate, unsigned pattern) : cert(candidate), pattern_index(pattern) {
        cert->AddRef();
    }
    ~LocalCertLog() { VCertHandleClose(cert); }
    LocalCertLog(LocalCertLog&& other) noexcept
        : cert(other.cert), pattern_index(other.pattern_index), id_index(other.id_index), status(other.status) {
        other.cert = nullptr;
    }
    LocalCertLog(const LocalCertLog&) = delete;
    LocalCertLog& operator=(const LocalCertLog&) = delete;
    LocalCertLog& operator=(LocalCertLog&&) = delete;

    const X509Cert* cert;
    unsigned pattern_index;  // 1-based; 0 for the section's own certificate
    unsigned id_index = 0;   // 1-based position in id_local, 0 when none
    unsigned status = LocalCertNotFound;
};
typedef std::vector<LocalCertLog> LocalCertLogs;

// Message 113 for the chosen record and the identity it gave.
void CMLog_LocalCertificate_Found_(const LocalCertLog& record, const LPCFG::auth_ike_t& auth,
                                   const LPCFG::ipsecid_t& localId, const char* excludeSubject, const TLogIdent& ident);
// The four attributes of message 114 or 117 onto `message`.
void CMLog_NotFound__(TLogMessage& message, const LocalCertLogs& records, const LPCFG::auth_ike_t& auth,
                      const char* excludeSubject);
// Message 116 for the algorithms found.
void CMLog_LocalCertificateAlgs_Found_(const LocalCertLogs& records, const std::vector<pki_alg_t>& algs,
                                       const LPCFG::auth_ike_t& auth, const TLogIdent& ident);

}  // namespace CM
