// What the management fuzz targets share: the input read as bytes,
// big-endian numbers and strings (past its end, zeros and short strings),
// and the check that ends the run when an invariant fails.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <string>

namespace pmpfuzz {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return (uint16_t)(byte() << 8 | byte()); }
    std::string take(size_t length) {
        if (length > n) length = n;
        std::string s(reinterpret_cast<const char*>(p), length);
        p += length;
        n -= length;
        return s;
    }
};

inline void check(bool ok) {
    if (!ok) abort();
}

}  // namespace pmpfuzz
