// Signing and checking through tokens, the primitives under certificate
// requests and the signature checks of certificates and CRLs: the private
// key never leaves its token, and checks run on any token that can.
#pragma once

#include <string>

#include "pkcs11session.h"
#include "pkivault/p11_names.h"
#include "pkivault/cert_records.h"

namespace CM {

enum SignResult { SignDigestFailed = 0, SignFailed = 1, SignOk = 2 };
enum VerifyResult {
    VerifyDigestFailed = 0,
    VerifyInvalid = 1,
    VerifyValid = 2,
    VerifyNoToken = 3,    // no token can perform the algorithm
    VerifyNoSession = 4,  // no session could be opened on one that can
};

// Digests `data` on the session with `hash`, wraps the digest in a
// DigestInfo for RSA and signs it with the private key `keyId`.
PKIVAULT_API int X509Cert_Sign(PKCS11::TokenSession& session, const std::string& keyId, pki_alg_t key,
                               pki_alg_t hash, const std::string& data, std::string& signature);
// Checks `signature` over `data` with the signer's SubjectPublicKeyInfo on
// the first token that can perform `alg` and opens a session.
PKIVAULT_API int X509Cert_Verify(pki_alg_t alg, const std::string& publicKey, const std::string& data,
                                 const std::string& signature);

}  // namespace CM
