// What the network-interfaces manager calls in other parts of the daemon, in
// those parts' own names: the kernel link's interface-table and HA-role
// calls, the filter database's autopass reloads and the IKE socket rebind.
// Their definitions come from those parts; tests link recording fakes.
#pragma once

#include <stdint.h>

#include <vector>

#include "journal/log_catalogue.h"

// One entry of the interface table handed to the kernel; its position is the
// interface number that policy filters carry. Lives only for the call.
struct niid_k_t {
    uint32_t addr_count;
    const uint32_t* addr_list;  // network order; unset when the count is 0
    const char* phys_name;
    uint8_t flags;  // bits 0 and 1 from the interface type
};

// Replaces the kernel's interface table; false when the call failed.
bool niid_update(const niid_k_t* entries, uint32_t count);
bool pktcore_disp_ha_set_active();
bool pktcore_disp_ha_set_passive();

// The filter database's autopass filters for the interfaces' broadcast
// addresses (network order), and for the cluster's multicast group from the
// local addresses (network order) on a port; the group in host order.
bool lp_filtdb_autopass_broadcast_reload(const std::vector<uint32_t>& addresses);
bool lp_filtdb_autopass_multicast_reload(const std::vector<uint32_t>& locals, uint16_t port, uint32_t group,
                                         __log_level& level);

// Rebinds the IKE UDP sockets to the current local addresses (nothing while
// IKE is not running).
void IKE_RebindUDPsockets();
