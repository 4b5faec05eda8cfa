// Header lines, payload headers, value printers and the IKE logger.
#include <gtest/gtest.h>

#include "ike/ike_payloads.h"
#include "ike/ike_print.h"
#include "ike_fakes.h"

using namespace ikt;

namespace {
// The value printers share one signature, so a table can hold them as plain function pointers.
// Each call gets a fresh buffer, so the returned text is that of one printer alone. The level
// defaults to 1, the lowest at which this test expects text.
std::string printed(void (*f)(const uint8_t*, uint32_t, IkeLogBuffer&, uint32_t), const Bytes& b, uint32_t level = 1) {
    IkeLogBuffer out(level);
    f(b.data(), (uint32_t)b.size(), out, 0);
    return out.text();
}
}  // namespace

// Each row feeds wire bytes to one printer and compares the whole text. Hex is shortened to the
// first three and last three bytes when long: ten bytes become 001122...778899, while six are
// printed whole. A value whose length fits no known form falls back to hex, as the three-byte
// integer and the three-byte address do.
TEST(Print, ValuePrinters) {
    struct Case {
        const char* what;
        void (*f)(const uint8_t*, uint32_t, IkeLogBuffer&, uint32_t);
        // Bytes as they stand in the message, high byte first: 0102 is 1 * 256 + 2, hence 258. The
        // IPv6 prefix row has 17 bytes, the last being the prefix length, 0x40 = 64.
        Bytes value;
        const char* text;
    } cases[] = {
        {"10 bytes shortened", printDataAsHex, hex("00112233445566778899"), "001122...778899"},
        {"6 bytes whole", printDataAsHex, hex("001122334455"), "001122334455"},
        {"key id full", printDataAsKeyID, hex("00112233445566778899"), "00112233445566778899"},
        {"text escapes", printDataAsText, Bytes{'a', '\n', 'b', '\r'}, "\"a\\nb\\r\""},
        {"password", printDataAsPwd, Bytes{'s', 'e', 'c'}, "<hidden>"},
        {"u16", printDataAsInt, hex("0102"), "258"},
        {"u32", printDataAsInt, hex("00010000"), "65536"},
        {"int of 3 bytes", printDataAsInt, hex("010203"), "010203"},
        {"IPv4", printDataAsIP, hex("0A000001"), "10.0.0.1"},
        {"IPv6 loopback", printDataAsIP, hex("00000000000000000000000000000001"), "::1"},
        {"IPv6 zero", printDataAsIP, Bytes(16, 0), "::"},
        {"IPv6 link-local", printDataAsIP, hex("FE800000000000000000000000000001"), "FE80:0:0:0:0:0:0:1"},
        {"IPv6 prefix", printDataAsIP, hex("20010DB800000000000000000000000040"), "2001:DB8:0:0:0:0:0:0/64"},
        {"IP odd length", printDataAsIP, hex("0A0000"), "0A0000"},
        {"IPv4 subnet", printDataAsIPSubnet, hex("0A000000FFFFFF00"), "10.0.0.0:255.255.255.0"},
        {"IPv6 subnet", printDataAsIPSubnet, hex("20010DB8000000000000000000000000FFFFFFFFFFFFFFFF0000000000000000"),
         "2001:DB8:0:0:0:0:0:0:FFFF:FFFF:FFFF:FFFF:0:0:0:0"},
        {"IPv4 range", printDataAsIPRange, hex("0A0000010A000009"), "10.0.0.1-10.0.0.9"},
        {"xauth type", printDataAsXauthType, hex("0001"), "RADIUS-CHAP"},
        {"xauth type 9", printDataAsXauthType, hex("0009"), "9"},
        {"xauth status", printDataAsXauthStatus, hex("0000"), "FAIL"},
        {"xauth status ok", printDataAsXauthStatus, hex("0001"), "OK"},
        {"attribute list prints nothing", printDataAsAttrList, hex("0001"), ""},
        {"DN through the binding", printDataAsDN, hex("3000"), "DN<3000>"},
    };
    // EXPECT_EQ does not end the loop, so one run shows every failing row, and the label tells
    // which one it was.
    for (const Case& c : cases) EXPECT_EQ(printed(c.f, c.value), c.text) << c.what;
    EXPECT_EQ(printed(printDataAsHex, hex("00112233445566778899"), 0), "") << "level 0 composes nothing";
}

TEST(Print, AddressesSpisAndHeaderLines) {
    char text[200];
    // The printer returns the length it wrote, and building the string from that length checks it
    // along with the text. The second end is printed first in both directions; just the arrow
    // turns, -> for received and <- for sent.
    unsigned n = printIpInfo(text, IkeIpPort(0x0A000001, 500), IkeIpPort(0xC0A80102, 4500), IKE_RECEIVED);
    EXPECT_EQ(std::string(text, n), "192.168.1.2:4500->10.0.0.1:500");
    n = printIpInfo(text, IkeIpPort(0x0A000001, 500), IkeIpPort(0xC0A80102, 4500), IKE_SENT);
    EXPECT_EQ(std::string(text, n), "192.168.1.2:4500<-10.0.0.1:500");

    IkeLogBuffer b(1);
    // Sixteen bytes are an IKE SPI pair, printed as two halves of eight with a dot between them.
    printSPI(hex("0102030405060708090A0B0C0D0E0F10").data(), 16, b);
    b << " ";
    const uint32_t spi = 0x04030201;  // held in network order: bytes 01 02 03 04
    printSPI(spi, IKE_PROTO_ESP, b);
    b << " ";
    // For IPCOMP just the first two bytes are printed, 0102 of 01020304, since its identifier (a
    // CPI) is 16 bits wide.
    printSPI(spi, IKE_PROTO_IPCOMP, b);
    b << " ";
    // Protocol 5 prints nothing, which is why the expected text ends in the space added before
    // this call.
    printSPI(spi, 5, b);
    EXPECT_EQ(b.text(), "0102030405060708.090A0B0C0D0E0F10 01020304 0102 ");

    // A response to our request, received on the NAT-traversal port.
    Bytes h = Builder(0x20, 34, 0x20, 1).done();
    // The number in the last brackets is the final argument when that is not 0. With 0 the message
    // ID stands there, [1] for 00000001 here, while the next call passes 7 and reads [7] beside
    // message ID 00000002.
    n = IkeHeader(h.data()).print(text, 4, 0, IKE_RECEIVED, 0);
    EXPECT_EQ(std::string(text, n), " #A0A1A2A3A4A5A6A7.0000000000000000.00000001 IKEv2 R=>I(IKE SA Init)[1]");
    // Flag 0x08 marks the original initiator and 0x10 a higher supported version, shown as the
    // plus sign after IKEv2.
    Bytes req = Builder(0x20, 35, 0x08 | 0x10, 2).done();
    n = IkeHeader(req.data()).print(text, 0, 0, IKE_SENT, 7);
    EXPECT_EQ(std::string(text, n), "  A0A1A2A3A4A5A6A7.0000000000000000.00000002 IKEv2+ R<-I(IKE SA Auth)[7]");
    // In IKEv1 the flag bits mean something else: 0x01 is encryption, shown as *, and 0x02 is
    // commit, shown as !.
    Bytes v1 = Builder(0x10, 32, 0x03, 9).done();
    n = IkeHeader(v1.data()).print(text, 0, 0, IKE_RECEIVED, 0);
    EXPECT_EQ(std::string(text, n), "  A0A1A2A3A4A5A6A7.0000000000000000.00000009 IKEv1*! (Quick Mode)[9]");
    // A minor version other than 0 is spelled out, so 0x11 reads IKEv1.1, and an exchange type
    // without a name is shown by its number, 99.
    Bytes v1x = Builder(0x11, 99, 0, 0).done();
    n = IkeHeader(v1x.data()).print(text, 0, 0, IKE_RECEIVED, 0);
    EXPECT_EQ(std::string(text, n), "  A0A1A2A3A4A5A6A7.0000000000000000.00000000 IKEv1.1(99)[0]");
}

TEST(Print, PayloadHeadersByLevel) {
    Bytes b = Builder().payload(40, Bytes(16, 1), 0x81).payload(43, Bytes(8, 2)).done();
    // The first payload starts right after the fixed IKE header of 28 bytes.
    IkePayload p(b.data() + 28);
    // Level 2 adds the payload lengths, which include the 4-byte payload header: 16 + 4 = 20 for
    // the nonce and 8 + 4 = 12 for the vendor ID.
    for (uint32_t level : {1u, 2u}) {
        IkeLogBuffer out(level);
        p.printPld(40, out, 2, 0, nullptr, true);
        // A payload does not carry its own type, which stands in the header before it, so the
        // caller passes 43 along with the step to the next payload.
        p.following().printPld(43, out, 2, 0, nullptr, true);
        EXPECT_EQ(out.text(), level == 1 ? "\\\n\tNONCE!., \\\n\tV{Unknown: 020202...020202}"
                                         : "\\\n\tNONCE!.[20], \\\n\tV[12]{Unknown: 020202...020202}");
    }
    IkeLogBuffer v1(2);
    Bytes one = Builder(0x10, 2, 0).payload(10, Bytes(16, 1), 0x01).done();
    // The third builder argument is 0x01 here and gives the dot alone; the ! seen above came from
    // 0x80, the critical bit.
    IkePayload(one.data() + 28).printHdr("NONCE", v1, 1);
    EXPECT_EQ(v1.text(), "\\\n\tNONCE.[20]");
    // Number 20 has a name in version 1 just when bit 11 of the last argument is set; without it
    // the answer is a question mark.
    EXPECT_STREQ(pldNum2Name(20, 1, 0), "?");
    EXPECT_STREQ(pldNum2Name(20, 1, 1u << 11), "NATD");
    EXPECT_STREQ(pldNum2Name(46, 2, 0), "E");
    EXPECT_STREQ(pldNum2Name(150, 2, 1), "EF");
    EXPECT_STREQ(pldNum2Name(99, 2, 0), "?");
}

TEST(Print, SelectorsIdentitiesAndManagementItems) {
    struct Case {
        // The order is type, protocol, a zero, address, second address, first and last port. Type
        // 1 is one address, 2 a range, 3 a subnet with its mask; type 7 is unknown and prints
        // nothing. Ports 0 to 0xFFFF mean any and are left out. For ICMP the port holds the type
        // in its high byte and the code in its low one, so 0x0300 to 0x03FF reads 3.0-3.255.
        // Protocol 47 has no ports, so its 5 is not shown.
        IkeSingleTrSel s;
        const char* text;
    } cases[] = {
        {{1, 0, 0, 0x0A000001, 0, 0, 0xFFFF}, "10.0.0.1"},
        {{2, 6, 0, 0x0A000001, 0x0A000009, 0, 0xFFFF}, "10.0.0.1-10.0.0.9:tcp"},
        {{3, 17, 0, 0x0A000000, 0xFFFFFF00, 53, 53}, "10.0.0.0/255.255.255.0:udp:53"},
        {{1, 132, 0, 1, 0, 10, 20}, "0.0.0.1:sctp:10-20"},
        {{1, 1, 0, 1, 0, 0x0800, 0x0800}, "0.0.0.1:icmp:8.0"},
        {{1, 1, 0, 1, 0, 0x0000, 0xFFFF}, "0.0.0.1:icmp"},
        {{1, 1, 0, 1, 0, 0x0300, 0x03FF}, "0.0.0.1:icmp:3.0-3.255"},
        {{1, 47, 0, 1, 0, 5, 5}, "0.0.0.1:47"},
        {{7, 6, 0, 1, 0, 5, 5}, ""},
    };
    for (const Case& c : cases) {
        IkeLogBuffer out(1);
        c.s.print(out);
        EXPECT_EQ(out.text(), c.text);
    }
    // A key ID is printed in full even at eight bytes, a length at which plain hex is shortened.
    // Types 0 and 10 are unknown and give a question mark.
    struct IdCase {
        uint16_t type;
        Bytes data;
        const char* text;
    } ids[] = {
        {IKE_ID_NAME, {'n', 'm'}, "\"nm\""},
        {IKE_ID_KEY_ID, hex("0102030405060708"), "(KeyID) 0102030405060708"},
        {IKE_ID_IPV4, hex("0A000001"), "(IP4) 10.0.0.1"},
        {IKE_ID_IPV6, hex("00000000000000000000000000000001"), "(IP6) ::1"},
        {IKE_ID_FQDN, {'a', '.', 'b'}, "(FQDN) \"a.b\""},
        {IKE_ID_EMAIL, {'a', '@', 'b'}, "(E-Mail) \"a@b\""},
        {IKE_ID_DN, hex("3000"), "(DN) DN<3000>"},
        {IKE_ID_ANONYMOUS, {}, "<anonymous> "},
        {0, {}, "?"},
        {10, {}, "?"},
    };
    for (const IdCase& c : ids) {
        IkeLogBuffer out(1);
        // The identity is a view of length, type and pointer. The bytes belong to the row, which
        // outlives the call.
        IkeIdPtr{(uint16_t)c.data.size(), c.type, c.data.data()}.print(out);
        EXPECT_EQ(out.text(), c.text);
    }
    // Numbers are decoded from wire order, so 000003FC gives 1020. A cookie shows its length but
    // not its bytes, an empty value drops the equals sign, and unknown type 12 prints nothing.
    struct PmpCase {
        uint16_t type;
        Bytes data;
        const char* text;
    } pmp[] = {
        {1, hex("0102"), "LSP.Body[2]=0102"},
        {9, hex("0002"), "PMP.Version=2"},
        {8, {'c', 'k'}, "JK.Cookie[2]=<hidden>"},
        {6, {}, "LSP.Message[0]"},
        {12, hex("00"), ""},
        {3, hex("000003FC"), "LSP.Position[4]=1020"},
        {9, hex("0004"), "PMP.Version=4"},
        {5, hex("0005"), "LSP.Code[2]=0005"},
        {8, Bytes(32, 'k'), "JK.Cookie[32]=<hidden>"},
        {1, hex("0102030405060708"), "LSP.Body[8]=010203...060708"},
        {11, {'p', '=', '1'}, "JK.Header[3]=\"p=1\""},
    };
    for (const PmpCase& c : pmp) {
        IkeLogBuffer out(1);
        IkePrintPmpAttribute(IkeDataPtr{(uint16_t)c.data.size(), c.type, c.data.data()}, out);
        EXPECT_EQ(out.text(), c.text);
    }
}

// The second argument of logEvent describes the variadic ones, one hex digit each, read from the
// low end: 0x441 is a number, then two texts. The list must match what is passed, since a variadic
// call has no type check of its own.
TEST(Logger, TypeListsBecomeAttributes) {
    LogCapture log;
    IkeLogger logger(3);
    const IKE_RULE_ID rule = 7;
    logger.logEvent(IkeLogger::lid, 0, LOG_MSG_IKE_NO_REPLY_PEER_ACTIVATING);
    // Event 104's form: a count and two texts.
    logger.logEvent(IkeLogger::lid, 0x441, 104, 3u, "CN=x", "why");
    logger.logEvent(IkeLogger::lid, 0x48, LOG_MSG_IKE_RCVD_MESSAGE_OUTSIDE_ANY, "addr");
    // Code 5 takes a pointer to a rule ID, not its value, and prints it as ike-rule-7.
    logger.logEvent(IkeLogger::lid, 0x5, LOG_MSG_IKE_RCVD_MESSAGE_OUTSIDE_ANY, &rule);
    const auto lines = log.lines();
    // ASSERT stops the test here if a line is missing, so the indexing below stays in range.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "IKE\tNo reply from peer, activating IKE Fragmentation");
    EXPECT_NE(lines[1].find("3"), std::string::npos);
    EXPECT_NE(lines[1].find("CN=x"), std::string::npos);
    EXPECT_NE(lines[1].find("why"), std::string::npos);
    EXPECT_EQ(lines[2], "IKE\tRcvd message outside any existing IKE SA: addr") << "code 8 takes nothing";
    EXPECT_EQ(lines[3], "IKE\tRcvd message outside any existing IKE SA: ike-rule-7");
}
