// Case-folding comparisons (see monitor_text.h).
#include "sawatch/monitor_text.h"

#include <cctype>
#include <cstdint>

namespace MON {

namespace {

// The upper-case form of a two-byte UTF-8 Russian letter as one 16-bit value;
// 0 when the bytes are no Russian letter.
uint16_t utf8_ru_toupper_(const unsigned char* p) {
    const unsigned w = p[0] * 256u + p[1];
    if (w >= 0xD090 && w <= 0xD0AF) return static_cast<uint16_t>(w);
    if (w >= 0xD0B0 && w <= 0xD0BF) return static_cast<uint16_t>(w - 0x20);
    if (w >= 0xD180 && w <= 0xD18F) return static_cast<uint16_t>(w - 0xE0);
    if (w == 0xD081 || w == 0xD191) return 0xD095;
    return 0;
}
}  // namespace

bool c_str_compare_ignorecase(const char* text, const char* prefix) {
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(prefix);
    for (;;) {
        if (*p == 0) return true;
        if (*t == 0) return false;
        // t[1] may be the terminator: no Russian letter then, and nothing past it is read.
        const uint16_t upper = utf8_ru_toupper_(t);
        if (upper != 0) {
            if (p[1] == 0 || utf8_ru_toupper_(p) != upper) return false;
            t += 2;
            p += 2;
            continue;
        }
        if (std::toupper(*t) != std::toupper(*p)) return false;
        ++t;
        ++p;
    }
}

bool std_string_contain_ignorecase(const std::string& value, const std::string& part) {
    if (value.empty()) return part.empty();
    if (part.size() > value.size()) return false;
    const char* text = value.c_str();
    for (size_t at = 0; at + part.size() <= value.size() && text[at] != '\0'; ++at) {
        if (c_str_compare_ignorecase(text + at, part.c_str())) return true;
    }
    return false;
}

}  // namespace MON
