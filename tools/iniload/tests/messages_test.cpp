// The message table and its dictionary: the table is what its script makes
// from the list, the English dictionary in the tool's etc/ replaces the
// built-in texts, and one of another table is refused with the built-in
// texts kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_answers.h"
#include "iniload/messages.h"

namespace {

using namespace iniload_test;

TEST(MessageTable, IsWhatItsScriptMakesInAscendingOrderOfId) {
    if (!kt::haveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    const std::string lng = std::string(LNG_DIR);
    const std::string dir = kt::makeTempDir("iniload-table");
    ASSERT_EQ(kt::run({"python3", std::string(MAKE_MESSAGES), "72", "63", lng + "/messages.txt", dir + "/messages.def",
                       dir + "/iniload.eng.txt"})
                  .status,
              0);
    const std::string table = kt::readFile(lng + "/../include/iniload/messages.def");
    EXPECT_EQ(kt::readFile(dir + "/messages.def"), table) << "the table was edited by hand";
    EXPECT_EQ(kt::readFile(dir + "/iniload.eng.txt"), kt::readFile(lng + "/iniload.eng.txt"));
    EXPECT_EQ(LCL_info.count, 72);
    EXPECT_EQ(LCL_info.stamp, 0x1A10AD94u);
    std::vector<std::string> ids;
    for (size_t at = table.find("LCL_TEXT("); at != std::string::npos; at = table.find("LCL_TEXT(", at + 1))
        ids.push_back(table.substr(at + 9, table.find(',', at) - at - 9));
    ASSERT_EQ(ids.size(), 72u);
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    EXPECT_EQ(std::string(LCL__Processing_done), "\nProcessing done...\n");
}

// A copy of the tool in a tree of its own, whose etc/ holds its dictionary.
class Dictionary : public ::testing::Test {
protected:
    void SetUp() override {
        root = kt::makeTempDir("iniload-lng");
        ASSERT_EQ(kt::shell("mkdir -p " + root + "/bin " + root + "/etc && cp " + std::string(INILOAD_PROGRAM) + " " +
                            root + "/bin/")
                      .status,
                  0);
    }
    // The English list with one text changed, built with the stamp and count.
    void build(const std::string& stamp, const std::string& count) {
        std::string list = kt::readFile(std::string(LNG_DIR) + "/iniload.eng.txt");
        const std::string from = "\t\\nThe settings file cannot be opened.\\n\n";
        const size_t at = list.find(from);
        ASSERT_NE(at, std::string::npos);
        list.replace(at, from.size(), "\t\\nNo such settings file.\\n\n");
        kt::writeFile(root + "/eng.txt", list);
        ASSERT_EQ(kt::run({LNGBUILD_PROGRAM, "--stamp", stamp, "--count", count, root + "/eng.txt",
                           root + "/etc/iniload.eng.lng"})
                      .status,
                  0);
    }
    kt::CommandResult run() { return kt::run({root + "/bin/iniload", "pw", root + "/absent.ini"}); }
    std::string root;
};

TEST_F(Dictionary, TheEnglishDictionaryReplacesTheBuiltInTexts) {
    build("0x1A10AD94", "72");
    EXPECT_EQ(run().output, "\nNo such settings file.\n\nProcessing done...\n");
}

TEST_F(Dictionary, OneOfAnotherTableIsRefused) {
    build("0x1A10AD95", "72");
    const kt::CommandResult r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output.rfind("Localization loading failed: ", 0), 0u) << r.output;
    EXPECT_TRUE(has(r.output, "iniload.eng.lng)\n\nThe settings file cannot be opened.\n")) << r.output;
}

}  // namespace
