// Byte strings of the GOST plug-ins' tests: those of the GOST engine oracle
// (std::string), viewed as bytes.
#pragma once

#include <openssl/rand.h>

#include <cstdint>
#include <string>

#include "gost_oracle.h"

namespace gptest {

using csptest::Bytes;
using csptest::Hex;
using csptest::ToHex;

inline uint8_t* B(Bytes& b) { return reinterpret_cast<uint8_t*>(&b[0]); }
inline const uint8_t* B(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

inline Bytes RandomBytes(size_t n) {
    Bytes b(n, '\0');
    RAND_bytes(B(b), int(n));
    return b;
}

}  // namespace gptest
