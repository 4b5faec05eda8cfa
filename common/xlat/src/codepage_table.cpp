// The code pages by number and by their many alias names.
#include "xlat.h"

#include <strings.h>

namespace {

struct PageName {
    codepage_t page;
    const char* iconvName;
};

using namespace xlat_cp;

const PageName kPageNames[] = {
    {ucs2, "UCS-2"}, {ucs2be, "UCS-2BE"}, {ucs4, "UCS-4"},  {ucs4be, "UCS-4BE"}, {iso8859_5, "ISO8859-5"},
    {utf8, "UTF-8"}, {koi8r, "KOI8-R"},   {cp866, "CP866"}, {cp1251, "CP1251"},
};

struct Alias {
    const char* name;
    codepage_t page;
};

// Searched in order; the first match wins. The last entry ends the table and
// gives UTF-8 to every name not listed.
const Alias kAliases[] = {
    {"UCS-2", ucs2},           {"UCS2", ucs2},           {"UCS-2BE", ucs2be},
    {"UCS2BE", ucs2be},        {"UCS-4", ucs4},          {"UCS4", ucs4},
    {"UCS-4BE", ucs4be},       {"UCS4BE", ucs4be},       {"65001", utf8},
    {"UTF-8", utf8},           {"UTF8", utf8},           {"UTF_8", utf8},
    {"20866", koi8r},          {"KOI8-R", koi8r},        {"KOI8", koi8r},
    {"KOI-8", koi8r},          {"CSKOI8R", koi8r},       {"866", cp866},
    {"CP866", cp866},          {"CP_866", cp866},        {"CP-866", cp866},
    {"IBM-866", cp866},        {"1251", cp1251},         {"CP1251", cp1251},
    {"WINDOWS-1251", cp1251},  {"ANSI1251", cp1251},     {"ANSI-1251", cp1251},
    {"CP_1251", cp1251},       {"28595", iso8859_5},     {"8859_5", iso8859_5},
    {"ISO-8859-5", iso8859_5}, {"ISO8859-5", iso8859_5}, {"ISO88595", iso8859_5},
    {"ISO_8859-5", iso8859_5}, {"8859-5", iso8859_5},    {"ISO8859_5", iso8859_5},
    {"ISO_8859_5", iso8859_5}, {nullptr, utf8},
};

}  // namespace

const char* xlat::get_codepage_name(codepage_t page) {
    for (const PageName& p : kPageNames)
        if (p.page == page) return p.iconvName;
    return "C";
}

codepage_t xlat::get_codepage_value(const char* name) {
    const Alias* a = kAliases;
    while (a->name != nullptr && (name == nullptr || strcasecmp(a->name, name) != 0)) ++a;
    return a->page;
}
