// The operation sets of address, unsigned and subnet fields: IPv4 address
// rules (an etalon is one address, a range or a subnet, kept as an inclusive
// range), unsigned 32-bit comparisons and "subnet contains the range".
#pragma once

#include <cstdint>
#include <string>

#include "sawatch/monitor_rules.h"

// An inclusive address range; host order, first octet most significant.
struct TIPRange {
    uint32_t first = 0;
    uint32_t last = 0;
};

// An address with its mask, same order.
struct TIPSubnet {
    uint32_t address = 0;
    uint32_t mask = 0;
};

namespace MON {

class ipaddr_Operations : public t_Operations<unsigned int, TIPRange> {
public:
    ipaddr_Operations();
    // "a.b.c.d", "a.b.c.d..e.f.g.h" (not reversed), "a.b.c.d/len" or
    // "a.b.c.d/m.m.m.m" (contiguous mask, no host bits); nothing else.
    static bool etalonFromStr(const std::string& text, TIPRange& etalon);

    MON_OPERATION(inrange, unsigned int, TIPRange, etalon.first <= value && value <= etalon.last);
    MON_OPERATION(not_inrange, unsigned int, TIPRange, value<etalon.first || value> etalon.last);
    // A range of more than one address is never equal to anything; a record
    // without an address (0) equals every single address.
    MON_OPERATION(equal, unsigned int, TIPRange, etalon.first == etalon.last && (value == 0 || value == etalon.first));
    MON_OPERATION(not_equal, unsigned int, TIPRange, etalon.first != etalon.last || value != etalon.first);
};

namespace RRI {

class uintopers_Operations : public t_Operations<unsigned int, unsigned int> {
public:
    uintopers_Operations();
    // A decimal number, else the whole text as hexadecimal ("0x" allowed);
    // refused when negative or followed by anything; beyond 2147483647 it is
    // 2147483647.
    static bool etalonFromStr(const std::string& text, unsigned int& etalon);

    MON_OPERATION(equal, unsigned int, unsigned int, value == etalon);
    MON_OPERATION(not_equal, unsigned int, unsigned int, value != etalon);
    MON_OPERATION(gt, unsigned int, unsigned int, value > etalon);
    MON_OPERATION(lt, unsigned int, unsigned int, value < etalon);
    MON_OPERATION(gteq, unsigned int, unsigned int, value >= etalon);
    MON_OPERATION(lteq, unsigned int, unsigned int, value <= etalon);
};

class ipsubnet_Operations : public t_Operations<TIPSubnet, TIPRange> {
public:
    ipsubnet_Operations();
    // The forms of the address etalons.
    static bool etalonFromStr(const std::string& text, TIPRange& etalon);

    // Both ends of the range lie in the subnet.
    static bool contains(const TIPSubnet& subnet, const TIPRange& range) {
        return (range.first & subnet.mask) == subnet.address && (range.last & subnet.mask) == subnet.address;
    }
    MON_OPERATION(contain, TIPSubnet, TIPRange, contains(value, etalon));
    MON_OPERATION(not_contain, TIPSubnet, TIPRange, !contains(value, etalon));
};

}  // namespace RRI
}  // namespace MON
