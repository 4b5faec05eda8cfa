// Builders of IKEv2 SA payloads for the tests and the fuzz seeds: the
// last-substructure bytes, counts and lengths are filled in.
#pragma once

#include <stdint.h>

#include <vector>

namespace sa2 {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, unsigned v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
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
inline Bytes keyLen(unsigned bits) { return tv(14, bits); }

// One transform (its last-substructure byte is set by proposal()).
inline Bytes tr(unsigned type, unsigned id, const Bytes& attrs = {}) {
    Bytes b = {3, 0};
    put16(b, 8 + (unsigned)attrs.size());
    b.push_back((uint8_t)type);
    b.push_back(0);
    put16(b, id);
    b.insert(b.end(), attrs.begin(), attrs.end());
    return b;
}

inline Bytes proposal(unsigned number, unsigned protocol, const Bytes& spi, const std::vector<Bytes>& transforms) {
    Bytes b = {2, 0, 0, 0, (uint8_t)number, (uint8_t)protocol, (uint8_t)spi.size(), (uint8_t)transforms.size()};
    b.insert(b.end(), spi.begin(), spi.end());
    for (size_t i = 0; i < transforms.size(); ++i) {
        Bytes t = transforms[i];
        t[0] = i + 1 < transforms.size() ? 3 : 0;
        b.insert(b.end(), t.begin(), t.end());
    }
    b[2] = (uint8_t)(b.size() >> 8);
    b[3] = (uint8_t)b.size();
    return b;
}

// The SA payload with its generic header (next payload 0).
inline Bytes sa(const std::vector<Bytes>& proposals) {
    Bytes b = {0, 0, 0, 0};
    for (size_t i = 0; i < proposals.size(); ++i) {
        Bytes p = proposals[i];
        p[0] = i + 1 < proposals.size() ? 2 : 0;
        b.insert(b.end(), p.begin(), p.end());
    }
    b[2] = (uint8_t)(b.size() >> 8);
    b[3] = (uint8_t)b.size();
    return b;
}

const Bytes kSpi4 = {0x11, 0x22, 0x33, 0x44};

// IKE: AES-CBC-128, SHA2-256 PRF, SHA2-256-128 integrity, MODP-2048.
inline Bytes ikeProposal(unsigned number = 1) {
    return proposal(number, 1, {}, {tr(1, 12, keyLen(128)), tr(2, 5), tr(3, 12), tr(4, 14)});
}
// ESP: AES-CBC-128, SHA1-96, no ESN.
inline Bytes espProposal(unsigned number = 1) {
    return proposal(number, 3, kSpi4, {tr(1, 12, keyLen(128)), tr(3, 2), tr(5, 0)});
}

}  // namespace sa2
