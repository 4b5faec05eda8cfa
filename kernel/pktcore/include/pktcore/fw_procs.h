/* The firewall procedures of the modules main and legacy, and what they
 * share: packet access in a run, the source/destination test, pair lists,
 * refusal messages. */
#ifndef PKTCORE_FW_PROCS_H
#define PKTCORE_FW_PROCS_H

#include <stdint.h>

#include "pktcore/fw_opts.h"
#include "pktcore/fwrun.h"
#include "pktcore/pcap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* main */
extern const fw_proc_info_t fw_proc_log_packet, fw_proc_sel_action, fw_proc_range_action, fw_proc_iph_action,
    fw_proc_tcph_action, fw_proc_tos_modify;
/* main: the translating procedures */
extern const fw_proc_info_t fw_proc_basic_nat, fw_proc_basic_natr, fw_proc_basic_napt;
/* legacy: the FTP-aware translating procedures */
extern const fw_proc_info_t fw_proc_nat, fw_proc_napt, fw_proc_nat_redirect;
/* legacy */
extern const fw_proc_info_t fw_proc_generic_ip, fw_proc_ip, fw_proc_generic_udp, fw_proc_udp, fw_proc_generic_tcp,
    fw_proc_tcp, fw_proc_generic_ftp, fw_proc_ftp, fw_proc_icmp, fw_proc_icmp_echo, fw_proc_sip;

/* ---- connection requests ---- */
/* A dynamic argument (zeroed data, reference 1) with its replace-list entry;
 * the data, whose first word the caller sets to its stage, or none (logged). */
void* fw_alloc_cb_arg(fw_run_ctx_t* ctx, uint32_t size, fw_repl_entry_t** out);
void fw_free_repl_entry(fw_repl_entry_t* e);
/* Files the entry for the running procedure's position on a slot (0-15),
 * setting the slot up on first use; the request, for the caller to adjust. */
fw_conn_request_t* _fw_proc_replace_connection(fw_run_ctx_t* ctx, fw_repl_entry_t* e, uint32_t slot, int attach);
/* Slot 0's time to live, else a timed dynamic run filter's remaining seconds, else -1. */
int64_t fw_proc_get_connection_ttl(fw_run_ctx_t* ctx);
void fw_proc_set_connection_ttl(fw_run_ctx_t* ctx, uint32_t seconds);

/* Logs a run message of the level when the run's threshold allows it. */
#define FWP_LOG(ctx, level, ...)                                                                            \
    do {                                                                                                    \
        if ((ctx)->log_threshold <= (uint32_t)(level)) _cb_arg_log_message((level), (ctx), 1, __VA_ARGS__); \
    } while (0)

static inline int fwp_inbound(const fw_run_ctx_t* c) { return (c->pkt->flags & PCAP_F_INBOUND) != 0; }
static inline pcap_data_t** fwp_ref(fw_run_ctx_t* c) { return &pcap_capture_of_head(c->pkt)->buf; }
/* The packet's first n bytes made linear, or none. */
const uint8_t* fwp_ip(fw_run_ctx_t* c, uint32_t n);
uint32_t fwp_size(fw_run_ctx_t* c);
/* The IP header length (bytes), or 0 when the header cannot be read. */
uint32_t fwp_ihl(fw_run_ctx_t* c);
/* Copies len bytes at offset; 0 when the packet is shorter. */
int fwp_copy(fw_run_ctx_t* c, uint32_t offset, void* to, uint32_t len);
/* 1 for a fragment other than the first. */
int fwp_later_fragment(fw_run_ctx_t* c);

/* The selector the guards test: the inner one of an ICMP error when the run
 * has one (filled on first use), else the packet's. */
const _kpair_sel* fwp_test_sel(fw_run_ctx_t* c);
/* The sender's point and the other point of a selector in this run. */
void fwp_points(const fw_run_ctx_t* c, const _kpair_sel* s, sel_point_t* from, sel_point_t* to);
/* Source in src and destination in dst. */
int fwp_pair_match(const fw_run_ctx_t* c, const _kpair_sel* s, const _sel_range* dst, const _sel_range* src);
/* Some pair of the list holds the source in its sources and the destination in its destinations. */
int fwp_list_match(const fw_run_ctx_t* c, const _kpair_sel* s, const uint8_t* list, uint32_t bytes);
int fwp_list_restricts_transport(const uint8_t* list, uint32_t bytes);

/* Sets the address bounds of a destination and a source range (service words untouched). */
void fwp_addr_ranges(_sel_range* dst, _sel_range* src, const uint32_t d[2], const uint32_t s[2]);

/* The refusal message: "bad params (err): \"options\", correct format:" (or
 * with single quotes) and the option lines. */
void fwp_refuse(fw_load_ctx_t* ctx, int single_quotes, const char* err, const char* options, const char* const* lines);

/* A pair list option: counted, allocated behind `head` bytes of a static
 * argument and filled. The argument, or none (refused with *err set). */
fw_cb_arg_t* fwp_alloc_with_list(fw_load_ctx_t* ctx, const char* value, int kind, const char* name, uint32_t head,
                                 uint32_t tail, uint32_t* list_bytes, const char** err, fw_err_t* e);

#ifdef __cplusplus
}
#endif

#endif
