// IKEv2 between two of our engines, one process each (an engine keeps one
// SA list): our initiator at A in this process, our responder at B in a
// child, their datagrams through a socket pair, the fixed services behind
// both. The provider has the packet module host behind it, so the
// compressors of an IPComp child SA are the module's own instances (the
// binary's wrap keeps the other child SA instances at user level, where the
// SA database stand-in proves their keys). What charon's user-space IPsec
// does not do: IPComp, transport mode and extended sequence numbers.
#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "host_services.h"
#include "ike/ike_ops.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_version.h"
#include "ike2/ike2_cookie.h"
#include "ike2/ike2_exchanges.h"
#include "ike2/ike2_fragment.h"
#include "ike2/ike2_payload_handlers.h"
#include "ike2/ike2_sa_exchange.h"
#include "ike2/ike2_sa_payload.h"
#include "hexcodec.h"
#include "ike2/ike2_sa.h"
#include "ike_fakes.h"
#include "ike_pcap.h"
#include "module_provider.h"
#include "peer_process.h"
#include "settingstore/server.h"
#include "std_provider_case.h"

using namespace ikt;

namespace {

constexpr uint32_t kA = 0x7F000001, kB = 0x7F000002;
constexpr uint32_t kDeflate = 0x1100100, kLzs = 0x1100200;

// The fixed policy with one IPComp set beside the ESP proposal: the
// initiator offers it in its mode, the responder takes that algorithm only.
struct CompressingPolicy : Ike2SaPolicy {
    uint32_t mode = 2, compression = kDeflate;
    Ike2SaPolicy& base() { return *khost::ike2Policy(); }
    int32_t rateProtoSet(Ike2Exchange* x, const IPSEC_RULE_ID* rule, uint16_t protocols) override {
        if (rule != nullptr && protocols == (IKE2_PB_ESP | IKE2_PB_IPCOMP)) protocols = IKE2_PB_ESP;
        return base().rateProtoSet(x, rule, protocols);
    }
    int32_t rateTransform(Ike2Exchange* x, const IPSEC_RULE_ID* rule, int index, uint16_t protocols,
                          const IkeSaParams& params, bool noPfs) override {
        if (params.protocol == IKE2_PB_IPCOMP) return params.transform[3] == compression ? 0 : (int32_t)khost::kRefused;
        return base().rateTransform(x, rule, index, protocols, params, noPfs);
    }
    bool getProposal(Ike2Exchange* x, const IPSEC_RULE_ID* rule, unsigned index, IkeSaSingleProposal& p) override {
        if (!base().getProposal(x, rule, index, p)) return false;
        if (rule != nullptr && index == 0 && p.protocols() != 0) {
            p.addParam(IKE2_PB_IPCOMP, 0, mode, false);
            p.addParam(IKE2_PB_IPCOMP, 3, compression, false);
            p.endParamSet(IKE2_PB_IPCOMP);
        }
        return true;
    }
};

// One end's child SA as its SA database got it: the bundle's mode, the ESP
// slot's ESN word, each slot's SPIs (the peer's, the own), the IPComp
// algorithm and its instances (what the instances were while open).
struct End {
    bool found = false;
    uint8_t state = 0;
    unsigned bundles = 0;
    uint8_t mode = 0;
    uint32_t esn = 0, compression = 0;
    uint32_t spis[3][2] = {{0, 0}, {0, 0}, {0, 0}};
    char instances[96] = {0};
};

// What this process's SA database got last, while the instances were open.
End& created() {
    static End e;
    return e;
}
void noteCreated(const IkeIPsecSa& entry) {
    End& e = created();
    e.esn = entry.slots[IKE_PROTO_ESP].words[4];
    e.compression = entry.slots[IKE_PROTO_IPCOMP].words[3];
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 2; ++i) e.spis[p][i] = entry.slots[p].spi[i];
    snprintf(e.instances, sizeof e.instances, "%s", compressionInstances(entry.slots[IKE_PROTO_IPCOMP]).c_str());
}

// One end of the run: its SA, its bundles and the last entry created.
End endOf(IkeSa* sa) {
    End e = created();
    if (sa == nullptr) return e;
    e.found = true;
    e.state = sa->getState();
    for (const khost::Bundle& b : khost::sadb().bundles()) {
        if (b.ref != sa->mySpi) continue;
        if (e.bundles++ == 0) e.mode = b.encap.mode;
    }
    return e;
}

struct Ike2OwnPeers : StdProviderCase {
    void SetUp() override {
        StdProviderCase::SetUp();
        if (HasFatalFailure()) return;
        std::string why;
        ASSERT_TRUE(module.start(why, false)) << why;
        host().reset();
        ike2SetPayloadHandlers();
        ike2SetExchangeUnit();
        ike2SetFragmentUnit();
        ikeSaList.setMode(IKE_MODE_ON);
        ikeSaList.setHaMode(IKE_HA_ACTIVE);  // the SK key copies, for tshark
        ikeCookie.reset();
        host().ownPsk = host().peerPsk = "ike-t";
        host().psks = {{"ike-t", "test psk"}};
        host().ruleLogLevel = 3;  // the exchanges' payload lines
        host().responderRules[2] = IKE_RULE_ID{1};
        host().initiatorRules = {{2, IKE_RULE_ID{1}}};
        host().addresses[2] = {{IkeIpPort(kA, 500), IkeIpPort(kB, 500)}};
        // AES-CBC-128, SHA2-256 (PRF and 128-bit integrity), MODP-2048; the
        // child ESP with extended sequence numbers.
        khost::policy().ikeList = {{2, 0x2002f10}, {4, 0x6005000}, {1, 0x66005000}, {5, 0x1006300}};
        khost::policy().ipsecList = {{2, 0x2002f10}, {1, 0x66005000}, {4, 2}};
        khost::policy().refuseTransport = false;
        khost::pool().serve(false);  // no end must be configured here
        ike2SetSaPolicy(&compressing);
        ike2Status = LPARAMS::server.IKE.IKE2_STATUS.getValue();
        LPARAMS::server.IKE.IKE2_STATUS.setValue(2);  // initiating enabled
        created() = End();
        khost::sadb().onCreate = noteCreated;
    }
    void TearDown() override {
        if (initiator != nullptr) {
            initiator->destroy(ikeReason(IKE_DEL_CLEARING));
            ikeSaList.releaseSa(initiator);
        }
        khost::sadb().onCreate = nullptr;
        khost::policy().refuseTransport = false;
        if (ike2Status >= 0) LPARAMS::server.IKE.IKE2_STATUS.setValue(ike2Status);
        ike2SetSaPolicy(nullptr);
        ikeSaList.setHaMode(IKE_HA_SINGLE);
        host().reset();
        StdProviderCase::TearDown();
        module.stop();
    }

    // Hands this process's new datagrams to the other; false when it is gone.
    bool forward(int fd, size_t& sent) {
        for (; sent < host().sent.size(); ++sent) {
            const Datagram& g = host().sent[sent];
            wire.push_back({g.bytes, false});
            if (!sendHop(fd, g)) return false;
        }
        return true;
    }
    // The other process's next datagram through this engine: its SA
    // (reference taken) or null; false when none came within ms.
    bool receive(int fd, int ms, IkeSa*& sa) {
        sa = nullptr;
        IkeIpPort from, to;
        Bytes bytes;
        if (!receiveHop(fd, ms, from, to, bytes)) return false;
        wire.push_back({bytes, true});
        Message msg(bytes, to.port);
        msg.remote = from;
        msg.local = to;
        if (!msg.checkHeader()) return true;
        sa = getSA2(&msg);
        if (sa != nullptr) msg.receive(sa);
        return true;
    }
    // Our initiator at A asks our responder at B for a child SA between the
    // two addresses (children times, one after the other); runs until our
    // initiator installed them (or either side fell silent). end gets our
    // responder's side.
    void run(End& end, unsigned children = 1) {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            host().ownEmail = "responder@kormine.test";
            size_t sent = 0;
            IkeSa* responder = nullptr;
            IkeSa* sa = nullptr;
            while (receive(fds[1], 10000, sa)) {
                if (sa != nullptr && responder == nullptr)
                    responder = sa;
                else if (sa != nullptr)
                    ikeSaList.releaseSa(sa);
                if (!forward(fds[1], sent)) break;
            }
            const End r = endOf(responder);
            (void)!write(fds[1], &r, sizeof r);
            _exit(0);
        }
        close(fds[1]);
        host().ownEmail = "initiator@kormine.test";
        IkeSimpleTrSel selector;
        for (IkeSingleTrSel& side : selector.side) side.kind = IkeSingleTrSel::SINGLE;
        selector.side[0].first = selector.side[0].second = kA;
        selector.side[1].first = selector.side[1].second = kB;
        ASSERT_TRUE(IkeCreateSa(selector, FILTER_ID{1}, IPSEC_RULE_ID{1}));
        size_t sent = 0;
        IkeSa* sa = nullptr;
        // Each further child SA is asked for once the one before is installed.
        unsigned asked = 1;
        auto installed = [&] {
            const unsigned n = initiator != nullptr ? endOf(initiator).bundles : 0;
            if (n == asked && asked < children) {
                ++asked;
                EXPECT_TRUE(IkeCreateSa(selector, FILTER_ID{1}, IPSEC_RULE_ID{1}));
                return false;
            }
            return n >= children;
        };
        while (!installed() && forward(fds[0], sent) && receive(fds[0], 10000, sa)) {
            if (sa != nullptr && initiator == nullptr)
                initiator = sa;
            else if (sa != nullptr)
                ikeSaList.releaseSa(sa);
        }
        endPeerRun(fds[0], child, end);
    }
    // tshark's reading of the run's messages, opened with our initiator's
    // SK keys: per message the exchange type, notification types and the
    // IPComp notifications' CPIs and transform ids (no row has a malformed item).
    std::vector<std::vector<std::string>> tsharkRows() {
        std::vector<Bytes> grams;
        std::vector<bool> back;
        for (const auto& w : wire) {
            grams.push_back(w.first);
            back.push_back(w.second);
        }
        auto* sa2 = static_cast<Ike2Sa*>(initiator);
        auto hexOf = [](const Ike2KeyCopy& k) {
            return hexcodec::encode(k.bytes.data(), k.bytes.size(), hexcodec::Case::Lower);
        };
        const std::string conf = kt::testRoot() + "/wireshark";
        kt::run({"mkdir", "-p", conf});
        kt::writeFile(conf + "/ikev2_decryption_table",
                      toHex(grams[0].data(), 8) + "," + toHex(grams.back().data() + 8, 8) + "," +
                          hexOf(sa2->keys.rawE[0]) + "," + hexOf(sa2->keys.rawE[1]) + ",\"AES-CBC-128 [RFC3602]\"," +
                          hexOf(sa2->keys.rawA[0]) + "," + hexOf(sa2->keys.rawA[1]) +
                          ",\"HMAC_SHA2_256_128 [RFC4868]\"\n");
        writePcap(kt::testRoot() + "/peers.pcap", grams, back);
        auto rows =
            tsharkColumns({"env", "WIRESHARK_CONFIG_DIR=" + conf, "tshark", "-r", kt::testRoot() + "/peers.pcap", "-T",
                           "fields", "-E", "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,"},
                          {"isakmp.exchangetype", "isakmp.notify.msgtype", "isakmp.notify.data.ipcomp.cpi",
                           "isakmp.notify.data.ipcomp.transform_id", "_ws.malformed"});
        for (const auto& r : rows) EXPECT_TRUE(r.size() < 5 || r[4].empty()) << "malformed";
        return rows;
    }

    std::vector<std::pair<Bytes, bool>> wire;  // this process's datagrams in order (true: received)
    ModuleProvider module;
    CompressingPolicy compressing;
    IkeSa* initiator = nullptr;
    int64_t ike2Status = -1;
};

struct Case {
    const char* name;
    uint32_t compression;  // the engine's id
    unsigned moduleId;     // the module's algorithm
    uint32_t mode;         // of the initiator's IPComp set: 2 asks for transport mode
    bool refuseTransport;  // the responder's rule grants tunnel mode only
    uint8_t installed;     // the mode both bundles get
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {{"DeflateTransport", kDeflate, 4097, 2, false, 2},
                       {"DeflateTransportRefused", kDeflate, 4097, 2, true, 1},
                       {"LzsTunnel", kLzs, 4098, 1, false, 1}};

struct Ike2OwnPeersCases : Ike2OwnPeers, ::testing::WithParamInterface<Case> {};

// IPCOMP_SUPPORTED both ways (the responder chooses the offered entry, the
// initiator takes the answered one): both bundles hold IPComp with the
// module's compressors and the CPIs crosswise, ESP with extended sequence
// numbers; transport mode only where the responder answered
// USE_TRANSPORT_MODE.
TEST_P(Ike2OwnPeersCases, IpcompEsnAndTransportModeAsTheResponderAnswers) {
    const Case& c = GetParam();
    compressing.compression = c.compression;
    compressing.mode = c.mode;
    khost::policy().refuseTransport = c.refuseTransport;  // both processes: only the responder asks
    LogCapture logs(3);
    End theirs;
    run(theirs);
    ASSERT_NE(nullptr, initiator) << ::testing::PrintToString(logs.lines());
    const End ours = endOf(initiator);
    EXPECT_EQ(IKE_STATE_WITH_IPSEC, ours.state) << "established with its child SA\n"
                                                << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(theirs.found);
    EXPECT_EQ(IKE_STATE_WITH_IPSEC, theirs.state);
    ASSERT_EQ(1u, ours.bundles);
    ASSERT_EQ(1u, theirs.bundles);
    EXPECT_EQ(c.installed, ours.mode) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(c.installed, theirs.mode);
    EXPECT_EQ(2u, ours.esn) << "extended sequence numbers";
    EXPECT_EQ(2u, theirs.esn);
    EXPECT_EQ(c.compression, ours.compression);
    EXPECT_EQ(c.compression, theirs.compression);
    for (int p : {IKE_PROTO_ESP, IKE_PROTO_IPCOMP}) {
        EXPECT_NE(0u, ours.spis[p][0]) << p;
        EXPECT_NE(0u, ours.spis[p][1]) << p;
        EXPECT_EQ(ours.spis[p][0], theirs.spis[p][1]) << "our outbound is their inbound, protocol " << p;
        EXPECT_EQ(ours.spis[p][1], theirs.spis[p][0]) << "their outbound is our inbound, protocol " << p;
    }
    EXPECT_EQ(0u, ours.spis[IKE_PROTO_AH][0]);
    const std::string module = std::to_string(c.moduleId) + " module";
    EXPECT_EQ(module + ", " + module, std::string(ours.instances));
    EXPECT_EQ(module + ", " + module, std::string(theirs.instances));

    // On the wire, as tshark opens it with our keys: our IKE_AUTH request
    // offers IPComp under our CPI (and asks for transport mode), the answer
    // accepts it under theirs (and grants transport mode only when it does).
    if (kt::run({"sh", "-c", "command -v tshark"}).status != 0) return;
    const auto rows = tsharkRows();
    ASSERT_EQ(4u, rows.size());
    auto cpiText = [](uint32_t slot) {
        const auto* b = reinterpret_cast<const uint8_t*>(&slot);
        return std::to_string(b[0] << 8 | b[1]);
    };
    const std::string transformId = c.compression == kDeflate ? "2" : "3";
    struct Expected {
        size_t row;
        uint32_t cpi;
        bool transport;
    } expected[] = {{2, ours.spis[IKE_PROTO_IPCOMP][1], c.mode == 2},
                    {3, ours.spis[IKE_PROTO_IPCOMP][0], c.installed == 2}};
    for (const Expected& e : expected) {
        const auto& r = rows[e.row];
        ASSERT_GE(r.size(), 4u);
        const std::string types = "," + r[1] + ",";
        EXPECT_EQ("35", r[0]);
        EXPECT_NE(std::string::npos, types.find(",16387,")) << "IPCOMP_SUPPORTED in " << r[1];
        EXPECT_EQ(e.transport, types.find(",16391,") != std::string::npos) << "USE_TRANSPORT_MODE in " << r[1];
        EXPECT_EQ(cpiText(e.cpi), r[2]) << "message " << e.row;
        EXPECT_EQ(transformId, r[3]);
    }
}

// A second child SA on the same IKE SA comes by CREATE_CHILD_SA, whose
// request and answer carry IPCOMP_SUPPORTED and USE_TRANSPORT_MODE the same
// way: its bundles compress with new CPIs, crosswise, in transport mode.
TEST_F(Ike2OwnPeers, ASecondChildSaByCreateChildSaCompressesToo) {
    LogCapture logs(3);
    End theirs;
    run(theirs, 2);
    ASSERT_NE(nullptr, initiator) << ::testing::PrintToString(logs.lines());
    const End ours = endOf(initiator);
    ASSERT_EQ(2u, ours.bundles) << ::testing::PrintToString(logs.lines());
    ASSERT_EQ(2u, theirs.bundles);
    EXPECT_EQ(2, ours.mode);
    EXPECT_EQ(kDeflate, ours.compression);
    EXPECT_EQ(kDeflate, theirs.compression);
    EXPECT_EQ(ours.spis[IKE_PROTO_IPCOMP][0], theirs.spis[IKE_PROTO_IPCOMP][1]);
    EXPECT_EQ(ours.spis[IKE_PROTO_IPCOMP][1], theirs.spis[IKE_PROTO_IPCOMP][0]);
    EXPECT_EQ("4097 module, 4097 module", std::string(ours.instances));
    std::vector<uint32_t> bundleModes;
    for (const khost::Bundle& b : khost::sadb().bundles())
        if (b.ref == initiator->mySpi) bundleModes.push_back(b.encap.mode);
    EXPECT_EQ(std::vector<uint32_t>({2, 2}), bundleModes);
    if (kt::run({"sh", "-c", "command -v tshark"}).status != 0) return;
    const auto rows = tsharkRows();
    ASSERT_EQ(6u, rows.size());
    for (size_t i : {4u, 5u}) {
        ASSERT_GE(rows[i].size(), 4u);
        EXPECT_EQ("36", rows[i][0]) << "CREATE_CHILD_SA";
        const std::string types = "," + rows[i][1] + ",";
        EXPECT_NE(std::string::npos, types.find(",16387,")) << rows[i][1];
        EXPECT_NE(std::string::npos, types.find(",16391,")) << rows[i][1];
        EXPECT_EQ("2", rows[i][3]);
    }
}

INSTANTIATE_TEST_SUITE_P(Compressions, Ike2OwnPeersCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
