/*
 * Runs Python and tshark as child processes for the tests and turns their output into strings or
 * rows of fields. For tshark, the datagrams are first wrapped in a capture file and the keys
 * written to a decryption table, both under the caller's directory, and only then is the tool
 * started. A non-zero exit status fails the running test but does not stop it, so callers still
 * receive whatever was printed.
 */
#include "v2_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ike/ike_wire.h"
#include "ike/ike_version.h"
#include "kt/support.h"

namespace ikt {

const char* const kPython = "/usr/bin/python3";

std::string python(const std::string& script, const std::vector<std::string>& args) {
    // With -c the script sees args from sys.argv[1] onwards.
    std::vector<std::string> argv = {kPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    const kt::CommandResult r = kt::run(argv);
    EXPECT_EQ(r.status, 0) << script << r.output;
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string upper(std::string s) {
    // The cast keeps a negative char from reaching toupper, where it would be undefined.
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

namespace {

void writePcap(const std::string& path, const std::vector<Bytes>& grams) {
    std::ofstream f(path, std::ios::binary);
    // These fields go out in host byte order; a pcap reader learns that order from the magic
    // number written first.
    auto put32 = [&](uint32_t v) { f.write((const char*)&v, 4); };
    auto put16 = [&](uint16_t v) { f.write((const char*)&v, 2); };
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(101);  // raw IPv4
    for (const Bytes& g : grams) {
        // The 28 bytes are 20 of IPv4 header and 8 of UDP. The UDP checksum stays 0, which IPv4
        // reads as not computed.
        Bytes ip(28, 0);
        ip[0] = 0x45;
        ikePut16(&ip[2], (uint16_t)(28 + g.size()));
        ip[8] = 64;
        ip[9] = 17;
        ikePut32(&ip[12], 0x7F000001);
        ikePut32(&ip[16], 0x7F000002);
        uint32_t sum = 0;
        // The sum needs the other header fields already set and the checksum field still zero.
        // Carries are then folded back into 16 bits and the complement is stored.
        for (int i = 0; i < 20; i += 2) sum += ikeGet16(&ip[i]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        ikePut16(&ip[10], (uint16_t)~sum);
        ikePut16(&ip[20], 500);
        ikePut16(&ip[22], 500);
        ikePut16(&ip[24], (uint16_t)(8 + g.size()));
        ip.insert(ip.end(), g.begin(), g.end());
        put32(1700000000);
        put32(0);
        // Captured and original length are equal, marking the packet as complete.
        put32((uint32_t)ip.size());
        put32((uint32_t)ip.size());
        f.write((const char*)ip.data(), ip.size());
    }
}

}  // namespace

std::vector<std::vector<std::string>> tsharkFields(const std::string& dir, const std::vector<Bytes>& grams,
                                                   const std::vector<std::string>& fields,
                                                   const std::vector<TsharkIke2Keys>& keys) {
    const std::string pcap = dir + "/ike2.pcap";
    writePcap(pcap, grams);
    // tshark reads its decryption table from its configuration directory.
    const std::string conf = dir + "/wireshark";
    kt::run({"mkdir", "-p", conf});
    {
        // The enclosing block closes the stream, so the table is flushed to disk before tshark
        // starts.
        std::ofstream t(conf + "/ikev2_decryption_table");
        for (const TsharkIke2Keys& k : keys)
            // Byte fields stand bare, names quoted.
            t << k.spiI << ',' << k.spiR << ',' << k.skEi << ',' << k.skEr << ",\"" << k.encAlg << "\"," << k.skAi << ','
              << k.skAr << ",\"" << k.integAlg << "\"\n";
    }
    // Port 500 matches the ports writePcap sets. A field that occurs several times in one packet
    // stays in one column, its values joined by commas.
    std::vector<std::string> argv = {"env",      "WIRESHARK_CONFIG_DIR=" + conf, "tshark", "-r", pcap, "-d",
                                     "udp.port==500,isakmp", "-T", "fields", "-E", "separator=/t", "-E",
                                     "occurrence=a", "-E", "aggregator=,"};
    for (const auto& f : fields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    const kt::CommandResult r = kt::run(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cols;
        size_t start = 0;
        // Splitting by hand keeps empty columns, so positions still match the requested fields:
        // "a", tab, tab, "b" gives "a", "" and "b".
        for (;;) {
            const size_t tab = line.find('\t', start);
            cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        rows.push_back(cols);
    }
    return rows;
}

}  // namespace ikt

// The versions' lookup of a received message's SA (the engine's received-
// message code needs them to link): none of these tests looks an SA up.
IkeSa* getSA1(IkeInMessage*) { return nullptr; }
IkeSa* getSA2(IkeInMessage*) { return nullptr; }
