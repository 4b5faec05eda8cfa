// The case-folding text comparisons that the filter rules read. They stand
// here until the front end's formatting unit (monitor_utils) is on the
// branch, which then takes them over under the same names.
#pragma once

#include <cstdint>
#include <string>

namespace MON {

// True when text begins with prefix, Latin and two-byte UTF-8 Russian letters
// compared without case (Ё folds to Е).
bool c_str_compare_ignorecase(const char* text, const char* prefix);
// True when value contains part, letters compared as above.
bool std_string_contain_ignorecase(const std::string& value, const std::string& part);

}  // namespace MON
