// The fixed text forms in which the certificate manager writes certificates,
// CRLs, policy certificate patterns and tokens into its log messages. Each
// field label ends the previous line with " \" and indents the next by two tabs.
#pragma once

#include <string>

#include "pkivault/cert_records.h"
#include "pkivault/lpcfg_records.h"
#include "tokenhub_records.h"

namespace CM {
class X509Cert;
class X509CRL;
}  // namespace CM

// Append to `out`.
PKIVAULT_API std::string& ttt_X509CertToLogString(const CM::X509Cert& cert, std::string& out);
PKIVAULT_API std::string& ttt_CertPatternToLogString(const LPCFG::cert_t& pattern, std::string& out);
// Replace `out`.
PKIVAULT_API std::string& ttt_CertInfoToLogString(const CertInfo& info, std::string& out);
PKIVAULT_API std::string& ttt_X509CRLToLogString(const CM::X509CRL& crl, std::string& out);
PKIVAULT_API std::string& ttt_CRLInfoToLogString(const CRLInfo& info, std::string& out);
PKIVAULT_API std::string& ttt_TokenInfoToLogString(const PKCS11::TokenInfo* token, std::string& out);
// An IPv4 identity's value (four octets, most significant first) as dotted text.
PKIVAULT_API std::string ttt_ipv4_identity_to_str(const std::string& value);
// The display name of an algorithm, "Unknown" when it has none.
PKIVAULT_API const char* ttt_pki_alg_to_str(pki_alg_t alg);
