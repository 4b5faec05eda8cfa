// Conversions between IKE traffic selectors and the kernel's ranges.
#include "sadb/sadb_sel.h"

#include <stdlib.h>

namespace LPSADB {

namespace {

// Turns IKE traffic selectors into the kernel's address and key ranges and back, and unpacks a
// single packet into either form. A key holds the protocol in bits 24 to 31; below it sits a TCP
// or UDP port in the low 16 bits, or an ICMP type in bits 16 to 23 with a code in bits 8 to 15.
// Blocks list the remote ranges first and the local ones after them, while the IKE arrays use
// index 0 for local and 1 for remote, so creation and reading back must agree on both orders.
constexpr uint8_t P_ICMP = 1, P_TCP = 6, P_UDP = 17;

bool icmp_query(uint32_t type) {
    switch (type) {
        case 0:
        case 8:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 18: return true;
        default: return false;
    }
}

}  // namespace

kern_sel_block_t sel_block_view(const sel_block_t* block) {
    return kern_sel_block_t{block->remote_count, block->count, block->ranges};
}

// Matches the malloc in create_bundle_selector_t_; delete would not.
void sel_block_free(sel_block_t* block) { free(block); }

void IkeSingleTrSel_to_sel_range_t_(kern_sel_range_t* out, const IkeSingleTrSel& sel) {
    out->addr_from = sel.first;
    out->addr_to = sel.kind == IkeSingleTrSel::RANGE    ? sel.second
                   : sel.kind == IkeSingleTrSel::SUBNET ? (sel.first | ~sel.second)
                                                        : sel.first;
    out->key_from = 0;
    out->key_to = 0xFFFFFFFFu;
    // Protocol 0 means any, so the key range stays fully open.
    if (sel.protocol == 0) return;
    // The cast comes before the shift because a uint8_t promotes to int, where a protocol of 128
    // or more would reach the sign bit.
    const uint32_t top = (uint32_t)sel.protocol << 24;
    out->key_from = top | (out->key_from & 0x00FFFFFFu);
    out->key_to = top | (out->key_to & 0x00FFFFFFu);
    if (sel.protocol == P_TCP || sel.protocol == P_UDP) {
        out->key_from = top | sel.portFrom;
        out->key_to = top | sel.portTo;
    } else if (sel.protocol == P_ICMP) {
        // IKE carries ICMP in the port fields, type in the high byte and code in the low one.
        const uint32_t type_from = sel.portFrom >> 8, type_to = sel.portTo >> 8;
        out->key_from = top | type_from << 16;
        out->key_to = top | type_to << 16;
        if (type_from == type_to && icmp_query(type_from)) {
            // A single query type leaves its low 16 bits open and ignores the code: type 8 gives
            // 0x01080000 to 0x0108FFFF.
            out->key_to |= 0xFFFF;
        } else {
            out->key_from |= (uint32_t)(sel.portFrom & 0xFF) << 8;
            // The lowest byte is opened at the top end: type 3 code 1 (port 0x0301) gives
            // 0x01030100 to 0x010301FF.
            out->key_to |= (uint32_t)(sel.portTo & 0xFF) << 8 | 0xFF;
        }
    }
}

// The count must be one more than the size of further[side], since entry 0 comes from first[side].
void fill_sel_ranges_from_ike_sel_(unsigned side, kern_sel_range_t* out, const IkeTrSel& sel, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        IkeSingleTrSel_to_sel_range_t_(out + i, i == 0 ? sel.first[side] : sel.further[side].at(i - 1));
}

sel_block_t* create_bundle_selector_t_(uint64_t, const IkeTrSel& sel, const TLogIdent&) {
    const uint32_t remote = 1 + sel.further[1].size(), local = 1 + sel.further[0].size();
    const uint32_t count = remote + local;
    auto* block = static_cast<sel_block_t*>(malloc(8 + sizeof(kern_sel_range_t) * count));
    if (block == nullptr) return nullptr;
    block->remote_count = remote;
    block->count = count;
    fill_sel_ranges_from_ike_sel_(1, block->ranges, sel, remote);
    fill_sel_ranges_from_ike_sel_(0, block->ranges + remote, sel, local);
    return block;
}

// Subnets do not come back as such: any span of addresses becomes a RANGE. For protocols other
// than TCP, UDP and ICMP the ports keep their defaults.
IkeSingleTrSel sel_range_to_ike_sel(const kern_sel_range_t& r) {
    IkeSingleTrSel s;
    s.kind = r.addr_from == r.addr_to ? IkeSingleTrSel::SINGLE : IkeSingleTrSel::RANGE;
    s.first = r.addr_from;
    s.second = r.addr_to;
    s.protocol = (uint8_t)(r.key_from >> 24);
    if (s.protocol == P_TCP || s.protocol == P_UDP) {
        s.portFrom = (uint16_t)r.key_from;
        s.portTo = (uint16_t)r.key_to;
    } else if (s.protocol == P_ICMP) {
        s.portFrom = (uint16_t)((r.key_from >> 16 & 0xFF) << 8 | (r.key_from >> 8 & 0xFF));
        s.portTo = (uint16_t)((r.key_to >> 16 & 0xFF) << 8 | (r.key_to >> 8 & 0xFF));
    }
    return s;
}

void sel_block_to_ike_trsel(const kern_sel_block_t& block, IkeTrSel& out) {
    out.further[0].clear();
    out.further[1].clear();
    // A split beyond the count is clamped, which makes every range remote. A side without ranges
    // keeps whatever out.first held before.
    const uint32_t remote = block.split < block.count ? block.split : block.count;
    for (uint32_t i = 0; i < block.count; ++i) {
        const unsigned side = i < remote ? 1 : 0;
        const bool first = i == 0 || i == remote;
        const IkeSingleTrSel s = sel_range_to_ike_sel(block.ranges[i]);
        if (first)
            out.first[side] = s;
        else
            out.further[side].push_back(s);
    }
}

// The packet words are remote address, remote key, local address, local key. Port 80 over TCP
// arrives as key 0x06000050.
void packet_sel_to_simple(const uint32_t packet[4], IkeSimpleTrSel& out) {
    const uint32_t remote_key = packet[1], local_key = packet[3];
    IkeSingleTrSel& local = out.side[0];
    IkeSingleTrSel& remote = out.side[1];
    local = IkeSingleTrSel();
    remote = IkeSingleTrSel();
    local.kind = remote.kind = IkeSingleTrSel::SINGLE;
    local.first = local.second = packet[2];
    remote.first = remote.second = packet[0];
    local.protocol = (uint8_t)(local_key >> 24);
    remote.protocol = (uint8_t)(remote_key >> 24);
    if (local.protocol == P_TCP || local.protocol == P_UDP) {
        local.portFrom = local.portTo = (uint16_t)local_key;
        remote.portFrom = remote.portTo = (uint16_t)remote_key;
    } else if (local.protocol == P_ICMP) {
        const uint32_t type = local_key >> 16 & 0xFF;
        const uint32_t code = type != 0 && type != 8 ? (local_key >> 8 & 0xFF) : 0;
        // Both sides get the type and code of the local key; types 0 and 8 report code 0.
        local.portFrom = local.portTo = remote.portFrom = remote.portTo = (uint16_t)(type << 8 | code);
    }
}

void packet_sel_to_drop_ranges(const uint32_t packet[4], kern_sel_range_t out[2]) {
    out[0] = kern_sel_range_t{packet[0], packet[1], packet[0], packet[1]};
    out[1] = kern_sel_range_t{packet[2], packet[3], packet[2], packet[3]};
    const uint32_t local_key = packet[3];
    const uint32_t type = local_key >> 16 & 0xFF;
    // Echo packets are widened to all low 16 bits, so one drop range covers 0x01080000 to
    // 0x0108FFFF rather than a single key.
    if ((local_key >> 24) == P_ICMP && (type == 0 || type == 8)) {
        for (int i = 0; i < 2; ++i) {
            out[i].key_from &= 0xFFFF0000u;
            out[i].key_to |= 0xFFFF;
        }
    }
}

}  // namespace LPSADB
