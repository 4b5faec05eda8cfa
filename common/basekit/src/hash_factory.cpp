#include "basekit/hash.h"

namespace {

struct TagRule {
    const char* name;  // the tag without its leading '#' or '$'
    HashFileChecker::Alg alg;
};

const TagRule kTags[] = {
    {"MD5:", HashFileChecker::MD5},
    {"GOST3411_RFC4357:", HashFileChecker::GOST3411_RFC4357},
    {"GOST3411_256_2012:", HashFileChecker::GOST3411_256_2012},
};

}  // namespace

IHashFactory* createHashFactory(const std::string& hashText) {
    if (hashText.empty()) return nullptr;
    if (hashText[0] == '#' || hashText[0] == '$') {
        for (const TagRule& rule : kTags)
            if (hashText.compare(1, std::strlen(rule.name), rule.name) == 0) return createHashFactory(rule.alg);
        return nullptr;
    }
    // Untagged: the length decides; GOST R 34.11-94 is chosen only by its tag.
    if (hashText.size() == 32) return new MD5HashFactory();
    if (hashText.size() == 64) return new GOST_3411_2012HashFactory();
    return nullptr;
}

IHashFactory* createHashFactory(HashFileChecker::Alg alg) {
    switch (alg) {
        case HashFileChecker::GOST3411_RFC4357: return new GOST_RFC4357HashFactory();
        case HashFileChecker::MD5: return new MD5HashFactory();
        case HashFileChecker::GOST3411_256_2012: return new GOST_3411_2012HashFactory();
    }
    return nullptr;
}
