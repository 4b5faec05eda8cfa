// IPv4 packets and checksums as the tests build and check them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ki/ki_byteorder.h"
#include "kt/support.h"

namespace pt {

using Bytes = std::vector<uint8_t>;

inline uint16_t csum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1]) << 8;
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// An IPv4 packet of total bytes with a header of hlen bytes.
inline Bytes ipPacket(uint32_t total, uint8_t proto, uint32_t hlen = 20, uint16_t frag = 0, uint8_t tos = 0) {
    Bytes p(total);
    p[0] = static_cast<uint8_t>(0x40 | hlen / 4);
    p[1] = tos;
    ki_store_be16(&p[2], total);
    ki_store_be16(&p[4], 0x4242);
    ki_store_be16(&p[6], frag);
    p[8] = 64;
    p[9] = proto;
    ki_store_be32(&p[12], 0x0A000001);
    ki_store_be32(&p[16], 0x0A000002);
    for (uint32_t i = hlen; i < total; i++) p[i] = static_cast<uint8_t>(i * 7);
    ki_store_be16(&p[10], csum(p.data(), hlen));
    return p;
}

// A capture file of Ethernet frames for an independent decoder (tshark).
inline void writePcap(const std::string& path, const std::vector<Bytes>& frames) {
    std::string out;
    auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    u32(0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(1);  // Ethernet
    for (const auto& f : frames) {
        u32(0);
        u32(0);
        u32(static_cast<uint32_t>(f.size()));
        u32(static_cast<uint32_t>(f.size()));
        out.append(reinterpret_cast<const char*>(f.data()), f.size());
    }
    kt::writeFile(path, out);
}

}  // namespace pt
