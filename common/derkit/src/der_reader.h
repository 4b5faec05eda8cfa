// A cursor over the content of one constructed DER element, for the readers
// of the library.
#pragma once

#include "asn_oidmap.h"

namespace derkit {

struct Reader {
    const uint8_t* p;
    uint32_t left;

    Reader(const void* data, uint32_t len) : p(static_cast<const uint8_t*>(data)), left(data ? len : 0) {}
    explicit Reader(const blob_t& b) : Reader(b.data, b.length) {}

    bool at_end() const { return left == 0; }
    bool next_is(uint8_t tag) const { return left > 0 && p[0] == tag; }

    // Reads one TLV of that tag (0: any); `content` gets its content, `whole` the TLV.
    bool read(uint8_t tag, blob_t* content, blob_t* whole = nullptr) {
        uint32_t clen = 0;
        const uint8_t* c = asn1_read_tag(tag, p, left, &clen);
        if (c == nullptr) return false;
        uint32_t total = uint32_t(c - p) + clen;
        if (content != nullptr) *content = blob_t{clen, c};
        if (whole != nullptr) *whole = blob_t{total, p};
        p += total;
        left -= total;
        return true;
    }
};

}  // namespace derkit
