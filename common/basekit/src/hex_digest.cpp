#include "basekit/hex_digest.h"

#include <cstring>
#include <string>

#include "hexcodec.h"

namespace basekit {

namespace {
hexcodec::Case caseOf(bool upperCase) { return upperCase ? hexcodec::Case::Upper : hexcodec::Case::Lower; }
}  // namespace

void digestToHex(const unsigned char* bytes, std::size_t count, char* out, bool upperCase) {
    hexcodec::encodeTo(bytes, count, out, caseOf(upperCase));
    out[2 * count] = '\0';
}

bool digestMatchesHex(const unsigned char* bytes, std::size_t count, const char* text, bool upperCase) {
    if (text == nullptr) return false;
    const std::string digits = hexcodec::encode(bytes, count, caseOf(upperCase));
    // strncmp stops at a shorter text's terminator, so nothing past it is read.
    return std::strncmp(text, digits.c_str(), digits.size()) == 0 && text[digits.size()] == '\0';
}

}  // namespace basekit
