// IKE traffic selectors and the kernel's address-and-key ranges.
#pragma once

#include <stdint.h>

#include "ike/ike_types.h"
#include "journal/log_message.h"
#include "kernel/kern_records.h"

namespace LPSADB {

// A selector block on the heap: remote ranges first, then local ones.
struct sel_block_t {
    uint32_t remote_count;
    uint32_t count;
    kern_sel_range_t ranges[1];  // count of them
};
// The kernel record's view of a block (valid while the block lives).
kern_sel_block_t sel_block_view(const sel_block_t* block);
void sel_block_free(sel_block_t* block);

void IkeSingleTrSel_to_sel_range_t_(kern_sel_range_t* out, const IkeSingleTrSel& sel);
// count ranges of one side (0 local, 1 remote): its first selector, then its
// further ones; missing ones come from an all-zero selector.
void fill_sel_ranges_from_ike_sel_(unsigned side, kern_sel_range_t* out, const IkeTrSel& sel, uint32_t count);
// Null when the block cannot be allocated. Free with sel_block_free.
sel_block_t* create_bundle_selector_t_(uint64_t saref, const IkeTrSel& sel, const TLogIdent& ident);

// One range back to a selector (soft expiry), and a block to a selector set.
IkeSingleTrSel sel_range_to_ike_sel(const kern_sel_range_t& range);
void sel_block_to_ike_trsel(const kern_sel_block_t& block, IkeTrSel& out);

// A bundle request's packet selector (remote address, remote key, local
// address, local key) to a simple selector and to the two drop ranges.
void packet_sel_to_simple(const uint32_t packet[4], IkeSimpleTrSel& out);
void packet_sel_to_drop_ranges(const uint32_t packet[4], kern_sel_range_t out[2]);

}  // namespace LPSADB
