// The SA events of the module: module sa_app (see kern_events.h).
#include <string.h>

#include <vector>

#include "kernel/kern_calls.h"
#include "kernel/kern_events.h"
#include "kernel/kern_receivers.h"

namespace {

uint64_t ref(const uint8_t* p) { return ki_load_le64(p); }
// Addresses and ports of SA events stay in network order: their bytes as sent.
uint32_t net32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint16_t net16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// A bounded reader over one payload.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    bool take(size_t n, const uint8_t** at) {
        if (static_cast<size_t>(end - p) < n) return false;
        *at = p;
        p += n;
        return true;
    }
    bool u32(uint32_t* v) {
        const uint8_t* at;
        if (!take(4, &at)) return false;
        *v = ki_load_le32(at);
        return true;
    }
    bool spis(uint32_t n, std::vector<_spi_with_proto>* out) {
        const uint8_t* at;
        if (n > static_cast<size_t>(end - p) / 8 || !take(static_cast<size_t>(n) * 8, &at)) return false;
        out->resize(n);
        for (uint32_t i = 0; i < n; i++) (*out)[i] = {ki_load_le32(at + 8 * i), ki_load_le32(at + 8 * i + 4)};
        return true;
    }
    // A selector block in memory order: split, count, ranges.
    bool block(kern_sel_block_t* b, std::vector<kern_sel_range_t>* ranges) {
        const uint8_t* at;
        if (!u32(&b->split) || !u32(&b->count) || b->split > b->count) return false;
        if (b->count > static_cast<size_t>(end - p) / 16 || !take(static_cast<size_t>(b->count) * 16, &at))
            return false;
        ranges->resize(b->count);
        for (uint32_t i = 0; i < b->count; i++) {
            const uint8_t* q = at + 16 * i;
            (*ranges)[i] = {ki_load_le32(q), ki_load_le32(q + 4), ki_load_le32(q + 8), ki_load_le32(q + 12)};
        }
        b->ranges = ranges->data();
        return true;
    }
};

struct Soft {
    uint64_t ref;
    uint32_t v, n;
    std::vector<_spi_with_proto> in, out;
    std::vector<kern_sel_range_t> ranges;
    kern_sel_block_t sel;
};

bool readSoft(const uint8_t* payload, uint32_t length, Soft* s) {
    Reader r{payload, payload + length};
    const uint8_t* at;
    if (!r.take(8, &at)) return false;
    s->ref = ref(at);
    return r.u32(&s->v) && r.u32(&s->n) && r.spis(s->n, &s->in) && r.spis(s->n, &s->out) &&
           r.block(&s->sel, &s->ranges) && r.p == r.end;
}

bool soft(lpsadb_soft_fn receiver, const char* event, const uint8_t* payload, uint32_t length) {
    Soft s;
    if (!readSoft(payload, length, &s)) return false;
    kern_hand_on(receiver, event, s.ref, s.in.data(), s.out.data(), s.n, &s.sel, s.v);
    return true;
}

const KernReceiverOps& receivers() { return kernReceivers(); }

constexpr uint8_t HARD_TRAFFIC = 0x03, HARD_TIME = 0x04, HARD_SEQUENCE = 0x08, HARD_WITH_SOFT = 0x40;

}  // namespace

bool mrv_sa_start_dpd_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    if (n != 8) return false;
    kern_hand_on(receivers().LPSADB_sa_start_dpd, __func__, ref(p));
    return true;
}

bool mrv_sa_stop_dpd_wrapper(app_wrap_channel_t*, const uint8_t*, uint32_t n) {
    if (n != 8) return false;
    kern_hand_on(receivers().LPSADB_sa_stop_dpd, __func__);
    return true;
}

bool mrv_sa_esp_udp_peer_changed_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    if (n != 14) return false;
    kern_hand_on(receivers().LPSADB_sa_esp_udp_peer_changed, __func__, ref(p), net32(p + 8), net16(p + 12));
    return true;
}

bool mrv_ike_sa_ref_updated_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    if (n != 8) return false;
    saref_update_confirmed(ref(p));
    return true;
}

bool mrv_group_soft_trf_expired_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    return soft(receivers().LPSADB_sa_soft_trf_expired, __func__, p, n);
}
bool mrv_group_soft_seq_expired_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    return soft(receivers().LPSADB_sa_soft_seq_number_overflow, __func__, p, n);
}
bool mrv_group_soft_lifetime_expired_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    return soft(receivers().LPSADB_sa_soft_lifetime_expired, __func__, p, n);
}

bool mrv_group_hard_expired_wrapper(app_wrap_channel_t*, const uint8_t* payload, uint32_t length) {
    Reader r{payload, payload + length};
    const uint8_t* at;
    if (!r.take(8, &at)) return false;
    uint64_t rf = ref(at);
    uint32_t v, n_in, n_out;
    std::vector<_spi_with_proto> in, out;
    std::vector<kern_sel_range_t> ranges;
    kern_sel_block_t sel;
    if (!r.u32(&v) || !r.u32(&n_in) || !r.u32(&n_out) || !r.spis(n_in, &in) || !r.spis(n_out, &out) ||
        !r.block(&sel, &ranges) || !r.take(8, &at) || r.p != r.end)
        return false;
    uint32_t peer = net32(at);
    uint16_t port = net16(at + 4);
    uint8_t flags = at[7];  // at[6] is not read
    if (flags & HARD_WITH_SOFT) {
        // The soft step reads as many outbound entries as inbound ones: a
        // shorter outbound list is filled with entries that name no SA.
        if (out.size() < in.size()) out.resize(in.size(), _spi_with_proto{0, 0});
        lpsadb_soft_fn s = (flags & HARD_TIME)       ? receivers().LPSADB_sa_soft_lifetime_expired
                           : (flags & HARD_SEQUENCE) ? receivers().LPSADB_sa_soft_seq_number_overflow
                                                     : receivers().LPSADB_sa_soft_trf_expired;
        kern_hand_on(s, __func__, rf, in.data(), out.data(), n_in, &sel, v);
    }
    // No expiry flag: nothing to hand on.
    if (!(flags & (HARD_TRAFFIC | HARD_TIME | HARD_SEQUENCE))) return true;
    lpsadb_hard_fn h = (flags & HARD_TRAFFIC) ? receivers().LPSADB_sa_hard_trf_expired
                       : (flags & HARD_TIME)  ? receivers().LPSADB_sa_hard_lifetime_expired
                                              : receivers().LPSADB_sa_seq_overflow;
    kern_hand_on(h, __func__, rf, peer, port, in.data(), n_in, out.data(), n_out);
    return true;
}

bool mrv_sa_destroyed_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    if (n != sizeof(_destroyed_sa_info)) return false;
    _destroyed_sa_info copy;
    memcpy(copy.bytes, p, sizeof copy.bytes);
    kern_hand_on(receivers().LPSADB_sa_destroyed_wrapper, __func__, &copy);
    return true;
}

bool mrv_invalid_spi_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    if (n != 17) return false;
    static const uint8_t k_protocols[3] = {51, 50, 108};
    uint8_t proto = p[16] < 3 ? k_protocols[p[16]] : 255;
    kern_hand_on(receivers().LPSADB_IkeNotifyType_INVALID_SPI, __func__, net32(p + 4), net16(p + 12), net32(p + 8),
                 net16(p + 14), proto, ki_load_le32(p));
    return true;
}

bool mrv_del_sa_pkt_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    if (n != 19) return false;
    kern_hand_on(receivers().LPSADB_ha_del_sa_pkt, __func__, ref(p), net32(p + 12), net16(p + 16), p[18],
                 ki_load_le32(p + 8));
    return true;
}

bool mrv_del_sa_expired_wrapper(app_wrap_channel_t*, const uint8_t*, uint32_t n) {
    if (n != 4) return false;
    kern_hand_on(receivers().LPSADB_ha_del_sa_expired, __func__);
    return true;
}

namespace {
#define PROC(fn) \
    { #fn, 0, APP_WRAP_HANDLER(fn) }
const exported_proc_info_t k_sa_app_procs[] = {
    PROC(mrv_sa_start_dpd_wrapper),
    PROC(mrv_sa_stop_dpd_wrapper),
    PROC(mrv_sa_esp_udp_peer_changed_wrapper),
    PROC(mrv_ike_sa_ref_updated_wrapper),
    PROC(mrv_group_soft_trf_expired_wrapper),
    PROC(mrv_group_soft_seq_expired_wrapper),
    PROC(mrv_group_soft_lifetime_expired_wrapper),
    PROC(mrv_group_hard_expired_wrapper),
    PROC(mrv_sa_destroyed_wrapper),
    PROC(mrv_invalid_spi_wrapper),
    PROC(mrv_del_sa_pkt_wrapper),
    PROC(mrv_del_sa_expired_wrapper),
};
}  // namespace

const exported_module_t sa_app_module = {"sa_app", 12, k_sa_app_procs};
