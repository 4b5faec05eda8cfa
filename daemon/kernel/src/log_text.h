// Texts from the module that go into one log message.
#pragma once

#include <stddef.h>

// Copies text into out (size bytes, at least 1) with a backslash before each
// line break, as the log writes continued lines, so that a text cannot start a
// line of its own; cut to size - 1 characters. Returns the length written.
inline size_t kern_continued_text(const char* text, char* out, size_t size) {
    size_t n = 0;
    for (const char* c = text; *c && n + 1 < size; c++) {
        if (*c == '\n') {
            if (n + 2 >= size) break;
            out[n++] = '\\';
        }
        out[n++] = *c;
    }
    out[n] = 0;
    return n;
}
