// PKCS#12 files whose private keys are encrypted with the GOST
// password-based scheme (1.2.840.113549.1.12.1.80): the certificates are
// read, each key stays encrypted, and the key-encryption key is derived from
// the password with a GOST R 34.11-94 digest computed on a token. The token
// decrypts the key when the certificate is imported.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "pkivault/cert_records.h"

// What survives of one encrypted key for the later import.
struct PKCS12_PBE_key_iv_t {
    uint32_t alg = 0;      // scheme tag, 0x2090003
    std::string enc_data;  // the encrypted PrivateKeyInfo
    std::string key;       // 32-byte key-encryption key
    std::string iv;        // the first 8 bytes of the salt
};

// A certificate (null when the file has none with the key's localKeyID)
// with its encrypted key; both owned by the holder.
struct PBEPrivKeyHandle {
    void* cert = nullptr;
    PKCS12_PBE_key_iv_t* pbe_key = nullptr;
};

enum : uint32_t { PKCS12_PBE_GOST_SCHEME = 0x2090003 };

// 0 read, 1 not a PKCS#12 or its contents do not parse (a shrouded key
// under another scheme included), 2 the MAC does not verify with the
// password. With `handles` null no token is touched and every certificate
// goes to `certs`. Everything appended belongs to the caller.
[[nodiscard]] PKIVAULT_API int CertEngine_ReadP12CertData_XXX(const std::string& data, const char* password,
                                                              std::vector<PBEPrivKeyHandle>* handles,
                                                              std::vector<void*>& certs);
// Frees the record (its byte strings wiped); null is ignored.
PKIVAULT_API void CertEngine_ClosePrivKeyHandlePBE(PKCS12_PBE_key_iv_t* key);
