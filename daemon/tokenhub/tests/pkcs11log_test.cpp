#include "pkcs11log.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include "tokenhub.h"

namespace {

TEST(ResCodeToStr, NamesStandardCodesOnly) {
    struct {
        unsigned long code;
        const char* name;
    } cases[] = {
        {0x0, "CKR_OK"},
        {0x5, "CKR_GENERAL_ERROR"},
        {0xB8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
        {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {0x1B1, "CKR_NEXT_OTP"},
        {0x200, "CKR_FUNCTION_REJECTED"},
        {0x4, "UNKNOWN"},
        {0x201, "UNKNOWN"},
        {CKR_VENDOR_DEFINED, "UNKNOWN"},
        {CKR_VENDOR_DEFINED + 1, "UNKNOWN"},
    };
    for (const auto& c : cases) EXPECT_STREQ(PKCS11::Logger::ResCodeToStr(c.code), c.name) << c.code;
    unsigned named = 0;
    for (unsigned long code = 0; code <= 0x200; ++code) {
        if (strcmp(PKCS11::Logger::ResCodeToStr(code), "UNKNOWN") != 0) ++named;
    }
    EXPECT_EQ(named, 87u);
}

TEST(DefaultLogger, NullRestoresTheSilentLogger) {
    PKCS11::Logger* silent = PKCS11::Manager::GetDefaultLogger();
    ASSERT_NE(silent, nullptr);
    PKCS11::DefaultLogger other;
    EXPECT_EQ(PKCS11::Manager::SetDefaultLogger(&other), &other);
    EXPECT_EQ(PKCS11::Manager::GetDefaultLogger(), &other);
    EXPECT_EQ(PKCS11::Manager::SetDefaultLogger(nullptr), silent);
    silent->LogError("x", 1);
    silent->LogInfo(0, "nothing happens");
}

}  // namespace
