// The generic operation sets of the filter rules: strings, 64-bit counters
// and log levels. Texts are chosen by the monitor language when a set is made.
#pragma once

#include <cstdint>
#include <string>

#include "sawatch/monitor_rules.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_utils.h"

namespace MON {

class stropers_Operations : public t_Operations<std::string, std::string> {
public:
    stropers_Operations();
    // Any text, the empty one included, is an etalon.
    static bool etalonFromStr(const std::string& text, std::string& etalon);

    MON_OPERATION(icontain, std::string, std::string, std_string_contain_ignorecase(value, etalon));
    MON_OPERATION(not_icontain, std::string, std::string, !std_string_contain_ignorecase(value, etalon));
    MON_OPERATION(contain, std::string, std::string, value.find(etalon) != std::string::npos);
    MON_OPERATION(not_contain, std::string, std::string, value.find(etalon) == std::string::npos);
    MON_OPERATION(iequal, std::string, std::string, asciiEqualIgnoringCase(value, etalon));
    MON_OPERATION(not_iequal, std::string, std::string, !asciiEqualIgnoringCase(value, etalon));
    MON_OPERATION(equal, std::string, std::string, value == etalon);
    MON_OPERATION(not_equal, std::string, std::string, value != etalon);

    // ASCII letters without case, byte by byte up to the first zero byte.
    static bool asciiEqualIgnoringCase(const std::string& a, const std::string& b);
};

class u64opers_Operations : public t_Operations<uint64_t, uint64_t> {
public:
    u64opers_Operations();
    // A decimal number, else the whole text as hexadecimal ("0x" allowed);
    // refused when negative or followed by other characters; "" is 0, and a
    // decimal beyond the signed 64-bit range is its largest value.
    static bool etalonFromStr(const std::string& text, uint64_t& etalon);

    MON_OPERATION(equal, uint64_t, uint64_t, value == etalon);
    MON_OPERATION(not_equal, uint64_t, uint64_t, value != etalon);
    MON_OPERATION(gt, uint64_t, uint64_t, value > etalon);
    MON_OPERATION(lt, uint64_t, uint64_t, value < etalon);
    MON_OPERATION(gteq, uint64_t, uint64_t, value >= etalon);
    MON_OPERATION(lteq, uint64_t, uint64_t, value <= etalon);
};

// A log level, 0 (disabled) to 3 (verbose), compared as a signed number.
typedef int32_t LogLevel_t;

class llopers_Operations : public t_Operations<LogLevel_t, LogLevel_t> {
public:
    llopers_Operations();
    // A level's name without case ("verbose"), or a text that begins with a
    // level's description ("Debugging"); the empty text is refused.
    static bool etalonFromStr(const std::string& text, LogLevel_t& etalon);

    MON_OPERATION(equal, LogLevel_t, LogLevel_t, value == etalon);
    MON_OPERATION(not_equal, LogLevel_t, LogLevel_t, value != etalon);
    MON_OPERATION(gt, LogLevel_t, LogLevel_t, value > etalon);
    MON_OPERATION(lt, LogLevel_t, LogLevel_t, value < etalon);
    MON_OPERATION(gteq, LogLevel_t, LogLevel_t, value >= etalon);
    MON_OPERATION(lteq, LogLevel_t, LogLevel_t, value <= etalon);
};

}  // namespace MON
