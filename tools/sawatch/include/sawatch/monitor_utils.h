// The monitor's text formatting: numbers, addresses, times, cookies and SPIs
// through one scratch buffer (fmt_t), filter selectors and flags, IKE
// traffic selectors, SA lifetimes, and comparisons that fold the case of
// Latin and Russian letters. Nothing here talks to the daemon.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

namespace MON {

// The sixteen hexadecimal digits, upper case.
extern const char hexDig[17];

// One 16-byte selector range of a filter as the daemon sends it (host byte
// order): first address, port (ICMP: code in byte 5), ICMP type (byte 6),
// protocol (byte 7), then the same for the last point.
struct _sel_range {
    static constexpr size_t kWireSize = 16;
    uint32_t fromAddr = 0;
    uint16_t fromPort = 0;
    uint8_t fromType = 0;
    uint8_t fromProto = 0;
    uint32_t toAddr = 0;
    uint16_t toPort = 0;
    uint8_t toType = 0;
    uint8_t toProto = 0;

    uint8_t fromCode() const { return static_cast<uint8_t>(fromPort >> 8); }
    uint8_t toCode() const { return static_cast<uint8_t>(toPort >> 8); }
    // Reads kWireSize bytes at p.
    static _sel_range decode(const uint8_t* p);
};

// The constant flags of a filter that have a name in text (low two bytes).
enum FilterConstFlags : uint32_t {
    FF_DYNAMIC = 0x0001,
    FF_FW = 0x0002,          // DYNI on a dynamic filter
    FF_REFUSE_TCP = 0x0004,  // DYNW on a dynamic filter
    FF_IMMORTAL = 0x0008,
    FF_LEACH = 0x0010,
    FF_ONE_BREQ = 0x0020,
    FWF_REASM = 0x0040,
    FWF_RESIZE = 0x0080,
    FWF_ALLFRAG = 0x0100,
    FWF_FULLSEL = 0x0200,
    FWF_TRANSP = 0x0400,
    FWF_ICMPINN = 0x0800,
    FWF_NAT = 0x1000,
    FF_NS = 0x8000,
};

// One IKE traffic selector as the daemon sends it (16 bytes, host order):
// kind, protocol, 2 bytes reserved, first, second, first port, last port.
// ICMP ports hold the type in the high byte and the code in the low one (on
// the wire the bytes first type, first code, last type, last code).
struct IkeSingleTrSel {
    static constexpr size_t kWireSize = 16;
    enum Kind : uint8_t { NONE = 0, SINGLE = 1, RANGE = 2, SUBNET = 3 };
    uint8_t kind = NONE;
    uint8_t protocol = 0;
    uint32_t first = 0;   // address, range start or network
    uint32_t second = 0;  // range end or mask
    uint16_t portFrom = 0;
    uint16_t portTo = 0;
    static IkeSingleTrSel decode(const uint8_t* p);
};

// The IKE engine's counter block (109 words) and the words the monitor reads.
struct IkeInfo {
    enum : unsigned { kWords = 109, SAS = 0, HALF_OPEN = 28 };  // SAS + version*2 + role; HALF_OPEN + version
    uint32_t w[kWords] = {};
};

// The head of the IPsec SA counter block: ESP, AH and IPComp SAs.
struct IPsecStatistics_t {
    uint32_t esp = 0;
    uint32_t ah = 0;
    uint32_t ipcomp = 0;
};

// Each member writes into the buffer and returns it: the next call
// overwrites the text, so callers copy it before they format again.
class fmt_t {
public:
    static constexpr size_t kSize = 1024;

    const char* GetIntStr_(unsigned v);
    // Digits grouped by three with blanks ("18 446 744 073 709 551 615").
    const char* GetInt64Str_(uint64_t v);
    // Local time "%Y.%m.%d %H:%M:%S"; "Bad time" when it cannot be converted.
    const char* GetTimeStr_(time_t t);
    // As GetTimeStr_, but "" for 0 and "bad time".
    const char* format_time_string(time_t t);
    // "d days h hours m minutes s seconds", leading zero units left out.
    const char* WorkTimeToStr(long seconds);
    // The dotted address written at buffer position offset.
    const char* GetIpStr_(uint32_t address, size_t offset = 0);
    const char* GetProtocolName_(uint8_t protocol);
    const char* GetPortName_(uint16_t port);
    // The cookie's bytes in memory order as 16 digits; two cookies joined by ".".
    const char* GetCookieStr_(uint64_t cookie);
    const char* GetCookieStr_(uint64_t initiator, uint64_t responder);
    // Size 2: an IPComp CPI (its first 2 bytes); else the 4 bytes, as digits in memory order.
    const char* GetSpiStr_(uint32_t spi, unsigned size);
    // "%.2f" of a / b; "" when either is 0.
    const char* GetPercentageStr_(uint64_t a, uint64_t b);
    const char* GetRatioIntStr_(unsigned a, unsigned b);
    const char* GetRatio4IntStr_(unsigned a, unsigned b, unsigned c, unsigned d);
    const char* GetTrioIntStr_(unsigned a, unsigned b, unsigned c);
    const char* GetRatioInt64Str_(uint64_t a, uint64_t b);
    const char* GetSumInt64Str_(uint64_t a, uint64_t b);
    const char* GetMsgInt64Str_(uint64_t a, uint64_t b);
    const char* GetRatioMsgInt64Str_(uint64_t a, uint64_t b, uint64_t c, uint64_t d);
    // "1 234 (5 678 901)".
    const char* GetPacketsBytesStr_(uint64_t packets, uint64_t bytes);
    const char* GetFloatStr_(float x);
    const char* Ike1StatisticsToString_(const IkeInfo& info);
    const char* Ike2StatisticsToString_(const IkeInfo& info);
    const char* IPsecStatisticsToString_(const IPsecStatistics_t& stats);

    const char* text() const { return buf_; }

private:
    const char* put(const char* format, ...) __attribute__((format(printf, 2, 3)));

    char buf_[kSize] = {};
};

// "%u".
char* IntToStr(unsigned v, char* buffer);
// "%u.%u.%u.%u", most significant byte first (buffer of 16 bytes at least).
char* IpToStr(uint32_t address, char* buffer);
void IpToSStr(uint32_t address, std::string& out);
// "Unlimited" for end 0, else "remaining (total)" in seconds.
void GetLifeTimeStr(time_t start, time_t end, std::string& out);
// 16 hexadecimal digits as the 8 bytes of a cookie in memory order; 0 when
// any of the first 16 characters is no digit (a shorter text included).
uint64_t str_to_id_uint64_t(const char* text);

// The upper-case form of the two-byte UTF-8 Russian letter at p (Ё as Е);
// 0 when the bytes are no Russian letter.
uint16_t utf8_ru_toupper_(const unsigned char* p);
// True when text begins with prefix, case folded for Russian letters and,
// whatever the locale, ASCII letters.
bool c_str_compare_ignorecase(const char* text, const char* prefix);
// True when value contains part, case folded as above.
bool std_string_contain_ignorecase(const std::string& value, const std::string& part);

// Renders one side's selector ranges into out, grouped by equal protocol and
// port texts; returns the number of text pieces written (out unchanged for 0 ranges).
int ParseFilterSelector(const _sel_range* ranges, size_t count, std::string& out);
// Appends the names of the set flags (and the TTL) joined by ", ".
void AppendFlagsAndTTLString(std::string& text, uint32_t flags, uint32_t ttl);
// Appends one selector ("10.0.0.1..10.0.0.9:tcp:80").
void print_IkeSingleTrSel(const IkeSingleTrSel& sel, std::string& text);
// Replaces text with every selector, joined by ", ".
void print_list_IkeSingleTrSel(const IkeSingleTrSel* sels, size_t count, std::string& text);

}  // namespace MON
