// Applying a policy with every collaborator recorded: the order of the steps,
// the failures that keep the old policy, the change-time timer, clearing
// everything and the command run after an activation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

// The policy types come before the event log's copy of them.
#include "lsp/lsp_apply.h"
#include "kern_log.h"
#include "lsp_fake_policy.h"
#include "settingstore/server.h"

namespace {

using lsptest::FakePolicy;
using lsptest::g_calls;
using lsptest::rec;

const time_t kNow = 1700000000;
// Outcomes of the three steps that can still refuse a policy. SetUp lets them all succeed, and a
// test turns off the one it studies.
bool g_parseOk, g_ethOk, g_loadOk;
// What the module refuses after the filters were loaded.
std::vector<std::string> g_interfaceWarnings, g_swapWarnings;
std::string g_parseWarning;
// Zero stands for a policy without a change time and arms no timer.
int32_t g_changetime;

// The steps log their names, with the arguments that matter, to g_calls, so a test can compare the
// whole sequence as one list. An entry reworded here has to be changed in the expected lists too.
LSPapply_ops_t recording() {
    LSPapply_ops_t o;
    o.parse = [](const std::string& text, const TLogIdent*, std::string* error) -> LPCFG::vlsp_t* {
        rec("parse " + text);
        if (!g_parseOk) {
            *error = "syntax error";
            return nullptr;
        }
        // A parse can succeed and still leave a warning in the string that otherwise carries the
        // error, so the returned pointer decides, not the text.
        if (error != nullptr) *error = g_parseWarning;
        // The caller takes over the new policy. The swap step releases it, or the code under test
        // does when a later step fails.
        auto* p = new FakePolicy();
        p->changetime_ = g_changetime;
        p->header_.title = "new";
        return p;
    };
    // The comma operator records the step first and then yields the chosen outcome.
    o.push_eth_filters = [](const std::vector<LPCFG::eth_filter_t*>&) { return rec("eth"), g_ethOk; };
    o.load_temp_filters = [](const std::vector<LPCFG::cfg_filter_t*>&, const TLogIdent*) {
        return rec("load"), g_loadOk;
    };
    o.sadb_pause = [] { rec("sadb_pause"); };
    o.sadb_resume = [] { rec("sadb_resume"); };
    o.ike_pause = [] { rec("ike_pause"); };
    o.ike_resume = [] { rec("ike_resume"); };
    o.ike_clear = [](int mode) { rec("ike_clear " + std::to_string(mode)); };
    o.sadb_killall = [] { rec("killall"); };
    o.leases_clearall = [] { rec("leases"); };
    o.reload_interfaces = [](const std::vector<std::string>* names, std::vector<std::string>* warnings) {
        // A load passes the interface names, here "eth0", while clearing with reload passes null
        // and gives "interfaces none". A list must not be empty, since its first name is read.
        rec(names == nullptr ? "interfaces none" : "interfaces " + names->front());
        if (warnings != nullptr)
            warnings->insert(warnings->end(), g_interfaceWarnings.begin(), g_interfaceWarnings.end());
    };
    o.arm_change_timer = [](int seconds) { rec("timer " + std::to_string(seconds)); };
    o.swap = [](LPCFG::vlsp_t* policy, const TLogIdent*, const char*) {
        // The title is read before release(), as the policy may not be used after that. In the
        // expected lists "swap new" is therefore followed by "release".
        rec("swap " + policy->header().title);
        policy->release();
    };
    o.swap_filters = [](const TLogIdent*, std::vector<std::string>* warnings) {
        rec("swap_filters");
        // The warnings are appended, so those left earlier by the interfaces stay in front.
        warnings->insert(warnings->end(), g_swapWarnings.begin(), g_swapWarnings.end());
    };
    o.rebind_ike_sas = [](lsp_rebind_map_t& rules) {
        rec("rebind_ike");
        // One made-up IKE SA with one rule. The next step logs the size of the map it is given, so
        // "rebind_ipsec 1" shows that this entry was handed on.
        rules[7].push_back(IKE_RULE_ID{3});
    };
    o.rebind_ipsec_sas = [](const lsp_rebind_map_t& rules) { rec("rebind_ipsec " + std::to_string(rules.size())); };
    // This step and the next run after the policy has been released, yet must still get a header
    // with the title "new".
    o.set_snmp = [](const LPCFG::header_t& h) { rec("snmp " + h.title); };
    o.set_update = [](const LPCFG::header_t& h) { rec("update " + h.title); };
    o.rebind_ike_sockets = [] { rec("sockets"); };
    o.sadb_ike_clear = [](int mode) { rec("sadb_ike_clear " + std::to_string(mode)); };
    o.policy_clearall = [](int mode) { rec("policy_clearall " + std::to_string(mode)); };
    o.activate_ddp = [] { rec("ddp"); };
    o.run_shell = [](const char* command) { return rec(std::string("shell ") + command), std::system(command); };
    o.now = [] { return kNow; };
    return o;
}

class LspApply : public ::testing::Test {
protected:
    void SetUp() override {
        // The whole table is saved, so a test may also set single entries to null.
        saved_ = g_lsp_apply_ops;
        g_lsp_apply_ops = recording();
        g_calls.clear();
        g_parseOk = g_ethOk = g_loadOk = true;
        g_changetime = 0;
        g_interfaceWarnings.clear();
        g_swapWarnings.clear();
        g_parseWarning.clear();
        savedKeep_ = LPARAMS::server.IKE.SAVE_SA_ON_RELOAD_LSP.getValue();
        savedVerbose_ = LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue();
        savedCommand_ = LPARAMS::server.HA.ON_ACTIVATE_LSP.getValue();
    }
    void TearDown() override {
        g_lsp_apply_ops = saved_;
        LPARAMS::server.IKE.SAVE_SA_ON_RELOAD_LSP.setValue(savedKeep_);
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(savedVerbose_);
        LPARAMS::server.HA.ON_ACTIVATE_LSP.setValue(savedCommand_);
    }

    kt45::KernLog log_;
    LSPapply_ops_t saved_;
    bool savedKeep_ = false, savedVerbose_ = false;
    std::string savedCommand_;
};

TEST_F(LspApply, StepsInOrderWithAndWithoutSurvivingSas) {
    // With keep set, IKE is paused, the SAs are rebound to the new rules and IKE is resumed.
    // Without it the IKE state, the SAs and the leases are cleared before the swap, and nothing is
    // left to rebind. In both cases the SA database is paused after the filters are loaded and
    // resumed after they are swapped.
    struct Case {
        bool keep;
        std::vector<std::string> calls;
        // The logged texts without their common prefix. They are compared exactly, the spelling
        // "stoppped" included.
        std::vector<std::string> progress;
    } cases[] = {
        {true,
         {"parse T", "eth", "load", "sadb_pause", "ike_pause", "interfaces eth0", "swap new", "release", "swap_filters",
          "rebind_ike", "rebind_ipsec 1", "ike_resume", "sadb_resume", "snmp new", "update new", "sockets"},
         {"parse lsp started", "parse lsp stoppped", "swap filters started", "swap filters stopped",
          "HA restore started", "HA restore stopped"}},
        {false,
         {"parse T", "eth", "load", "sadb_pause", "ike_clear 1", "killall", "leases", "interfaces eth0", "swap new",
          "release", "swap_filters", "sadb_resume", "snmp new", "update new", "sockets"},
         {"parse lsp started", "parse lsp stoppped", "IkeClear started", "IkeClear stopped", "sadb clear started",
          "sadb clear stopped", "swap filters started", "swap filters stopped", "HA restore started",
          "HA restore stopped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep ? "SAs survive" : "SAs cleared");
        LPARAMS::server.IKE.SAVE_SA_ON_RELOAD_LSP.setValue(c.keep);
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
        g_calls.clear();
        log_.take();
        std::string error;
        // The 1 is the clear mode, which comes back as "ike_clear 1" when the SAs are not kept.
        EXPECT_TRUE(lp_sadb_load_configuration_(1, "T", nullptr, &error));
        EXPECT_EQ(g_calls, c.calls);
        EXPECT_TRUE(error.empty());
        std::vector<std::string> expected;
        for (const std::string& p : c.progress)
            expected.push_back("LOG_MSG_LP_SADB_INFO: lp_sadb_load_configuration_ " + p);
        std::vector<std::string> texts = log_.textsOf(364);
        // Cuts off what the log puts before the text. A text without "LOG_MSG" would make substr
        // throw.
        for (std::string& t : texts) t = t.substr(t.find("LOG_MSG"));
        EXPECT_EQ(texts, expected);
    }
}

TEST_F(LspApply, NoProgressTextsWithoutVerboseMode) {
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
    // A null error string has to be accepted as well.
    EXPECT_TRUE(lp_sadb_load_configuration_(0, "T", nullptr, nullptr));
    EXPECT_TRUE(log_.textsOf(364).empty());
}

TEST_F(LspApply, FailuresUpToTheFilterLoadKeepTheOldPolicy) {
    // Each row fails one step, and the sequence ends there. "release" follows when a policy had
    // been parsed, and no "sadb_pause" appears because the SA database is not touched before the
    // load succeeds.
    struct Case {
        bool parse, eth, load;
        std::vector<std::string> calls;
        std::string error;
    } cases[] = {
        {false, true, true, {"parse T"}, "syntax error"},
        {true, false, true, {"parse T", "eth", "release"}, "failed to prepare eth filters for loading to driver"},
        {true, true, false, {"parse T", "eth", "load", "release"}, "can't load filters to driver"},
    };
    // Verbose mode makes the progress texts countable. Even when the parse succeeds and the
    // filters are refused there is one text, because the end of the parse is logged only once the
    // load has succeeded.
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        g_parseOk = c.parse;
        g_ethOk = c.eth;
        g_loadOk = c.load;
        g_calls.clear();
        log_.take();
        std::string error;
        EXPECT_FALSE(lp_sadb_load_configuration_(0, "T", nullptr, &error));
        EXPECT_EQ(g_calls, c.calls);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(log_.textsOf(364).size(), 1u) << "only the parse's start";
    }
}

// The policy is active all the same, but the status shows what is missing.
TEST_F(LspApply, PartsTheModuleRefusedAfterTheLoadAreAWarning) {
    // The warnings are joined with "; " behind a single "#warn: ", those of the interfaces before
    // those of the swap. A parser's warning that already has the prefix keeps it: "#warn:
    // deprecated value" and "eth dropped" give "#warn: deprecated value; eth dropped".
    struct Case {
        std::string parse;
        std::vector<std::string> interfaces, swap;
        std::string error;
    } cases[] = {
        {"", {}, {}, ""},
        {"", {"interfaces refused"}, {}, "#warn: interfaces refused"},
        {"",
         {"interfaces refused"},
         {"eth dropped", "ike refused"},
         "#warn: interfaces refused; eth dropped; ike refused"},
        {"#warn: deprecated value", {}, {"eth dropped"}, "#warn: deprecated value; eth dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        g_parseWarning = c.parse;
        g_interfaceWarnings = c.interfaces;
        g_swapWarnings = c.swap;
        g_calls.clear();
        std::string error;
        EXPECT_TRUE(lp_sadb_load_configuration_(0, "T", nullptr, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(g_calls.back(), "sockets") << "every step still runs";
    }
}

TEST_F(LspApply, ChangeTimeArmsTheTimerForFutureAndPastTimes) {
    // The delay is the change time minus now, but not below 0: kNow + 30 gives "timer 30", and
    // kNow - 30 gives "timer 0".
    struct Case {
        int32_t changetime;
        std::string timer;
    } cases[] = {
        {int32_t(kNow + 30), "timer 30"}, {int32_t(kNow - 30), "timer 0"}, {int32_t(kNow), "timer 0"}, {0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changetime);
        g_changetime = c.changetime;
        g_calls.clear();
        ASSERT_TRUE(lp_sadb_load_configuration_(0, "T", nullptr, nullptr));
        // g_calls holds the other steps too, so the entries that begin with "timer" are picked
        // out. Comparing the whole list also catches a timer armed twice or without need.
        std::vector<std::string> timers;
        for (const std::string& call : g_calls)
            if (call.rfind("timer", 0) == 0) timers.push_back(call);
        EXPECT_EQ(timers, c.timer.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.timer});
    }
}

TEST_F(LspApply, AbsentCollaboratorsAreSkipped) {
    // No update library and no cluster: the rest still runs.
    g_lsp_apply_ops.set_update = nullptr;
    g_lsp_apply_ops.cluster_restore = nullptr;
    EXPECT_TRUE(lp_sadb_load_configuration_(0, "T", nullptr, nullptr));
    EXPECT_EQ(g_calls.back(), "sockets");
}

TEST_F(LspApply, ClearingEverything) {
    // The mode reaches both clearing steps. The default policy is activated while the SA database
    // is still paused, so the database resumes with that policy in place.
    lp_sadb_clearall_(0, false);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"sadb_pause", "sadb_ike_clear 0", "policy_clearall 0", "killall",
                                                 "ddp", "sadb_resume"}));
    g_calls.clear();
    // Reload adds the interfaces, with no list of names, and the IKE sockets, both before the
    // database resumes.
    lp_sadb_clearall_(1, true);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"sadb_pause", "sadb_ike_clear 1", "policy_clearall 1", "killall",
                                                 "ddp", "interfaces none", "sockets", "sadb_resume"}));
}

// The command runs through the real shell; its raw status is logged.
TEST_F(LspApply, CommandAfterAnActivation) {
    struct Case {
        std::string command;
        bool verbose;
        // begins counts message 556, which needs verbose mode; done holds the texts of message
        // 557, logged in either mode.
        size_t begins;
        std::vector<std::string> done;
    } cases[] = {
        {"exit 3", false, 0, {"Exec [ON_ACTIVATE_LSP]: exit 3, result: 768"}},
        {"exit 3", true, 1, {"Exec [ON_ACTIVATE_LSP]: exit 3, result: 768"}},
        {"true", false, 0, {"Exec [ON_ACTIVATE_LSP]: true, result: 0"}},
        {"", true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        LPARAMS::server.HA.ON_ACTIVATE_LSP.setValue(c.command);
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(c.verbose);
        g_calls.clear();
        log_.take();
        lp_sadb_after_activate_();
        // take() empties the log, so both messages are sorted out of this one copy.
        std::vector<kt45::Logged> logged = log_.take();
        size_t begins = 0;
        std::vector<std::string> done;
        for (const kt45::Logged& l : logged) {
            if (l.id == 556) ++begins;
            if (l.id == 557) done.push_back(l.text.substr(l.text.find("Exec")));
        }
        EXPECT_EQ(begins, c.begins);
        EXPECT_EQ(done, c.done);
        // The shell is the one step recorded here, so the size of g_calls tells whether a command
        // ran.
        EXPECT_EQ(g_calls.size(), c.command.empty() ? 0u : 1u) << "an empty command runs no shell";
    }
}

}  // namespace
