// The IKEv2 exchanges against charon: charon, in a network namespace of its
// own, initiates toward the test's socket there; our responder answers it
// through the real IKEv2 code over the test fakes and the real crypto
// provider. Our SK keys (the copies an active cluster node keeps) equal the
// ones charon logged, charon lists the IKE SA as established and the SA
// database got the child SA with the SPIs crosswise.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "charon_peer.h"
#include "hexcodec.h"
#include "host_services.h"
#include "ike/ike_payloads.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_version.h"
#include "ike2/ike2_cookie.h"
#include "ike2/ike2_fragment.h"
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

const char kPlugins[] = "random nonce openssl kdf kernel-libipsec kernel-netlink socket-default vici";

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
    std::string charonSettings;  // further lines of charon's section
    std::string logDir;
    int natt = -1;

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
        ASSERT_TRUE(charon.start("kmi34", kPlugins,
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
        auto* sa2 = static_cast<Ike2Sa*>(sa);
        const auto theirs = charonKeys(logDir + "/charon.log");
        const std::map<std::string, const Ike2KeyCopy*> ours = {{"Sk_d", &sa2->keys.rawD},
                                                                 {"Sk_ar", &sa2->keys.rawA[0]},
                                                                 {"Sk_ai", &sa2->keys.rawA[1]},
                                                                 {"Sk_er", &sa2->keys.rawE[0]},
                                                                 {"Sk_ei", &sa2->keys.rawE[1]}};
        for (const auto& k : ours) {
            // A combined-mode cipher has no integrity keys on either side.
            if (k.first.compare(0, 4, "Sk_a") == 0 && sa2->keys.combined() && !theirs.count(k.first)) {
                EXPECT_TRUE(k.second->bytes.empty()) << k.first;
                continue;
            }
            ASSERT_TRUE(theirs.count(k.first)) << k.first;
            EXPECT_EQ(theirs.at(k.first), hexOf(k.second->bytes)) << k.first;
        }
        ASSERT_FALSE(host().sent.empty());
        const Datagram& done = host().sent.back();
        ASSERT_GE(done.bytes.size(), 32u);
        EXPECT_EQ(4500, done.local.port);
        EXPECT_EQ(4501, done.remote.port);
        EXPECT_EQ(35, done.bytes[4 + 18]) << "IKE_AUTH";
        EXPECT_EQ(0x20, done.bytes[4 + 19]) << "a response";
        sendToCharon(done.bytes);
        EXPECT_EQ(0xFA, sa->getState()) << "established with its child SA";
        std::vector<khost::Bundle> bundles;
        for (const khost::Bundle& b : khost::sadb().bundles())
            if (b.ref == sa->mySpi) bundles.push_back(b);
        ASSERT_EQ(1u, bundles.size());
        const khost::Bundle& b = bundles[0];
        ASSERT_EQ(1u, b.sas.size());
        char in[32], out[32];
        snprintf(in, sizeof in, "in  %08x", b.sas[0].spi[0]);
        snprintf(out, sizeof out, "out %08x", b.sas[0].spi[1]);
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
    // charon's next IKE_SA_INIT request through our responder: the SA it
    // made (null when none), its first message in *first.
    IkeSa* takeInitRequest(Bytes* first = nullptr) {
        const Bytes d = charon.receive();
        EXPECT_GE(d.size(), 28u) << "charon sent no IKE_SA_INIT";
        if (d.size() < 28) return nullptr;
        EXPECT_EQ(34, d[18]);
        if (first != nullptr) *first = d;
        FromCharon request(d, (uint16_t)charon.port());
        EXPECT_TRUE(request.checkHeader()) << request.error();
        IkeSa* sa = getSA2(&request);
        EXPECT_NE(nullptr, sa) << request.error();
        if (sa == nullptr) return nullptr;
        // This host has no kernel-level provider: the child keys open at user level.
        static_cast<Ike2Sa*>(sa)->keys.childFlagMask = 0x7FFFFFFF;
        request.receive(sa);
        return sa;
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
    if (kt::run({"sh", "-c", "command -v tshark"}).status == 0) {
        auto* sa2 = static_cast<Ike2Sa*>(sa);
        const Bytes authAnswer(host().sent[1].bytes.begin() + 4, host().sent[1].bytes.end());
        const std::string conf = logDir + "/wireshark";
        kt::run({"mkdir", "-p", conf});
        {
            std::ofstream(conf + "/ikev2_decryption_table")
                << toHex(answer.data(), 8) << "," << toHex(answer.data() + 8, 8) << ","
                << hexOf(sa2->keys.rawE[1].bytes) << "," << hexOf(sa2->keys.rawE[0].bytes)
                << ",\"AES-CBC-128 [RFC3602]\"," << hexOf(sa2->keys.rawA[1].bytes) << ","
                << hexOf(sa2->keys.rawA[0].bytes) << ",\"HMAC_SHA2_256_128 [RFC4868]\"\n";
        }
        writePcap(logDir + "/ours.pcap", {answer, authAnswer});
        const auto rows = tsharkColumns({"env", "WIRESHARK_CONFIG_DIR=" + conf, "tshark", "-r", logDir + "/ours.pcap",
                                         "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a", "-E",
                                         "aggregator=,"},
                                        {"isakmp.exchangetype", "isakmp.typepayload", "_ws.malformed"});
        ASSERT_EQ(2u, rows.size());
        EXPECT_EQ("34", rows[0][0]);
        EXPECT_EQ("35", rows[1][0]);
        for (const char* t : {",36,", ",39,", ",33,", ",44,", ",45,"})
            EXPECT_NE(std::string::npos, ("," + rows[1][1] + ",").find(t)) << rows[1][1];
        for (const auto& r : rows) EXPECT_TRUE(r.size() < 3 || r[2].empty()) << "malformed";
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
    sendToCharon(host().sent[1].bytes);
    ASSERT_TRUE(kt::eventually([&] {
        return kt::readFile(logDir + "/charon.log").find("received AUTHENTICATION_FAILED notify error") !=
               std::string::npos;
    })) << kt::readFile(logDir + "/charon.log");
    EXPECT_TRUE(kt::eventually([&] { return listSas().find("t: #") == std::string::npos; })) << listSas();
    EXPECT_TRUE(sa->dead()) << std::hex << (unsigned)sa->getState();
    for (const khost::Bundle& b : khost::sadb().bundles()) EXPECT_NE(sa->mySpi, b.ref) << "no child SA";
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
