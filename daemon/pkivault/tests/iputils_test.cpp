// The IPv4 text utilities: Python's ipaddress as the oracle for the address
// and network forms it reads, and tables for the forms only this system
// accepts (leading zeros, four-digit parts, ranges, ports, protocols).
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "iputils.h"
#include "kt/support.h"

namespace {

using namespace IPUtils;

// Preloaded into output arguments so a test can tell "left untouched" from "written". No table row
// expects this value as the result of a successful read.
const uint32_t kUnset = 0xDEADBEEF;

// The returned string is built from the local buffer before that buffer goes out of scope, so
// callers may keep it, unlike the pointer that ip2str gives back.
std::string Ip(uint32_t a) {
    char b[kIpTextSize];
    return ip2str(a, b);
}

// Texts of addresses and networks: well-formed ones and their usual faults.
std::vector<std::string> OracleTexts() {
    // No text may contain a newline, because PythonVerdicts hands them over one per line. The
    // empty text is fine: it becomes an empty line and gets its own verdict.
    std::vector<std::string> texts = {"0.0.0.0",
                                      "255.255.255.255",
                                      "10.0.0.1",
                                      "1.2.3",
                                      "1.2.3.4.5",
                                      "1.2.3.4 ",
                                      " 1.2.3.4",
                                      "256.1.1.1",
                                      "1..2.3",
                                      "1.2.3.",
                                      ".1.2.3",
                                      "+1.2.3.4",
                                      "1.2.3.-4",
                                      "a.b.c.d",
                                      "",
                                      "1.2.3.4/",
                                      "1.2.3.4/a",
                                      "10.0.0.0/24",
                                      "10.0.0.1/24",
                                      "10.0.0.0/255.255.255.0",
                                      "10.0.0.0/255.0.255.0",
                                      "0.0.0.0/0",
                                      "10.0.0.0/33",
                                      "10.0.0.0/32",
                                      "192.168.0.0/16",
                                      "192.168.1.0/16",
                                      "128.0.0.0/1",
                                      "10.0.0.0/24/8",
                                      "10.0.0.0/255.255.255.255",
                                      "10.0.0.0/128.0.0.0",
                                      "10.0.0.0/255.255.254.0",
                                      "10.0.0.0 /24"};
    // The seed is fixed, so a failing text comes up again on the next run with the same library.
    // Octets run to 300 so that about half of the addresses have a part above 255, and prefixes
    // run to 34 so that 33 and 34 occur as refusals. Forms 0 and 3 add no suffix and leave a plain
    // address.
    std::mt19937 random(26);
    std::uniform_int_distribution<unsigned> octet(0, 300), prefix(0, 34), choice(0, 3);
    for (int i = 0; i < 300; ++i) {
        std::ostringstream t;
        t << octet(random) << '.' << octet(random) << '.' << octet(random) << '.' << octet(random);
        const unsigned form = choice(random);
        if (form == 1) t << '/' << prefix(random);
        if (form == 2) {
            // The remainder folds 33 and 34 to 0 and 1, so the dotted mask itself is well formed.
            // Prefix 0 needs its own branch because shifting a 32-bit value by 32 is undefined.
            // Prefix 24 gives 0xFFFFFFFF << 8, written as 255.255.255.0.
            const unsigned p = prefix(random) % 33;
            const uint32_t mask = p == 0 ? 0 : 0xFFFFFFFFu << (32 - p);
            t << '/' << Ip(mask);
        }
        texts.push_back(t.str());
    }
    return texts;
}

// Python's verdict on each text: "from to" of the network (strict), or "-".
std::vector<std::string> PythonVerdicts(const std::vector<std::string>& texts) {
    const std::string dir = kt::makeTempDir("iporacle");
    std::string input;
    // The newline ends a text rather than separating two. Splitting the file leaves one empty
    // piece after the last newline, which the script drops with [:-1], so the count of verdicts
    // equals the count of texts.
    for (const std::string& t : texts) input += t + "\n";
    kt::writeFile(dir + "/in.txt", input);
    kt::writeFile(dir + "/oracle.py",
                  "import ipaddress, sys\n"
                  "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
                  "    try:\n"
                  "        n = ipaddress.IPv4Network(line, strict=True)\n"
                  "        print(int(n.network_address), int(n.broadcast_address))\n"
                  "    except ValueError:\n"
                  "        print('-')\n");
    kt::CommandResult r = kt::run({"/usr/bin/python3", dir + "/oracle.py", dir + "/in.txt"});
    // An ASSERT cannot be used in a function that returns a value. A failed script is reported
    // here, and the size check in the calling test then stops the comparison.
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

// Every text goes through str2ip_range and must agree with Python on acceptance and, when
// accepted, on both ends of the range.
TEST(IpTextOracle, AddressesAndNetworksReadAsPythonReadsThem) {
    if (!kt::fileExists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
    const std::vector<std::string> texts = OracleTexts();
    const std::vector<std::string> verdicts = PythonVerdicts(texts);
    // This must be an ASSERT: the loop indexes verdicts by the position of the text, and a short
    // list would be read past its end.
    ASSERT_EQ(verdicts.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        uint32_t from = kUnset, to = kUnset;
        const bool ours = str2ip_range(t.c_str(), from, to);
        // For a refused text just the return value is compared, since a refusal may still have
        // written the first address, as the Ranges test shows.
        if (verdicts[i] == "-") {
            EXPECT_FALSE(ours) << t;
            continue;
        }
        ASSERT_TRUE(ours) << t;
        std::ostringstream expected;
        expected << from << ' ' << to;
        EXPECT_EQ(verdicts[i], expected.str()) << t;
        // A plain address reads the same through str2ip and back through ip2str.
        if (t.find('/') == std::string::npos) {
            EXPECT_EQ(str2ip(t.c_str()), from) << t;
            EXPECT_EQ(Ip(from), t);
        }
    }
}

// Forms the oracle refuses (leading zeros, four-digit parts) or does not know.
TEST(IpText, OwnAddressForms) {
    const struct {
        const char* text;
        uint32_t address;  // 0: refused
    } cases[] = {
        {"10.0.0.1", 167772161u},
        {"010.000.000.001", 167772161u},
        {"0010.0.0.1", 167772161u},  // four digits
        {"0255.0.0.1", 0xFF000001u},
        {"00001.2.3.4", 0},  // five digits
        {"0256.1.1.1", 0},
        {"1.2.3.4 ", 0},
        {"1.2.3", 0},
        {"1.2.3.4.5", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(str2ip(c.text), c.address) << (c.text ? c.text : "(null)");
}

// The rows pin what a failed read leaves behind. In a ".." range the first address is stored as
// soon as it has been read, so a bad second half leaves `from` changed and `to` untouched. In the
// slash form a bad mask leaves both untouched. Callers therefore must not use `from` after a false
// result.
TEST(IpText, Ranges) {
    const struct {
        const char* text;
        bool ok;
        uint32_t from, to;  // for a failure: what `from` holds afterwards
    } cases[] = {
        {"10.0.0.1..10.0.0.5", true, 0x0A000001, 0x0A000005},
        {"10.0.0.5..10.0.0.1", false, 0x0A000005, kUnset},  // from is written before the order check
        {"10.0.0.5..10.0.0.5", true, 0x0A000005, 0x0A000005},
        {"10.0.0.1..10.0.0.5 ", false, 0x0A000001, kUnset},
        {"10.0.0.1...10.0.0.5", false, 0x0A000001, kUnset},
        {"10.0.0.1.10.0.0.5", false, kUnset, kUnset},
        {"10.0.0.0/0024", true, 0x0A000000, 0x0A0000FF},
        {"10.0.0.0/00024", false, kUnset, kUnset},
        {"10.0.0.0/255.255.255.000", true, 0x0A000000, 0x0A0000FF},
        {"10.0.0.0/0.0.0.255", false, kUnset, kUnset},  // a host mask is no mask here
        {"0.0.0.0/0.0.0.0", true, 0, 0xFFFFFFFF},
        {"010.0.0.0/8", true, 0x0A000000, 0x0AFFFFFF},
    };
    for (const auto& c : cases) {
        // Both are reset for each row, otherwise a value from the row before could pass for one
        // written by this call.
        uint32_t from = kUnset, to = kUnset;
        EXPECT_EQ(str2ip_range(c.text, from, to), c.ok) << c.text;
        EXPECT_EQ(from, c.from) << c.text;
        EXPECT_EQ(to, c.to) << c.text;
    }
}

// The accepted rows show that this looks at characters, not at validity: digits and dots with at
// least one dot will do, so "..." and "999.1" pass while "12" fails for want of a dot.
TEST(IpText, DotNotation) {
    for (const char* yes : {"1.2", "...", "1.2.3.4", "999.1"}) EXPECT_TRUE(is_dot_notation(yes)) << yes;
    for (const char* no : {"", "12", "1.2a", "1. 2", "-1.2"}) EXPECT_FALSE(is_dot_notation(no)) << no;
}

TEST(IpText, Formatting) {
    // One buffer serves all the calls, and each check reads it before the next call overwrites it.
    // It is sized for the longest form: two full addresses joined by ".." take 33 bytes with the
    // terminator.
    char b[kRangeTextSize];
    // A range that is exactly one subnet prints as network and mask, and the last argument picks
    // the prefix or the dotted mask. Other ranges print as "from..to".
    EXPECT_STREQ(iprange2str(0x0A000000, 0x0A0000FF, b, true), "10.0.0.0/24");
    EXPECT_STREQ(iprange2str(0x0A000000, 0x0A0000FF, b, false), "10.0.0.0/255.255.255.0");
    EXPECT_STREQ(iprange2str(0x0A000001, 0x0A000002, b, true), "10.0.0.1..10.0.0.2");
    // An end of 0 stands for "no end" and prints the start alone, just as an end equal to the
    // start does.
    EXPECT_STREQ(iprange2str(0x0A000001, 0, b, true), "10.0.0.1");
    EXPECT_STREQ(iprange2str(0x0A000001, 0x0A000001, b, false), "10.0.0.1");
    EXPECT_STREQ(iprange2str(0, 0xFFFFFFFF, b, true), "0.0.0.0/0");
    EXPECT_STREQ(iprange2str(0xFFFFFFFE, 0xFFFFFFFF, b, false), "255.255.255.254/255.255.255.254");
    // This range lacks the last address of its block of 16, so it is no subnet. The row above
    // covers both addresses of a block of two and gets the mask 255.255.255.254.
    EXPECT_STREQ(iprange2str(0xFFFFFFF0, 0xFFFFFFFE, b, false), "255.255.255.240..255.255.255.254");
    // The slash belongs to the prefix form and is missing from the dotted one. The number is 32
    // less the trailing zeros: 0xFFFFFF00 has 8 and gives /24, and 0 has 32 and gives /0.
    EXPECT_STREQ(mask2str(0xFFFFFF00, b, true), "/24");
    EXPECT_STREQ(mask2str(0, b, true), "/0");
    EXPECT_STREQ(mask2str(0xFFFFFF00, b, false), "255.255.255.0");
    // A mask with a hole counts its trailing zeros only.
    EXPECT_STREQ(mask2str(0xFF00FF00, b, true), "/24");
    EXPECT_STREQ(subnet2str(0xC0A80000, 0xFFFF0000, b, true), "192.168.0.0/16");
    EXPECT_STREQ(ip2str(0xFFFFFFFF, b), "255.255.255.255");
}

TEST(IpText, SubnetArithmetic) {
    const struct {
        uint32_t from, to;
        bool subnet;
        uint32_t mask;
    } ranges[] = {
        {0x0A000000, 0x0A0000FF, true, 0xFFFFFF00},
        {0x0A000001, 0x0A000001, true, 0xFFFFFFFF},
        {0, 0xFFFFFFFF, true, 0},
        {0x0A000001, 0x0A0000FF, false, 0},
        {0x0A000000, 0x0A0000FE, false, 0},
        {0x0A0000FF, 0x0A000000, false, 0},
    };
    for (const auto& r : ranges) {
        EXPECT_EQ(range_is_subnet(r.from, r.to), r.subnet) << Ip(r.from) << ".." << Ip(r.to);
        uint32_t mask = kUnset;
        EXPECT_EQ(iprange2subnet(r.from, r.to, mask), r.subnet);
        // The mask column counts for subnet rows only. For the others the output must still hold
        // the sentinel.
        EXPECT_EQ(mask, r.subnet ? r.mask : kUnset);
    }
    const struct {
        uint32_t a, b, network, mask;
    } expand[] = {
        {0x0A000001, 0x0A000006, 0x0A000000, 0xFFFFFFF8},
        {0x0A000001, 0x0A000001, 0x0A000001, 0xFFFFFFFF},
        {0x0A000001, 0x8A000001, 0, 0},
        {0xC0A80101, 0xC0A8FF01, 0xC0A80000, 0xFFFF0000},
    };
    for (const auto& e : expand) {
        uint32_t network = kUnset, mask = kUnset;
        expand_to_subnet(e.a, e.b, network, mask);
        EXPECT_EQ(network, e.network) << Ip(e.a) << " " << Ip(e.b);
        EXPECT_EQ(mask, e.mask) << Ip(e.a) << " " << Ip(e.b);
    }
}

TEST(IpText, Ports) {
    // The value 7 marks an untouched output. Seven characters are read and eight are refused even
    // when the number is small, and 65536 must fail instead of wrapping to 0.
    const struct {
        const char* text;
        bool ok;
        uint16_t port;
    } single[] = {
        {"65535", true, 65535}, {"65536", false, 7}, {"0000080", true, 80}, {"00000080", false, 7},
        {"", false, 7},         {"80 ", false, 7},   {"-1", false, 7},      {"0", true, 0},
    };
    for (const auto& c : single) {
        uint16_t port = 7;
        EXPECT_EQ(str2port(c.text, port), c.ok) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    // A single port fills both ends. As with addresses, the first port is stored before the second
    // is read or the order checked, so "2000..1000" fails with `from` at 2000 and `to` still 7.
    const struct {
        const char* text;
        bool ok;
        uint16_t from, to;
    } ranges[] = {
        {"1000..2000", true, 1000, 2000}, {"2000..1000", false, 2000, 7}, {"1000.", false, 7, 7}, {"80", true, 80, 80},
        {"80..", false, 80, 7},           {"1..65536", false, 1, 7},      {"5..5", true, 5, 5},
    };
    for (const auto& c : ranges) {
        uint16_t from = 7, to = 7;
        EXPECT_EQ(str2port_range(c.text, from, to), c.ok) << c.text;
        EXPECT_EQ(from, c.from) << c.text;
        EXPECT_EQ(to, c.to) << c.text;
    }
}

TEST(IpText, Protocols) {
    // Only digits are read here, so "tcp" is refused. Four digits pass and five do not, whatever
    // their value.
    const struct {
        const char* text;
        bool ok;
        uint8_t protocol;
    } single[] = {{"6", true, 6},    {"0255", true, 255}, {"256", false, 9},
                  {"tcp", false, 9}, {"", false, 9},      {"00006", false, 9}};
    for (const auto& c : single) {
        uint8_t p = 9;
        EXPECT_EQ(str2protocol(c.text, p), c.ok) << c.text;
        EXPECT_EQ(p, c.protocol) << c.text;
    }
    uint8_t from = 9, to = 9;
    EXPECT_TRUE(str2protocol_range("6..17", from, to));
    EXPECT_EQ(from, 6);
    EXPECT_EQ(to, 17);
    from = to = 9;
    // A reversed range fails after `from` has been written, the same behaviour as for ports and
    // addresses.
    EXPECT_FALSE(str2protocol_range("17..6", from, to));
    EXPECT_EQ(from, 17);
    EXPECT_EQ(to, 9);
}

TEST(IpText, ProtocolAndPortNamesComeFromTheSystemDatabases) {
    char b[64];
    // These texts are literal expectations and are not looked up in the database. Protocol 0
    // prints as "*", without a number.
    const struct {
        uint8_t protocol;
        const char* text;
    } own[] = {{0, "*"}, {50, "50(esp)"}, {51, "51(ah)"}, {108, "108(ipcomp)"}, {141, "141(wesp)"}, {142, "142(rohc)"}};
    for (const auto& c : own) {
        protocol2str(c.protocol, b, sizeof b);
        EXPECT_STREQ(b, c.text);
    }
    // The rest as the system's protocol database names them, or the digits.
    for (unsigned p : {6u, 17u, 1u, 253u}) {
        const struct protoent* entry = getprotobynumber(int(p));
        // The name is copied before protocol2str runs, because getprotobynumber returns static
        // storage that a later lookup may overwrite. A null entry means the system has no name for
        // the number, and the bare digits are expected.
        const std::string expected = std::to_string(p) + (entry ? "(" + std::string(entry->p_name) + ")" : "");
        protocol2str(uint8_t(p), b, sizeof b);
        EXPECT_EQ(b, expected);
    }
    port2str(0, b, sizeof b, 6);
    EXPECT_STREQ(b, "*");
    for (const char* proto : {"tcp", "udp"}) {
        // The port goes in network byte order, both to getservbyport and to port2str, hence htons.
        // The protocol is part of the lookup, so the number given to port2str must match the name:
        // 6 for tcp, 17 for udp.
        const struct servent* entry = getservbyport(htons(22), proto);
        const std::string expected = entry ? "22(" + std::string(entry->s_name) + ")" : "22";
        port2str(htons(22), b, sizeof b, proto[0] == 't' ? 6 : 17);
        EXPECT_EQ(b, expected) << proto;
    }
    port2str(htons(65000), b, sizeof b, 6);
    EXPECT_STREQ(b, "65000");
    // A small buffer gets a cut, terminated text.
    char small[4] = {'x', 'x', 'x', 'x'};
    // The array is filled with 'x', so the terminator found at the end must have been written by
    // the call. Of "108(ipcomp)" three characters fit beside it.
    protocol2str(108, small, sizeof small);
    EXPECT_STREQ(small, "108");
    // With a size of 1 there is room for the terminator alone. The array still holds "108" from
    // the call before, so an empty text shows that it was written.
    port2str(htons(22), small, 1, 6);
    EXPECT_STREQ(small, "");
}

TEST(IpText, PeerAddressOfASocket) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 at this point, so the system picks a free one and the test cannot
    // collide with a running service.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t n = sizeof a;
    // Reads the chosen port back into `a`. Both the connect and the final port check depend on it.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    uint32_t address = 0;
    uint16_t port = 0;
    EXPECT_FALSE(get_address(client, address, port));  // not connected
    // No accept is needed: the kernel completes the handshake for a listening socket and queues
    // the connection, so client and listener can share one thread.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(get_address(client, address, port));
    // The address and the port come back in host byte order. INADDR_LOOPBACK is a host-order
    // constant, while the port in `a` has to be converted.
    EXPECT_EQ(address, INADDR_LOOPBACK);
    EXPECT_EQ(port, ntohs(a.sin_port));
    close(client);
    close(listener);
}

}  // namespace
