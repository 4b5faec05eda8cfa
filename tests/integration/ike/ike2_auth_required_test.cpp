// Our responder authenticates before it installs anything: charon's own
// IKE_AUTH request, opened with charon's logged keys and sealed again, sets up the
// IKE SA and child SA; the same request without its AUTH payload is
// refused (INVALID_SYNTAX: a mandatory payload is missing), and neither
// side keeps an IKE SA or a child SA. Credentials and signature verdicts
// that the credential service gives later are taken where the check stopped.
#include <algorithm>
#include <thread>

#include "ike2_charon_certs.h"
#include "ike2_peer_seal.h"

namespace {

struct Ike2AuthRequired : Ike2Charon {
    // charon forgets its SA of that connection, or the next case's equal
    // connection would use it; its Delete to us is taken off our socket.
    void forgetAtCharon(const std::string& connection) {
        ASSERT_EQ(0, charon.swanctl("--terminate --ike " + connection + " --force"));
        const Bytes gone = receiveNatt();
        ASSERT_GE(gone.size(), 32u);
        EXPECT_EQ(37, gone[4 + 18]) << "charon's Delete";
    }
};
struct Ike2AuthRequiredCerts : Ike2CharonCerts {};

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
        const Bytes auth = answerInit(host().sent.back().bytes);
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
            EXPECT_EQ(IKE_STATE_WITH_IPSEC, sa->getState());
            sa->destroy(ikeReason(IKE_DEL_CLEARING));
            forgetAtCharon(connection);
        }
        ikeSaList.releaseSa(sa);
    }
}

// The credential service answers the responder's peer-credential query
// later, from another thread: the exchange waits without an answer, and
// the resumed exchange checks charon's AUTH with the credential given
// (established with the right key, refused with AUTHENTICATION_FAILED and
// nothing installed with another).
TEST_F(Ike2AuthRequired, ResponderVerifiesAfterALateCredentialAnswer) {
    struct Case {
        const char* name;
        const char* charonSecret;
        bool established;
    } cases[] = {{"charon's key", "test psk", true}, {"another key", "not the test psk", false}};
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().sent.clear();
        IkeQuery* pending = nullptr;
        host().openPeer = [&](IkeSyncQuery& q) { pending = q.async(); };
        const std::string connection = "late" + std::to_string(++n);
        initiate("aes128-sha256-modp2048", c.charonSecret, "aes128-sha256", connection);
        IkeSa* sa = answerInitAndAuth();
        ASSERT_NE(nullptr, sa);
        ASSERT_NE(nullptr, pending) << "the query waits";
        EXPECT_EQ(1u, host().sent.size()) << "no IKE_AUTH answer before the credential";
        EXPECT_FALSE(sa->dead());
        std::thread([&] {
            const CRD_HANDLE handle{IKE_CRD_PSK, const_cast<char*>(host().peerPsk.c_str()), nullptr, 0};
            EXPECT_TRUE(pending->setParam(12, reinterpret_cast<const uint8_t*>(&handle)));
            pending->done(0, 0);
        }).join();
        host().openPeer = nullptr;
        ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer after the credential";
        if (c.established) {
            expectEstablished(sa);
            EXPECT_EQ(IKE_STATE_WITH_IPSEC, sa->getState());
            sa->destroy(ikeReason(IKE_DEL_CLEARING));
            forgetAtCharon(connection);
        } else {
            expectRefused(sa, connection);
        }
        ikeSaList.releaseSa(sa);
    }
}

// The credential service checks charon's signature and gives its verdict
// later, from another thread: a late refusal (a certificate our CA did not
// issue) refuses charon with nothing installed, a late approval establishes
// the IKE SA and child SA on both sides.
TEST_F(Ike2AuthRequiredCerts, ResponderTakesALateSignatureVerdict) {
    ASSERT_TRUE(makeStranger());
    const auto check = host().verifier;
    struct Case {
        const char *cert, *id;
        bool established;
    } cases[] = {{"stranger.pem", "stranger.kormine.test", false}, {"charon.pem", "charon.kormine.test", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        host().sent.clear();
        IkeQuery* pending = nullptr;
        bool verdict = false;
        host().verifier = [&](IkeSyncQuery& q) {
            verdict = check(q);
            pending = q.async();
            return false;
        };
        charonInitiates(c.cert, c.id);
        IkeSa* sa = answerInitAndAuth();
        ASSERT_NE(nullptr, sa);
        ASSERT_NE(nullptr, pending) << "the check waits";
        EXPECT_EQ(c.established, verdict);
        EXPECT_EQ(1u, host().sent.size()) << "no IKE_AUTH answer before the verdict";
        std::thread([&] {
            const uint8_t verified = 1;
            if (verdict) {
                EXPECT_TRUE(pending->setParam(10, &verified));
            }
            pending->done(0, 0);
        }).join();
        host().verifier = check;
        ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer after the verdict";
        if (c.established) {
            expectEstablished(sa);
            sa->destroy(ikeReason(IKE_DEL_CLEARING));
        } else {
            expectRefused(sa, "u");
        }
        ikeSaList.releaseSa(sa);
    }
}
