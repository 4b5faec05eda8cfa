// The one hex text codec of the product (header-only, part of the text builders).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hexcodec {

enum class Case { Upper, Lower };

// Writes 2*len hex digits of `data` to `out` (no terminator); `out` must hold them.
inline void encodeTo(const void* data, size_t len, char* out, Case c = Case::Upper) {
    const char* digits = c == Case::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0x0F];
    }
}

// The hex text of `len` bytes at `data`.
inline std::string encode(const void* data, size_t len, Case c = Case::Upper) {
    std::string s(2 * len, '\0');
    encodeTo(data, len, s.data(), c);
    return s;
}

inline std::string encode(std::string_view bytes, Case c = Case::Upper) {
    return encode(bytes.data(), bytes.size(), c);
}

// Value of one hex digit (either case), or -1.
inline int digitValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// Decodes an even number of hex digits (either case, nothing else) into `out`.
// Returns false, leaving `out` unchanged, on an odd length or any other character.
inline bool decode(std::string_view text, std::vector<uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        int hi = digitValue(text[2 * i]);
        int lo = digitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    out.swap(bytes);
    return true;
}

// As decode(), into a byte string.
inline bool decode(std::string_view text, std::string& out) {
    std::vector<uint8_t> bytes;
    if (!decode(text, bytes)) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
}

}  // namespace hexcodec
