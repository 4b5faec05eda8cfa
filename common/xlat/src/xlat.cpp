// Conversion through UTF-8: the input handle turns the input into UTF-8, the
// output handle UTF-8 into the output code page; a UTF-8 side has no handle.
#include "xlat.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <new>
#include <vector>

namespace {

constexpr codepage_t kUtf8 = xlat_cp::utf8;
constexpr size_t kMaxGrowth = 6;  // no text may grow more than sixfold

// A name iconv rejects is retried with the canonical name of its code page, so
// that every alias the table accepts also converts.
iconv_t openFirst(const char* to, const char* from, const char* retryTo, const char* retryFrom) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open(retryTo, retryFrom);
    return cd;
}

void resetState(iconv_t cd) { iconv(cd, nullptr, nullptr, nullptr, nullptr); }

// Converts all of text into out; true when every byte was taken and fitted.
bool convertAll(iconv_t cd, const char* text, size_t length, char* out, size_t outSize, size_t* produced) {
    char* in = const_cast<char*>(text);
    size_t inLeft = length;
    char* dst = out;
    size_t outLeft = outSize;
    const size_t rc = iconv(cd, &in, &inLeft, &dst, &outLeft);
    *produced = outSize - outLeft;
    return rc != static_cast<size_t>(-1);
}

}  // namespace

xlat::xlat(codepage_t from, codepage_t to) : from_(from), to_(to) {
    init(get_codepage_name(from), get_codepage_name(to));
}

xlat::xlat(const char* from, const char* to) : from_(get_codepage_value(from)), to_(get_codepage_value(to)) {
    init(from, to);
}

void xlat::init(const char* fromName, const char* toName) {
    if (from_ != kUtf8) in_ = openFirst("UTF-8", fromName, "UTF-8", get_codepage_name(from_));
    if (to_ != kUtf8) out_ = openFirst(toName, "UTF-8", get_codepage_name(to_), "UTF-8");
}

xlat::~xlat() {
    if (in_ != none()) iconv_close(in_);
    if (out_ != none()) iconv_close(out_);
}

unsigned xlat::get_outsize_utf8(iconv_t cd, int start_factor, const char* text, unsigned length) {
    if (cd == none() || start_factor < 0 || start_factor > 5 || text == nullptr || length == 0) return 0;
    const size_t step = length;
    for (size_t size = step * static_cast<size_t>(start_factor + 1); size <= kMaxGrowth * step; size += step) {
        try {
            std::vector<char> buffer(size);
            size_t produced = 0;
            const bool ok = convertAll(cd, text, length, buffer.data(), size, &produced);
            const int err = errno;
            resetState(cd);
            if (ok) return produced <= UINT_MAX ? static_cast<unsigned>(produced) : 0;
            if (err != E2BIG) return 0;
        } catch (const std::bad_alloc&) {
            resetState(cd);
            return 0;
        }
    }
    return 0;
}

// The text in UTF-8 through in, into a buffer of utf8Size bytes; false when
// the conversion fails or there is no memory for the buffer. (UTF-8 holds
// every character, so this side drops none and needs no room past the end.)
static bool toUtf8(iconv_t in, const char* text, unsigned length, unsigned utf8Size, std::vector<char>& utf8) {
    try {
        utf8.resize(utf8Size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t produced = 0;
    const bool ok = convertAll(in, text, length, utf8.data(), utf8Size, &produced);
    resetState(in);
    utf8.resize(produced);
    return ok;
}

unsigned xlat::get_outsize(const char* text, unsigned length) {
    if (from_ == to_) return length;
    if (from_ == kUtf8) return get_outsize_utf8(out_, 1, text, length);
    const unsigned utf8Size = get_outsize_utf8(in_, 1, text, length);
    if (to_ == kUtf8 || utf8Size == 0) return utf8Size;
    std::vector<char> utf8;
    if (!toUtf8(in_, text, length, utf8Size, utf8)) return 0;
    return get_outsize_utf8(out_, 0, utf8.data(), static_cast<unsigned>(utf8.size()));
}

// Converts into out only when the measured result (size bytes) fits. iconv
// asks for room past the last byte it writes while input it drops without
// output (Unicode tag characters) is still to come, so a result that fits
// out exactly may still end in E2BIG there; it is then made in a buffer with
// the measure's room and copied.
static unsigned convertFitting(iconv_t cd, unsigned size, const char* text, unsigned length, char* out,
                               unsigned outSize) {
    if (size == 0 || size > outSize) return 0;
    size_t produced = 0;
    bool ok = convertAll(cd, text, length, out, outSize, &produced);
    const int err = errno;
    resetState(cd);
    if (ok || err != E2BIG || produced != size) return ok ? static_cast<unsigned>(produced) : 0;
    try {
        std::vector<char> room(kMaxGrowth * static_cast<size_t>(length));
        ok = convertAll(cd, text, length, room.data(), room.size(), &produced);
        resetState(cd);
        if (!ok || produced > outSize) return 0;
        memcpy(out, room.data(), produced);
        return static_cast<unsigned>(produced);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

unsigned xlat::convert_safe(const char* text, unsigned length, char* out, unsigned out_size) {
    if (text == nullptr || out == nullptr) return 0;
    if (from_ == to_) {
        const unsigned n = length < out_size ? length : out_size;
        memmove(out, text, n);
        return n;
    }
    if (from_ == kUtf8)
        return convertFitting(out_, get_outsize_utf8(out_, 1, text, length), text, length, out, out_size);

    const unsigned utf8Size = get_outsize_utf8(in_, 0, text, length);
    if (to_ == kUtf8) return convertFitting(in_, utf8Size, text, length, out, out_size);
    if (utf8Size == 0) return 0;
    std::vector<char> utf8;
    if (!toUtf8(in_, text, length, utf8Size, utf8)) return 0;
    const unsigned utf8Length = static_cast<unsigned>(utf8.size());
    return convertFitting(out_, get_outsize_utf8(out_, 1, utf8.data(), utf8Length), utf8.data(), utf8Length, out,
                          out_size);
}
