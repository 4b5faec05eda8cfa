// Quick Mode's own rules over the IKEv1 SA fixture: the consistency test of
// the transforms it offers (one DH group, one encapsulation, the UDP
// encapsulation of the NAT traversal kind with NAT-OA for transport), and
// the end of the bundle: the SPI of a protocol the peer left out is given
// back, keys that cannot be derived install nothing (86/209), and an
// exchange that ends before installing returns its reserved SPIs. Against
// charon (kernel-libipsec, so ESP tunnels in UDP) after a Main Mode with a
// preshared key: the bundle we install is the child charon lists.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "quick_mode1_fixture.h"
#include "ike/ike_requests.h"

#include "ike/ike1_quick_mode.h"
#include "ike/ike1_sa.h"
#include "ike/ike_version.h"
#include "ike1_fakes.h"
#include "quick_mode1_sa_fixture.h"
#include "sa_fixture.h"

using namespace ikt;

namespace {

struct QuickMode1 : Phase1Done {
    // params of AH and ESP with those encapsulation and group words.
    static void set(IkeSaParams* p, uint32_t encapAh, uint32_t groupAh, uint32_t encapEsp, uint32_t groupEsp) {
        p[0].transform[0] = encapAh, p[0].transform[5] = groupAh;
        p[1].transform[0] = encapEsp, p[1].transform[5] = groupEsp;
    }
};

TEST_F(QuickMode1, OfferedBundlesNeedOneGroupAndOneEncapsulation) {
    struct Case {
        const char* name;
        uint16_t protocols;
        uint32_t encapAh, groupAh, encapEsp, groupEsp;
        uint8_t natt;  // the IKE SA's NAT traversal kind
        const char* reason;
        uint32_t pfs;          // the PFS group fixed by the offer
        uint32_t flags;        // exchange conditions set (PFS 0x8, NAT-OA 0x20)
        uint32_t espEncapOut;  // ESP's encapsulation word after the test
    };
    const Case cases[] = {
        {"ESP tunnel, no PFS", 2, 0, 0, 1, 0, 0, nullptr, 0, 0, 1},
        {"ESP tunnel, group 14", 2, 0, 0, 1, 14, 0, nullptr, 14, 0x8, 1},
        {"AH and ESP, one group", 3, 1, 2, 1, 2, 0, nullptr, 2, 0x8, 1},
        {"AH and ESP, two groups", 3, 1, 2, 1, 14, 0, "Multiple DH Groups", 2, 0x8, 1},
        {"AH tunnel, ESP transport", 3, 1, 0, 2, 0, 0, "Contradicting encapsulation Modes", 0, 0, 2},
        {"RFC 3947 NAT: tunnel in UDP", 2, 0, 0, 1, 0, 0x83, nullptr, 0, 0, 0x11},
        {"RFC 3947 NAT: transport in UDP with NAT-OA", 2, 0, 0, 2, 0, 0x83, nullptr, 0, 0x20, 0x12},
        {"Huttunen NAT: transport, no NAT-OA", 2, 0, 0, 2, 0, 0x81, nullptr, 0, 0, 0x22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* x = new Ike1ExchangeQM(nullptr, sa);
        x->condBytes[3] = c.natt;
        IkeSaParams p[3];
        set(p, c.encapAh, c.groupAh, c.encapEsp, c.groupEsp);
        const char* r = x->saParamsInconsistent(c.protocols, p, nullptr);
        EXPECT_STREQ(c.reason, r);
        EXPECT_EQ(c.pfs, x->pfsGroup);
        EXPECT_EQ(c.flags, x->flags & (Ike1ExchangeQM::kPfs | Ike1ExchangeQM::kNatOa));
        EXPECT_EQ(c.espEncapOut, p[1].transform[0]);
        delete x;
    }
}

TEST_F(QuickMode1, ABundleWithoutKeysInstallsNothingAndGivesTheSpisBack) {
    auto* x = new Ike1ExchangeQM(nullptr, sa);
    // The peer answered ESP only; an AH SPI was reserved for the offer.
    x->ipsec.slots[IKE_PROTO_AH].spi[1] = 0x11111111;
    x->ipsec.slots[IKE_PROTO_ESP].spi[0] = 0x22222222;
    x->ipsec.slots[IKE_PROTO_ESP].spi[1] = 0x33333333;
    x->ipsec.slots[IKE_PROTO_ESP].words[2] = 0x2002F10;  // aes128-cbc
    x->pfsGroup = 0;
    EXPECT_FALSE(x->loadBundle());
    EXPECT_EQ(86u << 16 | 209u, x->result);
    EXPECT_FALSE(x->installed());
    EXPECT_TRUE(ike1Host().bundles.empty());
    ASSERT_EQ(1u, ike1Host().releasedSpis.size());
    EXPECT_EQ(IKE_PROTO_AH, ike1Host().releasedSpis[0].first);
    EXPECT_EQ(0x11111111u, ike1Host().releasedSpis[0].second);
    // The failed exchange returns the inbound SPI it still holds.
    delete x;
    ASSERT_EQ(2u, ike1Host().releasedSpis.size());
    EXPECT_EQ(IKE_PROTO_ESP, ike1Host().releasedSpis[1].first);
    EXPECT_EQ(0x33333333u, ike1Host().releasedSpis[1].second);
    EXPECT_TRUE(ike1Host().deletedIn.empty());
}

// charon starts the child after Main Mode: our responder answers with
// the commit bit, charon sends message 3 without it, and the bundle we
// install once HASH(3) verified is the child charon lists: its SPIs both
// ways, ESP tunnel in UDP between the NAT traversal ports.
// One child of a transform table row, with our end in the row's role.
struct ChildRow {
    const char* esp;                // charon's proposal
    uint32_t cipher, integ, group;  // our policy's words (0: none)
    bool initiator;
    const char* listed;          // how charon lists the child's algorithms
    const EVP_CIPHER* (*evp)();  // CBC ciphers: the OpenSSL cipher of the key; null for AEAD
    const EVP_MD* (*md)();       // the HMAC's digest; null for AEAD
    unsigned block, mac;         // cipher block and MAC length
};

const ChildRow kRows[] = {
    {"aes128-sha256", 0x2002F10, 0x66005000, 0, true, "AES_CBC-128/HMAC_SHA2_256_128", EVP_aes_128_cbc, EVP_sha256, 16,
     16},
    {"aes128-sha256", 0x2002F10, 0x66005000, 0, false, "AES_CBC-128/HMAC_SHA2_256_128", EVP_aes_128_cbc, EVP_sha256, 16,
     16},
    {"aes256-sha1", 0x2002F20, 0x46001400, 0, false, "AES_CBC-256/HMAC_SHA1_96", EVP_aes_256_cbc, EVP_sha1, 16, 12},
    {"aes256-sha1-modp2048", 0x2002F20, 0x46001400, 0x1006300, true, "AES_CBC-256/HMAC_SHA1_96/MODP_2048",
     EVP_aes_256_cbc, EVP_sha1, 16, 12},
    {"3des-md5", 0x2000300, 0x46001200, 0, true, "3DES_CBC/HMAC_MD5_96", EVP_des_ede3_cbc, EVP_md5, 8, 12},
    {"3des-md5-modp2048", 0x2000300, 0x46001200, 0x1006300, false, "3DES_CBC/HMAC_MD5_96/MODP_2048", EVP_des_ede3_cbc,
     EVP_md5, 8, 12},
    {"aes128gcm16", 0x6A002F10, 0, 0, false, "AES_GCM_16-128", nullptr, nullptr, 0, 0},
    {"aes128gcm16-modp2048", 0x6A002F10, 0, 0x1006300, true, "AES_GCM_16-128/MODP_2048", nullptr, nullptr, 0, 0},
};

// After Main Mode with a preshared key, a child per row: ours initiated
// or charon's (then our responder sends the commit bit in message 2 and
// charon's message 3 comes without it). The bundle we install is the child
// charon lists (SPIs both ways, ESP tunnel in UDP); our ESP instances
// encrypt and authenticate as charon's logged keys do; tshark, given phase
// 1's key, decodes the three Quick Mode messages; and the RFC 2409 KEYMAT
// reference over SKEYID_d, the nonces tshark read, each direction's SPI
// and with PFS the new Diffie-Hellman secret gives charon's keys.
TEST_F(QuickMode1Charon, TransformTableInBothRoles) {
    KT_REQUIRE_PROGRAM("tshark");
    // Its SAs only: the user-space data path cannot take policies between
    // two addresses that are one.
    charon.childExtra = " policies = no\n";
    for (const ChildRow& row : kRows) {
        SCOPED_TRACE(std::string(row.esp) + (row.initiator ? ", our initiator" : ", our responder"));
        LogCapture logs(3);
        charon.espProposals = row.esp;
        qmPolicy.espCipher = row.cipher, qmPolicy.espInteg = row.integ, qmPolicy.espGroup = row.group;
        block = row.block, mac = row.mac;
        ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret, row.initiator ? 0 : charon.port()));
        run(row.initiator);
        ASSERT_NE(nullptr, ours) << ::testing::PrintToString(logs.lines());
        ASSERT_EQ(0xF7, ours->getState()) << ::testing::PrintToString(logs.lines());
        // Phase 1's key before Quick Mode logs a Diffie-Hellman secret of its own.
        const auto ref = reference("sha256", 16, 16);
        static_cast<Ike1Sa*>(ours)->keys.childFlagMask = 0x7FFFFFFF;  // user-level instances
        if (row.initiator) requestBundle();
        runQuickMode();
        // charon (responder) installs its child once it has read message 3.
        std::string listed = charon.sas();
        for (int i = 0; i < 200 && listed.find("INSTALLED") == std::string::npos; ++i) listed = charon.sas();
        ASSERT_EQ(3u, qm.size()) << listed << quickModeLines(logs);
        if (!row.initiator) {
            EXPECT_TRUE(qm[1][19] & 2) << "commit bit in message 2";
            EXPECT_FALSE(qm[2][19] & 2) << "charon does not echo it";
        }
        ASSERT_EQ(1u, ike1Host().bundles.size()) << quickModeLines(logs);
        const Ike1Host::Bundle& b = ike1Host().bundles[0];
        EXPECT_EQ(17, b.encap.mode) << "tunnel in UDP";
        EXPECT_EQ(charon.nattPort(), b.encap.localPort);
        EXPECT_EQ(5500, b.encap.remote.port);
        char in[9], out[9];
        snprintf(in, sizeof in, "%08x", ntohl(b.sa.slots[IKE_PROTO_ESP].spi[1]));
        snprintf(out, sizeof out, "%08x", ntohl(b.sa.slots[IKE_PROTO_ESP].spi[0]));
        EXPECT_NE(std::string::npos, listed.find(std::string("in  ") + out)) << listed;
        EXPECT_NE(std::string::npos, listed.find(std::string("out ") + in)) << listed;
        EXPECT_NE(std::string::npos, listed.find("TUNNEL-in-UDP")) << listed;
        EXPECT_NE(std::string::npos, listed.find(std::string(row.listed) + "\n")) << listed;

        // charon's initiator keys are what the Quick Mode initiator sends with.
        const auto keys = [&](const char* name) {
            const std::vector<std::string> v = charon.logged(name);
            return v.empty() ? std::string() : v.back();
        };
        const std::string ei = keys("encryption initiator key"), er = keys("encryption responder key");
        const std::string ai = row.md ? keys("integrity initiator key") : "";
        const std::string ar = row.md ? keys("integrity responder key") : "";
        const int sendsI = row.initiator ? 0 : 1;  // our instance that has the initiator's keys
        if (row.evp != nullptr) {
            EXPECT_EQ(cbcRef(ei, row.evp(), row.block), cipherOut[sendsI]) << "cipher, initiator's";
            EXPECT_EQ(cbcRef(er, row.evp(), row.block), cipherOut[1 - sendsI]) << "cipher, responder's";
            EXPECT_EQ(macRef(ai, row.md(), row.mac), macOut[sendsI]) << "integrity, initiator's";
            EXPECT_EQ(macRef(ar, row.md(), row.mac), macOut[1 - sendsI]) << "integrity, responder's";
        }

        ASSERT_EQ(6u, wire.size());
        std::vector<Bytes> all = wire;
        all.insert(all.end(), qm.begin(), qm.end());
        const std::string pcap = charon.dir + "/qm.pcap";
        writePcap(pcap, all, {false, true, false, true, false, true, false, true, false});
        const std::string uat = "uat:ikev1_decryption_table:" + toHex(wire[0].data(), 8) + "," +
                                (ref.count("key") ? ref.at("key") : std::string());
        const auto rows = tsharkColumns({"tshark", "-r", pcap, "-o", uat, "-T", "fields", "-E", "separator=/t"},
                                        {"isakmp.exchangetype", "isakmp.hash", "isakmp.nonce", "isakmp.spi",
                                         "isakmp.key_exchange.data", "_ws.malformed", "_ws.expert.severity"});
        ASSERT_EQ(9u, rows.size());
        for (size_t i = 6; i < 9; ++i) {
            SCOPED_TRACE("Quick Mode message " + std::to_string(i - 5));
            EXPECT_EQ("32", rows[i][0]);
            EXPECT_FALSE(rows[i][1].empty()) << "HASH decrypted";
            EXPECT_EQ(i < 8, !rows[i][2].empty()) << "nonce";
            EXPECT_EQ(i < 8 && row.group != 0, !rows[i][4].empty()) << "KE";
            EXPECT_EQ("", rows[i][5]) << "malformed";
            EXPECT_EQ(std::string::npos, rows[i][6].find("8388608")) << "error-level item";
        }
        // charon logs Quick Mode's Diffie-Hellman secret only at the head of
        // its SA seed (secret | protocol | SPI | Ni | Nr).
        const std::string seed = keys("initiator SA seed");
        const size_t tail = 10 + rows[6][2].size() + rows[7][2].size();
        const std::string pfsSecret = row.group != 0 && seed.size() > tail ? seed.substr(0, seed.size() - tail) : "";
        EXPECT_EQ(row.group != 0 ? 512u : 0u, pfsSecret.size()) << "a 2048-bit secret";
        const auto km = [&](const std::string& spiHex, size_t hexLength) {
            const std::string json = "{\"prf\":\"sha256\",\"proto\":3,\"kmlen\":" + std::to_string(hexLength / 2) +
                                     ",\"sd_\":\"" + keys("SKEYID_d") + "\",\"spi_\":\"" + spiHex + "\",\"n2i_\":\"" +
                                     rows[6][2] + "\",\"n2r_\":\"" + rows[7][2] + "\"" +
                                     (pfsSecret.empty() ? "" : ",\"gqm_\":\"" + pfsSecret + "\"") + "}";
            const kt::CommandResult r = kt::run({"/usr/bin/python3", RFC2409_REF, json});
            std::string value = r.output.substr(r.output.find(' ') + 1);
            while (!value.empty() && value.back() == '\n') value.pop_back();
            for (char& c : value) c = (char)toupper((unsigned char)c);
            return value;
        };
        // Each direction's SPI is its receiver's: the responder's (message
        // 2) for the initiator's keys, the initiator's for the responder's.
        const std::string spiR = rows[7][3].substr(0, 8), spiI = rows[6][3].substr(0, 8);
        EXPECT_EQ(ei + ai, km(spiR, ei.size() + ai.size())) << spiR;
        EXPECT_EQ(er + ar, km(spiI, er.size() + ar.size())) << spiI;
        charon.swanctl("--terminate --ike t --timeout 5");
        dropEnds();
        qm.clear();
        ike1Host().bundles.clear();
    }
}

// charon's message 3 with a changed byte in its encrypted HASH(3): our
// responder, which sent the commit bit, installs nothing (charon, which
// does not echo it, took the child after message 2).
TEST_F(QuickMode1Charon, ResponderInstallsNothingWhenHashThreeFails) {
    LogCapture logs(3);
    charon.childExtra = " policies = no\n";
    charon.espProposals = "aes128-sha256";
    ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret, charon.port()));
    run(false);
    ASSERT_NE(nullptr, ours);
    ASSERT_EQ(0xF7, ours->getState());
    static_cast<Ike1Sa*>(ours)->keys.childFlagMask = 0x7FFFFFFF;
    qmTamper = [this](Bytes& d) {
        if (qm.size() != 3 || d.size() < 4 + 28 + 32) return false;
        d[d.size() - 20] ^= 0x40;  // a byte of the last cipher block but one (ends in HASH(3))
        return true;
    };
    runQuickMode();
    ASSERT_EQ(3u, qm.size()) << quickModeLines(logs);
    EXPECT_TRUE(ike1Host().bundles.empty()) << quickModeLines(logs);
    const std::string text = quickModeLines(logs);
    EXPECT_NE(std::string::npos, text.find("(HASH): Error 111")) << text;  // INVALID-HASH-INFORMATION
}

}  // namespace
