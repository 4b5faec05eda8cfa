// The dotted text of an IPv4 address, the one formatter of the product.
// Header-only and in the text builders so that the libraries below the
// daemon use it too; the daemon's IPUtils::ip2str forwards here.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace ip4text {

// Bytes that hold the longest text, "255.255.255.255", and its NUL.
enum : size_t { kSize = 16 };

// "a.b.c.d" of a host-order address (a<<24 | b<<16 | c<<8 | d) into `out`,
// which holds kSize bytes; NUL-terminated. Returns the text's length.
inline int formatTo(uint32_t address, char* out) {
    return snprintf(out, kSize, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                    address & 0xFF);
}

// The host-order address of four bytes in wire order.
inline uint32_t fromBytes(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// As formatTo(), as a string.
inline std::string format(uint32_t address) {
    char text[kSize];
    return std::string(text, static_cast<size_t>(formatTo(address, text)));
}

}  // namespace ip4text
