// Text conversion between two code pages, always through UTF-8, over iconv.
// Every operation reports failure as 0 and never writes past the caller's buffer.
#pragma once

#include <iconv.h>

#include "xlat_codepages.h"

class __attribute__((visibility("default"))) xlat {
public:
    xlat(codepage_t from, codepage_t to);
    // Names are looked up in the alias table (letter case ignored); a name the
    // table does not list counts as UTF-8.
    xlat(const char* from, const char* to);
    ~xlat();
    xlat(const xlat&) = delete;
    xlat& operator=(const xlat&) = delete;

    // iconv name of a code page; "C" for an unknown value.
    static const char* get_codepage_name(codepage_t page);
    // Code page of an alias name; 6 (UTF-8) for a name the table does not list.
    static codepage_t get_codepage_value(const char* name);

    // Bytes that converting text will produce; 0 when it cannot be converted.
    unsigned get_outsize(const char* text, unsigned length);
    // Converts into out (no NUL added); the bytes written, or 0 when the result
    // does not fit or the conversion fails. Between equal code pages the text is
    // copied and cut to out_size.
    unsigned convert_safe(const char* text, unsigned length, char* out, unsigned out_size);
    // Output size of text through cd, trying (start_factor + 1) x length bytes
    // and growing by length up to 6 x length; 0 on failure.
    static unsigned get_outsize_utf8(iconv_t cd, int start_factor, const char* text, unsigned length);

    codepage_t from_page() const { return from_; }
    codepage_t to_page() const { return to_; }
    bool has_input_handle() const { return in_ != none(); }
    bool has_output_handle() const { return out_ != none(); }

private:
    static iconv_t none() { return reinterpret_cast<iconv_t>(-1); }

    void init(const char* fromName, const char* toName);

    codepage_t from_;
    codepage_t to_;
    iconv_t out_ = none();  // UTF-8 to the output code page
    iconv_t in_ = none();   // input code page to UTF-8
};
