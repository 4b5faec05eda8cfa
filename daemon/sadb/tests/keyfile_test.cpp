// The test key file: an installed bundle's ESP SAs as tshark's ESP SA table,
// checked line by line and by tshark decrypting what scapy encrypted with
// the same SAs.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "cp/cp_keynote.h"
#include "hexcodec.h"
#include "kt/support.h"
#include "prodinfo.h"
#include "sadb/sadb_create.h"
#include "sadb/sadb_keyfile.h"

namespace {

// Hands one made-up negotiated ESP SA, with both directions, to the key file writer and checks the
// outcome twice: as exact text, and by having tshark decrypt a packet that scapy encrypted with
// the same inbound keys. The fixture's sa() stores the keys it generates, and the expected lines
// are built from them, so it has to run before the comparison. An SA that tshark cannot decrypt
// must leave no file behind.
constexpr uint32_t kGcm128 = 0x6A002F10, kCbc256 = 0x2002F20, kSha256 = 0x66005000;

// Steps by 7 modulo 256, so different starts give different keys: 0x10 yields 10 17 1e 25 and so
// on.
std::string bytes(size_t n, unsigned first) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char((first + i * 7) & 0xFF);
    return s;
}
std::string hex(const std::string& s) { return hexcodec::encode(s, hexcodec::Case::Lower); }

struct Case {
    const char* name;
    uint32_t cipher, integrity;
    // Lengths are in bytes. AES-GCM takes 20, a 16-byte key followed by the 4-byte salt of RFC
    // 4106, and no separate integrity key.
    size_t key_len, auth_len;
    const char* tshark_cipher;
    const char* tshark_auth;
    const char* scapy_cipher;
    const char* scapy_auth;
};

class KeyFile : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        kt::shell("mkdir -p '" + std::string(systemLogDir()) + "'");
        path = std::string(systemLogDir()) + "esp_sa";
        // The refusal test takes a missing file as its proof, so a file left by an earlier case
        // would make it fail.
        unlink(path.c_str());
    }
    void TearDown() override {
        for (char& h : handles) cp_keynote_drop(&h);
    }
    // The ESP slot of one negotiated SA: outbound SPI 0x11223344, inbound
    // 0xA1B2C3D4, distinct keys per direction and purpose.
    IkeIPsecSa sa(const Case& c) {
        IkeIPsecSa s;
        IkeIPsecSa::Slot& esp = s.slots[LPSADB::SA_SLOT_ESP];
        // SPIs are stored in network byte order, unlike the addresses in encap(), which are
        // host-order numbers.
        esp.spi[0] = htonl(0x11223344);
        esp.spi[1] = htonl(0xA1B2C3D4);
        esp.words[2] = c.cipher;
        esp.words[1] = c.integrity;
        // Slots 0 and 1 are the outbound and inbound cipher keys, 2 and 3 the integrity keys in
        // the same order. Without integrity the loop stops at 2, and keys[2] and keys[3] stay
        // empty.
        for (int i = 0; i < 4; ++i) {
            if (i >= 2 && c.integrity == 0) break;
            // The SA keeps pointers into the fixture, so it must not outlive the test object.
            esp.crypto[i] = &handles[i];
            keys[i] = bytes(i < 2 ? c.key_len : c.auth_len, 0x10 * (i + 1));
            cp_keynote_add(esp.crypto[i], keys[i].data(), (uint32_t)keys[i].size());
        }
        return s;
    }
    static IkeIPsecEncap encap() {
        IkeIPsecEncap e;
        e.mode = 1;
        e.localAddr = 0xC0000201;  // 192.0.2.1
        e.localPort = 500;
        e.remote = IkeIpPort(0xC6336407, 500);  // 198.51.100.7
        return e;
    }
    std::string path;
    char handles[4] = {};
    std::string keys[4];
};

TEST_P(KeyFile, EachDirectionIsOneLineTsharkDecryptsWith) {
    const Case& c = GetParam();
    LPSADB::lp_sadb_keyfile_write(encap(), sa(c));
    const std::string auth = c.integrity != 0 ? "0x" + hex(keys[2]) : "";
    const std::string auth_in = c.integrity != 0 ? "0x" + hex(keys[3]) : "";
    const std::string expected = std::string("\"IPv4\",\"192.0.2.1\",\"198.51.100.7\",\"0x11223344\",\"") +
                                 c.tshark_cipher + "\",\"0x" + hex(keys[0]) + "\",\"" + c.tshark_auth + "\",\"" + auth +
                                 "\"\n" + "\"IPv4\",\"198.51.100.7\",\"192.0.2.1\",\"0xa1b2c3d4\",\"" +
                                 c.tshark_cipher + "\",\"0x" + hex(keys[1]) + "\",\"" + c.tshark_auth + "\",\"" +
                                 auth_in + "\"\n";
    EXPECT_EQ(expected, kt::readFile(path));

    // The independent check: scapy encrypts as our peer would (toward us,
    // with our inbound SA), tshark decrypts with the file as its table.
    if (access("/usr/bin/python3", X_OK) != 0 || !kt::haveProgram("tshark")) GTEST_SKIP() << "needs python3, tshark";
    const std::string dir = kt::makeTempDir("tshark");
    // tshark reads its ESP SA table from a file named esp_sa in its configuration directory, hence
    // the copy and the environment variable below.
    kt::writeFile(dir + "/esp_sa", kt::readFile(path));
    const std::string pcap = dir + "/esp.pcap";
    ASSERT_EQ(0, kt::run({"/usr/bin/python3", ESP_ORACLE, pcap, "198.51.100.7", "192.0.2.1", "a1b2c3d4", c.scapy_cipher,
                          hex(keys[1]), c.scapy_auth, c.integrity != 0 ? hex(keys[3]) : ""})
                     .status);
    const kt::CommandResult r = kt::runWithEnv({"WIRESHARK_CONFIG_DIR=" + dir},
                                               {"tshark", "-r", pcap, "-o", "esp.enable_encryption_decode:TRUE", "-T",
                                                "fields", "-e", "ip.src", "-e", "icmp.ident"});
    EXPECT_EQ("198.51.100.7,10.1.0.1\t19277\n", r.output);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, KeyFile,
                         ::testing::Values(Case{"AesGcm128", kGcm128, 0, 20, 0, "AES-GCM with 16 octet ICV [RFC4106]",
                                                "NULL", "AES-GCM", "NULL"},
                                           Case{"AesCbc256Sha256", kCbc256, kSha256, 32, 32, "AES-CBC [RFC3602]",
                                                "HMAC-SHA-256-128 [RFC4868]", "AES-CBC", "SHA2-256-128"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A plain test on a parameterised fixture has no parameter, so it builds its own Case instead of
// calling GetParam().
TEST_F(KeyFile, AnSaTsharkCannotDecryptWritesNothing) {
    Case gost{"", 0x2004020, 0x14004000, 32, 32, "", "", "", ""};
    LPSADB::lp_sadb_keyfile_write(encap(), sa(gost));
    EXPECT_FALSE(kt::fileExists(path));
}

}  // namespace
