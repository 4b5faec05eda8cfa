// The GOST R 34.11-94 step function over a chosen substitution parameter set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace basekit {
namespace gost94 {

// Four byte-substitution tables built from the eight 4-bit rows K1..K8;
// table j serves byte j of a 32-bit word (K1 the least significant nibble).
struct SubstTable {
    explicit SubstTable(const uint8_t rows[8][16]);
    uint8_t sq[4][256];
};

const SubstTable& cryptoProTable();  // id-GostR3411-94-CryptoProParamSet
const SubstTable& testTable();       // id-GostR3411-94-TestParamSet, for published vectors

// H = f(H, M) on 32-byte values, least significant byte first.
void step(const SubstTable& table, uint8_t H[32], const uint8_t M[32]);

// The standard's digest of a whole message under the given parameters.
void digest(const SubstTable& table, const void* data, std::size_t length, uint8_t out[32]);

}  // namespace gost94
}  // namespace basekit
