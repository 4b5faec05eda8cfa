// One update cycle of the interfaces manager over 500 veth links, each with
// an address and a logical name: listing and comparison when nothing changed,
// and the whole rebuild and push after an address change. The kernel,
// filter and IKE calls are empty stand-ins here.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "filtdb/filtdb.h"
#include "ike/ike_socket.h"
#include "kernel/kern_calls.h"
#include "niid/niid_manager.h"
#include "settingstore/server.h"

bool niid_update(const niid_k_t*, uint32_t) { return true; }
bool pktcore_disp_ha_set_active() { return true; }
bool pktcore_disp_ha_set_passive() { return true; }
bool lp_filtdb_autopass_broadcast_reload(const std::vector<uint32_t>&) { return true; }
bool lp_filtdb_autopass_multicast_reload(const std::vector<uint32_t>&, uint16_t, uint32_t, __log_level&) {
    return true;
}
void IKE_RebindUDPsockets() {}

namespace {

const unsigned kPairs = 250;

bool batch(const std::string& lines) {
    FILE* p = popen("ip -batch -", "w");
    if (p == nullptr) return false;
    fwrite(lines.data(), 1, lines.size(), p);
    return pclose(p) == 0;
}

void BM_CycleUnchanged(benchmark::State& state) {
    RNetworkInterfacesManager m;
    m.UpdateInterfacesInfo();
    for (auto _ : state) m.UpdateInterfacesInfo();
    state.counters["links"] = static_cast<double>(m.systemList().size());
}
BENCHMARK(BM_CycleUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CycleChanged(benchmark::State& state) {
    RNetworkInterfacesManager m;
    m.UpdateInterfacesInfo();
    static bool added = false;  // the kernel keeps it between runs
    for (auto _ : state) {
        state.PauseTiming();
        batch(std::string(added ? "addr del" : "addr add") + " 10.250.0.1/32 dev bv0\n");
        added = !added;
        state.ResumeTiming();
        m.UpdateInterfacesInfo();
    }
    state.counters["table"] = static_cast<double>(m.niidTable().size());
}
BENCHMARK(BM_CycleChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        fprintf(stderr, "niid_cycle_bench: needs root for a network namespace of its own\n");
        return 1;
    }
    std::string setup;
    auto& list = LPARAMS::server.INTERFACES;
    for (unsigned i = 0; i < kPairs; ++i) {
        const std::string a = "bv" + std::to_string(2 * i), b = "bv" + std::to_string(2 * i + 1);
        setup += "link add " + a + " type veth peer name " + b + "\nlink set " + a + " up\nlink set " + b + " up\n";
        setup += "addr add 10." + std::to_string(i / 100 + 1) + "." + std::to_string(i % 100) + ".1/24 dev " + a + "\n";
        setup +=
            "addr add 10." + std::to_string(i / 100 + 101) + "." + std::to_string(i % 100) + ".1/24 dev " + b + "\n";
        for (const std::string& link : {a, b}) {
            LPARAMS::Server::INTERFACE_t* item = LPARAMS::Server::listAdd(list);
            item->REAL_NAME.setValue(link);
            item->PSEUDO_NAME.setValue("if_" + link);
        }
    }
    if (!batch(setup)) {
        fprintf(stderr, "niid_cycle_bench: cannot set up the links\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
