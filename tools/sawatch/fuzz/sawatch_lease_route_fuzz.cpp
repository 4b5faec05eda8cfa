// Arbitrary bytes to the lease and route decoders, and arbitrary etalons to
// the address, unsigned and subnet operations. The first byte picks the
// target. A short record must throw CommandStreamError and leave the record
// as it was; an accepted etalon must hold the invariants of its set.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "cmdlink/stream.h"
#include "sawatch/ikecfg_view.h"
#include "sawatch/monitor_opers_addr.h"
#include "sawatch/rri_view.h"

namespace {

template <class C>
void decode(const std::string& bytes) {
    C record;
    CommandStreamIn in(bytes);
    try {
        C::ClientGet(in, record);
    } catch (const CommandStreamError&) {
        if (record.updates != 0) abort();
        return;
    }
    if (record.updates != 1) abort();
}

void addresses(const std::string& text, uint32_t value) {
    TIPRange range;
    if (!MON::ipaddr_Operations::etalonFromStr(text, range)) return;
    if (range.last < range.first) abort();
    MON::ipaddr_Operations set;
    bool results[4];
    for (size_t i = 0; i < 4; ++i) {
        MON::t_Operation<unsigned int, TIPRange>* op = set.opers[i]->operation();
        results[i] = op->perform(value, range);
        delete op;
    }
    if (results[0] == results[1] || (results[2] && results[3] && range.first == range.last && value != 0)) abort();
    TIPRange subnetRange;
    if (!MON::RRI::ipsubnet_Operations::etalonFromStr(text, subnetRange)) abort();
    TIPSubnet subnet{value & 0xFFFFFF00u, 0xFFFFFF00u};
    MON::RRI::ipsubnet_Operations subnets;
    for (auto* info : subnets.opers) {
        MON::t_Operation<TIPSubnet, TIPRange>* op = info->operation();
        (void)op->perform(subnet, subnetRange);
        delete op;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: decode<MON::IKECFG::container_t>(rest); break;
        case 1: decode<MON::RRI::container_t>(rest); break;
        case 2: {
            uint32_t value = 0;
            for (size_t i = 0; i < 4 && i < rest.size(); ++i) value = value << 8 | static_cast<uint8_t>(rest[i]);
            addresses(rest.size() > 4 ? rest.substr(4) : std::string(), value);
            break;
        }
        default: {
            unsigned int etalon = 0;
            if (MON::RRI::uintopers_Operations::etalonFromStr(rest, etalon) && etalon > 2147483647u) abort();
            break;
        }
    }
    return 0;
}
