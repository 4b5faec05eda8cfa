/* The options of the translating procedures (basic_nat, basic_natr,
 * basic_napt, nat, nat_redirect, napt), read by one reader from a table of
 * steps per procedure. The steps run in the procedure's reading order and
 * the first that fails is the refusal, logged as "bad params (...)" with the
 * procedure's usage lines. Options the procedures share have one step each
 * (the NAT_OPT_* macros), so each is refused with the same reason by all. */
#ifndef PKTCORE_NAT_OPTS_H
#define PKTCORE_NAT_OPTS_H

#include <stdint.h>

#include "pktcore/fw_opts.h"
#include "pktcore/fwrun.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum nat_opt_kind {
    NAT_OPT_ADDR,     /* an IPv4 address filling the whole value, into a uint32_t */
    NAT_OPT_U8,       /* a number filling the whole value, into a uint8_t */
    NAT_OPT_U16,      /* the same into a uint16_t */
    NAT_OPT_BOOL,     /* '0' or '1' (the first character), into a uint32_t; def when absent */
    NAT_OPT_TIMEOUTS, /* the eight TCP state timeouts under their own names, into a fw_tcp_timeouts_t */
    NAT_OPT_READ,     /* read(value or none, out); without a name, a rule over the values read so far */
} nat_opt_kind_t;

/* One step. An absent option leaves *out as the procedure preset it (its
 * default), unless missing names the refusal for leaving it out. */
typedef struct nat_opt {
    nat_opt_kind_t kind;
    const char* name; /* the option, or none for a rule */
    void* out;
    const char* bad;     /* the refusal for a value that does not parse */
    const char* missing; /* the refusal for an absent option, or none when it may be left out */
    uint32_t def;        /* NAT_OPT_BOOL: the value when absent */
    const char* (*read)(const char* value, void* out); /* NAT_OPT_READ: none, or the refusal */
} nat_opt_t;

#define NAT_OPT_OUTER_SRC(out)                                                                    \
    {                                                                                             \
        NAT_OPT_BOOL, "icmp_unreach_set_outer_src", (out),                                        \
            "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1", NULL, 1, NULL \
    }
#define NAT_OPT_ARP_REPLY(out) \
    { NAT_OPT_BOOL, "arp_reply", (out), "failed to parse 'arp_reply' value, expecting 0 or 1", NULL, 1, NULL }
#define NAT_OPT_ALLOW_REDIRECT(out)                                                               \
    {                                                                                             \
        NAT_OPT_BOOL, "allow_active_data_redirect", (out),                                        \
            "failed to parse 'allow_active_data_redirect' value, expecting 0 or 1", NULL, 1, NULL \
    }
#define NAT_OPT_UINT8(name, out, bad) \
    { NAT_OPT_U8, (name), (out), (bad), NULL, 0, NULL }
#define NAT_OPT_UINT16(name, out, bad) \
    { NAT_OPT_U16, (name), (out), (bad), NULL, 0, NULL }
#define NAT_OPT_TCP_TIMEOUTS(out) \
    { NAT_OPT_TIMEOUTS, NULL, (out), NULL, NULL, 0, NULL }
#define NAT_OPT_RULE(fn, out) \
    { NAT_OPT_READ, NULL, (out), NULL, NULL, 0, (fn) }
#define NAT_STEPS(steps) ((uint32_t)(sizeof(steps) / sizeof((steps)[0])))

/* basic_nat's and nat's base address, required. */
#define NAT_OPT_BASE_IP(out) \
    { NAT_OPT_ADDR, "base_ip", (out), "failed to parse 'base_ip' value", "'base_ip' is not specified", 0, NULL }

/* The smallest local address of the output block (sel), read by the rule
 * NAT_OPT_MIN_LOCAL; a shift from 0.0.0.0 is refused with nat_no_min_local. */
typedef struct nat_min_local {
    _krange_sel* sel;
    uint32_t addr;
} nat_min_local_t;
extern const char nat_no_min_local[];
const char* nat_rule_min_local(const char* value, void* out);
#define NAT_OPT_MIN_LOCAL(out) NAT_OPT_RULE(nat_rule_min_local, (out))

/* basic_natr's and nat_redirect's translated endpoint: an address, a port,
 * and the rule NAT_OPT_TARGET_GIVEN that one of them is non-zero. */
typedef struct nat_target {
    uint32_t ip;
    uint16_t port;
} nat_target_t;
#define NAT_OPT_TRANSLATED_IP(out) \
    { NAT_OPT_ADDR, "translated_ip", (out), "failed to parse translated_ip value", NULL, 0, NULL }
#define NAT_OPT_TRANSLATED_PORT(out) NAT_OPT_UINT16("translated_port", (out), "failed to parse translated_port value")
const char* nat_rule_target_given(const char* value, void* out);
#define NAT_OPT_TARGET_GIVEN(out) NAT_OPT_RULE(nat_rule_target_given, (out))

/* The most options one procedure reads (a timeouts step counts eight). */
#define NAT_OPTS_MAX 24

/* Reads options through the steps in order. 1 when all passed; 0 when one
 * failed, refused as "bad params" with usage (a NULL-ended list of lines),
 * the options quoted in single quotes when single_quotes is set. */
int nat_read_options(fw_load_ctx_t* ctx, const char* options, const nat_opt_t* steps, uint32_t count,
                     const char* const* usage, int single_quotes);

#ifdef __cplusplus
}
#endif

#endif
