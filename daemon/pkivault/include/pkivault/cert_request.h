// Certificate requests on tokens: the key pair is generated on the token,
// the request is built around its public key and signed there, and the
// token's offers for requests (key algorithms, sizes, digests) are listed.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "pkivault/cert_records.h"
#include "tokenhub_records.h"

enum CertRequestResult {
    CertRequestOk = 0,
    CertRequestKeyPairError = 1,
    CertRequestDigestError = 2,
    CertRequestSignatureError = 3,
    CertRequestError = 4,
    CertRequestLoginError = 5,
    CertRequestSeedError = 6,
};

// The code above; on 0 `out` holds the PEM request. A failure after the key
// pair was made leaves no key object of the request on the token.
[[nodiscard]] PKIVAULT_API int CMT_MakeCertRequest(const PKCS11::TokenInfo& token, const CertRequestInfo& info,
                                                   std::string& out);
// Appends one entry per key-pair generation mechanism of the token.
PKIVAULT_API void CMT_EnumCertRequestMechanisms(const PKCS11::TokenInfo& token, std::vector<CertRequestKeyInfo>& list);

namespace CM {
// As CMT_MakeCertRequest; on failure `out` gets the code's text.
[[nodiscard]] PKIVAULT_API bool MakeCertRequest(const PKCS11::TokenInfo& token, const CertRequestInfo& info,
                                                std::string& out);
// The text of a request result code.
PKIVAULT_API const char* CertRequestResultText(int code);
}  // namespace CM
