// Values as text for log messages and command output: names of enumerated
// values, bytes as hex, times, and the packed certificate time.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>

#include "journal/log_catalogue.h"

// One row of a name table; a table ends with a row whose name is null.
// The lookups are called on a table's first row.
struct JOURNAL_API IntToString {
    uint32_t value;
    const char* name;

    const char* getString(unsigned value, const char* def) const;
    unsigned getInt(const char* name, unsigned def) const;
};

JOURNAL_API extern const IntToString I2S_LOG_LEVEL[];
JOURNAL_API extern const IntToString I2S_PKI_ALG_T[];

typedef uint32_t pki_alg_t;

// UTC date and time: bits 0-7 second, 8-15 minute, 16-23 hour, 24-31 day,
// 32-39 month from 0, 40-63 year; all ones is no time.
typedef uint64_t cert_time64_t;
constexpr cert_time64_t CERT_TIME_NONE = ~static_cast<cert_time64_t>(0);

JOURNAL_API void TO_HEX_STRING(const unsigned char* data, unsigned length, char* out, char separator);
JOURNAL_API std::string& TO_HEX_STD_STRING(const unsigned char* data, unsigned length, std::string& out,
                                           char separator);

namespace i2s {
JOURNAL_API const char* LogTimeToString(long time, char (&buffer)[32]);
}

JOURNAL_API std::string& TimeToString(long time, std::string& out);
JOURNAL_API const char* TimeToString(long time);
JOURNAL_API std::string& CertTimeToStringGMT(cert_time64_t value, std::string& out);
JOURNAL_API std::string& CertTimeToLogStringGMT(cert_time64_t value, std::string& out);
JOURNAL_API cert_time64_t CertTimeFromLogStringGMT(const std::string& text);
JOURNAL_API std::string& CertTimeToString(cert_time64_t value, std::string& out);
JOURNAL_API time_t CertTimeTo_time_t(cert_time64_t value);
