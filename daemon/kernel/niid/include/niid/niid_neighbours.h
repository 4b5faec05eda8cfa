// What the network-interfaces manager calls in other parts of the daemon, in
// those parts' own names: the kernel link's interface-table and HA-role
// calls (its own headers), the filter database's autopass reloads and the
// IKE socket rebind. Tests link recording fakes of the last two groups and
// of the kernel calls they use.
#pragma once

#include <stdint.h>

#include <vector>

#include "journal/log_catalogue.h"
#include "kernel/kern_calls.h"    // niid_update, pktcore_disp_ha_set_active/passive
#include "kernel/kern_records.h"  // niid_k_t

// The filter database's autopass filters for the interfaces' broadcast
// addresses (network order), and for the cluster's multicast group from the
// local addresses (network order) on a port; the group in host order.
bool lp_filtdb_autopass_broadcast_reload(const std::vector<uint32_t>& addresses);
bool lp_filtdb_autopass_multicast_reload(const std::vector<uint32_t>& locals, uint16_t port, uint32_t group,
                                         __log_level& level);

// Rebinds the IKE UDP sockets to the current local addresses (nothing while
// IKE is not running).
void IKE_RebindUDPsockets();
