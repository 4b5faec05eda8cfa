// Bodies whose compressed form has a chosen size, for the tests of results
// posted in pieces: bytes that zlib cannot shrink, lengthened one byte at a
// time until the stream is exactly that long.
#pragma once

#include <stddef.h>

#include <random>
#include <string>

#include "pmp/pmp_tools.h"

namespace pmpt {

inline std::string noise(size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = (char)gen();
    return s;
}

// A body that compresses to exactly n bytes (n 0: the empty body); empty
// when none of the lengths tried gives n.
inline std::string bodyCompressingTo(size_t n) {
    for (size_t length = n > 256 ? n - 256 : 1; n != 0 && length <= n; ++length) {
        const std::string body = noise(length);
        std::string packed;
        if (pmp_tools_compress_data(body, packed) && packed.size() == n) return body;
    }
    return "";
}

}  // namespace pmpt
