// The SNMP extension's outside input: daemon replies decoded for every value
// type (and handed to net-snmp), and request identifiers, as arcs and as
// dotted text, looked up in the map of the published objects.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <string>

#include "snmp/snmpdata.h"
#include "snmp/snmpmap.h"

namespace {

void decodeReply(const std::string& reply) {
    for (unsigned type = 0; type <= 15; ++type) {
        TSnmpData value;
        const int status = StreamToSnmpData(reply, type, value);
        const bool known = type == 1 || type == 2 || type == 3 || (type >= 6 && type <= 10) || type == 13;
        if (status != 0 && status != 9) abort();
        if (!known && status != 9) abort();
        if (status != 0) {
            if (value.kind() != snmpkind::Empty) abort();  // untouched on failure
            continue;
        }
        if (type == 2 && value.length() > reply.size() + 1) abort();
        if (type == 3 && value.oid()->size() != reply.size() / 4) abort();
        TSnmpData copy(value);
        netsnmp_variable_list var;
        memset(&var, 0, sizeof var);
        if (!copy.toNetsnmpVariable(&var)) abort();
        snmp_free_var_internals(&var);
    }
}

void lookUp(const TMapTbl& map, const TIDnotion& oid) {
    auto it = map.GetStringIter(oid);
    if (it == map.end()) {
        if (!map.rows().empty() && !(oid < map.begin()->first)) abort();
        return;
    }
    // The greatest row not above the identifier.
    if (oid < it->first) abort();
    auto next = std::next(it);
    if (next != map.end() && !(oid < next->first)) abort();
    if (it->second->IsBaseEq(oid) && oid.size() < it->second->size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TMapTbl* map = [] {
        auto* m = new TMapTbl;
        mibtable::AddObjectRows(*m);
        return m;
    }();

    const std::string input(reinterpret_cast<const char*>(data), size);
    decodeReply(input);

    // The request as arcs, the way net-snmp hands a variable's name over.
    TIDnotion arcs;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t arc;
        memcpy(&arc, data + i, 4);
        arcs.push_back(arc);
    }
    lookUp(*map, arcs);
    // Its dotted form reads back to the same arcs.
    TIDnotion reread;
    if (TMapString::ParseIDNotion(arcs.text(), reread) != 0 || reread != arcs) abort();
    // Under the root as well, where the rows are.
    TIDnotion rooted = mibtable::Root();
    for (uint32_t arc : arcs.arcs()) rooted.push_back(arc % 64);
    lookUp(*map, rooted);

    // The request as dotted text.
    TIDnotion parsed;
    (void)TMapString::ParseIDNotion(input, parsed);  // status 9 still leaves the arcs read
    lookUp(*map, parsed);
    return 0;
}
