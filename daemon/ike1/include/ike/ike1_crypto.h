// The IKEv1 key schedule and message protection (RFC 2409): the SKEYID
// family of an IKE SA, the expansion of SKEYID_e to the cipher's key, the
// phase-1 and phase-2 IVs, CBC protection of ISAKMP messages along the IV
// chain, HASH_I and HASH_R, HASH(1), (2), (3) and the Quick Mode KEYMAT.
// Every primitive runs in the crypto provider; key values leave it only as
// the cluster copies. Statuses are the provider's, unchanged; nothing here
// logs.
#pragma once

#include <stdint.h>

#include "ike/ike1_neighbours.h"
#include "ike/ike_cert.h"
#include "ike/ike_crypto.h"
#include "ike/ike_sa.h"
#include "ike/ike_types.h"

// What the key schedule needs of the phase-1 exchange: the cookies by role,
// the authentication class of the chosen transform (condition byte 1) and
// whether the raw key values are exported for the cluster.
struct Ike1KeyContext {
    uint8_t ownSpi[8] = {0};
    uint8_t peerSpi[8] = {0};
    bool responder = false;
    uint8_t authClass = 0;  // 2 preshared key, 3 signature
    bool exportKeys = false;
};

class Ike1CryptoAuth;
class Ike1CryptoProtect;

// The key set of one IKEv1 SA. Of the base's algorithm words it uses
// cipher, integrity (the hash of the transform), prf, dhGroup and blockLen.
class Ike1Crypto : public IkeCrypto {
public:
    Ike1Crypto() = default;
    ~Ike1Crypto() override;
    Ike1Crypto(const Ike1Crypto&) = delete;
    Ike1Crypto& operator=(const Ike1Crypto&) = delete;

    // cipher word 2, hash word 1, prf word 4 or the hash's HMAC, group word
    // 5; returns the hash length.
    unsigned setAlgs(unsigned int* words);
    // SKEYID by the authentication class, SKEYID_d, SKEYID_a (as the MAC of
    // the phase-2 hashes), the cipher keyed from SKEYID_e. 0, -1 (cipher
    // without a block length), 404 (class without key derivation) or the
    // provider's status. On success the state's skeyid holds SKEYID.
    [[nodiscard]] int computeSKEYIDs(const Ike1KeyContext& x, Ike1CryptoAuth& auth, void* secret,
                                     const IkeNonces& nonces);
    // Key material of length bytes from SKEYID_e (instance s, closed and
    // emptied in every case): SKEYID_e itself when the PRF is long enough,
    // else K1 | K2 | ... with K1 = prf(SKEYID_e, 0), Kn+1 = prf(SKEYID_e, Kn).
    [[nodiscard]] int expandIkeKeymat(unsigned int length, void*& s, void*& keymat);
    // The same expansion from an instance already keyed with SKEYID_e (a
    // value restored from the cluster); s is closed.
    [[nodiscard]] int expandKeyedKeymat(unsigned int length, void*& s, void*& keymat);
    // The keys of every used slot of the record, outbound (peer's SPI) then
    // inbound (own SPI); on failure no instance of the record stays open.
    [[nodiscard]] int openIPsecCrypto(IkeIPsecSa* sa, void* secret, const IkeNonces& nonces, const IPSEC_RULE_ID& rule);
    // The KEYMAT of one protocol slot and SPI (RFC 2409 5.5) of at least
    // length bytes, appended block by block to keymat (created when null).
    [[nodiscard]] int ipsecKeymat(uint8_t protocol, uint32_t spi, void* secret, const IkeNonces& nonces,
                                  uint32_t length, void*& keymat);
    // HASH(1) (mode 1: M-ID | data), HASH(3) (mode 3: 0 | M-ID | Ni_b | Nr_b)
    // or HASH(2) (other modes: M-ID | Ni_b | data) into hashLen bytes.
    [[nodiscard]] int computePh2Hash(unsigned short mode, unsigned int mid, IkeNonces* nonces, unsigned char* data,
                                     unsigned int length, unsigned char* out);
    // Phase 1 ended: its last cipher block becomes the base of the phase-2 IVs.
    void saveLastBlock(const Ike1CryptoProtect& protect);

    uint8_t hashLen = 0;
    IkeData<16u> phase1Block;
    IkeCryptoHandle skeyidD = nullptr;
    IkeCryptoHandle skeyidA = nullptr;
    IkeCryptoHandle cipherKey = nullptr;
    IkeData<32u> exported[3];  // SKEYID_d, _a, _e for the cluster copy
    // What the policy's rating of the chosen ISAKMP transform returned: its
    // selector for the later Quick Modes of the SA.
    uint32_t policyRef = 0;
    // Masks the open flags of the IPsec instances; the tests clear the
    // kernel-level bit (0x80000000) to get user-level ones.
    uint32_t childFlagMask = 0xFFFFFFFFu;
};

// The cipher state of one exchange: the IV for the next message and the
// last cipher block of the last message encrypted or decrypted.
class Ike1CryptoProtect {
public:
    // Phase 1: IV = hash(g^xi | g^xr) cut to the block; lastBlock the same.
    // -1 when the block is longer than the hash.
    [[nodiscard]] int initIV(Ike1Crypto& crypto, const IkeDataPtr* ke);
    // Phase 2: IV = hash(base block | M-ID) cut to the block (mid as on the
    // wire: network order).
    [[nodiscard]] int initIV(Ike1Crypto& crypto, unsigned int mid, const IkeData<16u>& base);
    // In place; the last cipher block becomes the next IV. 1 for no data.
    [[nodiscard]] int encrypt(unsigned char* data, unsigned int length);
    // Keeps the last cipher block aside; the IV moves only once the message
    // is authenticated (acceptLastBlock). 1 for no data or a partial block.
    [[nodiscard]] int decrypt(unsigned char* in, unsigned char* out, unsigned int length);
    // The received message verified: the chain continues from its last block.
    void acceptLastBlock() { iv = lastBlock; }

    Ike1Crypto* crypto = nullptr;
    IkeData<16u> iv;
    IkeData<16u> lastBlock;
};

// The phase-1 authentication state of a Main or Aggressive Mode exchange.
class Ike1CryptoAuth {
public:
    Ike1CryptoAuth() = default;
    ~Ike1CryptoAuth();
    Ike1CryptoAuth(const Ike1CryptoAuth&) = delete;
    Ike1CryptoAuth& operator=(const Ike1CryptoAuth&) = delete;

    // The PRF of HASH_I and HASH_R: the key set's, fixed by the signature
    // algorithm for DSA and GOST signatures.
    void setAlgs(unsigned int* words, Ike1Crypto& crypto);
    // HASH_I (side 0) or HASH_R (side 1) into outLen bytes. idHeader holds
    // the ID payload's type, protocol and port bytes as they stand.
    [[nodiscard]] int computePh1Hash(const Ike1KeyContext& x, int side, const IkeDataPtr* ke, const IkeDataPtr& saBody,
                                     uint32_t idHeader, const IkeIdPtr& id, unsigned char* out);
    [[nodiscard]] int computePh1Hash(const Ike1KeyContext& x, int side, const IkeDataPtr* ke, const IkeDataPtr& saBody,
                                     uint32_t idHeader, const IkeIdPtr& id, IkeData<32u>& out);

    uint32_t prf = 0;
    uint8_t outLen = 0;
    IkeCryptoHandle skeyid = nullptr;
    CRD_HANDLE own;  // for a preshared key: the key's reference
    CRD_HANDLE peer;
};

// Engine authentication methods and credential types as the policy passes them.
typedef uint32_t IkeAuthMethod;
typedef uint32_t IkeCredentialType;
// The hash a signature credential fixes (method class 3): SHA-1 for DSA,
// the GOST hashes for GOST keys; 0 otherwise.
uint32_t IkeGetAssociatedHash(IkeAuthMethod method, IkeCredentialType type);
