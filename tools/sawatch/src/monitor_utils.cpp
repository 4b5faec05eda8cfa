#include "sawatch/monitor_utils.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "hexcodec.h"
#include "sawatch/monitor_localizer.h"

namespace MON {

namespace {

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
uint16_t load16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Writes the bytes of n in memory order as hexadecimal digits.
void hexBytes(const void* data, size_t n, char* out) {
    hexcodec::encodeTo(data, n, out);
    out[2 * n] = '\0';
}

// Groups the digits of v by three from the right with blanks.
std::string grouped(uint64_t v) {
    char digits[24];
    int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(v));
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i != 0 && (n - i) % 3 == 0) out.push_back(' ');
        out.push_back(digits[i]);
    }
    return out;
}

// Latin letters only, whatever LC_CTYPE: a single-byte code page's toupper
// would change the bytes of UTF-8 texts.
unsigned char asciiUpper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

// The mask of a range whose from and to differ only in trailing bits, from
// with those bits 0 and to with them 1; false for any other range.
bool rangeMask(uint32_t from, uint32_t to, uint32_t& mask) {
    const uint32_t diff = from ^ to;
    if ((diff & (diff + 1)) != 0) return false;  // not of the form 0..01..1
    if ((from & diff) != 0 || (to & diff) != diff) return false;
    mask = ~diff;
    return true;
}

void appendAddressRange(uint32_t from, uint32_t to, std::string& out) {
    IpToSStr(from, out);
    if (from == to) return;
    uint32_t mask = 0;
    if (rangeMask(from, to, mask)) {
        out += "/";
        IpToSStr(mask, out);
    } else {
        out += "..";
        IpToSStr(to, out);
    }
}

}  // namespace

_sel_range _sel_range::decode(const uint8_t* p) {
    _sel_range r;
    r.fromAddr = load32(p);
    r.fromPort = load16(p + 4);
    r.fromType = p[6];
    r.fromProto = p[7];
    r.toAddr = load32(p + 8);
    r.toPort = load16(p + 12);
    r.toType = p[14];
    r.toProto = p[15];
    return r;
}

IkeSingleTrSel IkeSingleTrSel::decode(const uint8_t* p) {
    IkeSingleTrSel s;
    s.kind = p[0];
    s.protocol = p[1];
    s.first = load32(p + 4);
    s.second = load32(p + 8);
    if (s.protocol == 1) {
        // ICMP: the bytes first type, first code, last type, last code.
        s.portFrom = static_cast<uint16_t>(p[12] << 8 | p[13]);
        s.portTo = static_cast<uint16_t>(p[14] << 8 | p[15]);
    } else {
        s.portFrom = load16(p + 12);
        s.portTo = load16(p + 14);
    }
    return s;
}

const char* fmt_t::put(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf_, kSize, format, ap);
    va_end(ap);
    return buf_;
}

const char* fmt_t::GetIntStr_(unsigned v) { return put("%u", v); }

const char* fmt_t::GetInt64Str_(uint64_t v) { return put("%s", grouped(v).c_str()); }

const char* fmt_t::GetTimeStr_(time_t t) {
    struct tm local;
    if (localtime_r(&t, &local) == nullptr || strftime(buf_, kSize, "%Y.%m.%d %H:%M:%S", &local) == 0)
        return put("Bad time");
    return buf_;
}

const char* fmt_t::format_time_string(time_t t) {
    if (t == 0) return put("%s", "");
    struct tm local;
    if (localtime_r(&t, &local) == nullptr || strftime(buf_, 128, "%Y.%m.%d %H:%M:%S", &local) == 0)
        return put("bad time");
    return buf_;
}

const char* fmt_t::WorkTimeToStr(long s) {
    const long m = s / 60, h = m / 60, d = h / 24;
    auto u = [](long v) { return static_cast<unsigned>(v); };
    if (d != 0) return put("%u days %u hours %u minutes %u seconds", u(d), u(h - 24 * d), u(m - 60 * h), u(s - 60 * m));
    if (h != 0) return put("%u hours %u minutes %u seconds", u(h), u(m - 60 * h), u(s - 60 * m));
    if (m != 0) return put("%u minutes %u seconds", u(m), u(s - 60 * m));
    return put("%u seconds", u(s));
}

const char* fmt_t::GetIpStr_(uint32_t address, size_t offset) {
    if (offset > kSize - 16) offset = kSize - 16;  // room for the longest address
    return IpToStr(address, buf_ + offset);
}

const char* fmt_t::GetProtocolName_(uint8_t protocol) {
    if (protocol == 0) return put("%s", LC::getstr_EN_RU("Any", "Любой"));
    return put("%u", protocol);
}

const char* fmt_t::GetPortName_(uint16_t port) {
    if (port == 0) return put("%s", LC::getstr_EN_RU("Any", "Любой"));
    return put("%u", port);
}

const char* fmt_t::GetCookieStr_(uint64_t cookie) {
    hexBytes(&cookie, sizeof cookie, buf_);
    return buf_;
}

const char* fmt_t::GetCookieStr_(uint64_t initiator, uint64_t responder) {
    hexBytes(&initiator, sizeof initiator, buf_);
    buf_[16] = '.';
    hexBytes(&responder, sizeof responder, buf_ + 17);
    return buf_;
}

const char* fmt_t::GetSpiStr_(uint32_t spi, unsigned size) {
    hexBytes(&spi, size == 2 ? 2 : 4, buf_);
    return buf_;
}

const char* fmt_t::GetPercentageStr_(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return put("%s", "");
    return put("%.2f", static_cast<double>(static_cast<float>(a) / static_cast<float>(b)));
}

const char* fmt_t::GetRatioIntStr_(unsigned a, unsigned b) { return put("%u / %u", a, b); }
const char* fmt_t::GetRatio4IntStr_(unsigned a, unsigned b, unsigned c, unsigned d) {
    return put("%u (%u) / %u (%u)", a, b, c, d);
}
const char* fmt_t::GetTrioIntStr_(unsigned a, unsigned b, unsigned c) { return put("%u / %u / %u", a, b, c); }
const char* fmt_t::GetRatioInt64Str_(uint64_t a, uint64_t b) {
    return put("%llu / %llu", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
}
const char* fmt_t::GetSumInt64Str_(uint64_t a, uint64_t b) {
    return put("%llu (%llu / %llu)", static_cast<unsigned long long>(a + b), static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
}
const char* fmt_t::GetMsgInt64Str_(uint64_t a, uint64_t b) {
    return put("%llu (%llu)", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
}
const char* fmt_t::GetRatioMsgInt64Str_(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    return put("%llu (%llu) / %llu (%llu)", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
               static_cast<unsigned long long>(c), static_cast<unsigned long long>(d));
}
const char* fmt_t::GetPacketsBytesStr_(uint64_t packets, uint64_t bytes) {
    return put("%s (%s)", grouped(packets).c_str(), grouped(bytes).c_str());
}
const char* fmt_t::GetFloatStr_(float x) { return put("%.2f", static_cast<double>(x)); }

const char* fmt_t::Ike1StatisticsToString_(const IkeInfo& info) {
    return put("IKEv1:  init: %u, resp: %u, halfopen: %u", info.w[IkeInfo::SAS + 2], info.w[IkeInfo::SAS + 3],
               info.w[IkeInfo::HALF_OPEN + 1]);
}
const char* fmt_t::Ike2StatisticsToString_(const IkeInfo& info) {
    return put("IKEv2:  init: %u, resp: %u, halfopen: %u", info.w[IkeInfo::SAS + 4], info.w[IkeInfo::SAS + 5],
               info.w[IkeInfo::HALF_OPEN + 2]);
}
const char* fmt_t::IPsecStatisticsToString_(const IPsecStatistics_t& s) {
    return put("ESP %u    AH %u    IPCOMP %u", s.esp, s.ah, s.ipcomp);
}

char* IntToStr(unsigned v, char* buffer) {
    sprintf(buffer, "%u", v);
    return buffer;
}

char* IpToStr(uint32_t a, char* buffer) {
    sprintf(buffer, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return buffer;
}

void IpToSStr(uint32_t address, std::string& out) {
    char text[16];
    out += IpToStr(address, text);
}

void GetLifeTimeStr(time_t start, time_t end, std::string& out) {
    if (end == 0) {
        out = LC::getstr_EN_RU("Unlimited", "Неограниченно");
        return;
    }
    const time_t total = end - start;
    time_t remaining = total;
    const time_t now = time(nullptr);
    if (total > 0 && start < now) remaining = now < end ? end - now : 0;
    char text[32];
    snprintf(text, sizeof text, "%u (%u)", static_cast<unsigned>(remaining), static_cast<unsigned>(total));
    out = text;
}

uint64_t str_to_id_uint64_t(const char* text) {
    if (text == nullptr) return 0;
    uint8_t bytes[8];
    for (int i = 0; i < 16; ++i) {
        const int v = hexcodec::digitValue(text[i]);  // the NUL of a shorter text stops here
        if (v < 0) return 0;
        if (i % 2 == 0)
            bytes[i / 2] = static_cast<uint8_t>(v << 4);
        else
            bytes[i / 2] |= static_cast<uint8_t>(v);
    }
    uint64_t id;
    memcpy(&id, bytes, sizeof id);
    return id;
}

uint16_t utf8_ru_toupper_(const unsigned char* p) {
    const unsigned w = p[0] * 256u + p[1];
    if (w >= 0xD090 && w <= 0xD0AF) return static_cast<uint16_t>(w);         // А..Я
    if (w >= 0xD0B0 && w <= 0xD0BF) return static_cast<uint16_t>(w - 0x20);  // а..п
    if (w >= 0xD180 && w <= 0xD18F) return static_cast<uint16_t>(w - 0xE0);  // р..я
    if (w == 0xD081 || w == 0xD191) return 0xD095;                           // Ё, ё as Е
    return 0;
}

bool c_str_compare_ignorecase(const char* text, const char* prefix) {
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(prefix);
    for (;;) {
        if (*p == 0) return true;
        if (*t == 0) return false;
        // A lead byte of a Russian letter is followed by a second byte (not
        // the NUL), so both bytes are there to read.
        const uint16_t up = t[1] != 0 ? utf8_ru_toupper_(t) : 0;
        if (up != 0) {
            if (p[1] == 0 || utf8_ru_toupper_(p) != up) return false;
            t += 2;
            p += 2;
            continue;
        }
        if (asciiUpper(*t) != asciiUpper(*p)) return false;
        ++t;
        ++p;
    }
}

bool std_string_contain_ignorecase(const std::string& value, const std::string& part) {
    if (value.empty()) return part.empty();
    if (part.size() > value.size()) return false;
    for (size_t i = 0; i + part.size() <= value.size() && value[i] != '\0'; ++i)
        if (c_str_compare_ignorecase(value.c_str() + i, part.c_str())) return true;
    return false;
}

// The protocol and port texts of one range.
static void sel_range_append_to_ports_protocol_str_(fmt_t&, const _sel_range& r, std::string& ports,
                                                    std::string& protocol) {
    if (r.fromProto == 0 && r.toProto == 255) return;  // any protocol
    char text[64];
    snprintf(text, sizeof text, "%s%u", LC::getstr_EN_RU("Protocol: ", "Протокол: "), r.fromProto);
    protocol += text;
    if (r.fromProto != r.toProto) {
        snprintf(text, sizeof text, "..%u", r.toProto);
        protocol += text;
        return;
    }
    enum { kIcmp = 1, kTcp = 6, kUdp = 17 };
    if (r.fromProto == kTcp || r.fromProto == kUdp) {
        if (r.fromPort == 0 && r.toPort == 65535) return;
        snprintf(text, sizeof text, "%s%u", LC::getstr_EN_RU("Port: ", "Порт: "), r.fromPort);
        ports += text;
        if (r.fromPort != r.toPort) {
            snprintf(text, sizeof text, "..%u", r.toPort);
            ports += text;
        }
    } else if (r.fromProto == kIcmp) {
        if (r.fromType == 0 && r.toType == 255) return;
        snprintf(text, sizeof text, "%s%u", LC::getstr_EN_RU("Type: ", "Тип: "), r.fromType);
        ports += text;
        if (r.fromType == r.toType) {
            if (r.fromCode() == 0 && r.toCode() == 255) return;
            snprintf(text, sizeof text, "%s%u", LC::getstr_EN_RU(", Code: ", ", Код: "), r.fromCode());
            ports += text;
            if (r.fromCode() != r.toCode()) {
                snprintf(text, sizeof text, "..%u", r.toCode());
                ports += text;
            }
        } else {
            snprintf(text, sizeof text, "..%u", r.toType);
            ports += text;
        }
    }
}

int ParseFilterSelector(const _sel_range* ranges, size_t count, std::string& out) {
    if (count == 0) return 0;
    fmt_t fmt;
    int pieces = 0;
    bool firstGroup = true;
    size_t i = 0;
    while (i < count) {
        std::string addresses, protocol, ports;
        sel_range_append_to_ports_protocol_str_(fmt, ranges[i], ports, protocol);
        unsigned n = 0;
        for (;;) {
            const _sel_range& r = ranges[i];
            if (!(r.fromAddr == 0 && r.toAddr == 0xFFFFFFFFu)) {
                if (n == 0)
                    addresses += "IP: ";
                else {
                    addresses += ", ";
                    if (n % 10 == 0) addresses += "\n    ";
                }
                appendAddressRange(r.fromAddr, r.toAddr, addresses);
                ++n;
            }
            ++i;
            if (i == count) break;
            std::string nextProtocol, nextPorts;
            sel_range_append_to_ports_protocol_str_(fmt, ranges[i], nextPorts, nextProtocol);
            if (nextProtocol != protocol || nextPorts != ports) break;
        }
        if (!firstGroup) out += "\n";
        firstGroup = false;
        if (!addresses.empty()) {
            out += addresses;
            ++pieces;
        }
        if (!protocol.empty()) {
            if (!addresses.empty()) out += "\n";
            out += protocol;
            ++pieces;
        }
        if (!ports.empty()) {
            out += " ";
            out += ports;
            ++pieces;
        }
    }
    return pieces;
}

void AppendFlagsAndTTLString(std::string& text, uint32_t flags, uint32_t ttl) {
    const size_t start = text.size();
    flags &= 0xFFFF;
    const bool dynamic = (flags & FF_DYNAMIC) != 0;
    const bool fw = !dynamic && (flags & FF_FW) != 0;
    if (dynamic) {
        text += LC::getstr_EN_RU("dynamic, ", "динамический, ");
        if (flags & FF_IMMORTAL) {
            text += "IMMORTAL, ";
            ttl = 0;  // an immortal filter's TTL means nothing
        }
        if (flags & FF_LEACH) text += "LEACH, ";
    } else if (fw) {
        text += "fw, ";
    }
    if (ttl != 0) text += "ttl=" + std::to_string(ttl) + ", ";
    if (flags & FF_ONE_BREQ) text += "ONE_BREQ, ";
    if (dynamic) {
        if (flags & FF_FW) text += "DYNI, ";
        if (flags & FF_REFUSE_TCP) text += "DYNW, ";
    }
    if (dynamic || fw) {
        static const struct {
            uint32_t bit;
            const char* name;
        } kFirewallFlags[] = {
            {FWF_REASM, "FWF_REASM, "},     {FWF_RESIZE, "FWF_RESIZE, "}, {FWF_ALLFRAG, "FWF_ALLFRAG, "},
            {FWF_FULLSEL, "FWF_FULLSEL, "}, {FWF_TRANSP, "FWF_TRANSP, "}, {FWF_ICMPINN, "FWF_ICMPINN, "},
            {FWF_NAT, "FWF_NAT, "},         {FF_NS, "FF_NS, "},
        };
        for (const auto& f : kFirewallFlags)
            if (flags & f.bit) text += f.name;
    }
    if (!dynamic && (flags & FF_REFUSE_TCP)) text += "refuse_tcp, ";
    if (text.size() > start) text.resize(text.size() - 2);
}

void print_IkeSingleTrSel(const IkeSingleTrSel& s, std::string& text) {
    char part[48];
    switch (s.kind) {
        case IkeSingleTrSel::SINGLE: IpToSStr(s.first, text); break;
        case IkeSingleTrSel::RANGE:
            IpToSStr(s.first, text);
            text += "..";
            IpToSStr(s.second, text);
            break;
        case IkeSingleTrSel::SUBNET:
            IpToSStr(s.first, text);
            text += "/";
            IpToSStr(s.second, text);
            break;
        default: return;
    }
    enum { kIcmp = 1, kTcp = 6, kUdp = 17, kSctp = 132 };
    switch (s.protocol) {
        case 0: return;
        case kIcmp:
            text += ":icmp";
            if (s.portFrom == 0 && s.portTo == 0xFFFF) return;
            if (s.portFrom == s.portTo)
                snprintf(part, sizeof part, ":%u.%u", s.portFrom >> 8, s.portFrom & 255u);
            else
                snprintf(part, sizeof part, ":%u.%u-%u.%u", s.portFrom >> 8, s.portFrom & 255u, s.portTo >> 8,
                         s.portTo & 255u);
            text += part;
            return;
        case kTcp:
        case kUdp:
        case kSctp:
            text += s.protocol == kTcp ? ":tcp" : s.protocol == kUdp ? ":udp" : ":sctp";
            if (s.portFrom == 0 && s.portTo == 0xFFFF) return;
            if (s.portFrom == s.portTo)
                snprintf(part, sizeof part, ":%u", s.portFrom);
            else
                snprintf(part, sizeof part, ":%u-%u", s.portFrom, s.portTo);
            text += part;
            return;
        default: snprintf(part, sizeof part, ":%u", s.protocol); text += part;
    }
}

void print_list_IkeSingleTrSel(const IkeSingleTrSel* sels, size_t count, std::string& text) {
    text.clear();
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) text += ", ";
        print_IkeSingleTrSel(sels[i], text);
    }
}

}  // namespace MON
