// The system's algorithm enumeration and its OIDs, the readers of public keys
// and signature values, the DigestInfo wrapper of RSA signatures and the
// AlgorithmIdentifiers of IKEv2 digital-signature authentication (RFC 7427).
//
// Readers work in place: every view points into the caller's buffer.
#pragma once

#include <stdint.h>

#include <string>

#include "asn_oidmap.h"
#include "int_to_string.h"

// Bits 0-15 key or cipher, bits 16-23 hash, bits 24-31 GOST vendor variant.
typedef uint32_t pki_alg_t;

enum : uint32_t {
    PKI_ALG_KEY_MASK = 0xFFFF,
    PKI_ALG_HASH_MASK = 0xFF0000,
    PKI_ALG_NO_VARIANT_MASK = 0xFFFFFF,

    PKI_ALG_VARIANT_TIK = 0x01000000,
    PKI_ALG_VARIANT_ZIVE = 0x02000000,
    PKI_ALG_VARIANT_SIGNALCOM = 0x04000000,

    PKI_ALG_RSA = 1,
    PKI_ALG_RSASSA_PSS = 2,
    PKI_ALG_DSA = 3,
    PKI_ALG_DHKA = 4,
    PKI_ALG_OLD_DSA = 5,
    PKI_ALG_DHPN = 6,
    PKI_ALG_RC2 = 7,
    PKI_ALG_RC4 = 8,
    PKI_ALG_RC5 = 9,
    PKI_ALG_DES = 10,
    PKI_ALG_2KEY_3DES = 11,
    PKI_ALG_3KEY_3DES = 12,
    PKI_ALG_HMAC = 13,
    PKI_ALG_GOST3410_94 = 14,
    PKI_ALG_GOST3410_2001 = 270,
    PKI_ALG_GOST3410_2012_256 = 271,
    PKI_ALG_GOST3410_2012_512 = 272,

    PKI_HASH_SHA = 0x10000,
    PKI_HASH_SHA1 = 0x20000,
    PKI_HASH_SHA224 = 0x30000,
    PKI_HASH_SHA256 = 0x40000,
    PKI_HASH_SHA384 = 0x50000,
    PKI_HASH_SHA512 = 0x60000,
    PKI_HASH_MD2 = 0x70000,
    PKI_HASH_MD5 = 0x80000,
    PKI_HASH_GOST3411_94 = 0x90000,
    PKI_HASH_GOST3411_2012_256 = 0xA0000,
    PKI_HASH_GOST3411_2012_512 = 0xB0000,
};

namespace derkit {
// Display names of the named values; "unknown" is the usual default.
extern DERKIT_API const IntToString I2S_PKI_ALG_T[];
}  // namespace derkit

// OID of the first table row whose value equals `alg` exactly; empty when none.
DERKIT_API asn_const_bytes_t PKI_HASH_ALG_TO_OID(pki_alg_t alg);
DERKIT_API asn_const_bytes_t PKI_KEY_ALG_TO_OID(pki_alg_t alg);
DERKIT_API asn_const_bytes_t PKI_CERT_SIGN_ALG_TO_OID(pki_alg_t alg);
// Value of the first table row with that OID; 0 when none.
DERKIT_API pki_alg_t PKI_OID_TO_HASH_ALG(const uint8_t* oid, uint32_t len);
DERKIT_API pki_alg_t PKI_OID_TO_KEY_ALG(const uint8_t* oid, uint32_t len);
DERKIT_API pki_alg_t PKI_OID_TO_CERT_SIGN_ALG(const uint8_t* oid, uint32_t len);
// Hash table, then key table, then signature table.
DERKIT_API pki_alg_t PKI_OID_TO_ALG(const uint8_t* oid, uint32_t len);

// SubjectPublicKeyInfo.
struct asn_pubkey_t {
    blob_t alg_oid;     // content octets
    blob_t alg_params;  // raw bytes after the OID inside the AlgorithmIdentifier
    blob_t key_bits;    // BIT STRING content without the unused-bits octet
};

struct asn_rsa_pubkey_t {
    blob_t modulus;   // leading zero octets removed, at least one kept
    blob_t exponent;  // as encoded
};

struct asn_gost_pubkey_t {
    blob_t public_key_param_set;  // whole OID TLV
    blob_t digest_param_set;      // whole OID TLV
    blob_t encryption_param_set;  // whole OID TLV, or empty
    blob_t public_key;            // OCTET STRING content inside the key bits
};

struct asn_dsa_certsign_t {
    blob_t r;
    blob_t s;
};

// An AlgorithmIdentifier received in an IKEv2 AUTH payload.
struct DERKIT_API asn_ike_signalg_t {
    blob_t oid;
    blob_t params;  // every byte after the OID up to the end of the input

    // The signature algorithm, 0 when unknown or malformed.
    pki_alg_t to_pki_alg() const;
};

struct asn_algorid_t {
    blob_t oid;
};

DERKIT_API bool asn_read_pubkey(const void* der, uint32_t len, asn_pubkey_t& out);
DERKIT_API bool asn_read_rsa_pubkey(const asn_pubkey_t& key, asn_rsa_pubkey_t& out);
DERKIT_API bool asn_read_gost_pubkey(const asn_pubkey_t& key, asn_gost_pubkey_t& out);
DERKIT_API bool asn_read_dsa_certsign(const void* der, uint32_t len, asn_dsa_certsign_t& out);
DERKIT_API bool asn_read_ike_signalg(const void* der, uint32_t len, asn_ike_signalg_t& out);

// The DER AlgorithmIdentifier the system sends for a signature algorithm; empty when none.
DERKIT_API asn_const_bytes_t asn_form_ike_signalg(pki_alg_t alg);

// Replaces `digest` with the DigestInfo that wraps it; false, leaving `digest`
// unchanged, when `hash` names no hash of the hash table.
DERKIT_API bool asn_add_alg_to_digest(std::string& digest, pki_alg_t hash);
// True when `digest_info` is a DigestInfo with parameters; `out` receives the hash OID.
DERKIT_API bool asn_read_alg_from_digest(asn_algorid_t& out, const std::string& digest_info);
