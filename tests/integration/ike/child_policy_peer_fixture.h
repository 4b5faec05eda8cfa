// Child SAs on a parsed policy against charon (with its user-space IPsec)
// in a namespace of its own. The SA database is the test host's recording
// one (the binary is linked with --wrap of the daemon's SPI, bundle and
// deletion calls, child_policy_sadb.cpp).
#pragma once

#include "cp/cryptofront.h"
#include "host_services.h"
#include "ike/ike_neighbours.h"
#include "ike/ike_ops.h"
#include "policy_fakes.h"
#include "policy_peer_fixture.h"

namespace ppt {

// The web servers 10.1.0.0/16 (TCP 80 and 443) for the clients 10.9.0.0/16,
// and the two IKE hosts themselves; one IPsec rule with a tunnel that also
// allows transport mode, its bundles AES-CBC with HMAC-SHA2-256 and AES-GCM
// with lifetimes of their own.
inline const char* const kChildPolicy = R"(header h ( )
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

// A policy text with each (from, to) replaced once; empty when a "from" is
// missing.
inline std::string edited(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
    for (const auto& e : edits) {
        const size_t at = text.find(e.first);
        if (at == std::string::npos) return "";
        text.replace(at, e.first.size(), e.second);
    }
    return text;
}

// Our side asks for the SA of a packet from the web server 10.1.2.5 (TCP
// port 80) to the client 10.9.1.1 (port 40000) the way the SA database
// does, in that IKE version only; false when the request was refused.
inline bool requestWebChild(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, int version) {
    IkeSimpleTrSel packet;
    for (IkeSingleTrSel& s : packet.side) s.kind = IkeSingleTrSel::SINGLE, s.protocol = 6;
    packet.side[IKE_SIDE_OWN].first = packet.side[IKE_SIDE_OWN].second = 0x0A010205;
    packet.side[IKE_SIDE_OWN].portFrom = packet.side[IKE_SIDE_OWN].portTo = 80;
    packet.side[IKE_SIDE_PEER].first = packet.side[IKE_SIDE_PEER].second = 0x0A090101;
    packet.side[IKE_SIDE_PEER].portFrom = packet.side[IKE_SIDE_PEER].portTo = 40000;
    auto& ike = LPARAMS::server.IKE;
    auto& other = version == 2 ? ike.IKE1_STATUS : ike.IKE2_STATUS;
    const int64_t saved = other.getValue();
    other.setValue(1);  // answers only
    const bool asked = IkeCreateSa(packet, filter, rule);
    other.setValue(saved);
    return asked;
}

inline std::string text(const IkeTrSel& sel, unsigned side) {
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
        ASSERT_EQ(0,
                  kt::run({"ip", "netns", "exec", charon.ns, "ip", "addr", "add", "10.9.1.1/32", "dev", "lo"}).status);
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
          << " remote_port = " << ourIke << "\n proposals = " << ike << "\n"
          << " local { auth = psk\n id = 127.0.0.1 }\n remote { auth = psk }\n"
          << " children { c { esp_proposals = " << esp << "\n local_ts = " << own << "\n remote_ts = " << peer
          << "\n mode = " << mode << " } } } }\nsecrets { ike-1 { secret = \"" << kSecret << "\" } }\n";
        return charon.loadConf(f.str());
    }
    // charon starts the child (and its IKE SA) and waits for the outcome.
    kt::CommandResult start(const std::string& child = "c") {
        return kt::run(
            {"sh", "-c", "exec swanctl --initiate --child " + child + " --timeout 20 --uri " + charon.uri + " 2>&1"});
    }
    // charon's IKEv2 connections toward us, each named after its client,
    // who authenticates as "<name>.example" with the preshared key; its
    // children (name, remote_ts) all from 10.9.1.0/24 TCP.
    using Children = std::vector<std::pair<std::string, std::string>>;
    bool loadClients(const std::vector<std::pair<std::string, Children>>& clients) {
        std::ostringstream f;
        f << "connections {\n";
        for (const auto& client : clients) {
            f << client.first << " { version = 2\n local_addrs = 127.0.0.1\n remote_addrs = 127.0.0.1\n"
              << " remote_port = " << ourIke << "\n proposals = aes128-sha256-modp2048\n"
              << " local { auth = psk\n id = " << client.first << ".example }\n remote { auth = psk }\n children {\n";
            for (const auto& child : client.second)
                f << child.first
                  << " { esp_proposals = aes128-sha256\n local_ts = 10.9.1.0/24[tcp]\n remote_ts = " << child.second
                  << " }\n";
            f << "} }\n";
        }
        f << "}\nsecrets { ike-1 { secret = \"" << kSecret << "\" } }\n";
        return charon.loadConf(f.str());
    }
    std::string listed() { return kt::run({"timeout", "60", "swanctl", "--list-sas", "--uri", charon.uri}).output; }
    // Our IKE_AUTH answers (or Quick Mode messages), decrypted: the fields,
    // tab-separated, one line per message. The capture stops once it has
    // written the messages (it writes them in batches).
    std::string ours(Capture& wire, const std::string& filter, const std::vector<std::string>& fields) {
        captured(filter, {"frame.number", "udp.srcport"});
        wire.stop();
        std::vector<std::string> args = {"/usr/bin/python3", DECODER, logDir + "/charon.log", capture,
                                         asIsakmp(),         filter};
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
    // The fresh bundles once there are that many (the last look when they
    // do not come): our side may install after charon lists its child.
    std::vector<khost::Bundle> awaitBundles(size_t count = 1) {
        std::vector<khost::Bundle> bundles;
        kt::eventually([&] {
            bundles = fresh();
            return bundles.size() >= count;
        });
        return bundles;
    }
    // Whether charon's log holds the text (the one of the child's case).
    bool charonLogged(const std::string& what) {
        return kt::readFile(logDir + "/charon.log").find(what) != std::string::npos;
    }
    // The state charon lists for its child whose inbound SPI that is
    // (a recorded bundle's outbound one); empty when none is listed.
    std::string childState(uint32_t spi) {
        const std::string sas = listed();
        const size_t at = sas.find("in  " + spiText(spi));
        if (at == std::string::npos) return "";
        const size_t line = sas.rfind(", reqid ", at);
        if (line == std::string::npos) return "";
        const size_t from = sas.find(", ", line + 2) + 2;
        return sas.substr(from, sas.find(',', from) - from);
    }
    // An SPI of a recorded bundle (network order) as charon lists it.
    static std::string spiText(uint32_t spi) {
        char text[16];
        snprintf(text, sizeof text, "%08x", ntohl(spi));
        return text;
    }
    std::string logDir;
    size_t before = 0;
};

// The ESP cipher and integrity of the recorded SA with that own SPI (0, 0
// unknown): the recording database keeps no algorithms.
void recordEspAlgorithms(const IkeIPsecSa::Slot& slot);
std::pair<uint32_t, uint32_t> espAlgorithmsOf(uint32_t ownSpi);

// Set while a case follows its child SAs past their creation: the
// daemon's lookups and deletions reach the recording database then.
extern std::atomic<bool> childSadbFollows;

// A case whose child SAs are rekeyed or deleted: the recording database
// follows them, and starts without the bundles of the cases before.
struct FollowedChildPolicyPeer : ChildPolicyPeer {
    void SetUp() override {
        for (const khost::Bundle& b : khost::sadb().bundles()) khost::sadb().deleteGroup(b.ref, 0);
        childSadbFollows = true;
        ChildPolicyPeer::SetUp();
    }
    void TearDown() override {
        ChildPolicyPeer::TearDown();
        childSadbFollows = false;
    }
};

inline const std::string kAuthAnswer = "isakmp.exchangetype == 35 && isakmp.flag_r == 1";

}  // namespace ppt
