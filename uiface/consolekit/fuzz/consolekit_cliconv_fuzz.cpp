// Console text on arbitrary bytes: argument conversion, character counts,
// padding and formatted conversion. The code page is fixed once per process,
// so each fuzzer process takes one: CLICONV_FUZZ_LANG when set, otherwise one
// of the five by the process id, so that repeated runs (and libFuzzer's
// parallel jobs) meet every code page.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "consolekit/cliconv.h"

namespace {
const char* const kLangs[] = {"ru_RU.KOI8-R", "ru_RU.CP1251", "ru_RU.CP866", "ru_RU.ISO-8859-5", "ru_RU.UTF-8"};
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* lang = getenv("CLICONV_FUZZ_LANG");
    if (lang == nullptr) lang = kLangs[static_cast<unsigned>(getpid()) % (sizeof kLangs / sizeof kLangs[0])];
    setenv("LANG", lang, 1);
    check_locale();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes up to the first NUL, in a buffer of exactly their size: a read
    // past the text's end is caught.
    const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    std::vector<char> text(data, data + length);
    text.push_back('\0');
    const char* arg = text.data();

    std::string utf8;
    convert_argv_to_utf8(arg, utf8);
    const int count = get_utf8_strlen(arg);
    if (count < 0 || static_cast<size_t>(count) > length) abort();
    (void)get_utf8_strlen(utf8.c_str());

    std::string padded = arg;
    const int width = length > 0 ? static_cast<unsigned char>(arg[0]) % 64 : 0;
    pad_utf8_string(padded, width);
    // Blanks for the characters the text was short of (a cut sequence at the
    // end may take a blank into its count when measured again).
    const size_t blanks = count < width ? static_cast<size_t>(width - count) : 0;
    if (padded.size() != length + blanks || padded.compare(0, length, arg) != 0) abort();

    std::string out = "kept";
    const int n = cli_sprintf(&out, "%s", arg);
    if (n < 0 || (n == 0 && out != "kept") || (n > 0 && static_cast<size_t>(n) != out.size())) abort();
    return 0;
}
