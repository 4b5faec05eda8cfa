// The static filter description with its refusals and procedure entries,
// the second selector block, the auxiliary list, and the dynamic filter
// description's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filt_fixture.h"
#include "fw_test_procs.h"

using namespace pt;

namespace {

// Filter descriptions are fed to the loader, and the tests check which ones are refused, what the
// accepted ones leave on the filter, and which bytes the load answer and the dynamic description
// carry. The test procedures have to be registered before the first load, because an entry naming
// an unknown one refuses the whole filter. An accepted filter is found by its handle and held
// while its fields are read; after a refusal no record may remain.
class Wire : public FiltModule {
protected:
    void SetUp() override {
        FiltModule::SetUp();
        registerTestProcs();
    }
};

SfiltDesc withProcs(std::vector<std::string> procs) {
    // The handle is 1 each time, so a test that loads a second filter into the same tree has to
    // change it.
    SfiltDesc d(1);
    // The flag and the procedure list belong together; one without the other is refused.
    d.flags = FILT_F_PROCS;
    d.procs = std::move(procs);
    return d;
}

}  // namespace

TEST_F(Wire, DescriptionsAreRefusedByEveryRule) {
    struct Case {
        const char* what;
        uint8_t kind;
        SfiltDesc d;
    };
    auto make = [](auto edit) {
        // Starts from a description that loads, so the refusal is owed to the edit.
        SfiltDesc d(1);
        edit(d);
        return d;
    };
    const Case cases[] = {
        {"split 0", 0, make([](SfiltDesc& d) { d.split = 0; })},
        {"split equal to the count", 0, make([](SfiltDesc& d) { d.split = 2; })},
        {"action 0", 0, make([](SfiltDesc& d) { d.action = 0; })},
        {"action 6", 0, make([](SfiltDesc& d) { d.action = 6; })},
        {"log level 4", 0, make([](SfiltDesc& d) { d.log = 4; })},
        {"handle 0:0", 0, make([](SfiltDesc& d) { d.handle[0] = 0; })},
        {"kernel bit 0", 0, make([](SfiltDesc& d) { d.flags = 0x1; })},
        {"kernel bit 4", 0, make([](SfiltDesc& d) { d.flags = 0x10; })},
        {"stage bit 6", 0, make([](SfiltDesc& d) { d.flags = 0x40; })},
        {"stage bit 16", 0, make([](SfiltDesc& d) { d.flags = 0x10000; })},
        {"kind 2 with action 5", 2, make([](SfiltDesc& d) {
             // The flag this kind requires is set, which leaves the action as the one thing wrong.
             d.flags = FILT_F_AUX;
             d.action = 5;
         })},
        {"kind 2 without bit 3", 2, make([](SfiltDesc&) {})},
        {"bit 3 on an ordinary filter", 0, make([](SfiltDesc& d) { d.flags = FILT_F_AUX; })},
        {"kind 3 without bit 5", 3, make([](SfiltDesc& d) { d.flags = FILT_F_AUX; })},
        {"kind 3 without bit 3", 3, make([](SfiltDesc& d) { d.flags = FILT_F_ONE_REQUEST; })},
        {"bit 5 on a pass filter", 0, make([](SfiltDesc& d) { d.flags = FILT_F_ONE_REQUEST; })},
        {"procedures on kind 2", 2, make([](SfiltDesc& d) {
             d.flags = FILT_F_AUX | FILT_F_PROCS;
             d.procs = {"t_v<0>"};
         })},
        {"procedures without bit 1", 0, make([](SfiltDesc& d) {
             // Writes the procedure list although the flag that announces it is missing.
             d.present = 1;
             d.procs = {"t_v<0>"};
         })},
        {"bit 1 without procedures", 0, make([](SfiltDesc& d) {
             d.flags = FILT_F_PROCS;
             d.present = 0;
         })},
        {"procedure texts holding only a NUL", 0, make([](SfiltDesc& d) {
             d.flags = FILT_F_PROCS;
             // Sends rawProcs as it stands in place of the text built from procs, so that
             // malformed lists can be made.
             d.useRaw = true;
             d.rawProcs = std::string(1, '\0');
         })},
        {"procedure texts of no bytes", 0, make([](SfiltDesc& d) {
             d.flags = FILT_F_PROCS;
             d.useRaw = true;
         })},
        {"an entry without <", 0, make([](SfiltDesc& d) {
             d.flags = FILT_F_PROCS;
             d.procs = {"t_v0>"};
         })},
        {"an entry without the closing >", 0, make([](SfiltDesc& d) {
             d.flags = FILT_F_PROCS;
             d.procs = {"t_v<0"};
         })},
        {"bytes after the list's end", 0, make([](SfiltDesc& d) {
             d.flags = FILT_F_PROCS;
             d.useRaw = true;
             // The length is given because the text holds NULs: 6 characters, 2 NULs that end the
             // list, and the stray x make 9. Without it the string would stop after the first
             // entry.
             d.rawProcs = std::string("t_v<0>\0\0x", 9);
         })},
        {"an unknown procedure", 0, make([](SfiltDesc& d) {
             d.flags = FILT_F_PROCS;
             d.procs = {"no_such<>"};
         })},
        {"refused options", 0, make([](SfiltDesc& d) {
             d.flags = FILT_F_PROCS;
             // The good entry comes first, so one binding exists when the second entry is refused
             // and has to be undone.
             d.procs = {"t_v<0>", "t_bad<x>"};
         })},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(loadStatic(c.kind, c.d)) << c.what;
        EXPECT_EQ(filt_static_records(), 0u) << c.what;
    }
    // The count runs over all the cases. Those with a good t_v<0> but a wrong kind, flag or list
    // end must fail before anything is bound, or it would be above 1.
    EXPECT_EQ(testProcs().deleted, 1) << "the binding made before the refused one was released";
}

TEST_F(Wire, ShortAndLongDescriptionsAreRefused) {
    Bytes b = SfiltDesc(1).bytes();
    // Cuts the description at every length from 0 to one byte short. The bytes past the cut are
    // still there in memory, so a reader that ignored its end pointer would succeed and be
    // noticed.
    for (size_t n = 0; n < b.size(); n++) {
        // Set anew in each round, since the reader moves it.
        const uint8_t* cur = b.data();
        char* aux = nullptr;
        uint32_t alen = 0;
        nat_ranges_t* nat = nullptr;
        EXPECT_EQ(import_sfilter(&cur, b.data() + n, 0, &aux, &alen, &nat), nullptr) << n << " bytes";
    }
    Bytes longer = b;
    longer.push_back(0);
    const uint8_t* cur = longer.data();
    char* aux = nullptr;
    uint32_t alen = 0;
    nat_ranges_t* nat = nullptr;
    sfilt_t* f = import_sfilter(&cur, longer.data() + longer.size(), 0, &aux, &alen, &nat);
    ASSERT_NE(f, nullptr) << "the reader stops after the record";
    EXPECT_EQ(cur, longer.data() + b.size()) << "the caller sees the trailing byte";
    // The import alone doesn't put the filter in the store, so the test frees it itself.
    filt_destroy_fields_and_free(&f->f);
}

TEST_F(Wire, AcceptedKindsAndEntries) {
    SfiltDesc def(2);
    def.flags = FILT_F_AUX | FILT_F_ONE_REQUEST;
    EXPECT_TRUE(loadStatic(FILT_KIND_AUX_DEFAULT, def)) << "kind 3 with bits 3 and 5";
    SfiltDesc ondemand(3, FILT_ACTION_APPLY);
    ondemand.flags = FILT_F_ONE_REQUEST;
    EXPECT_TRUE(loadStatic(FILT_KIND_ORDINARY, ondemand)) << "bit 5 with action 5";
    SfiltDesc carried(4);
    // 0x4 is bit 2 and 0xFFFE0000 covers bits 17 to 31; bit 16 is left out because it is refused.
    carried.flags = 0x4u | 0xFFFE0000u;
    EXPECT_TRUE(loadStatic(FILT_KIND_ORDINARY, carried)) << "bits 2 and 17-31 pass unchecked";
    SfiltDesc empty = withProcs({"t_v<>"});
    empty.handle[0] = 5;
    EXPECT_TRUE(loadStatic(FILT_KIND_ORDINARY, empty)) << "an empty options text";
    // The name ends at the first < and the options run to the > that closes the entry, here a<b>c.
    SfiltDesc inner = withProcs({"t_v<a<b>c>"});
    inner.handle[0] = 6;
    EXPECT_TRUE(loadStatic(FILT_KIND_ORDINARY, inner)) << "options that hold < and >";
}

TEST_F(Wire, StageFlagsLandOnTheFilterAndAFilterThatKeepsItsSelectorsHasNoSecondBlock) {
    SfiltDesc d = withProcs({"t_v<0>", "t_whole<0>", "t_cb<5>"});
    d.ranges = {protoRange(kTcp), anyRange()};
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, d));
    Held_ f = findStatic(1);
    // Compared as a whole: a stray bit, such as the one for translated selectors, would fail the
    // test too.
    EXPECT_EQ(f->flags, FILT_F_PROCS | (0x31u << FILT_F_STAGE_SHIFT) | FILT_F_STAGE_100 | FILT_F_SEL_CB);
    EXPECT_EQ(f->proc_count, 3u);
    sfilt_t* s = filt_static(f.f);
    EXPECT_EQ(s->sel2, nullptr);
    EXPECT_EQ(s->sel->count, 2u);
    // The low 24 bits are all ones, so the upper bound takes in every TCP port.
    EXPECT_EQ(s->sel->ranges[0].high.pp, svc(kTcp) | 0xFFFFFFu);
    uint32_t answer = sfilt_load_answer_size(s, 0);
    // 4 bytes of total size, then two blocks of 40: 8 for count and split and 16 for each of the
    // two ranges. The sum is 84.
    EXPECT_EQ(answer, 20u + 32u + 32u);
    std::vector<uint8_t> out(answer);
    sfilt_write_load_answer(s, nullptr, 0, out.data());
    EXPECT_EQ(ki_load_le32(&out[0]), answer);
    EXPECT_EQ(ki_load_le32(&out[4]), 2u) << "count";
    EXPECT_EQ(ki_load_le32(&out[8]), 1u) << "split";
    // Bytes 4 to 43 against 44 to 83. The filter has no second block of its own, yet the answer
    // has a place for one and repeats the first there.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 4, out.begin() + 44),
              std::vector<uint8_t>(out.begin() + 44, out.end()))
        << "the same block twice";
}

TEST_F(Wire, AProcedureThatReplacesTheSelectorsGivesASecondBlock) {
    SfiltDesc d = withProcs({"t_sel<0>"});
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, d));
    Held_ f = findStatic(1);
    sfilt_t* s = filt_static(f.f);
    ASSERT_NE(s->sel2, nullptr);
    EXPECT_TRUE(f->flags & FILT_F_TRANSLATED);
    EXPECT_EQ(s->sel2->ranges[1].low.addr, 0x0AC80001u);
    EXPECT_EQ(s->sel->ranges[1].low.addr, 0u) << "the first block as the description had it";
}

TEST_F(Wire, TheAuxiliaryListCopiesTheEntriesAroundTheRequest) {
    SfiltDesc d = withProcs({"t_v<1>", "t_aux<0x5fffffff>", "t_whole<2>"});
    std::string aux;
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, d, &aux));
    // The t_aux entry comes out as a t_v entry with the same options, in its old place. The length
    // counts the NULs: 7 + 16 + 11, and one more that ends the list.
    EXPECT_EQ(aux, std::string("t_v<1>\0t_v<0x5fffffff>\0t_whole<2>\0\0", 35));
    std::string none;
    SfiltDesc plain = withProcs({"t_v<1>"});
    plain.handle[0] = 2;
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, plain, &none));
    EXPECT_TRUE(none.empty());
}

TEST_F(Wire, NatRangesOfTheProceduresComeWithTheFilter) {
    // Two ranges that meet between 5 and 6. The checks take the outer ends, 1 and 9, which belong
    // to them, and the address after the last.
    SfiltDesc d = withProcs({"t_arp<0x0A000001-0x0A000005>", "t_arp<0x0A000006-0x0A000009>"});
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, d));
    EXPECT_TRUE(nat_ranges_check_addr(0x0A000001));
    EXPECT_TRUE(nat_ranges_check_addr(0x0A000009));
    EXPECT_FALSE(nat_ranges_check_addr(0x0A00000A));
    SfiltDesc t = withProcs({"t_arp<0x0B000001>"});
    t.handle[0] = 2;
    ASSERT_TRUE(loadStatic(FILT_KIND_TEMPORARY, t));
    EXPECT_FALSE(nat_ranges_check_addr(0x0B000001)) << "the temporary set's ranges wait for the activation";
    // Filter 1 leaves with the old active set and takes its ranges along, while those of the
    // temporary filter come into force.
    _filt_kill_filters(0);
    EXPECT_TRUE(nat_ranges_check_addr(0x0B000001));
    EXPECT_FALSE(nat_ranges_check_addr(0x0A000001));
}

TEST_F(Wire, AnExactDynamicSelectorIsSentAsPointRanges) {
    SfiltDesc d(0x11);
    d.handle[1] = 0x22;
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, d));
    // Both words of the handle are needed to find this filter.
    Held_ p = findStatic(0x11, false, 0x22);
    const _kpair_sel s = pairSel(ip4(10, 0, 0, 1), svc(kTcp, 80), ip4(192, 168, 1, 5), svc(kTcp, 1025));
    filt_t* f = pushExact(p.f, s, 30);
    ASSERT_NE(f, nullptr);
    uint8_t desc[DFILT_DESC_SIZE];
    dfilt_write_desc(filt_dynamic(f), desc);
    EXPECT_EQ(ki_load_le32(desc), f->flags);
    EXPECT_TRUE(desc[0] & FILT_F_DYNAMIC);
    EXPECT_EQ(desc[4], FILT_ACTION_PASS);
    EXPECT_EQ(ki_load_le32(desc + 6), 30u) << "remaining lifetime";
    EXPECT_EQ(ki_load_le32(desc + 10), f->handle[0]);
    EXPECT_EQ(ki_load_le32(desc + 14), 0u);
    EXPECT_EQ(ki_load_le32(desc + 18), 0x11u) << "the static parent's daemon handle";
    EXPECT_EQ(ki_load_le32(desc + 22), 0x22u);
    // A single connection written as ranges: on each side the address and service appear twice, as
    // both ends of the range. The eight words take 32 bytes, which puts the second selector at 26
    // + 32 = 58 and the parent byte at 90.
    const uint32_t expect[8] = {ip4(10, 0, 0, 1),    svc(kTcp, 80),   ip4(10, 0, 0, 1),    svc(kTcp, 80),
                                ip4(192, 168, 1, 5), svc(kTcp, 1025), ip4(192, 168, 1, 5), svc(kTcp, 1025)};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(ki_load_le32(desc + 26 + 4 * i), expect[i]) << i;
        EXPECT_EQ(ki_load_le32(desc + 58 + 4 * i), expect[i]) << "the second selector repeats the first " << i;
    }
    EXPECT_EQ(desc[90], 1) << "parent is static";
    filt_t* child = pushExact(f, conn(2));
    ASSERT_NE(child, nullptr);
    // Written over the same buffer: the parent fields now have to hold the other kind of handle
    // and the static mark has to go back to 0.
    dfilt_write_desc(filt_dynamic(child), desc);
    EXPECT_EQ(ki_load_le32(desc + 18), f->handle[0]) << "a dynamic parent by its kernel handle";
    EXPECT_EQ(desc[90], 0);
    filt_get(f);  // past its expiry the filter dies; the record stays readable while held
    ki_clock_advance(40000);
    // 40 s have passed on a lifetime of 30, so a plain difference would be 10 below zero.
    dfilt_write_desc(filt_dynamic(f), desc);
    EXPECT_EQ(ki_load_le32(desc + 6), 0u) << "never below 0";
    filt_put(f);
}
