#include "basekit/md5.h"

#include <cstring>

#include "basekit/hex_digest.h"

namespace {

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

const unsigned kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                             14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                             4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load32le(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void store32le(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

void HashMD5_Calc::Reset() {
    std::memset(buffer_, 0, sizeof buffer_);
    bitCount_[0] = bitCount_[1] = 0;
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
}

void HashMD5_Calc::compress(const unsigned char block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load32le(block + 4 * i);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (unsigned i = 0; i < 64; ++i) {
        uint32_t f;
        unsigned g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void HashMD5_Calc::Update(const void* data, unsigned int length) {
    if (data == nullptr || length == 0) return;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    unsigned buffered = (bitCount_[0] >> 3) & 0x3F;
    uint32_t bits = uint32_t(length) << 3;
    bitCount_[0] += bits;
    if (bitCount_[0] < bits) ++bitCount_[1];
    bitCount_[1] += uint32_t(length) >> 29;

    if (buffered != 0) {
        unsigned take = 64 - buffered;
        if (take > length) take = length;
        std::memcpy(buffer_ + buffered, in, take);
        in += take;
        length -= take;
        if (buffered + take < 64) return;
        compress(buffer_);
    }
    for (; length >= 64; in += 64, length -= 64) compress(in);
    std::memcpy(buffer_, in, length);
}

void HashMD5_Calc::FinalizeHash(HashMD5& out) {
    unsigned char lengthBytes[8];
    store32le(lengthBytes, bitCount_[0]);
    store32le(lengthBytes + 4, bitCount_[1]);
    static const unsigned char padding[64] = {0x80};
    unsigned buffered = (bitCount_[0] >> 3) & 0x3F;
    unsigned padLength = buffered < 56 ? 56 - buffered : 120 - buffered;
    Update(padding, padLength);
    Update(lengthBytes, 8);
    for (int i = 0; i < 4; ++i) store32le(out.bytes_ + 4 * i, state_[i]);
}

HashMD5::HashMD5(const void* data, unsigned int length) {
    HashMD5_Calc calc;
    calc.Update(data, length);
    calc.FinalizeHash(*this);
}

HashMD5::HashMD5(HashMD5_Calc& calc, bool inPlace) {
    if (inPlace) {
        calc.FinalizeHash(*this);
    } else {
        HashMD5_Calc copy = calc;
        copy.FinalizeHash(*this);
    }
}

void HashMD5::ToCSTR(char* out, bool upperCase) const { basekit::digestToHex(bytes_, Size, out, upperCase); }

bool HashMD5::Check(const char* text, bool upperCase) const {
    return basekit::digestMatchesHex(bytes_, Size, text, upperCase);
}

bool HashMD5::operator==(const HashMD5& other) const { return std::memcmp(bytes_, other.bytes_, Size) == 0; }
