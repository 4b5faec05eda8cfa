// The code pages by number and by their many alias names.
#include "xlat.h"

#include <strings.h>

namespace {

struct PageName {
    codepage_t page;
    const char* iconvName;
};

const PageName kPageNames[] = {
    {1, "UCS-2"},     {2, "UCS-2BE"}, {3, "UCS-4"}, {4, "UCS-4BE"},  {5, "ISO8859-5"},
    {6, "UTF-8"},     {7, "KOI8-R"},  {8, "CP866"}, {1251, "CP1251"},
};

struct Alias {
    const char* name;
    codepage_t page;
};

// Searched in order; the first match wins. The last entry ends the table and
// gives UTF-8 to every name not listed.
const Alias kAliases[] = {
    {"UCS-2", 1},       {"UCS2", 1},
    {"UCS-2BE", 2},     {"UCS2BE", 2},
    {"UCS-4", 3},       {"UCS4", 3},
    {"UCS-4BE", 4},     {"UCS4BE", 4},
    {"65001", 6},       {"UTF-8", 6},        {"UTF8", 6},         {"UTF_8", 6},
    {"20866", 7},       {"KOI8-R", 7},       {"KOI8", 7},         {"KOI-8", 7},      {"CSKOI8R", 7},
    {"866", 8},         {"CP866", 8},        {"CP_866", 8},       {"CP-866", 8},     {"IBM-866", 8},
    {"1251", 1251},     {"CP1251", 1251},    {"WINDOWS-1251", 1251}, {"ANSI1251", 1251},
    {"ANSI-1251", 1251}, {"CP_1251", 1251},
    {"28595", 5},       {"8859_5", 5},       {"ISO-8859-5", 5},   {"ISO8859-5", 5},  {"ISO88595", 5},
    {"ISO_8859-5", 5},  {"8859-5", 5},       {"ISO8859_5", 5},    {"ISO_8859_5", 5},
    {nullptr, 6},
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
