// The filter events of the module (fwrap), its capture losses (pcap_wrap)
// and the tables of the packet-event modules (see kern_events.h).
#include <string.h>

#include <string>
#include <vector>

#include "journal/log_ids.h"
#include "journal/log_queue.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_events.h"
#include "kernel/kern_receivers.h"
#include "log_text.h"

namespace {

constexpr size_t FWPROC_MESSAGE_MAX = 4095;

uint32_t u32(const uint8_t* p) { return ki_load_le32(p); }
const KernReceiverOps& receivers() { return kernReceivers(); }

// NUL-terminated texts one after another; each must begin inside the payload
// and the payload must end with a NUL.
bool texts(const uint8_t* p, uint32_t n, size_t want, std::vector<const char*>* out) {
    if (n < 2 || p[n - 1] != 0) return false;
    size_t at = 0;
    for (size_t i = 0; i < want; i++) {
        if (at >= n) return false;
        out->push_back(reinterpret_cast<const char*>(p + at));
        at += strlen(reinterpret_cast<const char*>(p + at)) + 1;
    }
    return true;
}

}  // namespace

bool sfilt_bundle_request_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    if (n != 24) return false;
    kern_sel_range_t packet = {u32(p + 8), u32(p + 12), u32(p + 16), u32(p + 20)};
    kern_hand_on(receivers().filtwcb_sfilt_bundle_request, __func__, u32(p), u32(p + 4), &packet);
    return true;
}

bool sfilt_destroyed_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    if (n != 8) return false;
    kern_hand_on(receivers().filtwcb_static_filter_destroyed, __func__, u32(p));
    return true;
}

bool efilt_destroyed_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    if (n != 8) return false;
    kern_hand_on(receivers().filtwcb_eth_filter_destroyed, __func__, u32(p), u32(p + 4));
    return true;
}

bool dfilt_bundle_request_wrapper(app_wrap_channel_t*, const uint8_t*, uint32_t n) {
    if (n != 24) return false;
    kern_hand_on(receivers().filtwcb_dfilt_bundle_request, __func__);
    return true;
}

bool dfilt_info_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    kern_dfilter_info_t record;
    const uint8_t* cur = p;
    if (n != DFILTER_INFO_SIZE || !import_dfilter_info(&cur, p + n, &record)) return false;
    const auto created = receivers().filtwcb_dynamic_filter_created;
    // No filter database to take it counts as a refusal.
    if (!created) kern_receiver_missing(__func__);
    if (!created || !created(&record)) {
        // Refused: the module must not keep a filter the daemon does not know.
        // Refused only when the module channel is gone, and the filter with it.
        (void)filtw_delete_dynamic_filter(record.handle[0] | static_cast<uint64_t>(record.handle[1]) << 32);
        return false;
    }
    return true;
}

bool dfilt_expired_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    if (n != 8) return false;
    kern_hand_on(receivers().filtwcb_dynamic_filter_expired, __func__, u32(p), u32(p + 4));
    return true;
}

bool fwproc_load_message_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    std::vector<const char*> t;
    if (!texts(p, n, 3, &t)) return false;
    char text[FWPROC_MESSAGE_MAX + 1];
    kern_continued_text(t[2], text, sizeof text);
    add_log_message(nullptr, LOG_MSG_DRV_FIREWALL_PROCEDURE_RULE, t[1], t[0], text);
    return true;
}

bool fwproc_load_failed_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    std::vector<const char*> t;
    if (!texts(p, n, 3, &t)) return false;
    add_log_message(nullptr, LOG_MSG_DRV_ERROR_WHILE_LOADING_FIREWALL, t[1], t[0], t[2]);
    return true;
}

bool fwproc_not_found_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    std::vector<const char*> t;
    if (!texts(p, n, 2, &t)) return false;
    add_log_message(nullptr, LOG_MSG_DRV_UNKNOWN_FIREWALL_PROCEDURE_RULE, t[1], t[0]);
    return true;
}

bool overflow_packet_wrapper(app_wrap_channel_t*, const uint8_t* p, uint32_t n) {
    if (n != 4) return false;
    add_log_message(nullptr, LOG_MSG_DRV_ATTENTION_PACKETS_WERE_DROPPED, u32(p));
    return true;
}

namespace {
#define PROC(fn) {#fn, 0, APP_WRAP_HANDLER(fn)},
const exported_proc_info_t k_fwrap_procs[] = {
    PROC(sfilt_bundle_request_wrapper) PROC(sfilt_destroyed_wrapper) PROC(efilt_destroyed_wrapper)
        PROC(dfilt_bundle_request_wrapper) PROC(dfilt_info_wrapper) PROC(dfilt_expired_wrapper)
            PROC(fwproc_load_message_wrapper) PROC(fwproc_load_failed_wrapper) PROC(fwproc_not_found_wrapper)};
const exported_proc_info_t k_pcap_wrap_procs[] = {PROC(overflow_packet_wrapper)};
const exported_proc_info_t k_disp_in_log_procs[] = {KERN_DISP_IN_LOG_PROCS(PROC)};
const exported_proc_info_t k_disp_out_log_procs[] = {KERN_DISP_OUT_LOG_PROCS(PROC)};
#define COUNT(a) static_cast<uint32_t>(sizeof(a) / sizeof((a)[0]))
}  // namespace

const exported_module_t fwrap_module = {"fwrap", COUNT(k_fwrap_procs), k_fwrap_procs};
const exported_module_t pcap_wrap_module = {"pcap_wrap", COUNT(k_pcap_wrap_procs), k_pcap_wrap_procs};
const exported_module_t disp_in_log_module = {"disp_in_log", COUNT(k_disp_in_log_procs), k_disp_in_log_procs};
const exported_module_t disp_out_log_module = {"disp_out_log", COUNT(k_disp_out_log_procs), k_disp_out_log_procs};
