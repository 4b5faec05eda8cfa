// INI files, base64 and PEM wrapping.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "basekit/base64.h"
#include "basekit/ini_file.h"
#include "kt/support.h"

TEST(IniFile, LinesGroupsAndLookups) {
    std::istringstream in(
        "top=level\n[empty]\n[g]\nkey = a = b\nsp =  value  \nnone=\n=x\ntab\t=t\n  # note\nc=1 # note\n; note\n"
        "k=1\nk=2\ncr=yes\r\n[ a ]\nin=1\n[]\nalso=root\n[g]\nmore=1");
    IniFile ini(in);
    EXPECT_EQ(ini.getAllGroups(), "[] [ a ] [g] ");
    struct Case {
        const char *group, *name, *value;
    } cases[] = {
        {"g", "key", "a = b"}, {"g", "sp", "value"},   {"g", "none", ""},    {"g", "", "x"},
        {"g", "tab\t", "t"},   {"g", "c", "1 # note"}, {"g", "k", "2"},      {"g", "cr", "yes"},
        {" a ", "in", "1"},    {"", "top", "level"},   {"", "also", "root"}, {"g", "more", "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(ini.get(c.group, c.name, nullptr), c.value) << c.group << "/" << c.name;
    EXPECT_EQ(ini.get("g", "absent", "dflt"), "dflt");
    EXPECT_THROW(ini.get("g", "absent", nullptr), CIniFileVarNameNotFound);
    EXPECT_THROW(ini.get("empty", "x", "dflt"), CIniFileGroupNotFound);
    try {
        ini.get("nogroup", "x", nullptr);
    } catch (const CIniFileGroupNotFound& e) {
        EXPECT_STREQ(e.what(), "nogroup");
    }
    std::istringstream blank("");
    EXPECT_EQ(IniFile(blank).getAllGroups(), "");
}

TEST(Base64, EncodeFitsOrRefuses) {
    char buf[8];
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>("abc"), 3, buf, 5), 4);
    EXPECT_STREQ(buf, "YWJj");
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>("abc"), 3, buf, 4), -1);
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(""), 0, buf, 1), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(""), 0, buf, 0), -1);
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>("ab"), 2, buf, 5), 4);
    EXPECT_STREQ(buf, "YWI=");
}

TEST(Base64, DecodeStateMachine) {
    struct Case {
        const char* text;
        int size;  // -1: null buffer
        int result;
    } cases[] = {
        {"YWJj", -1, 3},  {" YW\nJj ", 8, 3}, {"YQ==", 1, -1}, {"YQ==", 2, 1},      {"YR==", 2, -1},  {"YR==", -1, 1},
        {"YQ=", 8, -1},   {"YQ==x", 8, -1},   {"YQ== ", 8, 1}, {"Y", 8, -1},        {"Y===", 8, -1},  {"", 8, 0},
        {"YW Jj", 2, -1}, {"YWI=", 2, -1},    {"YWI=", 3, 2},  {"Y\xC3Jj", -1, -1}, {"YW*j", -1, -1}, {"=", -1, -1},
    };
    for (const Case& c : cases) {
        unsigned char out[8];
        EXPECT_EQ(base64_decode(c.text, c.size < 0 ? nullptr : out, c.size < 0 ? 0 : unsigned(c.size)), c.result)
            << c.text << " into " << c.size;
    }
    unsigned char out[4];
    ASSERT_EQ(base64_decode("YWJj", out, 4), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "abc");
}

TEST(Base64, OutputIsAcceptedByBase64Tool) {
    KT_REQUIRE_PROGRAM("base64");
    std::string data;
    for (int i = 0; i < 1000; ++i) data += char(i * 7);
    std::vector<char> text(4 * data.size());
    int n = base64_encode(reinterpret_cast<const unsigned char*>(data.data()), unsigned(data.size()), text.data(),
                          unsigned(text.size()));
    ASSERT_GT(n, 0);
    kt::writeFile(kt::testRoot() + "/b64.txt", std::string(text.data(), size_t(n)));
    kt::writeFile(kt::testRoot() + "/raw.bin", data);
    EXPECT_EQ(kt::shell("base64 -d " + kt::testRoot() + "/b64.txt | cmp - " + kt::testRoot() + "/raw.bin").status, 0);
    // And what the tool writes (wrapped lines) decodes back.
    std::string wrapped = kt::shell("base64 " + kt::testRoot() + "/raw.bin").output;
    // A group that ends in padding needs one byte of room more than it yields.
    std::vector<unsigned char> back(data.size() + 1);
    EXPECT_EQ(base64_decode(wrapped.c_str(), back.data(), unsigned(data.size())), -1);
    EXPECT_EQ(base64_decode(wrapped.c_str(), back.data(), unsigned(back.size())), int(data.size()));
    EXPECT_EQ(std::string(back.begin(), back.end() - 1), data);
}

TEST(Pem, LineLayoutAndBoundaries) {
    std::string data(49, '\x5a');
    std::vector<char> out(size_t(base64_encode_cert_len(48)));
    int n = base64_encode_cert(reinterpret_cast<const unsigned char*>(data.data()), 48, out.data());
    std::string pem(out.data());
    EXPECT_EQ(n, int(pem.size()) + 1);
    EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\r\n" + std::string(out.data() + 29, 64) +
                       "\r\n-----END CERTIFICATE-----\r\n");
    out.assign(size_t(base64_encode_cert_len(49)), 0);
    base64_encode_cert(reinterpret_cast<const unsigned char*>(data.data()), 49, out.data());
    pem = out.data();
    EXPECT_EQ(pem.substr(29 + 66), "Wg==\r\n-----END CERTIFICATE-----\r\n");
    out.assign(size_t(base64_encode_cert_len(0)), 0);
    base64_encode_cert(nullptr, 0, out.data());
    EXPECT_STREQ(out.data(), "-----BEGIN CERTIFICATE-----\r\n-----END CERTIFICATE-----\r\n");
    EXPECT_EQ(base64_encode_cert_len_hf(3, "ab", "c"), 3 + 12 + 3);

    const char* header = "-----BEGIN CERTIFICATE-----";
    EXPECT_TRUE(is_base64_encoded_cert(header, int(strlen(header))));
    EXPECT_FALSE(is_base64_encoded_cert("-----BEGIN CERTIFICATE", 22));
    EXPECT_EQ(base64_decode_cert("-----BEGIN CERTIFICATE-----\r\n", 29, nullptr, 0), 0);
    EXPECT_EQ(base64_decode_cert("no line feed", 12, nullptr, 0), -1);
}

TEST(Pem, CertificateRoundTripThroughOpenSsl) {
    KT_REQUIRE_PROGRAM("openssl");
    const std::string root = kt::testRoot();
    ASSERT_EQ(kt::shell("cd " + root +
                        " && openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -subj /CN=t -days 1 -out c.pem "
                        "2>/dev/null && openssl x509 -in c.pem -outform DER -out c.der")
                  .status,
              0);
    std::string der = kt::readFile(root + "/c.der");
    std::vector<char> out(size_t(base64_encode_cert_len(int(der.size()))));
    base64_encode_cert(reinterpret_cast<const unsigned char*>(der.data()), int(der.size()), out.data());
    kt::writeFile(root + "/ours.pem", out.data());
    EXPECT_EQ(kt::shell("openssl x509 -in " + root + "/ours.pem -outform DER | cmp - " + root + "/c.der").status, 0);

    // The tool's LF text and our CR LF text both decode to the DER bytes.
    for (const std::string& pem : {kt::readFile(root + "/c.pem"), std::string(out.data())}) {
        std::vector<unsigned char> back(der.size() + 8);
        ASSERT_EQ(base64_decode_cert(pem.data(), int(pem.size()), back.data(), unsigned(back.size())), int(der.size()));
        EXPECT_EQ(std::string(back.begin(), back.begin() + long(der.size())), der);
    }
}
