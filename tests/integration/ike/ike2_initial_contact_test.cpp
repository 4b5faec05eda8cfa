// INITIAL_CONTACT from a restarted charon: the IKE SA it forgot goes once
// the new one is authenticated, and not before.
#include "ike2_charon_fixture.h"

namespace {

struct Ike2InitialContact : Ike2Charon {
    void TearDown() override {
        ikeSetClock(nullptr);
        Ike2Charon::TearDown();
    }
};

// An hour on: the old SA is past the age at which a new contact spares it.
time_t anHourLater() { return time(nullptr) + 3600; }

}  // namespace

// charon forgets its IKE SA with us (a forced local terminate, its Delete
// lost) and comes again with INITIAL_CONTACT: first with a wrong preshared
// key, which we refuse and which leaves the old SA alone, then with the
// right one, whose authentication removes the old SA (reason 42).
TEST_F(Ike2InitialContact, RestartedPeerRemovesItsOldSa) {
    initiate("aes128-sha256-modp2048");
    IkeSa* old = answerInitAndAuth();
    ASSERT_NE(nullptr, old);
    expectEstablished(old);
    ASSERT_EQ(0, charon.swanctl("--terminate --ike t --force"));
    receiveNatt();  // charon's Delete, which we never see
    ASSERT_TRUE(kt::eventually([&] { return listSas().find("t: #") == std::string::npos; })) << listSas();
    ikeSetClock(anHourLater);

    struct Case {
        const char* secret;
        bool authenticated;
    } cases[] = {{"not the test psk", false}, {"test psk", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secret);
        host().sent.clear();
        initiate("aes128-sha256-modp2048", c.secret);
        IkeSa* sa = answerInitAndAuth();
        ASSERT_NE(nullptr, sa);
        ASSERT_NE(old, sa);
        EXPECT_NE(std::string::npos,
                  kt::readFile(logDir + "/charon.log").rfind("generating IKE_AUTH request 1 [ IDi N(INIT_CONTACT)"))
            << "charon announced its first contact";
        if (c.authenticated) {
            expectEstablished(sa);
            EXPECT_TRUE(old->dead()) << std::hex << (unsigned)old->getState();
            EXPECT_EQ(42u, old->getDeleteWord() >> 16) << std::hex << old->getDeleteWord();
            EXPECT_FALSE(sa->dead());
            sa->destroy(ikeReason(IKE_DEL_CLEARING));
        } else {
            expectRefused(sa, "t");
            EXPECT_FALSE(old->dead()) << "an unauthenticated contact removes nothing";
            EXPECT_EQ(IKE_STATE_WITH_IPSEC, old->getState());
        }
        ikeSaList.releaseSa(sa);
    }
    ikeSaList.releaseSa(old);
}
