// Small helpers of the libderkit tests: hexadecimal fixtures and openssl runs.
#pragma once

#include <stdint.h>

#include <string>

#include <string.h>

#include "asn_oidmap.h"
#include "kt/support.h"

namespace dk {

// "30 03 02 01 05" or "300302" to bytes; blanks are ignored.
inline std::string unhex(const std::string& text) {
    std::string out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0)
            hi = v;
        else {
            out.push_back(char(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline uint32_t len(const std::string& s) { return uint32_t(s.size()); }

// Writes bytes to a fresh file under the test root and returns its path.
inline std::string tempFile(const std::string& name, const std::string& data) {
    std::string path = kt::makeTempDir("f") + "/" + name;
    kt::writeFile(path, data);
    return path;
}

}  // namespace dk

namespace dk {

// One DER TLV (short or long length form).
inline std::string tlv(uint8_t tag, const std::string& content) {
    std::string out(1, char(tag));
    size_t n = content.size();
    if (n < 128) {
        out += char(n);
    } else {
        std::string len;
        for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), char(v & 0xFF));
        out += char(0x80 + len.size());
        out += len;
    }
    return out + content;
}

inline std::string oidTlv(const char* dotted) {
    uint8_t buf[512];
    uint32_t n = oid_str_to_asn_(dotted, dotted + strlen(dotted), buf);
    return tlv(0x06, std::string(reinterpret_cast<const char*>(buf), n));
}

inline std::string bytesOf(const blob_t& b) { return std::string(reinterpret_cast<const char*>(b.data), b.length); }
inline blob_t view(const std::string& s) {
    return blob_t{uint32_t(s.size()), reinterpret_cast<const uint8_t*>(s.data())};
}

}  // namespace dk
