/* Loads and stores of 16- and 32-bit fields (and loads of little-endian
 * 64-bit ones) at any byte address, in network (big-endian) or little-endian
 * order, as the kernel's unaligned helpers give them. Packet headers are
 * big-endian; the device channel's records and the checksum words "in memory
 * order" are little-endian on this platform. Header-only, so that user-space
 * programs that share the module's record formats use the same functions. */
#ifndef KI_KI_BYTEORDER_H
#define KI_KI_BYTEORDER_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint16_t ki_load_be16(const void* at) {
    const uint8_t* p = (const uint8_t*)at;
    return (uint16_t)(p[0] << 8 | p[1]);
}
static inline uint32_t ki_load_be32(const void* at) {
    const uint8_t* p = (const uint8_t*)at;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline void ki_store_be16(void* at, uint32_t value) {
    uint8_t* p = (uint8_t*)at;
    p[0] = (uint8_t)(value >> 8);
    p[1] = (uint8_t)value;
}
static inline void ki_store_be32(void* at, uint32_t value) {
    uint8_t* p = (uint8_t*)at;
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}

static inline uint16_t ki_load_le16(const void* at) {
    const uint8_t* p = (const uint8_t*)at;
    return (uint16_t)(p[0] | p[1] << 8);
}
static inline uint32_t ki_load_le32(const void* at) {
    const uint8_t* p = (const uint8_t*)at;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
/* The device channel's 64-bit counters and references. */
static inline uint64_t ki_load_le64(const void* at) {
    const uint8_t* p = (const uint8_t*)at;
    return (uint64_t)ki_load_le32(p) | (uint64_t)ki_load_le32(p + 4) << 32;
}
static inline void ki_store_le16(void* at, uint32_t value) {
    uint8_t* p = (uint8_t*)at;
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
}
static inline void ki_store_le32(void* at, uint32_t value) {
    uint8_t* p = (uint8_t*)at;
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
}

/* A host value as a 16-bit word holding it in network order (the way a
 * socket buffer keeps its protocol), and back. */
static inline uint16_t ki_htons(uint16_t host) {
    uint8_t b[2] = {(uint8_t)(host >> 8), (uint8_t)host};
    uint16_t word;
    memcpy(&word, b, sizeof word);
    return word;
}
static inline uint16_t ki_ntohs(uint16_t word) { return ki_load_be16(&word); }

#ifdef __cplusplus
}
#endif

#endif
