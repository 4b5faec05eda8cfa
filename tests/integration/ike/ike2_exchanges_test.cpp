// The IKEv2 exchanges against charon in a network namespace of its own,
// with the test's socket there: charon initiates and our responder answers,
// or our initiator (asked for a child SA through the SA database's entry
// point) starts toward charon's responder; both through the real IKEv2 code
// over the test fakes and the real crypto provider, with preshared keys or
// RSA certificates. Our SK keys (the copies an active cluster node keeps)
// equal the ones charon logged, charon lists the IKE SA as established and
// the SA database got the child SA with the SPIs crosswise.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "charon_peer.h"
#include "hexcodec.h"
#include "host_credentials.h"
#include "host_services.h"
#include "ike/ike_cert.h"
#include "ike/ike_ops.h"
#include "ike/ike_payloads.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_version.h"
#include "ike2/ike2_cookie.h"
#include "ike2/ike2_fragment.h"
#include "ike2/ike2_notify_exchange.h"
#include "ike2/ike2_payload_handlers.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_sa_exchange.h"
#include "ike2/ike2_xchg_init.h"
#include "ike_fakes.h"
#include "ike_pcap.h"
#include "settingstore/server.h"
#include "std_provider_case.h"

using namespace ikt;

namespace {

std::string hexOf(const std::vector<uint8_t>& b) { return hexcodec::encode(b.data(), b.size(), hexcodec::Case::Lower); }

const std::string kPlugins = "random nonce openssl kdf kernel-libipsec kernel-netlink socket-default vici";
// charon's side of a preshared-key connection and its secret.
const char kPskSides[] = " local { auth = psk\n id = responder@kormine.test }\n"
                         " remote { auth = psk\n id = initiator@kormine.test }\n";
const char kPskSecret[] = "ike-t { id-1 = initiator@kormine.test\n secret = \"test psk\" }";

// charon's keys of its last IKE SA from its level-4 log (the test library's reading).
std::map<std::string, std::string> charonKeys(const std::string& log) {
    const auto r = kt::run({"/usr/bin/python3", "-c",
                            "import sys; sys.path.insert(0, sys.argv[1]); import charonlib as c\n"
                            "for k, v in c.ike_keys(sys.argv[2]).items(): print(k.replace(' ', '_'), v.hex())",
                            CHARONLIB_DIR, log});
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < r.output.size()) {
        const size_t end = r.output.find('\n', at);
        const std::string line = r.output.substr(at, end - at);
        const size_t space = line.find(' ');
        if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// A datagram from charon (127.0.0.1:500) to our socket.
struct FromCharon : Message {
    FromCharon(const Bytes& b, uint16_t ourPort, uint16_t charonPort = 500) : Message(b, ourPort) {
        remote = IkeIpPort(0x7F000001, charonPort);
        local = IkeIpPort(0x7F000001, ourPort);
    }
};

struct Ike2Charon : StdProviderCase {
    CharonPeer charon;
    std::string logDir;
    int natt = -1;
    std::string charonSettings;  // further lines of charon's settings
    std::string charonPlugins;   // further plug-ins

    void SetUp() override {
        StdProviderCase::SetUp();
        KT_REQUIRE_ROOT();
        KT_REQUIRE_PROGRAM("ip");
        KT_REQUIRE_PROGRAM("swanctl");
        if (!kt::fileExists("/usr/lib/ipsec/charon")) GTEST_SKIP() << "needs strongswan-charon";
        host().reset();
        ike2SetPayloadHandlers();
        ike2SetFragmentHandlers();
        ikeSaList.setMode(IKE_MODE_ON);
        ikeSaList.setHaMode(IKE_HA_ACTIVE);
        host().ownPsk = host().peerPsk = "ike-t";
        host().psks = {{"ike-t", "test psk"}};
        host().ownEmail = "responder@kormine.test";
        ikeCookie.reset();
        host().responderRules[2] = IKE_RULE_ID{1};
        // AES-CBC-128, SHA2-256 (PRF and 128-bit integrity), MODP-2048.
        khost::policy().ikeList = {{2, 0x2002f10}, {4, 0x6005000}, {1, 0x66005000}, {5, 0x1006300}};
        khost::policy().ipsecList = {{2, 0x2002f10}, {1, 0x66005000}};
        ike2SetSaPolicy(khost::ike2Policy());
        logDir = kt::makeTempDir("ike2x-log");
        ASSERT_TRUE(charon.start("kmi34", kPlugins + charonPlugins,
                                 "  port = 500\n  port_nat_t = 4501\n  filelog { log { path = " + logDir +
                                     "/charon.log\n flush_line = yes\n default = 1\n ike = 4\n } }\n" +
                                     charonSettings));
        // charon's user-space IPsec routes its child's traffic from an
        // address of its local selector.
        ASSERT_EQ(0, kt::run({"ip", "netns", "exec", charon.ns, "ip", "addr", "add", "10.91.0.1/32", "dev", "lo"}).status);
        openNattSocket();
        ASSERT_GE(natt, 0) << "port 4500 in the namespace";
    }
    // Our NAT traversal socket on 127.0.0.1:4500 inside charon's namespace
    // (charon's own sits on 4501), where charon moves at IKE_AUTH.
    void openNattSocket() {
        std::thread([this] {
            const int nsfd = open(("/run/netns/" + charon.ns).c_str(), O_RDONLY);
            if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
            close(nsfd);
            natt = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(4500);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(natt, (sockaddr*)&a, sizeof a) != 0) {
                close(natt);
                natt = -1;
            }
        }).join();
    }
    Bytes receiveNatt() {
        pollfd p{natt, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return {};
        uint8_t buf[4096];
        const ssize_t n = recv(natt, buf, sizeof buf, 0);
        return n > 0 ? Bytes(buf, buf + n) : Bytes();
    }
    void TearDown() override {
        if (ike2Status >= 0) LPARAMS::server.IKE.IKE2_STATUS.setValue(ike2Status);
        if (natt >= 0) close(natt);
        ike2SetSaPolicy(nullptr);
        ikeSaList.setHaMode(IKE_HA_SINGLE);
        StdProviderCase::TearDown();
    }
    // From our NAT traversal socket to charon's.
    const sockaddr_in charonIke = [] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(500);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }();
    void sendToCharon(const Bytes& datagram) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(4501);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ((ssize_t)datagram.size(), sendto(natt, datagram.data(), datagram.size(), 0, (sockaddr*)&to,
                                                   sizeof to));
    }
    std::string listSas() {
        return kt::run({"sh", "-c", "exec swanctl --list-sas --uri " + charon.uri + " 2>&1"}).output;
    }
    // charon as initiator toward our socket: connection name with that IKE
    // and ESP proposal and secret; its child is c<name>.
    void initiate(const std::string& proposals, const std::string& secret = "test psk",
                  const std::string& esp = "aes128-sha256", const std::string& name = "t") {
        ASSERT_TRUE(charon.loadConf("connections { " + name + " { version = 2\n local_addrs = 127.0.0.1\n remote_addrs = "
                                    "127.0.0.1\n remote_port = " +
                                    std::to_string(charon.port()) + "\n mobike = no\n proposals = " + proposals +
                                    "\n local { auth = psk\n id = initiator@kormine.test }\n"
                                    " remote { auth = psk\n id = responder@kormine.test }\n"
                                    " children { c" + name + " { esp_proposals = " + esp +
                                    "\n local_ts = 10.91.0.1/32\n remote_ts = 10.92.0.0/24 } } } }\n"
                                    "secrets { ike-t { id-1 = initiator@kormine.test\n secret = \"" + secret +
                                    "\" } }\n"));
        ASSERT_EQ(0, charon.swanctl(childless ? "--initiate --ike " + name + " --timeout -1"
                                              : "--initiate --child c" + name + " --timeout -1"));
    }
    bool childless = false;  // charon starts the IKE SA alone
    // After charon's IKE_AUTH request went through our responder: our SK
    // keys (the copies an active cluster node keeps) equal charon's, our
    // answer reaches charon, which installs the child SA with the SPIs of
    // our bundle crosswise and UDP encapsulation, as the bundle has it.
    void expectEstablished(IkeSa* sa) {
        expectKeys(sa);
        ASSERT_FALSE(host().sent.empty());
        const Datagram& done = host().sent.back();
        ASSERT_GE(done.bytes.size(), 32u);
        EXPECT_EQ(4500, done.local.port);
        EXPECT_EQ(4501, done.remote.port);
        EXPECT_EQ(35, done.bytes[4 + 18]) << "IKE_AUTH";
        EXPECT_EQ(0x20, done.bytes[4 + 19]) << "a response";
        sendToCharon(done.bytes);
        expectChild(sa);
    }
    // Our SK keys (the cluster copies) equal the ones charon logged.
    void expectKeys(IkeSa* sa) {
        auto* sa2 = static_cast<Ike2Sa*>(sa);
        const auto theirs = charonKeys(logDir + "/charon.log");
        // Our copies are own side first.
        const std::string own = sa->isResponder() ? "r" : "i", peer = sa->isResponder() ? "i" : "r";
        const std::map<std::string, const Ike2KeyCopy*> ours = {{"Sk_d", &sa2->keys.rawD},
                                                                 {"Sk_a" + own, &sa2->keys.rawA[0]},
                                                                 {"Sk_a" + peer, &sa2->keys.rawA[1]},
                                                                 {"Sk_e" + own, &sa2->keys.rawE[0]},
                                                                 {"Sk_e" + peer, &sa2->keys.rawE[1]}};
        for (const auto& k : ours) {
            // A combined-mode cipher has no integrity keys on either side.
            if (k.first.compare(0, 4, "Sk_a") == 0 && sa2->keys.combined() && !theirs.count(k.first)) {
                EXPECT_TRUE(k.second->bytes.empty()) << k.first;
                continue;
            }
            ASSERT_TRUE(theirs.count(k.first)) << k.first;
            EXPECT_EQ(theirs.at(k.first), hexOf(k.second->bytes)) << k.first;
        }
    }
    // The IKE SA established with its child SA, which charon installed with
    // the SPIs of our bundle crosswise, UDP-encapsulated to charon's NAT
    // traversal port.
    void expectChild(IkeSa* sa) {
        EXPECT_EQ(0xFA, sa->getState()) << "established with its child SA";
        std::vector<khost::Bundle> bundles;
        for (const khost::Bundle& b : khost::sadb().bundles())
            if (b.ref == sa->mySpi) bundles.push_back(b);
        ASSERT_EQ(1u, bundles.size());
        const khost::Bundle& b = bundles[0];
        ASSERT_EQ(1u, b.sas.size());
        char in[32], out[32];
        // The SA database holds an SPI as its wire bytes.
        snprintf(in, sizeof in, "in  %08x", ntohl(b.sas[0].spi[0]));
        snprintf(out, sizeof out, "out %08x", ntohl(b.sas[0].spi[1]));
        ASSERT_TRUE(kt::eventually([&] { return listSas().find(in) != std::string::npos; }))
            << in << "\n" << listSas() << kt::readFile(logDir + "/charon.log");
        const std::string list = listSas();
        EXPECT_NE(std::string::npos, list.find(out)) << out << "\n" << list;
        EXPECT_NE(std::string::npos, list.find("TUNNEL-in-UDP")) << list;
        EXPECT_EQ(17, b.encap.mode) << "tunnel in UDP";
        EXPECT_EQ(4501, b.encap.remote.port);
        EXPECT_EQ(0x04, b.encap.flags & 0x0C) << "the peer is behind NAT (charon fakes it)";
        EXPECT_EQ(2u, b.sas[0].cls) << "ESP";
        // The selectors crosswise: ours 10.92.0.0/24 to 10.91.0.1, charon's the other way.
        EXPECT_NE(std::string::npos, list.find("local  10.91.0.1/32")) << list;
        EXPECT_NE(std::string::npos, list.find("remote 10.92.0.0/24")) << list;
        EXPECT_EQ(0x0A5C0000u, b.selector.first[0].first) << khost::json(b);
        EXPECT_EQ(0x0A5B0001u, b.selector.first[1].first) << khost::json(b);
    }
    // charon as responder with the IKE proposals given; the SA database asks
    // us for a child SA, for which a new IKE SA to charon is made.
    void startInitiator(const std::string& proposals, const std::string& sides = kPskSides,
                        const std::string& secrets = kPskSecret) {
        host().ownEmail = "initiator@kormine.test";
        ASSERT_TRUE(charon.loadConf(
            "connections { r { version = 2\n local_addrs = 127.0.0.1\n remote_addrs = 127.0.0.1\n"
            " encap = yes\n mobike = no\n proposals = " + proposals + "\n" + sides +
            " children { cr { esp_proposals = aes128-sha256\n local_ts = 10.91.0.1/32\n"
            " remote_ts = 10.92.0.0/24 } } } }\n"
            "secrets { " + secrets + " }\n"))
            << kt::run({"sh", "-c", "swanctl --load-all --file " + charon.dir + "/swanctl.conf --uri " + charon.uri +
                                        " 2>&1; cat " + charon.dir + "/swanctl.conf"}).output;
        host().initiatorRules = {{2, IKE_RULE_ID{1}}};
        host().addresses[2] = {{IkeIpPort(0x7F000001, (uint16_t)charon.port()), IkeIpPort(0x7F000001, 500)}};
        ike2Status = LPARAMS::server.IKE.IKE2_STATUS.getValue();
        LPARAMS::server.IKE.IKE2_STATUS.setValue(2);  // initiating enabled
        IkeSimpleTrSel selector;
        selector.side[0].kind = IkeSingleTrSel::SUBNET;
        selector.side[0].first = 0x0A5C0000;
        selector.side[0].second = 0xFFFFFF00;
        selector.side[1].kind = IkeSingleTrSel::SINGLE;
        selector.side[1].first = selector.side[1].second = 0x0A5B0001;
        ASSERT_TRUE(IkeCreateSa(selector, FILTER_ID{1}, IPSEC_RULE_ID{1}));
    }
    int64_t ike2Status = -1;
    // Our last IKE_SA_INIT request to charon's port 500 and charon's answer
    // to our SA: the SA (reference taken), null when none.
    IkeSa* relayInit() {
        EXPECT_FALSE(host().sent.empty());
        if (host().sent.empty()) return nullptr;
        const Bytes out = host().sent.back().bytes;
        EXPECT_EQ(34, out[18]);
        EXPECT_EQ(0x08, out[19]) << "I flag, a request";
        sendto(charon.fd, out.data(), out.size(), 0, (const sockaddr*)&charonIke, sizeof charonIke);
        const Bytes in = charon.receive();
        EXPECT_GE(in.size(), 28u) << kt::readFile(logDir + "/charon.log");
        if (in.size() < 28) return nullptr;
        return receiveAt500(in);
    }
    // charon's datagram from its port 500 through our SA (found or made):
    // the SA (reference taken), null when none.
    IkeSa* receiveAt500(const Bytes& d) {
        FromCharon msg(d, (uint16_t)charon.port());
        EXPECT_TRUE(msg.checkHeader()) << msg.error();
        IkeSa* sa = getSA2(&msg);
        EXPECT_NE(nullptr, sa) << msg.error();
        if (sa == nullptr) return nullptr;
        // This host has no kernel-level provider: the child keys open at user level.
        static_cast<Ike2Sa*>(sa)->keys.childFlagMask = 0x7FFFFFFF;
        msg.receive(sa);
        return sa;
    }
    // tshark, given our SA's keys (AES-CBC-128, HMAC-SHA2-256-128), reads the
    // messages we formed (the non-ESP marker stripped) without a malformed
    // item; rows of exchange type and payload types. false without tshark.
    bool tsharkReads(IkeSa* sa, std::vector<Bytes> messages, std::vector<std::vector<std::string>>& rows) {
        if (kt::run({"sh", "-c", "command -v tshark"}).status != 0) return false;
        for (Bytes& m : messages)
            if (m.size() > 4 && ikeGet32(m.data()) == 0) m.erase(m.begin(), m.begin() + 4);
        auto* sa2 = static_cast<Ike2Sa*>(sa);
        // Our copies are own side first; the table wants the initiator's first.
        const unsigned i = sa->isResponder() ? 1 : 0;
        const Bytes& spis = messages.back();
        const std::string conf = logDir + "/wireshark";
        kt::run({"mkdir", "-p", conf});
        std::ofstream(conf + "/ikev2_decryption_table")
            << toHex(spis.data(), 8) << "," << toHex(spis.data() + 8, 8) << "," << hexOf(sa2->keys.rawE[i].bytes)
            << "," << hexOf(sa2->keys.rawE[1 - i].bytes) << ",\"AES-CBC-128 [RFC3602]\","
            << hexOf(sa2->keys.rawA[i].bytes) << "," << hexOf(sa2->keys.rawA[1 - i].bytes)
            << ",\"HMAC_SHA2_256_128 [RFC4868]\"\n";
        writePcap(logDir + "/ours.pcap", messages);
        rows = tsharkColumns({"env", "WIRESHARK_CONFIG_DIR=" + conf, "tshark", "-r", logDir + "/ours.pcap", "-T",
                              "fields", "-E", "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,"},
                             {"isakmp.exchangetype", "isakmp.typepayload", "_ws.malformed"});
        for (const auto& r : rows) EXPECT_TRUE(r.size() < 3 || r[2].empty()) << "malformed";
        return true;
    }
    // Our last datagram (IKE_AUTH) to charon's NAT traversal port and
    // charon's answer through our SA.
    void relayAuth(IkeSa* sa) {
        sendToCharon(host().sent.back().bytes);
        const Bytes fourth = receiveNatt();
        ASSERT_GE(fourth.size(), 32u) << kt::readFile(logDir + "/charon.log");
        FromCharon reply(fourth, 4500, 4501);
        ASSERT_TRUE(reply.checkHeader()) << reply.error();
        IkeSa* same = getSA2(&reply);
        ASSERT_EQ(sa, same) << reply.error();
        reply.receive(same);
        ikeSaList.releaseSa(same);
    }
    // After charon's IKE_SA_INIT answer: our IKE_AUTH request (message ID 1
    // from our NAT traversal port) to charon's and its answer through our
    // initiator; keys, child SA and bundle as charon has them.
    void completeAuth(IkeSa* sa) {
        const size_t before = host().sent.size();
        ASSERT_GE(before, 2u) << "IKE_AUTH request";
        const Datagram third = host().sent.back();
        ASSERT_GE(third.bytes.size(), 32u);
        EXPECT_EQ(4500, third.local.port);
        EXPECT_EQ(4500, third.remote.port);
        EXPECT_EQ(35, third.bytes[4 + 18]) << "IKE_AUTH";
        EXPECT_EQ(0x08, third.bytes[4 + 19]) << "I flag, a request";
        EXPECT_EQ(1u, ikeGet32(&third.bytes[4 + 20]));
        relayAuth(sa);
        ASSERT_EQ(0xFA, sa->getState()) << kt::readFile(logDir + "/charon.log");
        expectKeys(sa);
        expectChild(sa);
        EXPECT_EQ(before, host().sent.size()) << "IKE_AUTH served the request: no CREATE_CHILD_SA follows";
    }
    // After our message 1 went again: charon's answer to it, then IKE_AUTH
    // through to the established SAs; the SA's references given back.
    void finishAfterRetry(IkeSa* sa) {
        ikeSaList.releaseSa(sa);
        IkeSa* same = relayInit();
        ASSERT_EQ(sa, same);
        completeAuth(same);
        same->destroy(ikeReason(IKE_DEL_CLEARING));
        ikeSaList.releaseSa(same);
    }
    // Our IKE_AUTH answer refused charon's authentication: charon takes the
    // AUTHENTICATION_FAILED and keeps no IKE SA of that connection; ours is
    // gone without a child SA.
    void expectRefused(IkeSa* sa, const std::string& connection) {
        sendToCharon(host().sent[1].bytes);
        ASSERT_TRUE(kt::eventually([&] {
            return kt::readFile(logDir + "/charon.log").find("received AUTHENTICATION_FAILED notify error") !=
                   std::string::npos;
        })) << kt::readFile(logDir + "/charon.log");
        EXPECT_TRUE(kt::eventually([&] { return listSas().find(connection + ": #") == std::string::npos; }))
            << listSas();
        EXPECT_TRUE(sa->dead()) << std::hex << (unsigned)sa->getState();
        for (const khost::Bundle& b : khost::sadb().bundles()) EXPECT_NE(sa->mySpi, b.ref) << "no child SA";
    }
    // charon's next IKE_SA_INIT request through our responder: the SA it
    // made (null when none), its first message in *first.
    IkeSa* takeInitRequest(Bytes* first = nullptr) {
        const Bytes d = charon.receive();
        EXPECT_GE(d.size(), 28u) << "charon sent no IKE_SA_INIT";
        if (d.size() < 28) return nullptr;
        EXPECT_EQ(34, d[18]);
        if (first != nullptr) *first = d;
        return receiveAt500(d);
    }
    // charon's IKE_SA_INIT request answered by our responder and its answer
    // handed back; charon's IKE_AUTH request (at 4500) through our responder.
    IkeSa* answerInitAndAuth() {
        const size_t before = host().sent.size();
        IkeSa* sa = takeInitRequest();
        if (sa == nullptr) return nullptr;
        EXPECT_EQ(before + 1, host().sent.size()) << "one answer";
        if (host().sent.size() != before + 1) return sa;
        const Bytes answer = host().sent.back().bytes;
        sendto(charon.fd, answer.data(), answer.size(), 0, (const sockaddr*)&charonIke, sizeof charonIke);
        const Bytes auth = receiveNatt();
        EXPECT_GE(auth.size(), 32u);
        if (auth.size() < 32) return sa;
        FromCharon next(auth, 4500, 4501);
        EXPECT_TRUE(next.checkHeader()) << next.error();
        IkeSa* same = getSA2(&next);
        EXPECT_EQ(sa, same);
        if (same == nullptr) return sa;
        next.receive(same);
        ikeSaList.releaseSa(same);
        return sa;
    }
};

// The unprotected payloads of a message, in order: the payload type, for
// a notify 41:type.
std::vector<std::string> payloads(const Bytes& d) {
    std::vector<std::string> out;
    unsigned t = d[16];
    for (size_t at = IKE_HEADER_SIZE; t != 0 && at + 8 <= d.size();) {
        out.push_back(std::to_string(t) + (t == IKE2_PLD_N ? ":" + std::to_string(d[at + 6] << 8 | d[at + 7]) : ""));
        t = d[at];
        at += (size_t)(d[at + 2] << 8 | d[at + 3]);
    }
    return out;
}


}  // namespace

TEST_F(Ike2Charon, ResponderWithPresharedKeys) {
    initiate("aes128-sha256-modp2048");
    Bytes first;
    IkeSa* sa = takeInitRequest(&first);
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(1u, host().sent.size()) << "one answer";
    const Bytes answer = host().sent[0].bytes;
    ASSERT_GE(answer.size(), 28u);
    EXPECT_EQ(0x20, answer[19]) << "R flag, responder";
    // SA, KE, Nr, both NAT-D, CHILDLESS_IKEV2_SUPPORTED and
    // IKEV2_FRAGMENTATION_SUPPORTED (charon offers it).
    EXPECT_EQ(std::vector<std::string>({"33", "34", "40", "41:16388", "41:16389", "41:16418", "41:16430"}),
              payloads(answer));
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 8, answer.begin())) << "the initiator's SPI";

    // charon takes the answer: its IKE_AUTH request (message 1), moved to
    // the NAT traversal ports, names our SPI.
    ASSERT_EQ((ssize_t)answer.size(), sendto(charon.fd, answer.data(), answer.size(), 0,
                                             (const sockaddr*)&charonIke, sizeof charonIke));
    const Bytes auth = receiveNatt();
    ASSERT_GE(auth.size(), 32u) << kt::readFile(logDir + "/charon.log");
    EXPECT_EQ(0u, ikeGet32(&auth[0])) << "the non-ESP marker";
    EXPECT_EQ(35, auth[4 + 18]) << "IKE_AUTH";
    EXPECT_EQ(1u, ikeGet32(&auth[4 + 20]));
    EXPECT_TRUE(std::equal(answer.begin() + 8, answer.begin() + 16, auth.begin() + 12));

    // The IKE_AUTH request continues the parked exchange: SKEYSEED, the
    // keys, the initiator's AUTH checked, our answer.
    FromCharon next(auth, 4500, 4501);
    ASSERT_TRUE(next.checkHeader()) << next.error();
    IkeSa* same = getSA2(&next);
    ASSERT_EQ(sa, same);
    next.receive(same);
    ikeSaList.releaseSa(same);
    ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
    expectEstablished(sa);

    // tshark, given our keys, reads both answers without a malformed item;
    // inside IKE_AUTH's Encrypted payload IDr, AUTH, SA, TSi and TSr.
    std::vector<std::vector<std::string>> rows;
    if (tsharkReads(sa, {host().sent[0].bytes, host().sent[1].bytes}, rows)) {
        ASSERT_EQ(2u, rows.size());
        EXPECT_EQ("34", rows[0][0]);
        EXPECT_EQ("35", rows[1][0]);
        for (const char* t : {",36,", ",39,", ",33,", ",44,", ",45,"})
            EXPECT_NE(std::string::npos, ("," + rows[1][1] + ",").find(t)) << rows[1][1];
    }
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// No IKEv1 here.
IkeSa* getSA1(IkeInMessage*) { return nullptr; }

// A wrong preshared key: our responder answers AUTHENTICATION_FAILED, and
// neither side keeps an IKE SA or installs a child SA.
TEST_F(Ike2Charon, ResponderRefusesAWrongPresharedKey) {
    initiate("aes128-sha256-modp2048", "not the test psk");
    IkeSa* sa = answerInitAndAuth();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
    expectRefused(sa, "t");
    ikeSaList.releaseSa(sa);
}

// The proposal table: IKE and ESP transforms charon and our policy agree on.
TEST_F(Ike2Charon, ResponderWithEachProposal) {
    struct Case {
        const char *ike, *esp;
        std::vector<khost::ListedTransform> ikeList, ipsecList;
    } cases[] = {
        {"aes128gcm16-prfsha256-ecp256", "aes128gcm16",
         {{2, 0x6a002f10}, {4, 0x6005000}, {5, 0x1007400}},
         {{2, 0x6a002f10}}},
        {"aes256-sha384-modp3072", "aes256-sha256",
         {{2, 0x2002f20}, {4, 0x6005100}, {1, 0xa6005100}, {5, 0x1006400}},
         {{2, 0x2002f20}, {1, 0x66005000}}},
    };
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ike);
        khost::policy().ikeList = c.ikeList;
        khost::policy().ipsecList = c.ipsecList;
        initiate(c.ike, "test psk", c.esp, "p" + std::to_string(++n));
        IkeSa* sa = answerInitAndAuth();
        ASSERT_NE(nullptr, sa);
        expectEstablished(sa);
        sa->destroy(ikeReason(IKE_DEL_CLEARING));
        ikeSaList.releaseSa(sa);
    }
}

// An IKE_AUTH request without SA payload: the IKE SA is established without
// a child SA on both sides.
TEST_F(Ike2Charon, ResponderWithoutChildSa) {
    childless = true;
    initiate("aes128-sha256-modp2048");
    IkeSa* sa = answerInitAndAuth();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
    sendToCharon(host().sent[1].bytes);
    ASSERT_TRUE(kt::eventually([&] { return listSas().find("ESTABLISHED") != std::string::npos; })) << listSas();
    EXPECT_EQ(std::string::npos, listSas().find("INSTALLED")) << listSas();
    EXPECT_EQ(0xF7, sa->getState()) << "established without child SA";
    for (const khost::Bundle& b : khost::sadb().bundles()) EXPECT_NE(sa->mySpi, b.ref) << "no child SA";
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// charon's KE is not of the group our policy chooses: INVALID_KE_PAYLOAD
// with a zero responder SPI, charon's retry with that group on the same SA,
// then the IKE SA and its child established as ever.
TEST_F(Ike2Charon, ResponderAsksForAnotherGroup) {
    khost::policy().ikeList = {{2, 0x2002f10}, {4, 0x6005000}, {1, 0x66005000}, {5, 0x1007400}};
    initiate("aes128-sha256-modp2048-ecp256");
    IkeSa* sa = takeInitRequest();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(1u, host().sent.size());
    const Bytes retry = host().sent[0].bytes;
    EXPECT_EQ(std::vector<std::string>({"41:17"}), payloads(retry)) << "INVALID_KE_PAYLOAD alone";
    EXPECT_EQ(0u, ikeGet32(&retry[8]) | ikeGet32(&retry[12])) << "no responder SPI";
    EXPECT_EQ(19u, ikeGet16(&retry[28 + 8])) << "ECP-256 asked for";
    host().sent.clear();
    ASSERT_EQ((ssize_t)retry.size(),
              sendto(charon.fd, retry.data(), retry.size(), 0, (const sockaddr*)&charonIke, sizeof charonIke));
    ikeSaList.releaseSa(sa);
    IkeSa* again = answerInitAndAuth();
    ASSERT_EQ(sa, again) << "the retry reaches the same SA";
    expectEstablished(again);
    again->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(again);
}

// Every IKE_SA_INIT request needs a cookie (MAX_HALFOPEN 0): charon's retry
// with our COOKIE makes the SA, which completes as ever.
TEST_F(Ike2Charon, ResponderCompletesAfterItsCookie) {
    struct NoHalfOpen {
        decltype(LPARAMS::server.IKE.MAX_HALFOPEN.getValue()) saved = LPARAMS::server.IKE.MAX_HALFOPEN.getValue();
        NoHalfOpen() { LPARAMS::server.IKE.MAX_HALFOPEN.setValue(0); }
        ~NoHalfOpen() { LPARAMS::server.IKE.MAX_HALFOPEN.setValue(saved); }
    } noHalfOpen;
    initiate("aes128-sha256-modp2048");
    const Bytes first = charon.receive();
    ASSERT_GE(first.size(), 28u);
    FromCharon request(first, (uint16_t)charon.port());
    ASSERT_TRUE(request.checkHeader()) << request.error();
    EXPECT_EQ(nullptr, getSA2(&request)) << "no SA without a cookie";
    ASSERT_EQ(1u, host().sent.size());
    const Bytes cookie = host().sent[0].bytes;
    EXPECT_EQ(std::vector<std::string>({"41:16390"}), payloads(cookie));
    host().sent.clear();
    ASSERT_EQ((ssize_t)cookie.size(),
              sendto(charon.fd, cookie.data(), cookie.size(), 0, (const sockaddr*)&charonIke, sizeof charonIke));
    IkeSa* sa = answerInitAndAuth();
    ASSERT_NE(nullptr, sa);
    expectEstablished(sa);
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// Our initiator toward charon's responder (charon's encap = yes fakes its
// NAT-D, so both sides move to the NAT traversal ports at IKE_AUTH): message
// 3 with our AUTH, charon's answer authenticated, the child SA installed on
// both sides with the same keys.
TEST_F(Ike2Charon, InitiatorWithPresharedKeys) {
    startInitiator("aes128-sha256-modp2048");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "IKE_SA_INIT once, then IKE_AUTH";
    completeAuth(sa);
    // tshark reads both requests; inside IKE_AUTH's Encrypted payload IDi, AUTH, SA, TSi and TSr.
    std::vector<std::vector<std::string>> rows;
    if (tsharkReads(sa, {host().sent[0].bytes, host().sent[1].bytes}, rows)) {
        ASSERT_EQ(2u, rows.size());
        EXPECT_EQ("34", rows[0][0]);
        EXPECT_EQ("35", rows[1][0]);
        for (const char* t : {",35,", ",39,", ",33,", ",44,", ",45,"})
            EXPECT_NE(std::string::npos, ("," + rows[1][1] + ",").find(t)) << rows[1][1];
    }
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// The credential lookup gives our initiator no credential: the exchange ends
// here with "no own credential" (84/501), and no IKE_AUTH without IDi goes out.
TEST_F(Ike2Charon, InitiatorWithoutOwnCredentialSendsNoIkeAuth) {
    startInitiator("aes128-sha256-modp2048");
    host().openMine = [](IkeSyncQuery& q) { q.done(0, 0); };
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    EXPECT_EQ(1u, host().sent.size()) << "IKE_SA_INIT only";
    EXPECT_TRUE(sa->dead()) << std::hex << (unsigned)sa->getState();
    EXPECT_EQ(84u << 16, sa->getDeleteWord() & 0xFFFF0000u) << std::hex << sa->getDeleteWord();
    host().openMine = nullptr;
    ikeSaList.releaseSa(sa);
}

// charon holds another preshared key: it answers our IKE_AUTH request with
// AUTHENTICATION_FAILED alone; our IKE SA ends (the peer's error recorded),
// no child SA is installed and charon keeps no IKE SA.
TEST_F(Ike2Charon, InitiatorTakesTheResponderRefusal) {
    startInitiator("aes128-sha256-modp2048", kPskSides,
                   "ike-t { id-1 = initiator@kormine.test\n secret = \"not the test psk\" }");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size());
    relayAuth(sa);
    EXPECT_TRUE(sa->dead()) << std::hex << (unsigned)sa->getState();
    EXPECT_EQ(IKE2_PEER_REPORTED_ERROR, sa->getDeleteWord() & 0xFFFF0000u) << std::hex << sa->getDeleteWord();
    for (const khost::Bundle& b : khost::sadb().bundles()) EXPECT_NE(sa->mySpi, b.ref) << "no child SA";
    EXPECT_TRUE(kt::eventually([&] { return listSas().find("r: #") == std::string::npos; })) << listSas();
    ikeSaList.releaseSa(sa);
}

// charon answers our MODP-2048 public value with INVALID_KE_PAYLOAD naming
// ECP-256, which our proposal offers: message 1 again with the same SPI and
// an ECP-256 KE, then the IKE SA and child SA as usual.
TEST_F(Ike2Charon, InitiatorRetriesWithTheGroupAskedFor) {
    khost::policy().ikeList = {{2, 0x2002f10}, {4, 0x6005000}, {1, 0x66005000}, {5, 0x1006300}, {5, 0x1007400}};
    startInitiator("aes128-sha256-ecp256");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "message 1 again";
    const Bytes& first = host().sent[0].bytes;
    const Bytes& again = host().sent[1].bytes;
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 8, again.begin())) << "the same SPI";
    EXPECT_EQ(0u, ikeGet32(&again[8]) | ikeGet32(&again[12]));
    EXPECT_EQ(payloads(first), payloads(again));
    const size_t ke = IKE_HEADER_SIZE + ikeGet16(&first[IKE_HEADER_SIZE + 2]);  // KE follows SA
    EXPECT_EQ(14u, ikeGet16(&first[ke + 4])) << "MODP-2048 first";
    const size_t ke2 = IKE_HEADER_SIZE + ikeGet16(&again[IKE_HEADER_SIZE + 2]);
    EXPECT_EQ(19u, ikeGet16(&again[ke2 + 4])) << "then ECP-256";
    finishAfterRetry(sa);
}

// charon sends a COOKIE once one half-open SA exists.
struct Ike2CharonCookies : Ike2Charon {
    void SetUp() override {
        charonSettings = "  cookie_threshold = 1\n";
        Ike2Charon::SetUp();
    }
};

// With one half-open SA held at charon (a copy of our message 1 under
// another SPI), charon answers our IKE_SA_INIT with a COOKIE: we send
// message 1 again with the COOKIE first and the same SA, KE and nonce,
// and the IKE SA and child SA are established.
TEST_F(Ike2CharonCookies, InitiatorResendsWithTheCookie) {
    startInitiator("aes128-sha256-modp2048");
    ASSERT_EQ(1u, host().sent.size());
    Bytes decoy = host().sent[0].bytes;
    decoy[0] ^= 0xFF;
    sendto(charon.fd, decoy.data(), decoy.size(), 0, (const sockaddr*)&charonIke, sizeof charonIke);
    const Bytes decoyAnswer = charon.receive();
    ASSERT_GE(decoyAnswer.size(), 28u) << kt::readFile(logDir + "/charon.log");
    EXPECT_NE(0u, ikeGet32(&decoyAnswer[8])) << "charon made the half-open SA";

    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "message 1 again";
    const Bytes& first = host().sent[0].bytes;
    const Bytes& again = host().sent[1].bytes;
    ASSERT_EQ("41:" + std::to_string(IKE2_NOTIFY_COOKIE), payloads(again).at(0)) << "the COOKIE first";
    const size_t cookie = ikeGet16(&again[IKE_HEADER_SIZE + 2]);
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 16, again.begin())) << "the same SPIs";
    EXPECT_TRUE(std::equal(first.begin() + IKE_HEADER_SIZE, first.end(), again.begin() + IKE_HEADER_SIZE + cookie))
        << "the same SA, KE, nonce and notifies";
    finishAfterRetry(sa);
}

// RSA-2048 certificates made by openssl under one CA: ours with its key on
// the SoftHSM2 token, charon's in files. Our credential answers: the own
// certificate and method, signatures made on the token, the peer's checked
// against the CA.
struct Ike2CharonCerts : Ike2Charon {
    std::string charonCert, charonKey;
    void SetUp() override {
        charonPlugins = " pem pkcs1 pkcs8 x509 pubkey constraints";
        Ike2Charon::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string why;
        ASSERT_TRUE(khost::credentials().open(kt::makeTempDir("ike2x-token"), "ours.kormine.test", why)) << why;
        ASSERT_TRUE(khost::credentials().issue("charon.kormine.test", charonCert, charonKey));
        // charon's files where swanctl looks for them, beside its configuration.
        for (const char* sub : {"x509", "x509ca", "private"}) mkdir((charon.dir + "/" + sub).c_str(), 0700);
        ASSERT_EQ(0, kt::run({"cp", charonCert, charon.dir + "/x509/charon.pem"}).status);
        ASSERT_EQ(0, kt::run({"cp", khost::credentials().authorityPem(), charon.dir + "/x509ca/ca.pem"}).status);
        ASSERT_EQ(0, kt::run({"cp", charonKey, charon.dir + "/private/charon.key"}).status);
        host().certs = {{IKE_CERT_X509, Bytes(khost::credentials().certificate().begin(),
                                              khost::credentials().certificate().end())}};
        host().openMine = [this](IkeSyncQuery& q) {
            const CRD_HANDLE handle{IKE_CRD_CERT, nullptr, nullptr, 0};
            q.setParam(11, reinterpret_cast<const uint8_t*>(&handle));
            const uint32_t rsa = 0x3000200;
            q.setParam(34, reinterpret_cast<const uint8_t*>(&rsa));
            const std::string name = "ours.kormine.test";
            q.addParam(13, IKE_ID_FQDN, reinterpret_cast<const uint8_t*>(name.data()), (uint32_t)name.size());
            q.addParam(36, 0, kSha256WithRsa, sizeof kSha256WithRsa);
            q.done(0, 0);
        };
        host().openPeer = [](IkeSyncQuery& q) {
            const CRD_HANDLE handle{IKE_CRD_CERT, nullptr, nullptr, 0};
            q.setParam(12, reinterpret_cast<const uint8_t*>(&handle));
            q.done(0, 0);
        };
        host().signer = [this](IkeQueryMakeAuth& q, Bytes& signature) {
            // Method 14 goes with the AlgorithmIdentifier offered (SHA-256), method 1 with SHA-1.
            std::string sig;
            const bool ok = khost::credentials().sign(signedWithSha256 ? PKI_HASH_SHA256 : PKI_HASH_SHA1,
                                                      signedOctets(q), sig);
            signature.assign(sig.begin(), sig.end());
            return ok;
        };
        host().verifier = [this](IkeSyncQuery& q) {
            const auto* cert = static_cast<const IkeDptrList<4>::Entry*>(q.getParam(15, 0));
            // As the credential lookup reads them: items by count and index.
            const auto* sig = q.numParams(9) != 0 ? static_cast<const IkeDataPtr*>(q.getParam(9, 0)) : nullptr;
            const auto* alg = q.numParams(36) != 0 ? static_cast<const IkeDataPtr*>(q.getParam(36, 0)) : nullptr;
            if (cert == nullptr || sig == nullptr) return false;
            peerAlgorithm = alg != nullptr ? std::string((const char*)alg->data, alg->length) : std::string();
            return khost::credentials().verify(std::string((const char*)cert->data, cert->length),
                                               hashOf(peerAlgorithm), signedOctets(q),
                                               std::string((const char*)sig->data, sig->length));
        };
    }
    void TearDown() override {
        khost::credentials().close();
        Ike2Charon::TearDown();
    }
    // A side's signed octets, from the query's exchange.
    static std::string signedOctets(IkeSyncQuery& q) {
        std::string octets;
        for (uint32_t i = 0; i < q.numParams(8); ++i) {
            const auto* piece = static_cast<const IkeDataPtr*>(q.getParam(8, i));
            if (piece != nullptr && piece->data != nullptr) octets.append((const char*)piece->data, piece->length);
        }
        return octets;
    }
    // The hash of an RSA AlgorithmIdentifier (none: method 1, SHA-1).
    static uint32_t hashOf(const std::string& algorithm) {
        const std::string oid("\x2a\x86\x48\x86\xf7\x0d\x01\x01", 8);
        const size_t at = algorithm.find(oid);
        if (at == std::string::npos || at + 8 >= algorithm.size()) return PKI_HASH_SHA1;
        switch (algorithm[at + 8]) {
            case 11: return PKI_HASH_SHA256;
            case 12: return PKI_HASH_SHA384;
            case 13: return PKI_HASH_SHA512;
            default: return PKI_HASH_SHA1;
        }
    }
    // charon's side: its certificate sent always, ours checked against the CA.
    std::string certSides() const {
        // No fragments: charon's answer with its certificate would exceed its
        // fragment size, and the reassembly is not linked into this test.
        return " send_cert = always\n fragmentation = no\n local { auth = pubkey\n certs = charon.pem\n id = charon.kormine.test }\n"
               " remote { auth = pubkey\n cacerts = ca.pem\n id = ours.kormine.test }\n";
    }
    // charon initiating toward our responder with that certificate and identity.
    void charonInitiates(const std::string& cert, const std::string& id) {
        ASSERT_TRUE(charon.loadConf("connections { u { version = 2\n local_addrs = 127.0.0.1\n remote_addrs = 127.0.0.1\n"
                                    " remote_port = " + std::to_string(charon.port()) +
                                    "\n mobike = no\n fragmentation = no\n send_cert = always\n"
                                    " proposals = aes128-sha256-modp2048\n"
                                    " local { auth = pubkey\n certs = " + cert + "\n id = " + id + " }\n"
                                    " remote { auth = pubkey\n cacerts = ca.pem\n id = ours.kormine.test }\n"
                                    " children { cu { esp_proposals = aes128-sha256\n local_ts = 10.91.0.1/32\n"
                                    " remote_ts = 10.92.0.0/24 } } } }\n"));
        ASSERT_EQ(0, charon.swanctl("--initiate --child cu --timeout -1"));
    }
    static constexpr uint8_t kSha256WithRsa[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                 0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00};
    bool signedWithSha256 = true;
    std::string peerAlgorithm;  // the AlgorithmIdentifier of charon's AUTH (empty: method 1)
};

// Method 14 both ways: our IKE_SA_INIT lists the token's hashes, charon
// answers with its list, our AUTH carries sha256WithRSAEncryption and our
// certificate, charon's signature is checked against the CA.
TEST_F(Ike2CharonCerts, InitiatorWithDigitalSignatures) {
    startInitiator("aes128-sha256-modp2048", certSides(), "");
    const Bytes first = host().sent.at(0).bytes;
    const auto list = payloads(first);
    EXPECT_NE(list.end(), std::find(list.begin(), list.end(), "41:16431")) << "SIGNATURE_HASH_ALGORITHMS";
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    completeAuth(sa);
    EXPECT_EQ(1, host().makeAuthQueries) << "our AUTH signed on the token once";
    EXPECT_FALSE(peerAlgorithm.empty()) << "charon signed with method 14";
    const std::string log = kt::readFile(logDir + "/charon.log");
    EXPECT_NE(std::string::npos, log.find("authentication of 'ours.kormine.test' with RSA_EMSA_PKCS1_SHA2_256 successful"))
        << log;
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// charon without RFC 7427 (signature_authentication = no) sends no hash
// list: both AUTH payloads use method 1, RSA with SHA-1.
struct Ike2CharonClassicSignatures : Ike2CharonCerts {
    void SetUp() override {
        charonSettings = "  signature_authentication = no\n";
        signedWithSha256 = false;
        Ike2CharonCerts::SetUp();
    }
};

TEST_F(Ike2CharonClassicSignatures, InitiatorWithRsaSignatures) {
    startInitiator("aes128-sha256-modp2048", certSides(), "");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    completeAuth(sa);
    EXPECT_TRUE(peerAlgorithm.empty()) << "charon signed with method 1";
    const std::string log = kt::readFile(logDir + "/charon.log");
    EXPECT_NE(std::string::npos, log.find("authentication of 'ours.kormine.test' with RSA signature successful"))
        << log;
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// charon initiating with a self-signed certificate our CA did not issue:
// our responder's signature check fails, it answers AUTHENTICATION_FAILED,
// and neither side keeps an IKE SA; no child SA is installed.
TEST_F(Ike2CharonCerts, ResponderRefusesAnUntrustedCertificate) {
    ASSERT_EQ(0, kt::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
                          charon.dir + "/private/stranger.key", "-out", charon.dir + "/x509/stranger.pem", "-subj",
                          "/O=Elsewhere/CN=stranger.kormine.test", "-addext",
                          "subjectAltName=DNS:stranger.kormine.test"})
                     .status);
    charonInitiates("stranger.pem", "stranger.kormine.test");
    IkeSa* sa = answerInitAndAuth();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
    EXPECT_TRUE(peerAlgorithm.size() > 0) << "the signature was checked (method 14)";
    expectRefused(sa, "u");
    ikeSaList.releaseSa(sa);
}

// charon initiating with its certificate from our CA: our responder checks
// its method-14 signature, answers with our certificate and AUTH signed on
// the token, and the IKE SA and child SA are established on both sides.
TEST_F(Ike2CharonCerts, ResponderWithDigitalSignatures) {
    charonInitiates("charon.pem", "charon.kormine.test");
    IkeSa* sa = answerInitAndAuth();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
    EXPECT_FALSE(peerAlgorithm.empty()) << "charon signed with method 14";
    expectEstablished(sa);
    const std::string log = kt::readFile(logDir + "/charon.log");
    EXPECT_NE(std::string::npos, log.find("authentication of 'ours.kormine.test' with RSA_EMSA_PKCS1_SHA2_256 successful"))
        << log;
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// charon with a small fragment size sends its IKE_AUTH request in
// fragments; our responder holds them, rebuilds the request and answers.
struct Ike2CharonFragments : Ike2Charon {
    Ike2CharonFragments() { charonSettings = "  fragment_size = 300\n"; }
};

TEST_F(Ike2CharonFragments, ResponderRebuildsFragmentedAuth) {
    initiate("aes128-sha256-modp2048");
    IkeSa* sa = takeInitRequest();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(1u, host().sent.size());
    ASSERT_TRUE(sa->getFlags() & IKE_SA_V2_FRAG_B) << "fragmentation agreed";
    sa->logger.level = 2;  // the fragment events
    const Bytes answer = host().sent[0].bytes;
    sendto(charon.fd, answer.data(), answer.size(), 0, (const sockaddr*)&charonIke, sizeof charonIke);
    LogCapture log;
    unsigned fragments = 0;
    for (;;) {
        const Bytes gram = receiveNatt();
        ASSERT_GE(gram.size(), 32u) << kt::readFile(logDir + "/charon.log");
        ASSERT_EQ(53, gram[4 + 16]) << "an Encrypted Fragment payload follows the header";
        ++fragments;
        FromCharon next(gram, 4500, 4501);
        ASSERT_TRUE(next.checkHeader()) << next.error();
        IkeSa* same = getSA2(&next);
        ASSERT_EQ(sa, same);
        const size_t before = host().sent.size();
        next.receive(same);
        ikeSaList.releaseSa(same);
        if (host().sent.size() != before) break;
        ASSERT_LT(fragments, 20u);
    }
    EXPECT_GE(fragments, 2u);
    EXPECT_TRUE(sa->getFlags() & IKE_SA_FRAGMENTING) << "the peer fragments, so do we";
    const auto ids = log.ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 37u), (long)fragments - 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 38u), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 63u), 1) << "Peer activated IKE Fragmentation";
    expectEstablished(sa);
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}
