// SA removal: the daemon asks the kernel to kill SAs and removes them from
// the storage only when the kernel reports them destroyed.
#pragma once

#include <stdint.h>

#include "kernel/kern_receivers.h"

namespace LPSADB {

// The destroyed-SA record's fields.
enum : uint32_t { DESTROYED_TYPE = 0, DESTROYED_SA_IDX = 4, DESTROYED_STATS = 24 };

// The kernel call that kills an SA (tests record the kills instead).
extern bool (*kernel_sa_kill)(uint32_t sa_idx);

// Asks the kernel to kill one SA by SA index; the detail text (verbose mode)
// names the caller. A refused kill changes nothing.
void lp_sadb_mrv_sa_kill(uint32_t sa_idx, const char* caller);
// Removes the destroyed SA, then its pair and its bundle when nothing of
// them is left in the kernel. Takes the write lock itself.
void lp_sadb_delete_sa_pair(const _destroyed_sa_info* info);

}  // namespace LPSADB

// The SA database's receivers of the kernel's destroyed SAs and confirmed
// reference updates (KernReceiverOps in kernel/kern_receivers.h).
void LPSADB_sa_destroyed_wrapper(const _destroyed_sa_info* info);
void LPSADB_ike_sa_ref_updated();
