// Names of values, hex, and the packed certificate time.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "journal/value_text.h"

namespace {

constexpr cert_time64_t pack(uint64_t y, uint64_t mon0, uint64_t d, uint64_t h, uint64_t mi, uint64_t s) {
    return y << 40 | mon0 << 32 | d << 24 | h << 16 | mi << 8 | s;
}

TEST(ValueText, NameTables) {
    EXPECT_STREQ(I2S_LOG_LEVEL[0].getString(7, "UNKNOWN"), "UNKNOWN");
    EXPECT_STREQ(I2S_LOG_LEVEL[0].getString(2, "UNKNOWN"), "DETAILS");
    EXPECT_EQ(I2S_LOG_LEVEL[0].getInt("verbose", 99), 3u);
    EXPECT_EQ(I2S_LOG_LEVEL[0].getInt("loud", 99), 99u);
    unsigned rows = 0;
    while (I2S_PKI_ALG_T[rows].name != nullptr) ++rows;
    EXPECT_EQ(rows, 62u);
    EXPECT_STREQ(I2S_PKI_ALG_T[0].getString(270 | 9 << 16 | 2 << 24, "Unknown"), "GOST R 34.11/34.10-2001 (CryptoPro)");
    EXPECT_STREQ(I2S_PKI_ALG_T[0].getString(2 << 16, "Unknown"), "SHA1");
    EXPECT_STREQ(I2S_PKI_ALG_T[0].getString(0xDEAD, "Unknown"), "Unknown");
}

TEST(ValueText, Hex) {
    const unsigned char bytes[] = {0x0A, 0xFF};
    std::string out = "x";
    EXPECT_EQ(TO_HEX_STD_STRING(bytes, 2, out, ':'), "x0A:FF");
    out.clear();
    EXPECT_EQ(TO_HEX_STD_STRING(bytes, 2, out, '\0'), "0AFF");
    EXPECT_EQ(TO_HEX_STD_STRING(bytes, 0, out, ':'), "0AFF");
    char raw[3] = {'-', '-', '-'};
    TO_HEX_STRING(bytes, 1, raw, ':');
    EXPECT_EQ(std::string(raw, 3), "0A-");
}

TEST(ValueText, CertificateTimes) {
    std::string out;
    EXPECT_EQ(CertTimeToLogStringGMT(CERT_TIME_NONE, out), "0000.00.00 00:00:00");
    out = "a ";
    EXPECT_EQ(CertTimeToStringGMT(CERT_TIME_NONE, out), "a Error time");
    EXPECT_EQ(CertTimeFromLogStringGMT("1899.12.31 23:59:59"), CERT_TIME_NONE);
    EXPECT_EQ(CertTimeFromLogStringGMT("2024.00.10 10:00:00"), CERT_TIME_NONE);
    EXPECT_EQ(CertTimeFromLogStringGMT("2024.01.10 10:00"), CERT_TIME_NONE);
    EXPECT_EQ(CertTimeFromLogStringGMT("2024.02.30 10:00:00 GMT"), pack(2024, 1, 30, 10, 0, 0));

    const cert_time64_t t = pack(2026, 11, 16, 21, 5, 9);
    EXPECT_EQ(CertTimeFromLogStringGMT(CertTimeToLogStringGMT(t, out)), t);
    EXPECT_EQ(out, "2026.12.16 21:05:09 GMT");
    out.clear();
    EXPECT_EQ(CertTimeToStringGMT(t, out), "16.12.2026 21:05:09 GMT");
}

TEST(ValueText, CertificateTimeToSecondsIgnoresTheLocalZone) {
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
    const cert_time64_t t = pack(2024, 0, 1, 0, 0, 0);
    EXPECT_EQ(CertTimeTo_time_t(t), 1704067200);
    std::string out;
    EXPECT_EQ(CertTimeToString(t, out), "01.01.2024 03:00:00");
    EXPECT_EQ(CertTimeTo_time_t(pack(1899, 0, 1, 0, 0, 0)), -1);
    char buffer[32];
    EXPECT_STREQ(i2s::LogTimeToString(1704067200, buffer), "2024.01.01 03:00:00");
    out.clear();
    EXPECT_EQ(TimeToString(1704067200, out), "Mon Jan  1 03:00:00 2024");
}

// At any date one of the two zones keeps daylight saving time, so that an
// offset taken from the present would be an hour off in one of them.
TEST(ValueText, CertificateTimeToSecondsHoldsInZonesWithDaylightSavingTime) {
    const struct {
        const char* zone;
        const char* winterLocal;  // 2024-01-01 00:00:00 UTC
        const char* summerLocal;  // 2024-07-01 00:00:00 UTC
    } zones[] = {{"Europe/Berlin", "01.01.2024 01:00:00", "01.07.2024 02:00:00"},
                 {"Australia/Sydney", "01.01.2024 11:00:00", "01.07.2024 10:00:00"}};
    for (const auto& z : zones) {
        SCOPED_TRACE(z.zone);
        setenv("TZ", z.zone, 1);
        tzset();
        const cert_time64_t winter = pack(2024, 0, 1, 0, 0, 0), summer = pack(2024, 6, 1, 0, 0, 0);
        EXPECT_EQ(CertTimeTo_time_t(winter), 1704067200);
        EXPECT_EQ(CertTimeTo_time_t(summer), 1719792000);
        std::string out;
        EXPECT_EQ(CertTimeToString(winter, out), z.winterLocal);
        out.clear();
        EXPECT_EQ(CertTimeToString(summer, out), z.summerLocal);
    }
    unsetenv("TZ");
    tzset();
}

}  // namespace
