// Whole PKCS#12 files whose keys and protected bags use the GOST
// password-based scheme. The library builds and parses the DER; the caller's
// pbe_crypto_t computes and verifies the MAC and encrypts and decrypts.
#pragma once

#include <stdint.h>

#include <list>
#include <string>
#include <vector>

#include "asn_oidmap.h"
#include "pkcs8_helper.h"

enum : uint32_t {
    PKCS12_BAG_KEY = 0,
    PKCS12_BAG_CERT = 1,
};

// The content octets of a BMPString (two octets per character, big-endian).
typedef blob_t bmp_string_t;

struct pkcs12_bag_t {
    uint32_t type = PKCS12_BAG_KEY;
    blob_t data;                 // a key's PrivateKeyInfo DER, or a certificate's DER
    bmp_string_t friendly_name;  // empty when absent
    blob_t local_key_id;         // empty when absent
};

struct pkcs12_mac_t {
    blob_t digest_alg;  // content of the MAC's AlgorithmIdentifier, as read
    blob_t digest;
    blob_t salt;
    uint32_t iterations = 1;
};

// Bags read from plain items point into the caller's input, which must outlive
// the record; bags that came out of decryption point into `decrypted`, so a
// copy of the record still points into the original.
struct pkcs12_easy_t {
    std::vector<pkcs12_bag_t> open_bags;       // stored without encryption
    std::vector<pkcs12_bag_t> protected_bags;  // inside the encrypted item, and decrypted shrouded keys
    pkcs12_mac_t mac;
    // Every plaintext that decrypt returned while reading; bag views point into them.
    std::list<std::string> decrypted;
};

// The caller's password-based cryptography. The data for the MAC and for
// encryption, and the plaintext expected back from decryption, is always a
// complete DER OCTET STRING (tag, length, content).
class pbe_crypto_t {
public:
    virtual ~pbe_crypto_t() = default;
    virtual bool verify_mac(const pkcs12_mac_t& mac, const uint8_t* data, uint32_t len) = 0;
    // Fills digest, salt and iterations; the views must outlive the write.
    virtual bool make_mac(const uint8_t* data, uint32_t len, pkcs12_mac_t& mac) = 0;
    virtual bool decrypt(const pkcs5_pbe_gost_t& pbe, const uint8_t* data, uint32_t len, std::string& plain) = 0;
    // Fills salt, iterations and IV; the views must outlive the write.
    virtual bool encrypt(const uint8_t* data, uint32_t len, pkcs5_pbe_gost_t& pbe, std::string& cipher) = 0;
};

// Reads a DER PFX and verifies its MAC; bags are appended to the record.
DERKIT_API bool asn_read_pkcs12_easy(const void* data, uint32_t len, pbe_crypto_t& crypto, pkcs12_easy_t& p12);
// Replaces `out` with the DER PFX. Fails, leaving `out` unchanged, when the
// MAC or the encryption cannot be computed.
DERKIT_API bool asn_write_pkcs12_easy(const pkcs12_easy_t& p12, pbe_crypto_t& crypto, std::string& out);
// Reads the content of a MacData SEQUENCE (the bytes after its header).
DERKIT_API bool asn_read_pkcs12_MacData(const void* data, uint32_t len, pkcs12_mac_t& mac);
