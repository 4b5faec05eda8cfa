// "-i" against the stand-in daemon with 1k, 10k and 50k IKE SAs and as many
// bundles (one under each IKE SA), also with every tenth IKE item answered
// empty once; beside bare __SendCommand loops of the same commands. Wall
// time per run, commands sent, and p50/p99 of one round trip of the bare
// loop (the listing's own mean round trip is its wall time over its
// commands). The listing prints its line view to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "bench/private_root.h"
#include "cmdlink/client.h"
#include "cmdlink/session.h"
#include "cmdlink/stream.h"
#include "consolekit/sessions_pool.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records_sa.h"
#include "sawatch/showstates.h"

namespace {

using A = kt::FakeAnswer;
const ModuleIdType kIke = bridge::module::Ike;
const ModuleIdType kIpsec = bridge::module::IpsecSa;

template <class Id>
std::string idList(uint32_t count) {
    std::string out;
    CommandStreamOut o(out);
    o << count;
    for (uint32_t i = 1; i <= count; ++i) o << Id(i);
    return out;
}

// count IKE SAs with ids 1..count and a bundle under each; with emptyOnce
// every tenth IKE item is answered empty first (asked again next pass).
void script(kt::FakeDaemon& daemon, uint32_t count, bool emptyOnce) {
    kt::rec::IkeSa ike;
    ike.peer_ip = 0x0A010105;
    ike.id_remote = "peer.example";
    const std::string ikeBytes = ike.bytes();
    std::vector<A> ikeItems;
    std::vector<A> retried;
    for (uint32_t i = 1; i <= count; ++i) {
        if (emptyOnce && i % 10 == 0) {
            ikeItems.push_back(A::reply());
            retried.push_back(A::reply(ikeBytes));
        } else {
            ikeItems.push_back(A::reply(ikeBytes));
        }
    }
    ikeItems.insert(ikeItems.end(), retried.begin(), retried.end());
    std::vector<A> bundles;
    for (uint32_t i = 1; i <= count; ++i) {
        kt::rec::Bundle b;
        b.ike_saref = i;
        b.addresses.flags = 1;
        b.rule = "r_tunnel";
        bundles.push_back(A::reply(b.bytes()));
    }
    daemon.script(kIke, 9, {A::reply(idList<uint64_t>(count))});
    daemon.script(kIke, 11, std::move(ikeItems));
    daemon.script(kIpsec, 12, {A::reply(idList<uint32_t>(count))});
    daemon.script(kIpsec, 14, std::move(bundles));
}

void BM_ListingStates(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    const bool emptyOnce = state.range(1) != 0;
    kt::FakeDaemon daemon;
    script(daemon, count, emptyOnce);
    if (!daemon.start()) {
        state.SkipWithError("the stand-in daemon did not start");
        return;
    }
    size_t commands = 0;
    for (auto _ : state) {
        state.PauseTiming();
        script(daemon, count, emptyOnce);
        daemon.clearRecords();
        state.ResumeTiming();
        (void)ShowStatesTable(SHOW_ALL, VIEW_LINE, {}, {}, STATE_CMD_NONE, false);
        state.PauseTiming();
        commands = daemon.requests().size();
        state.ResumeTiming();
    }
    state.counters["commands"] = static_cast<double>(commands);
    state.counters["us/command"] = benchmark::Counter(static_cast<double>(commands) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    SessionsPool::Instance().CloseSession(SESSION_MONITOR);
    daemon.stop();
}
BENCHMARK(BM_ListingStates)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({50000, 0})
    ->Args({10000, 1})
    ->Args({50000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The same commands one by one on a bare session: the lists, then every
// item of both areas; p50/p99 of one round trip.
void BM_BareSendCommands(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    kt::FakeDaemon daemon;
    script(daemon, count, false);
    if (!daemon.start()) {
        state.SkipWithError("the stand-in daemon did not start");
        return;
    }
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    std::vector<double> micros;
    micros.reserve(2 * count + 2);
    auto send = [&](ModuleIdType module, long command, const std::string& payload) {
        std::string reply;
        const auto t0 = std::chrono::steady_clock::now();
        (void)session->__SendCommand(module, command, payload.data(), static_cast<unsigned>(payload.size()), &reply);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    };
    for (auto _ : state) {
        state.PauseTiming();
        script(daemon, count, false);
        daemon.clearRecords();
        micros.clear();
        state.ResumeTiming();
        send(kIke, 9, "");
        for (uint64_t id = 1; id <= count; ++id) {
            std::string payload(reinterpret_cast<const char*>(&id), 8);
            payload.append(4, '\0');
            send(kIke, 11, payload);
        }
        send(kIpsec, 12, "");
        for (uint32_t id = 1; id <= count; ++id) {
            std::string payload(reinterpret_cast<const char*>(&id), 4);
            payload.append(4, '\0');
            send(kIpsec, 14, payload);
        }
    }
    std::sort(micros.begin(), micros.end());
    state.counters["commands"] = static_cast<double>(micros.size());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    SessionsPool::Instance().CloseSession(SESSION_MONITOR);
    daemon.stop();
}
BENCHMARK(BM_BareSendCommands)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

// Under a private product root (the stand-in daemon's socket), as the other
// benchmarks run; the listing's output on /dev/null, the reports on
// standard error.
int main(int argc, char** argv) { return bench::runUnderPrivateRoot(argc, argv); }
