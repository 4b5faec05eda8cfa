/*
 * Matches a language word, with or without a leading dash and in either case, against a fixed
 * table and makes its language current. A null or unknown word returns false and changes nothing.
 */
#include "sawatch/monitor_localizer.h"

#include <strings.h>

namespace MON {

int g_curlang = 0;

bool LC::setlangStr(const char* text) {
    struct Word {
        const char* word;
        langs_t lang;
    };
    static const Word kWords[] = {
        {"eng", LANG_EN}, {"en", LANG_EN}, {"-eng", LANG_EN}, {"-en", LANG_EN},
        {"rus", LANG_RU}, {"ru", LANG_RU}, {"-rus", LANG_RU}, {"-ru", LANG_RU},
    };
    if (text == nullptr) return false;
    for (const Word& w : kWords)
        if (strcasecmp(w.word, text) == 0) {
            setlang(w.lang);
            return true;
        }
    return false;
}

}  // namespace MON
