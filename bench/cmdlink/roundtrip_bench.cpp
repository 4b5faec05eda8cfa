// Round trips of a small command through the bridge with 1, 8 and 32
// concurrent client sessions against one server in this process, beside a
// plain Unix-socket echo of the same frame sizes measured in the same run.
// Counters: round trips per second and latency percentiles in microseconds.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmdlink/client.h"
#include "cmdlink/server.h"

namespace {

const int kRoundTripsPerSession = 500;
const size_t kPayload = 64;
const uint32_t kEchoModule = 9999;

class Echo : public CommandListener {
public:
    Echo() : CommandListener(kEchoModule) {}
    bool ExecCommand(BridgeSession&, long, const std::string& in, std::string& out) override {
        out = in;
        return true;
    }
};

typedef std::chrono::steady_clock Clock;

// Runs every client's round trips on its own thread; returns the wall time
// and fills the per-trip latencies.
double runClients(int clients, const std::function<bool(int)>& roundTrip, std::vector<double>& latenciesUs) {
    std::vector<std::vector<double>> perClient(clients);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            perClient[c].reserve(kRoundTripsPerSession);
            for (int i = 0; i < kRoundTripsPerSession; ++i) {
                auto t0 = Clock::now();
                if (!roundTrip(c)) return;
                perClient[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    for (std::thread& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& v : perClient) latenciesUs.insert(latenciesUs.end(), v.begin(), v.end());
    return seconds;
}

void report(benchmark::State& state, std::vector<double>& latencies, double seconds, long trips) {
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))];
    };
    state.counters["roundtrips_per_s"] = seconds > 0 ? trips / seconds : 0;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p90_us"] = pct(0.90);
    state.counters["p99_us"] = pct(0.99);
    state.counters["failed"] = static_cast<double>(trips - static_cast<long>(latencies.size()));
}

void BM_BridgeRoundTrip(benchmark::State& state) {
    int clients = static_cast<int>(state.range(0));
    std::vector<BridgeSession*> sessions;
    for (int c = 0; c < clients; ++c)
        sessions.push_back(CommandSender::Instance().OpenNewSession("bench", RW_MODE_TIMEOUT));
    const std::string payload(kPayload, 'p');
    std::vector<std::string> replies(clients);
    std::vector<double> latencies;
    double seconds = 0;
    long trips = 0;
    for (auto _ : state) {
        double s = runClients(
            clients,
            [&](int c) {
                return sessions[c] != nullptr &&
                       sessions[c]->__SendCommand(kEchoModule, 0, payload.data(), kPayload, &replies[c]);
            },
            latencies);
        state.SetIterationTime(s);
        seconds += s;
        trips += long(clients) * kRoundTripsPerSession;
    }
    report(state, latencies, seconds, trips);
    for (BridgeSession* s : sessions) CommandSender::Instance().CloseSession(s);
}

// The same frames over a bare Unix stream socket pair with a thread per
// connection that reads the 12-byte header and payload and writes an 8-byte
// header and the payload back.
void BM_PlainUnixEcho(benchmark::State& state) {
    int clients = static_cast<int>(state.range(0));
    std::vector<int> clientFds(clients);
    std::vector<std::thread> servers;
    for (int c = 0; c < clients; ++c) {
        int pair[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        clientFds[c] = pair[0];
        servers.emplace_back([fd = pair[1]] {
            char in[12 + kPayload];
            char out[8 + kPayload];
            std::memset(out, 0, 8);
            while (recv(fd, in, sizeof(in), MSG_WAITALL) == static_cast<ssize_t>(sizeof(in))) {
                std::memcpy(out + 8, in + 12, kPayload);
                if (send(fd, out, sizeof(out), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(out))) break;
            }
            close(fd);
        });
    }
    std::vector<double> latencies;
    double seconds = 0;
    long trips = 0;
    for (auto _ : state) {
        double s = runClients(
            clients,
            [&](int c) {
                char frame[12 + kPayload] = {};
                char answer[8 + kPayload];
                return send(clientFds[c], frame, sizeof(frame), MSG_NOSIGNAL) == ssize_t(sizeof(frame)) &&
                       recv(clientFds[c], answer, sizeof(answer), MSG_WAITALL) == ssize_t(sizeof(answer));
            },
            latencies);
        state.SetIterationTime(s);
        seconds += s;
        trips += long(clients) * kRoundTripsPerSession;
    }
    report(state, latencies, seconds, trips);
    for (int fd : clientFds) shutdown(fd, SHUT_RDWR);
    for (std::thread& t : servers) t.join();
    for (int fd : clientFds) close(fd);
}

BENCHMARK(BM_BridgeRoundTrip)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PlainUnixEcho)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // A product root of our own, so no running daemon is met.
    char root[] = "/tmp/kormine-bench-XXXXXX";
    if (mkdtemp(root) == nullptr) return 2;
    setenv("TOLVANE_ROOT", root, 1);
    Echo echo;
    AddCommandListener(&echo);
    BridgeServerSide_init();
    // Measure only once the server listens: a client connection succeeds.
    bool listening = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !listening && std::chrono::steady_clock::now() < end;) {
        int fd = create_unix_socket(bridge::SocketName(), SOCKET_SIDE_CLIENT);
        listening = fd >= 0;
        if (listening)
            close(fd);
        else
            std::this_thread::yield();
    }
    if (!listening) {
        fprintf(stderr, "the bridge server did not start\n");
        return 2;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    BridgeServerSide_finit();
    DelCommandListener(&echo);
    rmdir(root);
    return 0;
}
