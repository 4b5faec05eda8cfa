#include "live_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cp/cp_conf.h"
#include "ike/ike_clock.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_timer.h"
#include "ike/ike_version.h"
#include "ike_fakes.h"
#include "live_peer.h"
#include "prodinfo.h"
#include "settingstore/server.h"

using ikt::host;

namespace {

// The draws of the provider's random source (nonces, IVs, DH secrets the
// engine asks for) follow one fixed sequence from each input's start.
uint64_t g_draw = 0;
livefuzz::Services g_services;
ikt::LogCapture* g_capture = nullptr;  // when tracing

struct Received : IkeInMessage {
    Received(const livefuzz::Bytes& b, uint16_t port)
        : IkeInMessage(IkeIpPort(livefuzz::kPeer, port), IkeIpPort(livefuzz::kOwn, port), nullptr, (uint32_t)b.size()),
          bytes_(b) {
        data_ = bytes_.data();
    }
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa*) override {}

private:
    livefuzz::Bytes bytes_;
};

// As the daemon's receive path: the header check, the version's SA
// lookup, the SA's receive.
void receive(Received& m) {
    if (!m.checkHeader()) return;
    const IkeVersionOps* version = ikeVersionOps(m.major());
    IkeSa* sa = version != nullptr ? version->getSa(&m) : nullptr;
    if (sa == nullptr) return;
    if (g_services.prepare != nullptr) g_services.prepare(sa);
    m.receive(sa);
    ikeSaList.releaseSa(sa);
}

uint16_t g_answerPort = 0;

// What the responder sent, each without its non-ESP marker.
std::vector<livefuzz::Bytes> takeSent() {
    std::vector<livefuzz::Bytes> out;
    for (ikt::Datagram& d : host().sent) {
        if (d.local.port == 4500 && d.bytes.size() >= 4) d.bytes.erase(d.bytes.begin(), d.bytes.begin() + 4);
        out.push_back(std::move(d.bytes));
        g_answerPort = d.local.port;
    }
    host().sent.clear();
    return out;
}

void draw(uint8_t* buffer, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        g_draw = g_draw * 6364136223846793005ull + 1442695040888963407ull;
        buffer[i] = (uint8_t)(g_draw >> 56);
    }
}

// The plug-in's own draws (its DH secrets) go to libcrypto's generator: the
// same sequence stands in for it.
int drawBytes(unsigned char* buffer, int length) {
    draw(buffer, (size_t)length);
    return 1;
}
int drawStatus() { return 1; }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const RAND_METHOD kDraws = {nullptr, drawBytes, nullptr, nullptr, drawBytes, drawStatus};
void drawForLibcrypto() { RAND_set_rand_method(&kDraws); }
#pragma GCC diagnostic pop

}  // namespace

extern "C" int __real__Z19cryptoGetRandomDataPvPhj(void* source, uint8_t* buffer, uint32_t length);
extern "C" int __wrap__Z19cryptoGetRandomDataPvPhj(void*, uint8_t* buffer, uint32_t length) {
    draw(buffer, length);
    return 0;
}

namespace {
// The engine's own draws (message IDs, SPIs), put in the host table at the
// start: the fake host's scripted SPIs first, then the same sequence.
bool (*g_fakeRandom)(uint8_t*, uint32_t) = nullptr;
bool drawForEngine(uint8_t* buffer, uint32_t length) {
    if (length == 8 && !host().randomSpis.empty()) return g_fakeRandom(buffer, length);
    draw(buffer, length);
    return true;
}
}  // namespace

namespace livefuzz {

void start(char** argv, const Services& services) {
    g_services = services;
    if (g_fakeRandom == nullptr) {
        g_fakeRandom = ikeHost().getRandomData;
        ikeHostTable().getRandomData = drawForEngine;
    }
    // The provider keeps its registry under the system's configuration
    // directory: a fresh one of this process's own, so that no registry of
    // an earlier run (or of a test running beside) is read or written. The
    // libraries' constructors fix the directory, so the program starts
    // again with its root set.
    // The mark names the process that made the root: a child process that
    // inherited it (libFuzzer's jobs) makes its own.
    const std::string mark = std::to_string(getpid()) + ":";
    const char* own = getenv("LIVE_FUZZ_OWN_ROOT");
    const char* root = getenv("TOLVANE_ROOT");
    if (own == nullptr || root == nullptr || mark + root != own) {
        char made[] = "/tmp/live-fuzz-XXXXXX";
        if (mkdtemp(made) == nullptr || setenv("TOLVANE_ROOT", made, 1) != 0 ||
            setenv("LIVE_FUZZ_OWN_ROOT", (mark + made).c_str(), 1) != 0)
            abort();
        execv("/proc/self/exe", argv);
        abort();
    }
    const std::string etc = systemEtcDir();
    if (etc.compare(0, strlen(getenv("TOLVANE_ROOT")), getenv("TOLVANE_ROOT")) != 0) {
        fprintf(stderr, "live fuzz: the configuration directory %s was fixed before the start\n", etc.c_str());
        abort();
    }
    for (size_t at = etc.find('/', 1); at != std::string::npos; at = etc.find('/', at + 1))
        mkdir(etc.substr(0, at).c_str(), 0755);
    if (CP_Conf_Init(3, 0, nullptr, 0) != CP_OK || CP_Conf_InstallPlugin(STDPLUG_USER, nullptr, nullptr) != CP_OK) {
        fprintf(stderr, "live fuzz: the crypto provider does not start with %s\n", STDPLUG_USER);
        abort();
    }
    // The provider holds its registry in memory now: the private root goes
    // at once, so nothing stays behind however the process ends.
    std::error_code e;
    std::filesystem::remove_all(getenv("TOLVANE_ROOT"), e);
    drawForLibcrypto();
    if (g_services.start != nullptr) g_services.start();
    ikeSetClock(ikt::fakeClock);
    ikeLogger->level = 0;
    if (tracing()) {
        // The engine's event log on stderr as it is written.
        g_capture = new ikt::LogCapture(4);
        ikeLogger->level = 4;
    }
    ikeSaList.setMode(IKE_MODE_ON);
    auto& ike = LPARAMS::server.IKE;
    ike.IKE1_STATUS.setValue(2);
    ike.IKE2_STATUS.setValue(2);
}

void reset() {
    g_draw = 0x4B6F726D696E65ull;
    host().reset();
    host().record = true;
    // Fixed own SPIs, so the answers of one input are the same bytes each run.
    for (uint64_t i = 1; i <= 64; ++i) host().randomSpis.push_back(0x5250530000000000ull | i);
    if (tracing()) host().ruleLogLevel = 4;
    if (g_services.reset != nullptr) g_services.reset();
    ikt::g_now = 200000;
    timerService.setBase(ikt::g_now - 1);
}

void finish() {
    if (tracing()) {
        static size_t shown = 0;
        const std::vector<std::string> lines = g_capture->lines();
        for (; shown < lines.size(); ++shown) fprintf(stderr, "  log: %s\n", lines[shown].c_str());
    }
    std::vector<uint64_t> refs;
    ikeSaList.getSaList(refs);
    for (uint64_t ref : refs) {
        IkeSa* sa = ikeSaList.getSa(ref);
        if (sa == nullptr) continue;
        sa->destroy(ikeReason(IKE_DEL_CLEARING));
        ikeSaList.releaseSa(sa);
    }
    if (ikeSaList.size() != 0) {
        fprintf(stderr, "live fuzz: %u SAs outlive their destruction\n", (unsigned)ikeSaList.size());
        abort();
    }
    host().sent.clear();
}

uint16_t answerPort() { return g_answerPort; }

std::vector<Bytes> deliver(const Bytes& datagram, uint16_t port) {
    g_answerPort = 0;
    Received m(datagram, port);
    receive(m);
    return takeSent();
}

bool tracing() {
    static const bool on = getenv("LIVE_FUZZ_TRACE") != nullptr;
    return on;
}

void trace(const Bytes& sent, const std::vector<Bytes>& answers) {
    if (!tracing()) return;
    const auto line = [](const char* dir, const Bytes& b) {
        const size_t at = b.size() >= 4 && !(b[0] | b[1] | b[2] | b[3]) ? 4 : 0;
        if (b.size() < at + 28) {
            fprintf(stderr, "%s %zu bytes\n", dir, b.size());
            return;
        }
        fprintf(stderr, "%s exchange %u flags %02x mid %u first %u, %zu bytes\n", dir, b[at + 18], b[at + 19],
                (unsigned)(b[at + 20] << 24 | b[at + 21] << 16 | b[at + 22] << 8 | b[at + 23]), b[at + 16], b.size());
    };
    line(">", sent);
    for (const Bytes& a : answers) line("<", a);
}

void serve(unsigned idleSeconds) {
    reset();
    int fds[2];
    const uint16_t ports[2] = {500, 4500};
    for (int i = 0; i < 2; ++i) {
        fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(ports[i]);
        a.sin_addr.s_addr = htonl(kOwn);
        if (fds[i] < 0 || bind(fds[i], (sockaddr*)&a, sizeof a) != 0) {
            perror("live fuzz: bind");
            exit(1);
        }
    }
    fprintf(stderr, "live fuzz: serving\n");
    for (;;) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(p, 2, (int)idleSeconds * 1000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            uint8_t buffer[65536];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(fds[i], buffer, sizeof buffer, 0, (sockaddr*)&from, &fromLength);
            if (n <= 0 || ntohl(from.sin_addr.s_addr) != kPeer) continue;
            Received m(Bytes(buffer, buffer + n), ports[i]);
            m.remote.port = ntohs(from.sin_port);
            receive(m);
            for (const ikt::Datagram& d : host().sent) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(d.remote.port);
                to.sin_addr.s_addr = htonl(d.remote.address);
                sendto(fds[d.local.port == 4500 ? 1 : 0], d.bytes.data(), d.bytes.size(), 0, (sockaddr*)&to, sizeof to);
            }
            host().sent.clear();
        }
    }
    finish();
    exit(0);
}

std::vector<Bytes> advance(unsigned seconds) {
    ikt::g_now += seconds;
    timerService.tickTimer();
    return takeSent();
}

void startChecked(char** argv, const Services& services, const char* target, const char* selfCheck,
                  bool (*passes)(const Bytes& seed), const char* what) {
    start(argv, services);
    if (getenv("LIVE_FUZZ_SERVE") != nullptr) serve(30);
    const Bytes check = readSeed(selfCheck);
    if (!check.empty() && !passes(check)) {
        fprintf(stderr, "%s: %s %s\n", target, what, selfCheck);
        abort();
    }
}

}  // namespace livefuzz
