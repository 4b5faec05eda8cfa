// The key set of an IKEv2 SA (RFC 7296 2.13, 2.14, 2.17, 2.18): SKEYSEED,
// the seven SK keys, child SA key material, the AUTH MAC of shared-key
// methods and the protection of every message. Keys stay in the crypto
// provider as keyed instances; raw bytes leave it only as the copies a
// cluster node exports. Pairs are indexed 0 for what this side sends and 1
// for what the peer sends.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ike/ike_cert.h"
#include "ike/ike_crypto.h"
#include "ike/ike_sa.h"

class IkeSa;
struct IkeIPsecSa;

// Result of a failed integrity check.
constexpr int IKE2_TAMPERED = -1;
// computeSKEYSEED: a nonce shorter than half a fixed PRF key.
constexpr int IKE2_SHORT_NONCE = 1;
// createAuthSK: a method class without a shared-key MAC.
constexpr int IKE2_AUTH_UNSUPPORTED = 404;

// A raw key copy (the cluster's), wiped when it goes.
struct Ike2KeyCopy {
    std::vector<uint8_t> bytes;
    // The attribute word the cluster record carries with it: CP_ATTR_KEY for
    // the key's bytes, CP_ATTR_WRAPPED_KEY for a plug-in's wrapped key.
    uint16_t attribute = 0;
    ~Ike2KeyCopy() { wipe(); }
    void wipe();
    void assign(const uint8_t* p, size_t n);
};

class Ike2Crypto : public IkeCrypto {
public:
    Ike2Crypto();
    ~Ike2Crypto() override;
    Ike2Crypto(const Ike2Crypto&) = delete;
    Ike2Crypto& operator=(const Ike2Crypto&) = delete;

    // The chosen IKE transform words: 1 integrity, 2 cipher, 4 PRF, 5 DH group.
    int setAlgs(const uint32_t* words);
    // SKEYSEED = prf(Ni | Nr, g^ir) as a PRF instance (the caller's).
    [[nodiscard]] int computeSKEYSEED(IkeCryptoHandle dhSecret, const IkeNonces& nonces, IkeCryptoHandle& out);
    // The heir's SKEYSEED = prf(SK_d old, g^ir new | Ni | Nr), with this
    // (the rekeyed SA's) key set and PRF.
    [[nodiscard]] int computeNewSKEYSEED(IkeCryptoHandle dhSecret, const IkeNonces& nonces, IkeCryptoHandle& out);
    // The same for an heir that negotiated another PRF: its SKEYSEED keys
    // an instance of heirPrf, which then expands the heir's keys.
    [[nodiscard]] int computeNewSKEYSEED(IkeCryptoHandle dhSecret, const IkeNonces& nonces, IkeCryptoHandle& out,
                                         uint32_t heirPrf);
    // SK_d, SK_ai, SK_ar, SK_ei, SK_er and, with two parts, SK_pi and SK_pr,
    // from prf+(SKEYSEED, Ni | Nr | SPIi | SPIr). responder: the exchange
    // was started by the peer. The SA gives the SPIs and whether this node
    // exports the keys to the cluster.
    [[nodiscard]] int computeSKs(IkeCryptoHandle skeyseed, IkeSa* sa, bool responder, class Ike2CryptoAuth* parts,
                                 const IkeNonces& nonces);
    // Child SA keys from prf+(SK_d, [g^ir |] Ni | Nr); role: the exchange's
    // responder bit; multicore: the rule's choice per protocol (null: none).
    [[nodiscard]] int openIPsecCrypto(IkeIPsecSa* entries, IkeCryptoHandle dhSecret, const IkeNonces& nonces, int role,
                                      bool (*multicore)(unsigned protocol) = nullptr);
    // Protection in place of a message from its IKE header: plaintext from
    // ivOffset + IV length to icvOffset; 0, -1 (decrypt: integrity), or a
    // provider status.
    [[nodiscard]] int encrypt(const uint8_t* in, uint8_t* out, unsigned ivOffset, unsigned icvOffset);
    [[nodiscard]] int decrypt(const uint8_t* in, uint8_t* out, unsigned ivOffset, unsigned icvOffset);
    // Opens an instance for a key read from a cluster record (kind 0 SK_d,
    // 1/2 SK_a0/SK_a1, 3/4 SK_e0/SK_e1): its bytes, or a plug-in's wrapped
    // key when wrapped; the raw copy is kept.
    [[nodiscard]] int importKey(unsigned kind, const uint8_t* key, uint32_t length, bool wrapped = false);

    // Closes every instance and wipes the raw copies.
    void release() { closeAll(); }

    bool combined() const { return integrity == 0; }
    bool keyed() const { return skE[0] != nullptr && skE[1] != nullptr; }

    // The open options of child SA keys are masked by this (tests open them
    // at user level: 0x7FFFFFFF).
    uint32_t childFlagMask = 0xFFFFFFFFu;

    uint8_t icvLen = 0;
    uint8_t ivLen = 0;
    IkeCryptoHandle skD = nullptr;
    IkeCryptoHandle skA[2] = {nullptr, nullptr};
    IkeCryptoHandle skE[2] = {nullptr, nullptr};
    Ike2KeyCopy rawA[2], rawE[2], rawD;

private:
    void closeAll();
    uint64_t ivCounter_;  // explicit IVs of combined-mode ciphers: never repeat under one key
};

// prf(preshared key, "Key Pad for IKEv2") as a MAC instance, kept by an
// IKE_AUTH exchange for its other AUTH when that names the same key and prf:
// the key is read from its token once per exchange, not once per AUTH.
struct Ike2PadKey {
    Ike2PadKey() = default;
    ~Ike2PadKey() { drop(); }
    Ike2PadKey(const Ike2PadKey&) = delete;
    Ike2PadKey& operator=(const Ike2PadKey&) = delete;
    void drop();

    IkeCryptoHandle mac = nullptr;
    std::string name;  // the credential's key name
    uint32_t prf = 0;
};

// One side's AUTH part of an IKE_AUTH exchange (RFC 7296 2.15).
class Ike2CryptoAuth {
public:
    Ike2CryptoAuth() = default;
    ~Ike2CryptoAuth();
    Ike2CryptoAuth(const Ike2CryptoAuth&) = delete;
    Ike2CryptoAuth& operator=(const Ike2CryptoAuth&) = delete;

    // prf(SK_p, ID type | reserved | identity data) into macedId.
    void macId(const Ike2Crypto& keys, uint32_t idHeader, const uint8_t* identity, uint32_t length);
    // AUTH = prf(prf(key, "Key Pad for IKEv2"), first message | nonce | MACed ID);
    // method class (bits 24-28 of the code) 1: key SK_p, 2: the credential's
    // preshared key; else 404.
    [[nodiscard]] int createAuthSK(const Ike2Crypto& keys, uint8_t* out, unsigned length, unsigned methodCode);
    // Recomputes it; *verified set on a match. The status of the computation.
    [[nodiscard]] int verifyAuthSK(const Ike2Crypto& keys, const uint8_t* received, unsigned length,
                                   unsigned methodCode, bool* verified);

    IkeCryptoHandle skP = nullptr;
    CRD_HANDLE credential;
    Ike2PadKey* padKey = nullptr;       // the exchange's, shared by its two sides (null: none)
    std::vector<uint8_t> firstMessage;  // the signing side's first IKE_SA_INIT message
    const uint8_t* nonce = nullptr;     // the other side's nonce data
    uint32_t nonceLength = 0;
    std::vector<uint8_t> macedId;
};

// Closes key material of the provider (null ignored).
void ike2CloseKeymat(IkeCryptoHandle& keymat);
