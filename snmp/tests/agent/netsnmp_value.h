// What a value looks like once handed to net-snmp: the variable's type and
// bytes, read back the way the agent encodes them.
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstring>
#include <string>

#include "snmp/snmpdata.h"

namespace snmpvalue {

// type -1: the variable was left untouched; -2: the hand-over failed.
struct Value {
    int type = -1;
    std::string bytes;
};

inline Value Render(const TSnmpData& data) {
    netsnmp_variable_list var;
    memset(&var, 0, sizeof var);
    Value out;
    if (!data.toNetsnmpVariable(&var)) {
        out.type = -2;
        return out;
    }
    if (var.val.string == nullptr) return out;
    out.type = var.type;
    out.bytes.assign(reinterpret_cast<const char*>(var.val.string), var.val_len);
    snmp_free_var_internals(&var);
    return out;
}

}  // namespace snmpvalue
