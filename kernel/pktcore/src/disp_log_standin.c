/* The packet-event log as the filter database reaches it: each event is
 * offered to an observer (tests) and goes on to the daemon. */
#include "pktcore/disp_filt.h"
#include "pktcore/disp_log.h"
#include "pktcore/disp_stat.h"
#include "pktcore/filt.h"

static disp_log_observer_fn g_observer;

void disp_log_set_observer(disp_log_observer_fn fn) { __atomic_store_n(&g_observer, fn, __ATOMIC_SEQ_CST); }

static void observe(const char* event, struct filt* f, uint32_t reason) {
    disp_log_observer_fn fn = __atomic_load_n(&g_observer, __ATOMIC_SEQ_CST);
    if (fn) fn(event, f, reason);
}

void disp_log_notify(const char* event, struct filt* f, uint32_t reason) { observe(event, f, reason); }

void disp_out_log_filt_action_disabled_disp(struct filt* f, pcap_head_t* pkt, uint32_t reason) {
    disp_log_filt_action_event(0, f, pkt, NULL, (uint8_t)reason, 0, NULL, 2);
    observe("disp_out_log_filt_action", f, reason);
}

void disp_in_log_fw_del_dynfilter(struct filt* f, const uint64_t counters[8]) {
    const uint64_t four[4] = {counters[FILT_PKT_IN], counters[FILT_BYTES_IN], counters[FILT_PKT_OUT],
                              counters[FILT_BYTES_OUT]};
    disp_log_del_dynfilter_event(1, (int64_t)((uint64_t)f->handle[1] << 32 | f->handle[0]), four);
    observe("disp_in_log_fw_del_dynfilter", f, 0);
}

void disp_log_fw_msg(int level, struct filt* f, pcap_head_t* pkt, const void* in_sa, const char* stage,
                     const char* text, unsigned alloc_context) {
    int inbound = (pkt->flags & PCAP_F_INBOUND) != 0;
    const uint8_t* identity = inbound && in_sa ? ((const in_out_context_t*)in_sa)->identity : NULL;
    disp_log_fw_msg_event(inbound, level, f, pkt, identity, stage, text, alloc_context);
    observe(level >= 3 ? "fw_err_msg" : level == 2 ? "fw_warn_msg" : "fw_info_msg", f, (uint32_t)level);
}
