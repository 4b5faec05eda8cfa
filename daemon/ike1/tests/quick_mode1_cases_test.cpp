// More Quick Mode bundles between two of our engines: AH alone in either
// mode, the Huttunen NAT traversal (its own UDP encapsulation modes, no
// NAT-OA), a protocol the responder leaves out of its reply (its reserved
// SPI given back), a bundle the SA database refuses (every reserved SPI
// given back), a responder that fails after installing (its inbound SAs
// deleted with their partners), and a message 1 cut short of its KE or ID
// payloads, which our responder refuses with NO-PROPOSAL-CHOSEN. Over the
// IKEv1 SA fixture: the responder's choice by the payloads message 1
// carried, and the end of an exchange that failed after installing.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "ike/ike1_crypto.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_payloads.h"
#include "quick_mode1_peers_fixture.h"
#include "quick_mode1_sa_fixture.h"
#include "sa1_build.h"

using namespace ikt;

namespace {

// The Quick Mode policy with AH alone, or a first proposal of AH with ESP
// and a second of ESP alone whose AH set the responder refuses.
struct CasePolicy : QmPolicy {
    bool ahAlone = false, espFallback = false;
    int rateIPsecProtoSet(const IPSEC_RULE_ID&, uint32_t bits, const TLogIdent&) override {
        return espFallback && (bits & IKE1_PB_AH) ? 0xFFF : 0;
    }
    bool getIPsecProposal(const IPSEC_RULE_ID& rule, uint32_t index, IkeSaSingleProposal& p, uint32_t ref,
                          const TLogIdent& ident) override {
        if (ahAlone) {
            if (index == 0) {
                p.addParam(IKE1_PB_AH, 0, encap, false);
                p.addParam(IKE1_PB_AH, 1, ahInteg, false);
            }
            return true;
        }
        if (index == 1 && espFallback) {
            const uint32_t ah = ahInteg;
            ahInteg = 0;
            const bool ok = QmPolicy::getIPsecProposal(rule, 0, p, ref, ident);
            ahInteg = ah;
            return ok;
        }
        return QmPolicy::getIPsecProposal(rule, index, p, ref, ident);
    }
};

struct QuickMode1Cases : QuickMode1Peers {
    void SetUp() override {
        QuickMode1Peers::SetUp();
        ike1SetPolicy(&cases);
    }
    // What one run left behind, for the next case of a table.
    void nextRun() {
        dropInitiator();
        qm.clear();
        ike1Host().bundles.clear();
        ike1Host().releasedSpis.clear();
        ike1Host().reservedSpis.clear();
    }
    // A run per encapsulation (tunnel, then transport) with our
    // initiator's trial NAT policy; check sees each run where both are up.
    void eachMode(uint8_t trialNattPolicy,
                  const std::function<void(uint32_t, const ResponderEnd&, LogCapture&)>& check) {
        for (const uint32_t mode : {1u, 2u}) {
            SCOPED_TRACE(mode == 1 ? "tunnel" : "transport");
            nextRun();
            cases.encap = mode;
            LogCapture logs(3);
            ResponderEnd end;
            bothUp(end, logs, trialNattPolicy);
            if (HasFatalFailure()) return;
            check(mode, end, logs);
        }
    }
    CasePolicy cases;
};

std::string quickModeLines(LogCapture& logs) {
    std::string all;
    for (const std::string& l : logs.lines())
        if (l.find("Quick Mode") != std::string::npos) all += l + "\n";
    return all;
}

TEST_F(QuickMode1Cases, AhAloneInstallsCrosswise) {
    cases.ahAlone = true;
    cases.ahInteg = 0x66005000;  // hmac-sha256
    eachMode(0, [this](uint32_t mode, const ResponderEnd& end, LogCapture&) {
        const auto& b = ike1Host().bundles[0];
        EXPECT_EQ(mode, b.encap.mode);
        EXPECT_EQ(mode, end.encap.mode);
        expectCrossed(b.sa, end, IKE_PROTO_AH);
        EXPECT_EQ(0u, b.sa.slots[IKE_PROTO_ESP].spi[0]);
        EXPECT_EQ(0u, end.spis[IKE_PROTO_ESP][0]);
        EXPECT_EQ(28800u, b.sa.slots[IKE_PROTO_AH].hard.seconds);
        EXPECT_TRUE(ike1Host().releasedSpis.empty()) << "only AH was offered";
    });
}

// The Huttunen draft's NAT traversal agreed (and a NAT forced at our
// initiator): the bundle goes in its UDP encapsulation modes, 33 for
// tunnel and 34 for transport (61440 and 61441 on the wire), with no
// NAT-OA payloads even in transport mode, on the IKE SA's ports.
TEST_F(QuickMode1Cases, HuttunenNatEncapsulatesWithoutNatOa) {
    LPARAMS::server.IKE.NATT_POLICY.setValue(3);
    eachMode(0x83, [this](uint32_t mode, const ResponderEnd& end, LogCapture& logs) {
        const std::string lines = quickModeLines(logs);
        ASSERT_EQ(0x81, initiator->conditions[3]);
        const auto& b = ike1Host().bundles[0];
        EXPECT_EQ(0x20 | mode, b.encap.mode) << lines;
        EXPECT_EQ(0x20 | mode, end.encap.mode);
        expectCrossed(b.sa, end, IKE_PROTO_ESP);
        EXPECT_EQ(std::string::npos, lines.find("OA[")) << lines;
        // Offered in message 1 and chosen in message 2, by the draft's names.
        const std::string name = mode == 1 ? "UDP-Tunnel-Huttunen" : "UDP-Transport-Huttunen";
        size_t named = 0;
        for (size_t at = lines.find(name); at != std::string::npos; at = lines.find(name, at + 1)) ++named;
        EXPECT_EQ(2u, named) << lines;
        const bool behind = (initiator->flags & IKE_SA_BEHIND_NAT) != 0;
        EXPECT_EQ(behind ? 0x08 : 0x04, b.encap.flags & 0x0C);
        EXPECT_EQ(end.behindNat ? 0x08 : 0x04, end.encap.flags & 0x0C);
        EXPECT_EQ(kA, b.encap.localAddr);
        EXPECT_EQ(IkeIpPort(kB, 500), b.encap.remote);
        EXPECT_EQ(IkeIpPort(kA, 500), end.encap.remote);
    });
}

// Our initiator offers AH with ESP, then ESP alone; our responder refuses
// the set with AH and answers the second. The AH SPI reserved for the
// first proposal goes back when the bundle is installed; ESP's stays.
TEST_F(QuickMode1Cases, ProtocolLeftOutOfTheReplyGivesItsSpiBack) {
    cases.ahInteg = 0x66005000;
    cases.espFallback = true;
    LogCapture logs(3);
    ResponderEnd end;
    bothUp(end, logs);
    if (HasFatalFailure()) return;
    const auto& b = ike1Host().bundles[0];
    expectCrossed(b.sa, end, IKE_PROTO_ESP);
    EXPECT_EQ(0u, b.sa.slots[IKE_PROTO_AH].spi[0]);
    EXPECT_EQ(0u, b.sa.slots[IKE_PROTO_AH].spi[1]);
    EXPECT_EQ(0u, end.spis[IKE_PROTO_AH][0]);
    const auto& reserved = ike1Host().reservedSpis;
    const auto ah = std::find(reserved.begin(), reserved.end(), IKE_PROTO_AH);
    ASSERT_NE(reserved.end(), ah) << "an AH SPI was reserved for the offer";
    const uint32_t ahSpi = 0x5A000000u + (uint32_t)(ah - reserved.begin()) + 1;
    ASSERT_EQ(1u, ike1Host().releasedSpis.size()) << quickModeLines(logs);
    EXPECT_EQ(IKE_PROTO_AH, ike1Host().releasedSpis[0].first);
    EXPECT_EQ(ahSpi, ike1Host().releasedSpis[0].second);
}

// The SA database refuses our initiator's bundle of AH and ESP (81/904):
// nothing was installed, so the exchange's end gives both reserved SPIs
// back and deletes no SA.
TEST_F(QuickMode1Cases, RefusedBundleGivesItsSpisBack) {
    cases.ahInteg = 0x66005000;
    LogCapture logs(3);
    ResponderEnd end;
    // Only our initiator's SA database refuses (the responder was forked before).
    run(
        0, end, IKE_XCHG_MAIN, nullptr,
        [this] {
            ike1Host().bundleTaken = false;
            requestBundle();
        },
        [] { return !ike1Host().bundles.empty(); });
    ASSERT_EQ(1u, ike1Host().bundles.size()) << quickModeLines(logs);
    EXPECT_EQ(1u, end.bundles) << "our responder installed";
    EXPECT_TRUE(logs.has("Internal error (904, 00000000)")) << quickModeLines(logs);
    const IkeIPsecSa& sa = ike1Host().bundles[0].sa;
    const std::vector<std::pair<IkeProtocolNumber, uint32_t>> back{{IKE_PROTO_AH, sa.slots[IKE_PROTO_AH].spi[1]},
                                                                   {IKE_PROTO_ESP, sa.slots[IKE_PROTO_ESP].spi[1]}};
    EXPECT_NE(0u, back[0].second);
    EXPECT_EQ(back, ike1Host().releasedSpis) << quickModeLines(logs);
    EXPECT_TRUE(ike1Host().deletedIn.empty());
}

// Our initiator's first Quick Mode message again without the payloads of
// one type: decrypted with its IKE SA's keys, the payloads cut out of the
// chain, HASH(1) computed over the rest and encrypted again, as a peer
// that left them out would have sent it.
bool dropPayloads(Ike1Sa& sa, Bytes& m, uint8_t type) {
    if (m.size() < 28 + 16 || m[18] != 32 || !(m[19] & 1)) return false;
    uint32_t mid;
    memcpy(&mid, &m[20], 4);
    Ike1CryptoProtect in;
    if (in.initIV(sa.keys, mid, sa.keys.phase1Block) != 0) return false;
    Bytes plain(m.size() - 28);
    if (in.decrypt(&m[28], plain.data(), (uint32_t)plain.size()) != 0) return false;
    std::vector<std::pair<uint8_t, Bytes>> kept;  // (type, payload)
    bool dropped = false;
    size_t at = 0;
    for (uint8_t next = m[16]; next != 0;) {
        if (at + 4 > plain.size()) return false;
        const size_t n = ikeGet16(&plain[at + 2]);
        if (n < 4 || at + n > plain.size()) return false;
        if (next == type)
            dropped = true;
        else
            kept.emplace_back(next, Bytes(plain.begin() + (long)at, plain.begin() + (long)(at + n)));
        next = plain[at];
        at += n;
    }
    if (!dropped || kept.empty() || kept[0].first != 8) return false;
    Bytes out;
    for (size_t i = 0; i < kept.size(); ++i) {
        kept[i].second[0] = i + 1 < kept.size() ? kept[i + 1].first : 0;
        out.insert(out.end(), kept[i].second.begin(), kept[i].second.end());
    }
    const size_t hashed = kept[0].second.size();
    if (hashed != 4u + sa.keys.hashLen ||
        sa.keys.computePh2Hash(1, mid, nullptr, &out[hashed], (uint32_t)(out.size() - hashed), &out[4]) != 0)
        return false;
    Ike1CryptoProtect again;
    if (again.initIV(sa.keys, mid, sa.keys.phase1Block) != 0) return false;
    while (out.size() % again.iv.size() != 0) out.push_back(0);
    if (again.encrypt(out.data(), (uint32_t)out.size()) != 0) return false;
    m.resize(28);
    m.insert(m.end(), out.begin(), out.end());
    ikePut32(&m[24], (uint32_t)m.size());
    return true;
}

// Our responder's choice refuses a message 1 without the payloads its
// transforms need: PFS transforms (a group) without KE, tunnel mode
// without IDs. It installs nothing and our initiator is told
// NO-PROPOSAL-CHOSEN in an informational exchange.
TEST_F(QuickMode1Cases, MissingKeOrIdsGetNoProposalChosen) {
    const struct Case {
        const char* name;
        uint32_t group;
        uint8_t dropped;  // payload type cut from message 1
    } table[] = {{"group without KE", 0x1006300, 4}, {"tunnel without IDs", 0, 5}};
    ike1Host().realInformational = true;
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        nextRun();
        cases.espGroup = c.group;
        LogCapture logs(3);
        ResponderEnd end;
        bool cut = false;
        auto change = [&](size_t, Bytes& m) {
            if (!cut && m.size() >= 28 && m[18] == 32)
                cut = dropPayloads(*static_cast<Ike1Sa*>(initiator), m, c.dropped);
        };
        // Until the responder's informational exchange came in.
        run(
            0, end, IKE_XCHG_MAIN, change, [this] { requestBundle(); },
            [this] { return !wire.empty() && wire.back().bytes.size() >= 28 && wire.back().bytes[18] == 5; });
        std::string lines;
        for (const std::string& l : logs.lines()) lines += l + "\n";
        EXPECT_TRUE(cut);
        EXPECT_EQ(0u, end.bundles);
        EXPECT_TRUE(ike1Host().bundles.empty());
        EXPECT_NE(std::string::npos, lines.find("NO-PROPOSAL-CHOSEN")) << lines;
        const size_t at = lines.find(":NO-PROPOSAL-CHOSEN)");
        ASSERT_NE(std::string::npos, at) << lines;
        const size_t open = lines.rfind("N[", at);
        ASSERT_NE(std::string::npos, open) << lines;
        // The refusal names the IKE SA (protocol ISAKMP), not an IPsec protocol.
        EXPECT_NE(std::string::npos, lines.substr(open, at - open).find("(ISAKMP:")) << lines;
    }
}

// Our responder installs on message 3 (the commit bit echoed), then cannot
// form message 4's HASH (its IKE SA's hash length taken away at install):
// the failed exchange deletes each inbound SA it installed with its
// outbound partner, reason 6.
TEST_F(QuickMode1Cases, FailureAfterInstallingDeletesTheInstalledSas) {
    cases.ahInteg = 0x66005000;
    const pid_t tests = getpid();
    ike1Host().onBundle = [tests](const IkeIPsecSa&) {
        if (getpid() == tests) return;
        std::vector<uint64_t> refs;
        ikeSaList.getSaList(refs);
        for (const uint64_t ref : refs)
            if (IkeSa* s = ikeSaList.getSa(ref)) {
                static_cast<Ike1Sa*>(s)->keys.hashLen = 0;
                ikeSaList.releaseSa(s);
            }
    };
    size_t qmSent = 0;
    auto count = [&qmSent](size_t, Bytes& m) { qmSent += m.size() >= 28 && m[18] == 32; };
    LogCapture logs(3);
    ResponderEnd end;
    // Until message 3 is out: no message 4 will come.
    run(
        0, end, IKE_XCHG_MAIN, count, [this] { requestBundle(); }, [&qmSent] { return qmSent >= 2; });
    ASSERT_EQ(2u, qmSent) << quickModeLines(logs);
    EXPECT_EQ(1u, end.bundles) << "installed on message 3";
    ASSERT_EQ(2u, end.deleted);
    for (unsigned i = 0; i < 2; ++i) {
        const uint32_t protocol = end.deletedIn[i][0];
        SCOPED_TRACE(protocol);
        ASSERT_LT(protocol, 2u) << "AH or ESP";
        EXPECT_EQ(end.spis[protocol][1], end.deletedIn[i][1]) << "the inbound SA";
        EXPECT_EQ(6u, end.deletedIn[i][2]);
    }
    EXPECT_NE(end.deletedIn[0][0], end.deletedIn[1][0]);
    EXPECT_TRUE(ike1Host().bundles.empty()) << "our initiator never had message 4";
}

struct QuickMode1Choice : Phase1Done {
    void SetUp() override {
        Phase1Done::SetUp();
        ike1SetPolicy(&policy);
        sa->logger.level = 2;  // the choice's events
    }
    void TearDown() override {
        ike1SetPolicy(nullptr);
        Phase1Done::TearDown();
    }
    QmPolicy policy;
};

// Our responder's choice of one ESP transform (AES-128, HMAC-SHA1) by
// what else message 1 carried: a group needs the KE payload and the KE
// payload a group (the case no peer of ours sends), and without ID
// payloads only transport mode is taken; a refused transform leaves
// nothing, so NO-PROPOSAL-CHOSEN.
TEST_F(QuickMode1Choice, PfsNeedsKeAndTunnelNeedsIds) {
    const struct Case {
        const char* name;
        unsigned mode, group;
        bool ke, ids;
        const char* reason;  // null: chosen
    } table[] = {
        {"tunnel with IDs, no PFS", 1, 0, false, true, nullptr},
        {"tunnel with IDs, group 14 and KE", 1, 14, true, true, nullptr},
        {"group 14 without KE", 1, 14, false, true, "Multiple DH Groups"},
        {"KE without a group", 1, 0, true, true, "Multiple DH Groups"},
        {"tunnel without IDs", 1, 0, false, false, "Tunnel Mode is not allowed with no ID Payloads"},
        {"transport without IDs", 2, 0, false, false, nullptr},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        LogCapture logs(3);
        Bytes attrs = sa1::cat({sa1::tv(1, 1), sa1::tv(2, 3600), sa1::tv(4, c.mode), sa1::tv(5, 2), sa1::tv(6, 128)});
        if (c.group != 0) attrs = sa1::cat({attrs, sa1::tv(3, c.group)});
        const Bytes sa = sa1::mkSa(sa1::mkProposal(1, 3, {0xE5, 0, 0, 1}, 1, sa1::mkTransform(1, 12, attrs)));
        Builder built(0x10, 32, 0x01, 0x01020304);
        built.payload(1, Bytes(sa.begin() + 4, sa.end()));
        Message msg(built.done());
        msg.log.setLevel(2);
        if (c.ke) msg.msgFlags |= Ike1ExchangeQM::kPfs;
        if (c.ids) msg.msgFlags |= IKE1_XF_QM_IDS;
        auto* x = new Ike1ExchangeQM(nullptr, this->sa);
        x->info.protocols = 7;
        IkePayload pld = msg.firstPayload();
        ASSERT_TRUE(checkPldSA1(&msg, pld)) << msg.error();
        processPldSA1(x, &msg, pld, x->info, &x->ipsecRule, &x->ipsec);
        if (c.reason == nullptr) {
            EXPECT_EQ(0u, msg.errorReason()) << msg.error();
            EXPECT_EQ(IKE1_PB_ESP, x->info.chosen);
            EXPECT_EQ(c.group != 0, x->pfsGroup != 0) << "the group's word";
        } else {
            EXPECT_EQ(14, msg.errorNotify()) << "NO-PROPOSAL-CHOSEN";
            EXPECT_EQ(0u, x->info.chosen);
            EXPECT_TRUE(logs.has(c.reason)) << ::testing::PrintToString(logs.lines());
        }
        delete x;
    }
}

// A Quick Mode that fails once its bundle is in the SA database deletes
// each installed inbound SA with its outbound partner (reason 6) and gives
// no SPI back; a slot the peer never answered was released at install.
TEST_F(QuickMode1Choice, FailureAfterInstallingDeletesTheInboundSas) {
    auto* x = new Ike1ExchangeQM(nullptr, sa);
    x->ipsec.slots[IKE_PROTO_AH].spi[0] = 0x11111111;
    x->ipsec.slots[IKE_PROTO_AH].spi[1] = 0x22222222;
    x->ipsec.slots[IKE_PROTO_ESP].spi[0] = 0x33333333;
    x->ipsec.slots[IKE_PROTO_ESP].spi[1] = 0x44444444;
    x->flags |= Ike1ExchangeQM::kInstalled;
    x->error(86u << 16 | 206u, 0);
    delete x;
    ASSERT_EQ(2u, ike1Host().deletedIn.size());
    EXPECT_EQ(std::make_tuple(IKE_PROTO_AH, 0x22222222u, 6u), ike1Host().deletedIn[0]);
    EXPECT_EQ(std::make_tuple(IKE_PROTO_ESP, 0x44444444u, 6u), ike1Host().deletedIn[1]);
    EXPECT_TRUE(ike1Host().releasedSpis.empty());
}

}  // namespace
