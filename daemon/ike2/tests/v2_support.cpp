#include "v2_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ike/ike_wire.h"
#include "ike/ike_version.h"
#include "ike_pcap.h"
#include "kt/support.h"

namespace ikt {

const char* const kPython = "/usr/bin/python3";

std::string python(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    const kt::CommandResult r = kt::run(argv);
    EXPECT_EQ(r.status, 0) << script << r.output;
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

Bytes withHeader(const Bytes& body) {
    Bytes b = {0, 0, (uint8_t)((body.size() + 4) >> 8), (uint8_t)(body.size() + 4)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

std::string upper(std::string s) {
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

std::vector<std::vector<std::string>> tsharkFields(const std::string& dir, const std::vector<Bytes>& grams,
                                                   const std::vector<std::string>& fields,
                                                   const std::vector<TsharkIke2Keys>& keys) {
    const std::string pcap = dir + "/ike2.pcap";
    writePcap(pcap, grams);
    // tshark reads its decryption table from its configuration directory.
    const std::string conf = dir + "/wireshark";
    kt::run({"mkdir", "-p", conf});
    {
        std::ofstream t(conf + "/ikev2_decryption_table");
        for (const TsharkIke2Keys& k : keys)
            // Byte fields stand bare, names quoted.
            t << k.spiI << ',' << k.spiR << ',' << k.skEi << ',' << k.skEr << ",\"" << k.encAlg << "\"," << k.skAi << ','
              << k.skAr << ",\"" << k.integAlg << "\"\n";
    }
    std::vector<std::string> argv = {"env",      "WIRESHARK_CONFIG_DIR=" + conf, "tshark", "-r", pcap, "-d",
                                     "udp.port==500,isakmp", "-T", "fields", "-E", "separator=/t", "-E",
                                     "occurrence=a", "-E", "aggregator=,"};
    return tsharkColumns(argv, fields);
}

}  // namespace ikt

// The IKEv1 lookup of a received message's SA (the engine's received-
// message code needs it to link): these tests send no IKEv1 message.
IkeSa* getSA1(IkeInMessage*) { return nullptr; }
