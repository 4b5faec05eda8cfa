// PKCS#8 private keys from files and tokens: PrivateKeyInfo, GOST keys and
// their PBES2-encrypted form. What reads writes back and reads the same.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pkcs8_helper.h"

namespace {

std::string bytes(const blob_t& b) {
    return b.length ? std::string(reinterpret_cast<const char*>(b.data), b.length) : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    if (size != 0) memcpy(copy.get(), data, size);
    const uint8_t* der = copy.get();
    const uint32_t len = static_cast<uint32_t>(size);

    asn_pkcs8_priv_key_info_t info;
    asn_read_pkcs8_priv_key_info(der, len, info);

    pkcs8_pki_gost_t key;
    if (asn_read_pkcs8_pki_gost(der, len, key)) {
        std::string written;
        if (!asn_write_pkcs8_pki_gost(key, written)) abort();
        pkcs8_pki_gost_t back;
        if (!asn_read_pkcs8_pki_gost(written.data(), static_cast<uint32_t>(written.size()), back)) abort();
        if (back.key_alg != key.key_alg || bytes(back.private_key) != bytes(key.private_key)) abort();
    }

    pkcs8_encrypted_pki_gost_t encrypted;
    if (asn_read_pkcs8_encrypted_pki_gost(der, len, encrypted)) {
        std::string written;
        asn_write_pkcs8_encrypted_pki_gost(encrypted, written);
        pkcs8_encrypted_pki_gost_t back;
        if (!asn_read_pkcs8_encrypted_pki_gost(written.data(), static_cast<uint32_t>(written.size()), back)) abort();
        if (bytes(back.encrypted) != bytes(encrypted.encrypted) || back.pbe.iterations != encrypted.pbe.iterations ||
            bytes(back.pbe.salt) != bytes(encrypted.pbe.salt) || bytes(back.pbe.iv) != bytes(encrypted.pbe.iv))
            abort();
    }
    return 0;
}
