// The Delete payload and the deletions the informational exchange carries.
// On our own: the structure check, the refusals of the rows (a notify and a
// delete in one message), what a received Delete deletes (outbound SAs of
// that peer, their inbound partners taken up, IPComp's 16-bit CPIs, zero
// SPIs, another IKE SA only of the same peer and identity, nothing in an
// unauthenticated message). Against charon (kernel-libipsec) after Main
// Mode and Quick Mode: charon's child and IKE SA deletes reach our SA
// database and IKE SA, and our delete removes charon's child.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include "ike/ike1_informational.h"
#include "ike/ike1_ke_hash.h"
#include "ike/ike1_sa.h"
#include "ike/ike_version.h"
#include "kt/wait.h"
#include "quick_mode1_fixture.h"
#include "sa_fixture.h"

using namespace ikt;

namespace {

constexpr uint64_t kCkyI = 0x1122334455667788ull;

// A Delete body: DOI, protocol id, SPI size, count and the SPIs as given.
Bytes delBody(uint32_t doi, uint8_t protocol, uint8_t spiSize, uint16_t count, const Bytes& spis) {
    Bytes b(8);
    ikePut32(b.data(), doi);
    b[4] = protocol;
    b[5] = spiSize;
    ikePut16(b.data() + 6, count);
    b.insert(b.end(), spis.begin(), spis.end());
    return b;
}

struct Delete1 : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        ike1Host().reset();
        ikeLogger->level = 3;
        sa = established(0x0A000002, "peer.test");
    }
    void TearDown() override {
        ikeSaList.releaseSa(sa);
        SaCore::TearDown();
    }
    // An established responder SA towards that peer with that identity.
    Ike1Sa* established(uint32_t peer, const char* identity) {
        auto* s = static_cast<Ike1Sa*>(
            createSA1(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(0x0A000001, 500), IkeIpPort(peer, 500)));
        EXPECT_EQ(ikeSaList.addSa(s, nullptr, nullptr), s);
        setState(s, IKE_STATE_WITH_IPSEC);
        s->peerIdent.set(IKE_ID_FQDN, identity, (uint16_t)strlen(identity));
        s->logger.level = 2;
        return s;
    }
    // A bundle of ours with the SA: outbound and inbound SPI per protocol,
    // as they go on the wire.
    void bundle(IkeProtocolNumber protocol, uint32_t out, uint32_t in) {
        Ike1Host::Bundle b{};
        b.ref = sa->mySpi;
        b.sa.slots[protocol].spi[0] = htonl(out);
        b.sa.slots[protocol].spi[1] = htonl(in);
        ike1Host().bundles.push_back(b);
    }
    Ike1Sa* sa = nullptr;
};

struct Ix : Ike1ExchangeIX {
    explicit Ix(IkeSa* sa) : Ike1ExchangeIX(nullptr, sa) {}
};

// An informational message of the SA's cookies with the payloads.
struct Rcvd : Message {
    Rcvd(const Ike1Sa* sa, const std::vector<std::pair<uint8_t, Bytes>>& payloads, bool authentic)
        : Message(make(sa, payloads)) {
        (void)checkHeader();  // the case reads the recorded outcome itself
        if (authentic) setState(IKE1_MSG_AUTHENTICATED);
    }
    static Bytes make(const Ike1Sa* sa, const std::vector<std::pair<uint8_t, Bytes>>& payloads) {
        Builder b(0x10, 5, 0, 0x01020304);
        for (const auto& p : payloads) b.payload(p.first, p.second);
        Bytes d = b.done();
        memcpy(&d[0], &kCkyI, 8);
        memcpy(&d[8], &sa->mySpi, 8);
        return d;
    }
    // The n-th payload.
    IkePayload pld(unsigned n) const {
        const uint8_t* p = bytes() + 28;
        for (unsigned i = 0; i < n; ++i) p += ikeGet16(p + 2);
        return IkePayload(p);
    }
    Bytes cookies() const { return Bytes(bytes(), bytes() + 16); }
};

Bytes spis32(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values) {
        uint8_t s[4];
        ikePut32(s, v);
        b.insert(b.end(), s, s + 4);
    }
    return b;
}

// The structure check: length, SPI size and count agree; DOI 0 or 1, else
// DOI-NOT-SUPPORTED (140/2) with the DOI.
TEST_F(Delete1, StructureCheck) {
    struct Case {
        const char* name;
        Bytes body;
        bool ok;
        uint32_t reason;
    } cases[] = {
        {"ESP, two SPIs", delBody(1, 3, 4, 2, spis32({1, 2})), true, 0},
        {"ISAKMP, DOI 0", delBody(0, 1, 16, 1, Bytes(16, 7)), true, 0},
        {"zero SPIs", delBody(1, 3, 4, 0, {}), true, 0},
        {"count past the payload", delBody(1, 3, 4, 2, spis32({1})), false, 0},
        {"bytes past the count", delBody(1, 3, 4, 1, spis32({1, 2})), false, 0},
        {"SPI size 17", delBody(1, 3, 17, 1, Bytes(17, 1)), false, 0},
        {"DOI 2", delBody(2, 3, 4, 1, spis32({1})), false, 140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rcvd m(sa, {{12, c.body}}, true);
        EXPECT_EQ(c.ok, checkPldDEL1(&m, m.pld(0)));
        EXPECT_EQ(c.reason, m.errorReason());
        if (c.reason != 0) {
            EXPECT_EQ(2u, m.errorNotify());
        }
    }
    // The dump: protocol, count, the SPIs (a 16-byte SPI in two halves).
    const Bytes cookies = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Rcvd m(sa, {{12, delBody(1, 3, 4, 2, spis32({0xAABBCCDD, 0x01020304}))}, {12, delBody(0, 1, 16, 1, cookies)}},
           true);
    IkeLogBuffer out(3);
    printPldDEL1(m.pld(0), out, 0, sa);
    EXPECT_EQ("(ESP:#2){AABBCCDD, 01020304}", out.text());
    out.clear();
    printPldDEL1(m.pld(1), out, 0, sa);
    EXPECT_EQ("(ISAKMP:#1){0102030405060708.090A0B0C0D0E0F10}", out.text());
}

// What one received Delete payload deletes: the named outbound SAs alone
// (reason 8, towards the peer's address without port), their inbound
// partners taken up for the end of the message; nothing unauthenticated,
// nothing for zero SPIs, nothing for an IPsec protocol under DOI 0.
TEST_F(Delete1, ReceivedDeletesOfIPsecSas) {
    struct Out {
        IkeProtocolNumber protocol;
        uint32_t spi;  // host order
    };
    struct Case {
        const char* name;
        Bytes body;
        bool authentic;
        std::vector<Out> deleted;   // outbound SAs deleted, in order
        std::vector<Out> partners;  // inbound SPIs taken up
        uint32_t reason;            // message error
        const char* log;
    } cases[] = {
        {"ESP, two SPIs, one with a partner",
         delBody(1, 3, 4, 2, spis32({0xE0000001, 0xE0000009})),
         true,
         {{IKE_PROTO_ESP, 0xE0000001}, {IKE_PROTO_ESP, 0xE0000009}},
         {{IKE_PROTO_ESP, 0x1E000001}},
         0,
         "SA(s) deleted: \\\n\tESP with SPI (out):\tE0000001, E0000009"},
        {"AH",
         delBody(1, 2, 4, 1, spis32({0xA0000001})),
         true,
         {{IKE_PROTO_AH, 0xA0000001}},
         {{IKE_PROTO_AH, 0x1A000001}},
         0,
         "SA(s) deleted: \\\n\tAH with SPI (out):\tA0000001"},
        {"IPComp with 16-bit CPIs",
         delBody(1, 4, 2, 2, {0xC1, 0x01, 0xC1, 0x02}),
         true,
         {{IKE_PROTO_IPCOMP, 0xC1010000}, {IKE_PROTO_IPCOMP, 0xC1020000}},
         {{IKE_PROTO_IPCOMP, 0x1C010000}},
         0,
         "SA(s) deleted: \\\n\tIPcomp with SPI (out):\tC101, C102"},
        {"IPComp with a CPI in four bytes",
         delBody(1, 4, 4, 1, {0, 0, 0xC1, 0x01}),
         true,
         {{IKE_PROTO_IPCOMP, 0xC1010000}},
         {{IKE_PROTO_IPCOMP, 0x1C010000}},
         0,
         "SA(s) deleted: \\\n\tIPcomp with SPI (out):\tC101"},
        {"zero SPIs", delBody(1, 3, 4, 0, {}), true, {}, {}, 0, "SA(s) deleted: \\\n\tESP with SPI (out):\t"},
        {"unauthenticated", delBody(1, 3, 4, 1, spis32({0xE0000001})), false, {}, {}, 0, ""},
        {"ESP under DOI 0", delBody(0, 3, 4, 1, spis32({0xE0000001})), true, {}, {}, 140, "SA(s) deleted: \\\n\t"},
        {"protocol 7", delBody(1, 7, 4, 1, spis32({0xE0000001})), true, {}, {}, 137, ""},
    };
    bundle(IKE_PROTO_ESP, 0xE0000001, 0x1E000001);
    bundle(IKE_PROTO_AH, 0xA0000001, 0x1A000001);
    bundle(IKE_PROTO_IPCOMP, 0xC1010000, 0x1C010000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ike1Host().deletedOut.clear();
        Ix x(sa);
        x.resultLog.setLevel(3);
        Rcvd m(sa, {{12, c.body}}, c.authentic);
        EXPECT_TRUE(processPldDEL1(&x, &m, m.pld(0), x.deletes, x.deleteSelf));
        EXPECT_EQ(c.reason, m.errorReason());
        ASSERT_EQ(c.deleted.size(), ike1Host().deletedOut.size());
        for (size_t i = 0; i < c.deleted.size(); ++i) {
            const Ike1Host::DeletedOut& d = ike1Host().deletedOut[i];
            EXPECT_EQ(sa->mySpi, d.ref);
            EXPECT_EQ(0x0A000002u, d.peer.address);
            EXPECT_EQ(0, d.peer.port) << "not NAT-traversed";
            EXPECT_EQ(c.deleted[i].protocol, d.protocol);
            EXPECT_EQ(htonl(c.deleted[i].spi), d.spi);
            EXPECT_FALSE(d.pair) << "the outbound SA alone";
            EXPECT_EQ(8u, d.reason);
        }
        unsigned partners = 0;
        for (unsigned p = 0; p < 3; ++p) partners += x.deletes.count(p);
        ASSERT_EQ(c.partners.size(), partners);
        for (const Out& o : c.partners) EXPECT_TRUE(x.deletes.contains(o.protocol, htonl(o.spi)));
        EXPECT_EQ(8u, x.deletes.reason);
        EXPECT_FALSE(x.deleteSelf);
        EXPECT_EQ(c.log, x.resultLog.text());
    }
}

// A message with a notify and a delete: the second kind is refused by its
// row, whichever comes first.
TEST_F(Delete1, NotifyAndDeleteInOneMessage) {
    const IkeScript* rows = Ike1ExchangeIX::xchgScript;
    ASSERT_EQ(11, rows[2].pld);
    ASSERT_EQ(12, rows[3].pld);
    const Bytes ntf = {0, 0, 0, 1, 3, 4, 0x60, 0x01, 0, 0, 0, 1};  // REPLAY-STATUS
    bundle(IKE_PROTO_ESP, 0xE0000001, 0x1E000001);
    {
        Ix x(sa);
        Rcvd m(sa, {{11, ntf}, {12, delBody(1, 3, 4, 1, spis32({0xE0000001}))}}, true);
        rows[2].proc(&x, &m, m.pld(0), rows[2].param);
        EXPECT_FALSE(rows[3].proc(&x, &m, m.pld(1), rows[3].param));
        EXPECT_TRUE(ike1Host().deletedOut.empty());
    }
    {
        Ix x(sa);
        Rcvd m(sa, {{12, delBody(1, 3, 4, 1, spis32({0xE0000001}))}, {11, ntf}}, true);
        EXPECT_TRUE(rows[3].proc(&x, &m, m.pld(0), rows[3].param));
        EXPECT_FALSE(rows[2].proc(&x, &m, m.pld(1), rows[2].param));
        EXPECT_EQ(1u, ike1Host().deletedOut.size());
    }
}

// ISAKMP deletes: the carrying SA's own cookies only set the flag (the SA
// goes at the end of the message); another SA of the same peer and
// identity is deleted; one of another identity, or of another address, is
// not; an unknown pair deletes nothing.
TEST_F(Delete1, ReceivedDeletesOfIkeSas) {
    Ike1Sa* sibling = established(0x0A000002, "peer.test");
    Ike1Sa* otherId = established(0x0A000002, "intruder.test");
    Ike1Sa* otherPeer = established(0x0A000003, "peer.test");
    auto pair = [](const Ike1Sa* s) {
        // Our SPI is the initiator's cookie or the responder's by our role.
        Bytes b(16);
        memcpy(&b[s->isResponder() ? 0 : 8], &kCkyI, 8);
        memcpy(&b[s->isResponder() ? 8 : 0], &s->mySpi, 8);
        return b;
    };
    Rcvd probe(sa, {}, true);
    Bytes all = probe.cookies();
    for (const Ike1Sa* s : {sibling, otherId, otherPeer}) {
        const Bytes p = pair(s);
        all.insert(all.end(), p.begin(), p.end());
    }
    const Bytes unknown(16, 0x5A);
    all.insert(all.end(), unknown.begin(), unknown.end());
    Ix x(sa);
    x.resultLog.setLevel(3);
    Rcvd m(sa, {{12, delBody(0, 1, 16, 5, all)}}, true);
    EXPECT_TRUE(processPldDEL1(&x, &m, m.pld(0), x.deletes, x.deleteSelf));
    EXPECT_TRUE(x.deleteSelf);
    EXPECT_FALSE(sa->dead()) << "deleted at the end of the message";
    EXPECT_TRUE(sibling->dead());
    EXPECT_FALSE(otherId->dead());
    EXPECT_FALSE(otherPeer->dead());
    const std::string log = x.resultLog.text();
    EXPECT_EQ(0u, log.find("SA(s) deleted: \\\n\tIKE: \tself, ")) << log;
    EXPECT_NE(std::string::npos, log.find("of another peer: ignored")) << log;
    for (Ike1Sa* s : {sibling, otherId, otherPeer}) ikeSaList.releaseSa(s);
}

// The Delete payloads of the sending side, on an SA not yet authenticated
// (so the message goes plain: no HASH, no encryption): our IPsec SAs of
// three protocols with their outbound partners ("-" for none), and the
// deletion an MRV peer gets instead of INVALID-SPI (an IPComp CPI in two
// bytes; none for ISAKMP, 82/403; a peer that is also one of ours gets
// the notify).
TEST_F(Delete1, FormedDeletes) {
    ike1Host().realInformational = true;
    setState(sa, IKE_STATE_AUTHENTICATING);
    bundle(IKE_PROTO_AH, 0xA0000001, 0x1A000001);
    bundle(IKE_PROTO_ESP, 0xE0000001, 0x1E000001);
    bundle(IKE_PROTO_IPCOMP, 0xC1010000, 0x1C010000);
    // The Delete payloads of the last datagram sent: (protocol, SPI bytes),
    // and whether it had anything else.
    struct Del {
        uint8_t protocol;
        Bytes spis;
    };
    auto sentDeletes = [](std::vector<Del>& out, std::vector<uint8_t>& others) {
        const Bytes& m = host().sent.back().bytes;
        EXPECT_EQ(0, m[19] & 1) << "plain";
        uint8_t t = m[16];
        for (size_t at = 28; t != 0 && at + 4 <= m.size();) {
            const uint16_t len = ikeGet16(&m[at + 2]);
            if (t == 12) {
                EXPECT_EQ(len, 12 + m[at + 9] * ikeGet16(&m[at + 10]));
                out.push_back({m[at + 8], Bytes(m.begin() + at + 12, m.begin() + at + len)});
            } else {
                others.push_back(t);
            }
            t = m[at];
            at += len;
        }
    };
    {
        LogCapture logs(3);
        IkeRequestDeleteIPsecSa del(IKE_DELSA_FORCED);
        del.addSpi(IKE_PROTO_ESP, htonl(0x1E000001));
        del.addSpi(IKE_PROTO_ESP, htonl(0x1E000002));
        del.addSpi(IKE_PROTO_AH, htonl(0x1A000001));
        del.addSpi(IKE_PROTO_IPCOMP, htonl(0x1C010000));
        host().inSaDefault = 2;
        sa->processEventNR(&del, false);
        ASSERT_FALSE(host().sent.empty()) << ::testing::PrintToString(logs.lines());
        std::vector<Del> d;
        std::vector<uint8_t> others;
        sentDeletes(d, others);
        EXPECT_TRUE(others.empty()) << "no HASH before authentication";
        ASSERT_EQ(3u, d.size());
        EXPECT_EQ(2, d[0].protocol);
        EXPECT_EQ(spis32({0x1A000001}), d[0].spis);
        EXPECT_EQ(3, d[1].protocol);
        EXPECT_EQ(spis32({0x1E000001, 0x1E000002}), d[1].spis);
        EXPECT_EQ(4, d[2].protocol);
        EXPECT_EQ((Bytes{0x1C, 0x01}), d[2].spis) << "a CPI in two bytes";
        ASSERT_EQ(4u, ike1Host().deletedIn.size());
        for (const auto& e : ike1Host().deletedIn) EXPECT_EQ(2u, std::get<2>(e)) << "the request's reason";
        EXPECT_TRUE(logs.has("1A000001/A0000001"));
        EXPECT_TRUE(logs.has("1E000001/E0000001, 1E000002/-")) << ::testing::PrintToString(logs.lines());
        EXPECT_TRUE(logs.has("1C01/C101"));
    }
    struct Case {
        const char* name;
        IkeProtocolNumber protocol;
        uint32_t spi;  // as held (network order)
        uint32_t vendors;
        Bytes deleted;  // the SPI bytes of the one Delete payload (empty: none)
        bool notify, sent;
    } cases[] = {
        {"ESP", IKE_PROTO_ESP, htonl(0x1E0000AA), IKE1_VB_MRV, spis32({0x1E0000AA}), false, true},
        {"IPComp", IKE_PROTO_IPCOMP, htonl(0x1C020000), IKE1_VB_MRV, {0x1C, 0x02}, false, true},
        {"ISAKMP", IKE_PROTO_IKE, 0, IKE1_VB_MRV, {}, false, false},
        {"one of ours", IKE_PROTO_ESP, htonl(0x1E0000AA), IKE1_VB_MRV | IKE1_VB_OWN, {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs(3);
        host().sent.clear();
        host().inSaDefault = 0;
        sa->peerVendors = c.vendors;
        IkeRequestNotifyPeer invalid(11, c.spi, c.protocol);
        sa->processEventNR(&invalid, false);
        ASSERT_EQ(c.sent, !host().sent.empty()) << ::testing::PrintToString(logs.lines());
        if (!c.sent) {
            EXPECT_TRUE(logs.has("403")) << ::testing::PrintToString(logs.lines());
            continue;
        }
        std::vector<Del> d;
        std::vector<uint8_t> others;
        sentDeletes(d, others);
        EXPECT_EQ(c.notify, others == std::vector<uint8_t>{11});
        ASSERT_EQ(c.deleted.empty() ? 0u : 1u, d.size());
        if (!d.empty()) {
            EXPECT_EQ(c.deleted, d[0].spis);
            EXPECT_TRUE(logs.has("Peer advised to delete non-existing IPsec SA"))
                << ::testing::PrintToString(logs.lines());
        }
    }
    sa->peerVendors = 0;
}

// Against charon, after Main Mode and a Quick Mode child our initiator
// made (ESP aes128-sha256, tunnel in UDP).
struct Informational1Charon : QuickMode1Charon {
    void SetUp() override {
        QuickMode1Charon::SetUp();
        pumpRounds = 20;
        ike1Host().realInformational = true;
        charon.childExtra = " policies = no\n";
        charon.espProposals = "aes128-sha256";
    }
    // Main Mode, then our child; false when either failed.
    bool establish(LogCapture& logs) {
        if (!charon.load("aes128-sha256-modp2048", kSecret, 0)) return false;
        run(true);
        if (ours == nullptr || ours->getState() != IKE_STATE_ESTABLISHED) return false;
        sent = host().sent.size();
        ref = reference("sha256", 16, 16);
        static_cast<Ike1Sa*>(ours)->keys.childFlagMask = 0x7FFFFFFF;
        requestBundle();
        runQuickMode();
        (void)logs;
        sent = host().sent.size();
        return ike1Host().bundles.size() == 1 &&
               kt::eventually([this] { return charon.sas().find("INSTALLED") != std::string::npos; });
    }
    // pump gives info every informational message (ours: true) after
    // Quick Mode.
    void note(Bytes d, bool natt, bool mine) override {
        if (natt) d.erase(d.begin(), d.begin() + std::min<size_t>(4, d.size()));
        if (d.size() >= 28 && d[18] == 5) info.emplace_back(d, mine);
    }
    // tshark's reading, given phase 1's key, of the informational messages:
    // who sent it, then the fields.
    std::vector<std::vector<std::string>> decoded() {
        std::vector<Bytes> all = wire;
        std::vector<bool> fromCharon = {false, true, false, true, false, true};
        for (const Bytes& q : qm) all.push_back(q), fromCharon.push_back(fromCharon.size() % 2 == 1);
        for (const auto& m : info) all.push_back(m.first), fromCharon.push_back(!m.second);
        const std::string pcap = charon.dir + "/info.pcap";
        writePcap(pcap, all, fromCharon);
        const std::string uat = "uat:ikev1_decryption_table:" + toHex(wire[0].data(), 8) + "," +
                                (ref.count("key") ? ref.at("key") : std::string());
        auto rows = tsharkColumns({"tshark", "-r", pcap, "-o", uat, "-T", "fields", "-E", "separator=/t"},
                                  {"isakmp.exchangetype", "isakmp.hash", "isakmp.delete.doi", "isakmp.delete.protoid",
                                   "isakmp.delete.spi", "_ws.malformed", "_ws.expert.severity"});
        rows.erase(rows.begin(), rows.begin() + (long)std::min(rows.size(), wire.size() + qm.size()));
        return rows;
    }
    std::string inSpi() const { return hexSpi(ike1Host().bundles.at(0).sa.slots[IKE_PROTO_ESP].spi[1]); }
    std::string outSpi() const { return hexSpi(ike1Host().bundles.at(0).sa.slots[IKE_PROTO_ESP].spi[0]); }
    static std::string hexSpi(uint32_t wire) {
        char t[9];
        snprintf(t, sizeof t, "%08x", ntohl(wire));
        return t;
    }
    std::map<std::string, std::string> ref;
    std::vector<std::pair<Bytes, bool>> info;
};

// charon deletes its child: its Delete names its inbound SPI, our outbound
// SA of it goes alone (reason 8), and our inbound partner goes with our own
// Delete, which charon reads (tshark decodes both, HASH and all).
TEST_F(Informational1Charon, CharonDeletesTheChild) {
    KT_REQUIRE_PROGRAM("tshark");
    LogCapture logs(3);
    ASSERT_TRUE(establish(logs)) << quickModeLines(logs);
    const Ike1Host::Bundle b = ike1Host().bundles[0];
    charon.swanctl("--terminate --child c --timeout 5");
    pump([] { return !ike1Host().deletedIn.empty(); });
    ASSERT_EQ(1u, ike1Host().deletedOut.size()) << quickModeLines(logs);
    const Ike1Host::DeletedOut& d = ike1Host().deletedOut[0];
    EXPECT_EQ(IKE_PROTO_ESP, d.protocol);
    EXPECT_EQ(b.sa.slots[IKE_PROTO_ESP].spi[0], d.spi);
    EXPECT_EQ(ours->mySpi, d.ref);
    EXPECT_FALSE(d.pair);
    EXPECT_EQ(8u, d.reason);
    EXPECT_EQ(5500, d.peer.port) << "NAT-traversed: the peer's port";
    ASSERT_EQ(1u, ike1Host().deletedIn.size());
    EXPECT_EQ(IKE_PROTO_ESP, std::get<0>(ike1Host().deletedIn[0]));
    EXPECT_EQ(b.sa.slots[IKE_PROTO_ESP].spi[1], std::get<1>(ike1Host().deletedIn[0]));
    EXPECT_EQ(8u, std::get<2>(ike1Host().deletedIn[0]));
    EXPECT_FALSE(ours->dead());
    const std::string text = quickModeLines(logs);
    EXPECT_NE(std::string::npos, text.find("ESP with SPI (out):")) << text;
    EXPECT_NE(std::string::npos, text.find("IPsec SA(s) deleted (peer notified):")) << text;
    // charon read our Delete (its child already gone).
    const std::string seen = "received DELETE for ESP CHILD_SA with SPI " + inSpi();
    EXPECT_TRUE(kt::eventually([&] { return kt::readFile(charon.log).find(seen) != std::string::npos; }))
        << kt::readFile(charon.log);
    EXPECT_EQ(std::string::npos, charon.sas().find("INSTALLED"));

    ASSERT_EQ(2u, info.size());
    const auto rows = decoded();
    ASSERT_EQ(2u, rows.size());
    const std::string spis[2] = {outSpi(), inSpi()};  // charon names its inbound SA, we ours
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "charon's Delete" : "ours");
        EXPECT_EQ("5", rows[i][0]);
        EXPECT_FALSE(rows[i][1].empty()) << "HASH(1) decrypted";
        EXPECT_EQ("1", rows[i][2]);
        EXPECT_EQ("3", rows[i][3]);
        EXPECT_EQ(spis[i], rows[i][4]);
        EXPECT_EQ("", rows[i][5]) << "malformed";
        EXPECT_EQ(std::string::npos, rows[i][6].find("8388608")) << "error-level item";
    }
}

// Our Delete of the child (an administrator's deletion): our inbound SA
// and its partner go, and charon removes its child.
TEST_F(Informational1Charon, OurDeleteRemovesCharonsChild) {
    LogCapture logs(3);
    ASSERT_TRUE(establish(logs)) << quickModeLines(logs);
    const Ike1Host::Bundle b = ike1Host().bundles[0];
    IkeRequestDeleteIPsecSa del(IKE_DELSA_BY_PEER);
    del.addSpi(IKE_PROTO_ESP, b.sa.slots[IKE_PROTO_ESP].spi[1]);
    ours->processEventNR(&del, false);
    ASSERT_EQ(1u, ike1Host().deletedIn.size()) << quickModeLines(logs);
    EXPECT_EQ(b.sa.slots[IKE_PROTO_ESP].spi[1], std::get<1>(ike1Host().deletedIn[0]));
    forward();  // charon answers nothing
    std::string listed;
    EXPECT_TRUE(kt::eventually([&] { return (listed = charon.sas()).find("INSTALLED") == std::string::npos; }))
        << listed;
    EXPECT_NE(std::string::npos, listed.find("ESTABLISHED")) << "the IKE SA stays: " << listed;
    const std::string text = quickModeLines(logs);
    EXPECT_NE(std::string::npos, text.find("ESP with SPI (in/out):\\x09" +
                                           [&] {
                                               std::string s = inSpi() + "/" + outSpi();
                                               for (char& c : s) c = (char)toupper((unsigned char)c);
                                               return s;
                                           }()))
        << text;
}

// charon ends the IKE SA: its informational messages, the child's Delete
// and then the IKE SA's (DOI 0, ISAKMP, the cookie pair), given to our end
// in that order or the other way round (received datagrams run
// concurrently, so the IKE SA's may be read first). Either way our
// outbound SA of the child goes, and our IKE SA ends a moment after the
// Delete that names it, not before the child's was read.
struct Informational1CharonEnds : Informational1Charon {
    void endsEitherOrder(bool swapped) {
        LogCapture logs(3);
        ASSERT_TRUE(establish(logs)) << quickModeLines(logs);
        const IkeIPsecSa::Slot child = ike1Host().bundles[0].sa.slots[IKE_PROTO_ESP];
        charon.swanctl("--terminate --ike t --timeout 5");
        struct Received {
            Bytes d;
            bool natt;
            uint16_t from;
        };
        std::vector<Received> got;
        while (got.size() < 2) {
            Received r{{}, false, 0};
            r.d = charon.next(5000, r.natt, r.from);
            if (r.d.empty()) break;
            note(r.d, r.natt, false);
            got.push_back(r);
        }
        ASSERT_EQ(2u, got.size()) << "charon's two informational messages";
        if (swapped) std::swap(got[0], got[1]);
        for (const Received& r : got) {
            const IkeIpPort to(kLo, r.natt ? (uint16_t)charon.nattPort() : local.port);
            IkeProcessInMessage(to, IkeIpPort(kLo, r.from), r.d.data(), (uint32_t)r.d.size());
        }
        const std::string text = quickModeLines(logs);
        ASSERT_EQ(1u, ike1Host().deletedOut.size()) << text;
        EXPECT_EQ(child.spi[0], ike1Host().deletedOut[0].spi);
        EXPECT_EQ(IKE_PROTO_ESP, ike1Host().deletedOut[0].protocol);
        // Its inbound partner goes with our own Delete.
        ASSERT_EQ(1u, ike1Host().deletedIn.size()) << text;
        EXPECT_EQ(child.spi[1], std::get<1>(ike1Host().deletedIn[0]));
        EXPECT_NE(std::string::npos, text.find("IKE: \\x09self")) << text;
        // The SA timer ends it.
        EXPECT_TRUE(kt::eventually([this] {
            timerService.tickTimer();
            return ours->dead();
        })) << "state "
            << std::hex << (unsigned)ours->getState();
        EXPECT_EQ(17u, ours->getDeleteWord() >> 16) << "DELETE Payload from peer";
    }
};

TEST_F(Informational1CharonEnds, InCharonsOrder) { endsEitherOrder(false); }

TEST_F(Informational1CharonEnds, TheIkeSasDeleteReadFirst) { endsEitherOrder(true); }

}  // namespace
