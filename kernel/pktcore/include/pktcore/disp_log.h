/* The packet-event log: one plain message to the daemon's disp_in_log or
 * disp_out_log module per packet buffer an event is about. The builders post
 * unconditionally; whether an event is wanted at all (the global, filter or
 * SA log level) is the caller's test. Nothing is counted or logged when a
 * message cannot be allocated: that buffer's message is skipped. */
#ifndef PKTCORE_DISP_LOG_H
#define PKTCORE_DISP_LOG_H

#include <stdint.h>

#include "pktcore/filt_sel.h"
#include "pktcore/pcap.h"
#include "pktcore/sadb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Procedure positions in disp_in_log. */
enum {
    DLI_BAD_HEADER = 0,
    DLI_BAD_PKT,
    DLI_WRONG_FRAGMENT_PATH,
    DLI_REASM_INVALID,
    DLI_REASM_DUPFRAG,
    DLI_REASM_NOMEM,
    DLI_NO_FLT,
    DLI_ALIEN_IPSEC,
    DLI_CANT_GET_SPI,
    DLI_TOO_MANY_CONTEXTS,
    DLI_TCP_SYN,
    DLI_WRONG_IPSEC,
    DLI_FILT_ACTION,
    DLI_FILT_APPLY,
    DLI_SA_NOT_FOUND,
    DLI_IPSEC_AUTH_FAILURE,
    DLI_IPSEC_REPLAY_FAILURE,
    DLI_IPSEC_FAILURE,
    DLI_NO_TUNNEL_HEADER,
    DLI_UNEXPECTED_TUNNEL,
    DLI_MIDDLE_TUNNEL,
    DLI_INV_TUNNEL_INNER,
    DLI_TUNNEL_POLICY,
    DLI_INV_TUNNEL_OUTER,
    DLI_REASM_EXPIRED_DROP,
    DLI_BAD_ESP_UDP,
    DLI_ESP_UDP_FAILED,
    DLI_FAKE_IN_SA,
    DLI_OPTIONAL_TUNNEL,
    DLI_NOT_LEADER,
    DLI_EXPIRED_IN_SA,
    DLI_TRAFFIC_EXCEEDED,
    DLI_SOFT_TRAFFIC,
    DLI_FW_ACTION,
    DLI_FW_APPLY,
    DLI_FW_ERR_MSG,
    DLI_FW_WARN_MSG,
    DLI_FW_INFO_MSG,
    DLI_FW_NEW_SYMM_DYNFILTER,
    DLI_FW_NEW_ASYMM_DYNFILTER,
    DLI_FW_DFILT_CREATE_FAIL,
    DLI_FW_DEL_DYNFILTER,
    DLI_BAD_ICF_CLIENT,
    DLI_ARP_DROP,
    DLI_ARP_SEND,
    DLI_SA_DELETED,
    DLI_IPSEC_AUTH_FAILURE_LIMIT,
    DLI_COUNT
};

/* Procedure positions in disp_out_log. */
enum {
    DLO_BAD_HEADER = 0,
    DLO_BAD_PKT,
    DLO_REASM_INVALID,
    DLO_REASM_DUPFRAG,
    DLO_REASM_NOMEM,
    DLO_NO_FLT,
    DLO_FILT_ACTION,
    DLO_FILT_APPLY,
    DLO_FILT_APPLY_QUEUE,
    DLO_PREPEND_FAIL_DROP,
    DLO_PREPEND_FAIL,
    DLO_IPSEC_FAILURE_DROP,
    DLO_IPSEC_FAILURE,
    DLO_SA_REDUCE_MTU_DROP,
    DLO_SA_REDUCE_MTU,
    DLO_SA_CANT_REDUCE_MTU,
    DLO_SA_SEGM_FRAGM_FAILED,
    DLO_SA_TOO_BIG_PKT,
    DLO_REASM_EXPIRED_DROP,
    DLO_TRAFFIC_EXCEEDED,
    DLO_SOFT_TRAFFIC,
    DLO_SOFT_SEQ_NUMBER,
    DLO_FILT_QOVF,
    DLO_FILT_DUP_PKT,
    DLO_FW_ACTION,
    DLO_FW_ERR_MSG,
    DLO_FW_WARN_MSG,
    DLO_FW_INFO_MSG,
    DLO_FW_NEW_SYMM_DYNFILTER,
    DLO_FW_NEW_ASYMM_DYNFILTER,
    DLO_FW_DFILT_CREATE_FAIL,
    DLO_FILT_REDUCE_MTU,
    DLO_FILT_CANT_REDUCE_MTU,
    DLO_FILT_FRAGM_FAILED,
    DLO_FW_DEL_DYNFILTER,
    DLO_NEW_MTU_SA,
    DLO_COUNT
};

#define DISP_LOG_SUMMARY_SIZE 16u
#define DISP_LOG_TRANSPORT_SIZE 4u
#define DISP_LOG_IDENTITY_SIZE 20u
#define DISP_LOG_SUMMARY_TRANSPORT 0x80u /* byte 14: the transport block follows */

/* The packet summary of buf's IPv4 header (its linear data only) into out
 * (room for 20 bytes); its length, 16 or 20. */
uint32_t disp_log_summary(const pcap_data_t* buf, uint8_t* out);

/* Packet form. Inbound events carry the SA identity block (zeros for none);
 * value, when given, is the one optional 32-bit value. */
void disp_log_packet_event(int inbound, uint32_t proc, pcap_head_t* pkt, const uint8_t* identity,
                           const uint32_t* value);
/* Bad-SA form (disp_in_log_sa_not_found, disp_in_log_sa_deleted): spi as the packet carries it. */
void disp_log_bad_sa_event(uint32_t proc, pcap_head_t* pkt, const uint8_t* identity, uint32_t spi);
/* SA packet form with count (0 to 2) 32-bit values. */
void disp_log_sa_packet_event(int inbound, uint32_t proc, const in_out_context_t* sa, pcap_head_t* pkt,
                              const uint32_t* values, uint32_t count);
/* The partial drop: the buffer at failing (counted over every buffer of the
 * chain from 0) gets proc with the values, every other one drop_proc without
 * values, those only when the SA's log byte is 2 or more. */
void disp_log_sa_partial_drop(uint32_t proc, uint32_t drop_proc, const in_out_context_t* sa, pcap_head_t* pkt,
                              uint32_t failing, const uint32_t* values, uint32_t count);
/* Fragment form (reassembly expiry): the one buffer's summary. */
void disp_log_fragment_event(int inbound, const pcap_data_t* buf);
/* The fragments a reassembler's expired queue still held: each reported
 * (global level above 1), freed and counted as dropped in its direction. */
void disp_fragments_expired(int inbound, pcap_data_t* chain);
/* The ARP form of a frame into out (room for 22 bytes); its length, 22 or 8. */
uint32_t disp_log_arp_form(const pcap_data_t* frame, uint8_t* out);
/* ARP form (disp_in_log_arp_drop, disp_in_log_arp_send) of the captured frame. */
void disp_log_arp_event(uint32_t proc, const pcap_data_t* frame);
/* Filter deletion form: the dynamic filter's handle and its packets in,
 * bytes in, packets out, bytes out. */
void disp_log_del_dynfilter_event(int inbound, int64_t handle, const uint64_t counters[4]);

struct filt;
/* Filter action form (disp_in/out_log_filt_action, with fw the firewall
 * variant and its procedure name); outbound events carry zero identity. */
void disp_log_filt_action_event(int inbound, struct filt* f, pcap_head_t* pkt, const uint8_t* identity, uint8_t action,
                                int fw, const char* fw_proc, unsigned context);
/* Filter packet form with an optional value (zero identity where the event has none). */
void disp_log_filt_packet_event(int inbound, uint32_t proc, struct filt* f, pcap_head_t* pkt, const uint8_t* identity,
                                const uint32_t* value);
/* Filter apply form: spi of the SA that encapsulated or decapsulated, as the
 * context keeps it; with fw the firewall variant and its procedure name. */
void disp_log_filt_apply_event(int inbound, uint32_t proc, struct filt* f, pcap_head_t* pkt, const uint8_t* identity,
                               uint32_t spi, int fw, const char* fw_proc);
/* Firewall message form (level 0-1 information, 2 warning, 3 error); outbound
 * messages carry zero identity; context is the caller's allocation context. */
void disp_log_fw_msg_event(int inbound, int level, struct filt* f, pcap_head_t* pkt, const uint8_t* identity,
                           const char* fw_proc, const char* text, unsigned context);
/* Dynamic filter form: dyn the new dynamic filter (none: its creation
 * failed, handle 0), rule the static filter the procedure belongs to, sel
 * the (remote, local) selector and sel2 the second one or none. The event
 * follows: a failure, two selectors (asymmetric) or one (symmetric). A
 * failure carries its second selector as the caller gives it. */
void disp_log_dynfilter_event(int inbound, struct filt* dyn, struct filt* rule, pcap_head_t* pkt,
                              const uint8_t* identity, const char* fw_proc, uint32_t ttl, const _sel_range sel[2],
                              const _sel_range* sel2);
/* MTU given: procedure 31 with it; else procedure 32 with value. */
void disp_out_log_filt_reduce_mtu(struct filt* f, pcap_head_t* pkt, uint32_t mtu, uint32_t value);

/* The named events the dispatcher posts. */
void disp_in_log_bad_header(pcap_head_t* pkt, const uint8_t* identity, uint32_t code);
void disp_in_log_too_many_contexts(pcap_head_t* pkt, const uint8_t* identity, uint32_t count);
void disp_out_log_bad_header(pcap_head_t* pkt, uint32_t code);
void disp_in_log_ipsec_failure(const in_out_context_t* sa, pcap_head_t* pkt, uint32_t error);
void disp_in_log_ipsec_replay_failure(const in_out_context_t* sa, pcap_head_t* pkt, uint32_t seq, uint32_t top);
void disp_in_log_traffic_exceeded(const in_out_context_t* sa, pcap_head_t* pkt, uint64_t hard);
void disp_in_log_soft_traffic(const in_out_context_t* sa);
void disp_out_log_soft_traffic(const in_out_context_t* sa);
void disp_out_log_soft_seq_number(const in_out_context_t* sa);
void disp_in_log_inv_tunnel_outer(const in_out_context_t* sa, uint32_t dst, uint32_t src, uint16_t iface,
                                  uint32_t error);
/* addr28 the destination and addr32 the source of the quoted packet (as it carries them). */
void disp_out_log_new_mtu_sa(const in_out_context_t* sa, uint32_t mtu, uint32_t addr28, uint32_t addr32);
/* Outbound failures over a chain, by the failing buffer's position. */
void disp_out_log_prepend_fail(const in_out_context_t* sa, pcap_head_t* pkt, uint32_t failing);
void disp_out_log_ipsec_failure(const in_out_context_t* sa, pcap_head_t* pkt, uint32_t failing, uint32_t error);
void disp_out_log_traffic_exceeded(const in_out_context_t* sa, pcap_head_t* pkt, uint32_t failing, uint64_t hard);
/* mtu 0: nothing to announce (procedure 15 with value); else the partial
 * drop with procedures 13 and 14 for the buffer buf of packet failing_pkt
 * (buf none: the failure is at packet level). */
void disp_out_log_sa_reduce_mtu(const in_out_context_t* sa, pcap_head_t* pkt, pcap_head_t* failing_pkt,
                                const pcap_data_t* buf, uint32_t mtu, uint32_t value);
/* max 0: procedure 15 with value; else procedure 17 with max. */
void disp_out_log_sa_too_big_pkt(const in_out_context_t* sa, pcap_head_t* pkt, uint32_t max, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
