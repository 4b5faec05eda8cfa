// The editors' rules in process: which texts each editor takes and what
// value they give, that a refusal keeps the value, the bit-mask editor's
// text form and the comma list of the cluster's addresses.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "consolekit/lparams_client.h"
#include "policyctl/front.h"
#include "policyctl/lparam_editors.h"

namespace {

using namespace LPARAMS::Client;

// Calls the splitter until it reports the end; each call moves the cursor past the item it
// returned.
std::vector<std::string> items(const char* text) {
    std::vector<std::string> out;
    const char* cursor = text;
    std::string item;
    while (strlist_get_next_(cursor, item)) out.push_back(item);
    return out;
}

// A comma with nothing after it adds no item, but one blank after it does: "a," gives one item,
// "a, " gives two, the second empty. In the same way "" has no items and "   " has one empty item.
TEST(CommaList, ItemsAreTrimmedAndEmptyOnesKept) {
    const struct {
        const char* text;
        std::vector<std::string> items;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,", {"a"}},
        {"a,,b", {"a", "", "b"}},
        {" a , \tb\t", {"a", "b"}},
        {"a, ", {"a", ""}},
        {"   ", {""}},
        {",a", {"", "a"}},
        {"10.0.0.1, eth 1", {"10.0.0.1", "eth 1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(items(c.text), c.items) << "'" << c.text << "'";
}

// The editors' factory is the loader's; any editable group will do.
class Rules : public ::testing::Test {
protected:
    void SetUp() override { current_object_type = "log"; }
};

// A group whose parameters cover the editors the catalogue lacks.
class Sample : public ParamGroup {
public:
    // Keeps the storage and the constructors of EnumParam and changes the type id alone, which is
    // enough for the factory to give it the mask editor.
    class MaskParam : public EnumParam {
    public:
        using EnumParam::EnumParam;
        int getTypeId() const override { return TYPE_MASK; }
    };
    Sample() : ParamGroup("SAMPLE"), MASK(this, LPARAMS::LCLP("Mask"), LPARAMS::LCLP(""), "MASK", 0, kRows) {}
    static const LPARAMS::Variant kRows[];
    MaskParam MASK;
};
// Six is the bits 2 and 4, so it overlaps Two: 6 is shown as "Two|Six". The row of nulls ends the
// table.
const LPARAMS::Variant Sample::kRows[] = {{1, LPARAMS::LCLP("One"), "ONE"},
                                          {2, LPARAMS::LCLP("Two"), "TWO"},
                                          {6, LPARAMS::LCLP("Six"), "SIX"},
                                          {0, nullptr, nullptr}};

// Google Test allows one stdout capture at a time, so a caller has to end its own capture before
// calling this.
std::string shown(const ParamEditor& editor) {
    testing::internal::CaptureStdout();
    editor.show();
    return testing::internal::GetCapturedStdout();
}

TEST_F(Rules, EachTakesItsTextsAndARefusalKeepsTheValue) {
    LOG log;
    IKE ike;
    JK jk;
    HA ha;
    Sample sample;
    const ParamsLoader loader;  // only its editor factory
    struct Case {
        Param* param;
        const char* text;
        bool accepted;
        std::string shows;  // the value shown afterwards
    };
    // Numbers are read up to the first other character, so "12abc" gives 12, but the text must
    // start with a digit: " 12" and "+12" are refused. A secret needs at least 16 hex digits: 15
    // are too few, and a "g" spoils a longer one. A mask number must be a row's value: 3 is
    // refused although One and Two together make it.
    const Case cases[] = {
        {&jk.MAX_REQUESTS_QUEUE, "10", true, "10"},
        {&jk.MAX_REQUESTS_QUEUE, "1024", true, "1024"},
        {&jk.MAX_REQUESTS_QUEUE, "12abc", true, "12"},
        {&jk.MAX_REQUESTS_QUEUE, "1025", false, "128"},
        {&jk.MAX_REQUESTS_QUEUE, "9", false, "128"},
        {&jk.MAX_REQUESTS_QUEUE, "", false, "128"},
        {&jk.MAX_REQUESTS_QUEUE, " 12", false, "128"},
        {&jk.MAX_REQUESTS_QUEUE, "+12", false, "128"},
        {&jk.HTTP_TIMEOUT, "4294967295", true, "4294967295"},
        {&jk.HTTP_TIMEOUT, "4294967296", false, "60"},
        {&jk.HTTP_TIMEOUT, "99999999999999999999999", false, "60"},
        {&ike.IKE_PORT, "65535", true, "65535"},
        {&ike.IKE_PORT, "65536", false, "500"},
        {&ike.IKE_PORT, "0", false, "500"},
        {&log.MAX_LOG_SIZE, "4194303", true, "4194303 Kb"},
        // 4194304 Kb is 2^32 bytes: no longer a 32-bit count.
        {&log.MAX_LOG_SIZE, "4194304", false, "102400 Kb"},
        {&log.MAX_LOG_SIZE, "0", true, "0 Kb"},
        {&log.MAX_LOG_SIZE, "", false, "102400 Kb"},
        {&ike.ERRNTF_POLICY, "-1", true, "Always send (not recommended)"},
        {&ike.ERRNTF_POLICY, "1000", true, "Limit rate to 1000 per second"},
        {&ike.ERRNTF_POLICY, "2", false, "Limit rate to 100 per second"},
        {&ike.ERRNTF_POLICY, "", false, "Limit rate to 100 per second"},
        {&ike.ERRNTF_POLICY, "99999999999", false, "Limit rate to 100 per second"},
        {&log.SYSLOG_ON, "ENABLED", true, "true"},
        {&log.FILELOG_ON, "disabled", true, "false"},
        {&log.FILELOG_ON, "OFF", true, "false"},
        {&log.FILELOG_ON, "0", true, "false"},
        {&log.FILELOG_ON, "", false, "true"},
        {&log.FILELOG_ON, "on ", false, "true"},
        {&ha.MULTICAST_GROUP, "10.1.2.3", true, "10.1.2.3"},
        {&ha.MULTICAST_GROUP, "10.1.2", false, "234.56.78.90"},
        {&ha.MULTICAST_GROUP, "", false, "234.56.78.90"},
        {&ha.ON_ACTIVATE_LSP, "", true, ""},
        {&ha.ON_ACTIVATE_LSP, "run me", true, "run me"},
        {&ike.QCD_SECRET, "no", true, "no"},
        {&ike.QCD_SECRET, "0123456789abcdef", true, "0123456789abcdef"},
        {&ike.QCD_SECRET, "0123456789abcde", false, ""},
        {&ike.QCD_SECRET, "0123456789abcdefg1", false, ""},
        {&ike.QCD_SECRET, "No", false, ""},
        {&sample.MASK, "6", true, "Two|Six"},
        {&sample.MASK, "3", false, "0"},
        {&sample.MASK, "two", true, "Two"},
        {&sample.MASK, "", false, "0"},
        {&sample.MASK, "Seven", false, "0"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ParamEditor> editor = loader.factory(c.param);
        ASSERT_TRUE(editor) << c.param->name();
        // Rows share the parameter objects, so each starts from the default. After "1024" was
        // taken, the refused "1025" therefore shows 128 and not 1024.
        editor->reset();
        testing::internal::CaptureStdout();
        const bool accepted = editor->change(c.text);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(accepted, c.accepted) << c.param->name() << " '" << c.text << "'";
        EXPECT_EQ(shown(*editor), c.shows) << c.param->name() << " '" << c.text << "'";
        // A refusal explains itself; an accepted text says nothing.
        EXPECT_EQ(said.empty(), c.accepted) << c.param->name() << " '" << c.text << "'\n" << said;
    }
}

TEST_F(Rules, TheMaskShowsTheTitlesOfTheBitsItCovers) {
    Sample sample;
    const ParamsLoader loader;
    const std::unique_ptr<ParamEditor> editor = loader.factory(&sample.MASK);
    // The expected texts fit one rule: in row order, a title appears when its row holds a bit of
    // the value that no earlier title covered. For 7, One takes 1, Two takes 2 and Six the 4 left
    // over; for 3 nothing is left for Six. In 9 the bit 8 has no row and is dropped, but alone it
    // is shown as a number.
    const struct {
        int value;
        const char* shows;
    } cases[] = {{0, "0"}, {8, "8"}, {1, "One"}, {3, "One|Two"}, {7, "One|Two|Six"}, {9, "One"}, {4, "Six"}};
    for (const auto& c : cases) {
        // Set directly, past the editor's checks, because values such as 3 or 9 would be refused
        // as typed text. The editor reads the parameter when it shows it, so one editor serves all
        // rows.
        sample.MASK.value = c.value;
        EXPECT_EQ(shown(*editor), c.shows) << c.value;
    }
}

// Neither an empty QCD secret nor the word "no" is a secret, so both are shown as they are. The
// cluster's activation text is not hidden even with a value. The editors are made once and follow
// each later change of the parameter.
TEST_F(Rules, SecretsAreMaskedOnlyWithAValue) {
    IKE ike;
    HA ha;
    const ParamsLoader loader;
    const std::unique_ptr<ParamEditor> qcd = loader.factory(&ike.QCD_SECRET);
    const std::unique_ptr<ParamEditor> other = loader.factory(&ha.ON_ACTIVATE_LSP);
    EXPECT_FALSE(qcd->hidesValue());
    ike.QCD_SECRET.value = "no";
    EXPECT_FALSE(qcd->hidesValue());
    ike.QCD_SECRET.value = "0123456789abcdef";
    EXPECT_TRUE(qcd->hidesValue());
    ha.ON_ACTIVATE_LSP.value = "x";
    EXPECT_FALSE(other->hidesValue());
}

}  // namespace
