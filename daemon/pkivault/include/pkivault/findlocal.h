// Local certificate selection for IKE: the personal certificate of the
// store that fits an authentication section (patterns, local identities,
// validity, extended key usage, the authorities the peer asked for), in a
// fixed order of tests, with every outcome logged.
#pragma once

#include <string>
#include <vector>

#include "journal/log_message.h"
#include "pkivault/cert_chain.h"
#include "pkivault/lpcfg_records.h"

namespace CM {

// What to do with the certificate the authentication section already holds.
enum UseHandleFromAuthType : unsigned {
    UseHandleNone = 0,             // ignore it; search the store
    UseHandleSelectFirst = 1,      // take it when set; else stop at the first usable certificate
    UseHandleSelectAll = 2,        // as 1, but a search examines every candidate
    UseHandleWaitReload = 0x8000,  // flag: when nothing usable is found during a reload, wait and select once more
};

// Candidate statuses and selection result codes.
enum LocalCertStatus : unsigned {
    LocalCertHandleNotFound = 0,  // the section's certificate is no longer in the store
    LocalCertSelected = 1,
    LocalCertNotYetValid = 2,
    LocalCertExpired = 3,
    LocalCertPrivKeyExpired = 4,
    LocalCertIdNotMatched = 5,
    LocalCertNoIkeExtKeyUsage = 6,
    LocalCertNotMatchedToCR = 7,  // no certificate of its chain was requested by the peer
    LocalCertNotFound = 8,        // nothing usable, and not exactly one candidate
};

struct PKIVAULT_API SelectLocalResult {
    unsigned code = LocalCertNotFound;
    // With a reference for the caller whatever the code (VCertHandleClose), or null.
    const X509Cert* handle = nullptr;

    // Appends the date behind codes 2 (start of validity), 3 (end) and 4
    // (end of the private key's period); nothing for other codes.
    void GetInfo(std::string& out) const;
};

// Chooses the local certificate for `auth`. On success `localId` (when
// `auth.id_local` is not empty) becomes the identity the certificate gives.
// `excludeSubject`: a subject to pass over (null or empty: none);
// `requests`: the peer's certificate requests (null: no such criterion).
PKIVAULT_API SelectLocalResult IkeSelectLocalCertificate(LPCFG::ipsecid_t& localId, const LPCFG::auth_ike_t& auth,
                                                         unsigned mode, const char* excludeSubject,
                                                         const IkeCertRequestIter* requests, const TLogIdent& ident);
// Appends the key algorithms of every usable local certificate of `auth`
// that `algs` does not hold yet, in order of first appearance.
PKIVAULT_API void IkeSelectLocalCertificateAlgs(std::vector<pki_alg_t>& algs, const LPCFG::auth_ike_t& auth,
                                                const TLogIdent& ident);
// Appends every local certificate whose subject is exactly `subject`, in
// store order, each with a reference for the caller.
PKIVAULT_API void GetLocalCertificatesBySubject(X509CertsList& out, const std::string& subject);
// True when `cert` is one of the store's local certificates (the same
// object) and valid now, its private key's period included.
PKIVAULT_API bool IsValidLocalCertificateHandle(const X509Cert* cert);

}  // namespace CM
