// GOST private keys as PKCS#8: PrivateKeyInfo, and EncryptedPrivateKeyInfo
// under PBES2 (PBKDF2 with HMAC GOST R 34.11-94, GOST 28147-89). No
// cryptography here: salt, IV, count and ciphertext are carried as they are.
#pragma once

#include <stdint.h>

#include <string>

#include "asn_oidmap.h"

struct pkcs5_pbe_gost_t {
    blob_t salt;
    uint32_t iterations = 0;
    blob_t iv;
};

struct pkcs8_encrypted_pki_gost_t {
    pkcs5_pbe_gost_t pbe;
    blob_t encrypted;  // content of the encryptedData OCTET STRING
};

enum : uint32_t {
    PKCS8_GOST_2001 = 0,
    PKCS8_GOST_2012_256 = 1,
    PKCS8_GOST_2012_512 = 2,
};

struct pkcs8_pki_gost_t {
    uint32_t key_alg = PKCS8_GOST_2001;
    blob_t private_key;  // the key octets
};

struct asn_pkcs8_priv_key_info_t {
    blob_t alg_oid;      // content octets
    blob_t private_key;  // content of the privateKey OCTET STRING, still encoded
};

// Replaces `out` with the complete PBES2 AlgorithmIdentifier.
DERKIT_API void asn_write_pkcs5_pbe_gost(const pkcs5_pbe_gost_t& pbe, std::string& out);
// Reads the content of a PBES2 AlgorithmIdentifier (the bytes inside its SEQUENCE).
DERKIT_API bool asn_read_pkcs5_pbe_gost(const void* data, uint32_t len, pkcs5_pbe_gost_t& pbe);

DERKIT_API void asn_write_pkcs8_encrypted_pki_gost(const pkcs8_encrypted_pki_gost_t& key, std::string& out);
DERKIT_API bool asn_read_pkcs8_encrypted_pki_gost(const void* data, uint32_t len, pkcs8_encrypted_pki_gost_t& key);

// False (output unchanged) for a key algorithm other than 0, 1 or 2.
DERKIT_API bool asn_write_pkcs8_pki_gost(const pkcs8_pki_gost_t& key, std::string& out);
DERKIT_API bool asn_read_pkcs8_pki_gost(const void* data, uint32_t len, pkcs8_pki_gost_t& key);

// Any PrivateKeyInfo.
DERKIT_API bool asn_read_pkcs8_priv_key_info(const void* data, uint32_t len, asn_pkcs8_priv_key_info_t& info);
