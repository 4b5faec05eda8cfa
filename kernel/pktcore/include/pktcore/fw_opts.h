/* The option language of the firewall procedures: the options text read at
 * binding time ("name=value" items separated by spaces) and the value
 * syntaxes the procedures share (numbers and ranges, addresses, protocols,
 * ports, ICMP types, lists of source and destination ranges, verdicts, TCP
 * flags, IP and TCP header parameters, TCP state timeouts).
 *
 * Readers return nothing on success and an error text on failure; texts
 * that name an option are formatted into the caller's fw_err_t. Values are
 * not copied: each reader stops at the first character its syntax does not
 * take. */
#ifndef PKTCORE_FW_OPTS_H
#define PKTCORE_FW_OPTS_H

#include <stdint.h>

#include "pktcore/fwrun.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fw_err {
    char text[192];
} fw_err_t;

/* One entry of a procedure's option table; value points into the options
 * text (or is none when the option was not given). */
typedef struct fw_opt {
    const char* name;
    const char* value;
} fw_opt_t;

/* Reads the whole text into the table. Unknown names are logged and
 * ignored. *cursor is left at the fault on failure. */
const char* fw_get_options(fw_load_ctx_t* ctx, const char** cursor, fw_opt_t* table, uint32_t count);
/* The value of the named option, or none. */
const char* fw_opt_value(const fw_opt_t* table, uint32_t count, const char* name);

/* ---- numbers, addresses, quoted strings ---- */
const char* _fw_parse_uint8_t(const char* s, uint8_t* out);
const char* _fw_parse_uint16_t(const char* s, uint16_t* out);
const char* _fw_parse_uint32_t(const char* s, uint32_t* out);
const char* _fw_parse_ip4_addr(const char* s, uint32_t* out);
/* s is the text after the opening quote: the closing quote, or none. */
const char* _fw_read_quoted_string(const char* s);
/* 1 when c ends a value (a space or the end of text). */
static inline int fw_value_end(char c) { return c == 0 || c == ' '; }

/* n or n..m of at most bits (8, 16, 32) bits: the position after it, or
 * none with "failed to parse '%s' numeric value", "failed to parse '%s'
 * range value" or "bad '%s' range: min > max". */
const char* fw_parse_num_range(const char* s, int bits, uint32_t* lo, uint32_t* hi, const char* label, fw_err_t* e);
/* A, A..B or A/n (the low bound as written). */
const char* fw_parse_addr_spec(const char* s, uint32_t* lo, uint32_t* hi, const char* label, fw_err_t* e);

/* ---- simple options ---- */
/* The first character '0' or '1'; the default when not given; -1 otherwise. */
int __arg_parse_bool(const char* opt, uint32_t* out, uint32_t def);
/* 1 outbound only, 2 inbound only, 3 both; -1 on a bad value. */
int __arg_parse_match_only(const char* opt, uint32_t* out);
/* The verdict of a keyword, or -1 (no keyword maps onto -1). */
int32_t __arg_parse_action_value(const char* s);
const char* __arg_parse_actions(const char* match, const char* els, int32_t* out_match, int32_t* out_else,
                                int32_t def_match, int32_t def_else);
/* EVENTS 0, DETAILS 1, VERBOSE 2, or -1. */
int __arg_parse_msg_level(const char* s);

/* TCP flag bits as stored. */
#define FW_TCPF_FIN 0x8000u
#define FW_TCPF_SYN 0x4000u
#define FW_TCPF_RST 0x2000u
#define FW_TCPF_PSH 0x1000u
#define FW_TCPF_ACK 0x0800u
#define FW_TCPF_URG 0x0400u
#define FW_TCPF_ECE 0x0200u
#define FW_TCPF_CWR 0x0100u
#define FW_TCPF_NS 0x0080u
#define FW_TCPF_ALL 0xFF80u
/* The stored form of the flags of a TCP header (data offset word and flags byte). */
uint16_t fw_tcp_flags_of(const uint8_t* th);
const char* __arg_parse_tcp_flags(const char* s, uint16_t* mask, uint16_t* flags);

/* ---- IP and TCP header parameters ---- */
typedef struct fw_iph_params {
    uint8_t b0[2]; /* header byte 0 (version 4 and IHL) */
    uint8_t tos[2];
    uint16_t len[2];
    uint16_t id[2];
    uint16_t frag[2]; /* offsets in the low 13 bits; flag mask (low) and required flags (high) in the top 3 */
    uint8_t ttl[2];
    uint8_t opt_type[2];
    uint8_t opt_len[2];
} fw_iph_params_t;
/* Options in the order ihl, dscp, ecn, tos, len, id, offs, flags, ttl,
 * option_number, option_class, option_copy, option_type, option_length. */
enum {
    FW_IPH_IHL,
    FW_IPH_DSCP,
    FW_IPH_ECN,
    FW_IPH_TOS,
    FW_IPH_LEN,
    FW_IPH_ID,
    FW_IPH_OFFS,
    FW_IPH_FLAGS,
    FW_IPH_TTL,
    FW_IPH_OPT_NUMBER,
    FW_IPH_OPT_CLASS,
    FW_IPH_OPT_COPY,
    FW_IPH_OPT_TYPE,
    FW_IPH_OPT_LENGTH,
    FW_IPH_COUNT
};
extern const char* const fw_iph_option_names[FW_IPH_COUNT];
const char* __arg_parse_iph_params(const char* const opts[FW_IPH_COUNT], fw_iph_params_t* out, fw_err_t* e);

typedef struct fw_tcph_params {
    uint16_t th_off[2];
    uint16_t flag_mask, flags;
    uint8_t opt_kind[2];
    uint8_t opt_len[2];
} fw_tcph_params_t;
enum { FW_TCPH_TH_OFF, FW_TCPH_FLAGS, FW_TCPH_OPT_KIND, FW_TCPH_OPT_LENGTH, FW_TCPH_COUNT };
extern const char* const fw_tcph_option_names[FW_TCPH_COUNT];
const char* __arg_parse_tcph_params(const char* const opts[FW_TCPH_COUNT], fw_tcph_params_t* out, fw_err_t* e);

/* ---- TCP state timeouts ---- */
/* Indexed by state - 2: SYN_SENT, SYN_RCVD, ESTABLISHED, FIN_WAIT, CLOSE_WAIT, CLOSING, LAST_ACK, TIME_WAIT. */
typedef struct fw_tcp_timeouts {
    uint16_t t[8];
} fw_tcp_timeouts_t;
extern const fw_tcp_timeouts_t g_default_timeouts;
/* The options in reading order: estab_t, syn_sent_t, syn_rcvd_t, fin_wait_t,
 * time_wait_t, closing_t, close_wait_t, last_ack_t. */
extern const char* const fw_tcp_timeout_names[8];
const char* __arg_parse_tcp_timeouts(const char* const opts[8], fw_tcp_timeouts_t* out, fw_err_t* e);

/* ---- selector ranges and lists ---- */
/* "any": every address and service word. */
void fw_range_any(_sel_range* r);
int fw_range_is_any(const _sel_range* r);
/* Whether a range restricts transport fields (a TCP/UDP port range other
 * than 0..65535, an ICMP type range other than 0..255). */
int fw_range_restricts_transport(const _sel_range* r);

/* sel_action's pair: options ip_src, ip_dst, p, echo_out, echo_in, icmp.
 * *echo: 0, 1 (echo_out) or 2 (echo_in). */
enum { FW_PAIR_IP_SRC, FW_PAIR_IP_DST, FW_PAIR_P, FW_PAIR_ECHO_OUT, FW_PAIR_ECHO_IN, FW_PAIR_ICMP, FW_PAIR_COUNT };
const char* __arg_parse_pair_sel(const char* const opts[FW_PAIR_COUNT], _sel_range* dst, _sel_range* src,
                                 uint32_t* echo, fw_err_t* e);

/* A pair list: per pair {source count, total}, then its ranges, sources first. */
typedef struct fw_pair_hdr {
    uint32_t nsrc;
    uint32_t total;
} fw_pair_hdr_t;
enum { FW_LIST_SEL, FW_LIST_TCP, FW_LIST_UDP, FW_LIST_ADDR };
/* Counting pass (out none): *bytes receives the list's size. Filling pass:
 * writes the list into out (of the counted size). name is the option's name
 * in the messages ("ip", "tcp", "udp"). */
const char* fw_parse_ranges_pairs(const char* s, int kind, const char* name, uint8_t* out, uint32_t* bytes,
                                  fw_err_t* e);
const char* _arg_parse_count_sel_ranges_pairs(const char* s, uint32_t* bytes, fw_err_t* e);
const char* _arg_parse_fill_sel_ranges_pairs(const char* s, uint8_t* out, fw_err_t* e);
const char* _arg_parse_count_tcp_udp_ranges_pairs(const char* s, uint8_t proto, uint32_t* bytes, fw_err_t* e);
const char* _arg_parse_fill_tcp_udp_ranges_pairs(const char* s, uint8_t proto, uint8_t* out, fw_err_t* e);
const char* _arg_parse_count_ip_ranges_pairs(const char* s, uint32_t* bytes, fw_err_t* e);
const char* _arg_parse_fill_ip_ranges_pairs(const char* s, uint8_t* out, fw_err_t* e);
/* The byte length of the list "any - any". */
#define FW_ANY_PAIR_BYTES ((uint32_t)(sizeof(fw_pair_hdr_t) + 2 * sizeof(_sel_range)))
void fw_fill_any_pair(uint8_t* out);

/* ---- legacy options ---- */
enum { FW_LEG_IP_SRC1, FW_LEG_IP_SRC2, FW_LEG_IP_DST1, FW_LEG_IP_DST2, FW_LEG_COUNT_ADDRS };
const char* __legacy_parse_addrs(const char* const opts[4], uint32_t src[2], uint32_t dst[2], fw_err_t* e);
const char* __legacy_parse_ports(const char* const opts[4], uint16_t src[2], uint16_t dst[2], fw_err_t* e);
const char* __legacy_parse_protocols(const char* p1, const char* p2, uint8_t out[2], fw_err_t* e);
/* flags, control_port, act_data_port. */
const char* __generic_ftp_parse_flags(const char* flags, const char* control_port, const char* act_data_port,
                                      uint8_t* out_flags, uint16_t* out_control, uint16_t* out_data);

#ifdef __cplusplus
}
#endif

#endif
