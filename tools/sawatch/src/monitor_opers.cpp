// The generic operation sets (see monitor_opers.h).
#include "sawatch/monitor_opers.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace MON {

namespace {
const char* getstr_EN_RU(const char* en, const char* ru) { return LC::getstr_EN_RU(en, ru); }

// A level's number, its fixed name, which is the same in both languages, and its two display
// texts. Name and text can differ: level 3 is VERBOSE by name and "Debug" on display.
struct LevelText {
    LogLevel_t value;
    const char* name;
    const char* en;
    const char* ru;
};
const LevelText kLevels[] = {
    {0, "DISABLED", "Disabled", "Запрещен"},
    {1, "EVENTS", "Events", "События"},
    {2, "DETAILS", "Details", "Подробный"},
    {3, "VERBOSE", "Debug", "Отладочный"},
};
// Byte by byte up to the first zero byte, only ASCII letters folded (the
// C library's folding would follow the locale's code page).
bool asciiIequal(const char* a, const char* b) {
    for (;; ++a, ++b) {
        // Read as unsigned char, so bytes above 127 stay outside the letter ranges and must match
        // exactly. Cyrillic letters are therefore compared with their case.
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
        if (x != y) return false;
        // The bytes are equal at this point, so a zero here ends both strings at once.
        if (x == 0) return true;
    }
}
}  // namespace

// Registers each operation with its name, its sign and its help text. The language of the texts is
// settled while the constructor runs, so it has to be chosen before the object is built.
stropers_Operations::stropers_Operations() {
    description = getstr_EN_RU("string operations", "операции со строками");
    add(icontain, "icontain", "<<*", getstr_EN_RU("contains case insensitive", "содержит без учета регистра"));
    add(not_icontain, "not_icontain", "!<<*",
        getstr_EN_RU("does not contain case insensitive", "не содержит без учета регистра"));
    add(contain, "contain", "<<", getstr_EN_RU("contain", "содержит"));
    add(not_contain, "not_contain", "!<<", getstr_EN_RU("not contain", "не содержит"));
    add(iequal, "iequal", "==*", getstr_EN_RU("equal case insensitive", "равняется без учета регистра"));
    add(not_iequal, "not_iequal", "!=*", getstr_EN_RU("not equal case insensitive", "не равняется без учета регистра"));
    add(equal, "equal", "==", getstr_EN_RU("equal", "равняется"));
    add(not_equal, "not_equal", "!=", getstr_EN_RU("not equal", "не равняется"));
}

// Any text is a valid operand, the empty one included, so this can't fail.
bool stropers_Operations::etalonFromStr(const std::string& text, std::string& etalon) {
    etalon = text;
    return true;
}

bool stropers_Operations::asciiEqualIgnoringCase(const std::string& a, const std::string& b) {
    return asciiIequal(a.c_str(), b.c_str());
}

u64opers_Operations::u64opers_Operations() {
    description = getstr_EN_RU("unsigned int operations", "операции с беззнаковыми числами");
    add(equal, "equal", "==", getstr_EN_RU("equal", "равняется"));
    add(not_equal, "not_equal", "!=", getstr_EN_RU("not equal", "не равняется"));
    add(gt, "gt", ">", getstr_EN_RU("greater than", "больше"));
    add(lt, "lt", "<", getstr_EN_RU("less than", "меньше"));
    add(gteq, "gteq", ">=", getstr_EN_RU("greater than or equal to", "больше или равно"));
    add(lteq, "lteq", "<=", getstr_EN_RU("less than or equal to", "меньше или равно"));
}

// Tries the whole text as decimal and turns to hexadecimal only if something is left over. So "10"
// is ten, "1f" is 31 and "12zz" is refused by both. The etalon is written only on success, and its
// largest value is 9223372036854775807, the signed limit.
bool u64opers_Operations::etalonFromStr(const std::string& text, uint64_t& etalon) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoll saturates at the signed 64-bit limits, as the etalon wants.
    long long value = strtoll(start, &end, 10);
    if (*end != '\0') value = strtoll(start, &end, 16);
    // The sign is tested while the value is still signed; after the cast below, -1 would pass for
    // a huge number.
    if (value < 0 || *end != '\0') return false;
    etalon = static_cast<uint64_t>(value);
    return true;
}

llopers_Operations::llopers_Operations() {
    description = getstr_EN_RU("log level operations", "операции с уровнем логирования");
    add(equal, "equal", "==", getstr_EN_RU("equal", "равен"), "VERBOSE");
    add(not_equal, "not_equal", "!=", getstr_EN_RU("not equal", "не равен"), "DETAILS");
    add(gt, "gt", ">", getstr_EN_RU("greater than", "больше чем"), "EVENTS");
    add(lt, "lt", "<", getstr_EN_RU("less than", "меньше чем"), "DISABLED");
    add(gteq, "gteq", ">=", getstr_EN_RU("greater than or equal to", "больше или равен"), "verbose");
    add(lteq, "lteq", "<=", getstr_EN_RU("less than or equal to", "меньше или равен"), "events");
    // The list of values comes from the table that etalonFromStr searches, so each level offered
    // here is also accepted there.
    for (const LevelText& level : kLevels)
        values.push_back({level.value, level.name, getstr_EN_RU(level.en, level.ru)});
}

// Takes a level by its fixed name or by its display text in the current language, ignoring case:
// "verbose" gives 3, and so does "debug" in English. Numbers are not accepted. On failure the
// etalon keeps its value.
bool llopers_Operations::etalonFromStr(const std::string& text, LogLevel_t& etalon) {
    if (text.empty()) return false;
    for (const LevelText& level : kLevels) {
        // The fixed names are plain ASCII and use the byte-wise comparison; the display text may
        // be Russian and goes through the other helper.
        if (asciiIequal(text.c_str(), level.name) ||
            c_str_compare_ignorecase(text.c_str(), getstr_EN_RU(level.en, level.ru))) {
            etalon = level.value;
            return true;
        }
    }
    return false;
}

}  // namespace MON
