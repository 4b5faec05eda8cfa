#include "basekit/base64.h"

#include <cstring>
#include <string>

namespace {

const char kRfc4648[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kCertHeader[] = "-----BEGIN CERTIFICATE-----\r\n";
const char kCertFooter[] = "-----END CERTIFICATE-----\r\n";

void encodeGroup(const char* alphabet, const unsigned char* in, unsigned count, char* out) {
    unsigned b0 = in[0], b1 = count > 1 ? in[1] : 0, b2 = count > 2 ? in[2] : 0;
    out[0] = alphabet[b0 >> 2];
    out[1] = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out[2] = count > 1 ? alphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    out[3] = count > 2 ? alphabet[b2 & 63] : '=';
}

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" {

const char* Base64chars = kRfc4648;

int base64_encode(const unsigned char* src, unsigned int count, char* dst, unsigned int size) {
    const char* alphabet = Base64chars;
    unsigned written = 0;
    for (unsigned at = 0; at < count; at += 3) {
        if (size < 4 || written > size - 4) return -1;
        encodeGroup(alphabet, src + at, count - at < 3 ? count - at : 3, dst + written);
        written += 4;
    }
    if (written >= size) return -1;
    dst[written] = '\0';
    return int(written);
}

int base64_decode(const char* text, unsigned char* dst, unsigned int size) {
    int value[256];
    for (int& v : value) v = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(Base64chars[i])] = i;

    unsigned out = 0;      // index of the byte being completed or started
    unsigned inGroup = 0;  // position of the next character in its group of four
    unsigned pending = 0;  // bits of the started byte
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    auto room = [&](unsigned index) { return dst == nullptr || index < size; };
    for (; *p; ++p) {
        unsigned char c = *p;
        if (c < 128 && isSpace(c)) continue;
        if (c == '=') {
            if (inGroup < 2) return -1;
            if (inGroup == 2) {  // a second "=" must follow
                do ++p;
                while (*p && *p < 128 && isSpace(*p));
                if (*p != '=') return -1;
            }
            if (dst != nullptr && pending != 0) return -1;  // only the canonical last byte
            for (++p; *p; ++p)
                if (!(*p < 128 && isSpace(*p))) return -1;
            return int(out);
        }
        if (c >= 128 || value[c] < 0) return -1;
        unsigned v = unsigned(value[c]);
        switch (inGroup) {
            case 0:
                if (!room(out)) return -1;
                pending = v << 2;
                break;
            case 1:
                if (!room(out)) return -1;
                if (dst) dst[out] = static_cast<unsigned char>(pending | (v >> 4));
                ++out;
                if (!room(out)) return -1;
                pending = (v & 15) << 4;
                break;
            case 2:
                if (!room(out)) return -1;
                if (dst) dst[out] = static_cast<unsigned char>(pending | (v >> 2));
                ++out;
                if (!room(out)) return -1;
                pending = (v & 3) << 6;
                break;
            case 3:
                if (!room(out)) return -1;
                if (dst) dst[out] = static_cast<unsigned char>(pending | v);
                ++out;
                pending = 0;
                break;
        }
        inGroup = (inGroup + 1) % 4;
    }
    return inGroup == 0 ? int(out) : -1;
}

int base64_encode_cert_hf(const unsigned char* data, int length, char* out, const char* header, const char* footer) {
    char* w = out;
    std::size_t headerLength = std::strlen(header);
    std::memcpy(w, header, headerLength);
    w += headerLength;
    unsigned lineLength = 0;
    int at = 0;
    for (; length - at >= 3; at += 3) {
        encodeGroup(kRfc4648, data + at, 3, w);
        w += 4;
        lineLength += 4;
        if (lineLength == 64) {
            *w++ = '\r';
            *w++ = '\n';
            lineLength = 0;
        }
    }
    if (at < length) {
        encodeGroup(kRfc4648, data + at, unsigned(length - at), w);
        w += 4;
        *w++ = '\r';
        *w++ = '\n';
    } else if (lineLength > 0) {
        *w++ = '\r';
        *w++ = '\n';
    }
    std::size_t footerLength = std::strlen(footer);
    std::memcpy(w, footer, footerLength);
    w += footerLength;
    *w++ = '\0';
    return int(w - out);
}

int base64_encode_cert(const unsigned char* data, int length, char* out) {
    return base64_encode_cert_hf(data, length, out, kCertHeader, kCertFooter);
}

int base64_encode_cert_len_hf(int length, const char* header, const char* footer) {
    return int(std::strlen(header) + std::strlen(footer)) + 12 * ((length + 2) / 3) + 3;
}

int base64_encode_cert_len(int length) { return base64_encode_cert_len_hf(length, kCertHeader, kCertFooter); }

int is_base64_encoded_cert(const char* text, int length) {
    int at = 0;
    while (at < length && text[at] == '-') ++at;
    return length - at >= 20 && std::strncmp(text + at, "BEGIN CERTIFICATE", 17) == 0;
}

int base64_decode_cert(const char* text, int length, unsigned char* out, unsigned int size) {
    if (text == nullptr || length <= 0) return -1;
    std::string pem(text, std::size_t(length));
    std::size_t lf = pem.find('\n');
    if (lf == std::string::npos) return -1;
    std::string body = pem.substr(lf + 1);
    if (!body.empty()) body.pop_back();
    if (!body.empty() && static_cast<unsigned char>(body.back()) <= 32) body.pop_back();
    if (!body.empty() && body.back() == '-') {
        std::size_t lastLf = body.rfind('\n');
        body.erase(lastLf == std::string::npos ? 0 : lastLf + 1);
    }
    return base64_decode(body.c_str(), out, size);
}

}  // extern "C"
