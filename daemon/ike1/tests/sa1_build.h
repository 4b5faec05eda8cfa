// Builders of IKEv1 SA payloads for the tests and the fuzz seeds.
#pragma once

#include <stdint.h>

#include <vector>

namespace sa1 {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, unsigned v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A short (TV) attribute.
inline Bytes tv(unsigned type, unsigned value) {
    Bytes b;
    put16(b, 0x8000 | type);
    put16(b, value);
    return b;
}
// A long (TLV) attribute.
inline Bytes tlv(unsigned type, const Bytes& value) {
    Bytes b;
    put16(b, type);
    put16(b, (unsigned)value.size());
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
// A transform payload; next 3 unless it is the last (length: the real one
// unless given).
inline Bytes mkTransform(unsigned number, unsigned id, const Bytes& attrs, bool last = true, int length = -1) {
    Bytes b = {(uint8_t)(last ? 0 : 3), 0};
    put16(b, length >= 0 ? (unsigned)length : 8 + (unsigned)attrs.size());
    b.push_back((uint8_t)number);
    b.push_back((uint8_t)id);
    put16(b, 0);
    b.insert(b.end(), attrs.begin(), attrs.end());
    return b;
}
// A proposal payload; count -1: the number of transforms given is counted
// by the caller through ntrans.
inline Bytes mkProposal(unsigned number, unsigned protocol, const Bytes& spi, unsigned ntrans, const Bytes& transforms,
                        bool last = true, int length = -1) {
    Bytes b = {(uint8_t)(last ? 0 : 2), 0};
    put16(b, length >= 0 ? (unsigned)length : 8 + (unsigned)(spi.size() + transforms.size()));
    b.push_back((uint8_t)number);
    b.push_back((uint8_t)protocol);
    b.push_back((uint8_t)spi.size());
    b.push_back((uint8_t)ntrans);
    b.insert(b.end(), spi.begin(), spi.end());
    b.insert(b.end(), transforms.begin(), transforms.end());
    return b;
}
// The SA payload with its generic header (next payload 0).
inline Bytes mkSa(const Bytes& proposals, uint32_t doi = 1, uint32_t situation = 1, int length = -1) {
    Bytes b = {0, 0};
    put16(b, length >= 0 ? (unsigned)length : 12 + (unsigned)proposals.size());
    put32(b, doi);
    put32(b, situation);
    b.insert(b.end(), proposals.begin(), proposals.end());
    return b;
}
// The usual Main Mode transform: AES-128, SHA1, preshared key, MODP-1024, 8 h.
inline Bytes ikeAttrs() {
    return cat({tv(1, 7), tv(14, 128), tv(2, 2), tv(3, 1), tv(4, 2), tv(11, 1), tlv(12, {0, 0, 0x70, 0x80})});
}
inline Bytes espAttrs() { return cat({tv(1, 1), tv(2, 3600), tv(4, 1), tv(5, 2), tv(6, 128)}); }

}  // namespace sa1
