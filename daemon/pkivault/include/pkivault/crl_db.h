// The downloaded-CRL database: CRLs fetched from distribution points, kept
// in memory by their source address (at most one per address) until they
// are replaced, deleted or the certificate manager stops.
#pragma once

#include "cmdlink/stream.h"
#include "pkivault/x509cert.h"

namespace CM {

PKIVAULT_API void InitDownloadedCrlDB();
PKIVAULT_API void FiniDownloadedCrlDB();
PKIVAULT_API void ClearDownloadedCrlDB();
// Takes ownership; replaces the record of the same source.
PKIVAULT_API void PutDownloadedCrlDB(X509CRL* crl);
// Removes the first record (by address) of that token number whose update
// times, signature algorithm, number and issuer equal the summary's.
PKIVAULT_API bool DeleteDownloadedCrlDB(const PKCS11::TokenInfo& token, const CRLInfo& info);
// Appends every record as its token and CRL forms, without a count.
PKIVAULT_API void EnumDownloadedCrlDB(CommandStreamOut& out);

}  // namespace CM
