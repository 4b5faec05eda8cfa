// The authorities an IKE exchange names in its certificate requests: the
// store's trusted certificates that match a section's cert_trust patterns
// and are valid now, each given as its subject DER or its key hash.
#pragma once

#include <string>

#include "journal/log_message.h"
#include "pkivault/lpcfg_records.h"
#include "pkivault/pkivault.h"

namespace CM {

// Called once per selected authority, in store order, while the store is
// held for reading (it must not take the store for writing).
typedef void (*CertRequestItemCallback)(const std::string& item, void* user);

// Hands `callback` each matching trusted certificate valid now, as the
// 20-byte SHA-1 of its SubjectPublicKeyInfo (format 1) or its DER subject
// Name (any other format). `auth` null: every trusted certificate counts.
// True when at least one item was given; every outcome is logged.
[[nodiscard]] PKIVAULT_API bool IkeBuildCertRequestList(CertRequestItemCallback callback, void* user,
                                                        uint32_t dataFormat, const LPCFG::auth_ike_t* auth,
                                                        const TLogIdent& ident);

}  // namespace CM
