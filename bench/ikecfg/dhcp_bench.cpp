// The DHCP lease tasks across a veth link between two namespaces (root):
// leases obtained per second for 1000 peers from the scripted answerer (no
// server delay) and from dnsmasq (its range holds 101 addresses: ten rounds
// of 100 requests queued at once, each round's leases released before the
// next), the queue latency of 100 peers asking at once (from the queueing
// to the query's completion: median and last), and how long
// ikecfg_dhcp_clear_params blocks with 100 request tasks queued. Every
// lease is a DISCOVER, OFFER, REQUEST and ACK on one socket, one exchange
// after another; the event log runs at level 1 (the 644 and 645 notices of
// each lease are written).
//
// Figures of one run of the sanitizer build (Debug, ASan and UBSan), on a
// machine of 15 CPUs shared with other builds (load 4 to 9):
//   scripted answerer, 1000 peers       493 leases/s (2.03 s)
//   dnsmasq, 10 x 100 peers, released   102 leases/s (9.8 s, releases included)
//   100 peers at once                   queue latency median 116 ms, last 181 ms
//   clearing with 100 requests queued   blocked 252 ms, all 100 served before it returned
// A lease takes about 2 ms against the answerer: four datagrams across the
// link and the log lines of each, one exchange after another on one socket,
// so the queue latency grows linearly with the peers queued before.
// dnsmasq adds its lease-file writes (one per ACK and per RELEASE).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/machine.h"
#include "dhcp_fixture.h"
#include "ikecfg/lp_cfg_ikecfg_server_dhcp.h"
#include "kt/support.h"
#include "reactor.h"

namespace {

using clock_type = std::chrono::steady_clock;

bool take_lease(const uint64_t&, IkeQuery& query, ikecfg_params_dhcp_t& p, const TLogIdent&) {
    IkeQueryGetIkeCfgParams_add_params_(query, p.addr, p.subnetmask, p.dnsaddrs);
    return true;
}

// A query that notes when it was completed.
class TimedQuery : public dt::RecordingQuery {
public:
    explicit TimedQuery(uint64_t idref) : dt::RecordingQuery(idref) {}
    void done(uint16_t code, int error) override {
        finished = clock_type::now();
        ok = error == 0;
        dt::RecordingQuery::done(code, error);
    }
    clock_type::time_point finished;
    bool ok = false;
};

// Queues `count` requests (keys from `first`) at once and waits for all;
// the seconds from the first queueing to the last completion, each
// query's latency in milliseconds into `latencies`, and the failures.
double ask(uint64_t first, int count, std::vector<double>* latencies, int* failed,
           std::vector<uint32_t>* addresses = nullptr) {
    std::vector<std::unique_ptr<TimedQuery>> queries;
    for (int i = 0; i < count; ++i) queries.emplace_back(new TimedQuery(first + i));
    const clock_type::time_point start = clock_type::now();
    {
        // All queued before the run takes the first.
        basekit::ObjectLevelLockable::Lock hold(g_dhcp_socket_lock);
        for (auto& q : queries) ikecfg_dhcp_request_params_async(q->getPeerIdRef(), 0, 0, *q, take_lease);
    }
    clock_type::time_point last = start;
    for (auto& q : queries) {
        if (!q->wait_done() || !q->ok) ++*failed;
        last = std::max(last, q->finished);
        if (latencies != nullptr)
            latencies->push_back(std::chrono::duration<double, std::milli>(q->finished - start).count());
        if (addresses != nullptr) {
            unsigned b[4] = {0, 0, 0, 0};
            const std::vector<std::string> attributes = q->attributes();
            if (!attributes.empty()) sscanf(attributes[0].c_str(), "1:%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
            addresses->push_back(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]);
        }
    }
    return std::chrono::duration<double>(last - start).count();
}

// Gives the addresses of the keys from `first` back and waits until sent.
void release_all(uint64_t first, const std::vector<uint32_t>& addresses) {
    for (size_t i = 0; i < addresses.size(); ++i)
        ikecfg_dhcp_release_params_async(first + i, dt::kServer, addresses[i], no_log_ident());
    ikecfg_dhcp_clear_params();
}

struct Network {
    bool up = false;
    std::string why;
    Network() {
        if (!dt::make_link(&why)) return;
        if (!dt::start_log(1)) {
            why = "no event log";
            return;
        }
        up = InitReactor() == 0;
        if (!up) why = "no event manager";
    }
    ~Network() {
        if (!up) return;
        FreeReactor();
        dt::stop_log();
    }
};

Network& network() {
    static Network n;
    return n;
}

void BM_LeasesFromTheScriptedAnswerer(benchmark::State& state) {
    if (!network().up) return state.SkipWithError(network().why.c_str());
    dt::Answerer answerer;
    answerer.serve(dt::Lease());
    int failed = 0;
    double seconds = 0;
    for (auto _ : state) seconds = ask(1, 1000, nullptr, &failed);
    ikecfg_dhcp_clear_params();
    state.counters["leases_per_s"] = 1000 / seconds;
    state.counters["failed"] = failed;
    dt::take_log();
}

void BM_LeasesFromDnsmasq(benchmark::State& state) {
    if (!network().up) return state.SkipWithError(network().why.c_str());
    if (!kt::haveProgram("dnsmasq")) return state.SkipWithError("needs dnsmasq");
    char dir[] = "/tmp/dhcp-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return state.SkipWithError("no scratch directory");
    std::string why;
    std::unique_ptr<dt::Child> dnsmasq = dt::start_dnsmasq(dir, &why);
    if (!dnsmasq) {
        kt::shell(std::string("rm -rf ") + dir);
        return state.SkipWithError(why.c_str());
    }
    int failed = 0;
    double seconds = 0;
    for (auto _ : state) {
        const clock_type::time_point start = clock_type::now();
        for (int round = 0; round < 10; ++round) {
            const uint64_t first = 1 + 100 * round;
            std::vector<uint32_t> addresses;
            (void)ask(first, 100, nullptr, &failed, &addresses);
            release_all(first, addresses);
        }
        seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    }
    dnsmasq.reset();
    kt::shell(std::string("rm -rf ") + dir);
    state.counters["leases_per_s"] = 1000 / seconds;
    state.counters["failed"] = failed;
    dt::take_log();
}

void BM_QueueLatencyOf100PeersAtOnce(benchmark::State& state) {
    if (!network().up) return state.SkipWithError(network().why.c_str());
    dt::Answerer answerer;
    answerer.serve(dt::Lease());
    std::vector<double> latencies;
    int failed = 0;
    for (auto _ : state) (void)ask(5000, 100, &latencies, &failed);
    ikecfg_dhcp_clear_params();
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["last_ms"] = latencies.back();
    state.counters["failed"] = failed;
    dt::take_log();
}

void BM_ClearingWith100TasksQueued(benchmark::State& state) {
    if (!network().up) return state.SkipWithError(network().why.c_str());
    dt::Answerer answerer;
    answerer.serve(dt::Lease());
    std::vector<std::unique_ptr<TimedQuery>> queries;
    double blocked_ms = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) queries.emplace_back(new TimedQuery(9000 + i));
        for (auto& q : queries) ikecfg_dhcp_request_params_async(q->getPeerIdRef(), 0, 0, *q, take_lease);
        const clock_type::time_point start = clock_type::now();
        ikecfg_dhcp_clear_params();
        blocked_ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    }
    int served = 0;
    for (auto& q : queries) served += !q->answers().empty();
    state.counters["blocked_ms"] = blocked_ms;
    state.counters["served_before_return"] = served;
    dt::take_log();
}

BENCHMARK(BM_LeasesFromTheScriptedAnswerer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LeasesFromDnsmasq)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueueLatencyOf100PeersAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClearingWith100TasksQueued)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    bench::addMachineContext();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
