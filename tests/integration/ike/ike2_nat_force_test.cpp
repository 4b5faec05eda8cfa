// NAT traversal forced by our policy (NATT_POLICY with its FORCE bit):
// our NAT_DETECTION_SOURCE_IP hash is zero, so charon, which sees no NAT
// itself, takes us for a host behind NAT and both move to the NAT
// traversal ports at IKE_AUTH; the child SA is UDP-encapsulated.
#include "ike2_charon_fixture.h"

namespace {

struct Ike2NatForce : Ike2Charon {
    decltype(LPARAMS::server.IKE.NATT_POLICY.getValue()) saved = LPARAMS::server.IKE.NATT_POLICY.getValue();
    void SetUp() override {
        responderEncap = false;                          // charon detects nothing of its own
        LPARAMS::server.IKE.NATT_POLICY.setValue(0x81);  // NATT_POLICY_STD_FORCE
        Ike2Charon::SetUp();
    }
    void TearDown() override {
        LPARAMS::server.IKE.NATT_POLICY.setValue(saved);
        Ike2Charon::TearDown();
    }
};

// The data of the first notify of that type in an unprotected message.
Bytes notifyData(const Bytes& d, uint16_t type) {
    unsigned t = d[16];
    for (size_t at = IKE_HEADER_SIZE; t != 0 && at + 8 <= d.size();) {
        const size_t length = (size_t)(d[at + 2] << 8 | d[at + 3]);
        if (length < 8 || at + length > d.size()) break;
        if (t == IKE2_PLD_N && (d[at + 6] << 8 | d[at + 7]) == type)
            return Bytes(d.begin() + at + 8, d.begin() + at + length);
        t = d[at];
        at += length;
    }
    return {};
}

}  // namespace

TEST_F(Ike2NatForce, InitiatorSendsAZeroSourceHash) {
    startInitiator("aes128-sha256-modp2048");
    ASSERT_EQ(1u, host().sent.size());
    const Bytes first = host().sent[0].bytes;
    EXPECT_EQ(Bytes(20, 0), notifyData(first, 16388)) << "NAT_DETECTION_SOURCE_IP all zero";
    const Bytes destination = notifyData(first, 16389);
    ASSERT_EQ(20u, destination.size());
    EXPECT_NE(Bytes(20, 0), destination) << "the destination hash is computed as ever";
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size());
    const std::string log = kt::readFile(logDir + "/charon.log");
    EXPECT_NE(std::string::npos, log.find("remote host is behind NAT")) << log;
    EXPECT_EQ(std::string::npos, log.find("faking NAT situation")) << "charon fakes nothing";
    completeAuth(sa);  // at 4500 both ways, the bundle in UDP with the peer's NAT traversal port
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}
