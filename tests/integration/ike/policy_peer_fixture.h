// Our IKE side as the daemon runs it, against charon in a network namespace
// of its own: a parsed policy text, the daemon's host bindings and the
// policy's IKE bindings (put in place by the IKE stage's start), the real
// socket manager on the event manager. The preshared key's value comes
// from a stand-in of its token (policy_peer_standins.cpp).
#pragma once

#include <endian.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "charon_peer.h"
#include "ike/ike_create.h"
#include "ike/ike_host.h"
#include "ike/ike_init.h"
#include "ike/ike_log.h"
#include "ike/ike_ops.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_socket.h"
#include "ike/ike_version.h"
#include "initiator_selector.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "pkivault/cert_storage.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_parse.h"
#include "policy/lp_cfg_services.h"
#include "policy_log.h"
#include "reactor.h"
#include "settingstore/server.h"
#include "std_provider_case.h"

namespace ppt {

constexpr uint32_t kLo = 0x7F000001;
// The ports inside charon's namespace where charon initiates (NAT-T ones
// 4000 above): ours are the standard ones, since charon as initiator floats
// an IKEv2 SA to its peer's port 4500.
constexpr uint16_t kOurIke = 500, kCharonIke = 1500;
// The bundles the SA database's stand-in took.
extern std::atomic<int> bundlesTaken;
// The negotiations whose failure IKE reported to the SA database's stand-in.
extern std::atomic<int> bundlesRefused;
// The value the token stand-in gives the policy's key "charon-psk".
constexpr const char* kSecret = "kormine policy test";
// The token stand-in, in the host table's entry for preshared keys: kSecret
// for "charon-psk", false for any other name.
bool tokenPresharedKey(const std::string& name, secret::String& value);

struct Loopback : VNetworkInterfacesManager {
    unsigned FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t address) override {
        return address == kLo ? 0 : (unsigned)names.size();
    }
    void GetAllLocalAddresses(std::vector<uint32_t>& out) override { out = {kLo}; }
    uint32_t GetAnyLocalIP() override { return kLo; }
};

// tshark on charon's loopback into the capture file, until stopped.
struct Capture {
    pid_t pid = -1;
    bool start(const std::string& ns, const std::string& file) {
        int pipefd[2];
        if (pipe(pipefd) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(pipefd[1], 2);
            close(pipefd[0]);
            execlp("ip", "ip", "netns", "exec", ns.c_str(), "tshark", "-q", "-i", "lo", "-f", "udp", "-w", file.c_str(),
                   (char*)nullptr);
            _exit(127);
        }
        close(pipefd[1]);
        // tshark says so once it captures.
        std::string said;
        char buf[256];
        pollfd p{pipefd[0], POLLIN, 0};
        while (said.find("Capture started") == std::string::npos && poll(&p, 1, 30000) == 1) {
            const ssize_t n = read(pipefd[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, (size_t)n);
        }
        close(pipefd[0]);
        return said.find("Capture started") != std::string::npos;
    }
    void stop() {
        if (pid <= 0) return;
        kt::endChild(pid, SIGINT);
        pid = -1;
    }
    ~Capture() { stop(); }
};

// The policy of the base case: one ISAKMP rule toward charon with one
// transform and a preshared key by name, for both phase-1 modes.
inline const char* const kPskPolicy = R"(header h ( )
filter f ( rules = (r) )
rule_ipsec r ( keyman = k bundles = (proto_esp ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = SHA1-HMAC-H96 ) )) )
rule_isakmp k ( remote = netpeer ( ip = 127.0.0.1 ) keyman = proto_ike ( auth_mm = a auth_am = a transforms = t ) )
params_ike t ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 expiry_time = 3000 )
auth_ike_key a ( secret = charon-psk )
)";

// The fields of the policy's transform in an IKEv1 SA payload, as tshark
// decodes them: count, cipher, key length, hash, group, method, lifetime
// type and value.
inline const std::vector<std::string> kIke1Transform = {
    "isakmp.prop.transforms",         "isakmp.ike.attr.encryption_algorithm", "isakmp.ike.attr.key_length",
    "isakmp.ike.attr.hash_algorithm", "isakmp.ike.attr.group_description",    "isakmp.ike.attr.authentication_method",
    "isakmp.ike.attr.life_type",      "isakmp.ike.attr.life_duration"};

struct PolicyPeer : ikt::StdProviderCase {
    static void SetUpTestSuite() { ASSERT_EQ(0, InitReactor()); }
    static void TearDownTestSuite() { FreeReactor(); }

    // charon's plug-ins: the preshared-key and the certificate cases'.
    static constexpr const char* kPlugins =
        "random nonce aes sha1 sha2 hmac modp openssl kernel-netlink socket-default vici kdf pem pkcs1 pkcs8 x509 "
        "pubkey constraints";

    void SetUp() override {
        if (charonResponds) ourIke = 1500, charonIke = 500;
        KT_REQUIRE_ROOT();
        KT_REQUIRE_PROGRAM("swanctl");
        KT_REQUIRE_PROGRAM("tshark");
        if (access("/usr/lib/ipsec/charon", X_OK) != 0) GTEST_SKIP() << "charon is not installed";
        ikt::StdProviderCase::SetUp();
        // charon's namespace first: the credentials may put files beside its configuration.
        // Aggressive Mode with a preshared key only with the setting that says so.
        logDir = kt::makeTempDir("kpp43-log");
        ASSERT_TRUE(charon.start(
            "kpp43", charonPlugins(),
            "  port = " + std::to_string(charonIke) + "\n  port_nat_t = " + std::to_string(charonIke + 4000) +
                "\n"
                "  i_dont_care_about_security_and_use_aggressive_mode_psk = yes\n"
                "  filelog { log { path = " +
                logDir + "/charon.log\n flush_line = yes\n default = 1\n ike = 2\n cfg = 2\n } }\n" +
                charonSettings()));
        capture = charon.dir + "/wire.pcap";
        if (charonResponds) {
            // The child SA our initiator asks for lies apart from the IKE
            // addresses (charon installs no policy over its own IKE traffic);
            // charon's user-space IPsec routes it from its local address.
            childLines = " local_ts = 10.91.0.1/32\n remote_ts = 10.92.0.0/24\n";
            ASSERT_EQ(
                0,
                kt::run({"ip", "netns", "exec", charon.ns, "ip", "addr", "add", "10.91.0.1/32", "dev", "lo"}).status);
        }
        // The daemon's host table, as tunneld puts it in place: the
        // credentials' random bytes come through it too. The certificate
        // manager's token sessions cannot create the key's data object on
        // SoftHSM2, so the key's value comes from the token stand-in.
        ikeHostTable() = ikeDaemonHost;
        ikeHostTable().GetPresharedKeyByName = tokenPresharedKey;
        prepareCredentials();
        if (HasFatalFailure()) return;
        // The policy after the algorithms are loaded: its names resolve in them.
        usePolicy(policyText());
        if (HasFatalFailure()) return;
        SetVNetworkInterfacesManager(&interfaces);

        auto& ike = LPARAMS::server.IKE;
        saved[0] = ike.IKE_PORT.getValue(), saved[1] = ike.NATT_PORT.getValue();
        ike.IKE_PORT.setValue(ourIke);
        ike.NATT_PORT.setValue(ourIke + 4000);
        // The IKE stage inside charon's namespace: its sockets are made there.
        MRV_STATUS started = 1;
        std::thread([&] {
            const int nsfd = open(("/run/netns/" + charon.ns).c_str(), O_RDONLY);
            if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
            close(nsfd);
            started = IKE_Init(&interfaces);
        }).join();
        ASSERT_EQ(0, started);
        ikeLogger->level = 4;
        verbose = LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue();
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
        running = true;
        wakePool();
        ASSERT_EQ(2u, ikeSocketManager->sockets().size());
    }
    void TearDown() override {
        dropOurs();
        if (running) IKE_Fini();
        running = false;
        if (saved[0] != 0) {
            LPARAMS::server.IKE.IKE_PORT.setValue(saved[0]);
            LPARAMS::server.IKE.NATT_PORT.setValue(saved[1]);
        }
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(verbose);
        SetVNetworkInterfacesManager(nullptr);
        LPCFG::clearall(0);
        releaseCredentials();
        ikt::StdProviderCase::TearDown();
    }

    virtual const char* policyText() const { return kPskPolicy; }
    // A suite's charon plug-ins, and its further settings lines. Charon
    // installs its child SAs in the user-space IPsec (the namespace's
    // kernel gets none).
    virtual std::string charonPlugins() const { return std::string("kernel-libipsec ") + kPlugins; }
    virtual std::string charonSettings() const { return ""; }
    // The key's name in the certificate manager's list; its value comes
    // from the token stand-in.
    virtual void prepareCredentials() {
        CM::CertStorage& store = CM::CertStorage::Instance();
        CM::CertStorage::WriteLock lock(store);
        store.preshared_keys.push_back(new CM::PresharedKey{PKCS11::TokenInfo(), "charon-psk"});
    }
    virtual void releaseCredentials() {
        CM::CertStorage& store = CM::CertStorage::Instance();
        CM::CertStorage::WriteLock lock(store);
        for (CM::PresharedKey* k : store.preshared_keys) delete k;
        store.preshared_keys.clear();
    }
    // Parses the text and makes it the active policy; `rule`, `ipsecRule`
    // and `filter` are its first ISAKMP rule, IPsec rule and filter.
    void usePolicy(const std::string& text) {
        std::string diagnostics;
        LPCFG::lsp_t* policy = lp_cfg_parse_at(text.data(), text.size(), &diagnostics, time(nullptr));
        ASSERT_NE(nullptr, policy) << diagnostics;
        rule = policy->isakmp_rules().front()->id;
        ipsecRule = policy->ipsec_rules().front()->id;
        filter = policy->filters().front()->id;
        LPCFG::swap(policy, nullptr, nullptr);
    }

    // The base policy with a tunnel between the two IKE hosts on its IPsec
    // rule: the SA our initiator asks for has the tunnel's peer.
    void useTunnelPolicy() {
        std::string text = kPskPolicy;
        const std::string keyman = "rule_ipsec r ( keyman = k";
        text.replace(
            text.find(keyman), keyman.size(),
            keyman + " tunnel = tunnel ( remote = netip ( ip = 127.0.0.1 ) local = netip ( ip = 127.0.0.1 ) )");
        usePolicy(text);
    }

    // The pool's waiting worker watches the sockets it knew when it began
    // to wait: a call through the pool makes it wait again over ours.
    static void wakePool() {
        struct Wake {
            std::mutex m;
            std::condition_variable cv;
            bool ran = false;
        } wake;
        EM_AsyncCall(
            [](const _em_dest_t* e) {
                auto* w = static_cast<Wake*>(e->data);
                std::lock_guard<std::mutex> l(w->m);
                w->ran = true;
                w->cv.notify_all();
            },
            &wake);
        std::unique_lock<std::mutex> l(wake.m);
        wake.cv.wait_for(l, std::chrono::seconds(30), [&] { return wake.ran; });
    }
    // charon's connection "t" toward our port with the preshared key; with
    // initiate charon starts it at once. extra: further lines of the connection.
    bool load(const std::string& proposals, bool initiate, int version = 1, const std::string& extra = "") {
        return loadSides(proposals, initiate, version,
                         extra + " local { auth = psk\n id = 127.0.0.1 }\n remote { auth = psk }\n");
    }
    // The same with the given sides (and other lines) of the connection.
    bool loadSides(const std::string& proposals, bool initiate, int version, const std::string& sides) {
        std::ostringstream f;
        f << "connections { t { version = " << version
          << "\n local_addrs = 127.0.0.1\n remote_addrs = 127.0.0.1\n remote_port = " << ourIke
          << "\n proposals = " << proposals
          << "\n"
          // The lifetime charon offers (rekey plus over time): the policy's.
          << " rekey_time = 2700s\n over_time = 300s\n"
          << sides << " children { c { esp_proposals = aes128-sha1\n"
          << childLines << (initiate ? " start_action = start\n" : "") << " } } } }\nsecrets { ike-1 { secret = \""
          << kSecret << "\" } }\n";
        return charon.loadConf(f.str());
    }
    // charon's IKE SA listing once it holds an established one (the last
    // listing when none came).
    bool established(std::string& listed) {
        return kt::eventually([&] {
            listed = kt::run({"timeout", "60", "swanctl", "--list-sas", "--uri", charon.uri}).output;
            return listed.find("ESTABLISHED") != std::string::npos;
        });
    }
    // The fields of the captured messages that pass the filter, once the
    // capture has written that many of them (it writes packets in batches):
    // one line per message, fields separated by commas, values of one
    // field by spaces. charon's ports are not ISAKMP's own: tshark is told.
    std::string captured(const std::string& filter, const std::vector<std::string>& fields, unsigned messages = 1) {
        std::vector<std::string> args = {"tshark", "-r",     capture, "-d",          asIsakmp(), "-Y",          filter,
                                         "-T",     "fields", "-E",    "separator=,", "-E",       "aggregator= "};
        for (const std::string& f : fields) args.insert(args.end(), {"-e", f});
        kt::CommandResult r;
        kt::eventually([&] {
            r = kt::run(args);
            return (unsigned)std::count(r.output.begin(), r.output.end(), '\n') >= messages;
        });
        return r.output;
    }
    std::string asIsakmp() const {
        return "udp.port==" + std::to_string(ourIke == 500 ? charonIke : ourIke) + ",isakmp";
    }
    // The texts of message 447 (a proposal our responder refused) once one
    // comes; none when none came.
    std::vector<std::string> awaitRefusals() {
        std::vector<std::string> refusals;
        EXPECT_TRUE(kt::eventually([&] {
            for (const std::string& t : pt::texts_of(log.take(), 447)) refusals.push_back(t);
            return !refusals.empty();
        }));
        return refusals;
    }
    // charon's log (for failure texts).
    std::string charonLog() const { return kt::readFile(logDir + "/charon.log"); }
    // Every captured message, decoded (for failure texts).
    std::string decoded() { return kt::run({"tshark", "-r", capture, "-d", asIsakmp()}).output; }
    // Our IKEv2 initiator, started the way the SA database asks for an SA
    // (the rule the policy gives the IPsec rule, the tunnel's peer) for
    // charon's child SA.
    void createIke2Sa() { createIkeSa(2); }
    // The same with IKE version 1 or 2: the other version answers only.
    void createIkeSa(int version) {
        auto& ike = LPARAMS::server.IKE;
        auto& other = version == 2 ? ike.IKE1_STATUS : ike.IKE2_STATUS;
        const int64_t saved = other.getValue();
        other.setValue(1);  // IKE_STATUS_RESPONDER
        const IkeSimpleTrSel selector = initiatorTestSelector();
        EXPECT_TRUE(IkeCreateSa(selector, filter, ipsecRule));
        other.setValue(saved);
    }
    // A phase-1 mode with the preshared key, charon and our side each
    // initiating once: charon lists the IKE SA established (with our cookie
    // when we initiate) and our first message carries exactly the policy's
    // transform and lifetime.
    void phase1BothRoles(IkeExchangeType type, const std::string& extra) {
        for (bool initiator : {true, false}) {
            SCOPED_TRACE(initiator ? "our initiator" : "our responder");
            Capture wire;
            ASSERT_TRUE(wire.start(charon.ns, capture));
            ASSERT_TRUE(load("aes128-sha1-modp1024", !initiator, 1, extra));
            if (initiator) initiate(type);
            std::string listed;
            EXPECT_TRUE(established(listed)) << listed << logged();
            if (initiator) {
                char cookie[17];
                snprintf(cookie, sizeof cookie, "%016llx", (unsigned long long)be64toh(ours->mySpi));
                EXPECT_NE(std::string::npos, listed.find(cookie)) << listed;
            }
            const std::string r = captured("isakmp.exchangetype == " + std::to_string(type == IKE_XCHG_MAIN ? 2 : 4) +
                                               " && udp.srcport == " + std::to_string(ourIke),
                                           kIke1Transform);
            wire.stop();
            EXPECT_EQ("1,7,128,2,2,1,1,3000", r.substr(0, r.find('\n'))) << decoded();
            endBoth();
        }
    }
    // Our initiator's IKEv1 SA and the creation it runs (it points at it).
    void initiate(IkeExchangeType type = IKE_XCHG_MAIN) {
        IkeSa* sa = createSA1(IKE_GOAL_IPSEC, type, rule, IkeIpPort(kLo, ourIke), IkeIpPort(kLo, charonIke));
        ASSERT_NE(nullptr, sa);
        ours = ikeSaList.addSa(sa, nullptr, "test");
        ASSERT_NE(nullptr, ours);
        create.reset(new IkeRequestCreateIkeSa(IkeRequestGetIkeSa(), 0));
        create->exchangeType = type;
        create->trials[0].sa = ours;
        create->trials[0].nattPolicy = 1;
        create->inProgress = 1;
        ours->processEventNR(create.get(), false);
    }
    void dropOurs() {
        if (ours != nullptr) ikeSaList.releaseSa(ours);
        ours = nullptr;
        (void)ikeSaList.clear(IKE_CLEAR_NOW, nullptr, IKE_RULE_ID_INVALID);  // refused only while a clear runs
        create.reset();
    }
    // Ends charon's SA and ours between the rows of a case: charon drops
    // its SA without waiting for our answer (our IKEv2 side answers no
    // INFORMATIONAL exchange yet).
    void endBoth() {
        charon.swanctl("--terminate --ike t --force --timeout -1");
        EXPECT_TRUE(kt::eventually([&] {
            return kt::run({"timeout", "60", "swanctl", "--list-sas", "--uri", charon.uri}).output.find("t: #") ==
                   std::string::npos;
        }));
        dropOurs();
    }

    // The ports in use; toward charon as responder the other way round
    // serves as well (our engine floats to the peer's port plus 4000).
    uint16_t ourIke = kOurIke, charonIke = kCharonIke;
    // Set by a case where only charon responds: the ports the other way
    // round, and a child SA of its own.
    bool charonResponds = false;
    // Further lines of charon's child "c".
    std::string childLines;
    Loopback interfaces;
    pt::PolicyLog log{3};
    // Everything logged since the last call, one line each.
    std::string logged() {
        std::string out;
        for (const pt::logged_t& l : log.take()) out += l.text + "\n";
        return out;
    }
    CharonPeer charon;
    std::string logDir, capture;
    IKE_RULE_ID rule;
    IPSEC_RULE_ID ipsecRule;
    FILTER_ID filter;
    uint32_t saved[2] = {0, 0};
    bool running = false;
    bool verbose = false;
    IkeSa* ours = nullptr;
    std::unique_ptr<IkeRequestCreateIkeSa> create;
};

// charon as responder only.
struct PolicyPeerToResponder : PolicyPeer {
    PolicyPeerToResponder() { charonResponds = true; }
};

}  // namespace ppt
