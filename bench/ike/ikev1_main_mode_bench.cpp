// Main Mode message 1 on our responder under an ike-scan flood beside
// charon's responder, in one run and on the same kind of namespace: ike-scan
// sends one message 1 to each of 2048 loopback addresses at full rate;
// counted are the messages answered, CPU per message (ours: the receiving
// thread, reading and answering included; charon: all its threads), messages
// per second of one core's CPU (ike-scan's sending pace bounds the wall
// clock rate of both) and memory per half-open SA (ours: heap in use;
// charon: resident size). Needs root, ip, ike-scan and charon (skipped
// otherwise).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <regex>

#include "charon_peer.h"
#include "ike/ike1_policy.h"
#include "ike/ike1_sa.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_create.h"
#include "ike/ike_ops.h"
#include "ike/ike_sa_list.h"
#include "ike1_fakes.h"
#include "ike_fakes.h"
#include "std_provider.h"

using namespace ikt;

namespace {

constexpr unsigned kHosts = 2048;
const char* const kTargets = "127.0.8.0/21";  // kHosts addresses
const char* const kTrans = "--trans=(1=7,14=128,2=4,3=1,4=14)";

// Takes every transform; one rule for every peer.
struct AnyPolicy : Ike1Policy {
    int rateIke1ProtoSet(const IKE_RULE_ID&, IkeExchangeType, uint32_t, const TLogIdent&) override { return 0; }
    int rateIke1SaTransform(const IKE_RULE_ID&, IkeExchangeType, uint32_t, uint32_t, IkeSaParams&, uint32_t& value,
                            const TLogIdent&) override {
        value = 7;
        return 0;
    }
    bool getIkeRuleAsResponder(IkeSaGoal, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr&, IKE_RULE_ID& rule,
                               const TLogIdent&) override {
        rule = IKE_RULE_ID(1);
        return true;
    }
};

bool usable() {
    return geteuid() == 0 && access("/usr/lib/ipsec/charon", X_OK) == 0 &&
           kt::run({"sh", "-c", "command -v ike-scan && command -v ip"}).status == 0;
}

// An empty namespace for our responder (charon brings its own).
struct Namespace {
    std::string name = "kmb37-" + std::to_string(getpid());
    Namespace() {
        kt::run({"ip", "netns", "add", name});
        kt::run({"ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"});
    }
    ~Namespace() { kt::run({"ip", "netns", "del", name}); }
};

// ike-scan's flood from the namespace to that port: its result.
kt::CommandResult flood(const std::string& ns, unsigned port) {
    return kt::run({"ip", "netns", "exec", ns, "ike-scan", "--sport=0", "--dport=" + std::to_string(port), "--retry=1",
                    "--timeout=500", "--bandwidth=200M", kTrans, kTargets});
}

int g_fd = -1;
int sendOut(const IkeIpPort&, const IkeIpPort& remote, const uint8_t* data, uint32_t length) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(remote.port);
    to.sin_addr.s_addr = htonl(remote.address);
    return sendto(g_fd, data, length, 0, (sockaddr*)&to, sizeof to) < 0 ? -1 : 0;
}

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Our responder: the flood's messages taken from a socket of the namespace
// (bound to every address) on this thread, answered through it.
void OurResponder(benchmark::State& state) {
    if (!usable()) {
        state.SkipWithError("needs root, ip, ike-scan and charon");
        return;
    }
    installStdProvider("ike1-mm-bench");
    AnyPolicy policy;
    ike1Host().reset();
    ike1Host().realPhase1 = true;
    host().reset();
    host().record = false;
    host().sender = sendOut;
    ike1SetPayloadHandlers();
    ike1SetPolicy(&policy);
    ikeSaList.setMode(IKE_MODE_ON);

    Namespace ns;
    std::thread([&] {
        const int nsfd = open(("/run/netns/" + ns.name).c_str(), O_RDONLY);
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
        close(nsfd);
        g_fd = socket(AF_INET, SOCK_DGRAM, 0);
        const int size = 8 << 20;
        setsockopt(g_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (bind(g_fd, (sockaddr*)&a, sizeof a) != 0) {
            close(g_fd);
            g_fd = -1;
        }
    }).join();
    if (g_fd < 0) {
        state.SkipWithError("no socket in the namespace");
        return;
    }
    sockaddr_in self{};
    socklen_t len = sizeof self;
    getsockname(g_fd, (sockaddr*)&self, &len);
    const unsigned port = ntohs(self.sin_port);

    unsigned messages = 0;
    double cpu = 0, memory = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks;
        std::thread scan([&] { flood(ns.name, port); });
        uint8_t buf[4096];
        const double c0 = threadCpu();
        for (;;) {
            pollfd p{g_fd, POLLIN, 0};
            if (poll(&p, 1, messages == 0 ? 5000 : 300) != 1) break;
            sockaddr_in from{}, to{};
            socklen_t fl = sizeof from;
            const ssize_t n = recvfrom(g_fd, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
            if (n <= 0) break;
            (void)to;
            IkeProcessInMessage(IkeIpPort(0x7F000001u, (uint16_t)port),
                                IkeIpPort(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)), buf, (uint32_t)n);
            ++messages;
        }
        cpu = threadCpu() - c0;
        scan.join();
        memory = (double)(mallinfo2().uordblks - before);
    }
    if (messages == 0) {
        state.SkipWithError("no message arrived");
    } else {
        state.counters["messages"] = messages;
        state.counters["msgs_per_cpu_s"] = cpu > 0 ? messages / cpu : 0;
        state.counters["cpu_us_per_msg"] = cpu / messages * 1e6;
        state.counters["bytes_per_half_open_sa"] = memory / messages;
    }
    ikeSaList.setMode(IKE_MODE_OFF);
    ike1SetPolicy(nullptr);
    close(g_fd);
    g_fd = -1;
    CP_Conf_Finit();
}
BENCHMARK(OurResponder)->Iterations(1)->Unit(benchmark::kMillisecond);

// charon's CPU (user and system) and resident memory from /proc.
double procCpu(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / (double)sysconf(_SC_CLK_TCK);
}
double procRss(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
    return 0;
}

// charon's responder (IKEv1, preshared key, no limit on half-open SAs) to
// the same flood, counted by the answers ike-scan saw.
void CharonResponder(benchmark::State& state) {
    if (!usable()) {
        state.SkipWithError("needs root, ip, ike-scan and charon");
        return;
    }
    CharonPeer charon;
    if (!charon.start("kmc37",
                      "random nonce aes sha1 sha2 md5 hmac modp gmp openssl kernel-netlink socket-default "
                      "vici kdf",
                      "  block_threshold = 100000\n  init_limit_half_open = 0\n  cookie_threshold = 100000\n") ||
        !charon.loadConf("connections { t { version = 1\n proposals = aes128-sha256-modp2048\n"
                         " local { auth = psk }\n remote { auth = psk }\n"
                         " children { c { esp_proposals = aes128-sha1 } } } }\n"
                         "secrets { ike-1 { secret = \"kormine test\" } }\n")) {
        state.SkipWithError("charon did not start");
        return;
    }
    unsigned answered = 0;
    double cpu = 0, memory = 0;
    for (auto _ : state) {
        const double c0 = procCpu(charon.pid), m0 = procRss(charon.pid);
        const kt::CommandResult r = flood(charon.ns, 500);
        std::smatch m;
        if (std::regex_search(r.output, m, std::regex("([0-9]+) returned handshake"))) answered = std::stoul(m[1]);
        cpu = procCpu(charon.pid) - c0;
        memory = procRss(charon.pid) - m0;
    }
    if (answered == 0) {
        state.SkipWithError("charon answered nothing");
        return;
    }
    state.counters["messages"] = answered;
    state.counters["msgs_per_cpu_s"] = cpu > 0 ? answered / cpu : 0;
    state.counters["cpu_us_per_msg"] = cpu / answered * 1e6;
    state.counters["bytes_per_half_open_sa"] = memory / answered;
}
BENCHMARK(CharonResponder)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
