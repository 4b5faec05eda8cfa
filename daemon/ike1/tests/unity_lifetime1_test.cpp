// A phase-1 lifetime our responder shortens, told in an informational
// exchange of its own right after phase 1, protected by HASH(1): after Main
// Mode to a peer that sent the Cisco Unity vendor ID (instead of message
// 6), after Aggressive Mode to every peer.
#include "main_mode1_fixture.h"

namespace {

// Runs phase 1 between our responder and a live charon process, then has tshark decrypt the
// recorded messages. runInOrder relays datagrams both ways in one loop and gathers the phase-1
// messages in wire, while informational() filters our exchange type 5 messages out of everything
// the host sent. For each case restart must come before charon.load and runInOrder, because it
// replaces the process and the ports they use.
struct UnityLifetime1 : MainMode1 {
    void SetUp() override {
        MainMode1::SetUp();
        ike1Host().realInformational = true;
    }
    // charon again, with or without Cisco Unity.
    void restart(bool unity) {
        dropEnds();
        charon.stop();
        ASSERT_TRUE(charon.start(false, unity ? "  cisco_unity = yes\n" : ""));
        // The ports are read only after the start. runInOrder tells NAT-T datagrams from plain
        // ones by comparing with local.port, so a stale value would strip a marker that isn't
        // there.
        local = IkeIpPort(kLo, (uint16_t)charon.port());
        LPARAMS::server.IKE.NATT_PORT.setValue(charon.nattPort());
    }
    // Main Mode started by charon, our datagrams handed over in order; an
    // informational one only once charon has taken message 6 (charon reads
    // datagrams on parallel threads and would otherwise decrypt it before
    // it has the last block of phase 1). wire gets the Main Mode messages.
    void runInOrder() {
        // Lives across rounds, so each datagram of ours is handed over once.
        size_t sent = 0;
        for (int round = 0; round < 40; ++round) {
            for (; sent < host().sent.size(); ++sent) {
                const Datagram& g = host().sent[sent];
                const bool natt = g.local.port != local.port;
                Bytes d = g.bytes;
                // Without the four-byte non-ESP marker the ISAKMP offsets line up: 28 header
                // bytes, exchange type at byte 18.
                if (natt) d.erase(d.begin(), d.begin() + std::min<size_t>(4, d.size()));
                if (d.size() >= 28 && d[18] == phase1Type()) wire.push_back(d);
                if (d.size() >= 28 && d[18] == 5 && !kt::eventually([this] {
                        return kt::readFile(charon.log).find("IKE_SA t[1] established") != std::string::npos;
                    }))
                    return;
                charon.send(g.bytes, natt, g.remote.port);
            }
            // Checked after the sending loop, so the informational message has already gone to
            // charon when this returns.
            if (ours != nullptr && ours->reached(IKE_STATE_ESTABLISHED) && !informational().empty()) return;
            bool natt = false;
            uint16_t from = 0;
            // The first message gets the longer wait; an empty result ends the run and leaves the
            // verdict to the test's assertions.
            const Bytes d = charon.next(ours == nullptr ? 20000 : 3000, natt, from);
            if (d.empty()) return;
            Bytes kept = d;
            if (natt) kept.erase(kept.begin(), kept.begin() + std::min<size_t>(4, kept.size()));
            // A retransmission from charon is byte-identical and is skipped, otherwise wire would
            // exceed the 3 or 6 messages the test expects.
            if (kept.size() >= 28 && kept[18] == phase1Type() &&
                std::find(wire.begin(), wire.end(), kept) == wire.end())
                wire.push_back(kept);
            const IkeIpPort to(kLo, natt ? (uint16_t)charon.nattPort() : local.port);
            IkeProcessInMessage(to, IkeIpPort(kLo, from), d.data(), (uint32_t)d.size());
            // The lookup needs the header at d's first byte, so it is done only for a datagram
            // without the marker.
            if (ours == nullptr && !natt)
                ours = ikeSaList.getSa(IkeIpPort(kLo, from), 0, IkeHeader(d.data()).initiatorSpi64(), false);
        }
    }
    uint8_t phase1Type() const { return aggressive ? 4 : 2; }
    // Our informational messages (the non-ESP marker left out).
    static std::vector<Bytes> informational() {
        std::vector<Bytes> out;
        for (const Datagram& g : host().sent) {
            Bytes d = g.bytes;
            // Here the marker is recognised by its four zero bytes, not by port as in runInOrder.
            if (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0) d.erase(d.begin(), d.begin() + 4);
            if (d.size() >= 28 && d[18] == 5) out.push_back(d);
        }
        return out;
    }
};

TEST_F(UnityLifetime1, ShortenedLifetimeGoesInAnInformationalExchange) {
    KT_REQUIRE_PROGRAM("tshark");
    policy.respLifetime = 1800;
    const struct Case {
        const char* name;
        bool aggressive, unity;
        const char* doi;
    } cases[] = {
        {"Main Mode, Unity peer", false, true, "1"},
        {"Aggressive Mode", true, false, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aggressive = c.aggressive;
        restart(c.unity);
        ASSERT_TRUE(charon.load("aes128-sha256-modp2048", kSecret, charon.port(), c.aggressive));
        LogCapture logs(3);
        runInOrder();
        ASSERT_NE(nullptr, ours);
        ASSERT_EQ(0xF7, ours->getState()) << ::testing::PrintToString(logs.lines());
        EXPECT_EQ(1800u, ours->expireTime);
        EXPECT_EQ(c.unity, (ours->peerVendors & (1u << 2)) != 0) << "charon's Unity vendor ID";
        const std::vector<Bytes> info = informational();
        ASSERT_EQ(1u, info.size()) << ::testing::PrintToString(logs.lines());
        // Byte 19 holds the ISAKMP flags, and bit 0 is the encryption flag.
        EXPECT_TRUE(info[0][19] & 1) << "encrypted";

        const size_t n = c.aggressive ? 3 : 6;
        ASSERT_EQ(n, wire.size());
        const auto ref = reference("sha256", 16, 16);
        std::vector<Bytes> all = wire;
        all.push_back(info[0]);
        std::vector<bool> back;
        // charon initiates, so odd indexes are ours: in Main Mode 1, 3 and 5 are messages 2, 4 and
        // 6. The informational message added last is ours too.
        for (size_t i = 0; i < n; ++i) back.push_back(i % 2 == 1);
        back.push_back(true);
        const std::string pcap = charon.dir + "/unity.pcap";
        writePcap(pcap, all, back);
        // tshark finds the key by the initiator cookie, the first 8 bytes of message 1.
        const std::string uat = "uat:ikev1_decryption_table:" + toHex(wire[0].data(), 8) + "," +
                                (ref.count("key") ? ref.at("key") : std::string());
        const auto rows = tsharkColumns({"tshark", "-r", pcap, "-o", uat, "-T", "fields", "-E", "separator=/t"},
                                        {"isakmp.exchangetype", "isakmp.notify.msgtype", "isakmp.hash",
                                         "isakmp.notify.doi", "_ws.malformed", "_ws.expert.severity"});
        ASSERT_EQ(n + 1, rows.size());
        for (size_t i = 0; i < n; ++i) EXPECT_EQ("", rows[i][1]) << "no lifetime in phase 1's message " << i + 1;
        // Rows follow the order of all, so index n, after the n phase-1 messages, is the
        // informational one.
        const std::vector<std::string>& r = rows[n];
        EXPECT_EQ("5", r[0]);
        EXPECT_EQ("24576", r[1]) << "RESPONDER-LIFETIME";
        EXPECT_FALSE(r[2].empty()) << "HASH(1) decrypted";
        EXPECT_EQ(c.doi, r[3]) << "DOI 1 for a Unity peer";
        EXPECT_EQ("", r[4]) << "malformed";
        EXPECT_EQ(std::string::npos, r[5].find("8388608")) << "error-level item";
        // charon read it.
        EXPECT_TRUE(kt::eventually([&] {
            return kt::readFile(charon.log).find("parsed INFORMATIONAL_V1 request") != std::string::npos;
        })) << kt::readFile(charon.log);
    }
}

}  // namespace
