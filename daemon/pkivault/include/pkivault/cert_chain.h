// How certificates relate to each other and to the policy's identities:
// issuer search and chain building over the store, the check of a local
// chain against the authorities an IKE peer asked for, and identity mapping.
#pragma once

#include <stdint.h>

#include <string>

#include "pkivault/cert_storage.h"
#include "pkivault/lpcfg_records.h"

enum CertChainResult : uint32_t {
    CertChainIncomplete = 0,  // no issuer for the last certificate, which is not trusted
    CertChainCycle = 1,
    CertChainNotTrusted = 2,   // ends self-signed without trust, or untrusted above the first trusted
    CertChainTrusted = 3,      // from the first trusted certificate on, every one is trusted
    CertChainTrustedOpen = 4,  // ends at a trusted certificate whose issuer was not found
};

// Where issuers are searched.
enum : uint32_t {
    ChainSearchTrusted = 0x01,
    ChainSearchOther = 0x02,
    ChainSearchPersonal = 0x04,
    ChainStopAtTrusted = 0x10,
};

// Appends the issuers of chain[0] (each with a reference for the caller) and
// returns the chain result. `extra`: certificates to consider besides the store.
PKIVAULT_API uint32_t CMT_BuildCertChain(CM::X509CertsList& chain, const CM::X509CertsList& extra, uint32_t flags);

namespace CM {

// The authorities an IKE peer requested.
struct IkeCertRequestIter {
    uint32_t format;  // 1: named by the SHA-1 of their SubjectPublicKeyInfo; else by their subject DER
    bool (*match)(const std::string& id, void* context);
    void* context;
};

// True when the certificate or one of its issuers is a requested authority.
// The caller holds the store's read lock.
[[nodiscard]] PKIVAULT_API bool CheckLocalChainUnlocked(const X509Cert* cert, const IkeCertRequestIter& requests);

}  // namespace CM

// The certificate's value for the identity (owned by the certificate) when it matches, else null.
PKIVAULT_API const std::string* cert_map_to_lp_cfg_ipsecid(const CM::X509Cert& cert, const LPCFG::ipsecid_t& id);
// The 1-based position of the first identity the certificate matches, 0 when none;
// `out` (optional) gets that identity's kind and the certificate's value.
PKIVAULT_API unsigned cert_map_to_lp_cfg_ipsecid_list(LPCFG::ipsecid_t* out, const CM::X509Cert& cert,
                                                      const LPCFG::ipsecid_list_t& ids);
