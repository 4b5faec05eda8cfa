// The IKEv2 exchanges against charon: charon, in a network namespace of its
// own, initiates toward the test's socket there; our responder answers its
// IKE_SA_INIT request through the real IKEv2 code over the test fakes and
// the real crypto provider. charon's IKE_AUTH request that follows shows it
// took our answer, and the SK keys our SKEYSEED gives equal the ones charon
// logged.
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
#include "ike2/ike2_payload_handlers.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_sa_exchange.h"
#include "ike2/ike2_xchg_init.h"
#include "ike_fakes.h"
#include "std_provider_case.h"

using namespace ikt;

namespace {

// What the IKE_AUTH creation got handed: the raw SK copies (as a cluster
// node keeps them) that the SKEYSEED gives, by charon's names.
std::map<std::string, std::string> g_keys;
int g_authCreated = 0;

std::string hexOf(const std::vector<uint8_t>& b) {
    return hexcodec::encode(b.data(), b.size(), hexcodec::Case::Lower);
}

}  // namespace

// In place of the IKE_AUTH unit: derives the SA's SK keys from what the
// IKE_SA_INIT exchange hands over.
Ike2Exchange* createExchangeAUTH(Ike2ExchangeINIT* init, IkeInMessage*, IkeCryptoHandle skeyseed) {
    ++g_authCreated;
    Ike2Sa* sa = init->sa2();
    {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        sa->constFlags |= IKE_SA_HA_ACTIVE;
    }
    if (sa->keys.computeSKs(skeyseed, sa, true, nullptr, init->nonces) != 0) return nullptr;
    // This side (the responder) sends with index 0.
    g_keys["Sk_d"] = hexOf(sa->keys.rawD.bytes);
    g_keys["Sk_ar"] = hexOf(sa->keys.rawA[0].bytes);
    g_keys["Sk_ai"] = hexOf(sa->keys.rawA[1].bytes);
    g_keys["Sk_er"] = hexOf(sa->keys.rawE[0].bytes);
    g_keys["Sk_ei"] = hexOf(sa->keys.rawE[1].bytes);
    return nullptr;
}

namespace {

const char kPlugins[] = "random nonce openssl kdf kernel-netlink socket-default vici";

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
    FromCharon(const Bytes& b, uint16_t ourPort) : Message(b, ourPort) {
        remote = IkeIpPort(0x7F000001, 500);
        local = IkeIpPort(0x7F000001, ourPort);
    }
};

struct Ike2Charon : StdProviderCase {
    CharonPeer charon;
    std::string logDir;

    void SetUp() override {
        StdProviderCase::SetUp();
        KT_REQUIRE_ROOT();
        KT_REQUIRE_PROGRAM("ip");
        KT_REQUIRE_PROGRAM("swanctl");
        if (!kt::fileExists("/usr/lib/ipsec/charon")) GTEST_SKIP() << "needs strongswan-charon";
        host().reset();
        g_keys.clear();
        g_authCreated = 0;
        ike2SetPayloadHandlers();
        ikeSaList.setMode(IKE_MODE_ON);
        ikeCookie.reset();
        host().responderRules[2] = IKE_RULE_ID{1};
        // AES-CBC-128, SHA2-256 (PRF and 128-bit integrity), MODP-2048.
        khost::policy().ikeList = {{2, 0x2002f10}, {4, 0x6005000}, {1, 0x66005000}, {5, 0x1006300}};
        khost::policy().ipsecList = {{2, 0x2002f10}, {1, 0x66005000}};
        ike2SetSaPolicy(khost::ike2Policy());
        logDir = kt::makeTempDir("ike2x-log");
        ASSERT_TRUE(charon.start("kmi34", kPlugins,
                                 "  port = 500\n  filelog { log { path = " + logDir +
                                     "/charon.log\n flush_line = yes\n default = 1\n ike = 4\n } }\n"));
    }
    void TearDown() override {
        ike2SetSaPolicy(nullptr);
        StdProviderCase::TearDown();
    }
    // charon as initiator toward our socket with that IKE proposal.
    void initiate(const std::string& proposals) {
        ASSERT_TRUE(charon.loadConf("connections { t { version = 2\n local_addrs = 127.0.0.1\n remote_addrs = "
                                    "127.0.0.1\n remote_port = " +
                                    std::to_string(charon.port()) + "\n mobike = no\n proposals = " + proposals +
                                    "\n local { auth = psk\n id = initiator@kormine.test }\n"
                                    " remote { auth = psk\n id = responder@kormine.test }\n"
                                    " children { c { esp_proposals = aes128-sha256 } } } }\n"
                                    "secrets { ike-t { id-1 = initiator@kormine.test\n secret = \"test psk\" } }\n"));
        ASSERT_EQ(0, charon.swanctl("--initiate --ike t --timeout -1"));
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

TEST_F(Ike2Charon, ResponderAnswersIkeSaInitAndTheKeysEqualCharons) {
    initiate("aes128-sha256-modp2048");
    const Bytes first = charon.receive();
    ASSERT_FALSE(first.empty()) << "charon sent no IKE_SA_INIT";
    ASSERT_EQ(34, first[18]);
    FromCharon request(first, (uint16_t)charon.port());
    ASSERT_TRUE(request.checkHeader()) << request.error();
    IkeSa* sa = getSA2(&request);
    ASSERT_NE(nullptr, sa) << request.error();
    request.receive(sa);
    ASSERT_EQ(1u, host().sent.size()) << "one answer";
    const Bytes answer = host().sent[0].bytes;
    ASSERT_GE(answer.size(), 28u);
    EXPECT_EQ(0x20, answer[19]) << "R flag, responder";
    // SA, KE, Nr, both NAT-D, CHILDLESS_IKEV2_SUPPORTED and
    // IKEV2_FRAGMENTATION_SUPPORTED (charon offers it).
    EXPECT_EQ(std::vector<std::string>({"33", "34", "40", "41:16388", "41:16389", "41:16418", "41:16430"}),
              payloads(answer));
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 8, answer.begin())) << "the initiator's SPI";

    // charon takes the answer: its IKE_AUTH request (message 1) names our SPI.
    const Bytes auth = charon.exchange(answer);
    ASSERT_GE(auth.size(), 28u) << kt::readFile(logDir + "/charon.log");
    EXPECT_EQ(35, auth[18]) << "IKE_AUTH";
    EXPECT_EQ(1u, ikeGet32(&auth[20]));
    EXPECT_TRUE(std::equal(answer.begin() + 8, answer.begin() + 16, auth.begin() + 8));

    // The IKE_AUTH request continues the parked exchange: SKEYSEED and the hand-over.
    FromCharon next(auth, (uint16_t)charon.port());
    ASSERT_TRUE(next.checkHeader()) << next.error();
    IkeSa* same = getSA2(&next);
    ASSERT_EQ(sa, same);
    next.receive(same);
    ASSERT_EQ(1, g_authCreated);
    const auto theirs = charonKeys(logDir + "/charon.log");
    for (const char* name : {"Sk_d", "Sk_ai", "Sk_ar", "Sk_ei", "Sk_er"}) {
        ASSERT_TRUE(theirs.count(name)) << name;
        EXPECT_EQ(theirs.at(name), g_keys[name]) << name;
    }
    ikeSaList.releaseSa(same);
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// No IKEv1 here.
IkeSa* getSA1(IkeInMessage*) { return nullptr; }
