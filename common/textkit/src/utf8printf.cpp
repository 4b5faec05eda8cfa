// UTF-8 console output.
#include "textkit/utf8printf.h"

#include <string.h>

#include <memory>
#include <string>

namespace {
const int kConversionBufferSize = 32769;
std::unique_ptr<char[]> conversionBuffer;  // freed when the library unloads
}  // namespace

void utf8printf_s(FILE* stream, const char* text) {
    if (stream != nullptr && text != nullptr && *text != 0) fputs(text, stream);
}

void utf8printf_s(FILE* stream, const char* begin, const char* end) {
    if (begin == nullptr || end <= begin) return;
    std::string copy(begin, end);
    utf8printf_s(stream, copy.c_str());
}

void utf8printf_va(FILE* stream, const char* format, va_list args) {
    if (!conversionBuffer) conversionBuffer.reset(new char[kConversionBufferSize]);
    char* buffer = conversionBuffer.get();
    if (vsnprintf(buffer, kConversionBufferSize - 1, format != nullptr ? format : "", args) < 0) buffer[0] = 0;
    utf8printf_s(stream, buffer);
}

void utf8printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    utf8printf_va(stdout, format, args);
    va_end(args);
}

void utf8printf(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    utf8printf_va(stream, format, args);
    va_end(args);
}

void utf8args(int argc, char** argv, StringVector<char>& out) {
    out.removeAll();
    for (int i = 0; argv != nullptr && i < argc && argv[i] != nullptr; ++i) out.appendCopy(argv[i]);
}
