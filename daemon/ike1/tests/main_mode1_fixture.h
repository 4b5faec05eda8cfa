// The Main Mode fixture against charon (in a network namespace of its
// own) over the real engine and provider, shared by the phase-1 tests and
// the Quick Mode tests that run on top of an established SA: the policy of
// one ISAKMP proposal, charon with its logged keys and the test's sockets
// in its namespace, and the loop that moves datagrams between the engine's
// send binding and charon.
#pragma once

#include <arpa/inet.h>
#include <endian.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "charon_peer.h"
#include "ike/ike1_main_mode.h"
#include "ike/ike1_policy.h"
#include "ike/ike1_sa.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_create.h"
#include "ike/ike_ops.h"
#include "ike/ike_payloads.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_version.h"
#include "ike/ike_clock.h"
#include "ike/ike_timer.h"
#include "ike/ike_vid.h"
#include "ike1_fakes.h"
#include "ike_fakes.h"
#include "ike_pcap.h"
#include "kt/support.h"
#include "settingstore/server.h"
#include "std_provider_case.h"

using namespace ikt;

namespace {

constexpr uint32_t kLo = 0x7F000001;
constexpr const char* kSecret = "kormine test";

// One ISAKMP proposal of the given words, every transform rated best.
struct OnePolicy : Ike1Policy {
    uint32_t cipher = 0x2002F10, hash = 0x1005000, group = 0x1006300, method = 0x2000100;
    uint32_t respLifetime = 0;                      // the policy's shorter lifetime (seconds), 0 none
    std::vector<uint32_t> moreMethods, moreGroups;  // further values offered
    int rateIke1ProtoSet(const IKE_RULE_ID&, IkeExchangeType, uint32_t, const TLogIdent&) override { return 0; }
    // The rating of a received transform (0 best, 0xFFF unacceptable).
    std::function<int(const IkeSaParams&)> rate = [](const IkeSaParams&) { return 0; };
    int rateIke1SaTransform(const IKE_RULE_ID&, IkeExchangeType, uint32_t, uint32_t, IkeSaParams& p, uint32_t& value,
                            const TLogIdent&) override {
        value = 7;
        if (respLifetime != 0) p.respLifeSeconds = respLifetime;
        return rate(p);
    }
    bool getIke1Proposal(const IKE_RULE_ID&, IkeExchangeType, uint32_t index, IkeSaSingleProposal& p,
                         const TLogIdent&) override {
        if (index != 0) return true;
        p.addParam(IKE1_PB_ISAKMP, 0, method, false);
        for (uint32_t m : moreMethods) p.addParam(IKE1_PB_ISAKMP, 0, m, false);
        p.addParam(IKE1_PB_ISAKMP, 1, hash, false);
        p.addParam(IKE1_PB_ISAKMP, 2, cipher, false);
        p.addParam(IKE1_PB_ISAKMP, 5, group, false);
        for (uint32_t g : moreGroups) p.addParam(IKE1_PB_ISAKMP, 5, g, false);
        p.addParam(IKE1_PB_ISAKMP, 6, 28800, false);
        return true;
    }
    bool getIkeRuleAsResponder(IkeSaGoal, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr&, IKE_RULE_ID& rule,
                               const TLogIdent&) override {
        rule = IKE_RULE_ID(1);
        return true;
    }
    bool clarifyIke1RuleAsResponder(IkeSaGoal, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr&, const IkeSaParams&,
                                    IKE_RULE_ID& rule, const TLogIdent&) override {
        rule = IKE_RULE_ID(1);
        return true;
    }
};

// charon as IKEv1 peer, logging its IKE keys (level 4) into a file.
struct Charon : CharonPeer {
    std::string log;
    int nattFd = -1;  // our NAT traversal socket beside fd
    ~Charon() {
        if (nattFd >= 0) close(nattFd);
    }
    uint16_t ikePort = 500;  // charon's, and its NAT traversal port 4000 above
    // libipsec: the user-space data path, for which charon always forces
    // UDP encapsulation (it fakes a NAT). charon then listens on 1500 and
    // 5500, our sockets take 500 and 4500, the ports a peer floats to.
    // ourPort: the port our socket takes (0 any).
    bool start(bool libipsec = false, const std::string& extra = "", uint16_t ourPort = 0) {
        const std::string logDir = kt::makeTempDir("kmm37log");
        log = logDir + "/charon.log";
        if (libipsec) ikePort = 1500;
        if (!CharonPeer::start("kmm37",
                               std::string("random nonce aes sha1 sha2 md5 hmac modp gmp openssl ") +
                                   (libipsec ? "kernel-libipsec " : "") +
                                   "kernel-netlink socket-default vici kdf x509 pem pkcs1 pkcs8 pubkey constraints",
                               "  filelog { k { path = " + log +
                                   "\n ike = 4\n chd = 4\n default = 1\n flush_line = yes } }\n"
                                   "  i_dont_care_about_security_and_use_aggressive_mode_psk = yes\n" +
                                   extra + (libipsec ? "  port = 1500\n  port_nat_t = 5500\n" : "")))
            return false;
        std::thread([this, libipsec, ourPort] {
            const int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
            if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
            close(nsfd);
            auto bound = [](uint16_t port) {
                int s = socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (bind(s, (sockaddr*)&a, sizeof a) != 0) {
                    close(s);
                    s = -1;
                }
                return s;
            };
            if (libipsec || ourPort != 0) {
                close(fd);
                fd = bound(libipsec ? 500 : ourPort);
            }
            nattFd = bound(libipsec ? 4500 : 0);
        }).join();
        return fd >= 0 && nattFd >= 0;
    }
    // Stops charon and its namespace (start makes them again).
    void stop() {
        if (nattFd >= 0) close(nattFd);
        if (fd >= 0) close(fd);
        nattFd = fd = -1;
        kt::endChild(pid, SIGTERM);
        pid = -1;
        if (!ns.empty()) kt::run({"ip", "netns", "del", ns});
        ns.clear();
        ikePort = 500;
    }
    unsigned nattPort() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(nattFd, (sockaddr*)&a, &len);
        return ntohs(a.sin_port);
    }
    // With a port: an initiator's connection that starts at once toward it.
    std::string remoteId;                      // the peer's identity charon asks for (empty: any)
    std::string connExtra;                     // further lines of the connection
    std::string espProposals = "aes128-sha1";  // the child's
    std::string childExtra;                    // further lines of the child
    bool load(const std::string& proposals, const std::string& secret, unsigned remotePort = 0,
              bool aggressive = false) {
        std::ostringstream f;
        f << "connections { t { version = 1\n local_addrs = 127.0.0.1\n proposals = " << proposals << "\n";
        if (aggressive) f << " aggressive = yes\n";
        f << connExtra;
        if (remotePort != 0) f << " remote_addrs = 127.0.0.1\n remote_port = " << remotePort << "\n";
        f << " local { auth = psk\n id = 127.0.0.1 }\n remote { auth = psk"
          << (remoteId.empty() ? "" : "\n id = " + remoteId)
          << " }\n"
             " children { c { esp_proposals = "
          << espProposals << "\n"
          << childExtra << (remotePort != 0 ? " start_action = start\n" : "")
          << " } } } }\nsecrets { ike-1 { secret = \"" << secret << "\" } }\n";
        return loadConf(f.str());
    }
    // A connection authenticated by RSA signatures: charon's certificate
    // and key (pki's files of name), ours checked against pki's CA.
    bool loadSig(const std::string& pki, const std::string& name, unsigned remotePort = 0) {
        std::ostringstream f;
        f << "connections { t { version = 1\n local_addrs = 127.0.0.1\n proposals = aes128-sha256-modp2048\n";
        if (remotePort != 0) f << " remote_addrs = 127.0.0.1\n remote_port = " << remotePort << "\n";
        f << " local { auth = pubkey\n id = charon.test\n certs = " << pki << "/" << name << ".pem }\n"
          << " remote { auth = pubkey\n id = kormine.test\n cacerts = " << pki << "/ca.pem }\n"
          << " children { c { esp_proposals = aes128-sha1\n"
          << (remotePort != 0 ? " start_action = start\n" : "") << " } } } }\n";
        // swanctl takes private keys from its directories beside the file.
        mkdir((dir + "/rsa").c_str(), 0700);
        if (kt::run({"cp", pki + "/" + name + ".rsa", dir + "/rsa/"}).status != 0) return false;
        return loadConf(f.str());
    }
    std::string sas() { return kt::run({"swanctl", "--list-sas", "--uri", uri}).output; }
    // From our NAT traversal socket when natt, to that port of charon's.
    void send(const Bytes& d, bool natt, uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(natt ? nattFd : fd, d.data(), d.size(), 0, (sockaddr*)&to, sizeof to);
    }
    // The next datagram on either socket within ms (empty: none); natt
    // tells which socket and port where it came from.
    Bytes next(int ms, bool& natt, uint16_t& port) {
        pollfd p[2] = {{fd, POLLIN, 0}, {nattFd, POLLIN, 0}};
        if (poll(p, 2, ms) < 1) return {};
        natt = (p[0].revents & POLLIN) == 0;
        uint8_t buf[4096];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(natt ? nattFd : fd, buf, sizeof buf, 0, (sockaddr*)&from, &len);
        port = ntohs(from.sin_port);
        return n > 0 ? Bytes(buf, buf + n) : Bytes();
    }
    // Every value charon logged under that name ("SKEYID_d" ...), in hex.
    std::vector<std::string> logged(const std::string& name) {
        std::vector<std::string> out;
        std::istringstream in(kt::readFile(log));
        std::string line, value;
        bool inside = false;
        const std::regex head(" " + name + " => [0-9]+ bytes"), row(R"(\[(?:IKE|CHD)\] +[0-9]+: ((?:[0-9A-F]{2} )+))");
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_search(line, head)) {
                if (inside) out.push_back(value);
                inside = true;
                value.clear();
            } else if (inside && std::regex_search(line, m, row)) {
                for (char c : m[1].str())
                    if (c != ' ') value += c;
            } else if (inside) {
                out.push_back(value);
                inside = false;
            }
        }
        if (inside) out.push_back(value);
        return out;
    }
};

// The body of the first payload of a type in a plain message (empty: none).
inline Bytes body(const Bytes& m, uint8_t type) {
    uint8_t t = m[16];
    for (size_t at = 28; t != 0 && at + 4 <= m.size();) {
        const uint16_t len = ikeGet16(&m[at + 2]);
        if (len < 4 || at + len > m.size()) break;
        if (t == type) return Bytes(m.begin() + at + 4, m.begin() + at + len);
        t = m[at];
        at += len;
    }
    return {};
}

inline std::string exported(IkeSa* s, int i) {
    const auto& e = static_cast<Ike1Sa*>(s)->keys.exported[i];
    return toHex(e.data(), e.size());
}

// AES-128-CBC without padding over whole blocks, in place.
inline void aesCbc(const std::string& keyHex, const uint8_t* iv, uint8_t* data, size_t n, bool encrypt) {
    const Bytes key = hex(keyHex);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    int out = 0;
    EVP_CipherUpdate(c, data, &out, data, (int)n);
    EVP_CIPHER_CTX_free(c);
}

// Our initiator's SA from local to remote, started by a creation request
// (kept in create) with this SA as its only trial.
inline IkeSa* startInitiator(IkeExchangeType type, const IkeIpPort& local, const IkeIpPort& remote, uint8_t nattPolicy,
                             std::unique_ptr<IkeRequestCreateIkeSa>& create) {
    IkeSa* sa = ikeSaList.addSa(createSA1(IKE_GOAL_IPSEC, type, IKE_RULE_ID(1), local, remote), nullptr, "test");
    create.reset(new IkeRequestCreateIkeSa(IkeRequestGetIkeSa(), 0));
    create->exchangeType = type;
    create->trials[0].sa = sa;
    create->trials[0].nattPolicy = nattPolicy;
    create->inProgress = 1;
    sa->processEventNR(create.get(), false);
    return sa;
}

// Our SA (if any) cleared and released, and the datagrams sent forgotten.
inline void dropSa(IkeSa*& sa) {
    if (sa != nullptr) {
        sa->destroy(ikeReason(IKE_DEL_CLEARING));
        ikeSaList.releaseSa(sa);
    }
    sa = nullptr;
    host().sent.clear();
}

// The engine with the real phase 1 over the fakes: datagrams recorded, the
// preshared key, the payload handlers, the policy, IKE on.
inline void realPhaseOne(Ike1Policy* policy) {
    ike1Host().reset();
    ike1Host().realPhase1 = true;
    host().record = true;
    host().ruleLogLevel = 2;
    host().psks = {{"psk", kSecret}};
    ike1SetPayloadHandlers();
    ike1SetPolicy(policy);
    ikeSaList.setMode(IKE_MODE_ON);
}

struct MainMode1 : StdProviderCase {
    void SetUp() override {
        KT_REQUIRE_ROOT();
        KT_REQUIRE_PROGRAM("swanctl");
        KT_REQUIRE_PROGRAM("ip");
        if (access("/usr/lib/ipsec/charon", X_OK) != 0) GTEST_SKIP() << "charon is not installed";
        StdProviderCase::SetUp();
        realPhaseOne(&policy);
        ASSERT_TRUE(charon.start(libipsec())) << "charon did not start";
        local = IkeIpPort(kLo, (uint16_t)charon.port());
        savedNattPort = LPARAMS::server.IKE.NATT_PORT.getValue();
        LPARAMS::server.IKE.NATT_PORT.setValue(charon.nattPort());
    }
    virtual bool libipsec() const { return false; }
    void TearDown() override {
        if (savedNattPort != 0) LPARAMS::server.IKE.NATT_PORT.setValue(savedNattPort);
        dropEnds();
        ike1SetPolicy(nullptr);
        ike1Host().reset();
        StdProviderCase::TearDown();
    }
    void dropEnds() {
        dropSa(ours);
        wire.clear();
        nattSent = 0;
    }
    // Moves datagrams both ways until our SA is established or dead, or
    // charon fell silent, or once wire holds stopAt messages; with start our
    // initiator begins. wire gets every distinct datagram of the exchange in
    // order (retransmissions once).
    void run(bool start, size_t stopAt = 6) {
        const uint8_t wireType = aggressive ? 4 : 2;
        const IkeExchangeType type = aggressive ? IKE_XCHG_AGGRESSIVE : IKE_XCHG_MAIN;
        if (start) {
            ours = startInitiator(type, local, IkeIpPort(kLo, charon.ikePort), nattPolicy, create);
        }
        // Messages of the exchange only (charon may still end an earlier
        // SA), with the non-ESP marker of the NAT traversal port left out.
        auto keep = [this, wireType](Bytes d, bool natt) {
            if (natt) d.erase(d.begin(), d.begin() + std::min<size_t>(4, d.size()));
            if (d.size() < 28 || d[18] != wireType) return;
            for (const Bytes& w : wire)
                if (w == d) return;
            wire.push_back(d);
        };
        size_t sent = 0;
        for (int round = 0; round < 40; ++round) {
            for (; sent < host().sent.size(); ++sent) {
                const Datagram& g = host().sent[sent];
                const bool natt = g.local.port != local.port;
                if (natt) ++nattSent;
                keep(g.bytes, natt);
                charon.send(g.bytes, natt, g.remote.port);
            }
            if (ours != nullptr && (ours->reached(IKE_STATE_ESTABLISHED) || ours->dead())) return;
            bool natt = false;
            uint16_t from = 0;
            Bytes d = charon.next(ours == nullptr ? 20000 : 3000, natt, from);
            if (d.empty()) return;
            keep(d, natt);
            if (tamper) tamper(d);
            const IkeIpPort to(kLo, natt ? (uint16_t)charon.nattPort() : local.port);
            IkeProcessInMessage(to, IkeIpPort(kLo, from), d.data(), (uint32_t)d.size());
            if (wire.size() >= stopAt && host().sent.size() == sent) return;
            if (ours == nullptr && !natt)
                ours = ikeSaList.getSa(IkeIpPort(kLo, from), 0, IkeHeader(d.data()).initiatorSpi64(), false);
        }
    }
    // Our SPI as charon prints it.
    std::string spiText() const {
        char t[17];
        snprintf(t, sizeof t, "%016llx", (unsigned long long)be64toh(ours->mySpi));
        return t;
    }
    // The RFC 2409 reference over the captured messages and charon's
    // Diffie-Hellman secret: name -> value (upper-case hex).
    std::map<std::string, std::string> reference(const char* prf, unsigned keyLength, unsigned block) {
        std::map<std::string, std::string> out;
        // The messages with the public values and nonces.
        const size_t first = aggressive ? 0 : 2;
        if (wire.size() < first + 2) return out;
        const std::vector<std::string> secrets = charon.logged("shared Diffie Hellman secret");
        if (secrets.empty()) return out;
        const Bytes& m3 = wire[first];
        const Bytes& m4 = wire[first + 1];
        const std::string json =
            "{\"prf\":\"" + std::string(prf) + "\",\"hash\":\"" + prf + "\",\"auth\":\"" +
            (signatures ? "sig" : "psk") + "\"," + "\"psk_\":\"" + toHex((const uint8_t*)kSecret, strlen(kSecret)) +
            "\"," + "\"ni_\":\"" + toHex(body(m3, 10).data(), body(m3, 10).size()) + "\"," + "\"nr_\":\"" +
            toHex(body(m4, 10).data(), body(m4, 10).size()) + "\"," + "\"gxi_\":\"" +
            toHex(body(m3, 4).data(), body(m3, 4).size()) + "\"," + "\"gxr_\":\"" +
            toHex(body(m4, 4).data(), body(m4, 4).size()) + "\"," + "\"cki_\":\"" + toHex(m4.data(), 8) +
            "\",\"ckr_\":\"" + toHex(m4.data() + 8, 8) + "\",\"g_\":\"" + secrets.back() +
            "\",\"keylen\":" + std::to_string(keyLength) + ",\"block\":" + std::to_string(block) + "}";
        const kt::CommandResult r = kt::run({"/usr/bin/python3", RFC2409_REF, json});
        EXPECT_EQ(0, r.status) << r.output;
        std::istringstream lines(r.output);
        for (std::string name, value; lines >> name >> value;) {
            for (char& c : value) c = (char)toupper((unsigned char)c);
            out[name] = value;
        }
        return out;
    }
    // Our SA is established and charon's too, with our cookies; our keys
    // equal charon's and the reference's; tshark decodes every message.
    void established(const char* prf, unsigned keyLength, unsigned block, LogCapture& logs) {
        ASSERT_NE(nullptr, ours) << ::testing::PrintToString(logs.lines());
        EXPECT_EQ(IKE_STATE_ESTABLISHED, ours->getState())
            << std::hex << (int)ours->getState() << " " << ::testing::PrintToString(logs.lines());
        const std::string listed = charon.sas();
        EXPECT_NE(std::string::npos, listed.find("ESTABLISHED")) << listed;
        EXPECT_NE(std::string::npos, listed.find(spiText())) << listed << " " << spiText();
        EXPECT_EQ(signatures ? IKE_ID_FQDN : IKE_ID_IPV4, ours->peerIdent.type());

        // The keys: ours, charon's and the reference's.
        const auto ref = reference(prf, keyLength, block);
        const char* names[3] = {"SKEYID_d", "SKEYID_a", "SKEYID_e"};
        const char* refNames[3] = {"d", "a", "e"};
        for (int i = 0; i < 3; ++i) {
            const std::vector<std::string> theirs = charon.logged(names[i]);
            ASSERT_FALSE(theirs.empty()) << names[i];
            EXPECT_EQ(theirs.back(), exported(ours, i)) << names[i];
            EXPECT_EQ(ref.count(refNames[i]) ? ref.at(refNames[i]) : "", exported(ours, i)) << names[i];
        }

        // Our NAT-D hashes in Main Mode (message 3 or 4): the peer's end
        // first, then ours, each the negotiated hash of the cookies, the
        // address and the port.
        if (!aggressive && wire.size() >= 4) {
            const Bytes& m = wire[ours->isResponder() ? 3 : 2];
            auto natd = [&](uint16_t port) {
                Bytes in(wire[3].begin(), wire[3].begin() + 16);
                for (uint8_t b : {127, 0, 0, 1}) in.push_back(b);
                in.push_back((uint8_t)(port >> 8)), in.push_back((uint8_t)port);
                uint8_t out[EVP_MAX_MD_SIZE];
                unsigned n = 0;
                EVP_Digest(in.data(), in.size(), out, &n, EVP_get_digestbyname(prf), nullptr);
                return toHex(out, n);
            };
            std::vector<std::string> hashes;
            size_t at = 28;
            for (uint8_t t = m[16]; t != 0 && at + 4 <= m.size(); at += ikeGet16(&m[at + 2])) {
                if (t == 20) hashes.push_back(toHex(&m[at + 4], ikeGet16(&m[at + 2]) - 4u));
                t = m[at];
            }
            EXPECT_EQ((std::vector<std::string>{natd(charon.ikePort), natd(local.port)}), hashes) << "NAT-D";
        }

        // tshark decrypts the encrypted messages (5 and 6, or 3) with the
        // key and finds every message well formed.
        const size_t n = aggressive ? 3 : 6;
        ASSERT_EQ(n, wire.size());
        const std::string pcap = charon.dir + "/p1.pcap";
        // The responder's messages go back.
        writePcap(pcap, wire, {false, true, false, true, false, true});
        // Hex fields of this table go unquoted.
        const std::string uat = "uat:ikev1_decryption_table:" + toHex(wire[0].data(), 8) + "," +
                                (ref.count("key") ? ref.at("key") : std::string());
        const auto rows = tsharkColumns(
            {"tshark", "-r", pcap, "-o", uat, "-T", "fields", "-E", "separator=/t"},
            {"isakmp.exchangetype", "isakmp.id.type", "isakmp.hash", "_ws.malformed", "_ws.expert.severity"});
        ASSERT_EQ(n, rows.size());
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE("message " + std::to_string(i + 1));
            EXPECT_EQ(aggressive ? "4" : "2", rows[i][0]);
            EXPECT_EQ("", rows[i][3]) << "malformed";
            EXPECT_EQ(std::string::npos, rows[i][4].find("8388608")) << "error-level item";
            if (!signatures && (i >= 4 || (aggressive && i == 2))) {
                EXPECT_FALSE(rows[i][2].empty()) << "HASH decrypted";
            }
            if (i >= 4) {
                EXPECT_EQ(signatures ? "2" : "1", rows[i][1]) << "ID decrypted";
            }
        }
    }
    // ike-scan from charon's namespace towards our socket with those
    // arguments: its first message goes to our responder and our answer (if
    // any) back; ours is our SA of it.
    kt::CommandResult ikeScan(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"ip",
                                         "netns",
                                         "exec",
                                         charon.ns,
                                         "ike-scan",
                                         "--sport=0",
                                         "--dport=" + std::to_string(charon.port()),
                                         "--retry=1",
                                         "--timeout=3000",
                                         "--verbose"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("127.0.0.1");
        kt::CommandResult scan;
        std::thread t([&] { scan = kt::run(argv); });
        bool natt = false;
        uint16_t from = 0;
        const Bytes m1 = charon.next(5000, natt, from);
        if (!m1.empty()) {
            IkeProcessInMessage(local, IkeIpPort(kLo, from), m1.data(), (uint32_t)m1.size());
            if (!host().sent.empty()) charon.send(host().sent[0].bytes, false, from);
            ours = ikeSaList.getSa(IkeIpPort(kLo, from), 0, IkeHeader(m1.data()).initiatorSpi64(), false);
        }
        t.join();
        return scan;
    }
    OnePolicy policy;
    Charon charon;
    IkeIpPort local;
    std::unique_ptr<IkeRequestCreateIkeSa> create;
    IkeSa* ours = nullptr;
    std::vector<Bytes> wire;
    unsigned nattSent = 0;  // our datagrams from the NAT traversal port
    bool aggressive = false;
    bool signatures = false;  // RSA signatures (FQDN identities) instead of the preshared key
    uint8_t nattPolicy = 1;
    // Changes a datagram of charon's before our end reads it.
    std::function<void(Bytes&)> tamper;
    uint32_t savedNattPort = 0;
};

struct MainMode1Natt : MainMode1 {
    bool libipsec() const override { return true; }
};

}  // namespace
