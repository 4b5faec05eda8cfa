// IKEv2's unit table: its defaults behave as for an SA without the units,
// each unit's function puts in place exactly the entries of its unit, and
// the engine's QCD question reaches the QCD unit only once it is set.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ike/ike_version.h"
#include "ike2/ike2_exchanges.h"
#include "ike2/ike2_fragment.h"
#include "ike2/ike2_mid_sync.h"
#include "ike2/ike2_qcd.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_units.h"

namespace {

// Every entry of the table, by name.
// clang-format off
#define IKE2_UNIT_ENTRIES(X)                                                                            \
    X(answerINIT) X(startINIT) X(startAUTH) X(answerCHILD) X(startCHILD) X(answerINFO) X(startINFO)    \
    X(allowedExchangeINIT)                                                                              \
    X(newFragment) X(oldFragment) X(fragmentMessage)                                                    \
    X(qcdDisabled) X(verifyQcdToken) X(fillQcdTokenNtf) X(formNtf2_QCD) X(procNtf2_QCD)                \
    X(isHaSyncMessage) X(formNtf2_MID_SYNC) X(procNtf2_MID_SYNC) X(procNtf2_SN_SYNC)
// clang-format on

using Names = std::set<std::string>;

// The entries of a that differ from b's, by name.
Names differing(const Ike2UnitOps& a, const Ike2UnitOps& b) {
    Names out;
// A name that differs goes into the set as text through #e, so a failing comparison prints entry
// names instead of function addresses.
#define IKE2_COMPARE(e) \
    if (a.e != b.e) out.insert(#e);
    IKE2_UNIT_ENTRIES(IKE2_COMPARE)
#undef IKE2_COMPARE
    return out;
}

// Every entry is set: none left null.
Names nullEntries(const Ike2UnitOps& a) {
    Names out;
// This is a separate check from differing(), because an entry that is null in both tables would
// compare equal there and go unnoticed.
#define IKE2_NULL(e) \
    if (a.e == nullptr) out.insert(#e);
    IKE2_UNIT_ENTRIES(IKE2_NULL)
#undef IKE2_NULL
    return out;
}

// The unit table is shared by the whole program. SetUp therefore keeps a copy by value before
// resetting, and TearDown writes that copy back, so entries installed before a test are there
// again after it.
struct Units : ::testing::Test {
    void SetUp() override {
        saved_ = ike2Units();
        ike2ResetUnits();
    }
    void TearDown() override { ike2UnitTable() = saved_; }
    Ike2UnitOps saved_{};
};

}  // namespace

TEST_F(Units, DefaultsBehaveAsWithoutTheUnits) {
    const Ike2UnitOps& u = ike2Units();
    EXPECT_EQ(nullEntries(u), Names{});
    // The null arguments are part of the check: a default that looked into its message, request or
    // SA would crash here instead of returning.
    EXPECT_EQ(u.answerINIT(nullptr, nullptr), nullptr);
    EXPECT_EQ(u.startINIT(nullptr, nullptr), nullptr);
    EXPECT_EQ(u.startAUTH(nullptr, nullptr), nullptr);
    EXPECT_EQ(u.answerCHILD(nullptr, nullptr), nullptr);
    EXPECT_EQ(u.startCHILD(nullptr, nullptr), nullptr);
    EXPECT_EQ(u.answerINFO(nullptr, nullptr), nullptr);
    EXPECT_EQ(u.startINFO(nullptr, nullptr), nullptr);
    EXPECT_TRUE(u.allowedExchangeINIT(nullptr, IkeIpPort(), IkeIpPort())) << "IKE_SA_INIT is admitted";
    EXPECT_FALSE(u.newFragment(nullptr, nullptr));
    EXPECT_FALSE(u.oldFragment(nullptr, nullptr));
    EXPECT_FALSE(u.fragmentMessage(nullptr, nullptr, nullptr, IkePayload(), 0, nullptr));
    std::string secret = "0011223344556677";
    EXPECT_TRUE(u.qcdDisabled(secret, true)) << "QCD is off";
    EXPECT_EQ(secret, "0011223344556677") << "and the secret untouched";
    EXPECT_FALSE(u.verifyQcdToken(nullptr, nullptr));
    // These four bytes serve as both SPIs and as the output. The default has to return 0 without
    // touching them, since an SPI alone is eight bytes long; the 0xEE filling makes a write to the
    // first byte visible.
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(u.fillQcdTokenNtf(out, out, out), 0u);
    EXPECT_EQ(out[0], 0xEE) << "nothing written";
    EXPECT_TRUE(u.formNtf2_QCD(nullptr, nullptr, nullptr)) << "forming nothing is no failure";
    EXPECT_TRUE(u.formNtf2_MID_SYNC(nullptr, nullptr));
    EXPECT_FALSE(u.isHaSyncMessage(nullptr, nullptr));
    u.procNtf2_QCD(nullptr, nullptr, IkePayload());  // nothing is reached
    u.procNtf2_MID_SYNC(nullptr, nullptr, IkePayload());
    u.procNtf2_SN_SYNC(nullptr, nullptr, IkePayload());
}

TEST_F(Units, EachUnitSetsExactlyItsEntriesAndResetPutsTheDefaultsBack) {
    // This is a copy, not a reference, so it stays fixed while the set functions below change the
    // table.
    const Ike2UnitOps defaults = ike2Units();
    // Each row pairs a unit's set function with the names it must change. The sets are compared
    // for equality, so an entry left out fails just as an extra one does.
    struct Case {
        const char* unit;
        void (*set)();
        Names entries;
    } cases[] = {
        {"exchanges",
         ike2SetExchangeUnit,
         {"answerINIT", "startINIT", "answerCHILD", "startCHILD", "answerINFO", "startINFO"}},
        {"fragments", ike2SetFragmentUnit, {"newFragment", "oldFragment", "fragmentMessage"}},
        {"QCD", ike2SetQcdUnit, {"qcdDisabled", "verifyQcdToken", "fillQcdTokenNtf", "formNtf2_QCD", "procNtf2_QCD"}},
        {"message-id sync",
         ike2SetMidSyncUnit,
         {"isHaSyncMessage", "formNtf2_MID_SYNC", "procNtf2_MID_SYNC", "procNtf2_SN_SYNC"}},
    };
    Names all;
    for (const Case& c : cases) {
        // Without this reset the changes would pile up: the fragments row would also report the
        // six entries of the exchanges row before it.
        ike2ResetUnits();
        c.set();
        EXPECT_EQ(differing(ike2Units(), defaults), c.entries) << c.unit;
        all.insert(c.entries.begin(), c.entries.end());
    }
    // Here the units are set one after another with no reset between them. The difference must be
    // the union of 6 + 3 + 5 + 4 = 18 names, so a unit that put another's entry back to its
    // default would show up as a missing name.
    for (const Case& c : cases) c.set();
    EXPECT_EQ(differing(ike2Units(), defaults), all) << "the units' entries do not overlap";
    // No unit makes IKE_AUTH for a request or judges IKE_SA_INIT: those keep their defaults.
    const Names kept = {"startAUTH", "allowedExchangeINIT"};
    // Collects the listed names that no unit claims: 20 entries less 18 leaves the two in kept. A
    // new table entry added to the list but to no unit turns up here.
    Names unset;
#define IKE2_UNSET(e) \
    if (all.count(#e) == 0) unset.insert(#e);
    IKE2_UNIT_ENTRIES(IKE2_UNSET)
#undef IKE2_UNSET
    EXPECT_EQ(unset, kept);
    ike2ResetUnits();
    EXPECT_EQ(differing(ike2Units(), defaults), Names{});
}

TEST_F(Units, TheEnginesQcdQuestionReachesTheUnitOnceSet) {
    // The fixture restores only the unit table, so the registered version 2 has to be remembered
    // and put back by the test itself.
    const IkeVersionOps* before = ikeVersionOps(2);
    ASSERT_TRUE(ikeRegisterVersion(&ike2Version));
    std::string secret = "0011223344556677";
    EXPECT_TRUE(ikeQcdDisabled(secret, false)) << "off without the QCD unit";
    ike2SetQcdUnit();
    EXPECT_FALSE(ikeQcdDisabled(secret, false)) << "a configured secret turns it on";
    // The unit is set by now, so this answer comes from the value: the secret "no" means disabled,
    // while the hexadecimal one above does not.
    std::string no = "no";
    EXPECT_TRUE(ikeQcdDisabled(no, false));
    // A null pointer means that no version 2 was registered before, and then the registration made
    // here is removed instead of replaced.
    if (before != nullptr)
        EXPECT_TRUE(ikeRegisterVersion(before));
    else
        ikeUnregisterVersion(2);
}
