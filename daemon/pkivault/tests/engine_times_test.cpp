// ASN.1 times to the packed certificate time.
#include <gtest/gtest.h>

#include "engine_internal.h"
#include "pkivault/cert_time.h"

namespace {

// The length of -1 makes ASN1_STRING_set measure the text with strlen. The tag is set apart from
// the text, so a row can put a well-formed time under a type that is no time at all.
cert_time64_t Parse(int type, const char* text) {
    ASN1_STRING* s = ASN1_STRING_type_new(type);
    ASN1_STRING_set(s, text, -1);
    const cert_time64_t t = certengine::ASN1_TIME_to_time_t(s);
    ASN1_STRING_free(s);
    return t;
}

// Months are packed from zero, so December is 11. The two-digit year turns at 50: "49" gives 2049
// and "50" gives 1950. Second 60 is kept as a leap second, while 61 gives CERT_TIME_NONE.
TEST(CertTimes, UtcAndGeneralizedTimes) {
    const cert_time64_t none = CERT_TIME_NONE;
    struct {
        int type;
        const char* text;
        cert_time64_t expected;
    } cases[] = {
        {V_ASN1_UTCTIME, "490101000000Z", CertTimePack(2049, 0, 1, 0, 0, 0)},
        {V_ASN1_UTCTIME, "500101000000Z", CertTimePack(1950, 0, 1, 0, 0, 0)},
        {V_ASN1_UTCTIME, "991231235960Z", CertTimePack(1999, 11, 31, 23, 59, 60)},
        {V_ASN1_UTCTIME, "4901010000Z", none},        // 11 characters: no seconds
        {V_ASN1_UTCTIME, "490101000000+0100", none},  // an offset instead of Z
        {V_ASN1_UTCTIME, "490001000000Z", none},      // month 00
        {V_ASN1_UTCTIME, "491301000000Z", none},      // month 13
        {V_ASN1_UTCTIME, "490100000000Z", none},      // day 00
        {V_ASN1_UTCTIME, "490132000000Z", none},      // day 32
        {V_ASN1_UTCTIME, "490101240000Z", none},      // hour 24
        {V_ASN1_UTCTIME, "490101006000Z", none},      // minute 60
        {V_ASN1_UTCTIME, "490101000061Z", none},      // second 61
        {V_ASN1_UTCTIME, "4x0101000000Z", none},
        {V_ASN1_GENERALIZEDTIME, "20240229120000Z", CertTimePack(2024, 1, 29, 12, 0, 0)},
        {V_ASN1_GENERALIZEDTIME, "20240229120000.5Z", none},  // fractional seconds
        {V_ASN1_GENERALIZEDTIME, "2024022912000Z", none},     // 14 characters
        {V_ASN1_OCTET_STRING, "20240229120000Z", none},       // not a time
    };
    for (const auto& c : cases) EXPECT_EQ(Parse(c.type, c.text), c.expected) << c.text;
}

// The year sits above bit 40, the month in bits 32 to 39 and the day in bits 24 to 31. The larger
// unit is always higher, so a plain integer comparison orders two moments.
TEST(CertTimes, PackedFieldsOrderAsMoments) {
    const cert_time64_t t = CertTimePack(2024, 1, 29, 12, 0, 0);
    EXPECT_EQ(t >> 40, 2024u);
    EXPECT_EQ((t >> 32) & 0xFF, 1u);
    EXPECT_EQ((t >> 24) & 0xFF, 29u);
    EXPECT_LT(CertTimePack(2023, 11, 31, 23, 59, 59), t);
    EXPECT_LT(t, CertTimePack(2024, 1, 29, 12, 0, 1));
    // Year 1 << 24 is the first that does not fit in the 24 bits above bit 40. It has to give
    // CERT_TIME_NONE, not a value whose year has been shifted out.
    EXPECT_EQ(CertTimePack(1u << 24, 0, 1, 0, 0, 0), CERT_TIME_NONE);
    EXPECT_EQ(CertTimeFromTime(0), CertTimePack(1970, 0, 1, 0, 0, 0));
}

}  // namespace
