// The lease store as the monitor tests drive it: leases made and removed
// under the store's lock, each announced to the monitor as the store's own
// paths announce theirs.
#pragma once

#include <stdint.h>

#include <string>

#include "ikecfg/lp_cfg_ikecfg_server.h"

namespace mt {

// Creates (or replaces) the lease of `lease.idref` and announces it.
void add_lease(const ikecfg_params_info_t& lease);
// Removes the lease of `idref` and announces its removal; false when none.
bool remove_lease(uint64_t idref);
// Removes every lease, announcing each.
void clear_leases();

}  // namespace mt
