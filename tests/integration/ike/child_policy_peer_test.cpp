// Child SAs on a parsed policy against charon (with its user-space IPsec)
// in a namespace of its own, our responder: the IPsec rule's bundles,
// filters and "transport" decide what charon gets. The SA database is the
// test host's recording one (the binary is linked with --wrap of the
// daemon's SPI and bundle calls): charon's listing of the installed child,
// our bundle and our IKE_AUTH answer decrypted by tshark agree with the
// policy's choice.
#include "cp/cryptofront.h"
#include "host_services.h"
#include "ike/ike_neighbours.h"
#include "policy_fakes.h"
#include "policy_peer_fixture.h"

using namespace ppt;

// The recording SA database in place of the daemon's.
extern "C" {
uint32_t __wrap__ZN6LPSADB18generateNewSPI_ESPEv() { return khost::sadb().reserve(IKE_PROTO_ESP); }
void __wrap__ZN6LPSADB13deleteSPI_ESPEj(uint32_t spi) { khost::sadb().release(IKE_PROTO_ESP, spi); }
bool __wrap__ZN6LPSADB18sadbCreateSaBundleERK11lp_cfg_id_tI18lp_cfg_filter_kindERKS0_I22lp_cfg_ipsec_rule_kindERK5IkeIdRKmRK13IkeIPsecEncapRK8IkeTrSelRKSt6vectorI10IkeIPsecSaSaISL_EERK9TLogIdent(
    const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId&, const uint64_t& ref, const IkeIPsecEncap& encap,
    const IkeTrSel& selector, const std::vector<IkeIPsecSa>& sas, const TLogIdent&) {
    // IKEv1 keeps a slot's SPIs in wire order (the packet module's), IKEv2
    // as the numbers reserved: the record is kept in the latter.
    std::vector<IkeIPsecSa> copy = sas;
    for (IkeIPsecSa& e : copy)
        for (int i = 0; i < 2; ++i) {
            IkeIPsecSa::Slot& slot = e.slots[i];
            const IkeProtocolNumber protocol = (IkeProtocolNumber)i;
            if (slot.spi[1] != 0 && !khost::sadb().reserved(protocol, slot.spi[1]) &&
                khost::sadb().reserved(protocol, ntohl(slot.spi[1])))
                slot.spi[0] = ntohl(slot.spi[0]), slot.spi[1] = ntohl(slot.spi[1]);
        }
    return khost::sadb().create(filter, rule, ref, encap, selector, copy);
}
}

namespace {

// The web servers 10.1.0.0/16 (TCP 80 and 443) for the clients 10.9.0.0/16,
// and the two IKE hosts themselves; one IPsec rule with a tunnel that also
// allows transport mode, its bundles AES-CBC with HMAC-SHA2-256 and AES-GCM
// with lifetimes of their own.
const char* const kChildPolicy = R"(header h ( )
filter f_web ( local = netobj ( ip = 10.1.0.0/16 protocol = 6 port = 80, 443 ) peer = netobj ( ip = 10.9.0.0/16 )
               rules = (r) )
filter f_hosts ( local = netobj ( ip = 127.0.0.1 ) peer = netobj ( ip = 127.0.0.1 ) rules = (r) )
rule_ipsec r ( keyman = k tunnel = tunnel ( remote = netip ( ip = 127.0.0.1 ) ) transport = ALLOWED
               bundles = (esp_cbc), (esp_gcm) )
proto_esp esp_cbc ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = SHA2_256-HMAC-H128
                                              expiry_time = 1800 expiry_traffic = 500000 ) )
proto_esp esp_gcm ( transforms = params_esp ( cipher = AES-GCM-K128-H128 expiry_time = 900 ) )
rule_isakmp k ( remote = netpeer ( ip = 127.0.0.1 ) keyman = proto_ike ( auth_mm = a transforms = t, t_sha1 ) )
params_ike t ( cipher = AES-CBC-K128 hash = SHA2_256 group = MODP_2048 )
params_ike t_sha1 ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_2048 )
auth_ike_key a ( secret = charon-psk )
)";

std::string text(const IkeTrSel& sel, unsigned side) {
    IkeLogBuffer out(3);
    sel.first[side].print(out);
    for (unsigned i = 0; i < sel.further[side].size(); ++i) {
        out << " ";
        sel.further[side].at(i).print(out);
    }
    return out.text();
}

struct ChildPolicyPeer : PolicyPeer {
    void SetUp() override {
        logDir = kt::makeTempDir("kcp44");
        before = khost::sadb().bundles().size();
        PolicyPeer::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // charon's user-space IPsec routes a child's traffic from an address
        // of its own selector.
        ASSERT_EQ(0, kt::run({"ip", "netns", "exec", charon.ns, "ip", "addr", "add", "10.9.1.1/32", "dev", "lo"}).status);
    }
    const char* policyText() const override { return kChildPolicy; }
    // Child SAs live in charon's own IPsec (the kernel here has none); its
    // log holds the IKE keys.
    std::string charonPlugins() const override { return std::string("kernel-libipsec ") + kPlugins; }
    std::string charonSettings() const override {
        return "  filelog { log { path = " + logDir + "/charon.log\n flush_line = yes\n default = 1\n ike = 4\n } }\n";
    }
    // charon's connection "t" (IKEv2 unless told) with the child "c" of
    // those ESP proposals, selectors (charon's own first) and mode.
    bool loadChild(const std::string& esp, const std::string& own, const std::string& peer,
                   const std::string& mode = "tunnel", int version = 2,
                   const std::string& ike = "aes128-sha256-modp2048") {
        std::ostringstream f;
        f << "connections { t { version = " << version << "\n local_addrs = 127.0.0.1\n remote_addrs = 127.0.0.1\n"
          << " remote_port = " << kOurIke << "\n proposals = " << ike << "\n"
          << " local { auth = psk\n id = 127.0.0.1 }\n remote { auth = psk }\n"
          << " children { c { esp_proposals = " << esp << "\n local_ts = " << own << "\n remote_ts = " << peer
          << "\n mode = " << mode << " } } } }\nsecrets { ike-1 { secret = \"" << kSecret << "\" } }\n";
        return charon.loadConf(f.str());
    }
    // charon starts the child (and its IKE SA) and waits for the outcome.
    kt::CommandResult start() {
        return kt::run({"sh", "-c", "exec swanctl --initiate --child c --timeout 20 --uri " + charon.uri + " 2>&1"});
    }
    std::string listed() { return kt::run({"timeout", "60", "swanctl", "--list-sas", "--uri", charon.uri}).output; }
    // Our IKE_AUTH answers (or Quick Mode messages), decrypted: the fields,
    // tab-separated, one line per message. The capture stops once it has
    // written the messages (it writes them in batches).
    std::string ours(Capture& wire, const std::string& filter, const std::vector<std::string>& fields) {
        captured(filter, {"frame.number", "udp.srcport"});
        wire.stop();
        std::vector<std::string> args = {"/usr/bin/python3", DECODER, logDir + "/charon.log", capture, asIsakmp(),
                                         filter};
        args.insert(args.end(), fields.begin(), fields.end());
        return kt::run(args).output;
    }
    // The end of charon's log (for failure texts).
    std::string charonLog() {
        const std::string all = kt::readFile(logDir + "/charon.log");
        return all.substr(all.size() > 6000 ? all.size() - 6000 : 0);
    }
    // The bundles installed since the case began (the recording database
    // serves every case of the binary).
    std::vector<khost::Bundle> fresh() const {
        const std::vector<khost::Bundle> all = khost::sadb().bundles();
        return std::vector<khost::Bundle>(all.begin() + (ptrdiff_t)std::min(before, all.size()), all.end());
    }
    std::string logDir;
    size_t before = 0;
};

const std::string kAuthAnswer = "isakmp.exchangetype == 35 && isakmp.flag_r == 1";

}  // namespace

// Each bundle's ESP: charon offers only that bundle's algorithms for
// 10.1.2.0/24 TCP 80 inside the web filter; it installs the child with
// exactly that selector, our answer's SA payload carries the bundle's
// transforms and its selectors, and our bundle has the bundle's lifetimes.
TEST_F(ChildPolicyPeer, Ike2EachBundleGivesTheChildItsAlgorithmsSelectorsAndLifetimes) {
    struct Case {
        const char* esp;
        const char* listing;     // charon's ESP algorithms
        const char* transforms;  // ours: types, cipher, key length, integrity, ESN
        uint32_t seconds;
        uint64_t kbytes;
    } cases[] = {
        {"aes128-sha256", "AES_CBC-128/HMAC_SHA2_256_128", "1,3,5\t12\t128\t12\t0", 1800, 500000},
        {"aes128gcm16", "AES_GCM_16-128", "1,5\t20\t128\t\t0", 900, 0},
    };
    size_t seen = khost::sadb().bundles().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.esp);
        Capture wire;
        ASSERT_TRUE(wire.start(charon.ns, capture));
        ASSERT_TRUE(loadChild(c.esp, "10.9.1.0/24[tcp]", "10.1.2.0/24[tcp/80]"));
        const kt::CommandResult started = start();
        EXPECT_EQ(0, started.status) << started.output << logged() << charonLog();
        const std::string sas = listed();
        EXPECT_NE(std::string::npos, sas.find(c.listing)) << sas;
        EXPECT_NE(std::string::npos, sas.find("INSTALLED, TUNNEL-in-UDP")) << sas;
        EXPECT_NE(std::string::npos, sas.find("local  10.9.1.0/24[tcp]")) << sas;
        EXPECT_NE(std::string::npos, sas.find("remote 10.1.2.0/24[tcp/http]")) << sas;

        // The answer names the narrowed selectors: TSi charon's side, TSr ours.
        const std::string answer =
            ours(wire, kAuthAnswer, {"isakmp.tf.type", "isakmp.tf.id.encr", "isakmp.ike2.attr.key_length",
                               "isakmp.tf.id.integ", "isakmp.tf.id.esn", "isakmp.ts.start_ipv4",
                               "isakmp.ts.end_ipv4", "isakmp.ts.protoid", "isakmp.ts.start_port",
                               "isakmp.ts.end_port"});
        EXPECT_EQ(std::string(c.transforms) +
                      "\t10.9.1.0,10.1.2.0\t10.9.1.255,10.1.2.255\t6,6\t0,80\t65535,80\n",
                  answer.substr(0, answer.find('\n') + 1))
            << decoded();

        const std::vector<khost::Bundle> bundles = khost::sadb().bundles();
        ASSERT_EQ(seen + 1, bundles.size());
        const khost::Bundle& b = bundles.back();
        EXPECT_EQ(17, b.encap.mode) << "tunnel in UDP, as charon floated to port 4500";
        EXPECT_EQ("10.1.2.0-10.1.2.255:tcp:80", text(b.selector, IKE_SIDE_OWN));
        EXPECT_EQ("10.9.1.0-10.9.1.255:tcp", text(b.selector, IKE_SIDE_PEER));
        ASSERT_EQ(1u, b.sas.size());
        EXPECT_EQ(c.seconds, b.sas[0].hard.seconds);
        EXPECT_EQ(c.kbytes, b.sas[0].hard.bytes);
        EXPECT_LT(b.sas[0].soft.seconds, c.seconds);
        // Our side does not take deletions yet: charon ends its SA alone.
        charon.swanctl("--terminate --ike t --force");
        dropOurs();
        seen = bundles.size();
    }
}

// What charon proposes against the filters: a selector inside the web
// filter's range and protocols, one wider than its range, one outside
// every filter, and all addresses on both sides (no address is leased to
// charon), which gets the first filter's traffic.
TEST_F(ChildPolicyPeer, Ike2SelectorsInsideAFilterAreGrantedOthersTsUnacceptable) {
    struct Case {
        const char* own;   // charon's local_ts
        const char* peer;  // charon's remote_ts
        // charon's listing of the child's selectors; empty: refused with TS_UNACCEPTABLE.
        const char* listed;
    } cases[] = {
        {"10.9.1.0/24[tcp]", "10.1.2.0/24[tcp/80]", "local  10.9.1.0/24[tcp]\n    remote 10.1.2.0/24[tcp/http]\n"},
        {"10.9.1.0/24[tcp]", "10.0.0.0/8[tcp/80]", ""},
        {"10.9.1.0/24[tcp]", "192.168.5.0/24[tcp/80]", ""},
        {"0.0.0.0/0", "0.0.0.0/0", "local  10.9.0.0/16\n    remote 10.1.0.0/16[tcp/http] 10.1.0.0/16[tcp/https]\n"},
    };
    size_t seen = khost::sadb().bundles().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.own) + " === " + c.peer);
        ASSERT_TRUE(loadChild("aes128-sha256", c.own, c.peer));
        const kt::CommandResult started = start();
        const std::string sas = listed();
        const size_t bundles = khost::sadb().bundles().size();
        if (*c.listed != 0) {
            EXPECT_EQ(0, started.status) << started.output << logged();
            EXPECT_NE(std::string::npos, sas.find(c.listed)) << sas;
            EXPECT_EQ(seen + 1, bundles);
        } else {
            // The IKE SA stays, without a child on either side.
            EXPECT_NE(0, started.status);
            EXPECT_NE(std::string::npos, started.output.find("received TS_UNACCEPTABLE notify")) << started.output;
            EXPECT_NE(std::string::npos, sas.find("ESTABLISHED")) << sas;
            EXPECT_EQ(std::string::npos, sas.find("INSTALLED")) << sas;
            EXPECT_EQ(seen, bundles);
        }
        charon.swanctl("--terminate --ike t --force");
        dropOurs();
        seen = bundles;
    }
}

// charon asks for transport mode between the two IKE hosts: the rule has a
// tunnel and "transport" ALLOWED, so the host filter grants it; our answer
// carries USE_TRANSPORT_MODE with the hosts as selectors, charon takes the
// answer, and our bundle is in transport mode (in UDP: charon's user-space
// IPsec makes it fake a NAT). That IPsec has no transport mode, so charon
// cannot install its side: its log says so after it selected our answer.
TEST_F(ChildPolicyPeer, Ike2TransportModeUnderTransportAllowed) {
    Capture wire;
    ASSERT_TRUE(wire.start(charon.ns, capture));
    ASSERT_TRUE(loadChild("aes128-sha256", "dynamic", "dynamic", "transport"));
    ASSERT_EQ(0, charon.swanctl("--initiate --child c --timeout -1"));
    const std::string answer =
        ours(wire, kAuthAnswer, {"isakmp.notify.msgtype", "isakmp.ts.start_ipv4", "isakmp.ts.end_ipv4"});
    EXPECT_NE(std::string::npos, answer.find("16391")) << answer << logged();
    EXPECT_NE(std::string::npos, answer.find("\t127.0.0.1,127.0.0.1\t127.0.0.1,127.0.0.1\n")) << answer;
    const std::vector<khost::Bundle> bundles = fresh();
    ASSERT_EQ(1u, bundles.size()) << logged();
    EXPECT_EQ(18, bundles[0].encap.mode);
    EXPECT_EQ("127.0.0.1", text(bundles[0].selector, IKE_SIDE_OWN));
    EXPECT_EQ("127.0.0.1", text(bundles[0].selector, IKE_SIDE_PEER));
    std::string log;
    EXPECT_TRUE(kt::eventually([&] {
        log = kt::readFile(logDir + "/charon.log");
        return log.find("IPsec SA: unsupported mode") != std::string::npos;
    })) << charonLog();
    EXPECT_NE(std::string::npos, log.find("N(USE_TRANSP) SA TSi TSr")) << charonLog();
    EXPECT_NE(std::string::npos, log.find("selected proposal: ESP:AES_CBC_128/HMAC_SHA2_256_128/NO_EXT_SEQ"));
}

// IKEv1: charon's Main Mode and Quick Mode for 10.1.2.0/24 TCP 80 from
// 10.9.1.0/24 TCP: charon installs the child with those selectors, our
// Quick Mode answer (decrypted with the phase-1 key, decoded by tshark)
// carries both identities as subnets with their protocol and ports, and our
// bundle holds them.
TEST_F(ChildPolicyPeer, Ike1QuickModeIdentitiesAndChild) {
    Capture wire;
    ASSERT_TRUE(wire.start(charon.ns, capture));
    ASSERT_TRUE(loadChild("aes128-sha256", "10.9.1.0/24[tcp]", "10.1.2.0/24[tcp/80]", "tunnel", 1,
                          "aes128-sha1-modp2048"));
    const kt::CommandResult started = start();
    EXPECT_EQ(0, started.status) << started.output << logged();
    const std::string sas = listed();
    EXPECT_NE(std::string::npos, sas.find("INSTALLED, TUNNEL-in-UDP, ESP:AES_CBC-128/HMAC_SHA2_256_128")) << sas;
    EXPECT_NE(std::string::npos, sas.find("local  10.9.1.0/24[tcp]\n    remote 10.1.2.0/24[tcp/http]\n")) << sas;
    // Payloads HASH, SA, proposal, transform, nonce, IDci, IDcr, notify and
    // the RESPONDER-LIFETIME notify (charon offers longer than the rule's
    // 1800 s); IDci charon's side.
    const std::string ids = ours(wire, "udp.srcport == 500 || udp.srcport == 4500",
                                 {"isakmp.typepayload", "isakmp.id.type", "isakmp.id.protoid", "isakmp.id.port",
                                  "isakmp.id.data.ipv4_addr", "isakmp.id.data.ipv4_subnet", "_ws.malformed"});
    EXPECT_EQ("8,1,2,3,10,5,5,11,11\t4,4\t6,6\t0,80\t10.9.1.0,10.1.2.0\t255.255.255.0,255.255.255.0\t\n", ids)
        << decoded();
    // Our side installs once charon's third message verified.
    std::vector<khost::Bundle> bundles;
    EXPECT_TRUE(kt::eventually([&] {
        bundles = fresh();
        return !bundles.empty();
    })) << logged();
    ASSERT_EQ(1u, bundles.size());
    EXPECT_EQ("10.1.2.0/255.255.255.0:tcp:80", text(bundles[0].selector, IKE_SIDE_OWN));
    EXPECT_EQ("10.9.1.0/255.255.255.0:tcp", text(bundles[0].selector, IKE_SIDE_PEER));
    // The rule's lifetime, not charon's longer offer.
    ASSERT_FALSE(bundles[0].sas.empty());
    EXPECT_EQ(1800u, bundles[0].sas[0].hard.seconds);
}

// All addresses on both sides from a client the address server has leased
// 10.9.7.7 to: the remote side becomes that address and the local side the
// filter's traffic, and charon installs the child so.
TEST_F(ChildPolicyPeer, Ike2AllAddressesFromAClientWithALeaseGetItsAddress) {
    ASSERT_EQ(0, kt::run({"ip", "netns", "exec", charon.ns, "ip", "addr", "add", "10.9.7.7/32", "dev", "lo"}).status);
    pt::FakeAddressServer server;
    IkeId charonId;
    const uint8_t address[4] = {127, 0, 0, 1};
    charonId.set(IKE_ID_IPV4, address, sizeof address);
    server.leases[charonId.idref()] = 0x0A090707;
    ASSERT_TRUE(loadChild("aes128-sha256", "0.0.0.0/0", "0.0.0.0/0"));
    const kt::CommandResult started = start();
    EXPECT_EQ(0, started.status) << started.output << logged();
    const std::string sas = listed();
    EXPECT_NE(std::string::npos, sas.find("local  10.9.7.7/32\n    remote 10.1.0.0/16[tcp/http] 10.1.0.0/16[tcp/https]\n"))
        << sas;
    const std::vector<khost::Bundle> bundles = fresh();
    ASSERT_EQ(1u, bundles.size());
    EXPECT_EQ("10.9.7.7", text(bundles[0].selector, IKE_SIDE_PEER));
    EXPECT_EQ("10.1.0.0-10.1.255.255:tcp:80 10.1.0.0-10.1.255.255:tcp:443", text(bundles[0].selector, IKE_SIDE_OWN));
}
