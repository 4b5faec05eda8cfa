// Allocation, byte spans, case-insensitive 8-bit text and UTF-16 texts.
#include <string.h>

#include "textkit/strutil.h"

namespace {
inline unsigned char up(char c) { return chr_upper_table_ascii[static_cast<unsigned char>(c)]; }
}  // namespace

char* strnew(const char* text, int length) {
    if (text == nullptr) return nullptr;
    if (length < 0) length = 0;
    char* copy = new char[length + 1];
    memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

utf16ch_t* strnew16(const utf16ch_t* units, int count) {
    if (units == nullptr) return nullptr;
    if (count < 0) count = 0;
    utf16ch_t* copy = new utf16ch_t[count + 1];
    memcpy(copy, units, count * sizeof(utf16ch_t));
    copy[count] = 0;
    return copy;
}

char* strnew(const utf16ch_t* begin, const utf16ch_t* end) {
    if (begin == nullptr) return nullptr;
    int bytes = strlen_utf8(begin, end);
    char* text = new char[bytes + 1];
    char* last = utf16_to_utf8(begin, end, text, text + bytes);
    *last = 0;
    return text;
}

utf16ch_t* strnew16(const char* begin, const char* end) {
    if (begin == nullptr) return nullptr;
    // Every unit takes at least one byte (a malformed byte decodes to U+FFFD).
    int units = begin < end ? static_cast<int>(end - begin) : 0;
    utf16ch_t* text = new utf16ch_t[units + 1];
    utf16ch_t* out = text;
    const char* in = begin;
    while (in < end && out < text + units) in = getch_utf8(*out++, in, end);
    *out = 0;
    return text;
}

void stradd(char*& text, int textLength, const char* source, int sourceLength) {
    if (source == nullptr) return;
    if (text == nullptr) {
        text = strnew(source, sourceLength);
        return;
    }
    if (textLength < 0) textLength = 0;
    if (sourceLength < 0) sourceLength = 0;
    char* joined = new char[textLength + sourceLength + 1];
    memcpy(joined, text, textLength);
    memcpy(joined + textLength, source, sourceLength);
    joined[textLength + sourceLength] = 0;
    delete[] text;
    text = joined;
}

int strcmp0(const char* a, const char* b) {
    return strcmp(a != nullptr ? a : empty_string, b != nullptr ? b : empty_string);
}

void strzcpy(char* destination, int size, const char* source) {
    if (destination == nullptr || size <= 0) return;
    int i = 0;
    if (source != nullptr)
        for (; i < size - 1 && source[i] != 0; ++i) destination[i] = source[i];
    destination[i] = 0;
}

const char* strbchr(const char* begin, const char* position, char ch) {
    if (begin == nullptr || position == nullptr) return nullptr;
    while (position > begin) {
        --position;
        if (*position == ch) return position;
    }
    return nullptr;
}

int strcompare(const char* a, int aLength, const char* b, int bLength) {
    int common = aLength < bLength ? aLength : bLength;
    if (common > 0) {
        int r = memcmp(a, b, common);
        if (r != 0) return r;
    }
    return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

bool streq(const char* a, int aLength, const char* b, int bLength) {
    if (aLength != bLength) return false;
    return aLength <= 0 || memcmp(a, b, aLength) == 0;
}

const char* strfind(const char* span, int length, char ch) {
    if (span == nullptr || length <= 0) return nullptr;
    return static_cast<const char*>(memchr(span, ch, length));
}

const char* strfind(const char* span, int length, const char* needle, int needleLength) {
    if (span == nullptr || length <= 0 || needle == nullptr || needleLength <= 0)
        return span != nullptr && length > 0 ? span + length : span;
    if (length < needleLength) return nullptr;
    return static_cast<const char*>(memmem(span, length, needle, needleLength));
}

void strlw_ascii(char* begin, char* end) {
    for (; begin < end; ++begin) *begin = static_cast<char>(chr_lower_table_ascii[static_cast<unsigned char>(*begin)]);
}

void strup_ascii(char* begin, char* end) {
    for (; begin < end; ++begin) *begin = static_cast<char>(up(*begin));
}

bool streq_i_ascii(const char* a, int aLength, const char* b, int bLength) {
    if (aLength != bLength) return false;
    for (int i = 0; i < aLength; ++i)
        if (up(a[i]) != up(b[i])) return false;
    return true;
}

int strcmp_i_ascii(const char* aBegin, const char* aEnd, const char* bBegin, const char* bEnd) {
    for (;; ++aBegin, ++bBegin) {
        bool aDone = aBegin == nullptr || aBegin >= aEnd;
        bool bDone = bBegin == nullptr || bBegin >= bEnd;
        if (aDone || bDone) return aDone == bDone ? 0 : (aDone ? -1 : 1);
        unsigned char x = up(*aBegin), y = up(*bBegin);
        if (x != y) return x > y ? 1 : -1;
    }
}

int strcmp_i_ascii(const char* a, const char* b) {
    if (a == nullptr) a = empty_string;
    if (b == nullptr) b = empty_string;
    return strcmp_i_ascii(a, a + strlen(a), b, b + strlen(b));
}

const char* strfind_i_ascii(const char* begin, const char* end, char ch) {
    if (begin == nullptr) return nullptr;
    unsigned char wanted = up(ch);
    for (; begin < end; ++begin)
        if (up(*begin) == wanted) return begin;
    return nullptr;
}

const char* strfind_i_ascii(const char* span, int length, const char* needle, int needleLength) {
    if (span == nullptr || length <= 0 || needle == nullptr || needleLength <= 0)
        return span != nullptr && length > 0 ? span + length : span;
    if (length < needleLength) return nullptr;
    for (int i = 0; i + needleLength <= length; ++i)
        if (streq_i_ascii(span + i, needleLength, needle, needleLength)) return span + i;
    return nullptr;
}

int strlen_utf16(const utf16ch_t* text) {
    if (text == nullptr) return 0;
    int n = 0;
    while (text[n] != 0) ++n;
    return n;
}

const utf16ch_t* strchr_utf16(const utf16ch_t* text, utf16ch_t unit) {
    if (text == nullptr) return nullptr;
    for (;; ++text) {
        if (*text == unit) return text;
        if (*text == 0) return nullptr;
    }
}

void strlw_utf16(utf16ch_t* begin, utf16ch_t* end) {
    for (; begin < end; ++begin) *begin = chr_lower_table_utf16[*begin];
}

void strup_utf16(utf16ch_t* begin, utf16ch_t* end) {
    for (; begin < end; ++begin) *begin = chr_upper_table_utf16[*begin];
}
