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
[[nodiscard]] PKIVAULT_API bool cm_FindInTrustList(const X509Cert& cert, const LPCFG::cert_list_t& patterns);
// 0 when the chain passes its checks, else a 1-based position in it with
// the reason in `error`. `trustCheck`: the chain must meet the trust patterns.
PKIVAULT_API unsigned cm_VerifyCertChainTask(const X509CertsList& chain, const LPCFG::cert_list_t& trust,
                                             bool trustCheck, std::string& error, const TLogIdent& ident);
// No certificate of the chain that names distribution points is revoked
// under the CRL mode (LPARAMS::CRL_PROC_t: disabled, strict, soft); on false
// `error` holds the reason. `prefix` completes distribution points without
// a host (see cm_crl_tune_uri_source_addr_); the daemon passes "".
[[nodiscard]] PKIVAULT_API bool CertChainVerifyRevocation(const X509CertsList& chain, uint32_t mode,
                                                          const std::string& prefix, std::string& error,
                                                          const TLogIdent& ident);
// One certificate against a CRL of its issuer: a current downloaded one, a
// fresh download from its distribution points, else one kept on a token.
// Strict mode refuses a missing or outdated CRL, soft mode passes a missing
// one and uses an outdated one. Every outcome is logged.
[[nodiscard]] PKIVAULT_API bool CertVerifyRevocation(const X509Cert& cert, const X509Cert& issuer, uint32_t mode,
                                                     const std::string& prefix, const TLogIdent& ident);
// The first token CRL of the store that is the issuer's and verifies, with
// what was tried appended to `text`; null when none. The caller holds the
// store's read lock.
PKIVAULT_API const X509CRL* cm_crl_search_in_db_unlocked_(const X509Cert& cert, const X509Cert& issuer,
                                                          std::string& text);
// Pieces of the download diagnostics: " - uri" ("(modified)" when completed),
// ", data[n]: hex" (first and last six bytes of longer data), ", type".
PKIVAULT_API void log_uri_(std::string& out, const std::string& used, bool completed);
PKIVAULT_API void log_data_(std::string& out, const std::string& data);
PKIVAULT_API void log_content_type_(std::string& out, const std::string& type);

}  // namespace CM

// 1 when the certificate and its chain are acceptable now, 0 otherwise with
// the reason in `error`. `crlMode` as for CertChainVerifyRevocation.
[[nodiscard]] PKIVAULT_API int CMT_VerifyCertChain(const CM::X509Cert* cert, uint32_t crlMode, std::string& error);
