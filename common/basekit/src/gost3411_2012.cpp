#include "basekit/gost3411_2012.h"

#include <cstring>

#include "basekit/hex_digest.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "UInt512 words are loaded from bytes in host order");

namespace {

// The substitution pi of the standard.
constexpr uint8_t kPi[256] = {
    252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,   77,  233, 119, 240, 219, 147, 46,
    153, 186, 23,  54,  241, 187, 20,  205, 95,  193, 249, 24,  101, 90,  226, 92,  239, 33,  129, 28,  60,  66,
    139, 1,   142, 79,  5,   132, 2,   174, 227, 106, 143, 160, 6,   11,  237, 152, 127, 212, 211, 31,  235, 52,
    44,  81,  234, 200, 72,  171, 242, 42,  104, 162, 253, 58,  206, 204, 181, 112, 14,  86,  8,   12,  118, 18,
    191, 114, 19,  71,  156, 183, 93,  135, 21,  161, 150, 41,  16,  123, 154, 199, 243, 145, 120, 111, 157, 158,
    178, 177, 50,  117, 25,  61,  255, 53,  138, 126, 109, 84,  198, 128, 195, 189, 13,  87,  223, 245, 36,  169,
    62,  168, 67,  201, 215, 121, 214, 246, 124, 34,  185, 3,   224, 15,  236, 222, 122, 148, 176, 188, 220, 232,
    40,  80,  78,  51,  10,  74,  167, 151, 96,  115, 30,  0,   98,  68,  26,  184, 56,  130, 100, 159, 38,  65,
    173, 69,  70,  146, 39,  94,  85,  47,  140, 163, 165, 125, 105, 213, 149, 59,  7,   88,  179, 64,  134, 172,
    29,  247, 48,  55,  107, 228, 136, 217, 231, 137, 225, 27,  131, 73,  76,  63,  248, 254, 141, 83,  170, 144,
    202, 216, 133, 97,  32,  113, 103, 164, 45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,  89,  166,
    116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57,  75,  99,  182};

// Rows of the matrix of the linear map l; row 0 belongs to the most significant bit.
constexpr uint64_t kA[64] = {
    0x8e20faa72ba0b470ULL, 0x47107ddd9b505a38ULL, 0xad08b0e0c3282d1cULL, 0xd8045870ef14980eULL, 0x6c022c38f90a4c07ULL,
    0x3601161cf205268dULL, 0x1b8e0b0e798c13c8ULL, 0x83478b07b2468764ULL, 0xa011d380818e8f40ULL, 0x5086e740ce47c920ULL,
    0x2843fd2067adea10ULL, 0x14aff010bdd87508ULL, 0x0ad97808d06cb404ULL, 0x05e23c0468365a02ULL, 0x8c711e02341b2d01ULL,
    0x46b60f011a83988eULL, 0x90dab52a387ae76fULL, 0x486dd4151c3dfdb9ULL, 0x24b86a840e90f0d2ULL, 0x125c354207487869ULL,
    0x092e94218d243cbaULL, 0x8a174a9ec8121e5dULL, 0x4585254f64090fa0ULL, 0xaccc9ca9328a8950ULL, 0x9d4df05d5f661451ULL,
    0xc0a878a0a1330aa6ULL, 0x60543c50de970553ULL, 0x302a1e286fc58ca7ULL, 0x18150f14b9ec46ddULL, 0x0c84890ad27623e0ULL,
    0x0642ca05693b9f70ULL, 0x0321658cba93c138ULL, 0x86275df09ce8aaa8ULL, 0x439da0784e745554ULL, 0xafc0503c273aa42aULL,
    0xd960281e9d1d5215ULL, 0xe230140fc0802984ULL, 0x71180a8960409a42ULL, 0xb60c05ca30204d21ULL, 0x5b068c651810a89eULL,
    0x456c34887a3805b9ULL, 0xac361a443d1c8cd2ULL, 0x561b0d22900e4669ULL, 0x2b838811480723baULL, 0x9bcf4486248d9f5dULL,
    0xc3e9224312c8c1a0ULL, 0xeffa11af0964ee50ULL, 0xf97d86d98a327728ULL, 0xe4fa2054a80b329cULL, 0x727d102a548b194eULL,
    0x39b008152acb8227ULL, 0x9258048415eb419dULL, 0x492c024284fbaec0ULL, 0xaa16012142f35760ULL, 0x550b8e9e21f7a530ULL,
    0xa48b474f9ef5dc18ULL, 0x70a6a56e2440598eULL, 0x3853dc371220a247ULL, 0x1ca76e95091051adULL, 0x0edd37c48a08a6d8ULL,
    0x07e095624504536cULL, 0x8d70c431ac02a736ULL, 0xc83862965601dd1bULL, 0x641c314b2b8ee083ULL};

// The iteration constants C1..C12.
constexpr UInt512 C[12] = {
    {{0xdd806559f2a64507ULL, 0x05767436cc744d23ULL, 0xa2422a08a460d315ULL, 0x4b7ce09192676901ULL, 0x714eb88d7585c4fcULL,
      0x2f6a76432e45d016ULL, 0xebcb2f81c0657c1fULL, 0xb1085bda1ecadae9ULL}},
    {{0xe679047021b19bb7ULL, 0x55dda21bd7cbcd56ULL, 0x5cb561c2db0aa7caULL, 0x9ab5176b12d69958ULL, 0x61d55e0f16b50131ULL,
      0xf3feea720a232b98ULL, 0x4fe39d460f70b5d7ULL, 0x6fa3b58aa99d2f1aULL}},
    {{0x991e96f50aba0ab2ULL, 0xc2b6f443867adb31ULL, 0xc1c93a376062db09ULL, 0xd3e20fe490359eb1ULL, 0xf2ea7514b1297b7bULL,
      0x06f15e5f529c1f8bULL, 0x0a39fc286a3d8435ULL, 0xf574dcac2bce2fc7ULL}},
    {{0x220cbebc84e3d12eULL, 0x3453eaa193e837f1ULL, 0xd8b71333935203beULL, 0xa9d72c82ed03d675ULL, 0x9d721cad685e353fULL,
      0x488e857e335c3c7dULL, 0xf948e1a05d71e4ddULL, 0xef1fdfb3e81566d2ULL}},
    {{0x601758fd7c6cfe57ULL, 0x7a56a27ea9ea63f5ULL, 0xdfff00b723271a16ULL, 0xbfcd1747253af5a3ULL, 0x359e35d7800fffbdULL,
      0x7f151c1f1686104aULL, 0x9a3f410c6ca92363ULL, 0x4bea6bacad474799ULL}},
    {{0xfa68407a46647d6eULL, 0xbf71c57236904f35ULL, 0x0af21f66c2bec6b6ULL, 0xcffaa6b71c9ab7b4ULL, 0x187f9ab49af08ec6ULL,
      0x2d66c4f95142a46cULL, 0x6fa4c33b7a3039c0ULL, 0xae4faeae1d3ad3d9ULL}},
    {{0x8886564d3a14d493ULL, 0x3517454ca23c4af3ULL, 0x06476983284a0504ULL, 0x0992abc52d822c37ULL, 0xd3473e33197a93c9ULL,
      0x399ec6c7e6bf87c9ULL, 0x51ac86febf240954ULL, 0xf4c70e16eeaac5ecULL}},
    {{0xa47f0dd4bf02e71eULL, 0x36acc2355951a8d9ULL, 0x69d18d2bd1a5c42fULL, 0xf4892bcb929b0690ULL, 0x89b4443b4ddbc49aULL,
      0x4eb7f8719c36de1eULL, 0x03e7aa020c6e4141ULL, 0x9b1f5b424d93c9a7ULL}},
    {{0x7261445183235adbULL, 0x0e38dc92cb1f2a60ULL, 0x7b2b8a9aa6079c54ULL, 0x800a440bdbb2ceb1ULL, 0x3cd955b7e00d0984ULL,
      0x3a7d3a1b25894224ULL, 0x944c9ad8ec165fdeULL, 0x378f5a541631229bULL}},
    {{0x74b4c7fb98459cedULL, 0x3698fad1153bb6c3ULL, 0x7a1e6c303b7652f4ULL, 0x9fe76702af69334bULL, 0x1fffe18a1b336103ULL,
      0x8941e71cff8a78dbULL, 0x382ae548b2e4f3f3ULL, 0xabbedea680056f52ULL}},
    {{0x6bcaa4cd81f32d1bULL, 0xdea2594ac06fd85dULL, 0xefbacd1d7d476e98ULL, 0x8a1d71efea48b9caULL, 0x2001802114846679ULL,
      0xd8fa6bbbebab0761ULL, 0x3002c6cd635afe94ULL, 0x7bcd9ed0efc889fbULL}},
    {{0x48bc924af11bd720ULL, 0xfaf417d5d9b21b99ULL, 0xe71da4aa88e12852ULL, 0x5d80ef9d1891cc86ULL, 0xf82012d430219f9bULL,
      0xcda43c32bcdf1d77ULL, 0xd21380b00449b17aULL, 0x378ee767f11631baULL}},
};

// LPS folded into tables: premult[j][b] is l applied to pi(b) standing in byte j
// of a 64-bit word, so word i of LPS(x) is the XOR over j of premult[j][byte i of word j].
struct PremultTables {
    uint64_t t[8][256];
};

constexpr PremultTables makePremult() {
    PremultTables r{};
    for (int j = 0; j < 8; ++j) {
        for (int b = 0; b < 256; ++b) {
            uint64_t v = 0;
            for (int bit = 0; bit < 8; ++bit)
                if ((kPi[b] >> bit) & 1) v ^= kA[63 - (8 * j + bit)];
            r.t[j][b] = v;
        }
    }
    return r;
}

constexpr PremultTables premult = makePremult();

// out = LPS(a ^ b); out may be a or b.
inline void xlps(const UInt512& a, const UInt512& b, UInt512& out) {
    uint64_t r0 = a.w[0] ^ b.w[0], r1 = a.w[1] ^ b.w[1], r2 = a.w[2] ^ b.w[2], r3 = a.w[3] ^ b.w[3];
    uint64_t r4 = a.w[4] ^ b.w[4], r5 = a.w[5] ^ b.w[5], r6 = a.w[6] ^ b.w[6], r7 = a.w[7] ^ b.w[7];
    for (int i = 0; i < 8; ++i) {
        out.w[i] = premult.t[0][r0 & 0xff] ^ premult.t[1][r1 & 0xff] ^ premult.t[2][r2 & 0xff] ^
                   premult.t[3][r3 & 0xff] ^ premult.t[4][r4 & 0xff] ^ premult.t[5][r5 & 0xff] ^
                   premult.t[6][r6 & 0xff] ^ premult.t[7][r7 & 0xff];
        r0 >>= 8, r1 >>= 8, r2 >>= 8, r3 >>= 8, r4 >>= 8, r5 >>= 8, r6 >>= 8, r7 >>= 8;
    }
}

void add512(UInt512& a, const UInt512& b) {
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        uint64_t sum = a.w[i] + b.w[i];
        uint64_t c1 = sum < a.w[i];
        uint64_t total = sum + carry;
        carry = c1 | (total < sum);
        a.w[i] = total;
    }
}

void addSmall(UInt512& a, uint64_t value) {
    for (int i = 0; i < 8 && value; ++i) {
        a.w[i] += value;
        value = a.w[i] < value ? 1 : 0;
    }
}

// g_N(h, m) = E(LPS(h ^ N), m) ^ h ^ m.
void gNhm_conversion(UInt512& h, const UInt512& N, const UInt512& m) {
    UInt512 key, state;
    xlps(h, N, key);
    xlps(key, m, state);
    for (int i = 0; i < 11; ++i) {
        xlps(key, C[i], key);
        xlps(key, state, state);
    }
    xlps(key, C[11], key);
    for (int i = 0; i < 8; ++i) h.w[i] ^= key.w[i] ^ state.w[i] ^ m.w[i];
}

const UInt512 kZero = {{0, 0, 0, 0, 0, 0, 0, 0}};

UInt512 loadBlock(const void* data, unsigned length) {
    UInt512 v = kZero;
    if (length) std::memcpy(v.w, data, length);
    return v;
}

}  // namespace

GOST34_11_2012::GOST34_11_2012(int bits) : h_(kZero), N_(kZero), sigma_(kZero), m_(kZero), final_(false) {
    bits_ = bits == 512 ? 512 : 256;
    if (bits_ == 256) std::memset(h_.w, 0x01, sizeof h_.w);
}

void GOST34_11_2012::addPortion(const void* data, unsigned int length) {
    if (final_) return;
    if (length == 64) {
        m_ = loadBlock(data, 64);
        gNhm_conversion(h_, N_, m_);
        addSmall(N_, 512);
        add512(sigma_, m_);
        return;
    }
    if (length > 63) length = 63;
    m_ = loadBlock(data, length);
    reinterpret_cast<unsigned char*>(m_.w)[length] = 0x01;
    gNhm_conversion(h_, N_, m_);
    addSmall(N_, 8ull * length);
    add512(sigma_, m_);
    gNhm_conversion(h_, kZero, N_);
    gNhm_conversion(h_, kZero, sigma_);
    final_ = true;
}

const unsigned char* GOST34_11_2012::getHash() {
    if (!final_) addPortion(nullptr, 0);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(h_.w);
    return bits_ == 512 ? bytes : bytes + 32;
}

void Hash_Calc_GOST_34_11_2012::Update(const void* data, unsigned int length) {
    if (data == nullptr) return;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    while (length > 0) {
        if (buffered_ == 0 && length >= 64) {
            core_.addPortion(in, 64);
            in += 64;
            length -= 64;
            continue;
        }
        unsigned take = 64 - buffered_;
        if (take > length) take = length;
        std::memcpy(buffer_ + buffered_, in, take);
        buffered_ += take;
        in += take;
        length -= take;
        if (buffered_ == 64) {
            core_.addPortion(buffer_, 64);
            buffered_ = 0;
        }
    }
}

void Hash_Calc_GOST_34_11_2012::FinalizeHash(Hash_GOST_34_11_2012& out) {
    core_.addPortion(buffer_, buffered_);
    std::memcpy(out.bytes_, core_.getHash(), Hash_GOST_34_11_2012::Size);
}

Hash_GOST_34_11_2012::Hash_GOST_34_11_2012(const void* data, unsigned int length) {
    Hash_Calc_GOST_34_11_2012 calc;
    calc.Update(data, length);
    calc.FinalizeHash(*this);
}

Hash_GOST_34_11_2012::Hash_GOST_34_11_2012(Hash_Calc_GOST_34_11_2012& calc, bool inPlace) {
    if (inPlace) {
        calc.FinalizeHash(*this);
    } else {
        Hash_Calc_GOST_34_11_2012 copy = calc;
        copy.FinalizeHash(*this);
    }
}

void Hash_GOST_34_11_2012::ToCSTR(char* out, bool upperCase) const {
    basekit::digestToHex(bytes_, Size, out, upperCase);
}

bool Hash_GOST_34_11_2012::Check(const char* text, bool upperCase) const {
    return basekit::digestMatchesHex(bytes_, Size, text, upperCase);
}

bool Hash_GOST_34_11_2012::operator==(const Hash_GOST_34_11_2012& other) const {
    return std::memcmp(bytes_, other.bytes_, Size) == 0;
}

extern "C" void gost_34_11_2012(const void* data, unsigned int length, void* out, int bits) {
    GOST34_11_2012 core(bits);
    const unsigned char* in = static_cast<const unsigned char*>(data);
    for (; length >= 64; in += 64, length -= 64) core.addPortion(in, 64);
    core.addPortion(in, length);
    std::memcpy(out, core.getHash(), bits == 512 ? 64 : 32);
}
