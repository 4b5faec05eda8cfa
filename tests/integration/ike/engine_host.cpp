// The host of the IKE engine for the IKE tests: the engine with the real
// IKEv2 SA code (getSA2, Ike2Sa and its exchanges) beside the test version
// (SAs and exchanges of a two-message script over the real table), the real
// socket manager on the event-manager pool, the NAT keepalive table and the
// timer service on the real clock. The host bindings answer from fixed
// services (host_services.h): a fixed policy, an SA database that hands out
// unique SPIs and proves installed keys, a fixed address pool.
//
//   ike_engine_host --local A --peer B [--natka SECONDS] [--level N] [--ike2 script|real] [--cert NAME]
//
// --ike2 script (the default) gives received IKEv2 messages to the script's
// SAs; real gives them to the IKEv2 SA code. --cert gives the fixed rule RSA
// credentials for the DNS name NAME (its key on a SoftHSM2 token of the
// host's own, in a fresh directory under TMPDIR).
//
// It binds IKE_PORT and NATT_PORT on A, prints "READY" and reads commands
// from standard input, one per line, answering on standard output:
//   initiate PORT      starts one exchange toward B on that port: "INITIATED <ref>"
//   status             "STATUS sas=.. running=.. negotiations=.. ok=.. failed=.. natka=.. users=..
//                       keepalives=.. live=.. log44=.. log47=.. log40=.."
//   quiet              stops writing log lines (counts go on)
//   spi ah|esp|ipcomp  reserves an SPI: {"record":"spi","protocol":..,"spi":..}
//   lease ID           the pool's address for peer identity ID: {"record":"lease",..,"address":".."}
//   release ID         {"record":"release","identity":ID,"released":true|false}
//   bundles            one {"record":"bundle",..} per installed bundle, one
//                      {"record":"delete",..} per deletion, then {"record":"end"}
//   credential         {"record":"credential","certificate":"<DER hex>","authority":"<CA DER hex>"}
//   sign HEX           the octets signed with the token's key (SHA2-256, RSA PKCS#1 v1.5):
//                      {"record":"signature","signature":"<hex, empty when it failed>"}
//   quit               destroys the SAs, closes the sockets: "BYE live=<received messages left>"
// Log lines: "LOG <id> <text>".
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine_table.h"
#include "derkit.h"
#include "hexcodec.h"
#include "ip4text.h"
#include "host_credentials.h"
#include "host_runtime.h"
#include "host_services.h"
#include "ike2/ike2_sa_exchange.h"
#include "ike/ike_ipsec_sa.h"
#include "ike/ike_log.h"
#include "ike/ike_natka.h"
#include "ike/ike_rcvd.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_socket.h"
#include "ike/ike_timer.h"
#include "ike/ike_version.h"
#include "ike2/ike2_sa.h"
#include "journal/log_catalogue.h"
#include "journal/log_queue.h"
#include "policy/lp_cfg_services.h"
#include "reactor.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

bool g_realIke2 = false;

std::mutex g_out;
std::atomic<bool> g_quiet{false};
std::atomic<unsigned> g_ok{0}, g_failed{0}, g_keepalives{0};
std::mutex g_idsLock;
std::map<unsigned, unsigned> g_ids;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void writeLine(log_msg_bits bits, uint32_t, const char*, unsigned, const char* text, unsigned n) {
    const unsigned id = log_bits_id(bits);
    {
        std::lock_guard<std::mutex> lock(g_idsLock);
        ++g_ids[id];
    }
    if (!g_quiet) say("LOG " + std::to_string(id) + " " + std::string(text, n));
}
log_queue_callbacks_t g_callbacks = {khost::setLogTimer, khost::delLogTimer, writeLine, nullptr};

// Lines still queued are counted when the queue writes them (within a second or two).
unsigned idCount(unsigned id) {
    std::lock_guard<std::mutex> lock(g_idsLock);
    return g_ids[id];
}

void ended(bool ok) { (ok ? g_ok : g_failed)++; }

int sendThroughSockets(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length) {
    if (length == 1 && data[0] == 0xFF) ++g_keepalives;
    IkeSocketManager* m = ikeSocketManager;
    return m != nullptr && m->SendMessage(remote, local, data, length) ? 0 : -1;
}

uint32_t parseAddress(const char* text) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) {
        fprintf(stderr, "not an IPv4 address: %s\n", text);
        exit(2);
    }
    return ntohl(a.s_addr);
}

std::string status(const IkeNatKaTable& natka) {
    IkeInfo info;
    ikeSaList.getInfo(info);
    unsigned running = 0;
    for (unsigned w = IKE_STAT_RUNNING; w < IKE_STAT_HALF_OPEN; ++w) running += info.w[w];
    std::vector<uint64_t> refs;
    ikeSaList.getSaList(refs);
    unsigned users = 0;
    for (uint64_t ref : refs) {
        IkeSa* sa = ikeSaList.getSa(ref);
        if (sa == nullptr) continue;
        IkeIpPort local, remote;
        {
            basekit::ObjectLevelLockable::Lock lock(*sa);
            local = sa->local;
            remote = sa->remote;
        }
        ikeSaList.releaseSa(sa);
        if (IkeNatKaEntry* e = natka.find(local, remote)) users = std::max(users, e->users());
    }
    return "STATUS sas=" + std::to_string(ikeSaList.size()) + " running=" + std::to_string(running) +
           " negotiations=" + std::to_string(ikeSaList.negotiations()) + " ok=" + std::to_string(g_ok) +
           " failed=" + std::to_string(g_failed) + " natka=" + std::to_string(natka.size()) +
           " users=" + std::to_string(users) + " keepalives=" + std::to_string(g_keepalives) +
           " live=" + std::to_string(IkeRcvdMessage::live()) + " log44=" + std::to_string(idCount(44)) +
           " log47=" + std::to_string(idCount(47)) + " log40=" + std::to_string(idCount(40));
}

std::string dotted(uint32_t a) {
    if (a == 0) return "";
    return ip4text::format(a);
}

std::string spiRecord(const std::string& name) {
    const IkeProtocolNumber p = name == "ah"       ? IKE_PROTO_AH
                                : name == "esp"    ? IKE_PROTO_ESP
                                : name == "ipcomp" ? IKE_PROTO_IPCOMP
                                                   : IKE_PROTO_IKE;
    return "{\"record\":\"spi\",\"protocol\":\"" + name + "\",\"spi\":" + std::to_string(ikeHost().sadbReserveSPI(p)) +
           "}";
}

std::string hexOf(const std::string& bytes) {
    return hexcodec::encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), hexcodec::Case::Lower);
}

bool openCredentials(const std::string& name, std::string& why) {
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ike-host-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) {
        why = "no directory for the token";
        return false;
    }
    return khost::credentials().open(dir, name, why);
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t local = 0, peer = 0;
    unsigned natkaInterval = 0;
    int level = 2;
    std::string certName;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string o = argv[i];
        if (o == "--local")
            local = parseAddress(argv[i + 1]);
        else if (o == "--peer")
            peer = parseAddress(argv[i + 1]);
        else if (o == "--natka")
            natkaInterval = (unsigned)atoi(argv[i + 1]);
        else if (o == "--level")
            level = atoi(argv[i + 1]);
        else if (o == "--cert")
            certName = argv[i + 1];
        else if (o == "--ike2") {
            const std::string v = argv[i + 1];
            if (v != "script" && v != "real") {
                fprintf(stderr, "--ike2 takes script or real\n");
                return 2;
            }
            g_realIke2 = v == "real";
        } else {
            fprintf(stderr, "unknown option %s\n", o.c_str());
            return 2;
        }
    }
    if (local == 0 || peer == 0) {
        fprintf(stderr, "usage: %s --local A --peer B [--natka SECONDS] [--level N]\n", argv[0]);
        return 2;
    }
    // The real IKEv2 code makes and rekeys SAs; a received message finds its
    // SA through the real code or the script's table by --ike2. IKEv1 is the
    // test version over the table; QCD and the INVALID_SPI answers outside an
    // SA stay the IKE tests' fakes.
    static IkeVersionOps ike2 = ikt::withFakeQcd(ike2Version);
    ike2.notifyPeerInvalidSpi = ikt::fakeVersion2.notifyPeerInvalidSpi;
    if (!g_realIke2) ike2.getSa = lookupTableSa;
    ikeRegisterVersion(&ike2);

    auto& ike = LPARAMS::server.IKE;
    if (natkaInterval != 0) ike.NATKA_INTERVAL.setValue(natkaInterval);
    log_queue_init(&g_callbacks);
    log_system_init(elog::formats_table_eng(), 3, nullptr);
    ikeLogger->level = level;
    host().record = false;
    host().sender = sendThroughSockets;
    host().ruleLogLevel = level;
    host().pskReader = [](const std::string& name, secret::String& value) {
        return khost::policy().presharedKey(name, value);
    };
    khost::policy().psks["host-psk"] = "a preshared key of the test host";
    // One IKE and one ESP proposal: AES-CBC-128, SHA2-256 (PRF and 128-bit integrity), MODP-2048.
    khost::policy().ikeList = {{2, 0x2002f10}, {4, 0x6005000}, {1, 0x66005000}, {5, 0x1006300}};
    khost::policy().ipsecList = {{2, 0x2002f10}, {1, 0x66005000}};
    ike2SetSaPolicy(khost::ike2Policy());

    if (InitReactor() != 0) {
        fprintf(stderr, "the event manager did not start\n");
        return 1;
    }
    timerService.setBase(ikeNow() - 1);
    ikeSaList.setMode(IKE_MODE_ON);
    ikeSaList.setHaMode(IKE_HA_SINGLE);
    int rc = 0;
    {
        IkeNatKaTable natka;
        ikeNatKaList = &natka;
        khost::OneAddress interfaces;
        interfaces.address = local;
        std::unique_ptr<IkeSocketManager> sockets(new IkeSocketManager(&interfaces));
        ikeSocketManager = sockets.get();
        khost::watchNewSockets();
        std::string why;
        if (sockets->sockets().size() != 2) {
            say("FAILED the IKE ports are not free on this address");
            rc = 3;
        } else if (!certName.empty() && !openCredentials(certName, why)) {
            say("FAILED the credentials: " + why);
            rc = 4;
        } else {
            khost::Ticker ticker;
            say("READY");
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line.compare(0, 9, "initiate ") == 0) {
                    const uint16_t port = (uint16_t)atoi(line.c_str() + 9);
                    IkeSa* sa = newTableSa(false, IkeIpPort(local, port), IkeIpPort(peer, port), 0);
                    if (sa == nullptr) {
                        say("FAILED no SA");
                        continue;
                    }
                    const uint64_t ref = sa->mySpi;
                    TableRequest r(ended);
                    sa->processEventNR(&r, false);
                    ikeSaList.releaseSa(sa);
                    say("INITIATED " + std::to_string(ref));
                } else if (line == "status") {
                    say(status(natka));
                } else if (line == "quiet") {
                    g_quiet = true;
                    say("QUIET");
                } else if (line.compare(0, 4, "spi ") == 0) {
                    say(spiRecord(line.substr(4)));
                } else if (line.compare(0, 6, "lease ") == 0) {
                    const uint64_t id = strtoull(line.c_str() + 6, nullptr, 10);
                    say("{\"record\":\"lease\",\"identity\":" + std::to_string(id) + ",\"address\":\"" +
                        dotted(khost::pool().provide(id)) + "\"}");
                } else if (line.compare(0, 8, "release ") == 0) {
                    const uint64_t id = strtoull(line.c_str() + 8, nullptr, 10);
                    say("{\"record\":\"release\",\"identity\":" + std::to_string(id) +
                        ",\"released\":" + (khost::pool().release(id) ? "true" : "false") + "}");
                } else if (line == "bundles") {
                    for (const khost::Bundle& b : khost::sadb().bundles()) say(khost::json(b));
                    for (const khost::Deletion& d : khost::sadb().deletions()) say(khost::json(d));
                    say("{\"record\":\"end\"}");
                } else if (line == "credential") {
                    const khost::FixedCredentials& c = khost::credentials();
                    say("{\"record\":\"credential\",\"certificate\":\"" + hexOf(c.certificate()) +
                        "\",\"authority\":\"" + hexOf(c.authority()) + "\"}");
                } else if (line.compare(0, 5, "sign ") == 0) {
                    std::string octets, signature;
                    if (!hexcodec::decode(line.substr(5), octets) ||
                        !khost::credentials().sign(PKI_HASH_SHA256, octets, signature))
                        signature.clear();
                    say("{\"record\":\"signature\",\"signature\":\"" + hexOf(signature) + "\"}");
                } else if (line == "quit") {
                    break;
                }
            }
            destroyTableSas();
        }
        khost::credentials().close();
        ikeSocketManager = nullptr;
        sockets.reset();
        ikeNatKaList = nullptr;
    }
    FreeReactor();
    say("BYE live=" + std::to_string(IkeRcvdMessage::live()));
    log_queue_fini();
    log_system_fini();
    return rc;
}
