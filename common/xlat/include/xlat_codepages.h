// The code pages of the converter by number, for the tables and settings that
// name them without converting (header-only: the interface target xlat_codepages).
#pragma once

typedef int codepage_t;

namespace xlat_cp {
constexpr codepage_t ucs2 = 1;
constexpr codepage_t ucs2be = 2;
constexpr codepage_t ucs4 = 3;
constexpr codepage_t ucs4be = 4;
constexpr codepage_t iso8859_5 = 5;
constexpr codepage_t utf8 = 6;
constexpr codepage_t koi8r = 7;
constexpr codepage_t cp866 = 8;
constexpr codepage_t cp1251 = 1251;
}  // namespace xlat_cp
