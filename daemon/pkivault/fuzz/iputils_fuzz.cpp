// Address, range, protocol and port texts as administrators type them: every
// parser over any text, and what a range parser accepts must read back the
// same from the text the writers make of it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "iputils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // a NUL inside ends it early
    const char* t = text.c_str();
    using namespace IPUtils;
    (void)str2ip(t);
    (void)is_dot_notation(t);
    uint8_t p1 = 0, p2 = 0;
    (void)str2protocol(t, p1);
    (void)str2protocol_range(t, p1, p2);
    uint16_t port1 = 0, port2 = 0;
    (void)str2port(t, port1);
    (void)str2port_range(t, port1, port2);
    uint32_t from = 0, to = 0;
    if (str2ip_range(t, from, to)) {
        if (from > to) abort();
        for (bool prefix : {true, false}) {
            char written[kRangeTextSize];
            iprange2str(from, to == from ? 0 : to, written, prefix);
            uint32_t f2 = 0, t2 = 0;
            if (!str2ip_range(written, f2, t2) || f2 != from || t2 != to) abort();
        }
    }
    return 0;
}
