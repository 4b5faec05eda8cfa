// Our IKE side as the daemon runs it, against charon in a network namespace
// of its own: a parsed policy text, the daemon's host bindings and the
// policy's IKE bindings (put in place by the IKE stage's start), the real
// socket manager on the event manager; the preshared key's value comes from
// a stand-in of its token. Main Mode with the preshared key in both roles:
// charon lists the IKE SA established (with our cookie when we initiate) and
// tshark finds in our SA payload exactly the policy's transform and lifetime.
// IKEv2 with the preshared key toward our responder likewise.
#include <endian.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "charon_peer.h"
#include "ike/ike_create.h"
#include "ike/ike_init.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_socket.h"
#include "ike/ike_version.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "ike/ike_log.h"
#include "pkivault/cert_storage.h"
#include "policy_log.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_parse.h"
#include "policy/lp_cfg_services.h"
#include "reactor.h"
#include "settingstore/server.h"
#include "std_provider_case.h"

namespace {

constexpr uint32_t kLo = 0x7F000001;
constexpr const char* kSecret = "kormine policy test";
// The ports inside charon's namespace: ours are the standard ones, since
// charon floats an IKEv2 SA to its peer's port 4500; charon takes others.
constexpr uint16_t kOurIke = 500, kOurNatt = 4500, kCharonIke = 1500;

// The policy: one ISAKMP rule toward charon with one transform and a
// preshared key by name.
const char* const kPolicy = R"(header h ( )
filter f ( rules = (r) )
rule_ipsec r ( keyman = k bundles = (proto_esp ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = SHA1-HMAC-H96 ) )) )
rule_isakmp k ( remote = netpeer ( ip = 127.0.0.1 ) keyman = proto_ike ( auth_mm = a transforms = t ) )
params_ike t ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 expiry_time = 3000 )
auth_ike_key a ( secret = charon-psk )
)";

struct Loopback : VNetworkInterfacesManager {
    unsigned FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t address) override {
        return address == kLo ? 0 : (unsigned)names.size();
    }
    void GetAllLocalAddresses(std::vector<uint32_t>& out) override { out = {kLo}; }
    uint32_t GetAnyLocalIP() override { return kLo; }
};

struct PolicyPeer : ikt::StdProviderCase {
    static void SetUpTestSuite() { ASSERT_EQ(0, InitReactor()); }
    static void TearDownTestSuite() { FreeReactor(); }

    void SetUp() override {
        KT_REQUIRE_ROOT();
        KT_REQUIRE_PROGRAM("swanctl");
        KT_REQUIRE_PROGRAM("tshark");
        if (access("/usr/lib/ipsec/charon", X_OK) != 0) GTEST_SKIP() << "charon is not installed";
        ikt::StdProviderCase::SetUp();
        // The key's name in the certificate manager's list; its value comes
        // from the token stand-in below.
        {
            CM::CertStorage& store = CM::CertStorage::Instance();
            CM::CertStorage::WriteLock lock(store);
            store.preshared_keys.push_back(new CM::PresharedKey{PKCS11::TokenInfo(), "charon-psk"});
        }

        // The policy after the algorithms are loaded: its names resolve in them.
        std::string diagnostics;
        LPCFG::lsp_t* policy = lp_cfg_parse_at(kPolicy, strlen(kPolicy), &diagnostics, time(nullptr));
        ASSERT_NE(nullptr, policy) << diagnostics;
        rule = policy->isakmp_rules().front()->id;
        LPCFG::swap(policy, nullptr, nullptr);
        SetVNetworkInterfacesManager(&interfaces);

        ASSERT_TRUE(charon.start("kpp43", "random nonce aes sha1 sha2 hmac modp openssl kernel-netlink socket-default "
                                          "vici kdf",
                                 "  port = 1500\n  port_nat_t = 5500\n"));
        capture = charon.dir + "/wire.pcap";
        auto& ike = LPARAMS::server.IKE;
        saved[0] = ike.IKE_PORT.getValue(), saved[1] = ike.NATT_PORT.getValue();
        ike.IKE_PORT.setValue(kOurIke);
        ike.NATT_PORT.setValue(kOurNatt);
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
        {
            CM::CertStorage& store = CM::CertStorage::Instance();
            CM::CertStorage::WriteLock lock(store);
            for (CM::PresharedKey* k : store.preshared_keys) delete k;
            store.preshared_keys.clear();
        }
        ikt::StdProviderCase::TearDown();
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
    // charon's connection: Main Mode with the preshared key toward our
    // port; with initiate charon starts it at once.
    bool load(const std::string& proposals, bool initiate, int version = 1) {
        std::ostringstream f;
        f << "connections { t { version = " << version << "\n local_addrs = 127.0.0.1\n remote_addrs = 127.0.0.1\n remote_port = "
          << kOurIke << "\n proposals = " << proposals << "\n"
          // The lifetime charon offers (rekey plus over time): the policy's.
          << " rekey_time = 2700s\n over_time = 300s\n"
          << " local { auth = psk\n id = 127.0.0.1 }\n remote { auth = psk }\n"
             " children { c { esp_proposals = aes128-sha1\n"
          << (initiate ? " start_action = start\n" : "") << " } } } }\nsecrets { ike-1 { secret = \"" << kSecret
          << "\" } }\n";
        return charon.loadConf(f.str());
    }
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
                execlp("ip", "ip", "netns", "exec", ns.c_str(), "tshark", "-q", "-i", "lo", "-f", "udp", "-w",
                       file.c_str(), (char*)nullptr);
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
            kill(pid, SIGINT);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ~Capture() { stop(); }
    };
    // Our initiator's SA and the creation it runs (it points at it).
    void initiate() {
        IkeSa* sa = createSA1(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, rule, IkeIpPort(kLo, kOurIke), IkeIpPort(kLo, kCharonIke));
        ASSERT_NE(nullptr, sa);
        ours = ikeSaList.addSa(sa, nullptr, "test");
        ASSERT_NE(nullptr, ours);
        create.reset(new IkeRequestCreateIkeSa(IkeRequestGetIkeSa(), 0));
        create->exchangeType = IKE_XCHG_MAIN;
        create->trials[0].sa = ours;
        create->trials[0].nattPolicy = 1;
        create->inProgress = 1;
        ours->processEventNR(create.get(), false);
    }
    void dropOurs() {
        if (ours != nullptr) ikeSaList.releaseSa(ours);
        ours = nullptr;
        ikeSaList.clear(IKE_CLEAR_NOW, nullptr, IKE_RULE_ID_INVALID);
        create.reset();
    }

    Loopback interfaces;
    pt::PolicyLog log{3};
    // Everything logged since the last call, one line each.
    std::string logged() {
        std::string out;
        for (const pt::logged_t& l : log.take()) out += l.text + "\n";
        return out;
    }
    CharonPeer charon;
    std::string capture;
    IKE_RULE_ID rule;
    uint32_t saved[2] = {0, 0};
    bool running = false;
    bool verbose = false;
    IkeSa* ours = nullptr;
    std::unique_ptr<IkeRequestCreateIkeSa> create;
};

}  // namespace

// The token holding the preshared key: the certificate manager's token
// sessions cannot create the key's data object on SoftHSM2, so its value is
// read here (the binary is linked with --wrap of the lookup).
extern "C" bool __wrap__ZN2CM21GetPresharedKeyByNameERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERS5_(
    const std::string& name, std::string& value) {
    if (name != "charon-psk") return false;
    value = kSecret;
    return true;
}

TEST_F(PolicyPeer, MainModePresharedKeyBothRolesCarriesThePolicysTransform) {
    for (bool initiator : {true, false}) {
        SCOPED_TRACE(initiator ? "our initiator" : "our responder");
        Capture wire;
        ASSERT_TRUE(wire.start(charon.ns, capture));
        ASSERT_TRUE(load("aes128-sha1-modp1024", !initiator));
        if (initiator) initiate();
        std::string listed;
        EXPECT_TRUE(kt::eventually([&] {
            listed = kt::run({"swanctl", "--list-sas", "--uri", charon.uri}).output;
            return listed.find("ESTABLISHED") != std::string::npos;
        })) << listed << logged();
        if (initiator) {
            char cookie[17];
            snprintf(cookie, sizeof cookie, "%016llx", (unsigned long long)be64toh(ours->mySpi));
            EXPECT_NE(std::string::npos, listed.find(cookie)) << listed;
        }
        // Our SA payload: the first Main Mode message from our port, once
        // the capture has written it (it writes packets in batches).
        // charon's ports are not ISAKMP's own: tshark is told.
        const std::string asIsakmp = "udp.port==" + std::to_string(kCharonIke) + ",isakmp";
        kt::CommandResult r;
        EXPECT_TRUE(kt::eventually([&] {
            r = kt::run({"tshark", "-r", capture, "-d", asIsakmp, "-Y",
                         "isakmp.exchangetype == 2 && udp.srcport == " + std::to_string(kOurIke), "-T", "fields",
                         "-E", "separator=,", "-e", "isakmp.prop.transforms", "-e",
                         "isakmp.ike.attr.encryption_algorithm", "-e", "isakmp.ike.attr.key_length", "-e",
                         "isakmp.ike.attr.hash_algorithm", "-e", "isakmp.ike.attr.group_description", "-e",
                         "isakmp.ike.attr.authentication_method", "-e", "isakmp.ike.attr.life_type", "-e",
                         "isakmp.ike.attr.life_duration"});
            return r.output.find(',') != std::string::npos;
        }));
        wire.stop();
        EXPECT_EQ("1,7,128,2,2,1,1,3000", r.output.substr(0, r.output.find('\n')))
            << kt::run({"tshark", "-r", capture, "-d", asIsakmp}).output;
        charon.swanctl("--terminate --ike t --timeout 5");
        dropOurs();
    }
}

// IKEv2 with the preshared key, charon initiating toward our responder: the
// IKE SA comes up, and our IKE_SA_INIT answer carries the policy's
// transforms (cipher, PRF, integrity, group from its hash and group).
TEST_F(PolicyPeer, Ike2PresharedKeyOurResponderCarriesThePolicysTransforms) {
    Capture wire;
    ASSERT_TRUE(wire.start(charon.ns, capture));
    ASSERT_TRUE(load("aes128-sha1-modp1024", true, 2));
    std::string listed;
    EXPECT_TRUE(kt::eventually([&] {
        listed = kt::run({"swanctl", "--list-sas", "--uri", charon.uri}).output;
        return listed.find("ESTABLISHED") != std::string::npos;
    })) << listed << logged();
    const std::string asIsakmp = "udp.port==" + std::to_string(kCharonIke) + ",isakmp";
    kt::CommandResult r;
    EXPECT_TRUE(kt::eventually([&] {
        r = kt::run({"tshark", "-r", capture, "-d", asIsakmp, "-Y",
                     "isakmp.exchangetype == 34 && udp.srcport == " + std::to_string(kOurIke), "-T", "fields", "-E",
                     "separator=,", "-E", "aggregator= ", "-e", "isakmp.tf.type", "-e", "isakmp.tf.id.encr", "-e",
                     "isakmp.tf.id.prf", "-e", "isakmp.tf.id.integ", "-e",
                     "isakmp.tf.id.dh"});
        return r.output.find(',') != std::string::npos;
    }));
    wire.stop();
    // Cipher AES-CBC (12), PRF HMAC-SHA1 (2), integrity HMAC-SHA1-96 (2),
    // group MODP-1024 (2); tshark leaves the IKEv2 key length attribute
    // undecoded, charon's listing of the agreed set names it.
    EXPECT_NE(std::string::npos, listed.find("AES_CBC-128/HMAC_SHA1_96/PRF_HMAC_SHA1/MODP_1024")) << listed;
    EXPECT_EQ("1 2 3 4,12,2,2,2", r.output.substr(0, r.output.find('\n')))
        << kt::run({"tshark", "-r", capture, "-d", asIsakmp, "-T", "fields", "-e", "udp.srcport", "-e", "udp.dstport", "-e", "isakmp.exchangetype"}).output;
}
