// The filter database against the real packet module host: a policy of N
// filters (each with net objects of 10 address ranges x 2 protocols x 5 port
// ranges, 100 peer ranges) loaded, activated and the previous policy's
// destroy events awaited; and a full module-17 walk (row by row, as the SNMP
// agent asks) over N filters, which shows how a row lookup grows with N.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/filtdb_wait.h"
#include "bench/module_host.h"
#include "cmdlink/session.h"
#include "filtdb/filtdb_monitor.h"
#include "kdev/kdev.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"

namespace {

// The link and the filter database end before the host does.
struct Host : bench::ModuleHost {
    ~Host() {
        lp_filtdb_fini();
        mrv_kern_fini();
    }
};

bool up() {
    static Host host;
    static bool ok = [] {
        MRV_STATUS st = MRV_FAILED;
        if (!mrv_kern_init(nullptr, &st)) return false;
        lp_filtdb_channel_started();
        return lp_filtdb_init();
    }();
    return ok;
}

std::vector<LPCFG::cfg_filter_t> policy(size_t n, uint32_t base) {
    std::vector<LPCFG::cfg_filter_t> v(n);
    for (size_t i = 0; i < n; i++) {
        LPCFG::cfg_filter_t& f = v[i];
        f.name = "f" + std::to_string(i);
        f.id = FILTER_ID(base + static_cast<uint32_t>(i));
        f.verdict = IPSEC_RULE_ID_PASS;
        LPCFG::netobj_t o;
        for (uint32_t a = 0; a < 10; a++) {
            LPCFG::IPRange_t r;
            r.first = 0x0A000000 + static_cast<uint32_t>(i) * 256 + a * 16;
            r.last = r.first + 7;
            o.ip.push_back(r);
        }
        o.protocol = {6, 17};
        for (uint16_t p = 0; p < 5; p++) {
            LPCFG::PortRange_t pr;
            pr.first = static_cast<uint16_t>(1000 + p * 10);
            pr.last = static_cast<uint16_t>(pr.first + 5);
            o.port.push_back(pr);
        }
        f.peer = {o};
    }
    return v;
}

std::vector<LPCFG::cfg_filter_t*> ptrs(std::vector<LPCFG::cfg_filter_t>& v) {
    std::vector<LPCFG::cfg_filter_t*> p;
    for (auto& f : v) p.push_back(&f);
    return p;
}

using bench::waitFiltersUnloaded;

void clearPolicy() {
    std::vector<LPCFG::cfg_filter_t> none;
    auto p = ptrs(none);
    (void)lp_filtdb_load_temp_filters(p, nullptr);  // fixed inputs: the result is not what is measured
    lp_filtdb_swap_filters(nullptr);
    waitFiltersUnloaded();
}

void BM_LoadAndActivate(benchmark::State& state) {
    if (!up()) return state.SkipWithError("the module host did not come up");
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<LPCFG::cfg_filter_t> sets[2] = {policy(n, 1), policy(n, 1000000)};
    int which = 0;
    for (auto _ : state) {
        auto p = ptrs(sets[which]);
        if (!lp_filtdb_load_temp_filters(p, nullptr)) return state.SkipWithError("the module refused the load");
        lp_filtdb_swap_filters(nullptr);
        waitFiltersUnloaded();  // the previous policy's destroy events
        which ^= 1;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
    clearPolicy();
}

void BM_SnmpWalk(benchmark::State& state) {
    if (!up()) return state.SkipWithError("the module host did not come up");
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<LPCFG::cfg_filter_t> set = policy(n, 1);
    auto p = ptrs(set);
    if (!lp_filtdb_load_temp_filters(p, nullptr)) return state.SkipWithError("the module refused the load");
    lp_filtdb_swap_filters(nullptr);
    FiltDbSnmpListener snmp;
    BridgeSession session{new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT};
    size_t rows = 0;
    for (auto _ : state) {
        uint32_t row = 0xFFFFFFFFu;
        rows = 0;
        for (;;) {
            std::string in(reinterpret_cast<const char*>(&row), 4), out;
            (void)snmp.ExecCommand(session, 34, in, out);  // fixed inputs: the result is not what is measured
            if (out.size() < 5 || out[4] == 1) break;
            memcpy(&row, out.data(), 4);
            ++rows;
        }
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows));
    clearPolicy();
}

BENCHMARK(BM_LoadAndActivate)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SnmpWalk)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
