// TLV headers, small INTEGERs and the OID codec.
#include "asn_oidmap.h"

const uint8_t* asn1_read_tag(uint8_t type, const void* data, uint32_t avail, uint32_t* content_len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (p == nullptr || avail < 2) return nullptr;
    if (type != asn_tag_t::ANY && p[0] != type) return nullptr;

    uint8_t first = p[1];
    uint32_t header = 2;
    uint32_t len = 0;
    if (first == 0x80) return nullptr;  // indefinite form is not DER
    if (first < 0x80) {
        len = first;
    } else {
        uint32_t n = first - 0x80u;
        if (n > 4) return nullptr;
        if (avail < 2 + n) return nullptr;
        for (uint32_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
        header += n;
    }
    *content_len = len;
    if (uint64_t(header) + len > avail) return nullptr;
    return p + header;
}

bool asn_read_INTEGER(const void* content, uint32_t len, uint32_t& value, uint32_t max) {
    const uint8_t* p = static_cast<const uint8_t*>(content);
    // An INTEGER without content octets is no DER and carries no value.
    if (len == 0 || p == nullptr) return false;
    if (p[0] & 0x80) return false;  // negative
    uint64_t v = 0;
    for (uint32_t i = 0; i < len; ++i) {
        v = (v << 8) | p[i];
        if (v > 0xFFFFFFFFull) return false;
    }
    if (v > max) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

void asn_write_INTEGER(uint32_t value, std::string& out) {
    if (value == 0) {
        out.push_back('\0');
        return;
    }
    int shift = 24;
    while (((value >> shift) & 0xFF) == 0) shift -= 8;
    if ((value >> shift) & 0x80) out.push_back('\0');
    for (; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

namespace {

constexpr uint32_t kMaxOidContent = 506;

// Reads decimal digits at p (leading zeros allowed) into value; false when
// there is no digit or the value passes 32 bits.
bool read_arc(const char*& p, const char* end, uint64_t& value) {
    if (p == end || *p < '0' || *p > '9') return false;
    value = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + uint64_t(*p - '0');
        if (value > 0xFFFFFFFFull) return false;
    }
    return true;
}

// Appends one subidentifier base 128, most significant group first.
bool put_subid(uint64_t v, uint8_t* buf, uint32_t& n) {
    uint8_t groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    if (n + uint32_t(count) > kMaxOidContent) return false;
    while (count > 0) {
        --count;
        buf[n++] = static_cast<uint8_t>(groups[count] | (count > 0 ? 0x80 : 0));
    }
    return true;
}

}  // namespace

uint32_t oid_str_to_asn_(const char* begin, const char* end, uint8_t (&buf)[512]) {
    const char* p = begin;
    uint64_t first = 0;
    if (!read_arc(p, end, first) || first > 2) return 0;
    if (p == end || *p != '.') return 0;  // a single arc, or a stray character
    ++p;

    uint32_t n = 0;
    bool first_subid = true;
    for (;;) {
        uint64_t arc = 0;
        if (!read_arc(p, end, arc)) return 0;  // trailing dot, two dots, non-digit
        uint64_t subid = first_subid ? first * 40 + arc : arc;
        first_subid = false;
        if (!put_subid(subid, buf, n)) return 0;
        if (p == end) break;
        if (*p != '.') return 0;
        ++p;
    }
    return n;
}

bool oid_asn_to_str_(const uint8_t* begin, const uint8_t* end, std::string& out) {
    if (begin == nullptr || begin >= end) return false;
    bool first = true;
    const uint8_t* p = begin;
    while (p != end) {
        uint64_t v = 0;
        bool done = false;
        // A subidentifier never begins with 0x80: that padding would give two
        // encodings, and two OIDs of one text.
        if (*p == 0x80) return false;
        while (p != end) {
            uint8_t b = *p++;
            // A subidentifier wider than 64 bits would wrap into a wrong name.
            if (v > (UINT64_MAX >> 7)) return false;
            v = (v << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) {
                done = true;
                break;
            }
        }
        if (!done) return false;  // ends inside a subidentifier
        if (first) {
            uint64_t arc1 = v < 80 ? v / 40 : 2;
            out += std::to_string(arc1);
            out += '.';
            out += std::to_string(v - 40 * arc1);
            first = false;
        } else {
            out += '.';
            out += std::to_string(v);
        }
    }
    return true;
}
