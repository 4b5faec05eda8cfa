// The charon fixture of the IKEv2 exchange tests: charon in a network
// namespace of its own with the test's sockets there, the relays of our
// messages to it and back through our SA, and the checks of keys, child
// SA and bundle against what charon logged and lists.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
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
#include "ike2/ike2_exchanges.h"
#include "ike2/ike2_fragment.h"
#include "ike2/ike2_notify_exchange.h"
#include "ike2/ike2_payload_handlers.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_sa_exchange.h"
#include "ike2/ike2_xchg_init.h"
#include "ike_fakes.h"
#include "ike_pcap.h"
#include "initiator_selector.h"
#include "settingstore/server.h"
#include "std_provider_case.h"

using namespace ikt;

namespace {

inline std::string hexOf(const std::vector<uint8_t>& b) {
    return hexcodec::encode(b.data(), b.size(), hexcodec::Case::Lower);
}
// A child SA SPI as charon lists and logs it: the wire bytes, which the SA
// database holds as they lie.
inline std::string spiText(uint32_t spi) {
    return hexcodec::encode(reinterpret_cast<const uint8_t*>(&spi), 4, hexcodec::Case::Lower);
}

const std::string kPlugins = "random nonce openssl kdf kernel-libipsec kernel-netlink socket-default vici";
// charon's side of a preshared-key connection and its secret.
const char kPskSides[] =
    " local { auth = psk\n id = responder@kormine.test }\n"
    " remote { auth = psk\n id = initiator@kormine.test }\n";
const char kPskSecret[] = "ike-t { id-1 = initiator@kormine.test\n secret = \"test psk\" }";

// charon's keys of its last IKE SA from its level-4 log (the test library's reading).
inline std::map<std::string, std::string> charonKeys(const std::string& log) {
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
        ike2SetExchangeUnit();
        ike2SetFragmentUnit();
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
        khost::pool().serve(false);  // no peer must be configured unless the case says so
        logDir = kt::makeTempDir("ike2x-log");
        ASSERT_TRUE(charon.start("kmi34", kPlugins + charonPlugins,
                                 "  port = 500\n  port_nat_t = 4501\n  filelog { log { path = " + logDir +
                                     "/charon.log\n flush_line = yes\n default = 1\n ike = 4\n chd = 4\n } }\n" +
                                     charonSettings));
        // charon's user-space IPsec routes its child's traffic from an
        // address of its local selector.
        ASSERT_EQ(0,
                  kt::run({"ip", "netns", "exec", charon.ns, "ip", "addr", "add", "10.91.0.1/32", "dev", "lo"}).status);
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
    // Our answer to the IKE_SA_INIT request taken last, to charon. charon
    // passes over an answer that comes while it is still busy with the
    // request it has just sent ("ignoring request with ID 0, already
    // processing" on a loaded machine), and sends the request again: each
    // resend that the fixture reads gets the answer again, as our responder
    // answers a resent request.
    void sendInitAnswer(const Bytes& answer) {
        initAnswer = answer;
        EXPECT_EQ((ssize_t)answer.size(),
                  sendto(charon.fd, answer.data(), answer.size(), 0, (const sockaddr*)&charonIke, sizeof charonIke));
    }
    // d, read from charon's port 500: whether it is a request taken before
    // (a resend); a resend of the last one gets our answer again.
    bool resentInit(const Bytes& d) {
        if (std::find(initTaken.begin(), initTaken.end(), d) == initTaken.end()) return false;
        if (d == initTaken.back() && !initAnswer.empty()) sendInitAnswer(initAnswer);
        return true;
    }
    // Our IKE_SA_INIT answer to charon, and charon's next datagram at our
    // NAT traversal port (its IKE_AUTH request), empty after 20 s without
    // one; charon's resends meanwhile are answered again.
    Bytes answerInit(const Bytes& answer) {
        sendInitAnswer(answer);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p[2] = {{natt, POLLIN, 0}, {charon.fd, POLLIN, 0}};
            if (left.count() <= 0 || poll(p, 2, (int)left.count()) <= 0) return {};
            if (p[0].revents & POLLIN) return receiveNatt();
            uint8_t buf[4096];
            const ssize_t n = recv(charon.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) resentInit(Bytes(buf, buf + n));
        }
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
        khost::pool().serve(true);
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
        ASSERT_EQ((ssize_t)datagram.size(),
                  sendto(natt, datagram.data(), datagram.size(), 0, (sockaddr*)&to, sizeof to));
    }
    std::string listSas() {
        return kt::run({"sh", "-c", "exec swanctl --list-sas --uri " + charon.uri + " 2>&1"}).output;
    }
    // charon as initiator toward our socket: connection name with that IKE
    // and ESP proposal and secret; its child is c<name>.
    void initiate(const std::string& proposals, const std::string& secret = "test psk",
                  const std::string& esp = "aes128-sha256", const std::string& name = "t") {
        ASSERT_TRUE(charon.loadConf("connections { " + name +
                                    " { version = 2\n local_addrs = 127.0.0.1\n remote_addrs = "
                                    "127.0.0.1\n remote_port = " +
                                    std::to_string(charon.port()) + "\n mobike = no\n" + connectionExtra +
                                    " proposals = " + proposals +
                                    "\n local { auth = psk\n id = initiator@kormine.test }\n"
                                    " remote { auth = psk\n id = responder@kormine.test }\n"
                                    " children { c" +
                                    name + " { esp_proposals = " + esp +
                                    "\n local_ts = 10.91.0.1/32\n remote_ts = 10.92.0.0/24 } } } }\n"
                                    "secrets { ike-t { id-1 = initiator@kormine.test\n secret = \"" +
                                    secret + "\" } }\n"));
        ASSERT_EQ(0, charon.swanctl(childless ? "--initiate --ike " + name + " --timeout -1"
                                              : "--initiate --child c" + name + " --timeout -1"));
    }
    std::vector<Bytes> initTaken;  // the IKE_SA_INIT requests takeInitRequest took
    Bytes initAnswer;              // ours to the last of them, once sent
    bool childless = false;        // charon starts the IKE SA alone
    std::string connectionExtra;   // further lines of charon's initiating connection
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
        EXPECT_EQ(IKE_STATE_WITH_IPSEC, sa->getState()) << "established with its child SA";
        std::vector<khost::Bundle> bundles;
        for (const khost::Bundle& b : khost::sadb().bundles())
            if (b.ref == sa->mySpi) bundles.push_back(b);
        ASSERT_EQ(1u, bundles.size());
        const khost::Bundle& b = bundles[0];
        ASSERT_EQ(1u, b.sas.size());
        const std::string in = "in  " + spiText(b.sas[0].spi[0]), out = "out " + spiText(b.sas[0].spi[1]);
        ASSERT_TRUE(kt::eventually([&] { return listSas().find(in) != std::string::npos; }))
            << in << "\n"
            << listSas() << kt::readFile(logDir + "/charon.log");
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
        ASSERT_TRUE(
            charon.loadConf("connections { r { version = 2\n local_addrs = 127.0.0.1\n remote_addrs = 127.0.0.1\n"
                            " encap = " +
                            std::string(responderEncap ? "yes" : "no") + "\n mobike = no\n proposals = " + proposals +
                            "\n" + sides + " children { cr { esp_proposals = " + responderEsp +
                            "\n local_ts = 10.91.0.1/32\n"
                            " remote_ts = 10.92.0.0/24 } } } }\n"
                            "secrets { " +
                            secrets + " }\n"))
            << kt::run({"sh", "-c",
                        "swanctl --load-all --file " + charon.dir + "/swanctl.conf --uri " + charon.uri +
                            " 2>&1; cat " + charon.dir + "/swanctl.conf"})
                   .output;
        host().initiatorRules = {{2, IKE_RULE_ID{1}}};
        host().addresses[2] = {{IkeIpPort(0x7F000001, (uint16_t)charon.port()), IkeIpPort(0x7F000001, 500)}};
        ike2Status = LPARAMS::server.IKE.IKE2_STATUS.getValue();
        LPARAMS::server.IKE.IKE2_STATUS.setValue(2);  // initiating enabled
        const IkeSimpleTrSel selector = initiatorTestSelector();
        ASSERT_TRUE(IkeCreateSa(selector, FILTER_ID{1}, IPSEC_RULE_ID{1}));
    }
    int64_t ike2Status = -1;
    std::string responderEsp = "aes128-sha256";  // charon's child proposal as responder
    bool responderEncap = true;  // charon as responder fakes its NAT-D (moves to the NAT traversal ports)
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
    // item; rows of the fields (by default exchange type and payload types).
    // false without tshark.
    bool tsharkReads(IkeSa* sa, std::vector<Bytes> messages, std::vector<std::vector<std::string>>& rows,
                     std::vector<std::string> fields = {"isakmp.exchangetype", "isakmp.typepayload"}) {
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
            << toHex(spis.data(), 8) << "," << toHex(spis.data() + 8, 8) << "," << hexOf(sa2->keys.rawE[i].bytes) << ","
            << hexOf(sa2->keys.rawE[1 - i].bytes) << ",\"AES-CBC-128 [RFC3602]\"," << hexOf(sa2->keys.rawA[i].bytes)
            << "," << hexOf(sa2->keys.rawA[1 - i].bytes) << ",\"HMAC_SHA2_256_128 [RFC4868]\"\n";
        writePcap(logDir + "/ours.pcap", messages);
        fields.push_back("_ws.malformed");
        rows = tsharkColumns({"env", "WIRESHARK_CONFIG_DIR=" + conf, "tshark", "-r", logDir + "/ours.pcap", "-T",
                              "fields", "-E", "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,"},
                             fields);
        const size_t malformed = fields.size() - 1;
        for (const auto& r : rows) EXPECT_TRUE(r.size() <= malformed || r[malformed].empty()) << "malformed";
        return true;
    }
    // Our last datagram (IKE_AUTH) to charon's NAT traversal port and
    // charon's answer through our SA.
    void relayAuth(IkeSa* sa) {
        sendToCharon(host().sent.back().bytes);
        const Bytes fourth = receiveNatt();
        ASSERT_GE(fourth.size(), 32u) << kt::readFile(logDir + "/charon.log");
        takeAtNatt(sa, fourth);
    }
    // charon's datagram at our NAT traversal port through our SA.
    void takeAtNatt(IkeSa* sa, const Bytes& gram) {
        FromCharon msg(gram, 4500, 4501);
        ASSERT_TRUE(msg.checkHeader()) << msg.error();
        IkeSa* same = getSA2(&msg);
        ASSERT_EQ(sa, same) << msg.error();
        msg.receive(same);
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
    // AUTHENTICATION_FAILED (or that error notify) and keeps no IKE SA of
    // that connection; ours is gone without a child SA.
    void expectRefused(IkeSa* sa, const std::string& connection, const std::string& notify = "AUTHENTICATION_FAILED") {
        sendToCharon(host().sent[1].bytes);
        ASSERT_TRUE(kt::eventually([&] {
            return kt::readFile(logDir + "/charon.log").find("received " + notify + " notify error") !=
                   std::string::npos;
        })) << kt::readFile(logDir + "/charon.log");
        EXPECT_TRUE(kt::eventually([&] { return listSas().find(connection + ": #") == std::string::npos; }))
            << listSas();
        EXPECT_TRUE(sa->dead()) << std::hex << (unsigned)sa->getState();
        for (const khost::Bundle& b : khost::sadb().bundles()) EXPECT_NE(sa->mySpi, b.ref) << "no child SA";
    }
    // Our IKE_AUTH answer refused charon's child SA with that notify:
    // charon takes it and holds the IKE SA without a child SA.
    void expectChildRefused(const std::string& notify) {
        sendToCharon(host().sent[1].bytes);
        const std::string logFile = logDir + "/charon.log";
        EXPECT_TRUE(kt::eventually([&] {
            return kt::readFile(logFile).find("received " + notify + " notify") != std::string::npos;
        })) << kt::readFile(logFile);
        EXPECT_TRUE(kt::eventually([&] { return listSas().find("ESTABLISHED") != std::string::npos; })) << listSas();
        EXPECT_EQ(std::string::npos, listSas().find("INSTALLED")) << listSas();
    }
    // charon's next IKE_SA_INIT request through our responder: the SA it
    // made (null when none), its first message in *first. A datagram equal
    // to one taken before is passed over (resentInit): on a loaded machine
    // charon resends a request that our answer has not reached yet (after
    // 4 s), and the answer to that resend would be taken for the answer to
    // the next request (charon's retry after INVALID_KE_PAYLOAD or a cookie).
    IkeSa* takeInitRequest(Bytes* first = nullptr) {
        Bytes d = charon.receive();
        while (!d.empty() && resentInit(d)) d = charon.receive();
        initTaken.push_back(d);
        initAnswer.clear();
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
        const Bytes auth = answerInit(host().sent.back().bytes);
        EXPECT_GE(auth.size(), 32u) << kt::readFile(logDir + "/charon.log");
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
inline std::vector<std::string> payloads(const Bytes& d) {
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
