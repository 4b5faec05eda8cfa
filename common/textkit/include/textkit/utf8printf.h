// UTF-8 console output; texts are written as they are, without code-page conversion.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include "textkit/vectors.h"

// Writes a non-empty text; null or empty writes nothing.
void utf8printf_s(FILE* stream, const char* text);
void utf8printf_s(FILE* stream, const char* begin, const char* end);
// Formats into the process-wide conversion buffer (output cut to 32767 characters).
// The buffer is not guarded: formatted output comes from one thread at a time.
void utf8printf_va(FILE* stream, const char* format, va_list args);
void utf8printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void utf8printf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Empties out and appends a copy of each argument up to the first null entry.
void utf8args(int argc, char** argv, StringVector<char>& out);
