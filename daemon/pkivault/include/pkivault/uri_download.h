// The one fetch of revocation checking: the body of an HTTP(S) address, or
// the certificateRevocationList value of an LDAP(S) one, into memory.
#pragma once

#include <stddef.h>

#include <string>

#include "pkivault/cert_records.h"

// Appends what `uri` holds to `data` (the caller empties it) and sets
// `contentType` when the server names one. `timeout` (seconds) bounds the
// connection and the whole transfer. Only http, https, ldap and ldaps are
// fetched, redirections are not followed, and a body larger than the size
// limit ends the transfer. True when the transfer succeeded (an HTTP error
// page included: its body is the data).
[[nodiscard]] PKIVAULT_API bool download_data_from_uri(const char* uri, std::string& data, std::string& contentType,
                                                       unsigned timeout);

// The size limit of one download in bytes (32 MiB unless set).
PKIVAULT_API void download_set_size_limit(size_t bytes);
PKIVAULT_API size_t download_size_limit();
