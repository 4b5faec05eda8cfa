// "SNMP walk of 10k SAs", the IPsec SA table: snmpwalk through snmpd and the
// mibhook module of its 14 columns over 10,000 ESP pairs loaded into the
// real packet module host (made as the SA database benchmark makes them,
// with its esp_pairs.h),
// beside the direct walk of the same columns through module 18 over the
// bridge, in one run. Each reports its total time, the bridge commands it
// cost and the time per GETNEXT (per command for the direct walk); the
// context names the machine.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/module_host.h"
#include "cmdlink/client.h"
#include "cmdlink/server.h"
#include "cp/cryptofront.h"
#include "journal/log_catalogue.h"
#include "kdev/kdev.h"
#include "kernel/kern_link.h"
#include "prodinfo.h"
#include "sadb/sadb_monitor.h"
#include "snmp/snmpmap.h"
#include "esp_pairs.h"
#include "snmpd_agent.h"

namespace {

using namespace sadbbench;

const uint32_t kPairs = 10000;
// The table's columns as module 18 serves them.
const std::vector<long> kColumns = {279, 284, 285, 286, 287, 289, 290, 291, 292, 293, 294, 295, 296, 299};
const std::string kTable = "." + mibtable::RootText() + ".2.1.3.10.1";
const std::string kProbe = "." + mibtable::RootText() + ".2.1.3.3.0";

// The IKE counters that follow the table in the walk, as module 16 answers
// them (this program has no IKE engine): the walk's last GETNEXT reads one.
class IkeCounters : public CommandListener {
public:
    IkeCounters() : CommandListener(bridge::module::SnmpIke) {}
    ~IkeCounters() override { DelCommandListener(this); }
    bool ExecCommand(BridgeSession&, long command, const std::string& in, std::string& out) override {
        if (!in.empty() || command < 19 || command > 112) return false;
        out.assign(4, '\0');
        return true;
    }
};

// The module host with the pairs, module 18 counted on the bridge server,
// a client session and snmpd with the module; made at the first benchmark.
struct Setup : bench::ModuleHost {
    bool kernel = false, up = false;
    SnmpIPsecSAInfoCmdListener listener;
    snmpbench::CountingListener counted{bridge::module::SnmpIpsecSa, listener};
    IkeCounters ike;
    BridgeSession* session = nullptr;
    std::unique_ptr<snmpbench::Agent> agent;

    Setup() {
        if (!ready()) return;
        mkdir(systemEtcDir(), 0755);
        static const char zero = 0;
        MRV_STATUS status = MRV_FAILED;
        kernel = CP_Init(&zero, 1, [](const char*, int, int, const char*) {}) == CP_OK &&
                 mrv_kern_init(kapi_app_messages_lost, &status);
        kernel_sa_kill = no_kill;
        if (!kernel || !load_pairs(kPairs)) return;
        AddCommandListener(&counted);
        AddCommandListener(&ike);
        BridgeServerSide_init();
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             session == nullptr && std::chrono::steady_clock::now() < end;) {
            session = CommandSender::Instance().OpenNewSession("snmp walk bench", RW_MODE_TIMEOUT);
            if (session == nullptr) std::this_thread::yield();
        }
        agent.reset(new snmpbench::Agent(getenv("TOLVANE_ROOT"), MIBHOOK_MODULE, SANITIZER_PRELOAD));
        up = session != nullptr && agent->WaitReady(kProbe);
    }
    ~Setup() {
        agent.reset();
        if (session != nullptr) CommandSender::Instance().CloseSession(session);
        BridgeServerSide_finit();
        lp_sadb_storage_clear();
        if (kernel) {
            (void)mrv_sadb_clear();  // refused only without the module channel
            mrv_kern_fini();
        }
    }
};

// Before the benchmarks' main prints the context.
const bool g_machineNamed = (benchmark::AddCustomContext("machine", snmpbench::Machine()), true);

Setup& setup() {
    static Setup made;
    return made;
}

void BM_SnmpwalkIpsecSaTable(benchmark::State& state) {
    Setup& s = setup();
    if (!s.up) return state.SkipWithError("the module host, the bridge or snmpd did not come up");
    snmpbench::WalkThroughAgent(state, *s.agent, s.counted, kTable);
}

void BM_DirectIpsecSaTable(benchmark::State& state) {
    Setup& s = setup();
    if (!s.up) return state.SkipWithError("the module host, the bridge or snmpd did not come up");
    snmpbench::WalkDirect(state, *s.session, bridge::module::SnmpIpsecSa, kColumns);
}

BENCHMARK(BM_SnmpwalkIpsecSaTable)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DirectIpsecSaTable)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
