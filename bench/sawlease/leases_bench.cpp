// The lease and route views' costs in one run:
//   - "-rri" and "-ike-cfg" in the line view over 1k, 10k and 50k records
//     against the stand-in daemon (a process of its own) answering at once:
//     wall time per record (flat when the growth is linear), round trips per
//     record and the client's peak RSS after each size (sizes run in
//     increasing order, so the peak belongs to the largest run so far);
//   - as many bare round trips of one item request on the same session;
//   - records per second through a five-rule lease filter with icontain on
//     200-byte texts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "bench/private_root.h"
#include "cmdlink/session.h"
#include "consolekit/sessions_pool.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records_leases.h"
#include "sawatch/ikecfg_view.h"
#include "sawatch/rri_view.h"

namespace {

namespace rec = kt::rec;

double peakRssMiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string routeList(uint32_t n) {
    std::vector<uint32_t> handles;
    for (uint32_t i = 1; i <= n; ++i) handles.push_back(i);
    return rec::idList(handles);
}

std::string routeItem() {
    rec::Route r;
    r.ifindex = 3;
    r.ifname = "wan";
    r.address = rec::ipv4(10, 1, 2, 0);
    r.mask = rec::ipv4(255, 255, 255, 0);
    r.gateway = rec::ipv4(10, 81, 0, 2);
    r.refcount = 1;
    r.created = 1700000000;
    r.protocol = 4;
    r.type = 1;
    return r.bytes();
}

std::string leaseList(uint32_t n) {
    std::vector<uint64_t> refs;
    for (uint32_t i = 1; i <= n; ++i) refs.push_back(i);
    return rec::idList(refs);
}

std::string leaseItem() {
    rec::Lease l;
    l.address = rec::ipv4(10, 128, 0, 1);
    l.reference = 1;
    l.identity = "client1@kormine.test";
    l.peer = rec::ipv4(192, 0, 2, 1);
    l.requested = 1700000000;
    l.rule = "k_clients: 10.128.0.1..10.255.255.254";
    return l.bytes();
}

// The stand-in daemon in a process of its own, so that its scripts and its
// record of every request stay out of the client's memory: every list
// request answers the list, every item request the item. Stopping it gives
// the number of requests it answered.
class DaemonProcess {
public:
    DaemonProcess(ModuleIdType module, long list, const std::string& ids, long item, const std::string& record) {
        int ready[2], done[2], count[2];
        if (pipe(ready) != 0 || pipe(done) != 0 || pipe(count) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(done[1]);
            close(count[0]);
            kt::FakeDaemon d;
            d.script(module, list, {kt::FakeAnswer::reply(ids)});
            d.script(module, item, {kt::FakeAnswer::reply(record)});
            char ok = d.start() ? 1 : 0;
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(done[0], &c, 1);
            const uint64_t n = d.requests().size();
            d.stop();
            (void)!write(count[1], &n, sizeof n);
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        close(count[1]);
        char ok = 0;
        started_ = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
        done_ = done[1];
        count_ = count[0];
    }
    ~DaemonProcess() { (void)stop(); }
    bool started() const { return started_; }
    // The requests it answered; 0 once stopped.
    uint64_t stop() {
        if (pid_ <= 0) return 0;
        close(done_);
        uint64_t n = 0;
        if (read(count_, &n, sizeof n) != sizeof n) n = 0;
        close(count_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return n;
    }

private:
    pid_t pid_ = -1;
    bool started_ = false;
    int done_ = -1;
    int count_ = -1;
};

// 1k, 10k and 50k records, three runs each, in wall time (the daemon's work
// is in another process).
void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}

void perRecord(benchmark::State& state, uint32_t n) {
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["us/record"] = benchmark::Counter(static_cast<double>(state.iterations()) * n,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                     benchmark::Counter::OneK::kIs1000);
}

template <class Show>
void listing(benchmark::State& state, DaemonProcess& daemon, Show show) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    if (!daemon.started()) {
        state.SkipWithError("the stand-in daemon did not start");
        return;
    }
    SessionsPool::Instance().CloseSession(SESSION_MONITOR);
    for (auto _ : state) {
        show();
        fflush(stdout);
    }
    SessionsPool::Instance().CloseSession(SESSION_MONITOR);
    const uint64_t trips = daemon.stop();
    perRecord(state, n);
    state.counters["trips/record"] = static_cast<double>(trips) / (static_cast<double>(state.iterations()) * n);
    state.counters["peakRSS_MiB"] = peakRssMiB();
}

void BM_RoutesLineView(benchmark::State& state) {
    DaemonProcess daemon(rec::kRouteModule, rec::kRouteMainList, routeList(static_cast<uint32_t>(state.range(0))),
                         rec::kRouteItem, routeItem());
    listing(state, daemon, [] { (void)MON::RRI_ShowTable(MON::VIEW_LINE, MON::SHOW_VPN, {}); });
}
BENCHMARK(BM_RoutesLineView)->Apply(sizes);

void BM_LeasesLineView(benchmark::State& state) {
    DaemonProcess daemon(rec::kLeaseModule, rec::kLeaseList, leaseList(static_cast<uint32_t>(state.range(0))),
                         rec::kLeaseItem, leaseItem());
    listing(state, daemon, [] { (void)MON::IKECFG_ShowTable(MON::VIEW_LINE, {}); });
}
BENCHMARK(BM_LeasesLineView)->Apply(sizes);

// The same number of item round trips on the Monitor session, one at a
// time, nothing decoded.
void BM_BareRoundTrips(benchmark::State& state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    DaemonProcess daemon(rec::kRouteModule, rec::kRouteMainList, routeList(0), rec::kRouteItem, routeItem());
    SessionsPool::Instance().CloseSession(SESSION_MONITOR);
    BridgeSession* session = daemon.started() ? SessionsPool::Instance().GetSession(SESSION_MONITOR) : nullptr;
    if (session == nullptr) {
        state.SkipWithError("no Monitor session");
        return;
    }
    const uint32_t payload[2] = {1, 0};
    std::string reply;
    for (auto _ : state) {
        for (uint32_t i = 0; i < n; ++i)
            (void)session->__SendCommand(rec::kRouteModule, rec::kRouteItem, payload, sizeof payload, &reply);
    }
    SessionsPool::Instance().CloseSession(SESSION_MONITOR);
    perRecord(state, n);
}
BENCHMARK(BM_BareRoundTrips)->Apply(sizes);

// Five rules over leases whose identity and rule texts are 200 bytes, one in
// 16 holding the word the first rule looks for near its end.
void BM_FiveRuleFilter(benchmark::State& state) {
    constexpr int kRecords = 50000;
    std::vector<MON::IKECFG::container_t> leases(kRecords);
    for (int i = 0; i < kRecords; ++i) {
        std::string text = "CN=client " + std::to_string(i) + ", O=Kormine test users, OU=";
        while (text.size() < 190) text += "remote ";
        text.resize(183);
        text += i % 16 == 0 ? "Шлюз ЁЛКА" : "gateway to lan an";  // 17 bytes either way

        leases[i].ike_id_remote = text;
        leases[i].rule_name = text;
        leases[i].status = "Allocated";
        leases[i].ip = rec::ipv4(10, 128, 0, 0) + static_cast<uint32_t>(i);
        leases[i].peer_ip = rec::ipv4(192, 0, 2, 1);
    }
    const std::vector<std::string> words{"ike_id_remote", "icontain", "ёлка",      "or",       "rule_name",
                                         "icontain",      "zzz",      "or",        "status",   "icontain",
                                         "released",      "and",      "ip",        "inrange",  "10.0.0.0/8",
                                         "and",           "peer_ip",  "not_equal", "192.0.2.9"};
    MON::IKECFG::rules_t rules;
    if (!MON::createValidators<MON::IKECFG::Validators>(words, rules)) {
        state.SkipWithError("rules refused");
        return;
    }
    size_t passed = 0;
    for (auto _ : state) {
        for (const auto& lease : leases) passed += MON::evaluateRules<MON::IKECFG::container_t>(rules, lease);
    }
    benchmark::DoNotOptimize(passed);
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.counters["passed"] = static_cast<double>(passed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FiveRuleFilter)->Unit(benchmark::kMillisecond);

}  // namespace

// Under a private product root (the stand-in daemon's socket), standard
// output on /dev/null (the views print there), the reports on standard error.
int main(int argc, char** argv) { return bench::runUnderPrivateRoot(argc, argv); }
