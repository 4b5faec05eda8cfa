// The procedure engine's run: order by direction, the translating
// procedure first, skips, default-action changes, outcomes and the deciding
// stage's name; the guard convention, log thresholds and default arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filt_fixture.h"
#include "fw_test_procs.h"

using namespace pt;

namespace {

using Calls = std::vector<std::string>;

class Engine : public FiltModule {
protected:
    uint32_t next_handle = 1;
    void SetUp() override {
        FiltModule::SetUp();
        registerTestProcs();
    }
    // A static filter with procedures "name<options>" (each given as such).
    filt_t* filter(std::vector<std::string> procs, uint8_t action = FILT_ACTION_PASS, uint8_t log = 0) {
        SfiltDesc d(next_handle++, action);
        d.flags = FILT_F_PROCS;
        d.procs = std::move(procs);
        d.log = log;
        if (!loadStatic(FILT_KIND_ORDINARY, d)) return nullptr;
        uint32_t h[2] = {d.handle[0], 0};
        filt_t* f = sfilt_find_by_handle(h, 0);
        filt_put(f);
        return f;
    }
    struct Run {
        int32_t result;
        const char* stage;
        Calls calls;
    };
    Run run(filt_t* f, bool inbound) {
        testProcs().calls.clear();
        pcap_head_t head{};
        head.flags = inbound ? PCAP_F_INBOUND : 0;
        _kpair_sel sel = conn(1);
        const char* stage = "untouched";
        int32_t r = mrv_fwrun(f, &head, &sel, 0, nullptr, nullptr, &stage);
        return {r, stage, testProcs().calls};
    }
    static std::string v(int32_t verdict) { return "t_v<" + std::to_string(verdict) + ">"; }
};

}  // namespace

TEST_F(Engine, OutboundPacketsMeetTheProceduresInOrderAndInboundOnesInReverse) {
    filt_t* f = filter({v(FW_NEXT), "t_whole<0>", "tenletters<0>"});
    Run out = run(f, false);
    EXPECT_EQ(out.calls, (Calls{"t_v@0/0", "t_whole@1/1", "tenletters@2/2"}));
    EXPECT_EQ(out.result, FW_STOP) << "nothing decided: the filter's action applies";
    EXPECT_STREQ(out.stage, "untouched");
    Run in = run(f, true);
    EXPECT_EQ(in.calls, (Calls{"tenletters@0/2", "t_whole@1/1", "t_v@2/0"}));
}

TEST_F(Engine, ASkipCountsFromTheProcedureThatAnswered) {
    filt_t* f = filter({v(FW_NEXT), v(FW_NEXT), "t_whole<1>", v(FW_NEXT)});
    EXPECT_EQ(run(f, false).calls, (Calls{"t_v@0/0", "t_v@1/1", "t_whole@2/2"})) << "the last one skipped";
    // Inbound the first one called is the last in the list: NEXT 1 skips the one before it.
    filt_t* g = filter({v(FW_NEXT), v(FW_NEXT), v(1)});
    EXPECT_EQ(run(g, true).calls, (Calls{"t_v@0/2", "t_v@2/0"}));
}

TEST_F(Engine, TheTranslatingProcedureRunsFirstInBothDirections) {
    filt_t* f = filter({v(FW_NEXT), "t_whole<0>", "t_nat<5>"});
    EXPECT_EQ(run(f, false).calls, (Calls{"t_nat@0/2", "t_v@0/0", "t_whole@1/1"}))
        << "its skip count does not apply and its place is passed over";
    EXPECT_EQ(run(f, true).calls, (Calls{"t_nat@0/2", "t_whole@1/1", "t_v@2/0"}));
    filt_t* alone = filter({"t_nat<0>"});
    EXPECT_EQ(run(alone, false).calls, (Calls{"t_nat@0/0"})) << "one procedure: no priority rule";
    filt_t* stops = filter({v(FW_NEXT), "t_nat<" + std::to_string(FW_DROP) + ">"});
    Run r = run(stops, false);
    EXPECT_EQ(r.calls, (Calls{"t_nat@0/1"}));
    EXPECT_EQ(r.result, FW_DROP);
    EXPECT_STREQ(r.stage, "t_nat:xlate");
}

TEST_F(Engine, OutcomesAndTheDecidingStage) {
    struct Case {
        const char* what;
        std::vector<int32_t> verdicts;
        uint8_t action;
        int32_t result;
        const char* stage;
        size_t calls;
    } cases[] = {
        {"PASS ends the run", {FW_PASS, FW_DROP}, FILT_ACTION_PASS, FW_PASS, "t_v:run", 1},
        {"DROP ends the run", {FW_NEXT, FW_DROP, FW_NEXT}, FILT_ACTION_PASS, FW_DROP, "t_v:run", 2},
        {"STOP ends it undecided", {FW_STOP, FW_DROP}, FILT_ACTION_PASS, FW_STOP, "untouched", 1},
        {"NEXT_DROP on a drop filter changes nothing", {FW_NEXT_DROP(0)}, FILT_ACTION_DROP, FW_STOP, "untouched", 1},
        {"NEXT_DROP on a pass filter drops", {FW_NEXT_DROP(0)}, FILT_ACTION_PASS, FW_DROP, "t_v:run", 1},
        {"NEXT_PASS on a drop filter passes", {FW_NEXT, FW_NEXT_PASS(0)}, FILT_ACTION_DROP, FW_PASS, "t_v:run", 2},
        {"a default switched back", {FW_NEXT_DROP(0), FW_NEXT_PASS(0)}, FILT_ACTION_PASS, FW_STOP, "t_v:run", 2},
        {"NEXT_DROP with a skip", {FW_NEXT_DROP(1), FW_PASS, FW_NEXT}, FILT_ACTION_PASS, FW_DROP, "t_v:run", 2},
        {"-5 is an error", {FW_NEXT, -5, FW_PASS}, FILT_ACTION_PASS, FW_ERROR, "t_v:run", 2},
        {"STOP after a switch", {FW_NEXT_DROP(0), FW_STOP}, FILT_ACTION_PASS, FW_DROP, "t_v:run", 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> procs;
        for (int32_t x : c.verdicts) procs.push_back(v(x));
        filt_t* f = filter(procs, c.action);
        ASSERT_NE(f, nullptr) << c.what;
        Run r = run(f, false);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_STREQ(r.stage, c.stage) << c.what;
        EXPECT_EQ(r.calls.size(), c.calls) << c.what;
    }
}

TEST_F(Engine, TheLogThresholdFollowsTheFilterLevel) {
    const std::pair<uint8_t, uint32_t> cases[] = {{0, 4}, {1, 3}, {2, 2}, {3, 0}};
    for (const auto& c : cases) {
        filt_t* f = filter({v(FW_NEXT)}, FILT_ACTION_PASS, c.first);
        run(f, false);
        EXPECT_EQ(testProcs().threshold, c.second) << static_cast<int>(c.first);
    }
    filt_t* quiet = filter({v(FW_NEXT)});
    filt_db_change_verbose_mode(1);
    run(quiet, false);
    EXPECT_EQ(testProcs().threshold, 0u) << "the verbose marker counts above 3";
    filt_db_change_verbose_mode(0);
    run(quiet, false);
    EXPECT_EQ(testProcs().threshold, 4u);
}

TEST_F(Engine, TheGuardConventionSettlesOnTheFirstMatch) {
    fw_run_ctx_t ctx{};
    ctx.default_pass = 1;
    EXPECT_EQ(fw_guard_unmatched(&ctx), FW_NEXT_DROP(0)) << "nothing matched yet: drop by default";
    EXPECT_TRUE(ctx.scratch & FW_SCRATCH_SWITCHED);
    ctx.default_pass = 0;
    EXPECT_EQ(fw_guard_matched(&ctx), FW_NEXT_PASS(0)) << "a later match restores pass";
    EXPECT_EQ(fw_guard_unmatched(&ctx), FW_NEXT) << "settled";
    EXPECT_EQ(fw_guard_matched(&ctx), FW_NEXT);
    fw_run_ctx_t fresh{};
    fresh.default_pass = 1;
    EXPECT_EQ(fw_guard_matched(&fresh), FW_NEXT) << "a first match with nothing switched";
}

TEST_F(Engine, DefaultArgumentsAndReleasedBindings) {
    fw_cb_arg_t* pass = fw_get_default_pass_arg();
    int32_t refs = KI_ATOMIC_GET(&pass->refs);
    EXPECT_GE(refs, 2);
    EXPECT_EQ(fw_arg_stage(pass)->process(fw_arg_data(pass), nullptr, 0), FW_PASS);
    fw_release_default_arg(pass);
    EXPECT_EQ(KI_ATOMIC_GET(&pass->refs), refs - 1);
    const std::pair<fw_cb_arg_t* (*)(), int32_t> all[] = {{fw_get_default_drop_arg, FW_DROP},
                                                          {fw_get_default_next_arg, FW_NEXT},
                                                          {fw_get_default_next_pass_arg, FW_NEXT_PASS(0)},
                                                          {fw_get_default_next_drop_arg, FW_NEXT_DROP(0)},
                                                          {fw_get_default_stop_arg, FW_STOP}};
    for (const auto& a : all) {
        fw_cb_arg_t* arg = a.first();
        EXPECT_EQ(fw_arg_stage(arg)->process(fw_arg_data(arg), nullptr, 0), a.second);
        fw_release_default_arg(arg);
    }
    filt_t* f = filter({v(0), v(0)});
    ASSERT_NE(f, nullptr);
    uint32_t h[2] = {f->handle[0], 0};
    sfilt_kill_by_handle(h);
    EXPECT_EQ(testProcs().deleted, 2) << "the filter's end released its arguments";
}
