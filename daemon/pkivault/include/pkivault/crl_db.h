// The downloaded-CRL database: CRLs fetched from distribution points, kept
// in memory by the address they came from (at most one per address) until
// they are replaced, deleted, cleared by a settings change or the
// certificate manager stops. One recursive mutex guards the map and every
// record in it.
#pragma once

#include <mutex>
#include <string>

#include "cmdlink/stream.h"
#include "pkivault/x509cert.h"

namespace CM {

// Registers the reaction to remote changes of the IKE settings (once).
PKIVAULT_API void InitDownloadedCrlDB();
// Empties the database and withdraws that reaction.
PKIVAULT_API void FiniDownloadedCrlDB();
PKIVAULT_API void ClearDownloadedCrlDB();
// Takes ownership; replaces and releases the record of the same source.
PKIVAULT_API void PutDownloadedCrlDB(X509CRL* crl);
// The record stored under exactly this address, or null; the caller holds
// DownloadedCrlDBLock() for as long as it uses the record.
PKIVAULT_API X509CRL* FindDownloadedCrlDB(const std::string& uri);
// Removes and releases the record stored under this address, if any.
PKIVAULT_API void RemoveDownloadedCrlDB(const std::string& uri);
PKIVAULT_API std::recursive_mutex& DownloadedCrlDBLock();
// Removes the first record (by address) of that token number whose update
// times, signature algorithm, number and issuer equal the summary's.
[[nodiscard]] PKIVAULT_API bool DeleteDownloadedCrlDB(const PKCS11::TokenInfo& token, const CRLInfo& info);
// Appends every record as its token and CRL forms, without a count.
PKIVAULT_API void EnumDownloadedCrlDB(CommandStreamOut& out);

// After a remote change of the IKE group (`before` false): with CRL
// processing on, every record is downloaded again at its next use; with it
// off, the database is cleared.
PKIVAULT_API void cm_crl_apply_lparams_(bool before);
// A distribution point without a host ("scheme:///path") completed with the
// host of `prefix` ("scheme://host[:port]") when the schemes agree (case
// ignored): the completed address in `buffer`, returned; otherwise `uri`.
PKIVAULT_API const std::string& cm_crl_tune_uri_source_addr_(const std::string& uri, const std::string& prefix,
                                                             std::string& buffer);

}  // namespace CM
