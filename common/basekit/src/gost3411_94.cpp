#include "basekit/gost3411_94.h"

#include <cstring>

#include "basekit/hex_digest.h"
#include "gost3411_94_core.h"

namespace basekit {
namespace gost94 {

namespace {

const uint8_t kCryptoProRows[8][16] = {
    {10, 4, 5, 6, 8, 1, 3, 7, 13, 12, 14, 0, 9, 2, 11, 15}, {5, 15, 4, 0, 2, 13, 11, 9, 1, 7, 6, 3, 12, 14, 10, 8},
    {7, 15, 12, 14, 9, 4, 1, 0, 3, 11, 5, 2, 6, 10, 8, 13}, {4, 10, 7, 12, 0, 15, 2, 8, 14, 1, 6, 5, 13, 11, 9, 3},
    {7, 6, 4, 11, 9, 12, 2, 10, 1, 8, 0, 14, 15, 13, 3, 5}, {7, 6, 2, 4, 13, 9, 15, 0, 10, 1, 5, 11, 8, 14, 12, 3},
    {13, 14, 4, 1, 7, 0, 5, 10, 3, 12, 8, 15, 6, 2, 9, 11}, {1, 3, 10, 9, 5, 11, 4, 15, 8, 6, 7, 14, 13, 0, 2, 12},
};

const uint8_t kTestRows[8][16] = {
    {4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3}, {14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9},
    {5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11}, {7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3},
    {6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2}, {4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14},
    {13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12}, {1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12},
};

// C3 of the key generation, least significant byte first (C2 and C4 are zero).
const uint8_t kC3[32] = {0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0xff, 0x00, 0xff,
                         0x00, 0xff, 0x00, 0xff, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff, 0x00,
                         0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff};

inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint32_t roundFunction(const SubstTable& t, uint32_t x) {
    uint32_t s = uint32_t(t.sq[0][x & 0xff]) | (uint32_t(t.sq[1][(x >> 8) & 0xff]) << 8) |
                 (uint32_t(t.sq[2][(x >> 16) & 0xff]) << 16) | (uint32_t(t.sq[3][x >> 24]) << 24);
    return (s << 11) | (s >> 21);
}

// GOST 28147-89 encryption of one 8-byte block in simple substitution mode.
void encryptBlock(const SubstTable& t, const uint8_t key[32], const uint8_t in[8], uint8_t out[8]) {
    uint32_t k[8];
    for (int i = 0; i < 8; ++i) k[i] = load32(key + 4 * i);
    uint32_t n1 = load32(in), n2 = load32(in + 4);
    for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i < 8; i += 2) {
            n2 ^= roundFunction(t, n1 + k[i]);
            n1 ^= roundFunction(t, n2 + k[i + 1]);
        }
    }
    for (int i = 7; i > 0; i -= 2) {
        n2 ^= roundFunction(t, n1 + k[i]);
        n1 ^= roundFunction(t, n2 + k[i - 1]);
    }
    store32(out, n2);
    store32(out + 4, n1);
}

// A(y4|y3|y2|y1) = (y1^y2)|y4|y3|y2, on 64-bit parts, y1 least significant.
void transformA(uint8_t y[32]) {
    uint8_t t[8];
    for (int i = 0; i < 8; ++i) t[i] = y[i] ^ y[8 + i];
    std::memmove(y, y + 8, 24);
    std::memcpy(y + 24, t, 8);
}

// P: byte i + 1 + 4(k - 1) of the result is byte 8i + k of the input (1-based).
void transformP(const uint8_t in[32], uint8_t out[32]) {
    for (int i = 0; i < 4; ++i)
        for (int k = 1; k <= 8; ++k) out[i + 4 * (k - 1)] = in[8 * i + k - 1];
}

// psi: the new top 16-bit word is the XOR of words 1, 2, 3, 4, 13 and 16.
void psi(uint8_t y[32]) {
    uint8_t lo = y[0] ^ y[2] ^ y[4] ^ y[6] ^ y[24] ^ y[30];
    uint8_t hi = y[1] ^ y[3] ^ y[5] ^ y[7] ^ y[25] ^ y[31];
    std::memmove(y, y + 2, 30);
    y[30] = lo;
    y[31] = hi;
}

}  // namespace

SubstTable::SubstTable(const uint8_t rows[8][16]) {
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 256; ++k) sq[j][k] = uint8_t(rows[2 * j][k & 15] | (rows[2 * j + 1][k >> 4] << 4));
}

const SubstTable& cryptoProTable() {
    static const SubstTable table(kCryptoProRows);  // filled once, thread-safe
    return table;
}

const SubstTable& testTable() {
    static const SubstTable table(kTestRows);
    return table;
}

void step(const SubstTable& table, uint8_t H[32], const uint8_t M[32]) {
    uint8_t U[32], V[32], W[32], K[4][32];
    std::memcpy(U, H, 32);
    std::memcpy(V, M, 32);
    for (int j = 0; j < 4; ++j) {
        if (j > 0) {
            transformA(U);
            if (j == 2)
                for (int i = 0; i < 32; ++i) U[i] ^= kC3[i];
            transformA(V);
            transformA(V);
        }
        for (int i = 0; i < 32; ++i) W[i] = U[i] ^ V[i];
        transformP(W, K[j]);
    }
    uint8_t S[32];
    for (int j = 0; j < 4; ++j) encryptBlock(table, K[j], H + 8 * j, S + 8 * j);
    for (int i = 0; i < 12; ++i) psi(S);
    for (int i = 0; i < 32; ++i) S[i] ^= M[i];
    psi(S);
    for (int i = 0; i < 32; ++i) S[i] ^= H[i];
    for (int i = 0; i < 61; ++i) psi(S);
    std::memcpy(H, S, 32);
}

namespace {

void addToSum(uint8_t sigma[32], const uint8_t block[32]) {
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        carry += unsigned(sigma[i]) + block[i];
        sigma[i] = uint8_t(carry);
        carry >>= 8;
    }
}

// Feeds whole blocks, the tail padded with zeros to a block of its own.
void absorb(const SubstTable& table, uint8_t H[32], uint8_t sigma[32], const uint8_t* in, std::size_t length) {
    while (length > 0) {
        uint8_t block[32] = {0};
        std::size_t take = length < 32 ? length : 32;
        std::memcpy(block, in, take);
        addToSum(sigma, block);
        step(table, H, block);
        in += take;
        length -= take;
    }
}

void finish(const SubstTable& table, uint8_t H[32], const uint8_t sigma[32], uint32_t byteLength, uint8_t out[32]) {
    uint8_t lengthBlock[32] = {0};
    store32(lengthBlock, byteLength * 8u);
    step(table, H, lengthBlock);
    std::memcpy(out, H, 32);
    step(table, out, sigma);
}

}  // namespace

void digest(const SubstTable& table, const void* data, std::size_t length, uint8_t out[32]) {
    uint8_t H[32] = {0}, sigma[32] = {0};
    absorb(table, H, sigma, static_cast<const uint8_t*>(data), length);
    finish(table, H, sigma, uint32_t(length), out);
}

}  // namespace gost94
}  // namespace basekit

using basekit::gost94::cryptoProTable;

void HashGOST3411_Calc::Reset() {
    cryptoProTable();
    std::memset(H_, 0, sizeof H_);
    std::memset(sigma_, 0, sizeof sigma_);
    length_ = 0;
}

void HashGOST3411_Calc::Update(const void* data, unsigned int length) {
    if (data == nullptr) length = 0;
    basekit::gost94::absorb(cryptoProTable(), H_, sigma_, static_cast<const uint8_t*>(data), length);
    length_ += length;
}

void HashGOST3411_Calc::FinalizeHash(HashGOST3411& out) {
    basekit::gost94::finish(cryptoProTable(), H_, sigma_, length_, out.bytes_);
}

HashGOST3411::HashGOST3411(const void* data, unsigned int length) {
    HashGOST3411_Calc calc;
    calc.Update(data, length);
    calc.FinalizeHash(*this);
}

HashGOST3411::HashGOST3411(HashGOST3411_Calc& calc, bool inPlace) {
    if (inPlace) {
        calc.FinalizeHash(*this);
    } else {
        HashGOST3411_Calc copy = calc;
        copy.FinalizeHash(*this);
    }
}

void HashGOST3411::ToCSTR(char* out, bool upperCase) const { basekit::digestToHex(bytes_, Size, out, upperCase); }

bool HashGOST3411::Check(const char* text, bool upperCase) const {
    return basekit::digestMatchesHex(bytes_, Size, text, upperCase);
}

bool HashGOST3411::operator==(const HashGOST3411& other) const { return std::memcmp(bytes_, other.bytes_, Size) == 0; }

char* HashGOST3411::calc(const char* text, char* out) {
    std::size_t length = text ? std::strlen(text) : 0;
    HashGOST3411 value;
    if (length >= 32) {
        value = HashGOST3411(text, unsigned(length));
    } else {
        unsigned char padded[32] = {0};
        if (length) std::memcpy(padded, text, length);
        value = HashGOST3411(padded, 32);
    }
    value.ToCSTR(out, true);
    return out;
}
