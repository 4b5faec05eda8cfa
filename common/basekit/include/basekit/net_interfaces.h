// The host's network interfaces (loopback left out) with their IPv4 addresses,
// listed over rtnetlink.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NetInterfaceInfo {
    std::string name;                  // system name up to the first ':'
    std::string alias;                 // the administrator's name; empty as collected
    std::string description;           // free text; empty as collected
    std::vector<uint32_t> addresses;   // network byte order in memory
    std::vector<uint32_t> broadcasts;  // network byte order in memory
    uint32_t mtu = 1500;
    uint32_t index = 0;          // kernel index; not carried over the bridge
    uint32_t encapsulation = 0;  // 1 L2 bridge, 2 IP bridge; 0 as collected
};

namespace basekit {
// Appends the host's interfaces; false (vector unchanged) when the listing fails.
bool CollectNetInterfaceInfo(std::vector<NetInterfaceInfo>& out);
}  // namespace basekit

extern "C" {

// A counted array of IPv4 addresses in one heap block.
struct net_addresses {
    uint32_t count;
    uint32_t addr[1];  // count entries
};

// One interface in one heap block, its name stored at the end.
struct lan_interface {
    lan_interface* next;
    net_addresses* addresses;   // null when none
    net_addresses* broadcasts;  // null when none
    uint32_t mtu;
    uint32_t index;
    char* description;  // heap text or null; always null as read from the kernel
    char name[1];       // NUL-terminated
};

struct sys_network_interfaces {
    lan_interface* first;
    void* reserved;  // the caller sets it null; the reader leaves it
};

// 0 with the list filled (in the reverse of the kernel's order), -1 with it empty.
// The socket is bound to the process id: one listing per process at a time.
int get_system_network_interfaces(sys_network_interfaces* list);
void sys_network_interfaces_destroy(sys_network_interfaces* list);

}  // extern "C"
