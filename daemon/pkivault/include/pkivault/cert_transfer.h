// Certificates in and out for the daemon: a certificate file from the
// management server put onto the right tokens, and the local certificate
// or chain sent to an IKE peer as DER or as one PKCS#7 bundle.
#pragma once

#include <stdint.h>

#include <string>

#include "journal/log_message.h"
#include "pkivault/cert_storage.h"

namespace CM {

// The enumerator's name of an import result code ("ImportCertOk" ...).
PKIVAULT_API const char* CertImportResultText(uint32_t code);

// Puts every certificate of the file onto a token: an end-entity one onto
// the first token holding its key pair, an authority onto the first token
// that can hold trusted certificates. True when each was imported or was
// already there; otherwise the reason is appended to `result` (which is
// never cleared) and the certificates imported before stay.
[[nodiscard]] PKIVAULT_API bool ImportCertsFromFile(const std::string& data, const std::string& password,
                                                    std::string& result);
// The certificate's DER into `out` (logged as sent); false only for null.
[[nodiscard]] PKIVAULT_API bool VCertHandleToRawX509(const X509Cert* cert, std::string& out, const TLogIdent& ident);
// The first `count` certificates of the list (each logged as sent) as a DER
// PKCS#7 signedData without signers into `out`; false when the engine fails.
[[nodiscard]] PKIVAULT_API bool VCertsListToRawPKCS7(const X509CertsList& list, size_t count, std::string& out,
                                                     const TLogIdent& ident);
// Every personal certificate of the store as one bundle; `ident` is not used.
[[nodiscard]] PKIVAULT_API bool LocalCertsExportToRawPKCS7(std::string& out, const TLogIdent& ident);

}  // namespace CM
