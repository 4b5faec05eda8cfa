#include "basekit/agstr.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {
char g_emptyText[1] = {'\0'};

unsigned lengthOf(const char* text) { return text ? unsigned(std::strlen(text)) : 0; }
}  // namespace

AGStr::AGStr() : m_length(0), m_text(nullptr) {}

AGStr::AGStr(const char* text) : m_length(0), m_text(nullptr) {
    if (text) assign(text, lengthOf(text));
}

AGStr::AGStr(char c) : m_length(1), m_text(new char[2]) {
    m_text[0] = c;
    m_text[1] = '\0';
}

AGStr::AGStr(const char* text, unsigned int count) : m_length(0), m_text(nullptr) {
    if (count == 0) return;
    m_text = new char[count + 1];
    std::memset(m_text, 0, count + 1);
    if (text) std::strncpy(m_text, text, count);
    m_length = int(count);
}

AGStr::AGStr(const AGStr& other) : m_length(0), m_text(nullptr) {
    if (other.GetLength() > 0) assign(other.m_text, unsigned(other.m_length));
}

AGStr::AGStr(int value) : m_length(0), m_text(nullptr) { AGStr::VarToString(double(value)); }
AGStr::AGStr(unsigned int value) : m_length(0), m_text(nullptr) { AGStr::VarToString(double(value)); }
AGStr::AGStr(double value) : m_length(0), m_text(nullptr) { AGStr::VarToString(value); }

AGStr::~AGStr() { delete[] m_text; }

// Copies length bytes into a fresh buffer; safe when text points into this string.
void AGStr::assign(const char* text, unsigned int length) {
    char* fresh = new char[length + 1];
    if (length) std::memcpy(fresh, text, length);
    fresh[length] = '\0';
    delete[] m_text;
    m_text = fresh;
    m_length = int(length);
}

void AGStr::clear() {
    delete[] m_text;
    m_text = nullptr;
    m_length = 0;
}

void AGStr::VarToString(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.16g", value);
    assign(text, lengthOf(text));
}

AGStr& AGStr::operator=(const char* text) {
    if (text == nullptr)
        clear();
    else
        assign(text, lengthOf(text));
    return *this;
}

AGStr& AGStr::operator=(char c) {
    assign(&c, 1);
    return *this;
}

AGStr& AGStr::operator=(int value) {
    VarToString(double(value));
    return *this;
}

AGStr& AGStr::operator=(unsigned int value) {
    VarToString(double(value));
    return *this;
}

AGStr& AGStr::operator=(double value) {
    VarToString(value);
    return *this;
}

AGStr& AGStr::operator=(const AGStr& other) {
    const char* text = other;
    assign(text, lengthOf(text));
    return *this;
}

AGStr& AGStr::operator+=(const AGStr& other) {
    unsigned extra = unsigned(other.GetLength());
    if (extra == 0) return *this;
    unsigned length = unsigned(GetLength());
    char* fresh = new char[length + extra + 1];
    if (length) std::memcpy(fresh, m_text, length);
    std::memcpy(fresh + length, other.m_text, extra);
    fresh[length + extra] = '\0';
    delete[] m_text;
    m_text = fresh;
    m_length = int(length + extra);
    return *this;
}

AGStr& AGStr::operator+=(const char* text) { return *this += AGStr(text); }
AGStr& AGStr::operator+=(char c) { return *this += AGStr(c); }
AGStr& AGStr::operator+=(double value) { return *this += AGStr(value); }
AGStr& AGStr::operator+=(int value) { return *this += AGStr(value); }
AGStr& AGStr::operator+=(unsigned int value) { return *this += AGStr(value); }

AGStr& AGStr::toStr(AGStr& target) const { return target += *this; }

AGStr AGStr::operator+(const AGStr& other) const { return AGStr(*this) += other; }
AGStr AGStr::operator+(const char* text) const { return AGStr(*this) += text; }
AGStr AGStr::operator+(char c) const { return AGStr(*this) += c; }
AGStr AGStr::operator+(unsigned int value) const { return AGStr(*this) += value; }
AGStr AGStr::operator+(int value) const { return AGStr(*this) += value; }
AGStr AGStr::operator+(double value) const { return AGStr(*this) += value; }

AGStr operator+(double value, const AGStr& s) { return AGStr(value) += s; }
AGStr operator+(const char* text, const AGStr& s) { return AGStr(text) += s; }
AGStr operator+(char c, const AGStr& s) { return AGStr(c) += s; }

int AGStr::GetLength() const { return m_text ? m_length : 0; }
AGStr::operator const char*() const { return m_text ? m_text : ""; }
AGStr::operator char*() { return GetChar(); }

char* AGStr::GetChar() {
    if (m_text) return m_text;
    g_emptyText[0] = '\0';
    return g_emptyText;
}

char AGStr::operator[](unsigned int position) const {
    if (m_text == nullptr || position > unsigned(m_length)) return '\0';
    return m_text[position];
}

char& AGStr::operator[](unsigned int position) {
    if (position >= unsigned(GetLength())) GetBufferSetLength(position + 1);
    return m_text[position];
}

char* AGStr::GetBufferSetLength(unsigned int length) {
    if (length == 0) return nullptr;
    unsigned current = unsigned(GetLength());
    if (length == current) return m_text;
    char* fresh = new char[length + 1];
    unsigned keep = current < length ? current : length;
    if (keep) std::memcpy(fresh, m_text, keep);
    std::memset(fresh + keep, ' ', length - keep);
    fresh[length] = '\0';
    delete[] m_text;
    m_text = fresh;
    m_length = int(length);
    return m_text;
}

int AGStr::SetLengthByBuffer() {
    m_length = int(lengthOf(m_text));
    return m_length;
}

AGStr AGStr::Mid(unsigned int position, unsigned int count) const {
    unsigned length = unsigned(GetLength());
    if (position >= length) return AGStr();
    if (count > length - position) count = length - position;
    AGStr out;
    if (count) out.assign(m_text + position, count);
    return out;
}

AGStr AGStr::Mid(unsigned int position) const {
    unsigned length = unsigned(GetLength());
    return position >= length ? AGStr() : Mid(position, length - position);
}

AGStr AGStr::Left(unsigned int count) const {
    if (count >= unsigned(GetLength())) return *this;
    return Mid(0, count);
}

AGStr AGStr::Right(unsigned int count) const {
    unsigned length = unsigned(GetLength());
    if (count >= length) return *this;
    return Mid(length - count, count);
}

AGStr AGStr::SpanIncluding(const char* set) const {
    if (GetLength() == 0 || set == nullptr) return AGStr();
    return Left(unsigned(std::strspn(m_text, set)));
}

AGStr AGStr::SpanExcluding(const char* set) const {
    if (GetLength() == 0) return AGStr();
    if (set == nullptr) return *this;
    return Left(unsigned(std::strcspn(m_text, set)));
}

void AGStr::MakeUpper() {
    for (int i = 0; i < GetLength(); ++i) m_text[i] = char(std::toupper(static_cast<unsigned char>(m_text[i])));
}

void AGStr::MakeLower() {
    for (int i = 0; i < GetLength(); ++i) m_text[i] = char(std::tolower(static_cast<unsigned char>(m_text[i])));
}

void AGStr::MakeReverse() {
    for (int i = 0, j = GetLength() - 1; i < j; ++i, --j) {
        char t = m_text[i];
        m_text[i] = m_text[j];
        m_text[j] = t;
    }
}

int AGStr::Find(char c) const { return Find(c, 0); }
int AGStr::Find(const char* text) const { return Find(text, 0); }

int AGStr::Find(char c, unsigned int start) const {
    for (unsigned i = start; i < unsigned(GetLength()); ++i)
        if (m_text[i] == c) return int(i);
    return -1;
}

int AGStr::Find(const char* text, unsigned int start) const {
    if (text == nullptr || start >= unsigned(GetLength())) return -1;
    const char* found = std::strstr(m_text + start, text);
    return found ? int(found - m_text) : -1;
}

int AGStr::ReverseFind(char c) const {
    for (int i = GetLength() - 1; i >= 0; --i)
        if (m_text[i] == c) return i;
    return -1;
}

int AGStr::Insert(unsigned int position, char c) {
    char text[2] = {c, '\0'};
    return Insert(position, text);
}

int AGStr::Insert(unsigned int position, const char* text) {
    unsigned extra = lengthOf(text);
    if (extra == 0) return GetLength();
    unsigned length = unsigned(GetLength());
    if (position > length) {
        GetBufferSetLength(position);
        length = position;
    }
    char* fresh = new char[length + extra + 1];
    if (position) std::memcpy(fresh, m_text, position);
    std::memcpy(fresh + position, text, extra);
    if (length > position) std::memcpy(fresh + position + extra, m_text + position, length - position);
    fresh[length + extra] = '\0';
    delete[] m_text;
    m_text = fresh;
    m_length = int(length + extra);
    return m_length;
}

int AGStr::Delete(unsigned int position, unsigned int count) {
    unsigned length = unsigned(GetLength());
    if (length == 0) return 0;
    if (count == 0 || position >= length) return int(length);
    if (count > length - position) count = length - position;
    std::memmove(m_text + position, m_text + position + count, length - position - count + 1);
    m_length = int(length - count);
    return m_length;
}

int AGStr::Remove(char c) {
    int removed = 0, kept = 0;
    for (int i = 0; i < GetLength(); ++i) {
        if (m_text[i] == c)
            ++removed;
        else
            m_text[kept++] = m_text[i];
    }
    if (m_text) {
        m_text[kept] = '\0';
        m_length = kept;
    }
    return removed;
}

int AGStr::Remove(const char* text) { return Replace(text, ""); }

int AGStr::Replace(char from, char to) {
    int replaced = 0;
    for (int i = 0; i < GetLength(); ++i) {
        if (m_text[i] == from) {
            m_text[i] = to;
            ++replaced;
        }
    }
    return replaced;
}

int AGStr::Replace(const char* from, const char* to) {
    unsigned fromLength = lengthOf(from), toLength = lengthOf(to);
    if (fromLength == 0 || GetLength() == 0) return 0;
    AGStr result;
    int replaced = 0;
    unsigned at = 0, length = unsigned(GetLength());
    while (at < length) {
        const char* found = std::strstr(m_text + at, from);
        if (found == nullptr) break;
        unsigned position = unsigned(found - m_text);
        result += AGStr(m_text + at, position - at);
        if (toLength) result += to;
        at = position + fromLength;  // go on after the replacement
        ++replaced;
    }
    if (replaced == 0) return 0;
    if (at < length) result += AGStr(m_text + at, length - at);
    assign(result, unsigned(result.GetLength()));
    return replaced;
}

int AGStr::FormatV(const char* format, va_list args) {
    if (format == nullptr) return 0;
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) {
        assign("", 0);
        return length;
    }
    char* fresh = new char[unsigned(length) + 1];
    std::vsnprintf(fresh, unsigned(length) + 1, format, args);
    delete[] m_text;
    m_text = fresh;
    m_length = length;
    return length;
}

int AGStr::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = FormatV(format, args);
    va_end(args);
    return length;
}

AGStr TWFormat(const char* format, ...) {
    AGStr out;
    va_list args;
    va_start(args, format);
    out.FormatV(format, args);
    va_end(args);
    return out;
}

bool AGStr::operator!=(const char* text) const {
    bool selfEmpty = GetLength() == 0, textEmpty = text == nullptr;
    if (selfEmpty || textEmpty) return !(selfEmpty && textEmpty);
    return std::strcmp(m_text, text) != 0;
}

bool AGStr::operator==(const char* text) const { return !(*this != text); }

int AGStr::CompareNoCase(const char* text) const {
    bool selfEmpty = GetLength() == 0, textEmpty = text == nullptr;
    if (selfEmpty && textEmpty) return 0;
    if (selfEmpty || textEmpty) return 1;
    return strcasecmp(m_text, text);
}

bool AGStr::Match(const char* pattern, const char* text) const {
    if (pattern == nullptr) pattern = "";
    if (text == nullptr) text = "";
    while (*pattern) {
        if (*pattern == '*') return Scan(pattern, text);
        if (*text == '\0') return false;
        if (*pattern != '?' && *pattern != *text) return false;
        ++pattern;
        ++text;
    }
    return *text == '\0';
}

bool AGStr::Scan(const char*& pattern, const char*& text) const {
    for (; *pattern == '*' || *pattern == '?'; ++pattern) {
        if (*pattern == '?') {
            if (*text == '\0') return false;
            ++text;
        }
    }
    if (*pattern == '\0') return true;
    for (const char* t = text; *t; ++t)
        if (*t == *pattern && Match(pattern, t)) return true;
    return false;
}

namespace {

struct NumericRange {
    char type;
    double low, high;
};

const NumericRange kRanges[] = {
    {'C', 0, 255},
    {'c', -128, 127},
    {'S', 0, 65535},
    {'s', -32767, 32767},
    {'I', 0, 4294967295.0},
    {'L', 0, 4294967295.0},
    {'i', -2147483648.0, 2147483647.0},
    {'l', -2147483648.0, 2147483647.0},
    {'f', -3.402823466e38, 3.402823466e38},
};

bool onlyBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return *p == '\0';
}

void store(void* out, char type, double value) {
    switch (type) {
        case 'C': *static_cast<unsigned char*>(out) = static_cast<unsigned char>(value); break;
        case 'c': *static_cast<signed char*>(out) = static_cast<signed char>(value); break;
        case 'S': *static_cast<unsigned short*>(out) = static_cast<unsigned short>(value); break;
        case 's': *static_cast<short*>(out) = static_cast<short>(value); break;
        case 'I':
        case 'L': *static_cast<uint32_t*>(out) = static_cast<uint32_t>(value); break;
        case 'i':
        case 'l': *static_cast<int32_t*>(out) = static_cast<int32_t>(value); break;
        case 'f': *static_cast<float*>(out) = static_cast<float>(value); break;
        case 'd': *static_cast<double*>(out) = value; break;
        default: break;
    }
}

}  // namespace

bool AGStr::NumericParse(void* out, char type) const {
    if (GetLength() == 0) return false;
    const char* p = m_text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') return false;
    if (std::strchr("CILSb", type) && *p == '-') return false;

    if (type == 'b') {
        static const char* const truths[] = {"true", "1", "TRUE"};
        static const char* const falsehoods[] = {"false", "0", "FALSE"};
        for (const char* t : truths)
            if (std::strcmp(p, t) == 0) return *static_cast<unsigned char*>(out) = 1, true;
        for (const char* f : falsehoods)
            if (std::strcmp(p, f) == 0) return *static_cast<unsigned char*>(out) = 0, true;
        return false;
    }

    char* end = nullptr;
    double value = std::strtod(p, &end);
    if (end == p) return false;
    if (value == 0 && *p != '0') return false;  // a signed zero is refused
    if ((type == 'L' || type == 'l') && (*end == 'L' || *end == 'l')) ++end;
    if ((type == 'd' || type == 'f') && (*end == 'F' || *end == 'f')) ++end;
    if (!onlyBlanks(end)) return false;
    for (const NumericRange& range : kRanges)
        if (range.type == type && !(value >= range.low && value <= range.high)) return false;
    store(out, type, value);
    return true;
}
