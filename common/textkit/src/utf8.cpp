// UTF-8 of the 16-bit range: each UTF-16 unit on its own, one to three bytes.
#include <string.h>

#include "textkit/strutil.h"

namespace {

inline bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

inline int encodedLength(utf16ch_t u) { return u < 0x80 ? 1 : (u < 0x800 ? 2 : 3); }

inline utf16ch_t upper16(utf16ch_t u) { return chr_upper_table_utf16[u]; }

// What a byte sequence that is no character of the 16-bit range decodes to.
constexpr utf16ch_t kReplacement = 0xFFFD;

}  // namespace

const char* strchk_utf8(const char* text, int length) {
    if (text == nullptr || length <= 0) return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    while (p < end) {
        unsigned char lead = *p;
        int follow;
        if (lead < 0x80)
            follow = 0;
        else if ((lead & 0xE0) == 0xC0)
            follow = 1;
        else if ((lead & 0xF0) == 0xE0)
            follow = 2;
        else
            return reinterpret_cast<const char*>(p);  // continuation or 4-byte lead
        if (end - p - 1 < follow) return reinterpret_cast<const char*>(p);
        for (int i = 1; i <= follow; ++i)
            if ((p[i] & 0xC0) != 0x80) return reinterpret_cast<const char*>(p + i);
        p += follow + 1;
    }
    return nullptr;
}

int strlen_utf8(const char* begin, const char* end) {
    if (begin == nullptr) return 0;
    int n = 0;
    for (; begin < end; ++begin)
        if (!isContinuation(*begin)) ++n;
    return n;
}

int strlen_utf8(const char* text) {
    if (text == nullptr) return 0;
    return strlen_utf8(text, text + strlen(text));
}

int strlen_utf8(const utf16ch_t* begin, const utf16ch_t* end) {
    if (begin == nullptr) return 0;
    int n = 0;
    for (; begin < end; ++begin) n += encodedLength(*begin);
    return n;
}

int strlen_utf8(const utf16ch_t* text) {
    if (text == nullptr) return 0;
    return strlen_utf8(text, text + strlen_utf16(text));
}

const char* chrpass_utf8(const char* position, const char* end) {
    if (position == nullptr || position >= end) return position;
    ++position;
    while (position < end && isContinuation(*position)) ++position;
    return position;
}

const char* chrback_utf8(const char* begin, const char* position) {
    if (position == nullptr || position <= begin) return position;
    --position;
    while (position > begin && isContinuation(*position)) --position;
    return position;
}

const char* getch_utf8(utf16ch_t& unit, const char* position, const char* end) {
    if (position == nullptr) return nullptr;
    if (position >= end) {
        unit = 0xFFFF;
        return position;
    }
    const unsigned char lead = static_cast<unsigned char>(*position++);
    if (lead < 0x80) {
        unit = lead;
        return position;
    }
    // A continuation byte in lead position, or a lead of five or more bytes.
    int follow = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
    if (follow < 0) {
        unit = kReplacement;
        return position;
    }
    uint32_t value = lead & (0x3F >> follow);
    int taken = 0;
    while (taken < follow && position < end && isContinuation(*position)) {
        value = (value << 6) | (static_cast<unsigned char>(*position++) & 0x3F);
        ++taken;
    }
    // Cut short, overlong (a shorter form exists) or beyond the 16-bit range:
    // the bytes read stand for one replacement character.
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (taken < follow || value < kSmallest[follow] || value > 0xFFFF) {
        unit = kReplacement;
        return position;
    }
    unit = static_cast<utf16ch_t>(value);
    return position;
}

char* putch_utf8(utf16ch_t unit, char* out, char* end) {
    if (out == nullptr || out >= end) return out;
    const int n = encodedLength(unit);
    if (end - out < n) return out;  // a character is written whole or not at all
    if (n == 1) {
        *out++ = static_cast<char>(unit);
    } else if (n == 2) {
        *out++ = static_cast<char>(0xC0 | (unit >> 6));
        *out++ = static_cast<char>(0x80 | (unit & 0x3F));
    } else {
        *out++ = static_cast<char>(0xE0 | (unit >> 12));
        *out++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (unit & 0x3F));
    }
    return out;
}

char* utf16_to_utf8(const utf16ch_t* begin, const utf16ch_t* end, char* out, char* outEnd) {
    if (begin == nullptr || out == nullptr) return out;
    while (begin < end && out < outEnd) {
        char* next = putch_utf8(*begin, out, outEnd);
        if (next == out) break;  // the next character does not fit whole
        out = next;
        ++begin;
    }
    return out;
}

const char* utf8_to_utf16(const char* begin, const char* end, utf16ch_t* out, utf16ch_t* outEnd) {
    if (begin == nullptr || out == nullptr) return begin;
    while (begin < end && out < outEnd) begin = getch_utf8(*out++, begin, end);
    return begin;
}

namespace {
// Rewrites each character in place through a table; a character whose mapped
// form needs another number of bytes cannot be rewritten in place and stays.
void mapUtf8(char* begin, char* end, const utf16ch_t* table) {
    if (begin == nullptr) return;
    while (begin < end) {
        utf16ch_t unit;
        char* next = const_cast<char*>(getch_utf8(unit, begin, end));
        utf16ch_t mapped = table[unit];
        if (mapped != unit && encodedLength(mapped) == next - begin) putch_utf8(mapped, begin, next);
        begin = next;
    }
}
}  // namespace

void strup_utf8(char* begin, char* end) { mapUtf8(begin, end, chr_upper_table_utf16); }

void strlw_utf8(char* begin, char* end) { mapUtf8(begin, end, chr_lower_table_utf16); }

int strcmp_i_utf8(const char* aBegin, const char* aEnd, const char* bBegin, const char* bEnd) {
    if (aBegin == nullptr) aBegin = aEnd = empty_string;
    if (bBegin == nullptr) bBegin = bEnd = empty_string;
    if (aBegin >= aEnd) return bBegin >= bEnd ? 0 : -1;
    if (bBegin >= bEnd) return 1;
    const char* a = aBegin;
    const char* b = bBegin;
    while (a < aEnd && b < bEnd) {
        if (*a == *b) {
            ++a;
            ++b;
            continue;
        }
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 0x80 || y >= 0x80) {
            while (a > aBegin && isContinuation(*a)) --a;
            while (b > bBegin && isContinuation(*b)) --b;
            utf16ch_t ua, ub;
            a = getch_utf8(ua, a, aEnd);
            b = getch_utf8(ub, b, bEnd);
            ua = upper16(ua);
            ub = upper16(ub);
            if (ua != ub) return ua > ub ? 1 : -1;
        } else {
            unsigned char ux = chr_upper_table_ascii[x], uy = chr_upper_table_ascii[y];
            if (ux != uy) return ux > uy ? 1 : -1;
            ++a;
            ++b;
        }
    }
    bool aDone = a >= aEnd, bDone = b >= bEnd;
    return aDone && bDone ? 0 : (aDone ? -1 : 1);
}

const char* strfind_i_utf8(const char* begin, const char* end, const char* needleBegin, const char* needleEnd) {
    if (begin == nullptr || begin >= end || needleBegin == nullptr || needleBegin >= needleEnd)
        return begin != nullptr && begin < end ? end : begin;
    if (end - begin < needleEnd - needleBegin) return nullptr;
    utf16ch_t first;
    const char* rest = getch_utf8(first, needleBegin, needleEnd);
    first = upper16(first);
    const long restBytes = needleEnd - rest;
    const char* limit = end - restBytes;
    for (const char* p = begin; p < limit;) {
        utf16ch_t unit;
        const char* next = getch_utf8(unit, p, end);
        if (upper16(unit) == first && (restBytes == 0 || (end - next >= restBytes &&
                                                          strcmp_i_utf8(next, next + restBytes, rest, needleEnd) == 0)))
            return p;
        p = next;
    }
    return nullptr;
}
