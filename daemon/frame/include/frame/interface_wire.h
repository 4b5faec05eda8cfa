// The bridge form of one network interface (module 12), as the daemon's
// interface manager and the console's interface controller both write and
// read it: name, logical name (alias), note, addresses, broadcasts, MTU and
// type, each list as a count and its values. The interface index is not
// carried and reads as 0; a payload that ends early throws CommandStreamError.
#pragma once

#include "basekit/net_interfaces.h"
#include "cmdlink/stream.h"

inline CommandStreamOut& operator<<(CommandStreamOut& out, const NetInterfaceInfo& info) {
    return out << info.name << info.alias << info.description << info.addresses << info.broadcasts << info.mtu
               << info.encapsulation;
}

inline CommandStreamIn& operator>>(CommandStreamIn& in, NetInterfaceInfo& info) {
    info.index = 0;
    return in >> info.name >> info.alias >> info.description >> info.addresses >> info.broadcasts >> info.mtu >>
           info.encapsulation;
}
