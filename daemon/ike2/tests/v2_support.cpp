/*
 * Keys both ends of an IKE SA for tests and runs Python and tshark as outside references to
 * compare results with. For tshark, the datagrams go into a capture file and the keys into a
 * decryption table, both under the caller's directory, and the output comes back as columns. A
 * static initialiser registers the real IKEv2 with a fake QCD, so tests can use the engine without
 * registering it themselves.
 */
#include "v2_support.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <fstream>
#include <sstream>

#include "ike/ike_wire.h"
#include "ike/ike_version.h"
#include "ike2/ike2_sa.h"
#include "ike_pcap.h"
#include "kt/support.h"

namespace ikt {

const char* const kPython = "/usr/bin/python3";

// The ASSERT macros return from this function only, so after a failure the caller carries on with
// ends that are not fully keyed unless it checks for it.
void keyIke2Ends(IkeSa& init, Ike2Crypto& initKeys, IkeSa& resp, Ike2Crypto& respKeys, uint32_t integrity,
                 uint32_t cipher) {
    uint32_t w[10] = {0};
    w[1] = integrity;
    w[2] = cipher;
    w[4] = 0x6005000;
    w[5] = 0x1006300;
    IkeCryptoHandle dh = nullptr, dh2 = nullptr, secret = nullptr;
    // One shared secret is enough for both ends: the public key of dh2 is imported into dh, and
    // the resulting handle feeds both derivations below.
    ASSERT_EQ(cryptoDhOpen(0x1006300, 0, dh), 0);
    ASSERT_EQ(cryptoDhOpen(0x1006300, 0, dh2), 0);
    uint8_t pub[256];
    uint32_t n = sizeof pub;
    ASSERT_EQ(cryptoDhExportPubKey(dh2, pub, n), 0);
    ASSERT_EQ(cryptoDhImportPubKey(dh, pub, n, secret), 0);
    Bytes ni(32), nr(32);
    RAND_bytes(ni.data(), 32);
    RAND_bytes(nr.data(), 32);
    IkeNonces nonces;
    nonces.set(0, ni.data(), 32);
    nonces.set(1, nr.data(), 32);
    // Each end's own SPI is the other's peer SPI. They are set before the loop because IKEv2
    // derives the SA's keys from the SPIs as well as the nonces.
    init.mySpi = resp.peerSpi = 0x1111111111111111ull;
    resp.mySpi = init.peerSpi = 0x2222222222222222ull;
    for (int side = 0; side < 2; ++side) {
        IkeSa& sa = side == 0 ? init : resp;
        Ike2Crypto& keys = side == 0 ? initKeys : respKeys;
        keys.setAlgs(w);
        // The seed belongs to one pass and is closed in it, while secret is used in both passes
        // and so is closed only after the loop. The flag side == 1 marks the responder.
        IkeCryptoHandle seed = nullptr;
        ASSERT_EQ(keys.computeSKEYSEED(secret, nonces, seed), 0);
        ASSERT_EQ(keys.computeSKs(seed, &sa, side == 1, nullptr, nonces), 0);
        cryptoClose(seed);
    }
    cryptoClose(secret);
    cryptoClose(dh);
    cryptoClose(dh2);
}

std::string python(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    const kt::CommandResult r = kt::run(argv);
    // The function returns a value, so a fatal ASSERT cannot be used here. A failing script is
    // reported with its text and output, and the output is still returned.
    EXPECT_EQ(r.status, 0) << script << r.output;
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

Bytes withHeader(const Bytes& body) {
    // The length counts the four header bytes and is stored high byte first: a body of 300 bytes
    // gives 304, written as 0x01 0x30. Bodies above 65531 bytes do not fit the field.
    Bytes b = {0, 0, (uint8_t)((body.size() + 4) >> 8), (uint8_t)(body.size() + 4)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

std::string upper(std::string s) {
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

std::vector<std::vector<std::string>> tsharkFields(const std::string& dir, const std::vector<Bytes>& grams,
                                                   const std::vector<std::string>& fields,
                                                   const std::vector<TsharkIke2Keys>& keys) {
    // File names under dir are fixed, so calls that run at the same time need different
    // directories.
    const std::string pcap = dir + "/ike2.pcap";
    writePcap(pcap, grams);
    // tshark reads its decryption table from its configuration directory.
    const std::string conf = dir + "/wireshark";
    kt::run({"mkdir", "-p", conf});
    {
        // The stream lives in its own block so that it is closed, and the table fully written,
        // before tshark starts. With no keys the table is simply empty.
        std::ofstream t(conf + "/ikev2_decryption_table");
        for (const TsharkIke2Keys& k : keys)
            // Byte fields stand bare, names quoted.
            t << k.spiI << ',' << k.spiR << ',' << k.skEi << ',' << k.skEr << ",\"" << k.encAlg << "\"," << k.skAi
              << ',' << k.skAr << ",\"" << k.integAlg << "\"\n";
    }
    // env sets the configuration directory for this one process, leaving the test's own
    // environment alone. The -d rule makes tshark decode port 500 as ISAKMP, and occurrence=a
    // keeps every value of a repeated field.
    std::vector<std::string> argv = {"env",
                                     "WIRESHARK_CONFIG_DIR=" + conf,
                                     "tshark",
                                     "-r",
                                     pcap,
                                     "-d",
                                     "udp.port==500,isakmp",
                                     "-T",
                                     "fields",
                                     "-E",
                                     "separator=/t",
                                     "-E",
                                     "occurrence=a",
                                     "-E",
                                     "aggregator=,"};
    return tsharkColumns(argv, fields);
}

}  // namespace ikt

namespace {
// The real IKEv2 in place before any test runs, with the fake Quick Crash
// Detection of the IKE tests (the unit is linked only by its own tests); no
// IKEv1 message is sent, so IKEv1 stays the fake one.
const IkeVersionOps g_ike2 = ikt::withFakeQcd(ike2Version);
// Static objects in one file are initialised in order of definition, so g_ike2 must stay above
// this line to be complete when it is registered.
const bool g_ike2Registered = ikeRegisterVersion(&g_ike2);
}  // namespace
