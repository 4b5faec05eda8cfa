#include "iputils.h"

#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

#include "ip4text.h"

namespace IPUtils {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Up to `maxDigits` digits whose value stays within `limit`; the position
// after them, or null when there is no digit or the value goes over.
const char* ReadNumber(const char* p, unsigned maxDigits, unsigned limit, unsigned& value) {
    unsigned v = 0, n = 0;
    while (n < maxDigits && IsDigit(*p)) {
        v = v * 10 + unsigned(*p - '0');
        if (v > limit) return nullptr;
        ++p;
        ++n;
    }
    if (n == 0) return nullptr;
    value = v;
    return p;
}

const char* ReadOctet(const char* p, unsigned& value) { return ReadNumber(p, 4, 255, value); }

// Four octets with dots between; the position after the fourth.
const char* ReadAddress(const char* p, uint32_t& address) {
    uint32_t a = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.') return nullptr;
            ++p;
        }
        unsigned octet;
        p = ReadOctet(p, octet);
        if (p == nullptr) return nullptr;
        a = a << 8 | octet;
    }
    address = a;
    return p;
}

// A whole text that is exactly one address.
bool ReadWholeAddress(const char* p, uint32_t& address) {
    uint32_t a;
    p = ReadAddress(p, a);
    if (p == nullptr || *p != '\0') return false;
    address = a;
    return true;
}

bool IsRangeSeparator(const char* p) { return p[0] == '.' && p[1] == '.'; }

bool ContiguousMask(uint32_t mask) {
    const uint32_t inverse = ~mask;
    return ((inverse + 1) & inverse) == 0;
}

unsigned PrefixLength(uint32_t mask) {
    if (mask == 0) return 0;
    unsigned trailing = 0;
    while ((mask & 1u) == 0) {
        mask >>= 1;
        ++trailing;
    }
    return 32 - trailing;
}

// "N" or "N..M" with N <= M over the number reader's limits.
template <class T>
bool ReadNumberRange(const char* text, unsigned maxDigits, unsigned limit, T& from, T& to) {
    unsigned first;
    const char* p = ReadNumber(text, maxDigits, limit, first);
    if (p == nullptr) return false;
    if (*p == '\0') {
        from = to = T(first);
        return true;
    }
    if (!IsRangeSeparator(p)) return false;
    from = T(first);
    unsigned second;
    p = ReadNumber(p + 2, maxDigits, limit, second);
    if (p == nullptr || *p != '\0' || first > second) return false;
    to = T(second);
    return true;
}

// "N(name)", or "N" without a name.
void WriteNamed(char* buffer, size_t size, unsigned number, const char* name) {
    if (name != nullptr) {
        snprintf(buffer, size, "%u(%s)", number, name);
    } else {
        snprintf(buffer, size, "%u", number);
    }
}

}  // namespace

uint32_t str2ip(const char* text) {
    uint32_t address = 0;
    if (text == nullptr || !ReadWholeAddress(text, address)) return 0;
    return address;
}

bool is_dot_notation(const char* text) {
    if (*text == '\0') return false;
    bool dot = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.') {
            dot = true;
        } else if (!IsDigit(*p)) {
            return false;
        }
    }
    return dot;
}

char* ip2str(uint32_t address, char* buffer) {
    static_assert(size_t(kIpTextSize) >= size_t(ip4text::kSize), "every dotted text fits");
    ip4text::formatTo(address, buffer);
    return buffer;
}

char* mask2str(uint32_t mask, char* buffer, bool prefix) {
    if (!prefix) return ip2str(mask, buffer);
    snprintf(buffer, kIpTextSize, "/%u", PrefixLength(mask));
    return buffer;
}

char* subnet2str(uint32_t address, uint32_t mask, char* buffer, bool prefix) {
    const unsigned a[4] = {address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF};
    if (prefix) {
        snprintf(buffer, kSubnetTextSize, "%u.%u.%u.%u/%u", a[0], a[1], a[2], a[3], PrefixLength(mask));
    } else {
        snprintf(buffer, kSubnetTextSize, "%u.%u.%u.%u/%u.%u.%u.%u", a[0], a[1], a[2], a[3], mask >> 24,
                 (mask >> 16) & 0xFF, (mask >> 8) & 0xFF, mask & 0xFF);
    }
    return buffer;
}

char* iprange2str(uint32_t from, uint32_t to, char* buffer, bool prefix) {
    if (from == to || to == 0) return ip2str(from, buffer);
    uint32_t mask;
    if (iprange2subnet(from, to, mask)) return subnet2str(from, mask, buffer, prefix);
    snprintf(buffer, kRangeTextSize, "%u.%u.%u.%u..%u.%u.%u.%u", from >> 24, (from >> 16) & 0xFF, (from >> 8) & 0xFF,
             from & 0xFF, to >> 24, (to >> 16) & 0xFF, (to >> 8) & 0xFF, to & 0xFF);
    return buffer;
}

bool range_is_subnet(uint32_t from, uint32_t to) {
    if ((from & to) != from) return false;
    const uint32_t differ = from ^ to;
    return ((differ + 1) & differ) == 0;
}

bool iprange2subnet(uint32_t from, uint32_t to, uint32_t& mask) {
    if (!range_is_subnet(from, to)) return false;
    mask = ~(from ^ to);
    return true;
}

void expand_to_subnet(uint32_t a, uint32_t b, uint32_t& network, uint32_t& mask) {
    uint32_t m = 0xFFFFFFFFu;
    while (m != 0 && (a & m) != (b & m)) m <<= 1;
    network = a & m;
    mask = m;
}

bool str2protocol(const char* text, uint8_t& protocol) {
    unsigned value;
    const char* p = ReadOctet(text, value);
    if (p == nullptr || *p != '\0') return false;
    protocol = uint8_t(value);
    return true;
}

bool str2protocol_range(const char* text, uint8_t& from, uint8_t& to) {
    return ReadNumberRange(text, 4, 255, from, to);
}

void protocol2str(uint8_t protocol, char* buffer, size_t size) {
    static const struct {
        uint8_t number;
        const char* name;
    } kOwnNames[] = {{50, "esp"}, {51, "ah"}, {108, "ipcomp"}, {141, "wesp"}, {142, "rohc"}};
    if (buffer == nullptr || size == 0) return;
    if (protocol == 0) {
        snprintf(buffer, size, "*");
        return;
    }
    for (const auto& own : kOwnNames) {
        if (own.number == protocol) return WriteNamed(buffer, size, protocol, own.name);
    }
    struct protoent entry, *found = nullptr;
    char scratch[1024];
    if (getprotobynumber_r(protocol, &entry, scratch, sizeof scratch, &found) != 0) found = nullptr;
    WriteNamed(buffer, size, protocol, found != nullptr ? found->p_name : nullptr);
}

bool str2port(const char* text, uint16_t& port) {
    unsigned value;
    const char* p = ReadNumber(text, 7, 65535, value);
    if (p == nullptr || *p != '\0') return false;
    port = uint16_t(value);
    return true;
}

bool str2port_range(const char* text, uint16_t& from, uint16_t& to) {
    return ReadNumberRange(text, 7, 65535, from, to);
}

void port2str(uint16_t port, char* buffer, size_t size, uint8_t protocol) {
    if (buffer == nullptr || size == 0) return;
    if (port == 0) {
        snprintf(buffer, size, "*");
        return;
    }
    const char* proto = protocol == 6 ? "tcp" : protocol == 17 ? "udp" : nullptr;
    struct servent entry, *found = nullptr;
    char scratch[1024];
    if (getservbyport_r(port, proto, &entry, scratch, sizeof scratch, &found) != 0) found = nullptr;
    WriteNamed(buffer, size, ntohs(port), found != nullptr ? found->s_name : nullptr);
}

bool str2ip_range(const char* text, uint32_t& from, uint32_t& to) {
    uint32_t address;
    const char* p = ReadAddress(text, address);
    if (p == nullptr) return false;
    if (*p == '\0') {
        from = to = address;
        return true;
    }
    if (IsRangeSeparator(p)) {
        from = address;
        uint32_t last;
        if (!ReadWholeAddress(p + 2, last) || address > last) return false;
        to = last;
        return true;
    }
    if (*p != '/') return false;
    ++p;
    uint32_t mask;
    unsigned length;
    const char* end = ReadOctet(p, length);
    if (end != nullptr && *end == '\0') {
        if (length > 32) return false;
        mask = length == 0 ? 0 : 0xFFFFFFFFu << (32 - length);
    } else if (!ReadWholeAddress(p, mask)) {
        return false;
    }
    if ((address & mask) != address || !ContiguousMask(mask)) return false;
    from = address;
    to = address | ~mask;
    return true;
}

bool get_address(int socket, uint32_t& address, uint16_t& port) {
    struct sockaddr_in peer = {};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<struct sockaddr*>(&peer), &length) != 0) return false;
    address = ntohl(peer.sin_addr.s_addr);
    port = ntohs(peer.sin_port);
    return true;
}

}  // namespace IPUtils
