// The monitor's language: each monitor text has an English and a Russian
// form, and one process-wide setting picks which is shown. sawatch never
// changes it, so its texts are English.
#pragma once

namespace MON {

// 0 at start; every value but 2 selects English.
extern int g_curlang;

class LC {
public:
    enum langs_t { LANG_EN = 1, LANG_RU = 2 };

    static void setlang(langs_t lang) { g_curlang = lang; }
    // "eng", "en", "-eng", "-en" select English, "rus", "ru", "-rus", "-ru"
    // Russian, in any case; false for any other text (the language stays).
    static bool setlangStr(const char* text);
    // The Russian text when the language is Russian, else the English one.
    static const char* getstr_EN_RU(const char* en, const char* ru) { return g_curlang == LANG_RU ? ru : en; }
};

}  // namespace MON
