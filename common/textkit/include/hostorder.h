// Host-order fields of kernel records (netlink messages and their
// attributes) read and written at any offset, aligned or not (header-only,
// part of the text builders).
#pragma once

#include <cstdint>
#include <cstring>

namespace hostorder {

inline uint16_t load16(const unsigned char* at) {
    uint16_t v;
    std::memcpy(&v, at, 2);
    return v;
}
inline uint32_t load32(const unsigned char* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}
inline void store16(unsigned char* at, uint16_t v) { std::memcpy(at, &v, 2); }
inline void store32(unsigned char* at, uint32_t v) { std::memcpy(at, &v, 4); }

}  // namespace hostorder
