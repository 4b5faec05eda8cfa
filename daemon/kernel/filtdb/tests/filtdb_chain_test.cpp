// What the real module does not give on demand, from an in-process stand-in:
// a filter whose firewall procedures change its selectors and make the module
// ask for a further filter (a kernel generated one), and a chain whose second
// link the module refuses.
#include <gtest/gtest.h>

#include "fake_module.h"
#include "filtdb/filtdb_internal.h"
#include "kern_log.h"
#include "kernel/kern_calls.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Range count, split, then four words per range in the order addr_from, key_from, addr_to, key_to.
// Two ranges take 8 + 32 = 40 bytes.
Bytes wireBlock(uint32_t split, const std::vector<kern_sel_range_t>& r) {
    Bytes b = le32(static_cast<uint32_t>(r.size()));
    for (uint8_t x : le32(split)) b.push_back(x);
    for (const auto& x : r)
        for (uint32_t v : {x.addr_from, x.key_from, x.addr_to, x.key_to})
            for (uint8_t y : le32(v)) b.push_back(y);
    return b;
}

// The push answer of a filter with procedures: total, output block, input block, texts.
Bytes loadAnswer(const Bytes& out_block, const Bytes& in_block, const std::string& texts) {
    // Four bytes are held back for the total, which counts itself and can be stored only once
    // everything is appended: two 40-byte blocks without texts give 84.
    Bytes a(4);
    a.insert(a.end(), out_block.begin(), out_block.end());
    a.insert(a.end(), in_block.begin(), in_block.end());
    a.insert(a.end(), texts.begin(), texts.end());
    ki_store_le32(a.data(), static_cast<uint32_t>(a.size()));
    return a;
}

const uint32_t kAll = 0xFFFFFFFFu;
const kern_sel_range_t kPeer = {0x0A000002, 0, 0x0A000002, kAll};
const kern_sel_range_t kAny = {0, 0, kAll, kAll};
const kern_sel_range_t kNat = {0x0A000063, 0, 0x0A000063, kAll};

struct Chain : ::testing::Test {
    kt45::FakeModule module;
    kt45::KernLog log;
    int pushes = 0;
    void SetUp() override {
        module.addStandardModules();
        MRV_STATUS st = MRV_OK;
        ASSERT_TRUE(app_wrap_open(&_app_wrap_channel, nullptr, &st)) << st;
        // The module table is global and keeps the indexes of an earlier channel, so each is reset
        // before it is imported again.
        for (required_module_t* m : kern_required_modules) {
            m->index = MOD_LINK_UNASSIGNED;
            ASSERT_TRUE(app_wrap_import_module(&_app_wrap_channel, m)) << m->name;
        }
        lp_filtdb_channel_started();
    }
    void TearDown() override {
        {
            // The stand-in sends no destroy events: what the case left is released here.
            std::unique_lock<std::shared_mutex> w(g_filtdb_lock);
            // Only these two lists can hold entries after a load, successful or not. The loop
            // relies on filtdb_free_entry taking the entry off its list.
            for (filt_list_t* l : {&g_filtdb.temp_list, &g_filtdb.unloading_list})
                while (!l->items.empty()) filtdb_free_entry(l->items.front());
        }
        app_wrap_close(&_app_wrap_channel);
    }
    // Answers the base's push with changed selectors and a further procedure
    // list, the generated filter's push as said.
    void answer(bool accept_generated) {
        module.onCall(module.wordOf("filt", "filt_push_static_filter_wrapper"), [this, accept_generated](
                                                                                    const kt45::Call& c, Bytes* a) {
            // The first push gets a changed local range in the output block and a procedure text,
            // which leads to a second filter. The second push gets back the selectors it already
            // has and no text, which ends the chain.
            Bytes full = pushes == 0 ? loadAnswer(wireBlock(1, {kPeer, kNat}), wireBlock(1, {kPeer, kAny}),
                                                  std::string("nat<10.0.0.99>") + '\0' + '\0')
                                     : loadAnswer(wireBlock(1, {kPeer, kAny}), wireBlock(1, {kPeer, kAny}), "");
            // With too little room only the needed size is returned: 100 bytes for the first
            // answer (4 + 40 + 40 + 16). This happens before the counter moves, so a repeated call
            // is not counted as another push.
            if (c.capacity + 8 < full.size()) {
                *a = le32(static_cast<uint32_t>(full.size()));  // the room the answer needs
                return true;
            }
            // The counter moves before the refusal, so both cases see two pushes.
            if (++pushes == 2 && !accept_generated) return false;
            *a = full;
            return true;
        });
    }
    // One peer address and no local object, so the built block is {kPeer, kAny} with split 1, the
    // same as the unchanged blocks in the answers.
    LPCFG::cfg_filter_t filter() {
        LPCFG::cfg_filter_t f;
        f.name = "web";
        f.id = FILTER_ID(7);
        f.verdict = IPSEC_RULE_ID_PASS;
        f.comment = "# web servers";
        LPCFG::netobj_t o;
        LPCFG::IPRange_t r;
        r.first = r.last = 0x0A000002;
        o.ip = {r};
        f.peer = {o};
        f.firewall = {{"nat", "<10.0.0.99>"}};
        return f;
    }
};

}  // namespace

TEST_F(Chain, AGeneratedFilterCarriesTheBaseNameAndTheChangedSelectorsAreKept) {
    answer(true);
    LPCFG::cfg_filter_t f = filter();
    std::vector<LPCFG::cfg_filter_t*> p = {&f};
    ASSERT_TRUE(lp_filtdb_load_temp_filters(p, nullptr));
    EXPECT_EQ(pushes, 2);
    // Released when the test body ends, before TearDown takes the same lock exclusively.
    std::shared_lock<std::shared_mutex> r(g_filtdb_lock);
    ASSERT_EQ(g_filtdb.temp_list.count(), 2u);
    const filter_info_t* base = static_cast<filter_info_t*>(f.filtdb_info);
    // The generated filter is expected ahead of its base on the temporary list.
    const filter_info_t* generated = g_filtdb.temp_list.items.front();
    ASSERT_NE(generated, base);
    EXPECT_EQ(generated->name, "web");
    EXPECT_EQ(generated->comment, "# web servers\n# kernel generated fw filter: base filter: web");
    EXPECT_EQ(generated->fwprocs, "nat<10.0.0.99>");
    EXPECT_EQ(generated->order, base->order);
    EXPECT_NE(generated->cookie, base->cookie) << "its own cookie, for its own destroy event";
    // The comparison covers the whole string, so the NULs that make_entry appended must be gone
    // after the load.
    EXPECT_EQ(base->fwprocs, "nat<10.0.0.99>");
    // The base keeps its own selectors and the two blocks the module returned.
    ASSERT_EQ(base->sel.ranges.size(), 2u);
    EXPECT_EQ(base->sel.ranges[0].addr_from, 0x0A000002u);
    ASSERT_TRUE(base->has_fw_selectors);
    ASSERT_EQ(base->fw_out.ranges.size(), 2u);
    // With split 1, index 1 is the first local range: the changed address in the output block, any
    // address in the input block.
    EXPECT_EQ(base->fw_out.ranges[1].addr_from, 0x0A000063u);
    EXPECT_EQ(base->fw_in.ranges[1].addr_from, 0u);
    EXPECT_FALSE(generated->has_fw_selectors) << "its answer changed nothing";
}

TEST_F(Chain, ALoadFailsWhenALinkOfTheChainIsRefused) {
    answer(false);
    LPCFG::cfg_filter_t f = filter();
    std::vector<LPCFG::cfg_filter_t*> p = {&f};
    // Empties the log so that the single message counted below comes from this load.
    log.take();
    EXPECT_FALSE(lp_filtdb_load_temp_filters(p, nullptr));
    EXPECT_EQ(pushes, 2);
    auto texts = log.textsOf(550);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("Fail to load filter to driver. web"), std::string::npos);
    std::shared_lock<std::shared_mutex> r(g_filtdb_lock);
    // Nothing stays on the temporary list: the refused filter is freed, and the accepted base
    // moves to the unloading list.
    EXPECT_EQ(g_filtdb.temp_list.count(), 0u);
    EXPECT_EQ(g_filtdb.unloading_list.count(), 1u) << "the base waits for its destroy event";
    EXPECT_EQ(module.callsOf(module.wordOf("filt", "filt_kill_tmp_filters_wrapper")), 1u);
    // Left set, it would point to an entry that is freed later, when the base is destroyed.
    EXPECT_EQ(f.filtdb_info, nullptr);
}
