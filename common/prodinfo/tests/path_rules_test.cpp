#include "path_rules.h"

#include <gtest/gtest.h>

using namespace prodinfo;

TEST(PathRules, BinDirIsTheExecutablesDirectory) {
    EXPECT_EQ(binDirFromExePath("/opt/x/bin/prog"), "/opt/x/bin/");
    EXPECT_EQ(binDirFromExePath("/prog"), "/");
    EXPECT_EQ(binDirFromExePath("/opt/x/bin/prog (deleted)"), "/opt/x/bin/");
}

TEST(PathRules, SiblingDirCutsAfterTheLastInnerSlash) {
    struct Case {
        const char* bin;
        const char* lib;
        const char* etc;
    };
    const Case cases[] = {
        {"/opt/x/bin/", "/opt/x/lib/", "/opt/x/etc/"},
        {"/opt/x/bin", "/opt/x/lib/", "/opt/x/etc/"},  // working directory without its "/"
        {"/bin/", "/lib/", "/etc/"},
        {"//", "/lib/", "/etc/"},
        {"/", "/lib/", "/etc/"},  // no "/" before the final character
        {"bin/", "bin/lib/", "bin/etc/"},
        {"", "lib/", "etc/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(siblingDir(c.bin, "lib/"), c.lib) << c.bin;
        EXPECT_EQ(siblingDir(c.bin, "etc/"), c.etc) << c.bin;
    }
}

TEST(PathRules, UserDataBaseFallsBackToEtcDirAndUser) {
    EXPECT_EQ(userDataBase("/home/op", "/opt/x/etc/", "operator"), "/home/op/.config/");
    EXPECT_EQ(userDataBase(nullptr, "/opt/x/etc/", "operator"), "/opt/x/etc/operator");
    EXPECT_EQ(withSlash("/opt/x/etc/operator"), "/opt/x/etc/operator/");
    EXPECT_EQ(withSlash("/home/op/.config/"), "/home/op/.config/");
    EXPECT_EQ(withSlash(""), "/");
}
