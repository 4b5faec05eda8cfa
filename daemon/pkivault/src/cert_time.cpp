#include "pkivault/cert_time.h"

cert_time64_t CertTimePack(unsigned year, unsigned month0, unsigned day, unsigned hour, unsigned minute,
                           unsigned second) {
    if (year > 0xFFFFFF) return CERT_TIME_NONE;
    return cert_time64_t(year) << 40 | cert_time64_t(month0) << 32 | cert_time64_t(day) << 24 |
           cert_time64_t(hour) << 16 | cert_time64_t(minute) << 8 | cert_time64_t(second);
}

cert_time64_t CertTimeFromTime(time_t t) {
    struct tm fields;
    if (gmtime_r(&t, &fields) == nullptr || fields.tm_year < -1900) return CERT_TIME_NONE;
    return CertTimePack(unsigned(fields.tm_year + 1900), unsigned(fields.tm_mon), unsigned(fields.tm_mday),
                        unsigned(fields.tm_hour), unsigned(fields.tm_min), unsigned(fields.tm_sec));
}

cert_time64_t CertTimeNow() { return CertTimeFromTime(time(nullptr)); }
