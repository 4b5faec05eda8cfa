// A pcap file of raw IPv4 datagrams carrying UDP 500 -> 500 from 127.0.0.1
// to 127.0.0.2 (or back), for tshark to decode what the tests formed.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ike/ike_wire.h"
#include "kt/support.h"

namespace ikt {

// back[i]: datagram i goes the other way (a peer's answer), which decoders
// that tell the two ends apart by address need.
inline void writePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& grams,
                      const std::vector<bool>& back = {}) {
    std::ofstream f(path, std::ios::binary);
    auto put32 = [&](uint32_t v) { f.write((const char*)&v, 4); };
    auto put16 = [&](uint16_t v) { f.write((const char*)&v, 2); };
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(101);  // raw IP
    for (size_t n = 0; n < grams.size(); ++n) {
        const std::vector<uint8_t>& g = grams[n];
        const bool reverse = n < back.size() && back[n];
        std::vector<uint8_t> ip(28, 0);
        ip[0] = 0x45;
        ikePut16(&ip[2], (uint16_t)(28 + g.size()));
        ip[8] = 64;
        ip[9] = 17;
        ikePut32(&ip[12], reverse ? 0x7F000002 : 0x7F000001);
        ikePut32(&ip[16], reverse ? 0x7F000001 : 0x7F000002);
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) sum += ikeGet16(&ip[i]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        ikePut16(&ip[10], (uint16_t)~sum);
        ikePut16(&ip[20], 500);
        ikePut16(&ip[22], 500);
        ikePut16(&ip[24], (uint16_t)(8 + g.size()));
        ip.insert(ip.end(), g.begin(), g.end());
        put32(1700000000);
        put32(0);
        put32((uint32_t)ip.size());
        put32((uint32_t)ip.size());
        f.write((const char*)ip.data(), ip.size());
    }
}

// Runs tshark (argv up to its field options) with "-e" for each field and
// gives its output split into lines and tab-separated columns.
inline std::vector<std::vector<std::string>> tsharkColumns(std::vector<std::string> argv,
                                                           const std::vector<std::string>& fields) {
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
