// The DHCP messages on their own: what the client sends, the checks an
// answer must pass, the option scan and the dump and parameter texts.
#include <gtest/gtest.h>

#include "dhcp_fixture.h"

namespace dt {
namespace {

using dhcp::message_t;

// Copies a datagram into a message buffer the way a receive would leave it. There is no size
// check, so the datagram must fit into the data array. Code that reads beyond the length meets
// 0xEE bytes and not convenient zeros.
message_t as_message(const bytes_t& bytes) {
    message_t m;
    memset(m.data, 0xEE, sizeof m.data);  // stale bytes behind the datagram
    memcpy(m.data, bytes.data(), bytes.size());
    m.length = (uint32_t)bytes.size();
    return m;
}

// All eight bytes differ, so a wrong byte order or a lost byte shows up in the hardware address
// field.
const uint64_t kHw = 0x1122334455667788ull;

// Only presence matters here; value and length are filled by the scan and dropped.
bool has_option(const message_t& m, uint8_t code) {
    const uint8_t* value;
    uint8_t length;
    return dhcp::find_option(m, code, value, length);
}

// Builds each kind of message into a dirty buffer and checks the result field by field.
TEST(DhcpMessages, SentMessagesHaveTheirLengthsFlagsAndFields) {
    struct Case {
        const char* name;
        std::function<void(message_t&)> build;
        uint32_t length;
        uint16_t flags;
        int type;
        uint32_t ciaddr, yiaddr, siaddr;
        bool requested;  // option 50
    };
    const uint32_t addr = 0x0A01024D, server = kServer;
    // The lengths add up from 240 bytes of header and cookie, 3 for option 53, 6 for each of
    // options 50 and 54, 5 for option 55 with three codes and 1 for the end. A DISCOVER is 240 + 3
    // + 5 + 1 = 249, and a REQUEST adds 6 + 6 to give 261. A RELEASE has no option 55: 240 + 3 + 6
    // + 1 = 250.
    const Case cases[] = {
        {"discover", [](message_t& m) { dhcp::build_discover(m, 7, kHw, 0); }, 249, 0x8000, dhcp::DHCPDISCOVER, 0, 0, 0,
         false},
        {"discover with preferred address", [&](message_t& m) { dhcp::build_discover(m, 7, kHw, addr); }, 255, 0x8000,
         dhcp::DHCPDISCOVER, 0, 0, 0, true},
        {"request", [&](message_t& m) { dhcp::build_request(m, 7, kHw, addr, server); }, 261, 0x8000, dhcp::DHCPREQUEST,
         0, 0, server, true},
        {"release", [&](message_t& m) { dhcp::build_release(m, 7, kHw, addr, server); }, 250, 0, dhcp::DHCPRELEASE,
         addr, addr, server, false},
        {"probe discover", [](message_t& m) { dhcp::build_probe_discover(m, 7, kHw); }, 247, 0x8000, dhcp::DHCPDISCOVER,
         0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        message_t m;
        // A field the builder forgets keeps 0xEE and fails the checks below, where a zeroed buffer
        // would hide it.
        memset(m.data, 0xEE, sizeof m.data);
        c.build(m);
        EXPECT_EQ(m.length, c.length);
        EXPECT_EQ(m.data[dhcp::OFF_OP], dhcp::BOOTREQUEST);
        EXPECT_EQ(m.data[dhcp::OFF_HTYPE], 1);
        EXPECT_EQ(m.data[dhcp::OFF_HLEN], 6);
        EXPECT_EQ(dhcp::field32(m, dhcp::OFF_XID), 7u);
        // The flags are in network order: bytes 80 00 read as 0x8000, the broadcast bit, which
        // asks for answers by broadcast. The release has it clear, as it expects no answer.
        EXPECT_EQ(m.data[dhcp::OFF_FLAGS] << 8 | m.data[dhcp::OFF_FLAGS + 1], c.flags);
        EXPECT_EQ(dhcp::field32(m, dhcp::OFF_CIADDR), c.ciaddr);
        EXPECT_EQ(dhcp::field32(m, dhcp::OFF_YIADDR), c.yiaddr);
        EXPECT_EQ(dhcp::field32(m, dhcp::OFF_SIADDR), c.siaddr);
        EXPECT_EQ(dhcp::field32(m, dhcp::OFF_GIADDR), 0u);
        // Eight bytes are listed and the other eight are zero by initialisation. The whole 64-bit
        // value is written although the hardware address length says 6.
        const uint8_t chaddr[16] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
        EXPECT_EQ(memcmp(m.data + dhcp::OFF_CHADDR, chaddr, sizeof chaddr), 0) << "low byte first";
        for (uint32_t at = dhcp::OFF_CHADDR + 16; at < dhcp::OFF_COOKIE; ++at)
            ASSERT_EQ(m.data[at], 0) << "sname and file are zero, at " << at;
        EXPECT_EQ(dhcp::message_type(m), c.type);
        EXPECT_EQ(has_option(m, dhcp::OPT_REQUESTED_ADDR), c.requested);
        EXPECT_FALSE(has_option(m, 61)) << "no client identifier";
        EXPECT_EQ(m.data[m.length - 1], dhcp::OPT_END);
    }
}

TEST(DhcpMessages, AnAnswerIsCheckedInOrder) {
    // A complete, acceptable set of offer options. The cases reuse it so that each datagram has a
    // fault of its own choosing elsewhere.
    const bytes_t offer_options = opt_type(dhcp::DHCPOFFER) + opt_addr(dhcp::OPT_SERVER_ID, kServer) + bytes_t{255};
    bytes_t not_reply = reply(7, kHw, 0x0A010232, kServer, offer_options);
    // Only the operation byte is changed; everything else about this datagram would pass.
    not_reply[0] = dhcp::BOOTREQUEST;
    struct Case {
        const char* name;
        bytes_t datagram;
        int expected;
        std::string reason;
    };
    // Where a datagram fails several checks, the reason shows which one comes first. The 100 bytes
    // of value 2 have a wrong transaction id as well, yet the size is reported. The NAK met while
    // an ACK is awaited is also of the wrong type, yet its empty YIADDR is reported. An awaited
    // NAK needs neither address, and an OFFER needs a server from siaddr or option 54, while an
    // ACK may name none.
    const Case cases[] = {
        {"short", bytes_t(100, 2), dhcp::DHCPOFFER, "invalid size: 100 (must be greater than min size: 240)"},
        {"not a reply", not_reply, dhcp::DHCPOFFER, "not BOOTREPLY"},
        {"other transaction", reply(8, kHw, 0x0A010232, kServer, offer_options), dhcp::DHCPOFFER,
         "wrong transaction id: 8, expected: 7"},
        {"a NAK while an ACK is awaited", reply(7, kHw, 0, kServer, opt_type(dhcp::DHCPNAK) + bytes_t{255}),
         dhcp::DHCPACK, "YIADDR not specified"},
        {"the NAK awaited", reply(7, kHw, 0, 0, opt_type(dhcp::DHCPNAK) + bytes_t{255}), dhcp::DHCPNAK, ""},
        {"an offer naming no server", reply(7, kHw, 0x0A010232, 0, opt_type(dhcp::DHCPOFFER) + bytes_t{255}),
         dhcp::DHCPOFFER, "SIADDR not specified"},
        {"an offer with option 54 and no siaddr", reply(7, kHw, 0x0A010232, 0, offer_options), dhcp::DHCPOFFER, ""},
        {"an offer with siaddr and no option 54",
         reply(7, kHw, 0x0A010232, kServer, opt_type(dhcp::DHCPOFFER) + bytes_t{255}), dhcp::DHCPOFFER, ""},
        {"an ACK with neither", reply(7, kHw, 0x0A010232, 0, opt_type(dhcp::DHCPACK) + bytes_t{255}), dhcp::DHCPACK,
         ""},
        {"240 bytes", reply(7, kHw, 0x0A010232, kServer, {}), dhcp::DHCPOFFER,
         "wrong type: OPT_TYPE_NOT_FOUND, expected: DHCPOFFER"},
        {"option 53 of length 2", reply(7, kHw, 0x0A010232, kServer, {53, 2, 2, 2, 255}), dhcp::DHCPOFFER,
         "wrong type: OPT_TYPE_NOT_FOUND, expected: DHCPOFFER"},
        {"type 9", reply(7, kHw, 0x0A010232, kServer, opt_type(9) + bytes_t{255}), dhcp::DHCPACK,
         "wrong type: unknown, expected: DHCPACK"},
        {"an OFFER for an ACK", reply(7, kHw, 0x0A010232, kServer, offer_options), dhcp::DHCPACK,
         "wrong type: DHCPOFFER, expected: DHCPACK"},
        {"option 53 behind pad", reply(7, kHw, 0x0A010232, kServer, bytes_t{0, 0} + offer_options), dhcp::DHCPOFFER,
         ""},
        {"no type expected, none there", reply(7, kHw, 0x0A010232, kServer, {255}), dhcp::OPT_TYPE_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty reason means the answer is accepted; 7 is the transaction id that the datagrams
        // carry unless a case says otherwise.
        EXPECT_EQ(dhcp::reject_reason(as_message(c.datagram), c.expected, 7), c.reason);
    }
}

// Covers how lease_options treats damaged or repeated options: a bad one sets nothing, and it does
// not spoil good ones found before it.
TEST(DhcpMessages, TheOptionScanTakesFirstWholeOptionsAndStopsAtTheDatagramsEnd) {
    struct Case {
        const char* name;
        bytes_t options;
        uint32_t mask, broadcast;
        std::vector<uint32_t> dns;
    };
    // A DNS list the caller already holds. It must survive unless a well-formed option 6 replaces
    // it.
    const std::vector<uint32_t> before{0x01010101};
    // Option 6 has to be a multiple of four bytes long, so lengths 6 and 3 are refused whole. An
    // option claiming 8 bytes with 4 left ends the scan, but the mask before it stays. A first
    // mask option of length 3 hides the correct one after it, which leaves the mask 0.
    const Case cases[] = {
        {"all three",
         opt_addr(1, kMask24) + opt_addr(28, 0x0A0102FF) + opt_dns({kServer, 0x08080808}) + bytes_t{255},
         kMask24,
         0x0A0102FF,
         {kServer, 0x08080808}},
        {"option 6 of length 6", bytes_t{6, 6, 10, 1, 2, 2, 8, 8, 255}, 0, 0, before},
        {"option 6 of length 3", bytes_t{6, 3, 10, 1, 2, 255}, 0, 0, before},
        {"option 6 running past the datagram", opt_addr(1, kMask24) + bytes_t{6, 8, 10, 1, 2, 2}, kMask24, 0, before},
        {"a length byte past the datagram", opt_addr(1, kMask24) + bytes_t{6}, kMask24, 0, before},
        {"only the first occurrence counts", bytes_t{1, 3, 255, 255, 255} + opt_addr(1, kMask24) + bytes_t{255}, 0, 0,
         before},
        {"nothing after the end option", bytes_t{255} + opt_addr(1, kMask24), 0, 0, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The message type goes first, as in a real answer, so the options under test do not start
        // the option area.
        const message_t m = as_message(reply(7, kHw, 0x0A010232, kServer, opt_type(dhcp::DHCPACK) + c.options));
        dhcp::params_t p;
        p.dns = before;
        dhcp::lease_options(m, p);
        EXPECT_EQ(p.mask, c.mask);
        EXPECT_EQ(p.broadcast, c.broadcast);
        EXPECT_EQ(p.dns, c.dns);
    }
}

// Siaddr may name a boot server that is a different machine, so option 54 wins whenever it has its
// proper four bytes. Replies that lack it, or carry it with length 3, fall back to siaddr.
TEST(DhcpMessages, TheServerIdentifierIsOption54ElseSiaddr) {
    const uint32_t other = 0x0A010263;  // 10.1.2.99, a boot server
    EXPECT_EQ(dhcp::server_identifier(as_message(reply(7, kHw, 1, other, opt_addr(54, kServer) + bytes_t{255}))),
              kServer);
    EXPECT_EQ(dhcp::server_identifier(as_message(reply(7, kHw, 1, other, {255}))), other);
    EXPECT_EQ(dhcp::server_identifier(as_message(reply(7, kHw, 1, other, bytes_t{54, 3, 1, 2, 3, 255}))), other)
        << "an option 54 of another length names nothing";
}

TEST(DhcpTexts, TheDumpOfAReceivedOfferShowsItsFieldsAndOptions) {
    // 16909060 is 0x01020304, which would print as another number if the bytes were read in the
    // wrong order. The size is 240 + 3 + 6 + 6 + 6 + 10 + 1 = 272.
    const message_t m = as_message(reply(16909060, kHw, 0x0A010232, kServer,
                                         opt_type(dhcp::DHCPOFFER) + opt_addr(54, kServer) + opt_addr(1, kMask24) +
                                             opt_addr(28, 0x0A0102FF) + opt_dns({kServer, 0x08080808}) + bytes_t{255}));
    // The address that is not zero picks the wording: the second argument gives "from", the third
    // gives "to". Options come out in the order of the datagram.
    EXPECT_EQ(dhcp::dump_text(m, kServer, 0),
              "\\\nDHCP message from: 10.1.2.2, size: 272"
              "\\\n\tOP: 2\t XID: 16909060\t flags: 0000"
              "\\\n\tYIADDR: 10.1.2.50\t SIADDR: 10.1.2.2"
              "\\\n\tCHADDR: 88776655443322110000000000000000"
              "\\\n\tOPT 53: DHCP message type DHCPOFFER"
              "\\\n\tOPT 54: Server identifier 10.1.2.2"
              "\\\n\tOPT  1: subnet mask 255.255.255.0"
              "\\\n\tOPT 28: broadcast addr 10.1.2.255"
              "\\\n\tOPT  6: Domain Name Server 2: 10.1.2.2, 8.8.8.8");
}

// Looks for pieces of text instead of the whole dump, and also for pieces that must be missing.
TEST(DhcpTexts, TheDumpShowsWhatIsThereAndNothingElse) {
    message_t discover;
    dhcp::build_discover(discover, 9, kHw, 0x0A01024D);
    struct Case {
        const char* name;
        message_t message;
        uint32_t from, to;
        std::vector<std::string> present, absent;
    };
    // The dump is more lenient than lease_options: an option 6 of length 6 shows its one whole
    // address, while the lease ignores that option. Length 3 holds no whole address and prints
    // nothing. In the 10-byte datagram the fields beyond its end print as zeros, not as the 0xEE
    // bytes lying there.
    const Case cases[] = {
        {"a sent DISCOVER",
         discover,
         0,
         0xFFFFFFFF,
         {"DHCP message to: 255.255.255.255, size: 255", " flags: 8000", "OPT 50: Requested addr 10.1.2.77",
          "OPT 55: Requested options 3: 1, 6, 28"},
         {"from: ", "OPT 54"}},
        {"no option 53",
         as_message(reply(1, kHw, 1, 1, {255})),
         kServer,
         0,
         {"DHCP message from: 10.1.2.2, size: 241", "OPT 53: DHCP message type OPT_TYPE_NOT_FOUND"},
         {"to: "}},
        {"type 9", as_message(reply(1, kHw, 1, 1, opt_type(9))), kServer, 0, {"DHCP message type unknown"}, {}},
        {"option 6 of length 6",
         as_message(reply(1, kHw, 1, 1, bytes_t{6, 6, 10, 1, 2, 2, 8, 8, 255})),
         kServer,
         0,
         {"OPT  6: Domain Name Server 1: 10.1.2.2"},
         {"10.1.2.2, 8."}},
        {"option 6 of length 3",
         as_message(reply(1, kHw, 1, 1, bytes_t{6, 3, 10, 1, 2, 255})),
         kServer,
         0,
         {},
         {"OPT  6"}},
        {"option 55 of length 0", as_message(reply(1, kHw, 1, 1, bytes_t{55, 0, 255})), kServer, 0, {}, {"OPT 55"}},
        {"an option past the datagram",
         as_message(reply(1, kHw, 1, 1, bytes_t{54, 4, 10, 1})),
         kServer,
         0,
         {},
         {"OPT 54"}},
        {"a short datagram",
         as_message(bytes_t(10, 2)),
         kServer,
         0,
         {"size: 10", "YIADDR: 0.0.0.0\t SIADDR: 0.0.0.0", "CHADDR: 00000000000000000000000000000000"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = dhcp::dump_text(c.message, c.from, c.to);
        // The full text goes into the failure message, since a missing piece alone would not tell
        // what was printed.
        for (const std::string& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << " in " << text;
        for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << " in " << text;
    }
}

// Server and address are printed first; mask, broadcast and DNS appear only once they are set, and
// several DNS servers are joined by commas.
TEST(DhcpTexts, ParametersShowServerAndAddressAndWhatElseIsSet) {
    dhcp::params_t p;
    p.server = kServer;
    p.addr = 0x0A010232;
    EXPECT_EQ(dhcp::params_text(p), "server: 10.1.2.2, addr: 10.1.2.50");
    p.mask = kMask24;
    p.broadcast = 0x0A0102FF;
    p.dns = {kServer};
    EXPECT_EQ(dhcp::params_text(p),
              "server: 10.1.2.2, addr: 10.1.2.50, mask: 255.255.255.0, broadcast: 10.1.2.255, DNS: 10.1.2.2");
    p.dns.push_back(0x08080808);
    EXPECT_EQ(dhcp::params_text(p),
              "server: 10.1.2.2, addr: 10.1.2.50, mask: 255.255.255.0, broadcast: 10.1.2.255, "
              "DNS: 10.1.2.2, 8.8.8.8");
}

TEST(DhcpTexts, TypeNames) {
    // Shifted by one so that type -1, the value for a missing option 53, has index 0.
    // DHCPDISCOVER, type 1, is therefore at index 2, and types 0 and 9 are the unknown neighbours
    // of the valid range.
    const char* const names[] = {"OPT_TYPE_NOT_FOUND", "unknown",     "DHCPDISCOVER", "DHCPOFFER",
                                 "DHCPREQUEST",        "DHCPDECLINE", "DHCPACK",      "DHCPNAK",
                                 "DHCPRELEASE",        "DHCPINFORM",  "unknown"};
    for (int type = -1; type <= 9; ++type) EXPECT_STREQ(dhcp::type_name(type), names[type + 1]) << type;
    // The largest value a type byte can hold, far outside the table.
    EXPECT_STREQ(dhcp::type_name(255), "unknown");
}

}  // namespace
}  // namespace dt
