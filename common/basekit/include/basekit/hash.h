// One interface over the MD5, GOST R 34.11-94 and GOST R 34.11-2012 digests,
// chosen by the tag of a hash text ("#MD5:...") or by an algorithm number.
#pragma once

#include <cstring>
#include <string>
#include <typeinfo>

#include "basekit/gost3411_2012.h"
#include "basekit/gost3411_94.h"
#include "basekit/md5.h"

namespace HashFileChecker {
enum Alg { GOST3411_RFC4357 = 0, MD5 = 1, GOST3411_256_2012 = 2 };
}

class IHash_Calc {
public:
    virtual ~IHash_Calc() {}
    virtual void Update(const void* data, unsigned int length) = 0;
};

class IHash {
public:
    virtual ~IHash() {}
    virtual unsigned int GetHashSize() const = 0;
    virtual std::string ToStr(bool upperCase, bool withTag) const = 0;
    // True when the text (tagged with '#' or '$', or bare) holds exactly these digits in that case.
    virtual bool Check(const std::string& text, bool upperCase) const = 0;
    virtual const unsigned char* Digest() const = 0;
};

class IHashFactory {
public:
    virtual IHash_Calc* createHashCalc() const = 0;
    virtual IHash* createHash(const void* data, unsigned int length) const = 0;
    // The calculator must be this factory's own kind, else std::bad_cast.
    // inPlace false finishes a copy, so the calculator can go on being fed.
    virtual IHash* createHash(IHash_Calc& calc, bool inPlace) const = 0;
    virtual ~IHashFactory() {}
};

template <class C>
class Hash_Calc : public IHash_Calc {
public:
    void Update(const void* data, unsigned int length) override { calc.Update(data, length); }
    C calc;
};

template <class D, class C>
class Hash : public IHash {
public:
    // The tag stays the factory's: the factory must outlive the value.
    Hash(const std::string& tag, const void* data, unsigned int length) : tag_(&tag), digest_(data, length) {}
    Hash(const std::string& tag, C& calc, bool inPlace) : tag_(&tag), digest_(calc, inPlace) {}

    unsigned int GetHashSize() const override { return D::Size; }

    std::string ToStr(bool upperCase, bool withTag) const override {
        char digits[2 * D::Size + 1];
        digest_.ToCSTR(digits, upperCase);
        return withTag ? *tag_ + digits : std::string(digits);
    }

    bool Check(const std::string& text, bool upperCase) const override {
        std::string digits = text;
        if (!text.empty() && (text[0] == '#' || text[0] == '$')) {
            if (text.size() < tag_->size() || text.compare(1, tag_->size() - 1, *tag_, 1, std::string::npos) != 0)
                return false;
            digits = text.substr(tag_->size());
        }
        char expected[2 * D::Size + 1];
        digest_.ToCSTR(expected, upperCase);
        return digits == expected;
    }

    const unsigned char* Digest() const override { return digest_.bytes(); }

private:
    const std::string* tag_;
    D digest_;
};

template <class D, class C>
class HashFactoryOf : public IHashFactory {
public:
    explicit HashFactoryOf(const char* tag) : tag_(tag) {}
    IHash_Calc* createHashCalc() const override { return new Hash_Calc<C>(); }
    IHash* createHash(const void* data, unsigned int length) const override {
        return new Hash<D, C>(tag_, data, length);
    }
    IHash* createHash(IHash_Calc& calc, bool inPlace) const override {
        Hash_Calc<C>& own = dynamic_cast<Hash_Calc<C>&>(calc);
        return new Hash<D, C>(tag_, own.calc, inPlace);
    }
    const std::string& tag() const { return tag_; }

private:
    std::string tag_;
};

class MD5HashFactory : public HashFactoryOf<HashMD5, HashMD5_Calc> {
public:
    MD5HashFactory() : HashFactoryOf("#MD5:") {}
};

class GOST_RFC4357HashFactory : public HashFactoryOf<HashGOST3411, HashGOST3411_Calc> {
public:
    GOST_RFC4357HashFactory() : HashFactoryOf("#GOST3411_RFC4357:") {}
};

class GOST_3411_2012HashFactory : public HashFactoryOf<Hash_GOST_34_11_2012, Hash_Calc_GOST_34_11_2012> {
public:
    GOST_3411_2012HashFactory() : HashFactoryOf("#GOST3411_256_2012:") {}
};

// A new factory (the caller's) for the algorithm the hash text names, or null.
IHashFactory* createHashFactory(const std::string& hashText);
IHashFactory* createHashFactory(HashFileChecker::Alg alg);
