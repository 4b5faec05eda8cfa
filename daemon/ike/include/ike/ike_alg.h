// The engine algorithm ids and their table: names, classes, key, IV, block
// and output lengths, combined modes and valid key lengths, and the one
// conversion from an id to the crypto provider's request. Pure lookups on
// constants, except that kernel-level cipher requests read one parameter.
//
// Id layout: bits 0-7 the key length code (bits 0-6 bytes, times 32 with
// bit 7; 0 when implied), 8-23 the provider's algorithm id, 24-28 its mode,
// 29-31 the ICV length code.
#pragma once

#include <stdint.h>

#include <string>

#include "pktcore/cp_types.h"

// Classes the engine passes with an id (`CP_TYPE_t`, with 12 for PRFs).
enum : uint32_t {
    IKE_CLASS_CIPHER = 2,
    IKE_CLASS_COMPRESSION = 6,
    IKE_CLASS_HASH = 8,
    IKE_CLASS_DH = 10,
    IKE_CLASS_PRF = 12,
    IKE_CLASS_INTEGRITY = 64,
    IKE_CLASS_COMBINED = 66,
};

inline uint32_t ikeAlgKeyCode(uint32_t id) { return id & 0xFF; }
inline uint32_t ikeAlgNoKey(uint32_t id) { return id & ~0xFFu; }
inline uint32_t ikeAlgProviderId(uint32_t id) { return id >> 8 & 0xFFFF; }
inline uint32_t ikeAlgMode(uint32_t id) { return id >> 24 & 0x1F; }

unsigned isCombined(uint32_t id);
unsigned isKeyLenValid(uint32_t id);
unsigned isKeyLenFixed(uint32_t id);
// The key length the id's code gives; 0 for a fixed key length.
uint32_t algKeyLen(uint32_t id);
uint32_t ikeCryptoKeyLen(uint32_t id);
uint32_t ikeCryptoIVLen(uint32_t id);
uint32_t ikeCryptoBlockLen(uint32_t id);
uint32_t ikeCryptoOutLen(uint32_t id);

unsigned algCipherValid(uint32_t id);
unsigned algIntegrityValid(uint32_t id);
unsigned algCompressionValid(uint32_t id);
unsigned algHashValid(uint32_t id);
unsigned algPrfValid(uint32_t id);
unsigned algDhValid(uint32_t id);

const char* algnameCipher(uint32_t id, const char* unknown);
const char* algnameIntegrity(uint32_t id, const char* unknown);
const char* algnameCompression(uint32_t id, const char* unknown);
const char* algnameHash(uint32_t id, const char* unknown);
const char* algnamePrf(uint32_t id, const char* unknown);
const char* algnameDh(uint32_t id, const char* unknown);
// The name into out: "Unknown(%08X)" when the name function has none, empty
// for id 0.
void algnameWrap(std::string& out, const char* (*name)(uint32_t, const char*), uint32_t id);

// Fills the provider request for an id of a class; flags bit 31 asks for
// the kernel-level algorithm.
void ALGID2CP_AlgInfo(CP_ALG_INFO* info, uint32_t id, uint32_t cls, uint32_t flags);

// The cipher without a name for its key: NULL, which protects nothing and
// so asks for an integrity algorithm beside it.
constexpr uint32_t IKE_ALG_NULL_CIPHER = 0x1001A00;

// How a cipher's key length goes on the wire: implied by the code, a Key
// Length attribute always, or one only when it is not the code's default.
enum : uint8_t { IKE_KEYATTR_NONE = 0, IKE_KEYATTR_REQUIRED = 1, IKE_KEYATTR_OPTIONAL = 2 };

// Which IKEv1 peers a row's IKEv1 codes are for: every peer, or only those
// that sent the MRV vendor ID or ours (private code points).
enum : uint8_t { IKE_V1_ANY_PEER = 0, IKE_V1_MRV_PEER = 1, IKE_V1_OWN_PEER = 2 };

// IKEv2 row flags: the id is private (only with our vendor ID), the
// algorithm is refused for the IKE SA itself.
enum : uint8_t { IKE_V2_PRIVATE = 0x01, IKE_V2_NOT_IKE = 0x02 };

// One row of the table: the engine's view of an algorithm and the code
// points each IKE version sends for it (0: the version has none).
struct IkeAlgRow {
    uint32_t cls;  // IKE_CLASS_ of the table (ciphers without their key code)
    uint32_t id;
    const char* name;
    uint32_t keyLen;  // integrity and PRF: fixed; ciphers: the salt after the key
    uint32_t ivLen;
    uint32_t blockLen;
    uint32_t outLen;
    bool combined;
    // Ciphers: the key length code a received code stands for before any
    // Key Length attribute (DES 8, GOST 32, Camellia's default 16), and
    // how the key length is sent (IKE_KEYATTR_).
    uint8_t wireKey;
    uint8_t keyAttr;
    // IKEv1 (RFC 2409 appendix A, RFC 2407 section 4.4): the phase-1
    // attribute value (Encryption Algorithm, Hash Algorithm, Group
    // Description); the phase-2 value (ESP transform id of a cipher,
    // Authentication Algorithm of an integrity algorithm, IPCOMP transform
    // id); the AH transform id of a hash or integrity algorithm; the
    // Authentication Algorithm sent instead to AH peers that speak MRV but
    // not ours; and which peers the codes are for (IKE_V1_).
    uint16_t v1Ike;
    uint16_t v1Ipsec;
    uint16_t v1Ah;
    uint16_t v1AhMrv;
    uint8_t v1Peers;
    // IKEv2 (RFC 7296 section 3.3.2): the transform id under the type of
    // the class (cipher Encryption, PRF, integrity, DH group), and IKE_V2_
    // flags.
    uint16_t v2Id;
    uint8_t v2Flags;
};
const IkeAlgRow* ikeAlgTable(unsigned* count);
// The row of an engine id in a class (ciphers compared without their key
// code); null when the table has none.
const IkeAlgRow* ikeAlgRow(uint32_t id, uint32_t cls);
// The engine id a received code of a row stands for: a cipher's id with
// the key code its code implies, the id itself otherwise.
inline uint32_t ikeAlgWireId(const IkeAlgRow& r) { return r.id | r.wireKey; }
