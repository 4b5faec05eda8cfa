// The code-page converter on arbitrary text between any two of its pages
// (the first two bytes pick them, the third the room given): conversion never
// writes past its room, and the measured size is what a conversion into that
// much room produces.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <memory>

#include "xlat.h"

namespace {

const codepage_t kPages[] = {xlat_cp::ucs2, xlat_cp::ucs2be, xlat_cp::ucs4,  xlat_cp::ucs4be, xlat_cp::iso8859_5,
                             xlat_cp::utf8, xlat_cp::koi8r,  xlat_cp::cp866, xlat_cp::cp1251, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const codepage_t from = kPages[data[0] % 10];
    const codepage_t to = kPages[data[1] % 10];
    const unsigned room = data[2];
    const char* text = reinterpret_cast<const char*>(data + 3);
    const unsigned length = static_cast<unsigned>(size - 3);

    // The converters are made afresh, as each logging call site does.
    xlat converter(from, to);
    const unsigned measured = converter.get_outsize(text, length);
    std::unique_ptr<char[]> out(new char[room]);
    const unsigned written = converter.convert_safe(text, length, out.get(), room);
    if (written > room) abort();
    if (measured != 0 && measured <= room && from != to && written != measured) abort();
    if (measured != 0) {
        std::unique_ptr<char[]> fit(new char[measured]);
        if (converter.convert_safe(text, length, fit.get(), measured) != measured) abort();
    }
    // By name too: the alias table and a name it does not list.
    xlat byName(data[0] % 2 ? "CP1251" : "no such page", "utf8");
    byName.get_outsize(text, length);
    return 0;
}
