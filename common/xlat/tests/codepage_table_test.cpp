#include "xlat.h"

#include <gtest/gtest.h>

TEST(CodepageTable, AliasesIgnoreLetterCase) {
    struct Case {
        const char* name;
        codepage_t page;
    };
    const Case cases[] = {
        {"ucs-2", 1},
        {"UCS2", 1},
        {"Ucs-2be", 2},
        {"UCS2BE", 2},
        {"ucs4", 3},
        {"UCS-4BE", 4},
        {"65001", 6},
        {"utf-8", 6},
        {"Utf_8", 6},
        {"20866", 7},
        {"koi8-r", 7},
        {"KOI-8", 7},
        {"cskoi8r", 7},
        {"866", 8},
        {"cp-866", 8},
        {"Ibm-866", 8},
        {"CP_866", 8},
        {"1251", 1251},
        {"windows-1251", 1251},
        {"ansi-1251", 1251},
        {"cp_1251", 1251},
        {"28595", 5},
        {"iso-8859-5", 5},
        {"ISO_8859_5", 5},
        {"8859-5", 5},
        // Not listed: UTF-8.
        {"ibm866", 6},
        {"latin1", 6},
        {"", 6},
        {"UTF-8 ", 6},
        {nullptr, 6},
    };
    for (const Case& c : cases) EXPECT_EQ(xlat::get_codepage_value(c.name), c.page) << (c.name ? c.name : "null");
}

TEST(CodepageTable, IconvNames) {
    struct Case {
        codepage_t page;
        const char* name;
    };
    const Case cases[] = {{1, "UCS-2"},     {2, "UCS-2BE"}, {3, "UCS-4"},  {4, "UCS-4BE"},
                          {5, "ISO8859-5"}, {6, "UTF-8"},   {7, "KOI8-R"}, {8, "CP866"},
                          {1251, "CP1251"}, {9999, "C"},    {0, "C"},      {-1, "C"}};
    for (const Case& c : cases) EXPECT_STREQ(xlat::get_codepage_name(c.page), c.name) << c.page;
}
