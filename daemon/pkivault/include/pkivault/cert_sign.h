// Signing and checking through tokens: the IKE signatures of the daemon and
// the primitives under them, which also serve certificate requests and the
// signature checks of certificates and CRLs. The private key never leaves
// its token; checks run on any token that can. Failures are logged for the
// exchange named by the TLogIdent; nothing throws.
#pragma once

#include <string>

#include "journal/log_message.h"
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
[[nodiscard]] PKIVAULT_API int X509Cert_Sign(PKCS11::TokenSession& session, const std::string& keyId, pki_alg_t key,
                                             pki_alg_t hash, const std::string& data, std::string& signature);
// Checks `signature` over `data` with the signer's SubjectPublicKeyInfo on
// the first token that can perform `alg` and opens a session.
[[nodiscard]] PKIVAULT_API int X509Cert_Verify(pki_alg_t alg, const std::string& publicKey, const std::string& data,
                                               const std::string& signature);
// The log text of a failed X509Cert_Verify result ("Invalid signature" ...).
PKIVAULT_API const char* X509Cert_VerifyFailureText(int result);

class X509Cert;

// IKEv1: signs `data` as it stands with the key of the local certificate.
// DSA signatures leave as r || s (the INTEGER contents as encoded), GOST
// R 34.10-2001 ones byte-reversed; others as the token gives them.
[[nodiscard]] PKIVAULT_API bool IkeSign(const X509Cert* cert, const std::string& data, std::string& signature,
                                        const TLogIdent& ident);
// IKEv1: checks the peer's `signature` over `data` on the first token that
// opens among those that can. The signature is rewritten in place into the
// token's form (DER for DSA, byte-reversed for GOST R 34.10-2001).
[[nodiscard]] PKIVAULT_API bool IkeVerify(const X509Cert* cert, const std::string& data, std::string& signature,
                                          const TLogIdent& ident);
// IKEv2: hashes `data` on the certificate's token with the hash part of
// `alg` and signs the digest (in a DigestInfo for RSA PKCS#1 v1.5).
[[nodiscard]] PKIVAULT_API bool Ike2Sign(const X509Cert* cert, pki_alg_t alg, const std::string& data,
                                         std::string& signature, const TLogIdent& ident);
// IKEv2: checks the peer's signature; an `alg` without a hash gets the one
// its key implies (RSA: the one named inside the signature).
[[nodiscard]] PKIVAULT_API bool Ike2Verify(const X509Cert* cert, pki_alg_t alg, const std::string& data,
                                           const std::string& signature, const TLogIdent& ident);

}  // namespace CM
