// The relay's worker pool over its transports to a management server that
// answers each request after 100 ms: 16, 64 and 256 agents asking at once,
// per transport (a scripted one in process, HTTP to a Python server, AJP13
// to a private Tomcat 10): answers per second, the mean queue wait, the share refused with
// ERR_XML_QUEUE_FULL at the default MAX_REQUESTS_QUEUE, the mean and the
// longest wait in the queue; beside the same
// requests sent straight to the HTTP server with libcurl, one thread each;
// and the cost of shrinking an idle pool of 16 workers to 1.
// The servers run on the loopback; a transport whose server cannot start
// is skipped with the reason.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pmp/pmp2_pool.h"
#include "pmp/pmp2_server.h"
#include "pmp/pmp_protocol.h"
#include "prodinfo.h"
#include "loopback_port.h"
#include "scripted_relay.h"
#include "settingstore/server.h"

namespace {

using namespace PMP::server;
typedef std::chrono::steady_clock Clock;

constexpr int kDelayMs = 100;
const char kCatalina[] = "/usr/share/tomcat10/bin/catalina.sh";

using pmpt::accepts;
using pmpt::freePort;

// Waits for the condition up to the deadline (a server's start).
template <class F>
bool eventually(F condition, std::chrono::seconds deadline) {
    const Clock::time_point end = Clock::now() + deadline;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a starting server, not a sync
    }
    return condition();
}

std::string root() { return getenv("TOLVANE_ROOT") != nullptr ? getenv("TOLVANE_ROOT") : "/tmp"; }

// A started server process, ended when the program ends.
struct Server {
    pid_t pid = -1;
    int port = -1;
    std::string error;  // why it did not start
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A Python HTTP server answering every request after 100 ms, many at once.
Server& httpServer() {
    static Server s;
    static bool tried = false;
    if (tried) return s;
    tried = true;
    const std::string dir = root() + "/http-server";
    if (system(("mkdir -p '" + dir + "'").c_str()) != 0) s.error = "no directory for the HTTP server";
    std::ofstream(dir + "/answer") << "200 " << kDelayMs / 1000.0 << "\nPolicy-Id: 0A1B\nBODY "
                                   << "3c706f6c6963792f3e"
                                   << "\n";
    s.pid = fork();
    if (s.pid == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
        const std::string delay = std::to_string(kDelayMs / 1000.0);
        execl("/usr/bin/python3", "/usr/bin/python3", SLOW_SERVER, dir.c_str(), delay.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (!eventually([&] { return std::ifstream(dir + "/port").peek() != EOF; }, std::chrono::seconds(30))) {
        s.error = "the Python HTTP server did not start";
        return s;
    }
    std::ifstream(dir + "/port") >> s.port;
    return s;
}

// A private Tomcat 10 with an AJP/1.3 connector and a JSP at /distributor/
// that answers after 100 ms.
Server& tomcat() {
    static Server s;
    static bool tried = false;
    if (tried) return s;
    tried = true;
    if (access(kCatalina, X_OK) != 0) {
        s.error = "needs tomcat10-user and tomcat10-common";
        return s;
    }
    const std::string base = root() + "/tomcat";
    s.port = freePort();
    const std::string make = "tomcat10-instance-create -p " + std::to_string(freePort()) + " -c " +
                             std::to_string(freePort()) + " '" + base + "' >/dev/null 2>&1";
    if (system(make.c_str()) != 0) {
        s.error = "tomcat10-instance-create failed";
        return s;
    }
    std::ofstream(base + "/conf/server.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Server port=\"-1\" shutdown=\"SHUTDOWN\">\n"
           "  <Service name=\"Catalina\">\n"
           "    <Connector protocol=\"AJP/1.3\" address=\"127.0.0.1\" port=\""
        << s.port
        << "\" secret=\"bench-secret\" maxThreads=\"400\"/>\n"
           "    <Engine name=\"Catalina\" defaultHost=\"localhost\">\n"
           "      <Host name=\"localhost\" appBase=\"webapps\" unpackWARs=\"false\" autoDeploy=\"false\"/>\n"
           "    </Engine>\n  </Service>\n</Server>\n";
    if (system(("mkdir -p '" + base + "/webapps/distributor'").c_str()) != 0) s.error = "no webapp directory";
    std::ofstream(base + "/webapps/distributor/index.jsp")
        << "<%@ page session=\"false\" contentType=\"text/plain\" %><% Thread.sleep(" << kDelayMs
        << "); response.addHeader(\"Policy-Id\", \"0A1B\"); %><policy/>";
    s.pid = fork();
    if (s.pid == 0) {
        if (freopen((base + "/logs/run.log").c_str(), "w", stdout) == nullptr) _exit(126);
        dup2(fileno(stdout), 2);
        setenv("CATALINA_BASE", base.c_str(), 1);
        setenv("CATALINA_HOME", "/usr/share/tomcat10", 1);
        execl(kCatalina, kCatalina, "run", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (!eventually([&] { return accepts(s.port); }, std::chrono::seconds(120))) s.error = "Tomcat did not start";
    return s;
}

std::mutex g_lock;
std::condition_variable g_all_done;
unsigned g_done = 0;
// When each agent's request was submitted and when a worker handed it to
// the transport, by the agent's number (its PMP.Agent text).
std::vector<Clock::time_point> g_submitted, g_taken;
transport_ops_t g_real;  // the transports the timing wrappers call

void noteTaken(const std::string& query) {
    const size_t at = query.find("agent=");
    if (at == std::string::npos) return;
    const unsigned agent = (unsigned)strtoul(query.c_str() + at + 6, nullptr, 10);
    std::lock_guard<std::mutex> l(g_lock);
    if (agent < g_taken.size()) g_taken[agent] = Clock::now();
}
bool timedJk(uint32_t addr, const std::string& id, const char* cookie, size_t n, const std::string& query, bool c,
             const std::string& body, jk_stub_response_t& response, const TLogIdent& ident) {
    noteTaken(query);
    return g_real.jk_request(addr, id, cookie, n, query, c, body, response, ident);
}
bool timedHttp(const std::string& uri, uint32_t addr, const std::string& id, const char* cookie, size_t n, bool c,
               const std::string& body, jk_stub_response_t& response, const TLogIdent& ident) {
    noteTaken(uri);
    return g_real.http_request(uri, addr, id, cookie, n, c, body, response, ident);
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
    // Refused at once with the canned "queue full" reply.
    bool refused() const {
        for (const auto& a : sent)
            if (a.type == PMP::ATTR_LSP_HASH && a.value == std::string(32, '0')) return true;
        return false;
    }
};

enum { kHttp = 0, kAjp13 = 1, kScripted = 2 };

// The scripted transport: the pool alone, its server in process.
unsigned sixteen() { return 16; }
bool ready() { return true; }
bool scriptedRequest(uint32_t, const std::string&, const char*, size_t, const std::string& query, bool,
                     const std::string&, jk_stub_response_t& response, const TLogIdent&) {
    noteTaken(query);
    std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs));  // the server's own time, not a sync
    response.body = "<policy/>";
    response.hash = "0A1B";
    return true;
}

// Points the relay at the transport's server; false with the reason when
// the server is not there.
bool configure(int transport, std::string& why) {
    auto& jk = LPARAMS::server.JK;
    if (transport == kScripted) {
        jk.MANAGEMENT_PROTOCOL.setValue(LPARAMS::Server::MANAGEMENT_JK);
        transport_ops_t t;
        t.jk_init = ready;
        t.worker_threads = sixteen;
        t.jk_request = scriptedRequest;
        set_transport_ops(t);
        set_pool_ops(pool_ops());
        relay_ops().server_init();
        return true;
    }
    if (transport == kHttp) {
        const Server& s = httpServer();
        if (!s.error.empty()) return why = s.error, false;
        jk.MANAGEMENT_PROTOCOL.setValue(LPARAMS::Server::MANAGEMENT_HTTP);
        jk.HTTP_URI.setValue("http://127.0.0.1:" + std::to_string(s.port) + "/distributor/");
    } else {
        const Server& s = tomcat();
        if (!s.error.empty()) return why = s.error, false;
        jk.MANAGEMENT_PROTOCOL.setValue(LPARAMS::Server::MANAGEMENT_JK);
    }
    // The AJP13 worker also sizes the pool for HTTP: 16 connections.
    const std::string etc = systemEtcDir();
    if (system(("mkdir -p '" + etc + "'").c_str()) != 0) return why = "no configuration directory", false;
    std::ofstream(etc + "workers.properties")
        << "worker.list=policy_worker\nworker.policy_worker.type=ajp13\nworker.policy_worker.host=127.0.0.1\n"
           "worker.policy_worker.port="
        << (tomcat().port > 0 ? tomcat().port : 8009)
        << "\nworker.policy_worker.secret=bench-secret\nworker.policy_worker.connection_pool_size=16\n";
    std::ofstream(etc + "uriworkermap.properties") << "/distributor/*=policy_worker\n";
    g_real = default_transport_ops();
    transport_ops_t timed = g_real;
    timed.jk_request = timedJk;
    timed.http_request = timedHttp;
    set_transport_ops(timed);
    set_pool_ops(pool_ops());
    relay_ops().server_init();
    return true;
}

void BM_PoolOverTransport(benchmark::State& state) {
    const int transport = (int)state.range(0);
    const unsigned agents = (unsigned)state.range(1);
    std::string why;
    if (!configure(transport, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    double refused = 0, seconds = 0, waitSum = 0, waitMax = 0, waited = 0;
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
            (void)process_client_request(*queries.back(), nullptr);  // completed through done
        }
        std::unique_lock<std::mutex> l(g_lock);
        g_all_done.wait(l, [agents] { return g_done == agents; });
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        for (unsigned i = 0; i < agents; ++i) {
            if (g_taken[i] == Clock::time_point{}) continue;
            const double w = std::chrono::duration<double>(g_taken[i] - g_submitted[i]).count();
            waitSum += w;
            waitMax = std::max(waitMax, w);
            ++waited;
        }
        l.unlock();
        state.SetIterationTime(took);
        seconds += took;
        for (const auto& q : queries) refused += q->refused() ? 1 : 0;
        for (void*& c : cells) server_close_session(c, 0);
    }
    relay_ops().server_finit();
    const double total = (double)state.iterations() * agents;
    state.counters["answers_per_s"] = (total - refused) / seconds;
    state.counters["queue_full_share"] = refused / total;
    state.counters["queue_wait_mean_ms"] = waited > 0 ? waitSum * 1000 / waited : 0;
    state.counters["queue_wait_max_ms"] = waitMax * 1000;
    state.SetLabel(transport == kHttp ? "HTTP" : transport == kAjp13 ? "AJP13" : "scripted");
}
BENCHMARK(BM_PoolOverTransport)
    ->ArgsProduct({{kScripted, kHttp, kAjp13}, {16, 64, 256}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One submission that finds the AJP13 worker's pool shrunk from 16 to 1:
// every idle worker is woken and joined and one is started.
void BM_ShrinkIdlePool(benchmark::State& state) {
    std::string why;
    if (!configure(kScripted, why)) return;
    for (auto _ : state) {
        state.PauseTiming();
        (void)g_jk_thread_pool.resize(16);
        state.ResumeTiming();
        (void)g_jk_thread_pool.resize(1);
    }
    relay_ops().server_finit();
}
BENCHMARK(BM_ShrinkIdlePool)->Unit(benchmark::kMicrosecond);

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same requests straight to the HTTP server with libcurl, one thread
// and one handle each: what a client without the relay's pool would get.
void BM_StraightCurl(benchmark::State& state) {
    const unsigned agents = (unsigned)state.range(0);
    const Server& s = httpServer();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/distributor/";
    curl_global_init(CURL_GLOBAL_DEFAULT);
    double seconds = 0, failed = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::mutex m;
        const Clock::time_point start = Clock::now();
        for (unsigned i = 0; i < agents; ++i)
            threads.emplace_back([&] {
                CURL* h = curl_easy_init();
                curl_easy_setopt(h, CURLOPT_URL, url.c_str());
                curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
                curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
                const CURLcode rc = curl_easy_perform(h);
                curl_easy_cleanup(h);
                std::lock_guard<std::mutex> g(m);
                if (rc != CURLE_OK) ++failed;
            });
        for (std::thread& t : threads) t.join();
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(took);
        seconds += took;
    }
    const double total = (double)state.iterations() * agents;
    state.counters["answers_per_s"] = (total - failed) / seconds;
    state.counters["failed_share"] = failed / total;
}
BENCHMARK(BM_StraightCurl)->Arg(16)->Arg(64)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
