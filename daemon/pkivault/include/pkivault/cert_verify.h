// Verification of a certificate's chain: validity now, the chain up to a
// trusted certificate, CA flags, path lengths, key usage, the signatures
// (checked on tokens) and revocation.
#pragma once

#include <stdint.h>

#include <string>

#include "journal/log_message.h"
#include "pkivault/cert_storage.h"
#include "pkivault/lpcfg_records.h"

namespace CM {

// The refusal text of a chain-building result that is not 3 or 4.
PKIVAULT_API const char* ChainBuildText(uint32_t result);
// True for an empty pattern list or when a pattern matches (any algorithm).
PKIVAULT_API bool cm_FindInTrustList(const X509Cert& cert, const LPCFG::cert_list_t& patterns);
// 0 when the chain passes its checks, else a 1-based position in it with
// the reason in `error`. `trustCheck`: the chain must meet the trust patterns.
PKIVAULT_API unsigned cm_VerifyCertChainTask(const X509CertsList& chain, const LPCFG::cert_list_t& trust,
                                             bool trustCheck, std::string& error, const TLogIdent& ident);
// No certificate of the chain is revoked under the CRL mode (0 disabled,
// 1 strict, 2 soft); on false `error` holds the reason.
PKIVAULT_API bool CertChainVerifyRevocation(const X509CertsList& chain, uint32_t mode, const std::string& prefix,
                                            std::string& error, const TLogIdent& ident);

}  // namespace CM

// 1 when the certificate and its chain are acceptable now, 0 otherwise with
// the reason in `error`. `crlMode` as for CertChainVerifyRevocation.
PKIVAULT_API int CMT_VerifyCertChain(const CM::X509Cert* cert, uint32_t crlMode, std::string& error);
