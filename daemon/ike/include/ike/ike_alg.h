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

// One row of the table, for walking it (tests, the bridge's name lists).
struct IkeAlgRow {
    uint32_t cls;  // IKE_CLASS_ of the table (ciphers without their key code)
    uint32_t id;
    const char* name;
    uint32_t keyLen;  // integrity and PRF: fixed; ciphers: the salt after the key
    uint32_t ivLen;
    uint32_t blockLen;
    uint32_t outLen;
    bool combined;
};
const IkeAlgRow* ikeAlgTable(unsigned* count);
