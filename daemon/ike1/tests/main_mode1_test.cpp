// Main Mode against charon (in a network namespace of its own) over the
// real engine and provider: our initiator with charon's responder and
// charon's initiator with our responder, for a table of transforms. The
// datagrams go between the engine's send binding and the test's socket in
// charon's namespace. In every run charon lists the IKE SA with our
// cookies, our SKEYID_d, _a and _e equal charon's logged ones and the
// RFC 2409 reference fed with charon's Diffie-Hellman secret and the
// captured nonces and cookies, and tshark, given the encryption key,
// decodes all six messages. A wrong preshared key leaves message 5
// unreadable to our responder and no SA. Two of our engines, one process
// each, make the cases no charon can (the Huttunen NAT traversal variant, a
// plain Aggressive Mode message 3).
#include "main_mode1_fixture.h"
#include "main_mode1_sig_fixture.h"
#include "own_peers1_fixture.h"

#include <arpa/inet.h>
#include <endian.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

using namespace ikt;

// Main Mode with a preshared key, both roles, for four transforms (one of
// them an elliptic curve group).
TEST_F(MainMode1, PresharedKeyBothRolesWithCharon) {
    KT_REQUIRE_PROGRAM("tshark");
    const struct Case {
        const char* proposals;
        uint32_t cipher, hash, group;
        const char* prf;
        unsigned keyLength, block;
    } cases[] = {
        {"aes128-sha256-modp2048", 0x2002F10, 0x1005000, 0x1006300, "sha256", 16, 16},
        {"aes256-sha1-modp1536", 0x2002F20, 0x1001400, 0x1006200, "sha1", 32, 16},
        {"3des-md5-modp1024", 0x2000318, 0x1001200, 0x1006100, "md5", 24, 8},
        {"aes128-sha256-ecp256", 0x2002F10, 0x1005000, 0x1007400, "sha256", 16, 16},
    };
    for (const Case& c : cases)
        for (bool initiator : {true, false}) {
            SCOPED_TRACE(std::string(c.proposals) + (initiator ? " initiator" : " responder"));
            policy.cipher = c.cipher, policy.hash = c.hash, policy.group = c.group;
            std::ofstream(charon.log, std::ios::trunc).flush();
            LogCapture logs(3);
            ASSERT_TRUE(charon.load(c.proposals, kSecret, initiator ? 0 : charon.port()));
            run(initiator);
            established(c.prf, c.keyLength, c.block, logs);
            charon.swanctl("--terminate --ike t --timeout 5");
            dropEnds();
        }
}

// Aggressive Mode with a preshared key, both roles; our message 3 goes
// encrypted.
TEST_F(MainMode1, AggressiveModeBothRolesWithCharon) {
    KT_REQUIRE_PROGRAM("tshark");
    aggressive = true;
    for (bool initiator : {true, false}) {
        SCOPED_TRACE(initiator ? "initiator" : "responder");
        LogCapture logs(3);
        ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret, initiator ? 0 : charon.port(), true));
        run(initiator, 3);
        established("sha256", 16, 16, logs);
        if (initiator && wire.size() == 3) {
            EXPECT_EQ(1, wire[2][19] & 1) << "message 3 encrypted";
        }
        charon.swanctl("--terminate --ike t --timeout 5");
        dropEnds();
    }
}

// Our Aggressive Mode responder resends message 2 on the responder's waits
// (1, 2, 4, 8 and 16 seconds, on the test's clock) until charon's message 3,
// held back meanwhile, arrives; then the SA is established.
TEST_F(MainMode1, AggressiveModeResponderResendsMessageTwoUntilMessageThree) {
    KT_REQUIRE_PROGRAM("tshark");
    aggressive = true;
    // The test's clock from now on (the timer service counts from the
    // system's).
    g_now = time(nullptr);
    ikeSetClock(fakeClock);
    struct Restore {
        ~Restore() { ikeSetClock(nullptr); }
    } restore;
    LogCapture logs(3);
    ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret, charon.port(), true));
    bool natt = false;
    uint16_t from = 0;
    Bytes m1 = charon.next(20000, natt, from);
    ASSERT_FALSE(m1.empty());
    while (m1.size() >= 28 && m1[18] != 4) m1 = charon.next(3000, natt, from);  // charon may end an older SA
    ASSERT_GE(m1.size(), 28u);
    wire.push_back(m1);
    IkeProcessInMessage(local, IkeIpPort(kLo, from), m1.data(), (uint32_t)m1.size());
    ASSERT_EQ(1u, host().sent.size()) << ::testing::PrintToString(logs.lines());
    ours = ikeSaList.getSa(IkeIpPort(kLo, from), 0, IkeHeader(m1.data()).initiatorSpi64(), false);
    ASSERT_NE(nullptr, ours);
    wire.push_back(host().sent[0].bytes);
    charon.send(host().sent[0].bytes, false, from);
    const Bytes m3 = charon.next(3000, natt, from);
    ASSERT_FALSE(m3.empty());
    // Held back: our message 2 goes again; from its fifth sending on in
    // fragments, since charon announced IKE fragmentation.
    const time_t start = g_now;
    std::vector<long> resent;
    size_t seen = host().sent.size();
    for (int s = 1; s <= 31; ++s) {
        ++g_now;
        timerService.tickTimer();
        if (host().sent.size() == seen) continue;
        resent.push_back((long)(g_now - start));
        Bytes joined;
        for (size_t i = seen; i < host().sent.size(); ++i) {
            const Bytes& g = host().sent[i].bytes;
            if (resent.size() < 4)
                joined = g;
            else if (g.size() > 36 && g[16] == IKE1_PLD_FRAGM)
                joined.insert(joined.end(), g.begin() + 36, g.end());
        }
        EXPECT_EQ(resent.size() < 4 ? 1u : 2u, host().sent.size() - seen) << "sending " << resent.size() + 1;
        EXPECT_EQ(resent.size() >= 4,
                  (host().sent.back().bytes[19] & 1) == 0 && host().sent.back().bytes[16] == IKE1_PLD_FRAGM);
        seen = host().sent.size();
        EXPECT_EQ(wire[1], joined) << "the same message 2";
    }
    // The responder's table: after 1, 2, 4 and 8 seconds, then in fragments
    // from the start of the table again (2, 4, 8).
    EXPECT_EQ((std::vector<long>{1, 3, 7, 15, 17, 21, 29}), resent);
    wire.push_back(m3);
    IkeProcessInMessage(local, IkeIpPort(kLo, from), m3.data(), (uint32_t)m3.size());
    established("sha256", 16, 16, logs);
}

// Our Aggressive Mode offer: preshared-key and signature transforms go
// together (charon takes the preshared key); of two DH groups only the
// first one's transforms are offered.
TEST_F(MainMode1, AggressiveModeOfferKeepsOneGroupAndBothClasses) {
    KT_REQUIRE_PROGRAM("tshark");
    aggressive = true;
    for (bool groups : {false, true}) {
        SCOPED_TRACE(groups ? "two groups" : "two classes");
        policy.moreMethods.clear(), policy.moreGroups.clear();
        if (groups)
            policy.moreGroups = {0x1006200};
        else
            policy.moreMethods = {0x3000200};
        LogCapture logs(3);
        ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret, 0, true));
        run(true, 3);
        established("sha256", 16, 16, logs);
        ASSERT_FALSE(wire.empty());
        const std::string pcap = charon.dir + "/am1.pcap";
        writePcap(pcap, {wire[0]}, {false});
        const auto rows = tsharkColumns(
            {"tshark", "-r", pcap, "-T", "fields", "-E", "separator=/t"},
            {"isakmp.prop.transforms", "isakmp.ike.attr.group_description", "isakmp.ike.attr.authentication_method"});
        ASSERT_EQ(1u, rows.size());
        EXPECT_EQ(groups ? "1" : "2", rows[0][0]) << rows[0][1] << " " << rows[0][2];
        EXPECT_EQ(std::string::npos, rows[0][1].find("5")) << "no transform of group 5";
        charon.swanctl("--terminate --ike t --timeout 5");
        dropEnds();
    }
}

// charon's HASH_R with one byte changed (message 6 decrypted and encrypted
// again with the reference's key along the IV chain): our initiator ends
// with authentication failed (100/24, event 96), no SA.
TEST_F(MainMode1, OneWrongByteOfHashRFailsTheInitiator) {
    ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret));
    tamper = [this](Bytes& d) {
        if (d.size() < 28 || d[18] != 2 || !(d[19] & 1) || wire.size() != 6) return;
        const auto ref = reference("sha256", 16, 16);
        ASSERT_TRUE(ref.count("key"));
        // The IV: the last cipher block of our message 5.
        const Bytes& m5 = wire[4];
        uint8_t iv[16];
        memcpy(iv, m5.data() + m5.size() - 16, 16);
        const size_t n = (d.size() - 28) / 16 * 16;
        aesCbc(ref.at("key"), iv, d.data() + 28, n, false);
        // ID then HASH: its first data byte.
        ASSERT_EQ(8, d[28]) << "HASH after the ID";
        const size_t idLength = (size_t)d[30] << 8 | d[31];
        ASSERT_LT(28 + idLength + 4, n + 28);
        d[28 + idLength + 4] ^= 0x01;
        aesCbc(ref.at("key"), iv, d.data() + 28, n, true);
    };
    LogCapture logs(3);
    run(true);
    ASSERT_NE(nullptr, ours);
    EXPECT_FALSE(ours->reached(IKE_STATE_ESTABLISHED)) << "not established";
    EXPECT_EQ(100u, ours->getDeleteWord() >> 16);
    const std::vector<unsigned> ids = logs.ids();
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), 96u)) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.has("Authentication failed"));
}

// With the forced NAT traversal policy our own NAT-D hash is zero: charon
// sees us behind a NAT, and both ends move to the NAT traversal ports.
TEST_F(MainMode1, ForcedNatTraversalPolicyMakesCharonSeeANat) {
    ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret));
    nattPolicy = 0x81;
    LogCapture logs(3);
    run(true);
    ASSERT_NE(nullptr, ours);
    EXPECT_EQ(IKE_STATE_ESTABLISHED, ours->getState()) << ::testing::PrintToString(logs.lines());
    EXPECT_NE(0u, ours->getFlags() & 0x800000u) << "forced NAT traversal";
    ASSERT_GE(wire.size(), 3u);
    // Message 3: the local hash (the second NAT-D) is all zeros.
    const Bytes m3 = wire[2];
    size_t at = 28, natd = 0;
    bool zero = false;
    for (uint8_t t = m3[16]; t != 0 && at + 4 <= m3.size(); at += ikeGet16(&m3[at + 2])) {
        if (t == 20 && ++natd == 2) {
            const uint16_t len = ikeGet16(&m3[at + 2]);
            zero = std::all_of(m3.begin() + at + 4, m3.begin() + at + len, [](uint8_t b) { return b == 0; });
        }
        t = m3[at];
    }
    EXPECT_EQ(2u, natd);
    EXPECT_TRUE(zero);
    EXPECT_NE(std::string::npos, kt::readFile(charon.log).find("remote host is behind NAT"));
    EXPECT_EQ(charon.nattPort(), ours->local.port);
    EXPECT_EQ(1u, nattSent) << "message 5 from the NAT traversal port";
}

// A policy lifetime shorter than charon's proposal goes into our message 6
// as RESPONDER-LIFETIME, which tshark reads; with charon's Unity vendor ID
// our message 2 echoes it and message 6 carries no lifetime.
TEST_F(MainMode1, ResponderLifetimeInMessageSixAndUnityEcho) {
    KT_REQUIRE_PROGRAM("tshark");
    policy.respLifetime = 1800;
    for (bool unity : {false, true}) {
        SCOPED_TRACE(unity ? "unity" : "plain");
        if (unity) {
            charon.stop();
            ASSERT_TRUE(charon.start(false, "  cisco_unity = yes\n"));
            local = IkeIpPort(kLo, (uint16_t)charon.port());
            LPARAMS::server.IKE.NATT_PORT.setValue(charon.nattPort());
        }
        ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret, charon.port()));
        LogCapture logs(3);
        run(false);
        ASSERT_NE(nullptr, ours);
        EXPECT_EQ(IKE_STATE_ESTABLISHED, ours->getState()) << ::testing::PrintToString(logs.lines());
        EXPECT_EQ(1800u, ours->expireTime) << "the shorter lifetime applies";
        ASSERT_EQ(6u, wire.size());
        auto ref = reference("sha256", 16, 16);
        const std::string pcap = charon.dir + "/rl.pcap";
        writePcap(pcap, wire, {false, true, false, true, false, true});
        const std::string uat = "uat:ikev1_decryption_table:" + toHex(wire[0].data(), 8) + "," + ref["key"];
        const auto rows = tsharkColumns({"tshark", "-r", pcap, "-o", uat, "-T", "fields", "-E", "separator=/t"},
                                        {"isakmp.notify.msgtype", "_ws.malformed"});
        ASSERT_EQ(6u, rows.size());
        EXPECT_EQ(unity ? "" : "24576", rows[5][0]) << "RESPONDER-LIFETIME in message 6";
        EXPECT_EQ("", rows[5][1]);
        // Unity's vendor ID in our message 2 only when charon sent it.
        const VidDescription* u = nullptr;
        for (const VidDescription& e : viddata)
            if (e.id() == IKE_VID_CISCO_UNITY) u = &e;
        ASSERT_NE(nullptr, u);
        const Bytes id(u->bytes, u->bytes + u->length());
        const bool echoed = std::search(wire[1].begin(), wire[1].end(), id.begin(), id.end()) != wire[1].end();
        EXPECT_EQ(unity, echoed);
        charon.swanctl("--terminate --ike t --timeout 5");
        dropEnds();
    }
}

// ike-scan from charon's namespace probes our responder with Main Mode
// message 1: a table of transform lists gets message 2 with the one
// transform the policy takes (AES-128, SHA2-256, group 14 and preshared
// keys, or the best rated), and of the vendor IDs sent only those we pick
// come back.
TEST_F(MainMode1, IkeScanGetsTheChosenTransformAndOurVendorIds) {
    KT_REQUIRE_PROGRAM("ike-scan");
    policy.rate = [](const IkeSaParams& p) {
        if (p.transform[2] == 0x2002F10 && p.transform[1] == 0x1005000 && p.transform[5] == 0x1006300) return 0;
        if (p.transform[2] == 0x2000318) return 5;  // 3DES: acceptable, rated worse
        return 0xFFF;
    };
    const std::string dpd = "afcad71368a1f1c96b8696fc77570100";
    const std::string unknown = "0123456789abcdef0123456789abcdef";
    const struct Case {
        std::vector<std::string> args;
        const char* sa;  // ike-scan's text of the chosen transform
        bool dpdBack;
    } cases[] = {
        {{"--trans=(1=7,14=128,2=4,3=1,4=14)"},
         "SA=(Auth=PSK Enc=AES KeyLength=128 Hash=SHA2-256 Group=14:modp2048)",
         false},
        {{"--trans=(1=7,14=256,2=2,3=1,4=5)", "--trans=(1=7,14=128,2=4,3=1,4=14)", "--trans=(1=5,2=2,3=1,4=2)"},
         "SA=(Auth=PSK Enc=AES KeyLength=128 Hash=SHA2-256 Group=14:modp2048)",
         false},
        {{"--trans=(1=7,14=256,2=2,3=1,4=5)", "--trans=(1=5,2=2,3=1,4=2)"},
         "SA=(Auth=PSK Enc=3DES Hash=SHA1 Group=2:modp1024)",
         false},
        {{"--trans=(1=7,14=128,2=4,3=1,4=14)", "--vendor=" + unknown, "--vendor=" + dpd},
         "SA=(Auth=PSK Enc=AES KeyLength=128 Hash=SHA2-256 Group=14:modp2048)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
        LogCapture logs(3);
        const kt::CommandResult scan = ikeScan(c.args);
        ASSERT_EQ(1u, host().sent.size()) << ::testing::PrintToString(logs.lines()) << scan.output;
        EXPECT_NE(std::string::npos, scan.output.find("Main Mode Handshake returned")) << scan.output;
        EXPECT_NE(std::string::npos, scan.output.find(c.sa)) << scan.output;
        EXPECT_EQ(c.dpdBack, scan.output.find("VID=" + dpd) != std::string::npos) << scan.output;
        EXPECT_EQ(std::string::npos, scan.output.find("VID=" + unknown)) << scan.output;
        dropEnds();
    }
}

// ike-scan's Aggressive Mode message 1 whose first transform has no
// authentication method (a later one has): no proposal chosen, event 90
// with the SA, and an informational exchange carries NO-PROPOSAL-CHOSEN in
// the clear to ike-scan, which reads it; no message 2, no SA.
TEST_F(MainMode1, AggressiveModeFirstTransformWithoutMethodIsNoProposalChosen) {
    KT_REQUIRE_PROGRAM("ike-scan");
    ike1Host().realInformational = true;
    LogCapture logs(3);
    const kt::CommandResult scan =
        ikeScan({"--aggressive", "--dhgroup=14", "--id=scan@example.org", "--trans=(1=7,14=128,2=4,4=14)",
                 "--trans=(1=7,14=128,2=4,3=1,4=14)", "--timeout=2000"});
    ASSERT_EQ(1u, host().sent.size()) << ::testing::PrintToString(logs.lines()) << scan.output;
    const Bytes& info = host().sent[0].bytes;
    ASSERT_GE(info.size(), 40u);
    EXPECT_EQ(5, info[18]) << "informational";
    EXPECT_EQ(0, info[19] & 1) << "in the clear";
    EXPECT_EQ(11, info[16]) << "a lone notify";
    EXPECT_EQ(14, ikeGet16(&info[28 + 10])) << "NO-PROPOSAL-CHOSEN";
    EXPECT_NE(std::string::npos, scan.output.find("NO-PROPOSAL-CHOSEN")) << scan.output;
    const std::vector<unsigned> ids = logs.ids();
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), 90u)) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.has("No Proposal chosen from the following")) << ::testing::PrintToString(logs.lines());
    EXPECT_NE(ike1Host().made.end(), std::find(ike1Host().made.begin(), ike1Host().made.end(), 'I'));
    EXPECT_EQ(nullptr, ours) << "no SA remains";
    dropEnds();
}

// ike-scan's Aggressive Mode message 1 offering two DH groups: each
// transform of the second group is ignored with event 87 "Multiple DH
// Groups" and the transform of the first group is chosen.
TEST_F(MainMode1, AggressiveModeSecondDhGroupIsIgnored) {
    KT_REQUIRE_PROGRAM("ike-scan");
    // Rated acceptable, not best: the choice goes on to the later transforms.
    policy.rate = [](const IkeSaParams&) { return 5; };
    LogCapture logs(3);
    const kt::CommandResult scan =
        ikeScan({"--aggressive", "--dhgroup=14", "--id=scan@example.org", "--trans=(1=7,14=128,2=4,3=1,4=14)",
                 "--trans=(1=7,14=128,2=4,3=1,4=5)", "--trans=(1=5,2=2,3=1,4=2)"});
    ASSERT_FALSE(host().sent.empty()) << ::testing::PrintToString(logs.lines()) << scan.output;
    const std::vector<unsigned> ids = logs.ids();
    EXPECT_EQ(2, std::count(ids.begin(), ids.end(), 87u)) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.has("Multiple DH Groups")) << ::testing::PrintToString(logs.lines());
    EXPECT_NE(std::string::npos, scan.output.find("Aggressive Mode Handshake returned")) << scan.output;
    EXPECT_NE(std::string::npos, scan.output.find("Group=14:modp2048")) << scan.output;
    dropEnds();
}

// A restarted charon's INITIAL-CONTACT (in its message 5) deletes our old
// SA of the same identity, with reason 42, once the new SA is
// authenticated (charon sends it only for a peer identity without
// wildcards).
TEST_F(MainMode1, InitialContactFromARestartedCharonDeletesTheOldSa) {
    charon.remoteId = "127.0.0.1";
    ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret, charon.port()));
    run(false);
    ASSERT_NE(nullptr, ours);
    ASSERT_EQ(0xF7, ours->getState());
    IkeSa* old = ours;
    ours = nullptr;
    host().sent.clear();
    wire.clear();
    // Made long ago (a young twin would be spared), and the new SA comes
    // to the same local port.
    old->creationTime -= 1000;
    charon.stop();
    ASSERT_TRUE(charon.start(false, "", local.port));
    ASSERT_EQ(local.port, charon.port());
    LPARAMS::server.IKE.NATT_PORT.setValue(charon.nattPort());
    LogCapture logs(3);
    ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret, charon.port()));
    run(false);
    ASSERT_NE(nullptr, ours);
    EXPECT_NE(old, ours);
    EXPECT_EQ(IKE_STATE_ESTABLISHED, ours->getState()) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.has("INITIAL-CONTACT")) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(42u, old->getDeleteWord() >> 16) << ::testing::PrintToString(logs.lines());
    EXPECT_NE(0, old->dead()) << "the old SA is gone";
    old->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(old);
}

TEST_F(MainMode1, WrongPresharedKeyLeavesMessageFiveUnreadable) {
    ASSERT_TRUE(charon.load("aes128-sha256-modp2048", "not the same", charon.port()));
    LogCapture logs(3);
    run(false, 5);
    ASSERT_NE(nullptr, ours);
    EXPECT_FALSE(ours->reached(IKE_STATE_ESTABLISHED)) << "not established";
    // Reason 108, with the hint for preshared keys.
    EXPECT_TRUE(
        logs.has("Multiple violations of Message structure after decryption (probably caused by Preshared "
                 "Key mismatch)"))
        << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(std::string::npos, charon.sas().find("ESTABLISHED"));
}

// charon on the user-space data path forces UDP encapsulation: our end
// sees the NAT (events 64 and 65 at most once each side of the pair) and
// moves to the NAT traversal ports from message 5 (initiator) or 6
// (responder).
TEST_F(MainMode1Natt, ForcedEncapsulationMovesTheSaToTheNatPort) {
    for (bool initiator : {true, false}) {
        SCOPED_TRACE(initiator ? "initiator" : "responder");
        LogCapture logs(3);
        ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret, initiator ? 0 : charon.port()));
        run(initiator);
        ASSERT_NE(nullptr, ours) << ::testing::PrintToString(logs.lines());
        EXPECT_EQ(IKE_STATE_ESTABLISHED, ours->getState())
            << std::hex << (int)ours->getState() << " " << ::testing::PrintToString(logs.lines());
        EXPECT_EQ(charon.nattPort(), ours->local.port);
        EXPECT_EQ(5500, ours->remote.port) << "charon's NAT traversal port";
        EXPECT_EQ(1u, nattSent) << "messages from the NAT traversal port";
        const std::vector<unsigned> ids = logs.ids();
        EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), 64u)) << "NAT detected";
        const std::string listed = charon.sas();
        EXPECT_NE(std::string::npos, listed.find("ESTABLISHED")) << listed;
        EXPECT_NE(std::string::npos, listed.find("127.0.0.1[4500]")) << listed;
        EXPECT_NE(std::string::npos, listed.find("127.0.0.1[5500]")) << listed;
        charon.swanctl("--terminate --ike t --timeout 5");
        dropEnds();
    }
}

// Main Mode with RSA signatures, both roles: our CR in message 3 or 4,
// CERT and SIG in 5 and 6 (tshark reads them), each end's signature checked
// by the other with the certificate it received.
TEST_F(MainMode1Sig, RsaSignaturesBothRolesWithCharon) {
    KT_REQUIRE_PROGRAM("tshark");
    for (bool initiator : {true, false}) {
        SCOPED_TRACE(initiator ? "initiator" : "responder");
        LogCapture logs(3);
        ASSERT_TRUE(charon.loadSig(pki.dir, "charon.test", initiator ? 0 : charon.port()));
        signed_ = 0;
        run(initiator);
        ASSERT_EQ(6u, wire.size()) << (charon.sas(), charonSays());
        established("sha256", 16, 16, logs);
        EXPECT_EQ(1u, signed_) << "one signature of ours";
        EXPECT_NE(std::string::npos, charon.sas().find("kormine.test"));
        ASSERT_EQ(6u, wire.size());
        const auto ref = reference("sha256", 16, 16);
        const std::string pcap = charon.dir + "/sig.pcap";
        writePcap(pcap, wire, {false, true, false, true, false, true});
        const std::string uat = "uat:ikev1_decryption_table:" + toHex(wire[0].data(), 8) + "," + ref.at("key");
        const auto rows = tsharkColumns({"tshark", "-r", pcap, "-o", uat, "-T", "fields", "-E", "separator=/t"},
                                        {"isakmp.certreq.type", "isakmp.cert.encoding", "isakmp.sig", "isakmp.hash"});
        ASSERT_EQ(6u, rows.size());
        // Our CR goes in message 3 or 4 (charon's initiator sends its own with message 5).
        EXPECT_EQ("4", rows[initiator ? 2 : 3][0]) << "CR of X.509 certificates";
        for (size_t i = 2; i < 6; ++i) {
            SCOPED_TRACE("message " + std::to_string(i + 1));
            EXPECT_EQ(i >= 4 ? "4" : "", rows[i][1]) << "CERT";
            EXPECT_EQ(i >= 4, !rows[i][2].empty()) << "SIG";
            EXPECT_EQ("", rows[i][3]) << "no HASH";
        }
        charon.swanctl("--terminate --ike t --timeout 5");
        dropEnds();
    }
}

// charon's certificate from a CA our end does not trust: no peer
// credential, 101/24 and event 100, no SA.
TEST_F(MainMode1Sig, UntrustedCertificateIsNoPeerCredential) {
    trust(pki.path("other.pem"));
    ASSERT_TRUE(charon.loadSig(pki.dir, "charon.test"));
    LogCapture logs(3);
    run(true);
    ASSERT_NE(nullptr, ours);
    EXPECT_FALSE(ours->reached(IKE_STATE_ESTABLISHED)) << "not established";
    EXPECT_EQ(101u, ours->getDeleteWord() >> 16) << "101/24";
    const std::vector<unsigned> ids = logs.ids();
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), 100u)) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.has("is not authorized to communicate with this host")) << ::testing::PrintToString(logs.lines());
}

// DPD with charon (dpd_delay = 2s) over protected informational exchanges:
// charon's R-U-THERE is answered with an R-U-THERE-ACK of its sequence; our
// liveness request sends an R-U-THERE whose ACK from charon ends the
// series; tshark decrypts the four informational messages. With charon
// killed, a series of our R-U-THEREs ends the SA as a dead peer.
TEST_F(MainMode1, DeadPeerDetectionWithCharon) {
    KT_REQUIRE_PROGRAM("tshark");
    ike1Host().realInformational = true;
    charon.connExtra = " dpd_delay = 2s\n";
    ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret));
    LogCapture logs(3);
    run(true);
    ASSERT_NE(nullptr, ours);
    ASSERT_EQ(0xF7, ours->getState()) << ::testing::PrintToString(logs.lines());
    auto* sa = static_cast<Ike1Sa*>(ours);
    std::vector<Bytes> infos;
    std::vector<bool> fromCharon;
    // charon's next informational message (empty: none within the wait).
    auto charonInfo = [&](int ms) {
        bool natt = false;
        uint16_t from = 0;
        for (Bytes d = charon.next(ms, natt, from); !d.empty(); d = charon.next(ms, natt, from))
            if (d.size() >= 28 && d[18] == 5) {
                infos.push_back(d), fromCharon.push_back(true);
                IkeProcessInMessage(local, IkeIpPort(kLo, from), d.data(), (uint32_t)d.size());
                return d;
            }
        return Bytes();
    };
    auto forward = [&](size_t at) {
        ASSERT_LT(at, host().sent.size());
        infos.push_back(host().sent[at].bytes), fromCharon.push_back(false);
        charon.send(host().sent[at].bytes, false, charon.ikePort);
    };
    const size_t before = host().sent.size();
    // charon probes after 2 s without traffic.
    const Bytes probe = charonInfo(6000);
    ASSERT_FALSE(probe.empty()) << "charon's R-U-THERE";
    ASSERT_EQ(before + 1, host().sent.size()) << ::testing::PrintToString(logs.lines());
    forward(before);
    // Our probe, once the peer was silent for the idle time.
    g_now = time(nullptr) + (time_t)LPARAMS::server.IKE.DPD_IDLE_TIME.getValue() + 1;
    ikeSetClock(fakeClock);
    struct Restore {
        ~Restore() { ikeSetClock(nullptr); }
    } restore;
    IkeRequestCheckLiveness ask;
    ours->processEventNR(&ask, false);
    ASSERT_EQ(before + 2, host().sent.size()) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(1u, sa->dpd.count) << "one R-U-THERE of the series";
    forward(before + 1);
    ASSERT_FALSE(charonInfo(3000).empty()) << "charon's R-U-THERE-ACK";
    EXPECT_EQ(0u, sa->dpd.count) << "the ACK ends the series";
    EXPECT_EQ(0, sa->dpd.seriesStart);
    EXPECT_EQ(0, ours->dead());

    // tshark: the four informational messages, decrypted along the phase-1 IV.
    const auto ref = reference("sha256", 16, 16);
    std::vector<Bytes> all = wire;
    std::vector<bool> back = {false, true, false, true, false, true};
    all.insert(all.end(), infos.begin(), infos.end());
    back.insert(back.end(), fromCharon.begin(), fromCharon.end());
    const std::string pcap = charon.dir + "/dpd.pcap";
    writePcap(pcap, all, back);
    const std::string uat = "uat:ikev1_decryption_table:" + toHex(wire[0].data(), 8) + "," + ref.at("key");
    const auto rows = tsharkColumns({"tshark", "-r", pcap, "-o", uat, "-T", "fields", "-E", "separator=/t"},
                                    {"isakmp.exchangetype", "isakmp.notify.msgtype", "isakmp.notify.data",
                                     "isakmp.hash", "_ws.malformed", "_ws.expert.severity"});
    ASSERT_EQ(10u, rows.size());
    const char* types[4] = {"36136", "36137", "36136", "36137"};  // R-U-THERE, its ACK
    for (size_t i = 6; i < 10; ++i) {
        SCOPED_TRACE("informational " + std::to_string(i - 5));
        EXPECT_EQ("5", rows[i][0]);
        EXPECT_EQ(types[i - 6], rows[i][1]);
        EXPECT_FALSE(rows[i][3].empty()) << "HASH(1)";
        EXPECT_EQ("", rows[i][4]) << "malformed";
        EXPECT_EQ(std::string::npos, rows[i][5].find("8388608")) << "error-level item";
    }
    EXPECT_EQ(rows[6][2], rows[7][2]) << "the ACK carries charon's sequence";
    EXPECT_EQ(rows[8][2], rows[9][2]) << "charon's ACK carries ours";
    EXPECT_NE(rows[6][2], rows[8][2]);

    // charon is gone: a liveness request starts a series of R-U-THEREs that
    // ends our SA as a dead peer (38) once the exchange timeout has passed.
    charon.stop();
    const int64_t idle = LPARAMS::server.IKE.DPD_IDLE_TIME.getValue();
    const int64_t timeout = LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue();
    struct Settings {
        int64_t idle, timeout;
        ~Settings() {
            LPARAMS::server.IKE.DPD_IDLE_TIME.setValue(idle);
            LPARAMS::server.IKE.EXCHANGE_TIMEOUT.setValue(timeout);
        }
    } settings{idle, timeout};
    LPARAMS::server.IKE.DPD_IDLE_TIME.setValue(2);
    LPARAMS::server.IKE.EXCHANGE_TIMEOUT.setValue(6);
    g_now += 3;
    const size_t sentBefore = host().sent.size();
    IkeRequestCheckLiveness again;
    ours->processEventNR(&again, false);
    ASSERT_EQ(sentBefore + 1, host().sent.size()) << "an R-U-THERE";
    const time_t start = g_now;
    for (int s = 0; s < 20 && !ours->dead(); ++s) {
        ++g_now;
        timerService.tickTimer();
    }
    EXPECT_NE(0, ours->dead());
    EXPECT_EQ(38u, ours->getDeleteWord() >> 16) << std::hex << ours->getDeleteWord();
    EXPECT_GE(g_now - start, 6) << "not before the exchange timeout";
    EXPECT_LE(g_now - start, 7);
    EXPECT_GT(host().sent.size(), sentBefore + 1) << "R-U-THERE sent again within the series";
    for (size_t i = sentBefore; i < host().sent.size(); ++i) EXPECT_EQ(5, host().sent[i].bytes[18]);
}

// Our deletion of an established SA goes to charon in a protected
// informational message (DOI 0, ISAKMP, our cookies as the 16-byte SPI,
// tshark decrypts it), and charon's SA is gone.
TEST_F(MainMode1, OurDeleteEndsCharonsSa) {
    KT_REQUIRE_PROGRAM("tshark");
    ike1Host().realInformational = true;
    ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret));
    LogCapture logs(3);
    run(true);
    ASSERT_NE(nullptr, ours);
    ASSERT_EQ(0xF7, ours->getState()) << ::testing::PrintToString(logs.lines());
    ASSERT_NE(std::string::npos, charon.sas().find("ESTABLISHED"));
    const size_t before = host().sent.size();
    IkeRequestDeleteIkeSa del(ikeReason(IKE_DEL_SYSTEM));
    ours->processEventNR(&del, false);
    ASSERT_EQ(before + 1, host().sent.size()) << ::testing::PrintToString(logs.lines());
    const Bytes info = host().sent[before].bytes;
    charon.send(info, false, charon.ikePort);
    EXPECT_TRUE(kt::eventually([&] { return charon.sas().find("ESTABLISHED") == std::string::npos; })) << charon.sas();
    EXPECT_NE(0, ours->dead());
    EXPECT_TRUE(logs.has("IKE SA deleted (peer notified)")) << ::testing::PrintToString(logs.lines());

    const auto ref = reference("sha256", 16, 16);
    std::vector<Bytes> all = wire;
    all.push_back(info);
    const std::string pcap = charon.dir + "/del.pcap";
    writePcap(pcap, all, {false, true, false, true, false, true, false});
    const std::string uat = "uat:ikev1_decryption_table:" + toHex(wire[0].data(), 8) + "," + ref.at("key");
    const auto rows = tsharkColumns({"tshark", "-r", pcap, "-o", uat, "-T", "fields", "-E", "separator=/t"},
                                    {"isakmp.exchangetype", "isakmp.delete.doi", "isakmp.delete.protoid",
                                     "isakmp.delete.spi", "isakmp.hash", "_ws.malformed"});
    ASSERT_EQ(7u, rows.size());
    EXPECT_EQ("5", rows[6][0]);
    EXPECT_EQ("0", rows[6][1]);
    EXPECT_EQ("1", rows[6][2]);
    EXPECT_EQ(toHex(wire[3].data(), 16), [&] {
        std::string h;
        for (char c : rows[6][3])
            if (c != ':') h += (char)toupper((unsigned char)c);
        return h;
    }()) << rows[6][3];
    EXPECT_FALSE(rows[6][4].empty()) << "HASH(1)";
    EXPECT_EQ("", rows[6][5]);
}

// The credential service cannot sign: our initiator ends before message 5
// with the failed make-authentication query (85/4), nothing more is sent.
TEST_F(MainMode1Sig, FailedSignatureEndsTheInitiatorBeforeMessageFive) {
    host().signer = [this](IkeQueryMakeAuth&, Bytes&) {
        ++signed_;
        return false;
    };
    ASSERT_TRUE(charon.loadSig(pki.dir, "charon.test"));
    LogCapture logs(3);
    run(true);
    ASSERT_NE(nullptr, ours);
    EXPECT_EQ(1u, signed_);
    EXPECT_FALSE(ours->reached(IKE_STATE_ESTABLISHED)) << "not established";
    EXPECT_EQ(85u, ours->getDeleteWord() >> 16) << std::hex << ours->getDeleteWord();
    EXPECT_EQ(4u, wire.size()) << "no message 5";
}

// The Huttunen NAT traversal variant (policy "old" at both ends): agreed
// without NAT our initiator records kind 1 (the responder's SA gets a kind
// only from a detection); with the initiator's trial forcing NAT its
// zero hash makes our responder detect NAT (event 64, behind-NAT flag) and
// both ends record 0x81, yet every message stays on the IKE port 500.
TEST_F(OwnPeers, HuttunenVariantDetectsNatAndStaysOnTheIkePort) {
    LPARAMS::server.IKE.NATT_POLICY.setValue(3);
    const struct Case {
        uint8_t trialPolicy, kind, responderKind;
        bool nat;
    } cases[] = {{3, 0x01, 0, false}, {0x83, 0x81, 0x81, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nat ? "NAT forced" : "no NAT");
        LogCapture logs(3);
        ResponderEnd end;
        run(c.trialPolicy, end);
        bothEstablished(end, logs);
        if (HasFatalFailure()) return;
        EXPECT_EQ(6u, wire.size()) << "three messages each way";
        for (const Datagram& g : wire) {
            EXPECT_EQ(500, g.local.port);
            EXPECT_EQ(500, g.remote.port);
        }
        EXPECT_EQ(c.kind, initiator->conditions[3]);
        EXPECT_EQ(c.responderKind, end.nattKind);
        EXPECT_EQ(c.nat, end.behindNat) << "the responder sees a NAT";
        EXPECT_EQ(c.nat, end.event64);
        // Only the Huttunen hash payload (type 130), in messages 2
        // (received) and 3 (sent).
        size_t huttunen = 0, natd = 0;
        for (const Datagram& g : wire) {
            if ((g.bytes[19] & 1) != 0) continue;  // encrypted
            natd += !body(g.bytes, 20).empty();
            huttunen += !body(g.bytes, 130).empty();
        }
        EXPECT_EQ(0u, natd) << "no standard NAT-D";
        EXPECT_EQ(2u, huttunen) << "messages 2 and 3";
        dropInitiator();
    }
}

// Aggressive Mode's message 3 is taken encrypted (as our initiator sends
// it) or plain: the test decrypts it on the way with the initiator's
// SKEYID_e and the phase-1 IV (SHA2-256 of both public values) and clears
// the E flag; our responder is established either way.
TEST_F(OwnPeers, AggressiveModeMessageThreeEncryptedOrPlain) {
    LPARAMS::server.IKE.NATT_POLICY.setValue(0);
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "encrypted");
        LogCapture logs(3);
        ResponderEnd end;
        bool decrypted = false;
        auto change = [&](size_t index, Bytes& m) {
            if (!plain || index != 1 || wire.empty() || (m[19] & 1) == 0) return;
            Bytes both = body(host().sent[0].bytes, 4);
            const Bytes gxr = body(wire[0].bytes, 4);
            both.insert(both.end(), gxr.begin(), gxr.end());
            uint8_t iv[EVP_MAX_MD_SIZE];
            unsigned n = 0;
            EVP_Digest(both.data(), both.size(), iv, &n, EVP_sha256(), nullptr);
            ASSERT_EQ(0u, (m.size() - 28) % 16);
            aesCbc(exported(initiator, 2).substr(0, 32), iv, m.data() + 28, m.size() - 28, false);
            m[19] &= ~1;
            decrypted = true;
        };
        run(0, end, IKE_XCHG_AGGRESSIVE, change);
        bothEstablished(end, logs);
        if (HasFatalFailure()) return;
        EXPECT_EQ(plain, decrypted);
        ASSERT_EQ(2u, host().sent.size());
        EXPECT_EQ(plain ? 0 : 1, host().sent[1].bytes[19] & 1) << "message 3 as it went";
        if (plain) {
            EXPECT_EQ(8, host().sent[1].bytes[16]) << "HASH_I readable";
        }
        dropInitiator();
    }
}

// Our Aggressive Mode offer from a policy proposal with preshared keys,
// RSA signatures and an EAP-class method: the EAP transform is left out
// (mutually exclusive with the other two there), the two others go
// together, and our responder takes the first.
TEST_F(OwnPeers, AggressiveModeOfferLeavesOutAnEapMethod) {
    LPARAMS::server.IKE.NATT_POLICY.setValue(0);
    policy.moreMethods = {0x3000200, 0x1000004};
    LogCapture logs(3);
    ResponderEnd end;
    run(0, end, IKE_XCHG_AGGRESSIVE);
    bothEstablished(end, logs);
    ASSERT_FALSE(host().sent.empty());
    const Bytes sa = body(host().sent[0].bytes, 1);
    ASSERT_GE(sa.size(), 16u);
    EXPECT_EQ(2, sa[15]) << "transforms offered";
}
