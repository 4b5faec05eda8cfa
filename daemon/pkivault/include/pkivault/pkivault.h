// The certificate manager as the daemon sees it: start and stop, the life
// and accessors of certificate handles, preshared keys by name, the IKEv2
// algorithm helpers, the local chain and the ready-made any-certificate
// pattern list. Nothing here throws.
//
// Order in the daemon: CertEngine_Init, Init, the token listener's start
// (which loads the providers), Reload; at stop Finit, the token listener's
// stop, CertEngine_Finit.
#pragma once

#include <stddef.h>
#include <time.h>

#include <string>

#include "journal/log_message.h"
#include "pkivault/cert_storage.h"
#include "pkivault/lpcfg_records.h"
#include "secret_wipe.h"

namespace CM {

// How a certificate request item names an authority.
enum CertDataFormat : uint32_t {
    CertDataSubject = 0,  // the DER of its subject Name
    CertDataKeyHash = 1,  // the SHA-1 of its DER SubjectPublicKeyInfo
};

PKIVAULT_API void CertEngine_Init();
PKIVAULT_API void CertEngine_Finit();
// Puts the store's four hooks into PKCS11::Callbacks, registers bridge
// module 8 and opens the downloaded-CRL database. False when module 8 is
// already registered (nothing is left half started).
[[nodiscard]] PKIVAULT_API bool Init();
// Removes the listener, clears PKCS11::Callbacks, empties the store and
// closes the downloaded-CRL database. CM::Callbacks stay as the daemon set them.
PKIVAULT_API void Finit();
// Reloads (and enables) the store from all tokens.
PKIVAULT_API void Reload();

// Accessors of a handle (not null).
PKIVAULT_API pki_alg_t GetCertKeyAlg(const X509Cert* cert);
// End of validity; -1 when not set.
PKIVAULT_API time_t GetCertExpireTime(const X509Cert* cert);
// The earlier of the end of the private key's usage period and the end of
// validity; -1 when the one chosen is not set.
PKIVAULT_API time_t GetCertPrivKeyExpireTime(const X509Cert* cert);
// The token that holds it (all fields empty when it came from elsewhere).
PKIVAULT_API const PKCS11::TokenInfo* GetCertToken(const X509Cert* cert);
PKIVAULT_API const CertInfo* GetCertInfo(const X509Cert* cert);

// True when the store holds a preshared key of exactly this name (case
// counts); nothing is read from a token. `ident` is not used.
PKIVAULT_API bool IsValidPresharedKey(const std::string& name, const TLogIdent* ident);
// The secret of the named key read from the first token holding a key of
// that name that gives it; false (`value` as it was) when none does. The
// store is not held while tokens are asked, so a PIN prompt never blocks a reload.
[[nodiscard]] PKIVAULT_API bool GetPresharedKeyByName(const std::string& name, secret::String& value);

// How many certificates of `chain` (end entity first) to send so that it
// ends at the authority the request item names: i + 1 for the highest
// matching element i, 0 when none matches.
PKIVAULT_API unsigned CutCertChainLength(const X509CertsList& chain, CertDataFormat format, const void* data,
                                         size_t length);
// Fills the empty `chain` with the certificate and its issuers from the
// store, one reference each for the caller; false (chain empty, no
// reference kept) unless the chain ends trusted. `ident` is not used.
[[nodiscard]] PKIVAULT_API bool BuildLocalCertChain(X509CertsList& chain, const X509Cert* cert, const TLogIdent& ident);

// True when the certificate's token is present and offers the algorithm.
[[nodiscard]] PKIVAULT_API bool Ike2CheckHashAlg(const X509Cert* cert, pki_alg_t alg);
// The algorithm the certificate's key signs with in IKEv2: DSA with SHA-1,
// GOST keys with their own hash, others with the hash that signed the certificate.
PKIVAULT_API pki_alg_t Ike2GetSignAlg(const X509Cert* cert);
// The hash an IKEv2 algorithm without one implies by its key part (0 for RSA
// and unknown keys, whose hash comes from elsewhere).
PKIVAULT_API pki_alg_t Ike2DefaultHash(pki_alg_t alg);

}  // namespace CM

// One pattern that matches every certificate; lives as long as the library.
PKIVAULT_API const LPCFG::cert_list_t* CM_GetAnyCertPatternList();
