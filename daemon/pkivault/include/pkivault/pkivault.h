// Start and stop of the certificate manager in its host. Order in the
// daemon: CertEngine_Init, Init, the token listener's start (which loads
// the providers), Reload; at stop Finit, the token listener's stop,
// CertEngine_Finit.
#pragma once

#include "pkivault/cert_records.h"

namespace CM {

PKIVAULT_API void CertEngine_Init();
PKIVAULT_API void CertEngine_Finit();
// Puts the store's four hooks into PKCS11::Callbacks, registers bridge
// module 8 and opens the downloaded-CRL database. False when module 8 is
// already registered (nothing is left half started).
PKIVAULT_API bool Init();
// Removes the listener, clears PKCS11::Callbacks, empties the store and
// closes the downloaded-CRL database.
PKIVAULT_API void Finit();
// Reloads (and enables) the store from all tokens.
PKIVAULT_API void Reload();

}  // namespace CM
