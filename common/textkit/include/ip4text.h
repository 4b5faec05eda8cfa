// The dotted text of an IPv4 address, the one formatter of the product.
// Header-only and in the text builders so that the libraries below the
// daemon use it too; the daemon's IPUtils::ip2str forwards here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace ip4text {

// Bytes that hold the longest text, "255.255.255.255", and its NUL.
enum : size_t { kSize = 16 };

// "a.b.c.d" of a host-order address (a<<24 | b<<16 | c<<8 | d) into `out`,
// which holds kSize bytes; NUL-terminated. Returns the text's length.
// Written digit by digit: the logs of every IKE exchange show several
// addresses, and a formatted print of each cost ten times as much.
inline int formatTo(uint32_t address, char* out) {
    char* p = out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned byte = (address >> shift) & 0xFFu;
        if (byte >= 100) *p++ = static_cast<char>('0' + byte / 100);
        if (byte >= 10) *p++ = static_cast<char>('0' + byte / 10 % 10);
        *p++ = static_cast<char>('0' + byte % 10);
        if (shift != 0) *p++ = '.';
    }
    *p = '\0';
    return static_cast<int>(p - out);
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
