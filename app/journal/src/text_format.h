// printf-style formatting of catalogue texts, with the arguments that come from
// outside (strings) kept from forging log lines.
#pragma once

#include <stdarg.h>

#include <string>

namespace elog {

// The conversions of a format in order, each as written ("%s", "%08X",
// "%llu"); doubled percent signs are not conversions.
std::string conversion_sequence(const char* format);

// Like vsnprintf (same result, same cutting to size - 1), except that control
// characters in %s arguments are written as \xNN.
int format_escaped(char* buffer, unsigned size, const char* format, va_list args);

// Appends data with its control characters (below 0x20, and 0x7F) as \xNN.
void append_escaped(std::string& out, const char* data, size_t length);

}  // namespace elog
