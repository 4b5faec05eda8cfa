// The console's client of the daemon's interface table (bridge module 12) on
// the "Common" session.
#pragma once

#include <string>
#include <vector>

#include "basekit/net_interfaces.h"
#include "frame/interface_wire.h"  // the bridge form of NetInterfaceInfo, shared with the daemon

class InterfController {
public:
    enum Command : long { CmdGetInterfaces = 0, CmdSetInterfaces = 1 };

    // The daemon's table; the list is resized to its count and read in place.
    // False without a session or when the command fails (list untouched).
    static bool getInterfaces(std::vector<NetInterfaceInfo>& interfaces);
    // Sends the table back; the daemon takes over each named interface's
    // alias and mode. Needs an administrator login (the bridge's handler).
    static bool setInterfaces(const std::vector<NetInterfaceInfo>& interfaces);
    // Sets the alias of interface `index` (a valid position) unless another
    // interface of the list has it already, byte for byte; null or empty
    // clears it. False, with nothing changed, for a duplicate.
    static bool setInterfaceAlias(std::vector<NetInterfaceInfo>& interfaces, size_t index, const char* alias);
    // Appends the interface's addresses as dotted quads joined by ", "; the
    // text is not cleared first.
    static void getLocalAddresses(const NetInterfaceInfo& info, std::string& out);
};
