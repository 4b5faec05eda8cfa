// The SA database's costs: lookups by inbound ident, outbound ident with
// peer and bundle index from 1 and 8 threads while a writer inserts and
// destroys, each beside a std::map of the same keys under the same kind of
// lock; insertions with their destroys; a soft expiry's check for a
// replacement among many IKE SAs; a module-18 walk of 12 columns through
// the real module host's counters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "bench/module_host.h"
#include "esp_pairs.h"
#include "cp/cryptofront.h"
#include "null_instance.h"
#include "journal/log_catalogue.h"
#include "kdev/kdev.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "prodinfo.h"
#include "sadb/sadb_delete.h"
#include "sadb/sadb_events.h"
#include "sadb/sadb_monitor.h"
#include "sadb/sadb_sel.h"
#include "sadb/sadb_storage.h"

namespace {

using namespace LPSADB;

using namespace sadbbench;

uint32_t insert_one(uint32_t i) {
    write_lock_t lock;
    auto* b = new sa_bundle_t;
    b->index = lock.get_next_index();
    b->esp = esp_pair(b->index, kSpiBase + i, kSpiBase + i);
    b->esp->bundle = b;
    IkeId peer;
    lock.sa_bundle_insert(b, 1 + i % 64, peer, peer_of(i), no_log_ident());
    return b->index;
}

void destroy_one(uint32_t bundle_index) {
    _destroyed_sa_info info;
    const uint32_t pair = bundle_index * 4 + SLOT_ESP;
    for (uint32_t sa : {pair * 2 + 1, pair * 2}) {
        memset(&info, 0, sizeof info);
        info.bytes[0] = (uint8_t)(sa & 1);
        memcpy(info.bytes + 4, &sa, 4);
        LPSADB_sa_destroyed_wrapper(&info);
    }
}

uint32_t filled = 0;  // what fill() left, 0 when another fill came after it

// The storage holds n bundles numbered 0..n-1 by SPI (bundle index i + 1).
void fill(uint32_t n) {
    if (filled == n) return;
    lp_sadb_storage_clear();
    {
        write_lock_t lock;
        g_sadb.last_index = 0;
    }
    for (uint32_t i = 0; i < n; ++i) insert_one(i);
    filled = n;
}

// A writer that inserts and destroys bundles beyond the filled ones while the readers run.
class Writer {
public:
    explicit Writer(uint32_t n) : base_(n) {
        thread_ = std::thread([this] {
            uint32_t k = 0;
            while (!stop_.load(std::memory_order_relaxed)) {
                const uint32_t index = insert_one(base_ + 10000000 + (k++ % 1000));
                destroy_one(index);
                ops_.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    ~Writer() {
        stop_ = true;
        thread_.join();
    }
    uint64_t ops() const { return ops_.load(); }

private:
    uint32_t base_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> ops_{0};
    std::thread thread_;
};

Writer* g_writer = nullptr;

void start(benchmark::State& state) {
    if (state.thread_index() != 0) return;
    fill((uint32_t)state.range(0));
    g_writer = new Writer((uint32_t)state.range(0));
}
void stop(benchmark::State& state) {
    if (state.thread_index() != 0) return;
    state.counters["writer_ops"] = benchmark::Counter((double)g_writer->ops(), benchmark::Counter::kIsRate);
    delete g_writer;
    g_writer = nullptr;
}

void BM_InIdent(benchmark::State& state) {
    start(state);
    const uint32_t n = (uint32_t)state.range(0);
    uint32_t i = (uint32_t)state.thread_index() * 7919;
    for (auto _ : state) {
        read_lock_t lock;
        benchmark::DoNotOptimize(lock.sa_pair_get_by_in_ident(PROTO_ESP, kSpiBase + (i++ % n)));
    }
    state.SetItemsProcessed(state.iterations());
    stop(state);
}

void BM_OutIdentWithPeer(benchmark::State& state) {
    start(state);
    const uint32_t n = (uint32_t)state.range(0);
    uint32_t i = (uint32_t)state.thread_index() * 7919;
    for (auto _ : state) {
        const uint32_t k = i++ % n;
        read_lock_t lock;
        benchmark::DoNotOptimize(lock.sa_pair_get_by_out_ident(PROTO_ESP, kSpiBase + k, 0, peer_of(k)));
    }
    state.SetItemsProcessed(state.iterations());
    stop(state);
}

void BM_BundleIndex(benchmark::State& state) {
    start(state);
    const uint32_t n = (uint32_t)state.range(0);
    uint32_t i = (uint32_t)state.thread_index() * 7919;
    for (auto _ : state) {
        read_lock_t lock;
        benchmark::DoNotOptimize(lock.sa_bundle_get(1 + (i++ % n)));
    }
    state.SetItemsProcessed(state.iterations());
    stop(state);
}

// The same keys in a plain std::map under a reader/writer lock, with a writer
// inserting and erasing beside it.
std::map<uint32_t, uint32_t> g_plain;
basekit::ReadWriteLockable g_plain_lock;

void BM_StdMap(benchmark::State& state) {
    const uint32_t n = (uint32_t)state.range(0);
    std::atomic<bool> stop_writer{false};
    std::thread writer;
    if (state.thread_index() == 0) {
        basekit::ReadWriteLockable::WriteLock guard(g_plain_lock);
        g_plain.clear();
        for (uint32_t i = 0; i < n; ++i) g_plain[kSpiBase + i] = i;
    }
    if (state.thread_index() == 0)
        writer = std::thread([&] {
            uint32_t k = 0;
            while (!stop_writer.load(std::memory_order_relaxed)) {
                basekit::ReadWriteLockable::WriteLock guard(g_plain_lock);
                const uint32_t key = 0x7F000000 + (k++ % 1000);
                g_plain[key] = k;
                g_plain.erase(key);
            }
        });
    uint32_t i = (uint32_t)state.thread_index() * 7919;
    for (auto _ : state) {
        basekit::ReadWriteLockable::ReadLock guard(g_plain_lock);
        benchmark::DoNotOptimize(g_plain.find(kSpiBase + (i++ % n)));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        stop_writer = true;
        writer.join();
    }
}

void BM_InsertDestroy(benchmark::State& state) {
    fill((uint32_t)state.range(0));
    uint32_t k = 0;
    for (auto _ : state) destroy_one(insert_one(20000000 + (k++ % 1000)));
    state.SetItemsProcessed(state.iterations());
}

// A soft expiry's check for a newer bundle of the same peer that carries
// the traffic on (with no IKE interface bound, nothing further runs): n IKE
// SAs of one bundle each, every one of another peer, with time lifetimes.
void BM_SoftExpiryCheck(benchmark::State& state) {
    const uint32_t n = (uint32_t)state.range(0);
    lp_sadb_storage_clear();
    filled = 0;
    lp_sadb_set_ike_interface(nullptr);
    {
        write_lock_t lock;
        g_sadb.last_index = 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        write_lock_t lock;
        auto* b = new sa_bundle_t;
        b->index = lock.get_next_index();
        b->created = 1000;
        b->esp = esp_pair(b->index, kSpiBase + i, kSpiBase + i);
        b->esp->bundle = b;
        b->esp->in.hard_time = b->esp->in.soft_time = 3600;
        IkeId peer;
        lock.sa_bundle_insert(b, 1 + i, peer, IkeIpPort(0x0B000000 + i, 500), no_log_ident());
    }
    const kern_sel_block_t sel{0, 0, nullptr};
    uint32_t k = 0;
    for (auto _ : state) {
        const uint32_t i = k++ % n;
        const _spi_with_proto in[] = {{kSpiBase + i, PROTO_ESP}}, out[] = {{kSpiBase + i, PROTO_ESP}};
        LPSADB_sa_soft_lifetime_expired(1 + i, in, out, 1, &sel, (i + 1) * 8 + SLOT_ESP * 2);
    }
    state.SetItemsProcessed(state.iterations());
    lp_sadb_storage_clear();
}

#define LOOKUP_ARGS ->Arg(10000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime()
BENCHMARK(BM_InIdent) LOOKUP_ARGS;
BENCHMARK(BM_OutIdentWithPeer) LOOKUP_ARGS;
BENCHMARK(BM_BundleIndex) LOOKUP_ARGS;
BENCHMARK(BM_StdMap) LOOKUP_ARGS;
BENCHMARK(BM_InsertDestroy)->Arg(10000)->Arg(100000);
BENCHMARK(BM_SoftExpiryCheck)->Arg(1000)->Arg(10000)->Arg(100000);

// ---- the module-18 walk through the real host ----

struct Host : bench::ModuleHost {
    bool up = false;
    Host() {
        if (!ready()) return;
        mkdir(systemEtcDir(), 0755);
        static const char zero = 0;
        MRV_STATUS status = MRV_FAILED;
        up = CP_Init(&zero, 1, [](const char*, int, int, const char*) {}) == CP_OK &&
             mrv_kern_init(kapi_app_messages_lost, &status);
    }
    ~Host() {
        if (up) mrv_kern_fini();
    }
};

void BM_SnmpWalk12Columns(benchmark::State& state) {
    static Host host;
    if (!host.up) return state.SkipWithError("the module host did not come up");
    kernel_sa_kill = no_kill;
    const uint32_t n = (uint32_t)state.range(0);
    if (!load_pairs(n)) return state.SkipWithError("the module refused a context");
    SnmpIPsecSAInfoCmdListener snmp;
    BridgeSession session(new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT);
    static const long columns[12] = {279, 284, 285, 286, 287, 289, 290, 291, 292, 294, 296, 299};
    uint64_t rows = 0;
    for (auto _ : state) {
        for (long column : columns) {
            uint32_t from = 0;
            for (;;) {
                std::string in(reinterpret_cast<const char*>(&from), 4), out;
                (void)snmp.ExecCommand(session, column, in, out);  // fixed inputs: the result is not what is measured
                if (out.size() < 5 || out[4] != 0) break;
                memcpy(&from, out.data(), 4);
                ++rows;
            }
        }
    }
    state.SetItemsProcessed((int64_t)rows);
    state.counters["rows_per_walk"] = (double)rows / (double)state.iterations();
    lp_sadb_storage_clear();
    (void)mrv_sadb_clear();  // refused only without the module channel
}
BENCHMARK(BM_SnmpWalk12Columns)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
