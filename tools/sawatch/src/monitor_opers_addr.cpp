// The address, unsigned and subnet operation sets (see monitor_opers_addr.h).
#include "sawatch/monitor_opers_addr.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "iputils.h"
#include "sawatch/monitor_localizer.h"

namespace MON {

namespace {
const char* getstr_EN_RU(const char* en, const char* ru) { return LC::getstr_EN_RU(en, ru); }

// The one range parser behind both the address and the subnet operations. It parses into locals
// and copies them only after success, so a refused text leaves the etalon as it was.
bool rangeFromStr(const std::string& text, TIPRange& etalon) {
    // An embedded zero byte would end the parse early and accept a prefix.
    if (text.find('\0') != std::string::npos) return false;
    uint32_t first = 0, last = 0;
    if (!IPUtils::str2ip_range(text.c_str(), first, last)) return false;
    etalon.first = first;
    etalon.last = last;
    return true;
}

// strtol into a signed 32-bit value, saturated as a 32-bit long would be.
long read32(const char* text, char** end, int base) {
    errno = 0;
    long long v = strtoll(text, end, base);
    // Where long has 64 bits the value would otherwise come through whole. The limit makes the
    // result the same on every platform: 4294967295 becomes 2147483647.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<long>(v);
}
}  // namespace

// Registers four operations whose texts follow the language current at construction. The signs are
// what sets a pair apart: a leading "!" turns the range test into its opposite.
ipaddr_Operations::ipaddr_Operations() {
    description = getstr_EN_RU("IP address operations", "операции со значением адреса");
    add(inrange, "inrange", ">>", getstr_EN_RU("in range", "в диапазоне"), "10.1.1.1..10.1.1.255");
    add(not_inrange, "not_inrange", "!>>", getstr_EN_RU("not in range", "не в диапазоне"), "10.1.1.0/24");
    add(equal, "equal", "==", getstr_EN_RU("equal", "равен"), "127.0.0.1");
    add(not_equal, "not_equal", "!=", getstr_EN_RU("not equal", "не равен"), "192.168.0.1");
}

// The etalon is a range for all four operations, equal and not_equal included, so one parser
// serves them all.
bool ipaddr_Operations::etalonFromStr(const std::string& text, TIPRange& etalon) { return rangeFromStr(text, etalon); }

namespace RRI {

uintopers_Operations::uintopers_Operations() {
    description = getstr_EN_RU("unsigned int operations", "операции с беззнаковыми числами");
    add(equal, "equal", "==", getstr_EN_RU("equal", "равен"));
    add(not_equal, "not_equal", "!=", getstr_EN_RU("not equal", "не равен"));
    add(gt, "gt", ">", getstr_EN_RU("greater than", "больше"));
    add(lt, "lt", "<", getstr_EN_RU("less than", "меньше"));
    add(gteq, "gteq", ">=", getstr_EN_RU("greater than or equal to", "больше или равено"));
    add(lteq, "lteq", "<=", getstr_EN_RU("less than or equal to", "меньше или равено"));
}

// Reads decimal first and hexadecimal if that stops short: "20" is twenty, "2a" is 42 and "9z" is
// refused. The etalon is set only on success and is at most 2147483647, since read32 limits the
// value.
bool uintopers_Operations::etalonFromStr(const std::string& text, unsigned int& etalon) {
    if (text.find('\0') != std::string::npos) return false;
    const char* start = text.c_str();
    // The parse has to end exactly here. Anything left over, a trailing space for instance, fails
    // both attempts.
    const char* whole = start + text.size();
    char* end = nullptr;
    long v = read32(start, &end, 10);
    if (end != whole) v = read32(start, &end, 16);
    // A negative value is refused before the cast, which would turn -1 into 4294967295.
    if (end != whole || v < 0) return false;
    etalon = static_cast<unsigned int>(v);
    return true;
}

// Subnets offer only containment and its opposite, with no equality or ordering.
ipsubnet_Operations::ipsubnet_Operations() {
    description = "ip subnet operations";
    add(contain, "contain", "<<", getstr_EN_RU("contain", "содержит"));
    add(not_contain, "not_contain", "!<<", getstr_EN_RU("not contain", "не содержит"));
}

bool ipsubnet_Operations::etalonFromStr(const std::string& text, TIPRange& etalon) {
    return rangeFromStr(text, etalon);
}

}  // namespace RRI
}  // namespace MON
