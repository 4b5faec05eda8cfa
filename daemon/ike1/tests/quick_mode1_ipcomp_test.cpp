// IPComp with ESP in Quick Mode between two of our engines, their child SA
// instances opened as the daemon opens them (kernel level, in the packet
// module host): the compressor of each direction is the module's own
// instance, the CPIs cross, and the IPComp SAs carry no lifetimes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "module_provider.h"
#include "quick_mode1_peers_fixture.h"

using namespace ikt;

namespace {

// The Quick Mode proposal with IPComp of one transform before the ESP.
struct IpcompPolicy : QmPolicy {
    uint32_t compression = 0x1100100;
    bool getIPsecProposal(const IPSEC_RULE_ID& rule, uint32_t index, IkeSaSingleProposal& p, uint32_t flags,
                          const TLogIdent& ident) override {
        if (index == 0) {
            p.addParam(IKE1_PB_IPCOMP, 0, encap, false);
            p.addParam(IKE1_PB_IPCOMP, 3, compression, false);
        }
        return QmPolicy::getIPsecProposal(rule, index, p, flags, ident);
    }
};

// One end's bundle as the SA database got it, while its instances were open.
std::string describe(const IkeIPsecSa& sa) {
    const IkeIPsecSa::Slot& c = sa.slots[IKE_PROTO_IPCOMP];
    const IkeIPsecSa::Slot& e = sa.slots[IKE_PROTO_ESP];
    return "ipcomp " + std::to_string(c.words[3]) + " [" + compressionInstances(c) + "] lifetimes " +
           std::to_string(c.hard.seconds + c.soft.seconds) + "/" + std::to_string(c.hard.bytes + c.soft.bytes) + "/" +
           std::to_string(c.hard.packets + c.soft.packets) + " esp " + std::to_string(e.hard.seconds) + "s";
}

struct QuickMode1Ipcomp : QuickMode1Peers {
    void SetUp() override {
        QuickMode1Peers::SetUp();
        if (HasFatalFailure()) return;
        std::string why;
        ASSERT_TRUE(module.start(why)) << why;
        kt::shell("rm -f '" + kt::testRoot() + "'/bundle-*");
        ike1SetPolicy(&ipcompPolicy);
        childFlagMask = 0xFFFFFFFF;
        // Each end notes its bundle in a file of its process id: the
        // responder's process reports nothing else of it.
        ike1Host().onBundle = [](const IkeIPsecSa& sa) {
            kt::writeFile(kt::testRoot() + "/bundle-" + std::to_string(getpid()), describe(sa));
        };
    }
    void TearDown() override {
        QuickMode1Peers::TearDown();
        module.stop();
    }
    // The other process's note.
    std::string responderBundle() const {
        std::string found;
        DIR* d = opendir(kt::testRoot().c_str());
        for (dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("bundle-", 0) == 0 && name != "bundle-" + std::to_string(getpid()))
                found = kt::readFile(kt::testRoot() + "/" + name);
        }
        if (d != nullptr) closedir(d);
        return found;
    }
    ModuleProvider module;
    IpcompPolicy ipcompPolicy;
};

struct Case {
    const char* name;
    uint32_t transform;  // the engine's id
    unsigned moduleId;   // the module's algorithm
    uint32_t encap;      // 1 tunnel, 2 transport
    bool multicore;      // the policy runs IPComp on several cores
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {{"DeflateTunnel", 0x1100100, 4097, 1, true},
                       {"DeflateTransportOneCore", 0x1100100, 4097, 2, false},
                       {"LzsTunnel", 0x1100200, 4098, 1, true}};

struct QuickMode1IpcompCases : QuickMode1Ipcomp, ::testing::WithParamInterface<Case> {};

TEST_P(QuickMode1IpcompCases, CompressorsInTheModuleCpisCrosswiseNoLifetimes) {
    const Case& c = GetParam();
    ipcompPolicy.compression = c.transform;
    ipcompPolicy.encap = c.encap;
    // The module's compressors may run on several cores when the policy asks.
    ike1Host().multicore = c.multicore ? 1u << IKE_PROTO_IPCOMP : 0;
    LogCapture logs(3);
    ResponderEnd end;
    // Our initiator's SPIs apart from our responder's (same counter until
    // the fork), so that crosswise means something.
    run(
        0, end, IKE_XCHG_MAIN, nullptr,
        [this] {
            ike1Host().reservedSpis.resize(ike1Host().reservedSpis.size() + 16, IKE_PROTO_AH);
            requestBundle();
        },
        [] { return !ike1Host().bundles.empty(); });
    ASSERT_NE(nullptr, initiator);
    ASSERT_EQ(1u, ike1Host().bundles.size()) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(1u, end.bundles);
    const IkeIPsecSa& ours = ike1Host().bundles[0].sa;
    const IkeIPsecSa::Slot& comp = ours.slots[IKE_PROTO_IPCOMP];
    EXPECT_EQ(c.transform, comp.words[3]);
    for (int p : {IKE_PROTO_IPCOMP, IKE_PROTO_ESP}) {
        const IkeIPsecSa::Slot& s = ours.slots[p];
        EXPECT_NE(0u, s.spi[0]) << p;
        EXPECT_NE(s.spi[0], s.spi[1]) << p;
        EXPECT_EQ(s.spi[0], end.spis[p][1]) << "our outbound is their inbound, protocol " << p;
        EXPECT_EQ(s.spi[1], end.spis[p][0]) << "their outbound is our inbound, protocol " << p;
    }
    EXPECT_EQ(0u, comp.spi[0] & 0xFFFF0000u) << "a CPI: two bytes and two zero bytes";
    EXPECT_EQ(c.encap, (uint32_t)ike1Host().bundles[0].encap.mode);
    EXPECT_EQ(c.encap, (uint32_t)end.encap.mode);
    const std::string module = std::to_string(c.moduleId) + " module" + (c.multicore ? " multicore" : "");
    const std::string expected =
        "ipcomp " + std::to_string(c.transform) + " [" + module + ", " + module + "] lifetimes 0/0/0 esp 28800s";
    EXPECT_EQ(expected, kt::readFile(kt::testRoot() + "/bundle-" + std::to_string(getpid())));
    EXPECT_EQ(expected, responderBundle());
}

INSTANTIATE_TEST_SUITE_P(Compressions, QuickMode1IpcompCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace

// This binary has no IKEv2 side.
