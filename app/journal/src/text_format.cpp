#include "text_format.h"

#include <stdio.h>
#include <string.h>

#include "hexcodec.h"

namespace elog {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// One printf conversion starting at a percent sign: its length and the
// argument class it reads.
struct directive_t {
    size_t length = 0;
    char conversion = 0;  // the conversion character, 0 when incomplete
    bool wide = false;    // ll (or j): reads a long long
};

directive_t parse_directive(const char* p) {
    directive_t s;
    const char* q = p + 1;
    while (*q && strchr("-+ #0'", *q)) ++q;
    while ((*q >= '0' && *q <= '9') || *q == '*') ++q;
    if (*q == '.') {
        ++q;
        while ((*q >= '0' && *q <= '9') || *q == '*') ++q;
    }
    if (q[0] == 'l' && q[1] == 'l') {
        s.wide = true;
        q += 2;
    } else if (*q == 'j' || *q == 'q' || *q == 'L') {
        s.wide = true;
        ++q;
    } else if (*q == 'l' || *q == 'z' || *q == 't') {
        s.wide = sizeof(long) == 8;
        ++q;
    } else {
        while (*q == 'h') ++q;
    }
    s.conversion = *q;
    s.length = *q ? static_cast<size_t>(q + 1 - p) : static_cast<size_t>(q - p);
    return s;
}

// Writes into the caller's buffer as far as it reaches and counts everything.
class sink_t {
public:
    sink_t(char* buffer, unsigned size) : buffer_(buffer), size_(size) {}
    void put(const char* text, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (size_ != 0 && total_ < size_ - 1) buffer_[total_] = text[i];
            ++total_;
        }
    }
    int finish() {
        if (size_ != 0) buffer_[total_ < size_ - 1 ? total_ : size_ - 1] = '\0';
        return static_cast<int>(total_);
    }

private:
    char* buffer_;
    unsigned size_;
    size_t total_ = 0;
};

}  // namespace

std::string conversion_sequence(const char* format) {
    std::string out;
    for (const char* p = format; (p = strchr(p, '%')) != nullptr;) {
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        directive_t s = parse_directive(p);
        out.append(p, s.length);
        out.push_back(' ');
        p += s.length;
    }
    return out;
}

void append_escaped(std::string& out, const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (!is_control(c)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        char escaped[4] = {'\\', 'x'};
        hexcodec::encodeTo(&c, 1, escaped + 2, hexcodec::Case::Lower);
        out.append(escaped, 4);
    }
}

int format_escaped(char* buffer, unsigned size, const char* format, va_list args) {
    sink_t out(buffer, size);
    const char* p = format;
    while (*p) {
        const char* percent = strchr(p, '%');
        if (percent == nullptr) {
            out.put(p, strlen(p));
            break;
        }
        out.put(p, static_cast<size_t>(percent - p));
        if (percent[1] == '%') {
            out.put("%", 1);
            p = percent + 2;
            continue;
        }
        const directive_t s = parse_directive(percent);
        const std::string directive(percent, s.length);
        char number[256];
        int n = 0;
        // A width or precision taken from the arguments is never read.
        const char conversion = directive.find('*') == std::string::npos ? s.conversion : 0;
        switch (conversion) {
            case 's': {
                const char* text = va_arg(args, const char*);
                if (text == nullptr) text = "(null)";
                std::string escaped;
                append_escaped(escaped, text, strlen(text));
                n = snprintf(nullptr, 0, directive.c_str(), escaped.c_str());
                std::string shown(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
                n = snprintf(&shown[0], shown.size(), directive.c_str(), escaped.c_str());
                if (n > 0) out.put(shown.data(), static_cast<size_t>(n));
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'c':
                if (s.wide)
                    n = snprintf(number, sizeof number, directive.c_str(), va_arg(args, long long));
                else
                    n = snprintf(number, sizeof number, directive.c_str(), va_arg(args, int));
                if (n > 0) out.put(number, static_cast<size_t>(n) < sizeof number ? n : sizeof number - 1);
                break;
            default:
                // Not a conversion the catalogue uses: shown as written, no argument read.
                out.put(percent, s.length);
                break;
        }
        p = percent + s.length;
    }
    return out.finish();
}

}  // namespace elog
