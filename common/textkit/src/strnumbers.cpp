// Number and date conversions of texts and spans.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "hexcodec.h"
#include "textkit/strutil.h"

namespace {

// Runs the system conversion and accepts it only when it consumed the whole text.
template <class T, class F>
bool convertWhole(const char* text, T& value, F convert) {
    if (text == nullptr || *text == 0) return false;
    char* rest = nullptr;
    errno = 0;
    value = convert(text, &rest);
    return errno == 0 && rest != nullptr && *rest == 0;
}

// Optional sign then 1..19 digits within [begin, end); magnitude at most maxMagnitude.
bool spanToInteger(const char* begin, const char* end, uint64_t maxMagnitude, int64_t& out) {
    if (begin == nullptr || end - begin < 1 || end - begin > 20) return false;
    bool negative = false;
    if (*begin == '+' || *begin == '-') negative = *begin++ == '-';
    if (begin >= end) return false;
    uint64_t magnitude = 0;
    for (; begin < end; ++begin) {
        if (*begin < '0' || *begin > '9') return false;
        uint64_t digit = static_cast<uint64_t>(*begin - '0');
        if (magnitude > (maxMagnitude - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

}  // namespace

bool strtouint(const char* text, uint32_t& out) {
    unsigned long long v;
    // The host's unsigned long is 64 bits: values that a 32-bit conversion could not hold fail.
    if (!convertWhole(text, v, [](const char* t, char** r) { return strtoull(t, r, 10); }) || v > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool strtoint(const char* text, int32_t& out) {
    long long v;
    if (!convertWhole(text, v, [](const char* t, char** r) { return strtoll(t, r, 10); }) || v < INT32_MIN ||
        v > INT32_MAX)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool strtolonglong(const char* text, int64_t& out) {
    long long v;
    if (!convertWhole(text, v, [](const char* t, char** r) { return strtoll(t, r, 10); })) return false;
    out = v;
    return true;
}

bool strtoqword(const char* text, uint64_t& out) {
    unsigned long long v;
    if (!convertWhole(text, v, [](const char* t, char** r) { return strtoull(t, r, 10); })) return false;
    out = v;
    return true;
}

bool strtodouble(const char* text, double& out) {
    double v;
    if (!convertWhole(text, v, [](const char* t, char** r) { return strtod(t, r); })) return false;
    out = v;
    return true;
}

bool strtohex(const char* text, uint32_t& out) {
    if (text == nullptr || *text == 0 || *text == 'H') {
        out = 0;
        return false;
    }
    uint32_t value = 0;
    for (; *text != 0 && *text != 'H'; ++text) {
        int d = hexcodec::digitValue(*text);
        if (d < 0) return false;
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    out = value;
    return true;
}

bool strtobin(const char* text, uint32_t& out) {
    uint32_t value = 0;
    bool digits = false;
    for (; text != nullptr && *text != 0 && *text != 'B'; ++text) {
        if (*text != '0' && *text != '1') return false;
        value = (value << 1) | static_cast<uint32_t>(*text - '0');
        digits = true;
    }
    out = digits ? value : 0;
    return digits;
}

bool strtoint(const char* begin, const char* end, int32_t& out) {
    int64_t v;
    if (!spanToInteger(begin, end, INT32_MAX, v)) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool strtoint64(const char* begin, const char* end, int64_t& out) { return spanToInteger(begin, end, INT64_MAX, out); }

// The digit limit holds the same whether the run stops at the separator or at the end;
// a run whose value leaves 32 bits fails instead of wrapping.
bool strtonumber(const char*& cursor, const char* end, uint32_t& out, int digitLimit, char separator) {
    if (digitLimit < 0) return false;
    const char* p = cursor;
    if (p == nullptr || p >= end) {
        out = 0;
        return true;
    }
    if (*p == separator) return false;
    uint64_t value = 0;
    int digits = 0;
    for (; p < end && *p != separator; ++p) {
        if (*p < '0' || *p > '9') return false;
        if (++digits > digitLimit) return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX) return false;
    }
    if (p < end) ++p;  // the separator
    out = static_cast<uint32_t>(value);
    cursor = p;
    return true;
}

void str2bin(const char* hex, void* buffer, int length) {
    if (buffer == nullptr || length <= 0) return;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    memset(out, 0, length);
    if (hex == nullptr) return;
    for (int i = 0; i < length; ++i) {
        int high = hexcodec::digitValue(hex[2 * i]);
        if (high < 0) return;
        int low = hexcodec::digitValue(hex[2 * i + 1]);
        if (low < 0) return;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
}

void bin2str(const void* buffer, int length, char* out) {
    if (length > 0) hexcodec::encodeTo(buffer, static_cast<size_t>(length), out);
}

namespace {
bool formatLocal(time_t time, char* buffer, int size, const char* format) {
    if (buffer == nullptr || size <= 0) return false;
    struct tm parts;
    if (localtime_r(&time, &parts) == nullptr || strftime(buffer, size, format, &parts) == 0) {
        buffer[0] = 0;
        return false;
    }
    return true;
}
}  // namespace

bool sprintf_date(time_t time, char* buffer, int size) { return formatLocal(time, buffer, size, "%x"); }

bool sprintf_date_time(time_t time, char* buffer, int size) { return formatLocal(time, buffer, size, "%x %X"); }
