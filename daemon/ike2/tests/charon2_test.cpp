// charon reads what we form: IKE_SA_INIT requests built from our SA, KE and
// Nonce codecs go to charon as IKEv2 responder (in a network namespace of
// its own) for a table of proposal lists; its answers pass our checks and
// name the expected choice, or NO_PROPOSAL_CHOSEN for a disjoint list.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "charon_peer.h"
#include "codec_case.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_payload_handlers.h"
#include "ike2/ike2_sa_payload.h"
#include "ike_fakes.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "v2_support.h"

using namespace ikt;

namespace {

// charon as IKEv2 responder.
struct Charon2 : CharonPeer {
    bool start() {
        // With DoS protection off and a high cookie threshold, charon answers the first request
        // with its SA choice. The test never finishes an IKE SA, so it leaves half-open ones
        // behind, and a COOKIE answer would carry no SA payload to check.
        return CharonPeer::start("kmi33",
                                 "random nonce aes sha1 sha2 md5 hmac modp gmp gcm openssl kernel-netlink "
                                 "socket-default vici kdf",
                                 "  dos_protection = no\n  cookie_threshold = 1000\n");
    }
    // Only the IKE proposal list varies. The preshared key and the child make the connection
    // complete, but the test stops after IKE_SA_INIT and uses neither.
    bool load(const std::string& proposals) {
        return loadConf("connections { t { version = 2\n local_addrs = 127.0.0.1\n proposals = " + proposals +
                        "\n local { auth = psk\n id = 127.0.0.1 }\n remote { auth = psk }\n"
                        " children { c { esp_proposals = aes128-sha256 } } } }\n"
                        "secrets { ike-1 { secret = \"kormine test\" } }\n");
    }
};

struct AcceptAll : Ike2SaRater {
    // Both ratings are 0 for whatever is asked, so no local preference takes part and the result
    // rests on what charon put in its answer.
    int32_t rateProtoSet(uint16_t) override { return 0; }
    int32_t rateTransform(int, uint16_t, const IkeSaParams&) override { return 0; }
};

// The first payload of a type in a received message's chain (null none).
IkePayload find(const Message& m, uint8_t type) {
    uint8_t t = m.header().nextPayload();
    // t is the type of the payload at offset at, because a payload's type stands in the header
    // before it. That is why the next type is read before at moves on. Lengths are taken as they
    // stand, so call this after checkReceived has accepted the message.
    for (uint32_t at = IKE_HEADER_SIZE; t != 0 && at + 4 <= m.size();) {
        const IkePayload p(m.bytes() + at);
        if (t == type) return p;
        t = p.next();
        at += p.length();
    }
    return IkePayload();
}

struct CharonReads : ProviderCase {
    Ike2HandlersInstalled handlers;
};

// The same numbers index choice.params[0].transform below: the cipher is read from transform[2],
// the PRF from transform[4] and the integrity from transform[1].
enum : uint32_t { kMode = 0, kInteg = 1, kCipher = 2, kPrf = 4, kDh = 5 };

}  // namespace

TEST_F(CharonReads, IkeSaInitFromOurCodecs) {
    KT_REQUIRE_ROOT();
    if (access("/usr/lib/ipsec/charon", X_OK) != 0) GTEST_SKIP() << "charon is not installed";
    Charon2 charon;
    ASSERT_TRUE(charon.start()) << "charon did not start";
    struct Case {
        const char* name;
        // A kind may be listed more than once; the entries are then alternatives, as with AES-CBC
        // 128 and 256 in the first case.
        std::vector<std::pair<uint32_t, uint32_t>> ours;  // (kind, engine id) of one IKE parameter set
        const char* theirs;
        bool chosen;
        // Expected engine ids, read only when chosen is true. integ is 0 in the AES-GCM case
        // although we offer an integrity algorithm, since a combined-mode cipher is negotiated
        // without one.
        uint32_t cipher, prf, integ, dh;
    } cases[] = {
        {"AES-CBC 128 or 256 against aes256",
         {{kCipher, 0x2002f10}, {kCipher, 0x2002f20}, {kPrf, 0x6005000}, {kInteg, 0x66005000}, {kDh, 0x1006300}},
         "aes256-sha256-modp2048",
         true,
         0x2002f20,
         0x6005000,
         0x66005000,
         0x1006300},
        {"AES-CBC and AES-GCM as two proposals, charon takes the second",
         {{kCipher, 0x2002f10}, {kCipher, 0x6a002f10}, {kPrf, 0x6005100}, {kInteg, 0x46001400}, {kDh, 0x1006400}},
         "aes128gcm16-prfsha384-modp3072",
         true,
         0x6a002f10,
         0x6005100,
         0,
         0x1006400},
        {"several PRFs and integrities",
         {{kCipher, 0x2002f18},
          {kPrf, 0x6001400},
          {kPrf, 0x6005200},
          {kInteg, 0x46001400},
          {kInteg, 0xc6005200},
          {kDh, 0x1006300}},
         "aes192-sha512-modp2048",
         true,
         0x2002f18,
         0x6005200,
         0xc6005200,
         0x1006300},
        {"disjoint lists",
         {{kCipher, 0x2000318}, {kPrf, 0x6001400}, {kInteg, 0x46001400}, {kDh, 0x1006300}},
         "aes256-sha512-modp4096",
         false,
         0,
         0,
         0,
         0},
    };
    unsigned spiSeed = 1;
    for (const Case& c : cases) {
        ASSERT_TRUE(charon.load(c.theirs)) << c.name;
        IkeSaSingleProposal policy;
        for (const auto& kv : c.ours) EXPECT_TRUE(policy.addParam(IKE2_PB_IKE, kv.first, kv.second, false));
        // One state serves the whole exchange: the SA offer fills its candidates, the KE body is
        // formed from them, and charon's KE payload is read back into it. The offer therefore has
        // to be formed before the KE body.
        IkeKe2 ke;
        Ike2SaFormInput in;
        in.dh = true;
        in.candidates = &ke.candidates;
        Bytes sa, keBody;
        uint32_t value = 0;
        ASSERT_EQ(ike2FormSaOffer({&policy}, in, sa, &value), 0u) << c.name;
        ASSERT_EQ(ike2FormKeBody(ke, true, 0, keBody, &value), 0u) << c.name;
        // IKE version 2.0, exchange 34 (IKE_SA_INIT), the initiator flag and message id 0.
        Builder request(0x20, 34, 0x08, 0);
        // The first eight header bytes are the initiator SPI. It starts at 0xA1 for the first case
        // and 0xA2 for the second, so charon sees a new IKE SA and not a repeat of the last
        // request.
        for (int i = 0; i < 8; ++i) request.b[i] = (uint8_t)(0xA0 + spiSeed + i);
        ++spiSeed;
        // The formed SA begins with its 4-byte payload header, which is cut off because the
        // builder writes its own; the KE body has none. The Nonce is 32 bytes, within the 16 to
        // 256 that IKEv2 allows.
        request.payload(33, Bytes(sa.begin() + 4, sa.end())).payload(34, keBody).payload(40, Bytes(32, 0x5C));
        const Bytes answer = charon.exchange(request.done());
        // 28 bytes are a bare IKE header, so a useful answer must be longer.
        ASSERT_GT(answer.size(), 28u) << c.name << ": charon did not answer";
        Message m(answer);
        ASSERT_TRUE(m.checkReceived()) << c.name << ": " << m.error();
        if (!c.chosen) {
            EXPECT_TRUE(lookupNotification(&m, IKE2_N_NO_PROPOSAL_CHOSEN)) << c.name << "\n" << m.log.text();
            EXPECT_FALSE(find(m, 33)) << c.name;
            continue;
        }
        const IkePayload answerSa = find(m, 33);
        ASSERT_TRUE(answerSa) << c.name << "\n" << m.log.text();
        Ike2SaParseInput pin;
        pin.dh = true;
        // We read the answer as the initiator that made the offer, not as the side that picks from
        // it.
        pin.responder = false;
        AcceptAll any;
        Ike2SaChoice choice;
        ASSERT_EQ(ike2ChooseSa(answerSa, pin, any, choice), 0u) << c.name;
        EXPECT_EQ(choice.params[0].transform[2], c.cipher) << c.name;
        EXPECT_EQ(choice.params[0].transform[4], c.prf) << c.name;
        EXPECT_EQ(choice.params[0].transform[1], c.integ) << c.name;
        EXPECT_EQ(choice.dhGroup, c.dh) << c.name;
        // Its KE payload is in our group and reads back into the DH state.
        const IkePayload theirKe = find(m, 34);
        ASSERT_TRUE(theirKe) << c.name;
        EXPECT_TRUE(ike2ProcKe(&m, theirKe, ke, true, IkeLogger::lid, 0)) << c.name;
        EXPECT_GT(ke.receivedLength, 0) << c.name;
    }
}
