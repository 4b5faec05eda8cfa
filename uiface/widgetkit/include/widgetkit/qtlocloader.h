// Reader of .lng dictionaries into tables of QString variables. The file format and
// its header checks are the text library's (readLngDictionary); texts are laid out
// one after another from the start of the data area, text i being offsets[i + 1] -
// offsets[i] bytes of UTF-8 including its terminating NUL.
#pragma once

#include <stdint.h>
#include <stdio.h>

class QString;
class UTF8File;

class QTLocLoader {
public:
    // One text table: its size, the character width of its dictionaries (8), the
    // stamp of its id set, and count pointers to the variables in index order.
    struct Localization {
        int32_t count;
        int32_t width;
        uint32_t stamp;
        QString* const* slotTable;
    };

    // Reads the whole dictionary from the file's current position and replaces every
    // text of the table; returns 0 or a Loc::Module::makeError code (2 to 7). All or
    // nothing: a refused dictionary leaves every text as it was. Offsets that decrease
    // or pass the data size, and a text without its NUL, are refused with code 2.
    int load(FILE* file, const Localization& table) const;
    int load(UTF8File& file, const Localization& table) const;
};
