// The child SA's SPIs between our IKEv2 code and charon's user-space IPsec:
// the SA database and the packet module hold an SPI as its wire bytes lie,
// so the bundle's bytes as held are the ones charon lists, and the ESP
// charon sends through the child carries our inbound SPI's bytes as held
// (tshark reads them from the captured packet). Both roles: our responder
// reserves its SPI for the SA payload it answers with, our initiator for
// the one it offers.
#include "ike2_charon_fixture.h"

namespace {

struct Ike2CharonEsp : Ike2Charon {
    // A datagram from charon's selector address to our side of the child,
    // sent inside charon's namespace: charon's IPsec takes it into the child.
    void sendThroughCharon() {
        std::thread([this] {
            const int nsfd = open(("/run/netns/" + charon.ns).c_str(), O_RDONLY);
            if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
            close(nsfd);
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x0A5B0001);  // 10.91.0.1
            to.sin_addr.s_addr = htonl(0x0A5C0007);    // 10.92.0.7
            to.sin_port = htons(9);
            const char data[] = "through the child";
            if (bind(fd, (const sockaddr*)&from, sizeof from) == 0)
                (void)sendto(fd, data, sizeof data, 0, (const sockaddr*)&to, sizeof to);
            close(fd);
        }).join();
    }
    // The first ESP datagram at our NAT traversal port (a zero first word
    // marks an IKE message instead); empty when none comes.
    Bytes receiveEsp() {
        for (int i = 0; i < 8; ++i) {
            const Bytes d = receiveNatt();
            if (d.empty()) return d;
            if (d.size() >= 8 && ikeGet32(d.data()) != 0) return d;
        }
        return {};
    }
    // Our SA's one bundle; charon lists its SPIs (checked by expectChild).
    void expectEspCarriesOurSpi(IkeSa* sa) {
        std::vector<khost::Bundle> ours;
        for (const khost::Bundle& b : khost::sadb().bundles())
            if (b.ref == sa->mySpi) ours.push_back(b);
        ASSERT_EQ(1u, ours.size());
        ASSERT_EQ(1u, ours[0].sas.size());
        const uint32_t in = ours[0].sas[0].spi[1];
        sendThroughCharon();
        const Bytes esp = receiveEsp();
        ASSERT_GE(esp.size(), 8u) << "charon sent no ESP\n" << listSas() << kt::readFile(logDir + "/charon.log");
        EXPECT_EQ(spiText(in), hexOf(Bytes(esp.begin(), esp.begin() + 4)))
            << "the packet's SPI: our inbound SPI's bytes as held";
        if (!kt::haveProgram("tshark")) return;
        const std::string pcap = logDir + "/esp.pcap";
        writePcap(pcap, {esp}, {true});
        const auto rows = tsharkColumns({"tshark", "-r", pcap, "-d", "udp.port==500,udpencap", "-T", "fields"},
                                        {"esp.spi", "esp.sequence"});
        ASSERT_EQ(1u, rows.size());
        EXPECT_EQ("0x" + spiText(in), rows[0][0]);
        EXPECT_EQ("1", rows[0][1]) << "charon's first packet of the child";
    }
};

}  // namespace

TEST_F(Ike2CharonEsp, ResponderSpiInCharonsEsp) {
    initiate("aes128-sha256-modp2048");
    IkeSa* sa = answerInitAndAuth();
    ASSERT_NE(nullptr, sa);
    expectEstablished(sa);
    expectEspCarriesOurSpi(sa);
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

TEST_F(Ike2CharonEsp, InitiatorSpiInCharonsEsp) {
    startInitiator("aes128-sha256-modp2048");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    completeAuth(sa);
    expectEspCarriesOurSpi(sa);
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}
