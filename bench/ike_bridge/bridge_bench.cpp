// The IKE bridge modules over a table of 10,000 IKE SAs: an SNMP walk of
// the 56 SA columns through module 16 (one SA information access per
// cell) beside as many reads of the counter block in the same run, and
// round trips of module 2's SA record (command 11) through the bridge on
// idle SAs and on a busy one.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmdlink/client.h"
#include "cmdlink/server.h"
#include "ike/ike_interface.h"
#include "ike/ike_listeners.h"
#include "fake_sa_table.h"
#include "ike_fakes.h"

namespace {

const unsigned kSas = 10000;

std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

std::vector<uint64_t> g_refs;
BridgeSession* g_session = nullptr;

void fillTable() {
    ikebench::fillFakeIkeSaTable(kSas);
    IkeGetSaList(g_refs);
}

// One full walk: every column from the first row to the end flag.
void BM_SnmpWalk56Columns(benchmark::State& state) {
    std::string out;
    long cells = 0;
    for (auto _ : state) {
        for (long column = 115; column <= 170; ++column) {
            uint32_t previous = 0xFFFFFFFFu;
            for (;;) {
                out.clear();
                // A refused read leaves out short, which ends the column's walk.
                (void)ikeSnmpListener->ExecCommand(*g_session, column, u32(previous), out);
                if (out.size() < 5 || out[4] != 0) break;
                memcpy(&previous, out.data(), 4);
                ++cells;
            }
        }
    }
    state.counters["cells_per_s"] = benchmark::Counter((double)cells, benchmark::Counter::kIsRate);
    state.counters["cells"] = (double)cells / (double)state.iterations();
}

// As many reads of the counter block as the walk has cells.
void BM_GetInfoAsOften(benchmark::State& state) {
    IkeInfo info;
    long reads = 0;
    for (auto _ : state) {
        for (unsigned i = 0; i < 56 * kSas; ++i) {
            IkeGetInfo(info);
            benchmark::DoNotOptimize(info.w[0]);
        }
        reads += 56 * kSas;
    }
    state.counters["reads_per_s"] = benchmark::Counter((double)reads, benchmark::Counter::kIsRate);
}

// An event that holds an SA's run slot until released.
struct Blocker : IkeEvent {
    std::mutex m;
    std::condition_variable cv;
    bool running = false, open = false;
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa*) override {
        std::unique_lock<std::mutex> lock(m);
        running = true;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    void delEvent() override {}
};

// Command 11 through the bridge: range(0) 0 idle SAs in turn, 1 one busy SA.
void BM_SaRecordRoundTrip(benchmark::State& state) {
    const bool busy = state.range(0) == 1;
    Blocker blocker;
    std::thread holder;
    IkeSa* held = nullptr;
    if (busy) {
        held = ikeSaList.getSa(g_refs[0]);
        holder = std::thread([&] { held->processEventNR(&blocker, false); });
        std::unique_lock<std::mutex> lock(blocker.m);
        blocker.cv.wait(lock, [&] { return blocker.running; });
    }
    std::string reply;
    size_t next = 0;
    long trips = 0, bytes = 0;
    for (auto _ : state) {
        const uint64_t ref = busy ? g_refs[0] : g_refs[next++ % g_refs.size()];
        reply.clear();
        const std::string payload = u64(ref);
        g_session->__SendCommand(IkeCommandListener::MODULE, 11, payload.data(), (unsigned)payload.size(), &reply);
        bytes += (long)reply.size();
        ++trips;
    }
    state.counters["roundtrips_per_s"] = benchmark::Counter((double)trips, benchmark::Counter::kIsRate);
    state.counters["reply_bytes"] = trips != 0 ? (double)bytes / (double)trips : 0;
    if (busy) {
        {
            std::lock_guard<std::mutex> lock(blocker.m);
            blocker.open = true;
            blocker.cv.notify_all();
        }
        holder.join();
        ikeSaList.releaseSa(held);
    }
}

BENCHMARK(BM_SnmpWalk56Columns)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GetInfoAsOften)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SaRecordRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    char root[] = "/tmp/ike_bridge_bench.XXXXXX";
    if (mkdtemp(root) == nullptr) return 2;
    setenv("TOLVANE_ROOT", root, 1);
    ikt::infoHooks().access = [](IkeSaInfoAccess& access) {
        if (ikeCommandListener != nullptr) ikeCommandListener->infoAccessIkeSa(access);
    };
    fillTable();
    ikeCommandListener = new IkeCommandListener;
    ikeSnmpListener = new IkeSnmpListener;
    if (!ikeCommandListener->Register() || !ikeSnmpListener->Register()) return 2;
    BridgeServerSide_init();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         g_session == nullptr && std::chrono::steady_clock::now() < end;) {
        g_session = CommandSender::Instance().OpenNewSession("ike bench", RW_MODE_TIMEOUT);
        if (g_session == nullptr) std::this_thread::yield();
    }
    if (g_session == nullptr) {
        fprintf(stderr, "the bridge server did not start\n");
        return 2;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    CommandSender::Instance().CloseSession(g_session);
    BridgeServerSide_finit();
    delete ikeSnmpListener;
    ikeSnmpListener = nullptr;
    delete ikeCommandListener;
    ikeCommandListener = nullptr;
    (void)ikeSaList.clear(IKE_CLEAR_NOW, nullptr, IKE_RULE_ID_INVALID);  // refused only while a clear runs
    rmdir(root);
    return 0;
}
