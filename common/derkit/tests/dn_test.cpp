// Distinguished names between DER and text.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "asn_printable.h"
#include "test_util.h"

using dk::hex;
using dk::unhex;

namespace {

const oid_map_handle_t kMap = OID_MAP_HANDLE_DEFAULT;

// SEQUENCE { SET { SEQUENCE { OID, value } } ... } from "oid-hex:value-hex" RDNs.
std::string attr(const std::string& oid, const std::string& value) {
    std::string body = unhex("06") + char(unhex(oid).size()) + unhex(oid) + unhex(value);
    return unhex("30") + char(body.size()) + body;
}
std::string set(const std::string& attrs) { return unhex("31") + char(attrs.size()) + attrs; }
std::string name(const std::string& sets) { return unhex("30") + char(sets.size()) + sets; }

const std::string CN = "55 04 03", O = "55 04 0A", OU = "55 04 0B", C = "55 04 06";

bool toText(const std::string& der, std::string& out, PrintableDnOrder order = PrintableDnOrderDer,
            oid_map_handle_t map = kMap) {
    out.clear();
    return asn_dn_to_printable(der.data(), dk::len(der), out, order, map);
}

std::string toDer(const char* text, bool* ok = nullptr, oid_map_handle_t map = kMap) {
    std::string der = "unchanged";
    bool r = printable_to_asn_dn(text, der, map);
    if (ok) *ok = r;
    return r ? hex(der) : std::string("FAIL:") + der;
}

}  // namespace

TEST(DnToText, ValuesByType) {
    struct Case {
        std::string der;
        bool ok;
        const char* text;
    } cases[] = {
        {name(set(attr(CN, "13 06 49 76 61 6E 6F 76")) + set(attr(O, "0C 03 4F 72 67"))), true, "CN=Ivanov,O=Org"},
        {name(set(attr(CN, "0C 03 61 2C 62"))), true, "CN=a\\,b"},
        {name(set(attr(CN, "0C 02 23 61"))), true, "CN=\\#a"},
        {name(set(attr(CN, "0C 03 20 61 20"))), true, "CN= a "},
        {name(set(attr(CN, "16 0A 22 23 2B 2C 3B 3C 3D 3E 5C 2A"))), true, "CN=\\\"\\#\\+\\,\\;\\<\\=\\>\\\\*"},
        // control bytes, DEL and NUL are written as \XX
        {name(set(attr(CN, "0C 05 61 0A 00 7F 62"))), true, "CN=a\\0A\\00\\7Fb"},
        {name(set(attr("2A 03 04", "0C 01 76"))), true, "1.2.3.4=v"},
        {name(set(attr(CN, "04 02 41 42"))), true, "CN=#04024142"},
        {name(set(attr(CN, "1A 01 41"))), true, "CN=#1A0141"},  // VisibleString is no string here
        {name(set(attr(OU, "13 01 61") + attr(CN, "13 01 62"))), true, "OU=a+CN=b"},
        {name(set(attr(CN, "14 02 C2 65"))), true, "CN=\xC3\xA9"},
        {name(set(attr(CN, "1E 04 04 1F 04 40"))), true, "CN=\xD0\x9F\xD1\x80"},
        {name(set(attr(CN, "1C 04 00 01 F6 00"))), true, "CN=\xF0\x9F\x98\x80"},
        {name(set(attr(CN, "1E 00"))), true, "CN="},
        {name(set(attr(C, "12 04 31 32 20 33"))), true, "C=12 3"},
        {name(set(attr("09 92 26 89 93 F2 2C 64 01 19", "16 03 63 6F 6D"))), true, "DC=com"},
        {name(""), true, ""},
        {name(set(attr(C, "12 02 31 41"))), false, ""},      // NumericString with a letter
        {name(set(attr(CN, "14 01 23"))), false, ""},        // TeletexString byte without mapping
        {name(set(attr(CN, "1E 03 00 41 00"))), false, ""},  // odd BMPString
        {name(set("")), false, ""},                          // empty RDN
        {name(set(attr(CN, "0C 05 41"))), false, ""},        // value longer than the attribute
        {name(set(attr("2A 86", "0C 01 41"))), false, ""},   // malformed OID
        // Bytes after the value: the text would not read back as this name.
        {name(set(attr(CN, "0C 01 41 00 00"))), false, ""},
        {name(set(attr(CN, "04 01 41 05 00"))), false, ""},
        {name(set(attr("55 80 04 03", "0C 01 41"))), false, ""},  // padded subidentifier
        {unhex("31 00"), false, ""},
        {unhex("30 05 31 03"), false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(toText(c.der, out), c.ok) << hex(c.der);
        if (c.ok) {
            EXPECT_EQ(out, c.text) << hex(c.der);
        }
    }
}

TEST(DnToText, OrderMapAndAppend) {
    std::string der = name(set(attr(CN, "13 06 49 76 61 6E 6F 76")) + set(attr(O, "0C 03 4F 72 67")) +
                           set(attr(OU, "13 01 61") + attr(CN, "13 01 62")));
    std::string out = "prefix:";
    ASSERT_TRUE(asn_dn_to_printable(der.data(), dk::len(der), out, PrintableDnOrderReverse, kMap));
    EXPECT_EQ(out, "prefix:OU=a+CN=b,O=Org,CN=Ivanov");
    std::string plain;
    ASSERT_TRUE(toText(der, plain, PrintableDnOrderDer, nullptr));
    EXPECT_EQ(plain, "2.5.4.3=Ivanov,2.5.4.10=Org,2.5.4.11=a+2.5.4.3=b");

    // A map entry without a short name leaves the dotted OID.
    const char text[] = "2.5.4.3 =\n";
    oid_map_handle_t bare = oid_map_parse(text, sizeof text - 1);
    ASSERT_TRUE(toText(der, plain, PrintableDnOrderDer, bare));
    EXPECT_EQ(plain.substr(0, 15), "2.5.4.3=Ivanov,");
    oid_map_release(bare);
}

TEST(TextToDn, Forms) {
    struct Case {
        const char* text;
        std::string der;  // "" : refused
    } cases[] = {
        {"CN=a, O=b", hex(name(set(attr(CN, "13 01 61")) + set(attr(O, "13 01 62"))))},
        {"CN = a", hex(name(set(attr(CN, "13 02 20 61"))))},
        {"cn=a+OU=b", hex(name(set(attr(CN, "13 01 61") + attr(OU, "13 01 62"))))},
        {"CN=a\\,b", hex(name(set(attr(CN, "13 03 61 2C 62"))))},
        {"CN=a\\2Cb\\5c", hex(name(set(attr(CN, "16 04 61 2C 62 5C"))))},
        {"CN=\"a,b\\\"c\\x\"", hex(name(set(attr(CN, "16 07 61 2C 62 22 63 5C 78"))))},
        {"CN=#04024142", hex(name(set(attr(CN, "04 02 41 42"))))},
        {"CN=#0c0141FFFF", hex(name(set(attr(CN, "0C 01 41"))))},  // bytes after the TLV ignored
        {"CN=", hex(name(set(attr(CN, "13 00"))))},
        {"CN=x*y", hex(name(set(attr(CN, "16 03 78 2A 79"))))},
        {"CN=\xC3\xA9", hex(name(set(attr(CN, "0C 02 C3 A9"))))},
        {"CN=a b'()+,-./:=?", ""},  // unescaped '+', ',' and '=' in a plain value
        {"CN=a b'()\\+\\,-./:\\=?", hex(name(set(attr(CN, "13 0E 61 20 62 27 28 29 2B 2C 2D 2E 2F 3A 3D 3F"))))},
        {"1.2.3.4=v", hex(name(set(attr("2A 03 04", "13 01 76"))))},
        {"E=a@b", hex(name(set(attr("2A 86 48 86 F7 0D 01 09 01", "16 03 61 40 62"))))},
        {"   ", "30 00"},
        {"", "30 00"},
        {"CN=a,", ""},
        {"CN=a, ", ""},
        {"CN", ""},
        {"=a", ""},
        {"CN x=a", ""},
        {"XX=a", ""},
        {"CN=#0401", ""},
        {"CN=#04014", ""},
        {"CN=#040241", ""},
        {"CN=#zz00", ""},
        {"CN=a\\", ""},
        {"CN=a\\4", ""},
        {"CN=a\\q", ""},
        {"CN=\"abc", ""},
        {"CN=a#b", ""},
        {"CN=\"ab\\\\\"", hex(name(set(attr(CN, "16 04 61 62 5C 5C"))))},
    };
    for (const Case& c : cases) {
        std::string got = toDer(c.text);
        EXPECT_EQ(got, c.der.empty() ? std::string("FAIL:unchanged") : c.der) << c.text;
    }
}

TEST(TextToDn, NormalizeAndRoundTrip) {
    std::string s = "cn=John, o=Org";
    std::string der;
    ASSERT_TRUE(printable_dn_normalize(s, s, &der, kMap));
    EXPECT_EQ(s, "CN=John,O=Org");
    EXPECT_EQ(hex(der), hex(name(set(attr(CN, "13 04 4A 6F 68 6E")) + set(attr(O, "13 03 4F 72 67")))));

    std::string out = "unchanged";
    EXPECT_FALSE(printable_dn_normalize("CN=a,", out, nullptr, kMap));
    EXPECT_EQ(out, "unchanged");

    // Text written from DER reads back into the same DER and the same text.
    for (const char* text : {"CN=a\\,b+OU=\\#x,O= lead,C=RU", "1.2.3.4=#04024142,S=x", "CN=a\\0Ab\\00c",
                             "CN=\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD,ST=\\\"q\\\\\\<\\>\\;"}) {
        std::string n1, n2, d1, d2;
        ASSERT_TRUE(printable_dn_normalize(text, n1, &d1, kMap)) << text;
        ASSERT_TRUE(printable_dn_normalize(n1, n2, &d2, kMap)) << n1;
        EXPECT_EQ(n1, n2);
        EXPECT_EQ(hex(d1), hex(d2));
    }
    ASSERT_TRUE(printable_dn_normalize("S=x,st=y", out, nullptr, kMap));
    EXPECT_EQ(out, "ST=x,ST=y");
}

TEST(DnText, ParseReverseAndAttributes) {
    std::vector<RDNdescr_t> attrs;
    ASSERT_TRUE(printable_dn_parse("CN=a\\,b+OU=\"x,y\" ,  O=z ", attrs));
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(std::string(attrs[0].value_begin, attrs[0].value_end), "a\\,b");
    EXPECT_EQ(std::string(attrs[1].value_begin, attrs[1].value_end), "\"x,y\" ");
    EXPECT_TRUE(attrs[1].joined);
    EXPECT_FALSE(attrs[2].joined);
    EXPECT_EQ(std::string(attrs[2].name_begin, attrs[2].name_end), "O");

    struct Rev {
        const char* in;
        const char* out;
    } revs[] = {
        {"C=RU,O=Org,CN=a+OU=b", "CN=a+OU=b,O=Org,C=RU"},
        {"CN=a", "CN=a"},
        {"CN=a, O=b", " O=b,CN=a"},
        {"CN=a\\,b,O=c", "O=c,CN=a\\,b"},
    };
    for (const Rev& r : revs) {
        std::string buf = r.in;
        ASSERT_NE(printable_dn_reverse(&buf[0]), nullptr) << r.in;
        EXPECT_STREQ(buf.c_str(), r.out);
    }
    char bad[] = "CN=a,";
    EXPECT_EQ(printable_dn_reverse(bad), nullptr);

    EXPECT_TRUE(printable_dn_C_before_CN("C=RU,O=x,CN=a"));
    EXPECT_FALSE(printable_dn_C_before_CN("CN=a,C=RU"));
    EXPECT_TRUE(printable_dn_C_before_CN("O=x"));
    EXPECT_TRUE(printable_dn_C_before_CN("cn=a,C=RU"));  // names compared exactly
    EXPECT_FALSE(printable_dn_C_before_CN("CN=a,"));

    std::string v = ">";
    EXPECT_TRUE(printable_dn_get_attr("CN=a,O=\"b,c\",O=d", "O", v, PrintableDnGetAttrValue));
    EXPECT_EQ(v, ">\"b,c\"");
    v.clear();
    EXPECT_TRUE(printable_dn_get_attr("CN=a, O=b", "O", v, PrintableDnGetAttrWhole));
    EXPECT_EQ(v, "O=b");
    EXPECT_FALSE(printable_dn_get_attr("CN=a", "cn", v, PrintableDnGetAttrValue));
}

TEST(DnText, ContainAttrs) {
    struct Case {
        const char* name;
        const char* pattern;
        bool contained;
    } cases[] = {
        {"CN=a,O=b,OU=x,C=RU", "O=b,C=RU", true},
        {"O=b,C=RU", "O=b,C=RU", true},
        {"C=RU,O=b", "O=b,C=RU", false},
        {"O=bc,O=b", "O=b", true},
        {"O=bc", "O=b", false},
        {"CN=a\\,O=b,C=RU", "O=b", false},  // an escaped ',' does not split
        {"CN=\"a,O=b\",C=RU", "O=b", false},
        {"CN=a", "", true},
        {"CN=a,O=b", "o=b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(printable_dn_contain_attrs(c.name, c.pattern), c.contained) << c.name;
}

TEST(OidName, MapAlgorithmOrDotted) {
    struct Case {
        const char* der;
        bool with_oid;
        bool ok;
        const char* text;
    } cases[] = {
        {"06 03 55 04 03", true, true, "CN"},
        {"06 09 2A 86 48 86 F7 0D 01 01 0B", false, true, "sha256RSA"},
        {"06 09 2A 86 48 86 F7 0D 01 01 0B", true, true, "sha256RSA(1.2.840.113549.1.1.11)"},
        {"06 06 2A 85 03 02 02 09", true, true, "GOST 34.11-94(1.2.643.2.2.9)"},
        {"06 03 2A 03 04", true, true, "1.2.3.4"},
        {"06 02 2A 86", true, false, ""},
        {"04 03 55 04 03", true, false, ""},
    };
    for (const Case& c : cases) {
        std::string in = unhex(c.der), out = "old";
        EXPECT_EQ(asn_oid_to_printable(in.data(), dk::len(in), out, c.with_oid, kMap), c.ok) << c.der;
        if (c.ok) {
            EXPECT_EQ(out, c.text);
        }
    }
}

namespace {

// The subject of a certificate made by openssl req, as DER.
std::string subjectDer(const std::string& pemPath) {
    FILE* f = fopen(pemPath.c_str(), "r");
    if (f == nullptr) return {};
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (cert == nullptr) return {};
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(X509_get_subject_name(cert), &der);
    std::string out(reinterpret_cast<const char*>(der), size_t(n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

}  // namespace

TEST(DnOracle, OpensslReqSubjects) {
    KT_REQUIRE_PROGRAM("openssl");
    std::string dir = kt::makeTempDir("req");
    ASSERT_EQ(
        kt::shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + dir + "/k.pem 2>/dev/null")
            .status,
        0);
    // Subjects in openssl's -subj form, our text of them in DER order, and
    // openssl's RFC 2253 text where it is not our text reversed: openssl also
    // reverses the attributes inside an RDN, and it leaves '=' unescaped.
    struct Case {
        const char* subj;
        const char* ours;
        const char* openssl;
    } cases[] = {
        {"/C=RU/O=Org/CN=Ivanov", "C=RU,O=Org,CN=Ivanov", nullptr},
        // openssl sorts the SET, so CN comes first in the DER
        {"/C=RU/O=a, b/OU=x+CN=y", "C=RU,O=a\\, b,CN=y+OU=x", "OU=x+CN=y,O=a\\, b,C=RU"},
        {"/CN=\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD/L=Moscow/ST=Msk", "CN=\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD,L=Moscow,ST=Msk",
         nullptr},
        {"/DC=org/DC=example/UID=u1/CN=a;b", "DC=org,DC=example,UID=u1,CN=a\\;b", nullptr},
        {"/CN=x=y/O=<o>/OU=q\"r", "CN=x\\=y,O=\\<o\\>,OU=q\\\"r", "OU=q\\\"r,O=\\<o\\>,CN=x=y"},
    };
    for (const Case& c : cases) {
        std::string pem = dir + "/c.pem";
        auto r = kt::run({"openssl", "req", "-new", "-x509", "-key", dir + "/k.pem", "-subj", c.subj, "-multivalue-rdn",
                          "-utf8", "-days", "1", "-out", pem});
        ASSERT_EQ(r.status, 0) << c.subj;
        std::string der = subjectDer(pem);
        ASSERT_FALSE(der.empty());
        std::string text;
        ASSERT_TRUE(toText(der, text)) << c.subj;
        EXPECT_EQ(text, c.ours);

        // openssl writes RFC 2253 text in reverse order: it must equal our reversed text.
        auto rfc = kt::run({"openssl", "x509", "-in", pem, "-noout", "-subject", "-nameopt", "RFC2253,-esc_msb"});
        std::string theirs = rfc.output.substr(rfc.output.find('=') + 1);
        theirs.erase(theirs.find_last_not_of('\n') + 1);
        std::string reversed;
        ASSERT_TRUE(toText(der, reversed, PrintableDnOrderReverse));
        EXPECT_EQ(c.openssl ? std::string(c.openssl) : reversed, theirs) << c.subj;

        // Our text reads back into a name with the same attributes and values.
        std::string back, again;
        ASSERT_TRUE(printable_to_asn_dn(text.c_str(), back, kMap)) << text;
        ASSERT_TRUE(toText(back, again));
        EXPECT_EQ(again, text);
    }
}
