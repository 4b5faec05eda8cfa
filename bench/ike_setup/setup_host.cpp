// The IKE responder of the setup-rate benchmark: the engine with the real
// IKEv2 SA code and exchanges over the real crypto provider, the real
// socket manager on the event-manager pool and the timer service on the
// real clock; behind the host bindings the fixed services of the IKE test
// host (one rule, one IKE and one ESP proposal, an SA database in memory
// that proves each installed key in the provider, no packet module).
//
//   ike_setup_host --local A [--auth psk|rsa] [--level N] [--dir DIR] [--print 1]
//
// It binds IKE_PORT and NATT_PORT on A and takes every peer: with psk the
// key "bench psk" (any identity), with rsa an RSA-2048 certificate with its
// key on a SoftHSM2 token in DIR (name "responder.bench"), the peers'
// certificates checked against the same CA. It prints "READY" (with rsa
// first "PEER cert=.. key=.. ca=.." for the initiators) and reads commands:
//   status   "STATUS sas=.. established=.. halfopen=.. failed=.. cpu=<s> rss=<KiB>"
//   quit     "BYE bundles=<installed bundles>"
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>

#include <arpa/inet.h>

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "../ike/std_provider.h"
#include "host_credentials.h"
#include "host_runtime.h"
#include "host_signing.h"
#include "host_services.h"
#include "ike/ike_cert.h"
#include "ike/ike_log.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_socket.h"
#include "ike/ike_timer.h"
#include "ike/ike_version.h"
#include "ike2/ike2_cookie.h"
#include "ike2/ike2_exchanges.h"
#include "ike2/ike2_fragment.h"
#include "ike2/ike2_payload_handlers.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_sa_exchange.h"
#include "ike_fakes.h"
#include "journal/log_catalogue.h"
#include "journal/log_queue.h"
#include "policy/lp_cfg_services.h"
#include "reactor.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

const char kName[] = "responder.bench";

// Log lines are formed as ever and dropped (written to standard error with
// --print).
bool g_print = false;
void dropLine(log_msg_bits bits, uint32_t, const char*, unsigned, const char* text, unsigned n) {
    if (g_print) fprintf(stderr, "LOG %u %.*s\n", log_bits_id(bits), (int)n, text);
}
log_queue_callbacks_t g_callbacks = {khost::setLogTimer, khost::delLogTimer, dropLine, nullptr};

int sendThroughSockets(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length) {
    IkeSocketManager* m = ikeSocketManager;
    return m != nullptr && m->SendMessage(remote, local, data, length) ? 0 : -1;
}

// The fixed rule's RSA credential on the token: our certificate and
// signatures (SHA2-256), the peer's signature checked with its certificate.
bool useCertificates(const std::string& dir) {
    std::string why;
    const std::string token = dir + "/token";
    if (mkdir(token.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "cannot make %s\n", token.c_str());
        return false;
    }
    if (!khost::credentials().open(token, kName, why)) {
        fprintf(stderr, "the credentials: %s\n", why.c_str());
        return false;
    }
    std::string cert, key;
    if (!khost::credentials().issue("initiator.bench", cert, key)) {
        fprintf(stderr, "no certificate for the initiators\n");
        return false;
    }
    printf("PEER cert=%s key=%s ca=%s\n", cert.c_str(), key.c_str(), khost::credentials().authorityPem().c_str());
    const std::string& own = khost::credentials().certificate();
    host().certs = {{IKE_CERT_X509, Bytes(own.begin(), own.end())}};
    host().openMine = [](IkeSyncQuery& q) {
        const CRD_HANDLE handle{IKE_CRD_CERT, nullptr, nullptr, 0};
        // A refusal fails the setup, which the run sees.
        (void)q.setParam(11, reinterpret_cast<const uint8_t*>(&handle));
        const uint32_t rsa = 0x3000200;
        (void)q.setParam(34, reinterpret_cast<const uint8_t*>(&rsa));
        q.addParam(13, IKE_ID_FQDN, reinterpret_cast<const uint8_t*>(kName), (uint32_t)strlen(kName));
        q.addParam(36, 0, khost::kSha256WithRsa, sizeof khost::kSha256WithRsa);
        q.done(0, 0);
    };
    host().openPeer = [](IkeSyncQuery& q) {
        const CRD_HANDLE handle{IKE_CRD_CERT, nullptr, nullptr, 0};
        (void)q.setParam(12, reinterpret_cast<const uint8_t*>(&handle));  // a refusal fails the setup
        q.done(0, 0);
    };
    host().signer = [](IkeQueryMakeAuth& q, Bytes& signature) {
        std::string sig;
        const bool ok = khost::credentials().sign(PKI_HASH_SHA256, khost::signedOctets(q), sig);
        signature.assign(sig.begin(), sig.end());
        return ok;
    };
    host().verifier = [](IkeSyncQuery& q) {
        const auto* cert = static_cast<const IkeDptrList<4>::Entry*>(q.getParam(15, 0));
        const auto* sig = q.numParams(9) != 0 ? static_cast<const IkeDataPtr*>(q.getParam(9, 0)) : nullptr;
        const auto* alg = q.numParams(36) != 0 ? static_cast<const IkeDataPtr*>(q.getParam(36, 0)) : nullptr;
        if (cert == nullptr || sig == nullptr) return false;
        const std::string algorithm = alg != nullptr ? std::string((const char*)alg->data, alg->length) : std::string();
        return khost::credentials().verify(std::string((const char*)cert->data, cert->length),
                                           khost::rsaHashOf(algorithm), khost::signedOctets(q),
                                           std::string((const char*)sig->data, sig->length));
    };
    return true;
}

unsigned long statmKiB() {
    unsigned long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (unsigned long)sysconf(_SC_PAGESIZE) / 1024;
}

std::string status() {
    IkeInfo info;
    ikeSaList.getInfo(info);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double cpu = (double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec +
                       ((double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_usec) * 1e-6;
    // The counters by major version (2) and role (responder 1).
    const unsigned v = 2, responder = 1;
    char cpuText[32];
    snprintf(cpuText, sizeof cpuText, "%.6f", cpu);
    return "STATUS sas=" + std::to_string(ikeSaList.size()) +
           " established=" + std::to_string(info.w[IKE_STAT_CREATED + v * 2 + responder]) +
           " halfopen=" + std::to_string(info.w[IKE_STAT_HALF_OPEN + v]) +
           " failed=" + std::to_string(info.w[IKE_STAT_FAILED_SAS + v * 2 + responder]) + " cpu=" + cpuText +
           " rss=" + std::to_string(statmKiB());
}

uint32_t parseAddress(const char* text) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) {
        fprintf(stderr, "not an IPv4 address: %s\n", text);
        exit(2);
    }
    return ntohl(a.s_addr);
}

}  // namespace

namespace {
// The SAs the responder makes: this host has no kernel-level crypto
// provider, so their child keys open at user level.
IkeSa* userLevelSa(IkeInMessage* m) {
    IkeSa* sa = ike2Version.getSa(m);
    if (sa != nullptr) static_cast<Ike2Sa*>(sa)->keys.childFlagMask = 0x7FFFFFFF;
    return sa;
}
}  // namespace

int main(int argc, char** argv) {
    // The real IKEv2 with that lookup, and the IKE tests' fake QCD (the
    // unit is not linked here); IKEv1 stays the fake one.
    static IkeVersionOps ike2 = ikt::withFakeQcd(ike2Version);
    ike2.getSa = userLevelSa;
    ikeRegisterVersion(&ike2);
    uint32_t local = 0;
    int level = 2;
    std::string auth = "psk", dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string o = argv[i];
        if (o == "--local")
            local = parseAddress(argv[i + 1]);
        else if (o == "--auth")
            auth = argv[i + 1];
        else if (o == "--level")
            level = atoi(argv[i + 1]);
        else if (o == "--dir")
            dir = argv[i + 1];
        else if (o == "--print")
            g_print = atoi(argv[i + 1]) != 0;
        else {
            fprintf(stderr, "unknown option %s\n", o.c_str());
            return 2;
        }
    }
    if (local == 0 || (auth != "psk" && auth != "rsa")) {
        fprintf(stderr, "usage: %s --local A [--auth psk|rsa] [--level N] [--dir DIR]\n", argv[0]);
        return 2;
    }
    // The provider's registry lives under the product root, which the
    // program's libraries read before main: without one of its own the host
    // starts again under a fresh one (never the machine's shared registry).
    if (getenv("TOLVANE_ROOT") == nullptr) {
        std::string root = "/tmp/ike-setup-host-XXXXXX";
        if (mkdtemp(&root[0]) == nullptr) return 1;
        setenv("TOLVANE_ROOT", root.c_str(), 1);
        execv("/proc/self/exe", argv);
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    installStdProvider("ike-setup-host");
    log_queue_init(&g_callbacks);
    log_system_init(elog::formats_table_eng(), 3, nullptr);
    ikeLogger->level = level;

    host().reset();
    host().record = false;
    host().sender = sendThroughSockets;
    host().ruleLogLevel = level;
    ike2SetPayloadHandlers();
    ike2SetExchangeUnit();
    ike2SetFragmentUnit();
    ikeCookie.reset();
    host().responderRules[2] = IKE_RULE_ID{1};
    host().ownPsk = host().peerPsk = "bench";
    host().psks = {{"bench", "bench psk"}};
    host().ownEmail = "responder@bench";
    // AES-CBC-128, SHA2-256 (PRF and 128-bit integrity), MODP-2048; ESP AES-CBC-128 with HMAC-SHA2-256.
    khost::policy().ikeList = {{2, 0x2002f10}, {4, 0x6005000}, {1, 0x66005000}, {5, 0x1006300}};
    khost::policy().ipsecList = {{2, 0x2002f10}, {1, 0x66005000}};
    khost::pool().serve(false);  // the initiators ask for no address and need none
    ike2SetSaPolicy(khost::ike2Policy());
    // The half-open count the responder keeps before it asks for cookies: the highest allowed.
    LPARAMS::server.IKE.MAX_HALFOPEN.setValue(8192);
    if (auth == "rsa" && !useCertificates(dir)) return 4;

    if (InitReactor() != 0) {
        fprintf(stderr, "the event manager did not start\n");
        return 1;
    }
    timerService.setBase(ikeNow() - 1);
    ikeSaList.setMode(IKE_MODE_ON);
    ikeSaList.setHaMode(IKE_HA_SINGLE);
    int rc = 0;
    {
        khost::OneAddress interfaces;
        interfaces.address = local;
        std::unique_ptr<IkeSocketManager> sockets(new IkeSocketManager(&interfaces));
        ikeSocketManager = sockets.get();
        khost::watchNewSockets();
        if (sockets->sockets().size() != 2) {
            printf("FAILED the IKE ports are not free on this address\n");
            rc = 3;
        } else {
            khost::Ticker ticker;
            printf("READY\n");
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line == "status")
                    printf("%s\n", status().c_str());
                else if (line == "quit")
                    break;
            }
        }
        ikeSocketManager = nullptr;
        sockets.reset();
    }
    const size_t bundles = khost::sadb().bundles().size();
    khost::credentials().close();
    FreeReactor();
    printf("BYE bundles=%zu\n", bundles);
    log_queue_fini();
    log_system_fini();
    return rc;
}
