// Hexadecimal text of raw digest bytes, shared by the digest value classes.
#pragma once

#include <cstddef>

namespace basekit {

// Two digits per byte, byte 0 first, high nibble first, then a NUL.
void digestToHex(const unsigned char* bytes, std::size_t count, char* out, bool upperCase);

// True when text is exactly the digest's digits in the given case, with nothing after them.
bool digestMatchesHex(const unsigned char* bytes, std::size_t count, const char* text, bool upperCase);

}  // namespace basekit
