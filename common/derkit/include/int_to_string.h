// Name tables: rows of (value, name) ended by a row whose name is null, with
// lookups both ways called on a table's first row. Header-only and in the
// library's namespace, so that it never meets the event log's own tables
// when a program links both.
#pragma once

#include <stdint.h>
#include <strings.h>

namespace derkit {

struct IntToString {
    uint32_t value;
    const char* name;  // null ends the table

    // The name of the first row with that value, or `def`.
    const char* getString(uint32_t v, const char* def) const {
        for (const IntToString* row = this; row->name != nullptr; ++row)
            if (row->value == v) return row->name;
        return def;
    }

    // The value of the first row whose name equals `n` ignoring case, or `def`.
    uint32_t getInt(const char* n, uint32_t def) const {
        if (n == nullptr) return def;
        for (const IntToString* row = this; row->name != nullptr; ++row)
            if (strcasecmp(row->name, n) == 0) return row->value;
        return def;
    }
};

}  // namespace derkit
