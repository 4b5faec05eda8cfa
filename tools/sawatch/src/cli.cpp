// The framework's parts that are no templates: option lookup and the word
// converters of the integer types.
#include "sawatch/cli.h"

#include <errno.h>

namespace cli {

const usage_opt_t* findByName(const std::vector<usage_opt_t>& opts, const char* word) {
    for (const usage_opt_t& opt : opts)
        if (name_cmp_t{word}(opt)) return &opt;
    return nullptr;
}

// Decimal first; when characters remain the word is read again as
// hexadecimal, so "0x10" is 16 and "12ab" is 0x12ab. The value is stored in
// any case; the word is accepted when the last reading used all of it.
static bool parseLong(const char* word, long& value) {
    char* end = nullptr;
    value = strtol(word, &end, 10);
    if (*end != '\0') value = strtol(word, &end, 16);
    return *end == '\0';
}

bool strparser<int>::func(const char* word, int& value) {
    long v = 0;
    bool whole = parseLong(word, v);
    value = static_cast<int>(v);
    return whole;
}

bool strparser<unsigned int>::func(const char* word, unsigned int& value) {
    long v = 0;
    bool whole = parseLong(word, v);
    value = static_cast<unsigned int>(v);
    return whole && v >= 0;
}

}  // namespace cli
