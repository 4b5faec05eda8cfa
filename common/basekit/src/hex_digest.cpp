#include "basekit/hex_digest.h"

namespace basekit {

void digestToHex(const unsigned char* bytes, std::size_t count, char* out, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    out[2 * count] = '\0';
}

bool digestMatchesHex(const unsigned char* bytes, std::size_t count, const char* text, bool upperCase) {
    if (text == nullptr) return false;
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        if (text[2 * i] != digits[bytes[i] >> 4]) return false;
        if (text[2 * i + 1] != digits[bytes[i] & 0x0F]) return false;
    }
    return text[2 * count] == '\0';
}

}  // namespace basekit
