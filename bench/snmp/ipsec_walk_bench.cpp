// "SNMP walk of 10k SAs", the IPsec SA table: snmpwalk through snmpd and the
// mibhook module of its 14 columns over 10,000 ESP pairs loaded into the
// real packet module host (made as the SA database benchmark makes them),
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
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "null_instance.h"
#include "prodinfo.h"
#include "sadb/sadb_delete.h"
#include "sadb/sadb_monitor.h"
#include "sadb/sadb_sel.h"
#include "sadb/sadb_storage.h"
#include "snmp/snmpmap.h"
#include "snmpd_agent.h"

namespace {

using namespace LPSADB;

const uint32_t kPairs = 10000;
constexpr uint32_t kSpiBase = 0x10000;
// The table's columns as module 18 serves them.
const std::vector<long> kColumns = {279, 284, 285, 286, 287, 289, 290, 291, 292, 293, 294, 295, 296, 299};
const std::string kTable = "." + mibtable::RootText() + ".2.1.3.10.1";
const std::string kProbe = "." + mibtable::RootText() + ".2.1.3.3.0";

bool no_kill(uint32_t) { return true; }

sa_pair_t* esp_pair(uint32_t bundle, uint32_t in_spi, uint32_t out_spi) {
    auto* p = new sa_pair_t(bundle * 4 + SLOT_ESP);
    p->in.proto = p->out.proto = PROTO_ESP;
    p->out.flags = 1;
    p->in.sa_idx = p->index * 2;
    p->out.sa_idx = p->index * 2 + 1;
    p->in.spi = in_spi;
    p->out.spi = out_spi;
    return p;
}

IkeIpPort peer_of(uint32_t i) { return IkeIpPort(0x0A000000 + (i % 1000), 500); }

// n ESP pairs loaded into the module and the storage.
bool load_pairs(uint32_t n) {
    IkeTrSel trsel;
    trsel.first[0].kind = trsel.first[1].kind = IkeSingleTrSel::SINGLE;
    trsel.first[0].first = 0x0A000001;
    trsel.first[1].first = 0x0A000002;
    sel_block_t* sel = create_bundle_selector_t_(0, trsel, no_log_ident());
    const kern_sel_block_t view = sel_block_view(sel);
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; ++i) {
        write_lock_t lock;
        auto* b = new sa_bundle_t;
        b->index = lock.get_next_index();
        b->esp = esp_pair(b->index, kSpiBase + i, kSpiBase + i);
        b->esp->bundle = b;
        b->esp->rule_text = "esp null";
        CP_HANDLE opened[2] = {nullptr, nullptr};
        int k = 0;
        for (kern_sa_context_t* c : {&b->esp->in, &b->esp->out}) {
            c->rule_text = b->esp->rule_text.c_str();
            c->ike_saref = 1;
            c->cipher_handle = st::null_cipher_handle(&opened[k++]);
            c->block_len = 1;
        }
        b->esp->in.selector = &view;
        ok = mrv_sadb_add_sa(&b->esp->in) && mrv_sadb_add_sa(&b->esp->out);
        b->esp->in.selector = nullptr;
        // The kernel SAs hold the instances now; the provider's handles go.
        for (CP_HANDLE h : opened)
            if (h != nullptr) cp_vpn_app_close(h);
        IkeId peer;
        lock.sa_bundle_insert(b, 1, peer, peer_of(i), no_log_ident());
    }
    sel_block_free(sel);
    return ok;
}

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
