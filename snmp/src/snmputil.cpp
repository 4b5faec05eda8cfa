// Object identifiers: the dotted text form and the arc array for net-snmp.
#include "snmp/snmputil.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <type_traits>

static_assert(std::is_same<NetsnmpOid::oid_t, oid>::value, "NetsnmpOid::oid_t must be net-snmp's oid");

std::string TIDnotion::text() const {
    std::string out;
    for (size_t i = 0; i < arcs_.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(arcs_[i]);
    }
    return out;
}

void NetsnmpOid::assign(const TIDnotion& id) {
    clean();
    // new[] of no elements still gives a distinct pointer, which net-snmp
    // copies as an empty identifier.
    arcs = new oid_t[id.size()];
    for (size_t i = 0; i < id.size(); ++i) arcs[i] = id[i];
    count = id.size();
}

void NetsnmpOid::clean() {
    delete[] arcs;
    arcs = nullptr;
    count = 0;
}
