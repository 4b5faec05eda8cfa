// The cluster transport between two network namespaces joined by a veth
// pair (root; skipped otherwise), node a sending to its unicast peer b
// through the whole path (seal, socket, receiver thread, open, event-manager
// worker), sealed under a KEY beside unsealed over the same link:
//  - datagrams per second at 100 bytes and 2 KB, at most 32 on their way at
//    any time (the rate the channel keeps without overrunning b);
//  - the share lost in one burst of 10,000 sent as fast as the sender can,
//    with the system's default socket buffers.
// The machine is named in the context (CPUs and one openssl speed line).
//
// Figures of one run (Release, medians of 3), on a machine of 15 CPUs shared
// with other builds (load 3.4; AES-128-GCM 4.24 GB/s by openssl speed,
// 16 KiB):
//              rate 100 B   rate 2 KB   burst loss 100 B   burst loss 2 KB
//   unsealed   64.8k/s      47.6k/s     58 %               64 %
//   sealed     43.3k/s      38.3k/s     66 %               66 %
// The burst leaves the sender at 100k to 190k datagrams a second and
// overruns b's default receive buffer sealed or not; the seal takes about a
// third of the 100-byte rate and a fifth of the 2 KB one (runs on this
// loaded machine vary by a quarter).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/machine.h"
#include "clustersync/mcast_transp.h"
#include "reactor.h"

namespace {

typedef std::chrono::steady_clock Clock;
constexpr uint16_t kPort = 35476;
constexpr int kRound = 5000;
constexpr long kWindow = 32;
constexpr int kBurst = 10000;

class Counter : public HA::IMulticastCallback {
public:
    void received(const uint8_t*, uint32_t) override { ++count; }
    bool processerror() override { return true; }
    std::atomic<long> count{0};
};

std::string sh(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char line[512];
    while (fgets(line, sizeof line, p)) out += line;
    pclose(p);
    return out;
}

// Node a (10.1.1.1) and node b (10.1.1.2), unsealed and sealed, started once.
class Pair {
public:
    static Pair& get() {
        static Pair pair;
        return pair;
    }
    bool up() const { return up_; }
    const std::string& why() const { return why_; }
    HA::MulticastTransport& sender(bool sealed) { return sealed ? *a_sealed_ : *a_plain_; }
    Counter& counter(bool sealed) { return sealed ? at_b_sealed_ : at_b_plain_; }

private:
    Pair() {
        if (geteuid() != 0) {
            why_ = "needs root for network namespaces";
            return;
        }
        const std::string a = ns("a"), b = ns("b"), da = "hatrb" + std::to_string(getpid()) + "a",
                          db = "hatrb" + std::to_string(getpid()) + "b";
        const std::string cmd = "ip netns add " + a + " && ip netns add " + b + " && ip -n " + a + " link add " + da +
                                " type veth peer name " + db + " netns " + b + " && ip -n " + a +
                                " addr add 10.1.1.1/24 dev " + da + " && ip -n " + b + " addr add 10.1.1.2/24 dev " +
                                db + " && ip -n " + a + " link set " + da + " up && ip -n " + b + " link set " + db +
                                " up && echo ok";
        if (sh(cmd).find("ok") == std::string::npos) {
            why_ = "cannot make the namespaces";
            return;
        }
        if (InitReactor() != 0) {
            why_ = "no event manager";
            return;
        }
        a_plain_.reset(new HA::MulticastTransport(&at_a_));
        a_sealed_.reset(new HA::MulticastTransport(&at_a_));
        b_plain_.reset(new HA::MulticastTransport(&at_b_plain_));
        b_sealed_.reset(new HA::MulticastTransport(&at_b_sealed_));
        a_sealed_->SetKey("benchmark cluster key");
        b_sealed_->SetKey("benchmark cluster key");
        // Two ports: the unsealed pair on kPort, the sealed one on the next.
        up_ = in(a,
                 [&] {
                     a_plain_->Start("10.1.1.2", kPort, {inet_addr("10.1.1.1")});
                     a_sealed_->Start("10.1.1.2", kPort + 1, {inet_addr("10.1.1.1")});
                 }) &&
              in(b, [&] {
                  b_plain_->Start("10.1.1.1", kPort, {inet_addr("10.1.1.2")});
                  b_sealed_->Start("10.1.1.1", kPort + 1, {inet_addr("10.1.1.2")});
              });
        if (!up_) why_ = "cannot enter the namespaces";
    }
    ~Pair() {
        a_plain_.reset();
        a_sealed_.reset();
        b_plain_.reset();
        b_sealed_.reset();
        FreeReactor();
        sh("ip netns del " + ns("a") + "; ip netns del " + ns("b"));
    }
    static std::string ns(const char* side) { return "hatrb" + std::to_string(getpid()) + side; }
    template <class F>
    static bool in(const std::string& name, F fn) {
        const int home = open("/proc/thread-self/ns/net", O_RDONLY);
        const int there = open(("/run/netns/" + name).c_str(), O_RDONLY);
        const bool entered = home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
        if (entered) fn();
        if (entered && setns(home, CLONE_NEWNET) != 0) abort();  // the rest of the run would be in the wrong place
        if (home >= 0) close(home);
        if (there >= 0) close(there);
        return entered;
    }

    bool up_ = false;
    std::string why_;
    Counter at_a_, at_b_plain_, at_b_sealed_;
    std::unique_ptr<HA::MulticastTransport> a_plain_, a_sealed_, b_plain_, b_sealed_;
};

// Waits until the count reaches target or stops moving for 200 ms; the count then.
long settle(const std::atomic<long>& count, long target) {
    long last = count.load();
    Clock::time_point moved = Clock::now();
    while (count.load() < target) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // polling a counter, not a sync
        const long now = count.load();
        if (now != last) {
            last = now;
            moved = Clock::now();
        } else if (Clock::now() - moved > std::chrono::milliseconds(200)) {
            break;
        }
    }
    return count.load();
}

// One benchmark's pair of nodes (sealed by its second argument) and its
// inner datagram (as long as its first).
struct Case {
    HA::MulticastTransport* sender = nullptr;
    Counter* counter = nullptr;
    std::vector<uint8_t> inner;

    static bool make(benchmark::State& state, Case* c) {
        Pair& pair = Pair::get();
        if (!pair.up()) {
            state.SkipWithError(pair.why().c_str());
            return false;
        }
        const bool sealed = state.range(1) != 0;
        c->sender = &pair.sender(sealed);
        c->counter = &pair.counter(sealed);
        c->inner.assign(static_cast<size_t>(state.range(0)), 0x09);
        return true;
    }
    HA::send_result_t send() { return sender->Send(inner.data(), static_cast<uint32_t>(inner.size()), false); }
};

void BM_Rate(benchmark::State& state) {
    Case c;
    if (!Case::make(state, &c)) return;
    Counter& counter = *c.counter;
    long sent = 0, received = 0;
    for (auto _ : state) {
        const long start = counter.count.load();
        long round = 0, written_off = 0;
        for (int i = 0; i < kRound; ++i) {
            // At most kWindow datagrams on their way; a window that stops
            // moving for 50 ms has lost its datagrams.
            const Clock::time_point waited = Clock::now();
            while (round - (counter.count.load() - start) - written_off >= kWindow) {
                if (Clock::now() - waited > std::chrono::milliseconds(50)) {
                    written_off = round - (counter.count.load() - start);
                    break;
                }
                std::this_thread::yield();
            }
            round += c.send().sent;
        }
        received += settle(counter.count, start + round) - start;
        sent += round;
    }
    state.SetItemsProcessed(received);
    state.counters["lost_pct"] = sent ? 100.0 * double(sent - received) / double(sent) : 0;
}

void BM_Burst(benchmark::State& state) {
    Case c;
    if (!Case::make(state, &c)) return;
    Counter& counter = *c.counter;
    double lost = 0, sending = 0;
    long bursts = 0;
    for (auto _ : state) {
        const long before = counter.count.load();
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kBurst; ++i) (void)c.send();  // the receiver counts
        sending += std::chrono::duration<double>(Clock::now() - start).count();
        lost += 100.0 * double(kBurst - (settle(counter.count, before + kBurst) - before)) / kBurst;
        ++bursts;
    }
    // The time includes the 200 ms in which nothing more arrived: the rate
    // of the burst is the sender's alone.
    state.counters["sent_per_s"] = sending > 0 ? double(bursts * kBurst) / sending : 0;
    state.counters["lost_pct"] = bursts ? lost / double(bursts) : 0;
}

}  // namespace

// Arguments: inner size in bytes, sealed (1) or not (0).
BENCHMARK(BM_Rate)->ArgsProduct({{100, 2048}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Burst)->ArgsProduct({{100, 2048}, {0, 1}})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return bench::runWithMachineContext(argc, argv); }
