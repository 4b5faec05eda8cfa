// printf-style formatting of the text library: at most 4095 bytes of output,
// and an empty text when the format cannot be applied.
#pragma once

#include <stdarg.h>
#include <stdio.h>

namespace textkit_detail {

constexpr int kFormatBufferSize = 4096;

inline const char* formatBounded(char (&buffer)[kFormatBufferSize], const char* fmt, va_list args) {
    if (vsnprintf(buffer, sizeof buffer, fmt != nullptr ? fmt : "", args) < 0) buffer[0] = 0;
    return buffer;
}

}  // namespace textkit_detail
