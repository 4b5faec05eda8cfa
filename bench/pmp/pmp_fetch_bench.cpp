// The agent's policy fetch end to end, in one run: the time from a fresh
// policy request to its policy text for 100 KB, 1 MB and 5 MB policies
// (generated policy text), over IKE between two of our ends in one process
// (IKEv2, the management IKE SA made before the timing) and over the direct
// path to the relay of the same daemon, both through the daemon's own
// relay, worker pool and HTTP transport to a Python HTTP server; beside a
// libcurl GET of the same answer from the same server. The server reads
// its answer (hex text) anew for every request, which the three pay alike.
// The agent's body cap is 16 MiB: bigger policies are not fetched.
// The context names the machine: its CPUs and openssl's AES-128-GCM on
// 16 KiB blocks.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "fetch_fixture.h"
#include "pmp_two_hosts.h"
#include "lsp/lsp_configdb.h"
#include "pmp/pmp2_client.h"
#include "pmp/pmp_client.h"
#include "policy_text.h"
#include "prodinfo.h"

namespace {

typedef std::chrono::steady_clock Clock;

std::string shellLine(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The scripted HTTP server of the management tests on a free loopback port.
struct HttpServer {
    pid_t pid = -1;
    int port = -1;
    std::string dir, error;

    HttpServer() {
        dir = std::string(systemVarDir()) + "fetch-server";
        if (system(("mkdir -p '" + dir + "'").c_str()) != 0) {
            error = "no directory for the HTTP server";
            return;
        }
        answer("");
        pid = fork();
        if (pid == 0) {
            if (freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
            execl("/usr/bin/python3", "/usr/bin/python3", "-B", HTTP_RECORDER, dir.c_str(), "127.0.0.1",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end && std::ifstream(dir + "/port").peek() == EOF)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a starting server, not a sync
        if (!(std::ifstream(dir + "/port") >> port)) error = "the Python HTTP server did not start";
    }
    ~HttpServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // Every next request is answered with the policy and its digest.
    void answer(const std::string& policy) const {
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(policy.size() * 2);
        for (unsigned char c : policy) {
            hex += kHex[c >> 4];
            hex += kHex[c & 15];
        }
        std::ofstream(dir + "/answer") << "200 0\nPolicy-Id: " << LPSADB::calc_lsp_hash(policy) << "\nBODY " << hex
                                       << "\n";
        // The requests' record would only grow.
        (void)remove((dir + "/requests").c_str());
    }
    std::string uri() const { return "http://127.0.0.1:" + std::to_string(port) + "/distributor/"; }
};

// Two of our IKE ends with the management side between them; the first
// fetch makes the management IKE SA.
struct Hosts : ikt::Ike2TwoHosts {
    void TestBody() override {}
};

// The server, both ends and the management side, started once.
class Fetching {
public:
    static Fetching& get() {
        static Fetching f;
        return f;
    }
    HttpServer server;
    std::string error;

    // One fresh policy request over IKE; the datagrams handed across here.
    bool overIke(const std::string& policy, double& seconds) {
        PMP::LspRequest_t request("fetch bench");
        const size_t from = ikt::host().sent.size();  // nothing runs between fetches
        std::atomic<bool> finished{false};
        PMP::Request_t::result_t result = PMP::Request_t::RESULT_RUNNING;
        const Clock::time_point start = Clock::now();
        std::thread session([&] {
            result = request.InitiatePmpSession(ikt::Ike2TwoHosts::managementRule());
            finished = true;
        });
        while (!finished.load()) {
            hosts_.pump(from);
            std::this_thread::yield();  // the first piece waits for a pool worker
        }
        session.join();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return result == PMP::Request_t::RESULT_REPLY && request.received_text == policy;
    }
    // One fresh policy request over the direct path.
    static bool direct(const std::string& policy, double& seconds) {
        PMP::LspRequest_t request("fetch bench");
        const Clock::time_point start = Clock::now();
        const PMP::Request_t::result_t result =
            request.InitiateJkSession(4, IKE_ID_IPV4, std::string("\x7F\0\0\x01", 4), IkeIpPort(0x7F000001, 8009),
                                      PMP::Request_t::AUTH_PRESHARED_KEY);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return result == PMP::Request_t::RESULT_REPLY && request.received_text == policy;
    }

private:
    Fetching() {
        if (!server.error.empty()) {
            error = server.error;
            return;
        }
        pmpfetch::pointRelayAt(server.uri());
        hosts_.SetUp();
        ikt::startManagementOverIke();
        // The management IKE SA, before any timing.
        double seconds = 0;
        server.answer("warm-up");
        if (!overIke("warm-up", seconds)) error = "the management session over IKE failed";
    }
    ~Fetching() {
        hosts_.TearDown();  // the relay still drops B's session with the IKE SA
        PMP::finit();
        PMP::client::set_ops(PMP::client_ops_t());
    }
    Hosts hosts_;
};

const std::string& policyOf(size_t bytes) {
    static std::map<size_t, std::string> texts;
    std::string& t = texts[bytes];
    if (t.empty()) t = policyText(bytes);
    return t;
}

enum Path { kIke, kDirect, kCurl };

size_t keep(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

bool curlGet(const std::string& uri, const std::string& policy, double& seconds) {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return false;
    std::string body;
    curl_easy_setopt(handle, CURLOPT_URL, uri.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    const Clock::time_point start = Clock::now();
    const CURLcode code = curl_easy_perform(handle);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    curl_easy_cleanup(handle);
    return code == CURLE_OK && body == policy;
}

void BM_PolicyFetch(benchmark::State& state) {
    const Path path = (Path)state.range(0);
    const size_t bytes = (size_t)state.range(1) << 10;
    Fetching& f = Fetching::get();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const std::string& policy = policyOf(bytes);
    if (policy.empty()) {
        state.SkipWithError("no policy text (python3 and bench/policy/gen_policy.py)");
        return;
    }
    f.server.answer(policy);
    for (auto _ : state) {
        double seconds = 0;
        const bool ok = path == kIke      ? f.overIke(policy, seconds)
                        : path == kDirect ? Fetching::direct(policy, seconds)
                                          : curlGet(f.server.uri(), policy, seconds);
        if (!ok) {
            state.SkipWithError("the fetch did not end with the policy");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)policy.size());
    state.SetLabel(path == kIke ? "over IKE" : path == kDirect ? "direct path" : "curl GET");
}
BENCHMARK(BM_PolicyFetch)
    ->ArgNames({"path", "KiB"})
    ->ArgsProduct({{kIke, kDirect, kCurl}, {100, 1024, 5120}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The machine the figures come from; asked in the image that runs the
// benchmarks only (the bench main starts the program again first).
const bool g_context = [] {
    if (getenv("KORMINE_BENCH_OWNED_ROOT") == nullptr) return false;
    benchmark::AddCustomContext("cpus", std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
    const std::string aes = shellLine(
        "openssl speed -seconds 2 -bytes 16384 -evp aes-128-gcm 2>/dev/null |"
        " awk '$1 == \"AES-128-GCM\" {sub(/k$/, \"\", $2); printf \"%.2f GB/s\", $2 / 1e6}'");
    benchmark::AddCustomContext("aes_128_gcm_16KiB_openssl_speed", aes.empty() ? "unknown" : aes);
    return true;
}();

}  // namespace
