// Conversions between the DER form of DSA signatures that the session's
// callers use and the raw r || s form of CKM_DSA, and the parts of a DSA
// SubjectPublicKeyInfo a temporary public-key object is made of.
#pragma once

#include <stddef.h>

#include <string>

#include "derkit.h"
#include "tokenhub_records.h"

namespace PKCS11 {

// Equal halves r || s into SEQUENCE { INTEGER r, INTEGER s } (minimal
// INTEGERs); false for an empty or odd-length input.
[[nodiscard]] TOKENHUB_API bool DsaRawToDer(const std::string& raw, std::string& der);
// The DER form into r || s, each exactly `width` octets (INTEGER contents
// read as unsigned); false when it does not parse or a value is wider.
[[nodiscard]] TOKENHUB_API bool DsaDerToRaw(const std::string& der, size_t width, std::string& raw);

struct DsaPublicKey {
    std::string prime, subprime, base, value;  // unsigned, without leading zero octets
    size_t subprimeBytes = 0;                  // the width of r and s
};
// The domain parameters and public value of a DSA key; false when malformed.
[[nodiscard]] TOKENHUB_API bool ReadDsaPublicKey(const asn_pubkey_t& key, DsaPublicKey& out);

}  // namespace PKCS11
