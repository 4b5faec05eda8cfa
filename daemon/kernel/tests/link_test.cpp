// Linking and exporting procedure modules against the stand-in module.
#include <gtest/gtest.h>

#include <string>

#include "fake_module.h"
#include "kernel/app_wrap.h"
#include "kernel/kern_calls.h"

namespace {

// The callback is a plain function pointer with no context argument of its own, so the counts go
// to a global that TearDown empties between cases.
std::vector<uint32_t> g_lost;
void recordLost(app_wrap_channel_t*, uint32_t count) { g_lost.push_back(count); }

struct Linked : ::testing::Test {
    kt45::FakeModule module;
    app_wrap_channel_t ch{};
    bool open = false;
    void openWith(app_wrap_lost_events_fn lost) {
        MRV_STATUS st = MRV_OK;
        // The result is kept in a member because an ASSERT in this helper returns only from the
        // helper. TearDown must not close a channel that never opened.
        open = app_wrap_open(&ch, lost, &st);
        ASSERT_TRUE(open) << st;
    }
    void TearDown() override {
        if (open) app_wrap_close(&ch);
        g_lost.clear();
    }
};

const exported_proc_info_t k_procs[] = {{"one_wrapper", 0, nullptr}, {"two_wrapper", 0, nullptr}};
const exported_module_t k_mod = {"test_mod", 2, k_procs};

// Decodes an offer with the same reader that import uses and expects it to end exactly at the last
// byte. Name and id are copied out before the decoded module is freed. An unreadable offer gives
// 0xFFFF, which matches none of the ids the cases expect.
uint16_t offeredId(const std::vector<uint8_t>& offer, std::string* name) {
    const uint8_t* cur = offer.data();
    imported_mod_info_t* im = import_mod_info(&cur, offer.data() + offer.size());
    EXPECT_NE(im, nullptr);
    EXPECT_EQ(cur, offer.data() + offer.size());
    if (!im) return 0xFFFF;
    *name = im->name;
    uint16_t id = im->id;
    free_imported_mod_info(im);
    return id;
}

}  // namespace

TEST_F(Linked, OpeningLinksKernWrapAndExportsAppWrapAsModuleZero) {
    openWith(recordLost);
    EXPECT_EQ(ch.kern_wrap.index, 0u);
    // A link word has the flag in bit 31, the procedure's position from bit 16 up and the module
    // id in the low 16 bits.
    EXPECT_EQ(ch.links.tables[0]->words[0], 0x80000000u) << "kern_wrap 0, procedure 0, flag set";
    ASSERT_EQ(module.offers().size(), 1u);
    std::string name;
    EXPECT_EQ(offeredId(module.offers()[0], &name), 0);
    EXPECT_EQ(name, "app_wrap");
    ASSERT_TRUE(app_wrap_export_module(&ch, &k_mod));
    // app_wrap already holds id 0, so the next export gets 1. Ids follow the order of export.
    EXPECT_EQ(offeredId(module.offers()[1], &name), 1);
    EXPECT_EQ(name, "test_mod");
    EXPECT_EQ(ch.exported.count, 2u);
}

TEST_F(Linked, WithoutALostEventsCallbackTheFirstExportGetsModuleIdZero) {
    openWith(nullptr);
    EXPECT_TRUE(module.offers().empty());
    // With no callback there is no app_wrap offer, so the same export that got id 1 above gets 0
    // here.
    ASSERT_TRUE(app_wrap_export_module(&ch, &k_mod));
    std::string name;
    EXPECT_EQ(offeredId(module.offers()[0], &name), 0);
}

TEST_F(Linked, OneModuleThroughTwoDescriptorsIsFetchedOnce) {
    // The position in this list is the procedure number in the link word: a is 0, b is 1 and c is
    // 2. The module id is 4.
    module.addModule("mrv_sa", {"a_wrapper", "b_wrapper", "c_wrapper"}, 4);
    openWith(nullptr);
    const required_proc_info_t first[] = {{"c_wrapper", 1}, {"a_wrapper", 1}};
    const required_proc_info_t second[] = {{"b_wrapper", 0}};
    required_module_t r1 = {nullptr, "mrv_sa", first, 2, MOD_LINK_UNASSIGNED};
    required_module_t r2 = {nullptr, "mrv_sa", second, 1, MOD_LINK_UNASSIGNED};
    ASSERT_TRUE(app_wrap_import_module(&ch, &r1));
    ASSERT_TRUE(app_wrap_import_module(&ch, &r2));
    // The second import reuses the description already fetched, yet each descriptor still gets an
    // index and a word table of its own.
    EXPECT_EQ(module.fetchesOf("mrv_sa"), 1u);
    EXPECT_EQ(r1.index, 1u);
    EXPECT_EQ(r2.index, 2u);
    // c_wrapper is procedure 2 of module 4 with the flag set, so 0x80000000, 2 shifted left by 16
    // and 4 give 0x80020004. The words stand in the order of the descriptor, not of the module.
    EXPECT_EQ(ch.links.tables[1]->words[0], 0x80020004u);
    EXPECT_EQ(ch.links.tables[1]->words[1], 0x80000004u);
    // b_wrapper is requested with 0, so bit 31 stays clear: 1 shifted left by 16, plus 4.
    EXPECT_EQ(ch.links.tables[2]->words[0], 0x00010004u);
}

TEST_F(Linked, ImportFailuresLeaveTheModuleUnlinked) {
    module.addModule("short_mod", {"a_wrapper"}, 3);
    std::vector<uint8_t> trailing = kt45::modInfoBytes("trail_mod", {"a_wrapper"}, 5);
    // One zero byte after a complete description is enough to refuse it, because the reader must
    // consume the input to its end.
    trailing.push_back(0);
    module.setDescription("trail_mod", trailing);
    module.setDescription("cut_mod", std::vector<uint8_t>(kt45::modInfoBytes("cut_mod", {"a_wrapper"}, 5).size() - 1));
    openWith(nullptr);
    const required_proc_info_t procs[] = {{"a_wrapper", 1}, {"b_wrapper", 1}};
    const required_proc_info_t one[] = {{"a_wrapper", 1}};
    struct Case {
        const char* what;
        required_module_t module;
    } cases[] = {
        {"a procedure missing", {nullptr, "short_mod", procs, 2, MOD_LINK_UNASSIGNED}},
        {"a byte after the description", {nullptr, "trail_mod", one, 1, MOD_LINK_UNASSIGNED}},
        {"a cut description", {nullptr, "cut_mod", one, 1, MOD_LINK_UNASSIGNED}},
        {"no such module", {nullptr, "nothing", one, 1, MOD_LINK_UNASSIGNED}},
    };
    for (Case& c : cases) {
        EXPECT_FALSE(app_wrap_import_module(&ch, &c.module)) << c.what;
        EXPECT_EQ(c.module.index, MOD_LINK_UNASSIGNED) << c.what;
    }
    // A failed import adds no table, so the count still shows just the link made at open.
    EXPECT_EQ(ch.links.count, 1u) << "kern_wrap only";
}

TEST_F(Linked, NamesOf255BytesAreFetchedAnd256RefusedUnsent) {
    std::string n255(255, 'm'), n256(256, 'm');
    module.addModule(n255, {"a_wrapper"}, 2);
    module.addModule(n256, {"a_wrapper"}, 3);
    openWith(nullptr);
    const required_proc_info_t one[] = {{"a_wrapper", 1}};
    required_module_t r255 = {nullptr, n255.c_str(), one, 1, MOD_LINK_UNASSIGNED};
    required_module_t r256 = {nullptr, n256.c_str(), one, 1, MOD_LINK_UNASSIGNED};
    EXPECT_TRUE(app_wrap_import_module(&ch, &r255));
    EXPECT_EQ(module.fetchesOf(n255), 1u);
    EXPECT_FALSE(app_wrap_import_module(&ch, &r256));
    EXPECT_EQ(module.fetchesOf(n256), 0u);
}

TEST_F(Linked, ALinkedProcedureIsCalledThroughItsWord) {
    module.addStandardModules();
    openWith(nullptr);
    ASSERT_TRUE(app_wrap_import_module(&ch, &ldef_required));
    uint8_t block[KAPI_SMALL_ASK_SIZE] = {};
    // The block carries its capacity as a little-endian word at byte 8, which has to be set before
    // the ask.
    ki_store_le32(block + 8, KAPI_SMALL_ASK_CAPACITY);
    ASSERT_TRUE(app_wrap_ask_kernel(&ch, &ldef_required, 1, block));
    EXPECT_EQ(module.callsOf(module.wordOf("ldef", "ldef_get_wrapper")), 1u);
    // The word that arrives is the one the module assigned with the flag added, not the
    // descriptor's index and procedure number.
    EXPECT_EQ(module.calls().back().word, module.wordOf("ldef", "ldef_get_wrapper") | PROC_LINK_FLAG);
}

TEST_F(Linked, DroppedCountTakesExactlyFourBytes) {
    openWith(recordLost);
    // The first four bytes are read little-endian: 7 + 1 * 256 = 263, or 0x107. The fifth byte
    // only serves the call with a wrong length.
    const uint8_t p[5] = {7, 1, 0, 0, 9};
    EXPECT_FALSE(dropped_count_wrapper(&ch, p, 3));
    EXPECT_FALSE(dropped_count_wrapper(&ch, p, 5));
    EXPECT_TRUE(g_lost.empty());
    EXPECT_TRUE(dropped_count_wrapper(&ch, p, 4));
    EXPECT_EQ(g_lost, std::vector<uint32_t>{0x107u});
}
