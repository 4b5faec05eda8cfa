// MD5 and GOST digests against published vectors and independent programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "basekit/gost3411_2012.h"
#include "basekit/gost3411_94.h"
#include "basekit/md5.h"
#include "gost3411_94_core.h"
#include "hexcodec.h"
#include "kt/support.h"

namespace {

std::string hexOf(const unsigned char* bytes, size_t count) {
    return hexcodec::encode(bytes, count, hexcodec::Case::Lower);
}

// Published vectors print the digest as one number, most significant byte first.
std::string reversedHex(const std::string& number) {
    std::string out;
    for (size_t i = number.size(); i >= 2; i -= 2) out += number.substr(i - 2, 2);
    return out;
}

std::string patternData(size_t size) {
    std::string data(size, '\0');
    uint32_t x = 0x12345678u + uint32_t(size);
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 24);
    }
    return data;
}

// Second word of "name(file)= digits", or of "digits  file".
std::string digestFromTool(const std::string& command) {
    kt::CommandResult r = kt::shell(command);
    EXPECT_EQ(r.status, 0) << command;
    std::string out = r.output;
    size_t eq = out.find("= ");
    out = eq == std::string::npos ? out.substr(0, out.find(' ')) : out.substr(eq + 2);
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return out;
}

bool haveGostEngine() {
    return kt::shell("openssl dgst -engine gost -md_gost12_256 /dev/null >/dev/null 2>&1").status == 0;
}

const size_t kOracleSizes[] = {0, 1, 31, 32, 33, 63, 64, 65, 65536, 65537, 3 * 1024 * 1024 + 17};

template <class Calc>
void feedInPieces(Calc& calc, const std::string& data, size_t piece) {
    for (size_t at = 0; at < data.size(); at += piece)
        calc.Update(data.data() + at, unsigned(std::min(piece, data.size() - at)));
}

}  // namespace

TEST(Md5, MatchesRfcVectorsAndMd5sumAcrossBlockBoundaries) {
    EXPECT_EQ(hexOf(HashMD5("", 0).bytes(), 16), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hexOf(HashMD5("abc", 3).bytes(), 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hexOf(HashMD5("message digest", 14).bytes(), 16), "f96b697d7cb7938d525a2f31aaf161d0");
    KT_REQUIRE_PROGRAM("md5sum");
    std::vector<size_t> sizes(std::begin(kOracleSizes), std::end(kOracleSizes));
    sizes.insert(sizes.end(), {55, 56, 119, 120});
    for (size_t size : sizes) {
        std::string data = patternData(size), path = kt::testRoot() + "/md5.bin";
        kt::writeFile(path, data);
        HashMD5_Calc calc;
        feedInPieces(calc, data, 7);
        EXPECT_EQ(hexOf(HashMD5(calc, true).bytes(), 16), digestFromTool("md5sum " + path)) << size;
    }
}

TEST(Md5, FinishingOnACopyLetsTheCalculatorGoOn) {
    HashMD5_Calc calc;
    calc.Update("hello ", 6);
    HashMD5 partial(calc, false);
    calc.Update("world", 5);
    EXPECT_TRUE(partial == HashMD5("hello ", 6));
    EXPECT_TRUE(HashMD5(calc, false) == HashMD5("hello world", 11));
    EXPECT_FALSE(partial == HashMD5(calc, true));
}

TEST(Md5, NullDataChangesNothing) {
    HashMD5_Calc calc;
    calc.Update("abc", 3);
    calc.Update(nullptr, 100);
    EXPECT_TRUE(HashMD5(calc, false) == HashMD5("abc", 3));
    calc.Update("d", 1);
    EXPECT_TRUE(HashMD5(calc, true) == HashMD5("abcd", 4));
}

TEST(Gost2012, MatchesRfc6986Example1) {
    const char* m1 = "012345678901234567890123456789012345678901234567890123456789012";
    EXPECT_EQ(hexOf(Hash_GOST_34_11_2012(m1, 63).bytes(), 32),
              reversedHex("00557be5e584fd52a449b16b0251d05d27f94ab76cbaa6da890b59d8ef1e159d"));
    unsigned char out512[64];
    gost_34_11_2012(m1, 63, out512, 512);
    EXPECT_EQ(hexOf(out512, 64), reversedHex("486f64c1917879417fef082b3381a4e211c324f074654c38823a7b76f830ad00"
                                             "fa1fbae42b1285c0352f227524bc9ab16254288dd6863dccd5b9f54a1ad0541b"));
}

TEST(Gost2012, BufferBoundariesGiveTheSameDigestHoweverFed) {
    for (size_t size : {0, 1, 63, 64, 65, 127, 128, 200}) {
        std::string data = patternData(size);
        Hash_GOST_34_11_2012 whole(data.data(), unsigned(size));
        for (size_t piece : {1, 5, 64, 100}) {
            Hash_Calc_GOST_34_11_2012 calc;
            feedInPieces(calc, data, piece);
            EXPECT_TRUE(Hash_GOST_34_11_2012(calc, true) == whole) << size << "/" << piece;
        }
        unsigned char oneStep[32];
        gost_34_11_2012(data.data(), unsigned(size), oneStep, 256);
        EXPECT_EQ(0, memcmp(oneStep, whole.bytes(), 32)) << size;
    }
}

TEST(Gost2012, CopyFinishKeepsTheRunningState) {
    Hash_Calc_GOST_34_11_2012 calc;
    calc.Update("abc", 3);
    Hash_GOST_34_11_2012 first(calc, false);
    calc.Update("def", 3);
    EXPECT_TRUE(first == Hash_GOST_34_11_2012("abc", 3));
    EXPECT_TRUE(Hash_GOST_34_11_2012(calc, true) == Hash_GOST_34_11_2012("abcdef", 6));
}

TEST(Gost94, MatchesRfc5831ExamplesUnderTheTestParameters) {
    const std::string m1 = "This is message, length=32 bytes";
    const std::string m2 = "Suppose the original message has length = 50 bytes";
    unsigned char out[32];
    basekit::gost94::digest(basekit::gost94::testTable(), m1.data(), m1.size(), out);
    EXPECT_EQ(hexOf(out, 32), reversedHex("faff37a615a816691cff3ef8b68ca247e09525f39f8119832eb81975d366c4b1"));
    basekit::gost94::digest(basekit::gost94::testTable(), m2.data(), m2.size(), out);
    EXPECT_EQ(hexOf(out, 32), reversedHex("0852f5623b89dd57aeb4781fe54df14eeafbc1350613763a0d770aa657ba1a47"));
}

TEST(Gost94, EmptyMessageProcessesNoDataBlock) {
    uint8_t H[32] = {0}, lengthBlock[32] = {0}, zero[32] = {0};
    basekit::gost94::step(basekit::gost94::cryptoProTable(), H, lengthBlock);
    basekit::gost94::step(basekit::gost94::cryptoProTable(), H, zero);
    HashGOST3411 empty("", 0);
    EXPECT_EQ(hexOf(empty.bytes(), 32), hexOf(H, 32));
    EXPECT_EQ(hexOf(empty.bytes(), 32), "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0");
    unsigned char zeros[32] = {0};
    HashGOST3411_Calc calc;
    calc.Update(zeros, 32);
    // A first all-zero block changes the length block, so this must differ.
    EXPECT_FALSE(HashGOST3411(calc, true) == empty);
}

TEST(Gost94, EachUpdatePadsItsOwnTail) {
    std::string data = patternData(40);
    HashGOST3411 whole(data.data(), 40);
    HashGOST3411_Calc halves, blockThenTail;
    halves.Update(data.data(), 20);
    halves.Update(data.data() + 20, 20);
    blockThenTail.Update(data.data(), 32);
    blockThenTail.Update(data.data() + 32, 8);
    EXPECT_FALSE(HashGOST3411(halves, true) == whole);
    EXPECT_TRUE(HashGOST3411(blockThenTail, true) == whole);
}

TEST(Gost94, CalcPadsShortTextsToOneBlock) {
    char out[65], expected[65];
    unsigned char zeros[32] = {0};
    HashGOST3411(zeros, 32).ToCSTR(expected, true);
    EXPECT_STREQ(HashGOST3411::calc(nullptr, out), expected);

    std::string text31(31, 'q');
    std::string padded = text31 + std::string(1, '\0');
    HashGOST3411(padded.data(), 32).ToCSTR(expected, true);
    EXPECT_STREQ(HashGOST3411::calc(text31.c_str(), out), expected);

    std::string text32(32, 'q');
    HashGOST3411(text32.data(), 32).ToCSTR(expected, true);
    EXPECT_STREQ(HashGOST3411::calc(text32.c_str(), out), expected);
}

TEST(GostDigests, ToCstrAndCheckAreExactAboutCaseAndEnd) {
    Hash_GOST_34_11_2012 v2012("abc", 3);
    HashGOST3411 v94("abc", 3);
    char lower[65], upper[65];
    v2012.ToCSTR(lower, false);
    v2012.ToCSTR(upper, true);
    EXPECT_EQ(strlen(lower), 64u);
    EXPECT_TRUE(v2012.Check(lower, false));
    EXPECT_TRUE(v2012.Check(upper, true));
    EXPECT_FALSE(v2012.Check(upper, false));
    EXPECT_FALSE(v2012.Check((std::string(lower) + " ").c_str(), false));
    EXPECT_FALSE(v2012.Check(nullptr, false));
    v94.ToCSTR(lower, false);
    EXPECT_TRUE(v94.Check(lower, false));
    EXPECT_FALSE(v94.Check((std::string(lower) + "0").c_str(), false));
    EXPECT_FALSE(v94.Check(nullptr, true));
}

// The GOST engine for OpenSSL is an independent implementation of both standards.
TEST(GostDigests, EqualTheOpenSslGostEngineForWholeMessages) {
    if (!haveGostEngine()) GTEST_SKIP() << "needs the GOST engine for OpenSSL";
    for (size_t size : kOracleSizes) {
        std::string data = patternData(size), path = kt::testRoot() + "/gost.bin";
        kt::writeFile(path, data);
        std::string dgst = "openssl dgst -engine gost 2>/dev/null ";

        // For the empty message the engine hashes one zero block first; the
        // standard (and we) process no data block, so that size is checked above.
        if (size > 0) {
            HashGOST3411 v94(data.data(), unsigned(size));
            EXPECT_EQ(hexOf(v94.bytes(), 32), digestFromTool(dgst + "-md_gost94 " + path)) << size;
        }

        Hash_Calc_GOST_34_11_2012 calc;
        feedInPieces(calc, data, 1000);
        EXPECT_EQ(hexOf(Hash_GOST_34_11_2012(calc, true).bytes(), 32), digestFromTool(dgst + "-md_gost12_256 " + path))
            << size;

        unsigned char out512[64];
        gost_34_11_2012(data.data(), unsigned(size), out512, 512);
        EXPECT_EQ(hexOf(out512, 64), digestFromTool(dgst + "-md_gost12_512 " + path)) << size;
    }
}
