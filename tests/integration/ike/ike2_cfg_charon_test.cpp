// Configuration payloads against charon: our responder answers charon's
// request for a virtual address (`vips = 0.0.0.0`) from the address
// server's pool and the lease goes with the IKE SA; a peer that must be
// configured and asks for nothing gets FAILED_CP_REQUIRED with its IKE SA up.
#include <thread>

#include "ike2/ike2_cfg_eap.h"
#include "ike2_peer_seal.h"

namespace {

struct Ike2Cfg : Ike2Charon {
    void SetUp() override {
        charonSettings = "  install_virtual_ip = no\n";
        Ike2Charon::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        khost::pool().serve(true);
    }
    // charon asking for a virtual address makes its IKE SA and child SA
    // with our responder (the address server answering later, from another
    // thread, when `late`): the SA (reference taken), null when none.
    IkeSa* establishWithAddress(bool late = false, const std::string& name = "t") {
        IkeQuery* pending = nullptr;
        uint64_t peer = 0;  // read while the query is the exchange's: the waiting one tells nothing
        if (late)
            khost::pool().answer = [&](IkeQueryGetIkeCfgParams& q) {
                peer = q.getPeerIdRef();
                pending = q.async();
            };
        connectionExtra = " vips = 0.0.0.0\n";
        initiate("aes128-sha256-modp2048", "test psk", "aes128-sha256", name);
        IkeSa* sa = answerInitAndAuth();
        khost::pool().answer = nullptr;
        EXPECT_NE(nullptr, sa);
        if (sa == nullptr) return nullptr;
        if (late) {
            EXPECT_NE(nullptr, pending) << "the address query waits";
            if (pending == nullptr) return sa;
            EXPECT_EQ(1u, host().sent.size()) << "no IKE_AUTH answer before the address";
            std::thread([pending, peer] {
                uint8_t value[4];
                ikePut32(value, khost::pool().provide(peer));
                pending->addParam(IKE_QP_CFG_ATTRIBUTES, 1, value, 4);
                pending->done(0, 0);
            }).join();
        }
        EXPECT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
        expectEstablished(sa);
        return sa;
    }
};

// The payload types inside our message's Encrypted payload, by tshark.
std::string innerPayloads(Ike2Charon& t, IkeSa* sa, const Bytes& message) {
    std::vector<std::vector<std::string>> rows;
    if (!t.tsharkReads(sa, {message}, rows) || rows.size() != 1 || rows[0].size() < 2) return "";
    return "," + rows[0][1] + ",";
}

}  // namespace

// charon asks for an address: it gets the pool's first, which it lists as
// its virtual IP, whether the address server answers at once or later; the
// child SA is established as ever and the lease is given back when the IKE
// SA goes.
TEST_F(Ike2Cfg, ResponderLeasesAnAddressToCharon) {
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "answered later" : "answered at once");
        host().sent.clear();
        const std::string name = late ? "late" : "t";
        IkeSa* sa = establishWithAddress(late, name);
        ASSERT_NE(nullptr, sa);
        EXPECT_TRUE(kt::eventually([&] { return listSas().find("[10.77.0.1]") != std::string::npos; })) << listSas();
        EXPECT_EQ(1u, khost::pool().leased());
        const std::string inner = innerPayloads(*this, sa, host().sent[1].bytes);
        if (!inner.empty()) {
            EXPECT_NE(std::string::npos, inner.find(",47,")) << "a CP in our answer: " << inner;
        }
        const uint64_t ref = sa->mySpi;
        sa->destroy(ikeReason(IKE_DEL_CLEARING));
        ikeSaList.releaseSa(sa);
        EXPECT_EQ(nullptr, ikeSaList.getSa(ref)) << "the SA is gone";
        EXPECT_EQ(0u, khost::pool().leased()) << "the lease went with the SA";
        // charon forgets it too (its Delete taken off our socket), or the
        // next case's charon would hold the address still.
        ASSERT_EQ(0, charon.swanctl("--terminate --ike " + name + " --force"));
        const Bytes gone = receiveNatt();
        EXPECT_EQ(37, gone.size() >= 32 ? gone[4 + 18] : 0) << "charon's Delete";
    }
}

// charon asks for nothing although the address server would configure it:
// our answer refuses the child SA with FAILED_CP_REQUIRED and carries no
// CP, SA or TS; both sides hold the IKE SA without a child SA.
TEST_F(Ike2Cfg, ResponderRefusesAnUnconfiguredPeersChild) {
    initiate("aes128-sha256-modp2048");
    IkeSa* sa = answerInitAndAuth();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
    expectChildRefused("FAILED_CP_REQUIRED");
    EXPECT_EQ(IKE_STATE_CONFIGURED, sa->getState()) << "established without child SA";
    for (const khost::Bundle& b : khost::sadb().bundles()) EXPECT_NE(sa->mySpi, b.ref) << "no child SA";
    const std::string inner = innerPayloads(*this, sa, host().sent[1].bytes);
    if (!inner.empty()) {
        for (const char* t : {",47,", ",33,", ",44,", ",45,"})
            EXPECT_EQ(std::string::npos, inner.find(t)) << t << inner;
    }
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
    EXPECT_EQ(0u, khost::pool().leased());
}

namespace {

// A CFG_REQUEST payload's body asking for those attribute types.
Bytes cfgRequest(const std::vector<uint16_t>& types) {
    Bytes p = {IKE2_CFG_REQUEST, 0, 0, 0};
    for (uint16_t t : types) p.insert(p.end(), {(uint8_t)(t >> 8), (uint8_t)t, 0, 0});
    return p;
}

}  // namespace

// On the SA charon made with us, CFG_REQUESTs in INFORMATIONAL requests
// crafted with charon's keys: one naming App.Version is answered without
// a CP, one without it with a CFG_REPLY; both answers are proper replies
// that tshark reads with our keys.
TEST_F(Ike2Cfg, InformationalRequestNamingTheVersionGetsNoCp) {
    IkeSa* sa = establishWithAddress();
    ASSERT_NE(nullptr, sa);
    const Bytes ours = host().sent.back().bytes;
    struct Case {
        std::vector<uint16_t> types;
        bool cp;
    } cases[] = {{{1, 7}, false}, {{1}, true}};
    uint32_t mid = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cp ? "without App.Version" : "with App.Version");
        const size_t before = host().sent.size();
        takeAtNatt(sa, sealAsPeer(sa, &ours[4], mid, IKE2_PLD_CP, chain({{IKE2_PLD_CP, cfgRequest(c.types)}})));
        ASSERT_EQ(before + 1, host().sent.size()) << "an answer";
        const Bytes reply = host().sent.back().bytes;
        EXPECT_EQ(37, reply[4 + 18]);
        EXPECT_EQ(0x20, reply[4 + 19]) << "a response";
        EXPECT_EQ(mid, ikeGet32(&reply[4 + 20]));
        std::vector<std::vector<std::string>> rows;
        if (tsharkReads(sa, {reply}, rows, {"isakmp.exchangetype", "isakmp.typepayload", "isakmp.cfg.type"})) {
            ASSERT_EQ(1u, rows.size());
            const std::string inner = "," + rows[0][1] + ",";
            EXPECT_EQ(c.cp, inner.find(",47,") != std::string::npos) << inner;
            if (c.cp) {
                EXPECT_EQ("2", rows[0][2]) << "CFG_REPLY";
            }
        }
        ++mid;
    }
    EXPECT_FALSE(sa->dead());
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

namespace {

// The body of a traffic selector payload with one IPv4 range.
Bytes selector(uint32_t first, uint32_t last) {
    Bytes b = {1, 0, 0, 0, 7, 0, 0, 16, 0, 0, 0xFF, 0xFF};
    for (uint32_t a : {first, last})
        for (int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)(a >> s));
    return b;
}

// charon's side of a further child SA: an ESP proposal (AES-CBC-128,
// HMAC-SHA2-256-128, no ESN) with that SPI, a nonce and its selectors,
// and the CP when given.
std::vector<std::pair<uint8_t, Bytes>> newChild(uint32_t spi, const Bytes* cp) {
    const Bytes transforms = {3, 0, 0, 12, 1, 0, 0, 12, 0x80, 0x0E, 0, 128,  // ENCR AES-CBC, 128-bit key
                              3, 0, 0, 8,  3, 0, 0, 12,                      // INTEG HMAC-SHA2-256-128
                              0, 0, 0, 8,  5, 0, 0, 0};                      // no ESN
    Bytes proposal = {0, 0, 0, 0, 1, 3, 4, 3};
    for (int s = 24; s >= 0; s -= 8) proposal.push_back((uint8_t)(spi >> s));
    proposal.insert(proposal.end(), transforms.begin(), transforms.end());
    proposal[3] = (uint8_t)proposal.size();
    std::vector<std::pair<uint8_t, Bytes>> p = {{IKE2_PLD_SA, proposal},
                                                {IKE2_PLD_NONCE, Bytes(32, 0x5A)},
                                                {IKE2_PLD_TSI, selector(0x0A5B0001, 0x0A5B0001)},
                                                {IKE2_PLD_TSR, selector(0x0A5C0000, 0x0A5C00FF)}};
    if (cp != nullptr) p.push_back({IKE2_PLD_CP, *cp});
    return p;
}

}  // namespace

// CREATE_CHILD_SA requests for a further child SA crafted with charon's keys
// on the SA it made with us: a CP in them is answered with a CFG_REPLY
// (with the peer's lease, or empty when the server configures nobody) and
// the child SA is made; a peer that must be configured and was not, asking
// for nothing, is refused with FAILED_CP_REQUIRED.
TEST_F(Ike2Cfg, CreateChildSaCarriesTheConfiguration) {
    struct Case {
        const char* name;
        bool vips, serving, withCp;
        const char* cfgType;  // of our answer's CP ("" none)
        bool child;           // the answer carries the child SA
    } cases[] = {
        {"configured peer asks again", true, true, true, "2", true},
        {"server configures nobody", false, false, true, "2", true},
        {"unconfigured peer asks nothing", false, true, false, "", false},
    };
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().sent.clear();
        khost::pool().serve(true);
        connectionExtra = c.vips ? " vips = 0.0.0.0\n" : "";
        initiate("aes128-sha256-modp2048", "test psk", "aes128-sha256", "k" + std::to_string(++n));
        IkeSa* sa = answerInitAndAuth();
        ASSERT_NE(nullptr, sa);
        ASSERT_EQ(2u, host().sent.size());
        const Bytes ours = host().sent.back().bytes;
        khost::pool().serve(c.serving);
        auto bundlesOf = [&] {
            unsigned count = 0;
            for (const khost::Bundle& b : khost::sadb().bundles()) count += b.ref == sa->mySpi;
            return count;
        };
        const unsigned before = bundlesOf();
        const Bytes cp = cfgRequest({1});
        const auto inner = newChild(0xC0DE0000u + n, c.withCp ? &cp : nullptr);
        takeAtNatt(sa, sealAsPeer(sa, &ours[4], 2, inner[0].first, chain(inner), 36));
        ASSERT_EQ(3u, host().sent.size()) << "an answer";
        const Bytes reply = host().sent.back().bytes;
        EXPECT_EQ(36, reply[4 + 18]);
        EXPECT_EQ(0x20, reply[4 + 19]) << "a response";
        std::vector<std::vector<std::string>> rows;
        if (tsharkReads(sa, {reply}, rows, {"isakmp.typepayload", "isakmp.cfg.type", "isakmp.notify.msgtype"})) {
            ASSERT_EQ(1u, rows.size());
            const std::string payloadTypes = "," + rows[0][0] + ",";
            EXPECT_EQ(c.cfgType, rows[0][1]) << payloadTypes;
            EXPECT_EQ(c.child, payloadTypes.find(",33,") != std::string::npos) << payloadTypes;
            if (!c.child) {
                EXPECT_EQ("37", rows[0][2]) << "FAILED_CP_REQUIRED";
            }
        }
        EXPECT_EQ(before + (c.child ? 1u : 0u), bundlesOf()) << "the child SA charon asked for";
        EXPECT_FALSE(sa->dead());
        khost::pool().serve(true);
        sa->destroy(ikeReason(IKE_DEL_CLEARING));
        ikeSaList.releaseSa(sa);
        // charon (which never saw our answer) forgets its half-made SA, or the
        // next case's equal connection would be served by it.
        ASSERT_EQ(0, charon.swanctl("--terminate --ike k" + std::to_string(n) + " --force"));
    }
}

// Our initiator asks for its configuration (the lookup says so): IKE_AUTH
// carries a CFG_REQUEST without attributes of its own (the responder's
// server decides). charon without a pool ignores it: the IKE SA and child
// SA are established. charon with a pool wants an address asked for and
// answers FAILED_CP_REQUIRED without a child SA: our IKE SA is established
// without one (before, the missing SA payload failed the whole exchange).
TEST_F(Ike2Cfg, InitiatorSendsItsConfigurationRequest) {
    struct Case {
        bool pool;
    } cases[] = {{false}, {true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pool ? "charon with a pool" : "charon without a pool");
        host().sent.clear();
        const size_t reservedBefore = khost::sadb().reservedCount();
        host().requestCfg = true;
        startInitiator("aes128-sha256-modp2048", std::string(kPskSides) + (c.pool ? " pools = p\n" : ""),
                       std::string(kPskSecret) + (c.pool ? " }\npools { p { addrs = 10.88.0.0/28 }" : ""));
        IkeSa* sa = relayInit();  // IKE_AUTH is made here, and asks
        host().requestCfg = false;
        ASSERT_NE(nullptr, sa);
        ASSERT_EQ(2u, host().sent.size());
        std::vector<std::vector<std::string>> rows;
        if (tsharkReads(sa, {host().sent[1].bytes}, rows, {"isakmp.typepayload", "isakmp.cfg.type"})) {
            ASSERT_EQ(1u, rows.size());
            EXPECT_NE(std::string::npos, ("," + rows[0][0] + ",").find(",47,")) << rows[0][0];
            EXPECT_EQ("1", rows[0][1]) << "CFG_REQUEST";
        }
        if (!c.pool) {
            completeAuth(sa);
        } else {
            relayAuth(sa);
            EXPECT_NE(std::string::npos, kt::readFile(logDir + "/charon.log").find("N(FAIL_CP_REQ)"));
            EXPECT_EQ(IKE_STATE_ESTABLISHED, sa->getState()) << "established without child SA";
            for (const khost::Bundle& b : khost::sadb().bundles()) EXPECT_NE(sa->mySpi, b.ref) << "no child SA";
            EXPECT_TRUE(kt::eventually([&] { return listSas().find("ESTABLISHED") != std::string::npos; }))
                << listSas();
        }
        EXPECT_NE(std::string::npos, kt::readFile(logDir + "/charon.log").find(" CP SA TSi TSr")) << "an empty request";
        sa->destroy(ikeReason(IKE_DEL_CLEARING));
        ikeSaList.releaseSa(sa);
        // The refused child's SPI went back (and what the SA still asked for
        // went with it).
        EXPECT_EQ(reservedBefore, khost::sadb().reservedCount()) << "reserved SPIs left";
        ASSERT_EQ(0, charon.swanctl("--terminate --ike r --force"));
        receiveNatt();  // charon's Delete of its established SA, which we need not see
    }
}

// On the established SA our initiator asks for its configuration in an
// INFORMATIONAL exchange: the request carries a CFG_REQUEST, charon (which
// configures peers in IKE_AUTH only) answers without a CP, and the exchange
// ends without harm to the IKE SA and its child SA.
TEST_F(Ike2Cfg, InitiatorAsksInAnInformational) {
    startInitiator("aes128-sha256-modp2048");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    completeAuth(sa);
    ASSERT_EQ(0xFA, sa->getState());
    const size_t before = host().sent.size();
    IkeRequestIkeCfg ask(0);
    sa->processEventNR(&ask, false);
    ASSERT_EQ(before + 1, host().sent.size()) << "our request";
    const Bytes request = host().sent.back().bytes;
    EXPECT_EQ(37, request[4 + 18]);
    std::vector<std::vector<std::string>> rows;
    if (tsharkReads(sa, {request}, rows, {"isakmp.typepayload", "isakmp.cfg.type"})) {
        ASSERT_EQ(1u, rows.size());
        EXPECT_EQ("46,47", rows[0][0]);
        EXPECT_EQ("1", rows[0][1]) << "CFG_REQUEST";
    }
    sendToCharon(request);
    const Bytes answer = receiveNatt();
    ASSERT_GE(answer.size(), 32u) << kt::readFile(logDir + "/charon.log");
    EXPECT_EQ(37, answer[4 + 18]);
    takeAtNatt(sa, answer);
    const std::string log = kt::readFile(logDir + "/charon.log");
    EXPECT_NE(std::string::npos, log.find("parsed INFORMATIONAL request 2 [ CP ]")) << log;
    EXPECT_NE(std::string::npos, log.find("generating INFORMATIONAL response 2 [ ]")) << log;
    EXPECT_EQ(IKE_STATE_WITH_IPSEC, sa->getState()) << "the IKE SA stays";
    EXPECT_EQ(before + 1, host().sent.size()) << "nothing more";
    EXPECT_TRUE(kt::eventually([&] { return listSas().find("INSTALLED") != std::string::npos; })) << listSas();
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}
