// Choosing a digest from a hash text, and the tagged text forms.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "basekit/hash.h"

namespace {

std::string digitsOf(size_t n) { return std::string(n, 'a'); }

// The tag a factory writes, or "" when there is none.
std::string tagOf(const std::string& text) {
    std::unique_ptr<IHashFactory> f(createHashFactory(text));
    if (!f) return "";
    std::unique_ptr<IHash> v(f->createHash("", 0));
    return v->ToStr(false, true).substr(0, v->ToStr(false, true).size() - 2 * v->GetHashSize());
}

}  // namespace

TEST(HashFactory, ChoosesByTagThenByLength) {
    struct Case {
        std::string text;
        std::string tag;
    } cases[] = {
        {"", ""},
        {"#MD5:", "#MD5:"},
        {"$MD5:" + digitsOf(32), "#MD5:"},
        {"#GOST3411_RFC4357:" + digitsOf(64), "#GOST3411_RFC4357:"},
        {"$GOST3411_256_2012:" + digitsOf(64), "#GOST3411_256_2012:"},
        {"#SHA1:" + digitsOf(40), ""},
        {"$" + digitsOf(32), ""},
        {digitsOf(32), "#MD5:"},
        {std::string(32, ' '), "#MD5:"},
        {digitsOf(64), "#GOST3411_256_2012:"},
        {digitsOf(63), ""},
        {digitsOf(65), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tagOf(c.text), c.tag) << c.text;

    EXPECT_EQ(createHashFactory(HashFileChecker::Alg(3)), nullptr);
    std::unique_ptr<IHashFactory> gost94(createHashFactory(HashFileChecker::GOST3411_RFC4357));
    std::unique_ptr<IHash> v(gost94->createHash("x", 1));
    EXPECT_EQ(v->GetHashSize(), 32u);
}

TEST(HashFactory, TextFormsAndCheck) {
    std::unique_ptr<IHashFactory> md5(createHashFactory(HashFileChecker::MD5));
    std::unique_ptr<IHash> v(md5->createHash("abc", 3));
    const std::string lower = "900150983cd24fb0d6963f7d28e17f72", upper = "900150983CD24FB0D6963F7D28E17F72";
    EXPECT_EQ(v->ToStr(false, true), "#MD5:" + lower);
    EXPECT_EQ(v->ToStr(true, false), upper);
    EXPECT_EQ(v->GetHashSize(), 16u);
    EXPECT_EQ(memcmp(v->Digest(), HashMD5("abc", 3).bytes(), 16), 0);

    struct Case {
        std::string text;
        bool upperCase;
        bool match;
    } cases[] = {
        {"$MD5:" + lower, false, true},
        {"#MD5:" + lower, false, true},
        {lower, false, true},
        {"$MD5:" + upper, false, false},
        {"$MD5:" + upper, true, true},
        {lower + "\r", false, false},
        {"#MD5:", false, false},
        {"#MD", false, false},
        {"#GOST3411_RFC4357:" + lower, false, false},
        {" " + lower, false, false},
        {"", false, false},
    };
    for (const Case& c : cases) EXPECT_EQ(v->Check(c.text, c.upperCase), c.match) << c.text;
}

TEST(HashFactory, CalculatorOfAnotherAlgorithmIsABadCast) {
    std::unique_ptr<IHashFactory> md5(createHashFactory(HashFileChecker::MD5));
    std::unique_ptr<IHashFactory> gost(createHashFactory(HashFileChecker::GOST3411_256_2012));
    std::unique_ptr<IHash_Calc> calc(gost->createHashCalc());
    EXPECT_THROW(md5->createHash(*calc, true), std::bad_cast);

    calc->Update("ab", 2);
    std::unique_ptr<IHash> partial(gost->createHash(*calc, false));
    calc->Update("c", 1);
    std::unique_ptr<IHash> whole(gost->createHash(*calc, true));
    std::unique_ptr<IHash> direct(gost->createHash("abc", 3));
    EXPECT_EQ(whole->ToStr(false, false), direct->ToStr(false, false));
    EXPECT_NE(partial->ToStr(false, false), direct->ToStr(false, false));
}
