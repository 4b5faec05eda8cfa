// The relay's worker pool in process, behind a scripted transport whose
// server answers each request after 100 ms: 16, 64 and 256 agents asking at
// once (answers per second, the mean and the longest wait in the queue, the
// share refused with ERR_XML_QUEUE_FULL at the default MAX_REQUESTS_QUEUE),
// and the cost of shrinking an idle pool of 16 workers to 1.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pmp/pmp2_pool.h"
#include "pmp/pmp2_server.h"
#include "pmp/pmp_protocol.h"
#include "scripted_relay.h"

namespace {

using namespace PMP::server;
typedef std::chrono::steady_clock Clock;

constexpr std::chrono::milliseconds kServerDelay{100};

std::atomic<unsigned> g_threads{16};
std::mutex g_lock;
std::condition_variable g_all_done;
unsigned g_done = 0;
// When each agent's request was submitted and when a worker took it to the
// server, by the agent's number in its query.
std::vector<Clock::time_point> g_submitted, g_taken;

unsigned workerThreads() { return g_threads.load(); }
bool jkInit() { return true; }
bool jkRequest(uint32_t, const std::string&, const char*, size_t, const std::string& query, bool, const std::string&,
               jk_stub_response_t& response, const TLogIdent&) {
    const unsigned agent = (unsigned)std::stoul(query.substr(query.find('=') + 1));
    {
        std::lock_guard<std::mutex> l(g_lock);
        g_taken[agent] = Clock::now();
    }
    std::this_thread::sleep_for(kServerDelay);  // the server's own time, not a wait for state
    response.body = "<policy/>";
    response.hash = "0A1B";
    return true;
}

class Agent : public pmpt::RelayQuery {
public:
    explicit Agent(void*& cell) : RelayQuery(PMP::OP_REQUEST, cell) {}
    void done(uint16_t code, int error) override {
        RelayQuery::done(code, error);
        std::lock_guard<std::mutex> l(g_lock);
        ++g_done;
        g_all_done.notify_all();
    }
};

void setUp() {
    transport_ops_t t;
    t.jk_init = jkInit;
    t.worker_threads = workerThreads;
    t.jk_request = jkRequest;
    set_transport_ops(t);
    set_pool_ops(pool_ops());
    relay_ops().server_init();
}

void BM_AgentsAtOnce(benchmark::State& state) {
    const unsigned agents = (unsigned)state.range(0);
    g_threads = 16;
    setUp();
    double refused = 0, waitSum = 0, waitMax = 0, seconds = 0;
    for (auto _ : state) {
        std::deque<void*> cells(agents, nullptr);
        std::vector<std::unique_ptr<Agent>> queries;
        {
            std::lock_guard<std::mutex> l(g_lock);
            g_done = 0;
            g_submitted.assign(agents, Clock::time_point{});
            g_taken.assign(agents, Clock::time_point{});
        }
        const Clock::time_point start = Clock::now();
        for (unsigned i = 0; i < agents; ++i) {
            queries.emplace_back(new Agent(cells[i]));
            queries.back()->received(PMP::ATTR_PMP_VERSION, pmpt::be16(PMP::PMP_VERSION_3));
            queries.back()->received(PMP::ATTR_PMP_AGENT, std::to_string(i));
            {
                std::lock_guard<std::mutex> l(g_lock);
                g_submitted[i] = Clock::now();
            }
            process_client_request(*queries.back(), nullptr);
        }
        std::unique_lock<std::mutex> l(g_lock);
        g_all_done.wait(l, [agents] { return g_done == agents; });
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(took);
        seconds += took;
        unsigned served = 0;
        for (unsigned i = 0; i < agents; ++i) {
            if (g_taken[i] == Clock::time_point{}) {
                ++refused;
                continue;
            }
            const double w = std::chrono::duration<double>(g_taken[i] - g_submitted[i]).count();
            waitSum += w;
            waitMax = std::max(waitMax, w);
            ++served;
        }
        l.unlock();
        for (void*& c : cells) server_close_session(c, 0);
        (void)served;
    }
    relay_ops().server_finit();
    const double total = (double)state.iterations() * agents;
    state.counters["answers_per_s"] = (total - refused) / seconds;
    state.counters["queue_wait_mean_ms"] = total > refused ? waitSum * 1000 / (total - refused) : 0;
    state.counters["queue_wait_max_ms"] = waitMax * 1000;
    state.counters["queue_full_share"] = refused / total;
}
BENCHMARK(BM_AgentsAtOnce)->Arg(16)->Arg(64)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One submission that finds the AJP13 worker's pool shrunk from 16 to 1:
// every idle worker is woken and joined and one is started.
void BM_ShrinkIdlePool(benchmark::State& state) {
    setUp();
    for (auto _ : state) {
        state.PauseTiming();
        g_threads = 16;
        (void)g_jk_thread_pool.resize(16);
        state.ResumeTiming();
        (void)g_jk_thread_pool.resize(1);
    }
    relay_ops().server_finit();
}
BENCHMARK(BM_ShrinkIdlePool)->Unit(benchmark::kMicrosecond);

}  // namespace
