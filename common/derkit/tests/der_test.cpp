// TLV headers, INTEGERs, the DER builder and the OID codec.
#include <gtest/gtest.h>

#include "asn_oidmap.h"
#include "test_util.h"

using dk::hex;
using dk::unhex;

TEST(DerTag, HeaderFormsAndBounds) {
    struct Case {
        const char* input;
        uint8_t type;
        int content_offset;  // -1: refused
        uint32_t content_len;
    } cases[] = {
        {"02 01 05", 0x02, 2, 1},
        {"02 01 05", 0x00, 2, 1},                  // any tag
        {"02 01 05", 0x04, -1, 0},                 // other tag
        {"02", 0x02, -1, 0},                       // fewer than 2 bytes
        {"04 80 00 00", 0x04, -1, 0},              // indefinite form
        {"04 85 00 00 00 00 01 00", 0x04, -1, 0},  // five length octets
        {"04 81 02 41 42", 0x04, 3, 2},            // non-minimal long form accepted
        {"04 03 41 42", 0x04, -1, 0},              // length beyond the data
        {"04 82 01", 0x04, -1, 0},                 // length octets cut short
        {"04 84 FF FF FF FF 00", 0x04, -1, 0},     // huge length must not wrap
        {"04 00", 0x04, 2, 0},
    };
    for (const Case& c : cases) {
        std::string in = unhex(c.input);
        uint32_t clen = 12345;
        const uint8_t* p = asn1_read_tag(c.type, in.data(), dk::len(in), &clen);
        if (c.content_offset < 0) {
            EXPECT_EQ(p, nullptr) << c.input;
        } else {
            ASSERT_NE(p, nullptr) << c.input;
            EXPECT_EQ(p - dk::u8(in), c.content_offset) << c.input;
            EXPECT_EQ(clen, c.content_len) << c.input;
        }
    }

    std::string big = unhex("04 82 01 00") + std::string(256, 'x');
    uint32_t clen = 0;
    EXPECT_EQ(asn1_read_tag(0x04, big.data(), dk::len(big), &clen), dk::u8(big) + 4);
    EXPECT_EQ(clen, 256u);
    EXPECT_EQ(asn1_read_tag(0x04, big.data(), dk::len(big) - 1, &clen), nullptr);
}

TEST(DerInteger, ReadLimits) {
    struct Case {
        const char* content;
        bool ok;
        uint32_t value;
        uint32_t max;
    } cases[] = {
        {"00 FF FF FF FF", true, 4294967295u, 0xFFFFFFFF},
        {"01 00 00 00 00", false, 0, 0xFFFFFFFF},  // 33 bits
        {"80", false, 0, 0xFFFFFFFF},              // negative
        {"00 00 00 00 00 00 7F", true, 127, 0xFFFFFFFF},
        {"07 D0", true, 2000, 0xFFFFFFFF},
        {"07 D0", false, 0, 1999},  // above the maximum
    };
    for (const Case& c : cases) {
        std::string in = unhex(c.content);
        uint32_t v = 7;
        EXPECT_EQ(asn_read_INTEGER(in.data(), dk::len(in), v, c.max), c.ok) << c.content;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.content;
        }
    }
    // No content octets: no value to take.
    uint32_t v = 42;
    EXPECT_FALSE(asn_read_INTEGER("", 0, v, 0xFFFFFFFF));
    EXPECT_FALSE(asn_read_INTEGER(nullptr, 0, v, 0xFFFFFFFF));
    EXPECT_EQ(v, 42u);
}

TEST(DerInteger, WriteMinimalTwosComplement) {
    struct Case {
        uint32_t value;
        const char* content;
    } cases[] = {
        {0, "00"},
        {1, "01"},
        {127, "7F"},
        {128, "00 80"},
        {0x1234, "12 34"},
        {65536, "01 00 00"},
        {16777217, "01 00 00 01"},
        {0x80000000u, "00 80 00 00 00"},
        {0xFFFFFFFFu, "00 FF FF FF FF"},
    };
    for (const Case& c : cases) {
        std::string out = "x";
        asn_write_INTEGER(c.value, out);
        EXPECT_EQ(hex(out.substr(1)), c.content) << c.value;
        uint32_t back = 0;
        EXPECT_TRUE(asn_read_INTEGER(out.data() + 1, dk::len(out) - 1, back, 0xFFFFFFFF));
        EXPECT_EQ(back, c.value);
    }
}

TEST(DerBuilder, LengthFormsAtBoundaries) {
    struct Case {
        uint32_t content;
        const char* header;
    } cases[] = {
        {0, "04 00"},         {127, "04 7F"},         {128, "04 81 80"},         {255, "04 81 FF"},
        {256, "04 82 01 00"}, {65535, "04 82 FF FF"}, {65536, "04 83 01 00 00"}, {0x1000000, "04 84 01 00 00 00"},
    };
    for (const Case& c : cases) {
        asn_tag_t_<64> b(asn_tag_t::OCTET_STRING);
        // In two pieces, so the header is rewritten after growth.
        std::string half(c.content / 2, 'a'), rest(c.content - c.content / 2, 'b');
        b.append(half);
        b.append(rest);
        std::string header = hex(unhex(c.header));
        uint32_t hlen = dk::len(unhex(c.header));
        ASSERT_EQ(b.size(), hlen + c.content);
        EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(b.data()), hlen)), header);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.content()), b.content_size()), half + rest);
    }
}

TEST(DerBuilder, NestedEncodingParsedByOpenssl) {
    KT_REQUIRE_PROGRAM("openssl");
    asn_tag_t_<16> seq(asn_tag_t::SEQUENCE);
    asn_tag_t_<0> blob(asn_tag_t::OCTET_STRING);
    blob.append(std::string(65536, 'z'));
    asn_tag_t_<8> num(asn_tag_t::INTEGER);
    std::string n;
    asn_write_INTEGER(2000, n);
    num.append(n);
    asn_tag_t_<3> oid(asn_tag_t::OBJECT_IDENTIFIER);
    oid.append(unhex("55 04 03"));
    seq.append(blob);
    seq.append(num);
    seq.append(oid);
    std::string der;
    seq.assign_to(der);
    std::string path = dk::tempFile("nested.der", der);
    auto r = kt::run({"openssl", "asn1parse", "-inform", "DER", "-in", path});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("0:d=0  hl=5 l=65550 cons: SEQUENCE"), std::string::npos);
    EXPECT_NE(r.output.find("5:d=1  hl=5 l=65536 prim: OCTET STRING"), std::string::npos);
    EXPECT_NE(r.output.find("65546:d=1  hl=2 l=   2 prim: INTEGER           :07D0"), std::string::npos);
    EXPECT_NE(r.output.find("65550:d=1  hl=2 l=   3 prim: OBJECT            :commonName"), std::string::npos);
}

static std::string toAsn(const std::string& text) {
    uint8_t buf[512];
    uint32_t n = oid_str_to_asn_(text.data(), text.data() + text.size(), buf);
    return std::string(reinterpret_cast<const char*>(buf), n);
}

TEST(OidCodec, TextToDer) {
    struct Case {
        const char* text;
        const char* der;  // "" : refused
    } cases[] = {
        {"1.2.840.113549", "2A 86 48 86 F7 0D"},
        {"2.5.4.3", "55 04 03"},
        {"01.02.3", "2A 03"},
        {"2.999", "88 37"},
        {"0.0", "00"},
        {"2.4294967295", "90 80 80 80 4F"},
        {"1.2.4294967295", "2A 8F FF FF FF 7F"},
        {"2", ""},
        {"3.1", ""},
        {"1.2.", ""},
        {"1..2", ""},
        {"", ""},
        {".1.2", ""},
        {"1.2a", ""},
        {"1.2.4294967296", ""},
        {"4294967296.1", ""},
        {"1.-2", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(toAsn(c.text)), c.der) << c.text;
}

TEST(OidCodec, EncodingLimitOf506Bytes) {
    // 1.2 then arcs of 5 bytes each: 1 + 101 * 5 = 506 bytes fit, one more arc does not.
    std::string text = "1.2";
    for (int i = 0; i < 101; ++i) text += ".4294967295";
    EXPECT_EQ(toAsn(text).size(), 506u);
    EXPECT_EQ(toAsn(text + ".1").size(), 0u);
}

TEST(OidCodec, MatchesOpensslEncoding) {
    KT_REQUIRE_PROGRAM("openssl");
    for (const char* text : {"1.2.840.113549.1.1.11", "2.999", "1.2.643.7.1.1.2.2", "2.5.4.3", "2.4294967295.7"}) {
        std::string path = kt::makeTempDir("oid") + "/oid.der";
        auto r = kt::run({"openssl", "asn1parse", "-genstr", std::string("OID:") + text, "-out", path, "-noout"});
        ASSERT_EQ(r.status, 0) << text;
        std::string der = kt::readFile(path);
        EXPECT_EQ(hex(der.substr(2)), hex(toAsn(text))) << text;
        std::string back;
        ASSERT_TRUE(oid_asn_to_str_(dk::u8(der) + 2, dk::u8(der) + der.size(), back));
        EXPECT_EQ(back, text);
    }
}

TEST(OidCodec, DerToText) {
    struct Case {
        const char* der;
        bool ok;
        const char* text;
    } cases[] = {
        {"55 04 03", true, "2.5.4.3"},
        {"88 37", true, "2.999"},
        {"2A 86 48 86 F7 0D", true, "1.2.840.113549"},
        {"27", true, "0.39"},
        {"50", true, "2.0"},
        {"2A 86", false, ""},  // ends inside a subidentifier
        // 0x80 in front of a subidentifier pads it: 2.5.4.3 spelled another way.
        {"55 04 80 03", false, ""},
        {"80 55", false, ""},
        {"55 04 03 80 80 01", false, ""},
        {"", false, ""},
        // A subidentifier beyond 64 bits is refused rather than wrapped.
        {"2A FF FF FF FF FF FF FF FF FF FF 7F", false, ""},
        {"2A 81 FF FF FF FF FF FF FF FF 7F", true, "1.2.18446744073709551615"},
    };
    for (const Case& c : cases) {
        std::string in = unhex(c.der), out = "x";
        bool ok = oid_asn_to_str_(dk::u8(in), dk::u8(in) + in.size(), out);
        EXPECT_EQ(ok, c.ok) << c.der;
        if (c.ok) {
            EXPECT_EQ(out, std::string("x") + c.text) << c.der;
        }
    }
}
