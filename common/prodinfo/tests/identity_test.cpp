#include "prodinfo.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <string>

#include "kt/support.h"

TEST(Identity, BuildTexts) {
    struct Case {
        const char* (*function)(void);
        const char* expected;
    };
    const Case cases[] = {
        {productVendor, "kormine"},
        {productVersion, "6.4"},
        {productBuild, "21371"},
        {productTarget, "BRIM"},
        {productOs, "LINUX"},
        {productCpu, "x86"},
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
        if (shape[i] == 'd')
            EXPECT_TRUE(isdigit(static_cast<unsigned char>(date[i]))) << date;
        else
            EXPECT_EQ(date[i], shape[i]) << date;
    }
    EXPECT_GE(std::stoi(date.substr(0, 4)), 2020);
    const int month = std::stoi(date.substr(5, 2)), day = std::stoi(date.substr(8, 2));
    EXPECT_TRUE(month >= 1 && month <= 12) << date;
    EXPECT_TRUE(day >= 1 && day <= 31) << date;
    EXPECT_LT(std::stoi(date.substr(11, 2)), 24);
}

// The identification files are the machine's own: the probe runs in a mount
// namespace of its own where a fixture tree covers /sys/class and /var/lib/dbus.
TEST(Identity, MachineIdComesFromTheIdentificationFiles) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("unshare");
    if (!kt::fileExists("/var/lib/dbus")) GTEST_SKIP() << "no /var/lib/dbus to cover with the fixture";
    struct Case {
        const char* uuid;  // nullptr: no such file
        const char* serial;
        const char* mid;
        const char* expected;
    };
    const Case cases[] = {
        {"4c4c4544-0042\n", "S123\n", "abcd\n", "UUID:4c4c4544-0042"},
        {"", "S123\n", "abcd\n", "SN:S123"},
        {nullptr, nullptr, "abcd\n", "MID:abcd"},
        {nullptr, "\n", nullptr, ""},
    };
    for (const Case& c : cases) {
        const std::string tree = kt::makeTempDir("ids");
        ASSERT_EQ(kt::shell("mkdir -p '" + tree + "/class/dmi/id' '" + tree + "/dbus'").status, 0);
        if (c.uuid != nullptr) kt::writeFile(tree + "/class/dmi/id/product_uuid", c.uuid);
        if (c.serial != nullptr) kt::writeFile(tree + "/class/dmi/id/product_serial", c.serial);
        if (c.mid != nullptr) kt::writeFile(tree + "/dbus/machine-id", c.mid);
        const kt::CommandResult r =
            kt::run({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                     "mount --bind \"$1/class\" /sys/class && mount --bind \"$1/dbus\" /var/lib/dbus && exec \"$2\" "
                     "agentMachineId",
                     "sh", tree, PRODINFO_PROBE});
        if (r.status != 0 && r.output.empty()) GTEST_SKIP() << "mount namespace refused";
        EXPECT_EQ(r.output, std::string("agentMachineId=") + c.expected + "\n") << c.expected;
    }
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
    // Later cases in this process expect the built-in names.
    struct Restore {
        std::string product = productName(), vendor = vendorShortName();
        ~Restore() { setProductAndVendorShortName(product.c_str(), vendor.c_str(), PRODINFO_BRAND_MARKER); }
    } restore;
    const std::string builtDir = userDataDir_utf8();
    setProductAndVendorShortName("Other Edition", "Someone", PRODINFO_BRAND_MARKER);
    EXPECT_STREQ(productName(), "Other Edition");
    EXPECT_STREQ(vendorShortName(), "Someone");
    EXPECT_EQ(userDataDir_utf8(), builtDir);
    EXPECT_EQ(oldName, oldNameText) << "an earlier text stays valid";
    // Directories built after the change take the new names.
    EXPECT_NE(std::string(userDataCommonDir_utf8()).find("/Someone/Common/"), std::string::npos);
}
