// Small helpers of the kernel-link tests: little-endian record building and
// the count of this process's open descriptors.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace kt45 {

using Bytes = std::vector<uint8_t>;

struct W {
    Bytes b;
    W& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    W& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    W& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    W& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
    W& zeros(size_t n) {
        b.resize(b.size() + n);
        return *this;
    }
    W& raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    W& text(const std::string& s) { return raw(s).u8(0); }
    // A selector range: its four words in order.
    template <typename Range>
    W& range(const Range& r) {
        return u32(r.addr_from).u32(r.key_from).u32(r.addr_to).u32(r.key_to);
    }
};

}  // namespace kt45
