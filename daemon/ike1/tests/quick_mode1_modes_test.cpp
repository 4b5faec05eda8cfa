// Quick Mode between two of our engines in the other encapsulations:
// transport mode, AH with ESP in one bundle, and transport mode through a
// (forced) NAT, where the original addresses travel in NAT-OA payloads and
// the bundles carry them.
#include <gtest/gtest.h>

#include <string>

#include "quick_mode1_peers_fixture.h"

using namespace ikt;

namespace {

using QuickMode1Modes = QuickMode1Peers;

std::string joined(LogCapture& logs) {
    std::string all;
    for (const std::string& l : logs.lines()) all += l + "\n";
    return all;
}

TEST_F(QuickMode1Modes, TransportEsp) {
    qmPolicy.encap = 2;
    LogCapture logs(3);
    ResponderEnd end;
    bothUp(end, logs);
    if (HasFatalFailure()) return;
    const auto& b = ike1Host().bundles[0];
    EXPECT_EQ(2, b.encap.mode);
    EXPECT_EQ(2, end.encap.mode);
    expectCrossed(b.sa, end, IKE_PROTO_ESP);
    EXPECT_EQ(0u, b.sa.slots[IKE_PROTO_AH].spi[0]);
    EXPECT_EQ(0u, end.spis[IKE_PROTO_AH][0]);
    EXPECT_EQ(kA, b.encap.localAddr);
    EXPECT_EQ(kB, b.encap.remote.address);
    EXPECT_EQ(0, b.encap.remote.port) << "no NAT traversal: no ports";
}

// The initiator installs at the commit handshake's last message, after the
// responder: the responder's bundle waits for the initiator's first packet
// before the module sends on it (flag 0x10), the initiator's does not.
TEST_F(QuickMode1Modes, TheResponderBundleWaitsForTheInitiatorsFirstPacket) {
    LogCapture logs(3);
    ResponderEnd end;
    bothUp(end, logs);
    if (HasFatalFailure()) return;
    EXPECT_EQ(0x01, ike1Host().bundles[0].encap.flags & 0x11);
    EXPECT_EQ(0x10, end.encap.flags & 0x11);
}

TEST_F(QuickMode1Modes, AhWithEspInOneBundle) {
    qmPolicy.ahInteg = 0x66005000;
    LogCapture logs(3);
    ResponderEnd end;
    bothUp(end, logs);
    if (HasFatalFailure()) return;
    const auto& b = ike1Host().bundles[0];
    EXPECT_EQ(1, b.encap.mode);
    EXPECT_EQ(1, end.encap.mode);
    expectCrossed(b.sa, end, IKE_PROTO_AH);
    expectCrossed(b.sa, end, IKE_PROTO_ESP);
    EXPECT_EQ(0u, b.sa.slots[IKE_PROTO_IPCOMP].spi[0]);
}

TEST_F(QuickMode1Modes, TransportThroughNatCarriesNatOa) {
    LPARAMS::server.IKE.NATT_POLICY.setValue(1);
    qmPolicy.encap = 2;
    LogCapture logs(3);
    ResponderEnd end;
    bothUp(end, logs, 0x81);
    if (HasFatalFailure()) return;
    const auto& b = ike1Host().bundles[0];
    EXPECT_EQ(18, b.encap.mode) << joined(logs);
    EXPECT_EQ(18, end.encap.mode);
    expectCrossed(b.sa, end, IKE_PROTO_ESP);
    EXPECT_EQ(kA, b.encap.localAddr);
    EXPECT_EQ(kB, b.encap.remote.address);
    EXPECT_EQ(kB, end.encap.localAddr);
    EXPECT_EQ(kA, end.encap.remote.address);
    // NAT-OAi and NAT-OAr in messages 1 (ours) and 2 (our responder's).
    size_t withOa = 0;
    for (const std::string& l : logs.lines())
        if (l.find("(Quick Mode)") != std::string::npos && l.find("OA[12](IP4){127.0.0.1}") != std::string::npos &&
            l.find("OA[12](IP4){127.0.0.2}") != std::string::npos)
            ++withOa;
    EXPECT_EQ(2u, withOa) << joined(logs);
}

}  // namespace
