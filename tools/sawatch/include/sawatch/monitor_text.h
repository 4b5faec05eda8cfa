// The language choice and the case-folding text comparisons that the views
// and the filter rules read. Stands in until the front end's formatting and
// language units are on the branch, which then take these over.
#pragma once

#include <string>

namespace MON {

namespace LC {
enum langs_t { LANG_EN = 1, LANG_RU = 2 };
void setlang(langs_t lang);
// The Russian text when the current language is Russian, else the English one.
const char* getstr_EN_RU(const char* en, const char* ru);
}  // namespace LC

// True when text begins with prefix, Latin and two-byte UTF-8 Russian letters
// compared without case (Ё folds to Е).
bool c_str_compare_ignorecase(const char* text, const char* prefix);
// True when value contains part, letters compared as above.
bool std_string_contain_ignorecase(const std::string& value, const std::string& part);

}  // namespace MON
