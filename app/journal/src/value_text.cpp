#include "journal/value_text.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "hexcodec.h"

namespace {

struct cert_fields_t {
    unsigned year, month, day, hour, minute, second;  // month from 0
};

bool cert_valid(cert_time64_t v) { return v != CERT_TIME_NONE && (v >> 40) >= 1900; }

cert_fields_t fields_of(cert_time64_t v) {
    return {static_cast<unsigned>(v >> 40),          static_cast<unsigned>((v >> 32) & 0xFF),
            static_cast<unsigned>((v >> 24) & 0xFF), static_cast<unsigned>((v >> 16) & 0xFF),
            static_cast<unsigned>((v >> 8) & 0xFF),  static_cast<unsigned>(v & 0xFF)};
}

struct tm broken_down(const cert_fields_t& f) {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = static_cast<int>(f.year) - 1900;
    t.tm_mon = static_cast<int>(f.month);
    t.tm_mday = static_cast<int>(f.day);
    t.tm_hour = static_cast<int>(f.hour);
    t.tm_min = static_cast<int>(f.minute);
    t.tm_sec = static_cast<int>(f.second);
    return t;
}

// The UTC fields as seconds since the epoch. Converting them as local time
// and adding back the local zone's offset from UTC now was an hour off
// whenever daylight saving time held now: the value, converted without it,
// took the standard offset.
time_t utc_seconds(const cert_fields_t& f) {
    struct tm value = broken_down(f);
    return timegm(&value);
}

std::string& append_fields(std::string& out, const char* format, const cert_fields_t& f) {
    char buffer[255];
    snprintf(buffer, sizeof buffer, format, f.day, f.month + 1, f.year, f.hour, f.minute, f.second);
    return out.append(buffer);
}

}  // namespace

const char* IntToString::getString(unsigned v, const char* def) const {
    for (const IntToString* row = this; row->name != nullptr; ++row)
        if (row->value == v) return row->name;
    return def;
}

unsigned IntToString::getInt(const char* n, unsigned def) const {
    if (n == nullptr) return def;
    for (const IntToString* row = this; row->name != nullptr; ++row)
        if (strcasecmp(row->name, n) == 0) return row->value;
    return def;
}

const IntToString I2S_LOG_LEVEL[] = {{0, "DISABLED"}, {1, "EVENTS"}, {2, "DETAILS"}, {3, "VERBOSE"}, {0, nullptr}};

const IntToString I2S_PKI_ALG_T[] = {
#define PKI_ALG_NAME(value, name) {value, name},
#include "pki_alg_names.def"
#undef PKI_ALG_NAME
    {0, nullptr},
};

void TO_HEX_STRING(const unsigned char* data, unsigned length, char* out, char separator) {
    for (unsigned i = 0; i < length; ++i) {
        if (i != 0 && separator != '\0') *out++ = separator;
        hexcodec::encodeTo(data + i, 1, out);
        out += 2;
    }
}

std::string& TO_HEX_STD_STRING(const unsigned char* data, unsigned length, std::string& out, char separator) {
    if (length == 0) return out;
    const size_t start = out.size();
    out.resize(start + (separator != '\0' ? 3 * static_cast<size_t>(length) - 1 : 2 * static_cast<size_t>(length)));
    TO_HEX_STRING(data, length, &out[start], separator);
    return out;
}

const char* i2s::LogTimeToString(long time, char (&buffer)[32]) {
    const time_t t = static_cast<time_t>(time);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr || strftime(buffer, sizeof buffer, "%Y.%m.%d %H:%M:%S", &local) == 0)
        return "0000.00.00 00:00:00";
    return buffer;
}

std::string& TimeToString(long time, std::string& out) {
    const time_t t = static_cast<time_t>(time);
    char buffer[64];
    if (ctime_r(&t, buffer) == nullptr) return out.append("Bad time");
    return out.append(buffer, strnlen(buffer, 24));
}

const char* TimeToString(long time) {
    const time_t t = static_cast<time_t>(time);
    char* text = ctime(&t);
    if (text == nullptr) return "Bad time";
    char* newline = strchr(text, '\n');
    if (newline != nullptr) *newline = '\0';
    return text;
}

std::string& CertTimeToStringGMT(cert_time64_t value, std::string& out) {
    if (!cert_valid(value)) return out.append("Error time");
    return append_fields(out, "%02u.%02u.%04u %02u:%02u:%02u GMT", fields_of(value));
}

std::string& CertTimeToLogStringGMT(cert_time64_t value, std::string& out) {
    if (!cert_valid(value)) return out = "0000.00.00 00:00:00";
    const cert_fields_t f = fields_of(value);
    char buffer[255];
    snprintf(buffer, sizeof buffer, "%04u.%02u.%02u %02u:%02u:%02u GMT", f.year, f.month + 1, f.day, f.hour, f.minute,
             f.second);
    return out = buffer;
}

cert_time64_t CertTimeFromLogStringGMT(const std::string& text) {
    unsigned year, month, day, hour, minute, second;
    if (sscanf(text.c_str(), "%u.%u.%u %u:%u:%u", &year, &month, &day, &hour, &minute, &second) != 6)
        return CERT_TIME_NONE;
    if (year < 1900 || year > 16777215 || month < 1 || day < 1) return CERT_TIME_NONE;
    return static_cast<cert_time64_t>(year) << 40 | static_cast<cert_time64_t>((month - 1) & 0xFF) << 32 |
           static_cast<cert_time64_t>(day & 0xFF) << 24 | static_cast<cert_time64_t>(hour & 0xFF) << 16 |
           static_cast<cert_time64_t>(minute & 0xFF) << 8 | static_cast<cert_time64_t>(second & 0xFF);
}

std::string& CertTimeToString(cert_time64_t value, std::string& out) {
    if (!cert_valid(value)) return out.append("Error time");
    const cert_fields_t f = fields_of(value);
    const time_t seconds = utc_seconds(f);
    if (seconds == -1) return append_fields(out, "%02u.%02u.%04u %02u:%02u:%02u GMT", f);
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr) return append_fields(out, "%02u.%02u.%04u %02u:%02u:%02u UTC", f);
    char buffer[255];
    strftime(buffer, sizeof buffer, "%d.%m.%Y %H:%M:%S", &local);
    return out.append(buffer);
}

time_t CertTimeTo_time_t(cert_time64_t value) {
    if (!cert_valid(value)) return -1;
    return utc_seconds(fields_of(value));
}
