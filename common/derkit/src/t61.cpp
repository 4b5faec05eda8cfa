// T.61 to UTF-8: the repertoire table, spacing diacritics and compositions.
#include "t61.h"

#include <algorithm>

namespace {
#include "t61_tables.inc"

bool is_diacritic(uint8_t b) { return b >= 0xC1 && b <= 0xCF; }

uint32_t compose(uint8_t diacritic, uint8_t base) {
    const T61Composition* begin = kT61Compositions;
    const T61Composition* end = kT61Compositions + sizeof kT61Compositions / sizeof kT61Compositions[0];
    const T61Composition* it = std::lower_bound(
        begin, end, T61Composition{diacritic, base, 0}, [](const T61Composition& a, const T61Composition& b) {
            return a.diacritic != b.diacritic ? a.diacritic < b.diacritic : a.base < b.base;
        });
    return (it != end && it->diacritic == diacritic && it->base == base) ? it->composed : 0;
}

void put(std::string& out, uint32_t cp) {
    char buf[6];
    int n = ldap_x_wc_to_utf8(buf, cp, sizeof buf);
    if (n > 0) out.append(buf, size_t(n));
}

}  // namespace

int ldap_x_wc_to_utf8(char* out, uint32_t cp, size_t room) {
    int n;
    if (cp < 0x80)
        n = 1;
    else if (cp < 0x800)
        n = 2;
    else if (cp < 0x10000)
        n = 3;
    else if (cp < 0x200000)
        n = 4;
    else if (cp < 0x4000000)
        n = 5;
    else if (cp < 0x80000000u)
        n = 6;
    else
        return -1;
    if (out == nullptr) return n;
    if (room < size_t(n)) return 0;
    if (n == 1) {
        out[0] = char(cp);
        return 1;
    }
    static const uint8_t kLead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    for (int i = n - 1; i > 0; --i) {
        out[i] = char(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = char(kLead[n] | cp);
    return n;
}

bool ldap_t61s_to_utf8s(const uint8_t* t61, uint32_t len, std::string& out) {
    std::string text;
    for (uint32_t i = 0; i < len; ++i) {
        uint8_t b = t61[i];
        if (is_diacritic(b) && kT61ToUcs[b] >= 0) {
            bool last = i + 1 >= len;
            uint8_t next = last ? 0 : t61[i + 1];
            if (!last) ++i;  // the diacritic applies to the next byte, consumed with it
            uint32_t spacing = kT61Spacing[b - 0xC1];
            if ((next == ' ' || next == 0) && spacing != 0) {
                put(text, spacing);
            } else if (uint32_t composed = last ? 0 : compose(b, next)) {
                put(text, composed);
            } else {
                if (!last) put(text, next);
                put(text, uint32_t(kT61ToUcs[b]));
            }
            continue;
        }
        if (kT61ToUcs[b] < 0) return false;
        put(text, uint32_t(kT61ToUcs[b]));
    }
    out += text;
    return true;
}
