#include "prodinfo.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <string>

TEST(Identity, BuildTexts) {
    struct Case {
        const char* (*function)(void);
        const char* expected;
    };
    const Case cases[] = {
        {productVendor, "kormine"}, {productVersion, "6.4"}, {productBuild, "21371"},
        {productTarget, "BRIM"},    {productOs, "LINUX"},    {productCpu, "x86"},
        {productSpecs, "BRIM 6.4.21371 LINUX/x86"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.function(), c.expected);
    EXPECT_STREQ(PRODUCT_OS, productOs());
    EXPECT_STREQ(PRODUCT_CPU, productCpu());
    EXPECT_STREQ(PRODUCT_TARGET, productTarget());
    EXPECT_STREQ(PRODUCT_BUILD, productBuild());
    EXPECT_EQ(PRODUCT_BUILD_DATE, productBuildDate());
    EXPECT_NE(std::string(vendorName()), "");
    EXPECT_EQ(std::string(productName()).rfind("Kormine ", 0), 0u) << "product word first";
}

TEST(Identity, BuildDateIsYearMonthDayHoursMinutes) {
    const std::string date = productBuildDate();
    const std::string shape = "dddd/dd/dd dd:dd";
    ASSERT_EQ(date.size(), shape.size()) << date;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd') EXPECT_TRUE(isdigit(static_cast<unsigned char>(date[i]))) << date;
        else EXPECT_EQ(date[i], shape[i]) << date;
    }
    EXPECT_GE(std::stoi(date.substr(0, 4)), 2020);
    const int month = std::stoi(date.substr(5, 2)), day = std::stoi(date.substr(8, 2));
    EXPECT_TRUE(month >= 1 && month <= 12) << date;
    EXPECT_TRUE(day >= 1 && day <= 31) << date;
    EXPECT_LT(std::stoi(date.substr(11, 2)), 24);
}

TEST(Identity, MachineIdIsTaggedOrEmpty) {
    const std::string id = agentMachineId();
    const bool tagged = id.rfind("UUID:", 0) == 0 || id.rfind("SN:", 0) == 0 || id.rfind("MID:", 0) == 0;
    EXPECT_TRUE(id.empty() || (tagged && id.back() != ':')) << id;
    EXPECT_EQ(agentMachineId(), agentMachineId());
}

TEST(Rebrand, WrongMarkerChangesNothing) {
    const std::string product = productName(), vendor = vendorShortName();
    char wrong[PRODINFO_BRAND_MARKER_SIZE + 1] = PRODINFO_BRAND_MARKER;
    wrong[PRODINFO_BRAND_MARKER_SIZE - 1] ^= 1;
    setProductAndVendorShortName("Other", "Someone", wrong);
    setProductAndVendorShortName("Other", "Someone", nullptr);
    EXPECT_EQ(productName(), product);
    EXPECT_EQ(vendorShortName(), vendor);
}

TEST(Rebrand, RightMarkerRenamesAtOnceButKeepsBuiltDirectories) {
    const char* oldName = productName();
    const std::string oldNameText = oldName;
    const std::string builtDir = userDataDir_utf8();
    setProductAndVendorShortName("Other Edition", "Someone", PRODINFO_BRAND_MARKER);
    EXPECT_STREQ(productName(), "Other Edition");
    EXPECT_STREQ(vendorShortName(), "Someone");
    EXPECT_EQ(userDataDir_utf8(), builtDir);
    EXPECT_EQ(oldName, oldNameText) << "an earlier text stays valid";
    // Directories built after the change take the new names.
    EXPECT_NE(std::string(userDataCommonDir_utf8()).find("/Someone/Common/"), std::string::npos);
}
