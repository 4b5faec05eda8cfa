// "SNMP walk of 10k SAs", the IKE SA table: snmpwalk through snmpd and the
// mibhook module of its 58 columns over 10,000 IKE SAs (made as the IKE
// bridge benchmark makes them), beside the direct walk of the same columns
// through module 16 over the bridge, in one run. Each reports its total
// time, the bridge commands it cost and the time per GETNEXT (per command
// for the direct walk); the context names the machine.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmdlink/client.h"
#include "cmdlink/server.h"
#include "ike/ike_interface.h"
#include "ike/ike_listeners.h"
#include "fake_sa_table.h"
#include "ike_fakes.h"
#include "snmp/snmpmap.h"
#include "snmpd_agent.h"

namespace {

const unsigned kSas = 10000;
const long kFirstColumn = 113, kLastColumn = 170;
// The IKE SA table, and a counter of module 16 that shows the module loaded.
const std::string kTable = "." + mibtable::RootText() + ".2.60.5.18.1";
const std::string kProbe = "." + mibtable::RootText() + ".2.60.5.1.1.0";

snmpbench::CountingListener* g_counted = nullptr;
snmpbench::Agent* g_agent = nullptr;
BridgeSession* g_session = nullptr;

void fillTable() { ikebench::fillFakeIkeSaTable(kSas); }

void BM_SnmpwalkIkeSaTable(benchmark::State& state) {
    snmpbench::WalkThroughAgent(state, *g_agent, *g_counted, kTable);
}

void BM_DirectIkeSaTable(benchmark::State& state) {
    std::vector<long> columns;
    for (long column = kFirstColumn; column <= kLastColumn; ++column) columns.push_back(column);
    snmpbench::WalkDirect(state, *g_session, IkeSnmpListener::MODULE, columns);
}

BENCHMARK(BM_SnmpwalkIkeSaTable)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DirectIkeSaTable)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The bridge's socket name is taken from the product root when the
    // libraries load: the root must be set before this program starts, so
    // that the bridge server here and snmpd's module meet on it.
    const char kOwned[] = "SNMP_WALK_BENCH_ROOT";
    const char* owned = getenv(kOwned);
    const char* set = getenv("TOLVANE_ROOT");
    if (owned == nullptr || set == nullptr || strcmp(owned, set) != 0) {
        char made[] = "/tmp/snmp_walk_bench.XXXXXX";
        if (mkdtemp(made) == nullptr) return 2;
        setenv("TOLVANE_ROOT", made, 1);
        setenv(kOwned, made, 1);
        execv("/proc/self/exe", argv);
        return 2;
    }
    const std::string root = set;
    ikt::infoHooks().access = [](IkeSaInfoAccess& access) {
        if (ikeCommandListener != nullptr) ikeCommandListener->infoAccessIkeSa(access);
    };
    fillTable();
    ikeCommandListener = new IkeCommandListener;
    ikeSnmpListener = new IkeSnmpListener;
    g_counted = new snmpbench::CountingListener(IkeSnmpListener::MODULE, *ikeSnmpListener);
    if (!ikeCommandListener->Register()) return 2;
    AddCommandListener(g_counted);
    BridgeServerSide_init();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         g_session == nullptr && std::chrono::steady_clock::now() < end;) {
        g_session = CommandSender::Instance().OpenNewSession("snmp walk bench", RW_MODE_TIMEOUT);
        if (g_session == nullptr) std::this_thread::yield();
    }
    g_agent = new snmpbench::Agent(root, MIBHOOK_MODULE, SANITIZER_PRELOAD);
    bool ready = g_session != nullptr && g_agent->WaitReady(kProbe);
    if (!ready) fprintf(stderr, "the bridge server or snmpd with the module did not start\n");
    benchmark::AddCustomContext("machine", snmpbench::Machine());
    benchmark::AddCustomContext("ike_sas", std::to_string(kSas));

    benchmark::Initialize(&argc, argv);
    if (ready) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    delete g_agent;
    if (g_session != nullptr) CommandSender::Instance().CloseSession(g_session);
    BridgeServerSide_finit();
    delete g_counted;
    delete ikeSnmpListener;
    ikeSnmpListener = nullptr;
    delete ikeCommandListener;
    ikeCommandListener = nullptr;
    (void)ikeSaList.clear(IKE_CLEAR_NOW, nullptr, IKE_RULE_ID_INVALID);  // refused only while a clear runs
    if (getenv("KORMINE_KEEP_BENCH_ROOT") == nullptr) {
        std::string cleanup = "rm -rf " + root;
        (void)system(cleanup.c_str());  // a root left behind is only litter in /tmp
    }
    return ready ? 0 : 2;
}
