// The candidates of a peer verification and the two events that end it:
// 118 (the chosen chain) and 119 (every candidate with its reason).
#pragma once

#include <list>
#include <string>

#include "journal/log_message.h"
#include "pkivault/findpeer.h"
#include "pkivault/x509cert.h"

namespace CM {

// One candidate: its chain (element 0 the candidate; one reference each),
// the pattern that produced it and, once refused, the reason.
struct PeerCertStatus {
    PeerCertStatus(X509Cert* cert, unsigned pattern, const std::string& text) : pattern_number(pattern), status(text) {
        cert->AddRef();
        chain.push_back(cert);
    }
    ~PeerCertStatus() { X509CertsListClear(chain); }
    PeerCertStatus(const PeerCertStatus&) = delete;
    PeerCertStatus& operator=(const PeerCertStatus&) = delete;

    X509CertsList chain;
    unsigned pattern_number;
    std::string status;  // empty while still eligible
};
typedef std::list<PeerCertStatus> PeerCertStatusList;

// Whether a candidate stands for the certificate already (the same object or the same DER).
inline bool Listed(const PeerCertStatusList& candidates, const X509Cert* cert) {
    for (const PeerCertStatus& c : candidates) {
        if (c.chain[0] == cert || c.chain[0]->der == cert->der) return true;
    }
    return false;
}

void CMLog_PeerCertificate_Selected(const PeerCertStatus& chosen, const LPCFG::auth_ike_t& auth,
                                    const LPCFG::ipsecid_t& expected, uint32_t crlMode, const std::string& prefix,
                                    const TLogIdent& ident);
// After the candidates, the end-entity certificates the peer sent that
// became none (passed over: not for the identity searched, `identity`, or
// not of the rule's patterns), each with its alternative names and issuer.
void CMLog_PeerCertificate_NotSelected(const PeerCertStatusList& candidates, const X509CertsList& received,
                                       const LPCFG::ipsecid_t& identity, const LPCFG::auth_ike_t& auth,
                                       const LPCFG::ipsecid_t& expected, uint32_t crlMode, const std::string& prefix,
                                       const TLogIdent& ident);

}  // namespace CM
