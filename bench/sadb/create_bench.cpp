// Bundle creation against the real packet module host and what it costs the
// readers: bundles created per second with the longest wait a reader saw on
// the storage lock (the creation holds the write lock for all its kernel
// steps); sadbGetInSa and sadbInSaStatus latency percentiles from 8 readers
// with 10k and 100k bundles while a writer creates at a rekey rate, with the
// verbose texts (364) on and off; the deferred deleter's timer_proc killing
// 10k inbound SAs at once. Every bundle goes through sadbCreateSaBundle
// against the host; the writer of the lookup cases only creates (the old
// bundles of its rekeys stay), and each lookup's time includes two clock
// reads.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "bench/module_host.h"
#include "cp/cryptofront.h"
#include "filtdb/filtdb_internal.h"
#include "journal/log_catalogue.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "kernel/kern_receivers.h"
#include "null_instance.h"
#include "policy/lp_cfg.h"
#include "prodinfo.h"
#include "sadb/sadb_create.h"
#include "sadb/sadb_delete.h"
#include "sadb/sadb_ike_delete.h"
#include "sadb/sadb_lookup.h"
#include "sadb/sadb_spi.h"
#include "sadb/sadb_storage.h"
#include "settingstore/server.h"

namespace {

using namespace LPSADB;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kNullCipher = 0x1001A00;  // the engine's NULL cipher
constexpr uint32_t kRekeysPerSecond = 100;   // 100k tunnels rekeyed every ~17 minutes
constexpr int kReaders = 8;

uint64_t ns_since(Clock::time_point t) {
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
}

uint64_t percentile(std::vector<uint64_t>& v, double q) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, (size_t)(q * (double)v.size()));
    std::nth_element(v.begin(), v.begin() + (long)k, v.end());
    return v[k];
}

class Verbose {
public:
    explicit Verbose(bool on) : old_(LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue()) {
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(on);
    }
    ~Verbose() { LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(old_); }

private:
    bool old_;
};

// The host with the crypto provider, the kernel link and one active policy
// filter whose rule takes ESP alone, up for the whole run.
struct Host : bench::ModuleHost {
    bool up = false;
    FILTER_ID filter;
    IPSEC_RULE_ID rule;

    Host() {
        if (!ready()) return;
        mkdir(systemEtcDir(), 0755);
        static const char zero = 0;
        MRV_STATUS status = MRV_FAILED;
        if (CP_Init(&zero, 1, [](const char*, int, int, const char*) {}) != CP_OK ||
            !mrv_kern_init(kapi_app_messages_lost, &status))
            return;
        kernel_sa_kill = mrv_sa_kill;
        lp_filtdb_channel_started();
        if (!lp_filtdb_init()) return;
        LPCFG::lsp_t* active = lp_cfg_lsp_create();
        auto* f = new LPCFG::cfg_filter_t;
        f->name = "protected";
        f->id = FILTER_ID(1);
        f->verdict = IPSEC_RULE_ID_INVALID;
        (void)active->filters_.append(f);  // fixed inputs: the result is not what is measured
        filter = f->id;
        auto* r = new LPCFG::rule_ipsec_t;
        r->name = "rule";
        auto* esp_only = new LPCFG::rule_ipsec_t::cfg_bundle_t;
        esp_only->esp.resize(1);
        esp_only->esp_name = "esp null";
        esp_only->esp_log_level.level = 2;
        r->bundles = {esp_only};
        (void)active->ipsec_.append(r);  // fixed inputs: the result is not what is measured
        rule = r->id;
        f->rules.resize(1);
        f->rules[0].rules.push_back(r);
        LPCFG::swap(active, nullptr, nullptr);
        std::vector<LPCFG::cfg_filter_t*> filters;
        {
            LPCFG_read_lock lock;
            filters = lp_cfg_get_filters();
        }
        if (!lp_filtdb_load_temp_filters(filters, nullptr)) return;
        lp_filtdb_swap_filters(nullptr);
        LPARAMS::server.IKE.RRI.setValue(false);
        up = true;
    }
};

Host& host() {
    static Host h;
    return h;
}

// Bundle i of IKE SA 1 + i % 64, whose peer is 10.0.1.(saref).
uint64_t saref_of(uint32_t i) { return 1 + i % 64; }
IkeIpPort peer_of(uint64_t saref) { return IkeIpPort(0x0A000100 + (uint32_t)saref, 0); }

struct Spis {
    uint32_t in, out;  // as stored
};
std::vector<Spis> g_spis;  // of the bundles in the storage, in order
uint32_t g_next_peer_spi = 0x20000000;

// One bundle of one ESP pair through sadbCreateSaBundle against the host;
// the time of the call alone goes to *call_ns. The engine's instance
// handles are closed once the kernel SAs hold theirs.
bool create_one(uint32_t i, uint64_t* call_ns) {
    Host& h = host();
    IkeIPsecSa sa;
    IkeIPsecSa::Slot& s = sa.slots[SA_SLOT_ESP];
    const uint32_t peer_spi = g_next_peer_spi++;
    s.spi[0] = htonl(peer_spi);
    s.spi[1] = generateNewSPI_ESP();
    s.words[2] = kNullCipher;
    CP_HANDLE opened[2] = {nullptr, nullptr};
    for (int k = 0; k < 2; ++k) {
        st::instance_handle(CP_ALG_NULL, CP_TYPE_CIPHER, &opened[k]);
        s.crypto[k] = opened[k];
    }
    s.hard.seconds = 3600;
    s.soft.seconds = 3000;
    IkeIPsecEncap encap;
    encap.mode = 1;
    encap.localAddr = 0x0A000001;
    const uint64_t saref = saref_of(i);
    encap.remote = peer_of(saref);
    IkeTrSel sel;
    sel.first[0].kind = sel.first[1].kind = IkeSingleTrSel::SINGLE;
    sel.first[0].first = 0x0A000001;
    sel.first[1].first = 0x0A000002;
    IkeId peer;
    peer.set(IKE_ID_FQDN, "peer", 4);
    const std::vector<IkeIPsecSa> sas{sa};
    const Clock::time_point t = Clock::now();
    const bool ok = LPSADB::sadbCreateSaBundle(h.filter, h.rule, peer, saref, encap, sel, sas, no_log_ident());
    if (call_ns != nullptr) *call_ns = ns_since(t);
    for (CP_HANDLE c : opened)
        if (c != nullptr) cp_vpn_app_close(c);
    if (ok) g_spis.push_back({s.spi[1], htonl(peer_spi)});
    return ok;
}

// Empties the storage and the module; bundle indexes go on, so that the
// destroy records of the SAs cleared here cannot name new bundles.
void clear_all() {
    g_deleter.clear_tasks();
    lp_sadb_storage_clear();
    (void)mrv_sadb_clear();  // refused only without the module channel
    clearSPI_LISTS();
    g_spis.clear();
}

// ---- (1) creation against the host ----

void BM_CreateBundle(benchmark::State& state) {
    Host& h = host();
    if (!h.up) return state.SkipWithError("the module host did not come up");
    Verbose verbose(state.range(0) != 0);
    clear_all();
    // A reader that takes the read lock over and over: its longest waits are
    // the write-lock holds it ran into.
    std::atomic<bool> stop{false};
    std::vector<uint64_t> waits;
    waits.reserve(1 << 22);
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const Clock::time_point t = Clock::now();
            { read_lock_t lock; }
            waits.push_back(ns_since(t));
        }
    });
    std::vector<uint64_t> calls;
    uint32_t i = 0;
    for (auto _ : state) {
        uint64_t ns = 0;
        if (!create_one(i++, &ns)) {
            state.SkipWithError("the module refused a bundle");
            break;
        }
        state.SetIterationTime((double)ns * 1e-9);
        calls.push_back(ns);
    }
    stop = true;
    reader.join();
    state.SetItemsProcessed(state.iterations());
    state.counters["call_p50_us"] = (double)percentile(calls, 0.50) / 1e3;
    state.counters["call_p99_us"] = (double)percentile(calls, 0.99) / 1e3;
    // The acquisitions that found the lock taken (over 1 us).
    std::vector<uint64_t> blocked;
    for (uint64_t w : waits)
        if (w > 1000) blocked.push_back(w);
    state.counters["rd_blocked"] = (double)blocked.size();
    state.counters["rd_blocked_p50_us"] = (double)percentile(blocked, 0.50) / 1e3;
    state.counters["rd_blocked_p99_us"] = (double)percentile(blocked, 0.99) / 1e3;
    state.counters["rd_wait_max_us"] =
        (double)(waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end())) / 1e3;
    clear_all();
}
BENCHMARK(BM_CreateBundle)
    ->ArgName("verbose")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---- (2) lookups from 8 readers while a writer creates ----

enum Lookup { GET_IN_SA = 0, IN_SA_STATUS = 1 };

void BM_LookupWhileCreating(benchmark::State& state) {
    Host& h = host();
    if (!h.up) return state.SkipWithError("the module host did not come up");
    const uint32_t n = (uint32_t)state.range(0);
    const Lookup what = (Lookup)state.range(1);
    Verbose verbose(state.range(2) != 0);
    clear_all();
    for (uint32_t i = 0; i < n; ++i)
        if (!create_one(i, nullptr)) return state.SkipWithError("the module refused a bundle");
    const std::vector<Spis> keys = g_spis;  // the writer's bundles are not looked up
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> created{0}, missed{0};
    for (auto _ : state) {
        std::thread writer([&] {
            const auto period = std::chrono::microseconds(1000000 / kRekeysPerSecond);
            Clock::time_point next = Clock::now();
            for (uint32_t k = 0; !stop.load(std::memory_order_relaxed); ++k) {
                if (create_one(n + k, nullptr)) created.fetch_add(1, std::memory_order_relaxed);
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
        std::vector<std::vector<uint64_t>> lat(kReaders);
        std::vector<std::thread> readers;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(2);
        for (int r = 0; r < kReaders; ++r)
            readers.emplace_back([&, r] {
                std::vector<uint64_t>& mine = lat[r];
                mine.reserve(1 << 22);
                uint32_t j = (uint32_t)r * 7919;
                while (Clock::now() < end) {
                    const uint32_t k = j++ % (uint32_t)keys.size();
                    const Clock::time_point t = Clock::now();
                    bool hit;
                    if (what == GET_IN_SA)
                        hit = LPSADB::sadbGetInSa(saref_of(k), peer_of(saref_of(k)), IKE_PROTO_ESP, keys[k].out) ==
                              keys[k].in;
                    else
                        hit = LPSADB::sadbInSaStatus(IKE_PROTO_ESP, keys[k].in) == SADB_SA_ACTIVE;
                    mine.push_back(ns_since(t));
                    if (!hit) missed.fetch_add(1, std::memory_order_relaxed);
                }
            });
        for (std::thread& t : readers) t.join();
        stop = true;
        writer.join();
        std::vector<uint64_t> all;
        for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
        state.counters["lookups_per_s"] = (double)all.size() / 2.0;
        state.counters["p50_ns"] = (double)percentile(all, 0.50);
        state.counters["p99_ns"] = (double)percentile(all, 0.99);
        state.counters["p999_ns"] = (double)percentile(all, 0.999);
        state.counters["max_us"] = (double)*std::max_element(all.begin(), all.end()) / 1e3;
    }
    state.counters["created"] = (double)created.load();
    state.counters["missed"] = (double)missed.load();
    clear_all();
}
BENCHMARK(BM_LookupWhileCreating)
    ->ArgNames({"bundles", "status", "verbose"})
    ->ArgsProduct({{10000, 100000}, {GET_IN_SA, IN_SA_STATUS}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- (3) 10k deferred deletions ----

// 10k bundles against the host, each inbound SA deleted by IKE (the
// outbound one killed at once, the inbound one queued for a second); once
// they are due, one timer_proc kills them all.
void BM_DeferredDeleteTimerProc(benchmark::State& state) {
    Host& h = host();
    if (!h.up) return state.SkipWithError("the module host did not come up");
    const uint32_t n = (uint32_t)state.range(0);
    Verbose verbose(false);
    LPARAMS::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.setValue(1);
    for (auto _ : state) {
        state.PauseTiming();
        clear_all();
        for (uint32_t i = 0; i < n; ++i)
            if (!create_one(i, nullptr)) return state.SkipWithError("the module refused a bundle");
        for (const Spis& s : g_spis) LPSADB::sadbDeleteInSa(IKE_PROTO_ESP, s.in, true, IKE_DELSA_EXPIRED);
        const size_t queued = g_deleter.tasks().size();
        // The queue holds whole seconds since the epoch: wait until its last task is due.
        const time_t due = queued == 0 ? 0 : g_deleter.tasks().back().expires;
        while (time(nullptr) < due) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state.ResumeTiming();
        sa_in_deleter_t::timer_proc(nullptr);
        state.PauseTiming();
        state.counters["queued"] = (double)queued;
        state.counters["left"] = (double)g_deleter.tasks().size();
        state.ResumeTiming();
    }
    clear_all();
}
BENCHMARK(BM_DeferredDeleteTimerProc)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
