// Peer certificate verification for IKE: the certificates a peer sent,
// turned into objects, and the choice of the first candidate of a rule
// (received ones first, then the store's) whose chain passes trust, CA
// flags, path length, validity, key usage, signatures and revocation.
#pragma once

#include <stddef.h>

#include <string>

#include "journal/log_message.h"
#include "pkivault/cert_storage.h"
#include "pkivault/lpcfg_records.h"

namespace CM {

// Appends the DER certificate the peer sent (kind "income", one reference
// owned by the list) when it parses and may be used; false otherwise.
[[nodiscard]] PKIVAULT_API bool VCertsListAddRawX509(X509CertsList& received, const void* der, size_t length,
                                                     const TLogIdent& ident);
// Appends every usable certificate of a PKCS#7 bundle (DER or PEM) in
// bundle order; false only when the bundle cannot be read.
[[nodiscard]] PKIVAULT_API bool VCertsListAddRawPKCS7(X509CertsList& received, const void* data, size_t length,
                                                      const TLogIdent& ident);

// The peer's certificate for the rule's authentication section and the
// identity it must prove, with one reference for the caller; null when no
// candidate passes (event 119 lists each with its reason). `crlMode` is an
// LPARAMS::CRL_PROC_t, `crlPrefix` completes distribution points without a
// host (the daemon passes ""). The received list stays the caller's.
PKIVAULT_API const X509Cert* IkeVerifyPeerCertificate(const LPCFG::auth_ike_t& auth, const LPCFG::ipsecid_t& expected,
                                                      const X509CertsList& received, uint32_t crlMode,
                                                      const std::string& crlPrefix, const TLogIdent& ident);

}  // namespace CM
