// The DHCP client's exchanges with the scripted answerer across the link.
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "dhcp_fixture.h"
#include "journal/log_ids.h"

namespace dt {
namespace {

const uint64_t kHw = 0x1122334455667788ull;
const char* const kHwText = "8877665544332211";
const uint32_t kOffered = 0x0A010232;  // 10.1.2.50
const uint32_t kOther = 0x0A01024D;    // 10.1.2.77
const uint32_t kBroadcast = 0xFFFFFFFF;

class DhcpClient : public DhcpNet {
protected:
    void SetUp() override {
        DhcpNet::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(answerer_ && answerer_->ready());
        ASSERT_TRUE(client_.init());
        start_ = client_.xid;
        take_log();
    }
    void TearDown() override {
        client_.fini();
        DhcpNet::TearDown();
    }
    bool request(uint32_t server, uint32_t prefaddr, bool discover) {
        return client_.requestParams(server, kHw, prefaddr, params_, discover, no_log_ident());
    }

    dhcp::client_t client_;
    dhcp::params_t params_;
    uint32_t start_ = 0;
};

uint32_t option_address(const dhcp::message_t& m, uint8_t code) {
    const uint8_t* value;
    uint8_t length;
    if (!dhcp::find_option(m, code, value, length) || length != 4) return 0;
    return (uint32_t)value[0] << 24 | (uint32_t)value[1] << 16 | (uint32_t)value[2] << 8 | value[3];
}

TEST_F(DhcpClient, ADiscoveryFillsAddressMaskDnsAndBroadcast) {
    Lease lease;
    lease.broadcast = 0x0A0102FF;
    answerer_->serve(lease);
    ASSERT_TRUE(request(0, 0, true));
    EXPECT_EQ(dotted(params_.addr), "10.1.2.50");
    EXPECT_EQ(dotted(params_.server), "10.1.2.2");
    EXPECT_EQ(params_.mask, kMask24);
    EXPECT_EQ(dotted(params_.broadcast), "10.1.2.255");
    EXPECT_EQ(params_.dns, std::vector<uint32_t>{kServer});

    const std::vector<Seen> seen = answerer_->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(dhcp::message_type(seen[0].message), dhcp::DHCPDISCOVER);
    EXPECT_EQ(seen[0].message.length, 249u);
    EXPECT_EQ(seen[0].to, kBroadcast);
    EXPECT_EQ(seen[0].from, kGateway);
    EXPECT_EQ(dhcp::field32(seen[0].message, dhcp::OFF_XID), start_);
    EXPECT_EQ(dhcp::message_type(seen[1].message), dhcp::DHCPREQUEST);
    EXPECT_EQ(seen[1].message.length, 261u);
    EXPECT_EQ(seen[1].to, kBroadcast) << "both messages go where the first went";
    EXPECT_EQ(dhcp::field32(seen[1].message, dhcp::OFF_XID), start_ + 1) << "a new transaction after the OFFER";
    EXPECT_EQ(option_address(seen[1].message, dhcp::OPT_REQUESTED_ADDR), kOffered);
    EXPECT_EQ(option_address(seen[1].message, dhcp::OPT_SERVER_ID), kServer);
    EXPECT_EQ(client_.xid, start_ + 2);

    const std::vector<Logged> log = take_log();
    EXPECT_EQ(ids_of(log), (std::vector<unsigned>{642, 639, 635, 643, 639, 635, 644}));
    const std::string n = std::to_string(start_), n1 = std::to_string(start_ + 1);
    EXPECT_EQ(texts_of(log, 642), std::vector<std::string>{"DHCP\tInitiated DHCP DISCOVER (#" + n + "): hwaddr = " +
                                                           kHwText + ", prefaddr = 0.0.0.0, servaddr = 0.0.0.0"});
    EXPECT_EQ(texts_of(log, 643), std::vector<std::string>{"DHCP\tInitiated DHCP REQUEST (#" + n1 + "): hwaddr = " +
                                                           kHwText + ", prefaddr = 10.1.2.50, servaddr = 10.1.2.2"});
    EXPECT_EQ(texts_of(log, 644),
              std::vector<std::string>{"DHCP\tDone params request by DHCP (#" + n1 + "): hwaddr = " + kHwText +
                                       ", prefaddr = 10.1.2.50, servaddr = 10.1.2.2 , discover \\\n\tReceived params: "
                                       "server: 10.1.2.2, addr: 10.1.2.50, mask: 255.255.255.0, broadcast: "
                                       "10.1.2.255, DNS: 10.1.2.2"});
    const std::vector<std::string> sent = texts_of(log, 639);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].rfind("DHCP\tSent message: \\\n\\\nDHCP message to: 255.255.255.255, size: 249", 0), 0u)
        << sent[0];
    const std::vector<std::string> received = texts_of(log, 635);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].rfind("DHCP\tReceived message: \\\n\\\nDHCP message from: 10.1.2.2, size: ", 0), 0u)
        << received[1];
    EXPECT_NE(received[1].find("OPT 53: DHCP message type DHCPACK"), std::string::npos);
}

TEST_F(DhcpClient, HowARequestStarts) {
    struct Case {
        const char* name;
        uint32_t server, prefaddr;
        bool discover;
        int first;
        uint32_t to, length;
    };
    const Case cases[] = {
        {"known server and address: REQUEST alone, unicast", kServer, kOther, false, dhcp::DHCPREQUEST, kServer, 261},
        {"discover set with a server and an address: DISCOVER unicast", kServer, kOther, true, dhcp::DHCPDISCOVER,
         kServer, 255},
        {"a preferred address and no server: DISCOVER broadcast", 0, kOther, true, dhcp::DHCPDISCOVER, kBroadcast, 255},
    };
    Lease lease;
    lease.addr = kOther;
    answerer_->serve(lease);
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        params_ = dhcp::params_t();
        const uint32_t xid = client_.xid;
        ASSERT_TRUE(request(c.server, c.prefaddr, c.discover));
        EXPECT_EQ(params_.addr, kOther);
        const std::vector<Seen> seen = answerer_->seen();
        ASSERT_GT(seen.size(), before);
        const Seen& first = seen[before];
        EXPECT_EQ(dhcp::message_type(first.message), c.first);
        EXPECT_EQ(first.to, c.to);
        EXPECT_EQ(first.message.length, c.length);
        EXPECT_EQ(option_address(first.message, dhcp::OPT_REQUESTED_ADDR), kOther);
        EXPECT_EQ(client_.xid, xid + (c.discover ? 2 : 1));
        before = seen.size();
    }
    EXPECT_TRUE(texts_of(take_log(), 642).size() == 2u) << "no DISCOVER logged for the REQUEST alone";
}

TEST_F(DhcpClient, AnAckWithoutDnsKeepsTheOffersList) {
    Lease lease;
    lease.dns = {kServer, 0x08080808};
    lease.ack_dns = false;
    answerer_->serve(lease);
    ASSERT_TRUE(request(0, 0, true));
    EXPECT_EQ(params_.dns, (std::vector<uint32_t>{kServer, 0x08080808}));
    EXPECT_EQ(params_.mask, kMask24);
    EXPECT_EQ(params_.broadcast, 0u) << "none given";
}

TEST_F(DhcpClient, TheRequestNamesOption54ElseSiaddr) {
    struct Case {
        const char* name;
        uint32_t server_id, siaddr;
    };
    const Case cases[] = {
        {"option 54 and a boot server in siaddr", kServer, 0x0A010263},
        {"siaddr alone", 0, kServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lease lease;
        lease.server_id = c.server_id;
        lease.siaddr = c.siaddr;
        answerer_->serve(lease);
        const size_t before = answerer_->seen().size();
        params_ = dhcp::params_t();
        ASSERT_TRUE(request(0, 0, true));
        const std::vector<Seen> seen = answerer_->seen();
        ASSERT_EQ(seen.size(), before + 2);
        EXPECT_EQ(dhcp::field32(seen[before + 1].message, dhcp::OFF_SIADDR), kServer);
        EXPECT_EQ(option_address(seen[before + 1].message, dhcp::OPT_SERVER_ID), kServer);
        EXPECT_EQ(params_.server, kServer) << "the ACK's source";
    }
}

TEST_F(DhcpClient, TheLeasesServerIsTheAcksOption54ElseItsSource) {
    // A server of several addresses answering from another one than it names.
    answerer_->answer_from_second_address(true);
    struct Case {
        const char* name;
        uint32_t server_id, server;
    };
    const Case cases[] = {
        {"option 54", kServer, kServer},
        {"no option 54: the source", 0, kServer2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lease lease;
        lease.server_id = c.server_id;
        answerer_->serve(lease);
        params_ = dhcp::params_t();
        ASSERT_TRUE(request(0, 0, true));
        EXPECT_EQ(dotted(params_.server), dotted(c.server));
    }
}

TEST_F(DhcpClient, AReleaseIsSentOnceUnicastAndRaisesTheCounter) {
    answerer_->script(nullptr);
    client_.releaseParams(kServer, kHw, kOffered, no_log_ident());
    EXPECT_EQ(client_.xid, start_ + 1);
    ASSERT_TRUE(answerer_->wait_seen(1));
    const Seen release = answerer_->seen()[0];
    EXPECT_EQ(dhcp::message_type(release.message), dhcp::DHCPRELEASE);
    EXPECT_EQ(release.message.length, 250u);
    EXPECT_EQ(release.to, kServer);
    EXPECT_EQ(dhcp::field32(release.message, dhcp::OFF_XID), start_);
    EXPECT_EQ(dhcp::field32(release.message, dhcp::OFF_CIADDR), kOffered);
    EXPECT_EQ(dhcp::field32(release.message, dhcp::OFF_YIADDR), kOffered);
    EXPECT_EQ(option_address(release.message, dhcp::OPT_SERVER_ID), kServer);
    EXPECT_EQ(option_address(release.message, dhcp::OPT_REQUESTED_ADDR), 0u) << "no option 50 in a RELEASE";
    EXPECT_EQ(release.message.data[dhcp::OFF_FLAGS], 0);
    const std::vector<Logged> log = take_log();
    EXPECT_EQ(ids_of(log), (std::vector<unsigned>{645, 639}));
    EXPECT_EQ(texts_of(log, 645),
              std::vector<std::string>{"DHCP\tRelease params requested by DHCP (#" + std::to_string(start_) +
                                       "): hwaddr = " + kHwText + ", server: 10.1.2.2, addr: 10.1.2.50"});
}

TEST_F(DhcpClient, TheBareDiscoveryProbe) {
    answerer_->serve(Lease());
    ASSERT_TRUE(client_.discoverParams(kHw, no_log_ident()));
    EXPECT_EQ(client_.xid, start_ + 1);
    const std::vector<Seen> seen = answerer_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message.length, 247u);
    EXPECT_EQ(seen[0].to, kBroadcast);
}

TEST_F(DhcpClient, WaitingForAnAnswer) {
    answerer_->script(nullptr);
    const bytes_t offer = opt_type(dhcp::DHCPOFFER) + opt_addr(54, kServer) + bytes_t{255};
    uint32_t from = 0;

    // Another transaction's answer is skipped and the wait goes on.
    answerer_->send(reply(start_ + 5, kHw, kOffered, kServer, offer));
    answerer_->send(reply(start_, kHw, kOffered, kServer, offer));
    EXPECT_TRUE(client_.readResponce(dhcp::DHCPOFFER, from, 5, no_log_ident()));
    EXPECT_EQ(from, kServer);
    std::vector<Logged> log = take_log();
    EXPECT_EQ(ids_of(log), (std::vector<unsigned>{636, 635}));
    ASSERT_EQ(texts_of(log, 636).size(), 1u);
    EXPECT_EQ(texts_of(log, 636)[0].rfind(
                  "DHCP\tReceived message ignored, reason: wrong transaction id: " + std::to_string(start_ + 5) +
                      ", expected: " + std::to_string(start_) + " \\\n\\\nDHCP message from: 10.1.2.2, ",
                  0),
              0u)
        << texts_of(log, 636)[0];

    // An unfitting datagram when the time is up: 638.
    answerer_->send(reply(start_, kHw, kOffered, kServer, {255}));
    ASSERT_TRUE(datagram_waiting(client_));
    EXPECT_FALSE(client_.readResponce(dhcp::DHCPOFFER, from, 0, no_log_ident()));
    log = take_log();
    EXPECT_EQ(ids_of(log), (std::vector<unsigned>{636, 638}));
    EXPECT_EQ(texts_of(log, 638), std::vector<std::string>{"DHCP\tReceive message timeout (#" + std::to_string(start_) +
                                                           ") DHCPOFFER, wait time: 0 sec"});

    // Nothing when the time runs out: 637.
    EXPECT_FALSE(client_.readResponce(dhcp::DHCPACK, from, 0, no_log_ident()));
    log = take_log();
    EXPECT_EQ(texts_of(log, 637),
              std::vector<std::string>{"DHCP\tReceive message error (#" + std::to_string(start_) + ") DHCPACK"});
    EXPECT_EQ(ids_of(log), std::vector<unsigned>{637});

    // A NAK while an ACK is awaited is skipped; the wait then runs out: 637.
    answerer_->send(reply(start_, kHw, 0, kServer, opt_type(dhcp::DHCPNAK) + bytes_t{255}));
    ASSERT_TRUE(datagram_waiting(client_));
    EXPECT_FALSE(client_.readResponce(dhcp::DHCPACK, from, 1, no_log_ident()));
    log = take_log();
    EXPECT_EQ(ids_of(log), (std::vector<unsigned>{636, 637}));
    EXPECT_NE(texts_of(log, 636).at(0).find("reason: YIADDR not specified "), std::string::npos);

    // An OFFER naming no server at all is refused.
    answerer_->send(reply(start_, kHw, kOffered, 0, opt_type(dhcp::DHCPOFFER) + bytes_t{255}));
    ASSERT_TRUE(datagram_waiting(client_));
    EXPECT_FALSE(client_.readResponce(dhcp::DHCPOFFER, from, 0, no_log_ident()));
    EXPECT_NE(texts_of(take_log(), 636).at(0).find("reason: SIADDR not specified "), std::string::npos);
}

TEST_F(DhcpClient, ANakToTheRequestFailsItAfterItsWholeWait) {
    answerer_->script([](const dhcp::message_t& m) -> std::vector<bytes_t> {
        if (dhcp::message_type(m) == dhcp::DHCPDISCOVER)
            return {reply_to(m, kOffered, kServer, opt_type(dhcp::DHCPOFFER) + opt_addr(54, kServer) + bytes_t{255})};
        return {reply_to(m, 0, kServer, opt_type(dhcp::DHCPNAK) + opt_addr(54, kServer) + bytes_t{255})};
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(request(0, 0, true));
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(29)) << "the NAK ends nothing";
    const std::vector<Logged> log = take_log();
    EXPECT_EQ(ids_of(log), (std::vector<unsigned>{642, 639, 635, 643, 639, 636, 637}));
    EXPECT_EQ(client_.xid, start_ + 1) << "raised for the OFFER only";
}

TEST_F(DhcpClient, WithoutASocketRequestsFailAndReleasesAreDropped) {
    client_.fini();
    take_log();
    EXPECT_FALSE(request(kServer, kOther, true));
    client_.releaseParams(kServer, kHw, kOther, no_log_ident());
    EXPECT_FALSE(client_.discoverParams(kHw, no_log_ident()));
    const std::vector<Logged> log = take_log();
    EXPECT_EQ(texts_of(log, 641), std::vector<std::string>{"DHCP\tDHCP module not initialized. Request canceled (#" +
                                                           std::to_string(start_) + "): hwaddr = " + kHwText +
                                                           ", prefaddr = 10.1.2.77, servaddr = 10.1.2.2 , discover"});
    EXPECT_EQ(ids_of(log), std::vector<unsigned>{641});
    EXPECT_EQ(client_.xid, start_);
    EXPECT_TRUE(answerer_->seen().empty());
}

TEST_F(DhcpClient, ABindFailureIsLoggedAndTheSocketKept) {
    client_.fini();
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(dhcp::CLIENT_PORT);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << strerror(errno);
    take_log();
    dhcp::client_t second;
    EXPECT_FALSE(second.init());
    EXPECT_GE(second.sock, 0) << "the run goes on with the socket";
    second.fini();
    ::close(holder);
    const std::vector<Logged> log = take_log();
    EXPECT_EQ(texts_of(log, 646), std::vector<std::string>{"DHCP\tInit failed: bind error: -1"});
    EXPECT_EQ(ids_of(log), (std::vector<unsigned>{646, 648}));
}

TEST_F(DhcpClient, SocketTexts) {
    const int fd = client_.sock;
    client_.fini();
    EXPECT_EQ(client_.sock, -1);
    EXPECT_EQ(texts_of(take_log(), 648), std::vector<std::string>{"DHCP\tSocket deleted: " + std::to_string(fd)});
    ASSERT_TRUE(client_.init());
    EXPECT_EQ(texts_of(take_log(), 647),
              std::vector<std::string>{"DHCP\tSocket created: " + std::to_string(client_.sock)});
}

}  // namespace
}  // namespace dt
