// Quick Mode's lifetimes: what the installed bundle gets (28800 s when none
// was negotiated, the initiator's soft lifetime EXCHANGE_TIMEOUT earlier or
// at half, the responder's equal to the hard one, none for IPComp) and
// RESPONDER-LIFETIME in both roles: our responder shortens a longer
// proposal of charon's to the policy's and tells it so in message 2, our
// initiator takes a shorter announced lifetime and refuses a longer one.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "ike/ike1_quick_mode.h"
#include "ike/ike1_ke_hash.h"
#include "quick_mode1_fixture.h"
#include "kt/wait.h"
#include "quick_mode1_sa_fixture.h"
#include "sa_fixture.h"

using namespace ikt;

namespace {

const uint64_t kProvTraffic = LPARAMS::server.IKE.IPSEC_PROV_TRAFFIC.getValue();

struct Lifetime1 : Phase1Done {
    void SetUp() override {
        Phase1Done::SetUp();
        sa->logger.level = 2;
        ikeLogger->level = 3;
    }
};

// An exchange of ours in a role, made as the IKEv1 SA makes it.
Ike1ExchangeQM* quickMode(Ike1Sa* sa, bool initiator, IkeRequestCreateIPsecSa& request) {
    auto* x = new Ike1ExchangeQM(initiator ? &request : nullptr, sa);
    x->init(sa, initiator ? &request : nullptr);
    return x;
}

// The lifetimes loadBundle gives each protocol before it derives the keys
// (which fail here, so nothing is installed; the slots keep the values).
TEST_F(Lifetime1, BundleLifetimes) {
    struct Case {
        const char* name;
        bool initiator;
        uint32_t seconds;  // the chosen transform's (0: none)
        uint64_t kbytes;
        uint32_t packets;
        IkeIPsecSa::Lifetime hard, soft;
    } cases[] = {
        {"none negotiated, initiator", true, 0, 0, 0, {28800, 0, 0}, {28740, 0, 0}},
        {"none negotiated, responder", false, 0, 0, 0, {28800, 0, 0}, {28800, 0, 0}},
        {"100 s, initiator: half and one", true, 100, 0, 0, {100, 0, 0}, {51, 0, 0}},
        {"121 s, initiator: a minute earlier", true, 121, 0, 0, {121, 0, 0}, {61, 0, 0}},
        {"100 s, responder", false, 100, 0, 0, {100, 0, 0}, {100, 0, 0}},
        {"kilobytes only, initiator", true, 0, 1u << 20, 0, {0, 1u << 20, 0}, {0, (1u << 20) - kProvTraffic, 0}},
        {"kilobytes only, responder", false, 0, 1u << 20, 0, {0, 1u << 20, 0}, {0, 1u << 20, 0}},
    };
    IkeRequestCreateIPsecSa request;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ike1ExchangeQM* x = quickMode(sa, c.initiator, request);
        IkeIPsecSa::Slot& esp = x->ipsec.slots[IKE_PROTO_ESP];
        esp.spi[0] = htonl(0x22222222), esp.spi[1] = htonl(0x33333333);
        esp.words[2] = 0x2002F10;
        esp.words[6] = c.seconds;
        esp.words[7] = (uint32_t)c.kbytes, esp.words[8] = (uint32_t)(c.kbytes >> 32);
        esp.words[9] = c.packets;
        // An IPComp SA beside it, with a lifetime of its own that it must not keep.
        IkeIPsecSa::Slot& ipcomp = x->ipsec.slots[IKE_PROTO_IPCOMP];
        ipcomp.spi[0] = htonl(0x44440000), ipcomp.spi[1] = htonl(0x55550000);
        ipcomp.words[6] = 600;
        x->pfsGroup = 0;
        EXPECT_FALSE(x->loadBundle());
        EXPECT_EQ(86u << 16 | 209u, x->result);
        EXPECT_EQ(c.hard.seconds, esp.hard.seconds);
        EXPECT_EQ(c.hard.bytes, esp.hard.bytes);
        EXPECT_EQ(c.soft.seconds, esp.soft.seconds);
        EXPECT_EQ(c.soft.bytes, esp.soft.bytes);
        EXPECT_EQ(0u, ipcomp.hard.seconds + ipcomp.soft.seconds);
        EXPECT_EQ(0u, ipcomp.hard.bytes + ipcomp.soft.bytes + ipcomp.hard.packets + ipcomp.soft.packets);
        delete x;
    }
}

// A RESPONDER-LIFETIME body: DOI, protocol, SPI, then Life Type / Life
// Duration pairs (type 1 seconds, 2 kilobytes).
Bytes respLifetime(uint32_t doi, uint8_t protocol, uint32_t spiWire, std::vector<std::pair<uint16_t, uint32_t>> life) {
    Bytes b(8);
    ikePut32(b.data(), doi);
    b[4] = protocol;
    b[5] = 4;
    ikePut16(b.data() + 6, 24576);
    const uint8_t* s = reinterpret_cast<const uint8_t*>(&spiWire);
    b.insert(b.end(), s, s + 4);
    for (const auto& l : life) {
        const uint8_t attr[] = {0x80, 1, (uint8_t)(l.first >> 8), (uint8_t)l.first, 0, 2, 0, 4};
        b.insert(b.end(), attr, attr + sizeof attr);
        uint8_t v[4];
        ikePut32(v, l.second);
        b.insert(b.end(), v, v + 4);
    }
    return b;
}

struct Msg2 : Message {
    Msg2(const Ike1Sa* sa, const Bytes& body) : Message(make(sa, body)) {
        (void)checkHeader();  // the case reads the recorded outcome itself
        setState(IKE1_MSG_AUTHENTICATED);
    }
    static Bytes make(const Ike1Sa* sa, const Bytes& body) {
        Bytes d = Builder(0x10, 32, 0, 0x01020304).payload(11, body).done();
        memcpy(&d[0], &sa->mySpi, 8);
        memset(&d[8], 0x5A, 8);
        return d;
    }
    IkePayload ntf() const { return IkePayload(bytes() + 28); }
};

// Our initiator proposed 3600 s for ESP: a shorter announced lifetime is
// taken, a longer or zero one refused with event 72; a notify with the SPI
// of another slot is ignored (event 71); DOI 2 is DOI-NOT-SUPPORTED.
TEST_F(Lifetime1, InitiatorTakesOnlyShorterLifetimes) {
    const IkeScript* row = nullptr;
    for (const IkeScript* r = Ike1ExchangeQM::xchgScript; !r->isEnd(); ++r)
        if (r->pld == 11 && r->param == 0x6000) row = r;
    ASSERT_NE(nullptr, row);
    struct Case {
        const char* name;
        uint32_t doi;
        uint8_t protocol;
        uint32_t spi;  // host order
        std::vector<std::pair<uint16_t, uint32_t>> life;
        uint32_t seconds;  // ESP's afterwards
        const char* logged;
        uint32_t reason;
    } cases[] = {
        {"1800 s taken", 1, 3, 0x33333333, {{1, 1800}}, 1800, nullptr, 0},
        {"by the peer's SPI too", 1, 3, 0x22222222, {{1, 1800}}, 1800, nullptr, 0},
        {"7200 s refused",
         1,
         3,
         0x33333333,
         {{1, 7200}},
         3600,
         "Attribute LifeDuration/Sec ignored: Life Time extending not permitted",
         0},
        {"0 s refused", 1, 3, 0x33333333, {{1, 0}}, 3600, "Life Time extending not permitted", 0},
        {"kilobytes only: seconds kept", 1, 3, 0x33333333, {{2, 5000}}, 3600, nullptr, 0},
        {"the AH slot's SPI",
         1,
         3,
         0x11111111,
         {{1, 1800}},
         3600,
         "RESPONDER-LIFETIME Payload ignored: invalid SPI",
         0},
        {"DOI 2", 2, 3, 0x33333333, {{1, 1800}}, 3600, nullptr, 140},
    };
    IkeRequestCreateIPsecSa request;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs(3);
        Ike1ExchangeQM* x = quickMode(sa, true, request);
        IkeIPsecSa::Slot& esp = x->ipsec.slots[IKE_PROTO_ESP];
        esp.spi[0] = htonl(0x22222222), esp.spi[1] = htonl(0x33333333);
        esp.words[6] = 3600;
        x->ipsec.slots[IKE_PROTO_AH].spi[1] = htonl(0x11111111);
        Msg2 m(sa, respLifetime(c.doi, c.protocol, htonl(c.spi), c.life));
        EXPECT_TRUE(row->proc(x, &m, m.ntf(), row->param));
        EXPECT_EQ(c.seconds, esp.words[6]);
        EXPECT_EQ(c.reason, m.errorReason());
        std::string all;
        for (const std::string& l : logs.lines()) all += l + "\n";
        if (c.logged != nullptr) {
            EXPECT_NE(std::string::npos, all.find(c.logged)) << all;
        } else {
            EXPECT_EQ(std::string::npos, all.find("ignored")) << all;
        }
        if (std::string(c.name) == "kilobytes only: seconds kept") {
            EXPECT_EQ(5000u, esp.words[7]);
        }
        delete x;
    }
}

struct Lifetime1Charon : QuickMode1Charon {};

// charon proposes its child with a lifetime of its own to our responder
// whose policy allows 3600 s: a longer proposal gets RESPONDER-LIFETIME
// 3600 s for its ESP SPI in message 2 (which charon ignores) and our
// bundle lasts 3600 s; a shorter one gets no notify and keeps its own.
TEST_F(Lifetime1Charon, ResponderLifetime) {
    KT_REQUIRE_PROGRAM("tshark");
    struct Case {
        const char* name;
        const char* charonLife;  // the child's life_time and rekey_time
        uint32_t bundle;         // our bundle's hard seconds
        bool notify;
    } cases[] = {
        {"charon 28800 s", " life_time = 28800s\n rekey_time = 25000s\n", 3600, true},
        {"charon 1800 s", " life_time = 1800s\n rekey_time = 1500s\n", 1800, false},
    };
    qmPolicy.respLifeSeconds = 3600;
    charon.espProposals = "aes128-sha256";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs(3);
        charon.childExtra = std::string(" policies = no\n") + c.charonLife;
        ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret, charon.port()));
        run(false);
        ASSERT_NE(nullptr, ours);
        ASSERT_EQ(0xF7, ours->getState());
        const auto ref = reference("sha256", 16, 16);
        static_cast<Ike1Sa*>(ours)->keys.childFlagMask = 0x7FFFFFFF;
        runQuickMode();
        ASSERT_EQ(1u, ike1Host().bundles.size()) << quickModeLines(logs);
        const IkeIPsecSa::Slot& esp = ike1Host().bundles[0].sa.slots[IKE_PROTO_ESP];
        EXPECT_EQ(c.bundle, esp.hard.seconds);
        EXPECT_EQ(c.bundle, esp.soft.seconds) << "a responder's soft lifetime is its hard one";
        EXPECT_TRUE(kt::eventually([&] { return charon.sas().find("INSTALLED") != std::string::npos; }))
            << "charon takes the child";

        ASSERT_EQ(3u, qm.size());
        std::vector<Bytes> all = wire;
        all.insert(all.end(), qm.begin(), qm.end());
        const std::string pcap = charon.dir + "/lt.pcap";
        writePcap(pcap, all, {false, true, false, true, false, true, true, false, true});
        const std::string uat = "uat:ikev1_decryption_table:" + toHex(wire[0].data(), 8) + "," +
                                (ref.count("key") ? ref.at("key") : std::string());
        const auto rows = tsharkColumns(
            {"tshark", "-r", pcap, "-o", uat, "-T", "fields", "-E", "separator=/t"},
            {"isakmp.notify.msgtype", "isakmp.notify.protoid", "isakmp.spi", "isakmp.ipsec.attr.life_duration",
             "isakmp.notify.data", "_ws.malformed", "_ws.expert.severity"});
        ASSERT_EQ(9u, rows.size());
        const std::vector<std::string>& m2 = rows[7];
        EXPECT_EQ(c.notify, m2[0].find("24576") != std::string::npos) << m2[0];
        if (c.notify) {
            char in[9];
            snprintf(in, sizeof in, "%08x", ntohl(esp.spi[1]));
            EXPECT_NE(std::string::npos, m2[2].find(in)) << "under our inbound SPI: " << m2[2];
            EXPECT_NE(std::string::npos, m2[3].find("28800")) << "charon's proposal echoed: " << m2[3];
            // Life Type seconds, Life Duration 3600 in four bytes.
            // (the data of the notifies in order: INITIAL-CONTACT, if any, has none)
            EXPECT_EQ(0u, m2[4].find("800100010002000400000e10")) << m2[4];
        }
        EXPECT_EQ("", m2[5]) << "malformed";
        EXPECT_EQ(std::string::npos, m2[6].find("8388608")) << "error-level item";
        charon.swanctl("--terminate --ike t --timeout 5");
        dropEnds();
        qm.clear();
        ike1Host().bundles.clear();
    }
}

// Our initiator's own lifetimes against charon: none proposed gives
// 28800 s with a soft lifetime a minute earlier; 100 s gives 51 s.
TEST_F(Lifetime1Charon, InitiatorLifetimes) {
    struct Case {
        uint32_t proposed, hard, soft;
    } cases[] = {{0, 28800, 28740}, {100, 100, 51}};
    charon.espProposals = "aes128-sha256";
    charon.childExtra = " policies = no\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proposed);
        LogCapture logs(3);
        qmPolicy.espSeconds = c.proposed;
        ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret, 0));
        run(true);
        ASSERT_NE(nullptr, ours);
        ASSERT_EQ(0xF7, ours->getState());
        static_cast<Ike1Sa*>(ours)->keys.childFlagMask = 0x7FFFFFFF;
        requestBundle();
        runQuickMode();
        ASSERT_EQ(1u, ike1Host().bundles.size()) << quickModeLines(logs);
        const IkeIPsecSa::Slot& esp = ike1Host().bundles[0].sa.slots[IKE_PROTO_ESP];
        EXPECT_EQ(c.hard, esp.hard.seconds);
        EXPECT_EQ(c.soft, esp.soft.seconds);
        EXPECT_TRUE(kt::eventually([&] { return charon.sas().find("INSTALLED") != std::string::npos; }));
        charon.swanctl("--terminate --ike t --timeout 5");
        dropEnds();
        qm.clear();
        ike1Host().bundles.clear();
    }
}

}  // namespace
