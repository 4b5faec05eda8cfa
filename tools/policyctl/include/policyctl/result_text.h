// The texts of a daemon's result codes as tables: each row names the text
// variable, so a loaded language's text is the one printed.
#pragma once

#include <cstddef>
#include <cstdint>

struct ResultText {
    uint32_t result;
    const char* const* text;
};

// The text of the row for result, or other when the table has none.
template <size_t N>
const char* result_text(const ResultText (&table)[N], uint32_t result, const char* other) {
    for (const ResultText& row : table)
        if (row.result == result) return *row.text;
    return other;
}
