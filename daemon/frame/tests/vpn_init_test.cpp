// The start-up table's engine over tables of recording stages: start order,
// the undo of a failed start, the stop, the start log and the events.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include "frame/vpn_init.h"
#include "frame_fixture.h"
#include "ike/ike_init.h"
#include "ike/ike_version.h"
#include "tracebuf.h"

namespace {

struct Step {
    const char* name;
    MRV_STATUS status;
    bool hasInit;
    bool hasFini;
};

std::vector<Step> g_plan;
std::vector<std::string> g_calls;
std::string g_callFile;  // also written to, so the update command's turn shows

void record(const std::string& call) {
    g_calls.push_back(call);
    if (!g_callFile.empty()) std::ofstream(g_callFile, std::ios::app) << call << "\n";
}

template <size_t I>
MRV_STATUS init_step() {
    record(std::string("init ") + g_plan[I].name);
    if (g_plan[I].status != 0) APPEND_CALLSTACK_INFO("the stage's own reason");
    return g_plan[I].status;
}
template <size_t I>
void fini_step() {
    record(std::string("fini ") + g_plan[I].name);
}

template <size_t... I>
std::vector<vpn_init_row> rows_of(std::index_sequence<I...>) {
    return {vpn_init_row{g_plan[I].name, g_plan[I].hasInit ? init_step<I> : nullptr,
                         g_plan[I].hasFini ? fini_step<I> : nullptr}...};
}
const size_t kMaxSteps = 8;
std::vector<vpn_init_row> table(const std::vector<Step>& plan) {
    g_plan = plan;
    g_plan.resize(kMaxSteps, Step{"unused", 0, false, false});
    std::vector<vpn_init_row> rows = rows_of(std::make_index_sequence<kMaxSteps>());
    rows.resize(plan.size());
    return rows;
}

std::string stageLine(const char* verb, const char* name, const char* result) {
    char line[128];
    snprintf(line, sizeof line, "] %s module %-30s%s", verb, name, result);
    return line;
}

class StartTable : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_callFile.clear();
        kt::shell("mkdir -p '" + std::string(systemLogDir()) + "'");
    }
    void TearDown() override { updateContext.command.clear(); }
    std::string startLog() { return kt::readFile(VpnInitLog::path()); }
};

TEST_F(StartTable, FailedStageUndoesTheStartedOnesInReverse) {
    auto rows = table({{"lparams", 0, true, false},
                       {"log subsystem", 0, true, true},
                       {"integrity checking", 0, true, false},
                       {"crypto plugins", 60, true, true},
                       {"kernel modules", 0, true, true}});
    EXPECT_EQ(60, vpn_run_init(rows.data(), rows.size()));
    EXPECT_EQ((std::vector<std::string>{"init lparams", "init log subsystem", "init integrity checking",
                                        "init crypto plugins", "fini log subsystem"}),
              g_calls);
    const std::string log = startLog();
    EXPECT_NE(std::string::npos, log.find("] Initializing VPN service: " + std::string(productSpecs()) + "\n"));
    EXPECT_NE(std::string::npos, log.find(stageLine("initializing", "integrity checking", "done\n")));
    EXPECT_NE(std::string::npos, log.find(stageLine("initializing", "crypto plugins", "failed. Error code 0x3c\n")));
    EXPECT_NE(std::string::npos, log.find("] detailed error description: \nthe stage's own reason (file: "));
    EXPECT_EQ(std::string::npos, log.find("kernel modules"));
    EXPECT_EQ(std::string::npos, log.find("finaliz"));
}

// The engine's stage with no IKE version registered (this program registers
// none): the start stops there, and the start log says what is missing.
TEST_F(StartTable, IkeStageWithoutAnIkeVersionStopsTheStartAndSaysWhy) {
    ASSERT_EQ(nullptr, ikeVersionOps(1));
    ASSERT_EQ(nullptr, ikeVersionOps(2));
    ClearCallstackInfo();
    const vpn_init_row rows[] = {{"IKE", [] { return IKE_Init(nullptr); }, IKE_Fini}};
    EXPECT_EQ(9, vpn_run_init(rows, 1));
    const std::string log = startLog();
    EXPECT_NE(std::string::npos, log.find(stageLine("initializing", "IKE", "failed. Error code 0x9\n")));
    EXPECT_NE(std::string::npos, log.find("] detailed error description: \nno IKE version registered (file: "));
    ClearCallstackInfo();
}

TEST_F(StartTable, StagesStartWhenTheStartLogCannotBeCreated) {
    const std::string dir = std::string(systemLogDir());
    kt::shell("rm -rf '" + dir + "' && touch '" + dir.substr(0, dir.size() - 1) + "'");
    auto rows = table({{"a", 0, true, true}, {"b", 0, true, false}});
    EXPECT_EQ(0, vpn_run_init(rows.data(), rows.size()));
    vpn_run_fini(rows.data(), rows.size());
    EXPECT_EQ((std::vector<std::string>{"init a", "init b", "fini a"}), g_calls);
    kt::shell("rm -f '" + dir.substr(0, dir.size() - 1) + "' && mkdir -p '" + dir + "'");
}

TEST_F(StartTable, StopFinalisesInReverseThenRunsTheUpdateCommand) {
    g_callFile = kt::makeTempDir("stop") + "/calls";
    auto rows = table({{"first", 0, true, true}, {"middle", 0, true, false}, {"last", 0, true, true}});
    ASSERT_EQ(0, vpn_run_init(rows.data(), rows.size()));
    updateContext.command = "echo update >> '" + g_callFile + "'";
    vpn_run_fini(rows.data(), rows.size());
    EXPECT_EQ("init first\ninit middle\ninit last\nfini last\nfini first\nupdate\n", kt::readFile(g_callFile));
    const std::string log = startLog();
    EXPECT_NE(std::string::npos, log.find("] finalization started:\n"));
    EXPECT_NE(std::string::npos, log.find(stageLine("finalizing", "last", "done\n")));
    EXPECT_EQ(std::string::npos, log.find(stageLine("finalizing", "middle", "")));
    // The stop appends: the start's lines stay.
    EXPECT_NE(std::string::npos, log.find(stageLine("initializing", "first", "done\n")));

    // An empty command runs nothing.
    updateContext.command.clear();
    vpn_run_fini(rows.data(), rows.size());
    EXPECT_EQ("init first\ninit middle\ninit last\nfini last\nfini first\nupdate\nfini last\nfini first\n",
              kt::readFile(g_callFile));
}

// With the real log stage: events 18 and 16 once the log runs, never for
// the two stages before it.
TEST_F(StartTable, EventsOfTheStartOnceTheLogRuns) {
    auto& level = LPARAMS::server.LOG.LOG_LEVEL;
    const int savedLevel = level.getValue();
    level.setValue(3);
    ASSERT_EQ(1, timers_init());
    g_plan = {{"lparams", 0, true, false}, {"a", 0, true, true}, {"b", 9, true, true}};
    g_plan.resize(kMaxSteps, Step{"unused", 0, false, false});
    const vpn_init_row rows[] = {{"lparams", init_step<0>, nullptr},
                                 {"log subsystem", x_log_init, x_log_fini},
                                 {"a", init_step<1>, fini_step<1>},
                                 {"b", init_step<2>, fini_step<2>}};
    EXPECT_EQ(9, vpn_run_init(rows, 4));
    timers_fini();
    level.setValue(savedLevel);
    EXPECT_EQ((std::vector<std::string>{"init lparams", "init a", "init b", "fini a"}), g_calls);
    const std::string events = kt::readFile(ft::logFile());
    EXPECT_NE(std::string::npos, events.find("SYSTEM\tInitializing module: a\n"));
    EXPECT_NE(std::string::npos, events.find("SYSTEM\tInitializing module: b\n"));
    EXPECT_NE(std::string::npos, events.find("VPN service (" + std::string(productSpecs()) +
                                             ") not started. Initialization failed for module: b, error 9\n"));
    EXPECT_EQ(std::string::npos, events.find("Initializing module: lparams"));
    EXPECT_EQ(std::string::npos, events.find("Initializing module: log subsystem"));
    EXPECT_EQ(std::string::npos, events.find("started normally"));
}

// Changed parameters are written while the log still runs, so their event
// comes before the stop's own.
TEST_F(StartTable, ChangedParametersAreSavedBeforeTheLogStops) {
    auto& exptime = LPARAMS::server.ADMIN.SESSION_EXPTIME;
    const unsigned saved = exptime.getValue();
    ASSERT_EQ(1, timers_init());
    const vpn_init_row rows[] = {{"log subsystem", x_log_init, x_log_fini}};
    ASSERT_EQ(0, vpn_run_init(rows, 1));
    ASSERT_TRUE(x_lparams_manager_save("test"));
    exptime.setValue(77);
    vpn_run_fini(rows, 1);
    timers_fini();
    exptime.setValue(saved);

    const std::string events = kt::readFile(ft::logFile());
    const size_t savedAt = events.find("Local settings has been saved [VPN_Fini]");
    ASSERT_NE(std::string::npos, savedAt);
    EXPECT_LT(savedAt, events.find("stopped normally"));
    EXPECT_NE(std::string::npos, kt::readFile(LPARAMS::Server::Server_t::settingsFile()).find("SESSION_EXPTIME=77\n"));
}

}  // namespace
