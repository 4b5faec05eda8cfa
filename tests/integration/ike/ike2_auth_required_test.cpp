// Our responder authenticates before it installs anything: charon's own
// IKE_AUTH request, opened with the SA's keys and sealed again, sets up the
// IKE SA and child SA; the same request without its AUTH payload is
// refused (INVALID_SYNTAX: a mandatory payload is missing), and neither
// side keeps an IKE SA or a child SA.
#include <algorithm>

#include "ike2_peer_seal.h"

namespace {

struct Ike2AuthRequired : Ike2Charon {};

}  // namespace

TEST_F(Ike2AuthRequired, ResponderInstallsNothingWithoutTheInitiatorsAuth) {
    struct Case {
        const char* name;
        bool dropAuth;
    } cases[] = {{"charon's request sealed again", false}, {"the request without AUTH", true}};
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().sent.clear();
        const std::string connection = "a" + std::to_string(++n);
        initiate("aes128-sha256-modp2048", "test psk", "aes128-sha256", connection);
        IkeSa* sa = takeInitRequest();
        ASSERT_NE(nullptr, sa);
        ASSERT_EQ(1u, host().sent.size()) << "the IKE_SA_INIT answer";
        const Bytes answer = host().sent.back().bytes;
        sendto(charon.fd, answer.data(), answer.size(), 0, (const sockaddr*)&charonIke, sizeof charonIke);
        Bytes auth;
        do auth = receiveNatt();  // past the Delete of the last case's SA
        while (auth.size() >= 32 && auth[4 + 18] != 35);
        ASSERT_GE(auth.size(), 32u) << "charon's IKE_AUTH request";
        // Our responder derives its keys from message 3: charon's logged ones.
        const PeerKeys keys = loggedPeerKeys(logDir + "/charon.log");
        auto inner = openFromPeer(keys, auth);
        ASSERT_FALSE(inner.empty()) << "charon's request opens with its logged keys";
        const auto isAuth = [](const std::pair<uint8_t, Bytes>& p) { return p.first == IKE2_PLD_AUTH; };
        ASSERT_EQ(1, std::count_if(inner.begin(), inner.end(), isAuth));
        if (c.dropAuth) inner.erase(std::remove_if(inner.begin(), inner.end(), isAuth), inner.end());
        takeAtNatt(sa, sealAsPeer(keys, &auth[4], 1, inner[0].first, chain(inner), 35));
        ASSERT_EQ(2u, host().sent.size()) << "an IKE_AUTH answer";
        if (c.dropAuth) {
            // The missing mandatory payload fails the message: INVALID_SYNTAX alone.
            std::vector<std::vector<std::string>> rows;
            if (tsharkReads(sa, {host().sent[1].bytes}, rows, {"isakmp.typepayload", "isakmp.notify.msgtype"})) {
                ASSERT_EQ(1u, rows.size());
                EXPECT_EQ("46,41", rows[0][0]);
                EXPECT_EQ("7", rows[0][1]);
            }
            expectRefused(sa, connection, "INVALID_SYNTAX");
        } else {
            expectEstablished(sa);
            EXPECT_EQ(0xFA, sa->getState());
            sa->destroy(ikeReason(IKE_DEL_CLEARING));
            // charon forgets it too, or the next case's equal connection would use it.
            ASSERT_EQ(0, charon.swanctl("--terminate --ike " + connection + " --force"));
        }
        ikeSaList.releaseSa(sa);
    }
}
