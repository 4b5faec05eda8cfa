/* The translating procedures of the module main: basic_nat (a subnet shift)
 * and basic_natr (redirection of one local address and port, or a subnet
 * shift of input destinations). Both are stateless: every packet is shifted
 * by the deltas fixed at binding time. */
#include "ki/ki_byteorder.h"
#include "pktcore/fw_procs.h"
#include "pktcore/nat_binding.h"
#include "pktcore/nat_ftp.h"
#include "pktcore/nat_opts.h"
#include "pktcore/nat_xlate.h"

#define P_TCP 6u
#define P_UDP 17u

static void nat_free_arg(fw_cb_arg_t* arg) { fw_free_cb_arg(arg, arg->size); }

fw_cb_arg_t* nat_static_arg_of(fw_load_ctx_t* ctx, const void* v, uint32_t size) {
    fw_cb_arg_t* arg = fw_alloc_static_arg(ctx, size);
    if (!arg) {
        _fw_log_message(3, ctx, "memory allocation failed");
        return NULL;
    }
    ki_memcpy(fw_arg_data(arg), v, size);
    return arg;
}

void nat_ip_text(char out[16], uint32_t a) {
    ki_snprintf(out, 16, "%u.%u.%u.%u", (unsigned)(a >> 24), (unsigned)(a >> 16 & 0xFF), (unsigned)(a >> 8 & 0xFF),
                (unsigned)(a & 0xFF));
}

/* ---- shared: the local ranges of the output block (list 1) and input block (list 2) ---- */
static _sel_range* local_ranges(_krange_sel* b, uint32_t* n) {
    *n = b->count > b->split ? b->count - b->split : 0;
    return b->ranges + b->split;
}

/* The smallest low address of a list (0 for an empty one). */
uint32_t nat_min_local_addr(_krange_sel* b) {
    uint32_t n;
    _sel_range* r = local_ranges(b, &n);
    uint32_t m = n ? r[0].low.addr : 0;
    for (uint32_t i = 1; i < n; i++)
        if (r[i].low.addr < m) m = r[i].low.addr;
    return m;
}

void nat_shift_local_addrs(_krange_sel* b, uint32_t delta) {
    uint32_t n;
    _sel_range* r = local_ranges(b, &n);
    for (uint32_t i = 0; i < n; i++) {
        r[i].low.addr += delta;
        r[i].high.addr += delta;
    }
}

int nat_add_arp_ranges(fw_load_ctx_t* ctx, _krange_sel* b) {
    uint32_t n;
    _sel_range* r = local_ranges(b, &n);
    for (uint32_t i = 0; i < n; i++)
        if (!new_cb_add_nat_arp_range(ctx, r[i].low.addr, r[i].high.addr)) {
            _fw_log_message(2, ctx, "failed to add arp range");
            return 0;
        }
    return 1;
}

/* ---- basic_nat ---- */
typedef struct basic_nat_arg {
    const fw_stage_t* stage;
    uint32_t delta;
} basic_nat_arg_t;

static int32_t basic_nat_outer_run(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return _nat_translate(((basic_nat_arg_t*)d)->delta, c, 1);
}
static int32_t basic_nat_run(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return _nat_translate(((basic_nat_arg_t*)d)->delta, c, 0);
}

static const fw_stage_t k_basic_nat_stages[2] = {
    {basic_nat_run, nat_free_arg, NULL, "basic_nat", 0xF4},
    {basic_nat_outer_run, nat_free_arg, NULL, "basic_nat_icmp_unreach_set_outer_src", 0xF4},
};

static fw_cb_arg_t* nat_static_arg(fw_load_ctx_t* ctx, const fw_stage_t* stage, uint32_t delta) {
    fw_cb_arg_t* arg = fw_alloc_static_arg(ctx, sizeof(basic_nat_arg_t));
    if (!arg) {
        _fw_log_message(3, ctx, "memory allocation failed");
        return NULL;
    }
    basic_nat_arg_t* a = fw_arg_data(arg);
    a->stage = stage;
    a->delta = delta;
    return arg;
}

static fw_cb_arg_t* basic_nat_new(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel, _krange_sel* sel2) {
    static const char* const lines[] = {"base_ip=0.0.0.0", "icmp_unreach_set_outer_src=1", "arp_reply=1", NULL};
    uint32_t base = 0, outer = 1, arp = 1;
    nat_min_local_t min = {sel, 0};
    const nat_opt_t steps[] = {NAT_OPT_BASE_IP(&base), NAT_OPT_OUTER_SRC(&outer), NAT_OPT_ARP_REPLY(&arp),
                               NAT_OPT_MIN_LOCAL(&min)};
    if (!nat_read_options(ctx, options, steps, NAT_STEPS(steps), lines, 0)) return NULL;
    uint32_t delta = base - min.addr;
    nat_shift_local_addrs(sel2, delta);
    if (arp && !nat_add_arp_ranges(ctx, sel2)) return NULL;
    return nat_static_arg(ctx, &k_basic_nat_stages[outer ? 1 : 0], delta);
}

const fw_proc_info_t fw_proc_basic_nat = {
    "basic_nat",
    "shift output packet source IP-address to subnet defined by base_ip,\n"
    "shift back input packet destination IP-address from that subnet;\n"
    "shift distance - defined as difference between base_ip and minimal output packet source IP-address matched by "
    "filter selector;\n"
    "if arp_reply is 1, then add translated local filter IP-address range to global list of 'local' IP-addresses - "
    "the system will answer on ARP WHO HAS requests asking for these IP-addresses;\n"
    "for ICMP_UNREACH-like packet there is special processing:\n"
    "- for _output_ packet, if outer source ip != inner destination ip then:\n"
    "a) if packet was matched by inner selector, translate inner header anyway,\n"
    "outer header translate only if icmp_unreach_set_outer_src is 1;\n"
    "b) otherwise translate outer header (inner header translated only if outer source ip == inner destination ip);\n"
    "- for _input_ ICMP_UNREACH-like packet, if outer destination ip != inner source ip then:\n"
    "a) if packet was matched by inner selector, translate inner header anyway,\n"
    "don't translate outer header (this is likely invalid ICMP_UNREACH-like packet);\n"
    "b) otherwise translate outer header, inner header translated only if outer destination ip == inner source ip;\n"
    "parameters:\n"
    "base_ip=0.0.0.0\n"
    "icmp_unreach_set_outer_src=1\n"
    "arp_reply=1",
    basic_nat_new,
    NULL,
    NULL,
    NULL};

/* ---- basic_natr ---- */
typedef struct basic_natr_arg {
    const fw_stage_t* stage;
    uint32_t addr_delta;
    uint16_t port_delta;
} basic_natr_arg_t;

typedef struct basic_natr_port_arg {
    const fw_stage_t* stage;
    uint16_t port_delta;
} basic_natr_port_arg_t;

static int32_t natr_run(basic_natr_arg_t* a, fw_run_ctx_t* c, int outer) {
    if (c->inner) return _napt_translate_icmp_unreach_tcp_udp_icmp(a->addr_delta, a->port_delta, c, outer);
    return _napt_translate_tcp_udp(a->addr_delta, a->port_delta, c);
}
static int32_t natr_outer_run(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return natr_run(d, c, 1);
}
static int32_t natr_plain_run(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return natr_run(d, c, 0);
}

static int32_t natr_port_run(basic_natr_port_arg_t* a, fw_run_ctx_t* c, int outer) {
    if (c->inner) return _napt_translate_icmp_unreach_tcp_udp_icmp(0, a->port_delta, c, outer);
    return _napt_translate_tcp_udp_port(a->port_delta, c);
}
static int32_t natr_port_outer_run(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return natr_port_run(d, c, 1);
}
static int32_t natr_port_plain_run(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return natr_port_run(d, c, 0);
}

static const fw_stage_t k_natr_stages[4] = {
    {natr_port_outer_run, nat_free_arg, NULL, "basic_natr_port_only_icmp_unreach_set_outer_src", 0xD0},
    {natr_port_plain_run, nat_free_arg, NULL, "basic_natr_port_only", 0xD0},
    {natr_outer_run, nat_free_arg, NULL, "basic_natr_icmp_unreach_set_outer_src", 0xD4},
    {natr_plain_run, nat_free_arg, NULL, "basic_natr", 0xD4},
};

/* The single local point of a list: one range whose ends are equal, of TCP or UDP. */
static _sel_range* single_point(_krange_sel* b) {
    uint32_t n;
    _sel_range* r = local_ranges(b, &n);
    if (n != 1 || r->low.addr != r->high.addr || r->low.pp != r->high.pp) return NULL;
    uint8_t proto = sel_proto(r->low.pp);
    return proto == P_TCP || proto == P_UDP ? r : NULL;
}

/* The selector check and fix of the redirecting procedures; 0 when refused (logged). */
int _natr_check_and_fix_selectors(fw_load_ctx_t* ctx, _krange_sel* sel, _krange_sel* sel2, uint32_t tip, uint16_t tport,
                                  uint32_t* addr_delta, uint16_t* port_delta) {
    if (tport == 0) {
        /* A shift of the input destinations onto the translated subnet. */
        uint32_t m = nat_min_local_addr(sel2);
        if (m == 0) {
            _fw_log_message(2, ctx, "%s", nat_no_min_local);
            return 0;
        }
        nat_shift_local_addrs(sel, tip - m);
        *addr_delta = m - tip;
        *port_delta = 0;
        return 1;
    }
    _sel_range* in = single_point(sel2);
    _sel_range* out = single_point(sel);
    if (!in || !out || sel_proto(in->low.pp) != sel_proto(out->low.pp)) {
        _fw_log_message(2, ctx,
                        "bad filter selector: if tranlated_port != 0 then local part of filter selector must be of one "
                        "IP-address and TCP/UDP port");
        return 0;
    }
    uint32_t p_addr = in->low.addr;
    uint16_t p_port = (uint16_t)in->low.pp;
    if (tip) out->low.addr = out->high.addr = tip;
    out->low.pp = out->high.pp = (out->low.pp & 0xFFFF0000u) | tport;
    *addr_delta = tip ? p_addr - tip : 0;
    *port_delta = (uint16_t)(p_port - tport);
    return 1;
}

/* The address-and-port (tip non-zero) or port-only argument of basic_natr. */
static fw_cb_arg_t* basic_natr_new_cb_arg(fw_load_ctx_t* ctx, uint32_t tip, uint32_t ad, uint16_t pd, uint32_t outer) {
    const fw_stage_t* st = &k_natr_stages[(tip ? 2 : 0) + (outer ? 0 : 1)];
    if (tip) {
        basic_natr_arg_t a = {st, ad, pd};
        return nat_static_arg_of(ctx, &a, sizeof a);
    }
    basic_natr_port_arg_t a = {st, pd};
    return nat_static_arg_of(ctx, &a, sizeof a);
}

fw_cb_arg_t* nat_redirect_natr_form(fw_load_ctx_t* ctx, uint32_t tip, uint32_t ad, uint16_t pd, uint32_t outer) {
    return basic_natr_new_cb_arg(ctx, tip, ad, pd, outer);
}

static fw_cb_arg_t* basic_natr_new(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel, _krange_sel* sel2) {
    static const char* const lines[] = {"translated_ip=0.0.0.0", "translated_port=0", "icmp_unreach_set_outer_src=1",
                                        "arp_reply=1", NULL};
    nat_target_t to = {0, 0};
    uint32_t outer = 1, arp = 1;
    const nat_opt_t steps[] = {NAT_OPT_TRANSLATED_IP(&to.ip), NAT_OPT_TRANSLATED_PORT(&to.port),
                               NAT_OPT_OUTER_SRC(&outer), NAT_OPT_ARP_REPLY(&arp), NAT_OPT_TARGET_GIVEN(&to)};
    if (!nat_read_options(ctx, options, steps, NAT_STEPS(steps), lines, 0)) return NULL;
    uint32_t tip = to.ip;
    uint16_t tport = to.port;
    uint32_t ad;
    uint16_t pd;
    if (!_natr_check_and_fix_selectors(ctx, sel, sel2, tip, tport, &ad, &pd)) return NULL;
    if (tport == 0) {
        if (arp && !nat_add_arp_ranges(ctx, sel)) return NULL;
        return nat_static_arg(ctx, &k_basic_nat_stages[outer ? 1 : 0], ad);
    }
    if (tip && arp && !new_cb_add_nat_arp_range(ctx, tip, tip)) {
        _fw_log_message(2, ctx, "failed to add arp range");
        return NULL;
    }
    return basic_natr_new_cb_arg(ctx, tip, ad, pd, outer);
}

const fw_proc_info_t fw_proc_basic_natr = {
    "basic_natr",
    "if translated_port is not specified or it is zero, then act like a basic_nat;\n"
    "else if translated_ip is specified and it is non-zero, then translate destination IP-address of input packet to "
    "translated_ip,\n"
    "also translate destination port to translated_port;\n"
    "translate back IP-address/port of output reply packet;\n"
    "if arp_reply is 1 and translated_ip is specified and it is non-zero, then add translated_ip to global list of "
    "'local' IP-addresses - the system will answer on ARP WHO HAS requests asking for these IP-addresses;\n"
    "translate inner header of ICMP_UNREACH-like packets matched filter by inner header,\n"
    "for output packets outer header translate only if icmp_unreach_set_outer_src is 1,\n"
    "for input packets, outer header translate only if outer destination ip equals inner source ip;\n"
    "parameters:\n"
    "translated_ip=0.0.0.0\n"
    "translated_port=0\n"
    "icmp_unreach_set_outer_src=1\n"
    "arp_reply=1",
    basic_natr_new,
    NULL,
    NULL,
    NULL};

/* ---- basic_napt ----
 * The first output packet of a connection gets a binding in the binding
 * store; the connection's argument carries it, and its tracking stage
 * translates every later packet of the connection both ways. */
#define P_ICMP 1u

/* Module-wide settings, one atomic word per pair: read without a lock. */
static ki_atomic_t _bnapt_settings[4];

static void settings_store(int i, uint32_t v) { KI_ATOMIC_SET(&_bnapt_settings[i], (int32_t)v); }
static uint32_t settings_word(int i) { return (uint32_t)KI_ATOMIC_GET(&_bnapt_settings[i]); }

static int _init_settings(void) {
    settings_store(0, 16384u << 16 | 65535u);
    settings_store(1, 0u << 16 | 65535u);
    settings_store(2, 5);
    settings_store(3, 120);
    return 1;
}
static void _fini_settings(void) {}

static const char* number_value(const char* v, int bits, uint32_t* out) {
    uint16_t s16;
    const char* e;
    if (bits == 16) {
        e = _fw_parse_uint16_t(v, &s16);
        *out = s16;
    } else {
        e = _fw_parse_uint32_t(v, out);
    }
    return e && fw_value_end(*e) ? e : NULL;
}

static const char* _basic_napt_set_settings(const char* text) {
    fw_opt_t t[] = {{"port_min", NULL},
                    {"port_max", NULL},
                    {"icmp_id_start", NULL},
                    {"icmp_id_end", NULL},
                    {"icmp_max_time_between_pings", NULL},
                    {"icmp_ping_reply_timeout", NULL}};
    const char* cur = text;
    const char* err = fw_get_options(NULL, &cur, t, 6);
    if (err) return err;
    /* Two ranges, each stored as soon as it is valid. */
    static const char* const bad[4] = {"failed to parse port_min value", "failed to parse port_max value",
                                       "failed to parse icmp_id_start value", "failed to parse icmp_id_end value"};
    for (int pair = 0; pair < 2; pair++) {
        uint32_t w = settings_word(pair), lo = w >> 16, hi = w & 0xFFFF;
        if (t[2 * pair].value && !number_value(t[2 * pair].value, 16, &lo)) return bad[2 * pair];
        if (pair == 0 && lo == 0) return "port_min must be non-zero";
        if (t[2 * pair + 1].value && !number_value(t[2 * pair + 1].value, 16, &hi)) return bad[2 * pair + 1];
        if (lo > hi) return pair == 0 ? "port_min > port_max" : "icmp_id_start > icmp_id_end";
        settings_store(pair, lo << 16 | hi);
    }
    uint32_t v;
    if (t[4].value) {
        if (!number_value(t[4].value, 32, &v)) return "failed to parse icmp_max_time_between_pings value";
        settings_store(2, v);
    }
    if (t[5].value) {
        if (!number_value(t[5].value, 32, &v)) return "failed to parse icmp_ping_reply_timeout value";
        settings_store(3, v);
    }
    return NULL;
}

typedef struct bnapt_arg {
    const fw_stage_t* stage;
    uint32_t addr_lo, addr_hi;
    uint16_t port_lo, port_hi;
    uint32_t outer_src;
} bnapt_arg_t;

typedef struct bnapt_conn {
    const fw_stage_t* stage;
    napt_binding_rec b;
} bnapt_conn_t;

int nat_icmp_echo_like(uint8_t type) { return type == 0 || type == 8 || (type >= 13 && type <= 18); }

int32_t _napt_log_alloc_binding_error(fw_run_ctx_t* ctx, int result, uint32_t lo, uint32_t hi, uint16_t plo,
                                      uint16_t phi, const napt_binding_rec* b) {
    char l[16], h[16], t[16];
    nat_ip_text(l, lo);
    nat_ip_text(h, hi);
    nat_ip_text(t, b->trans_addr);
    if (result == NAPT_BIND_FOREIGN) {
        if (lo != hi)
            FWP_LOG(ctx, 2,
                    "[NAPT]: cannot allocate binding to translate source IP-address of this packet to some IP-address "
                    "from range [%s..%s], other fw-proc already translates it to '%s:%u'",
                    l, h, t, b->trans_port);
        else
            FWP_LOG(ctx, 2,
                    "[NAPT]: cannot allocate binding to translate source IP-address of this packet to '%s', other "
                    "fw-proc already translates it to '%s:%u'",
                    l, t, b->trans_port);
        return FW_ERROR;
    }
    if (result == NAPT_BIND_EXHAUSTED) {
        if (lo != hi)
            FWP_LOG(ctx, 2,
                    "[NAPT]: no free dynamic ports/ids available in range %u..%u to allocate binding for translated "
                    "IP-addresses range '%s..%s'",
                    plo, phi, l, h);
        else
            FWP_LOG(ctx, 2,
                    "[NAPT]: no free dynamic ports/ids available in range %u..%u to allocate binding for translated "
                    "IP-address '%s'",
                    plo, phi, l);
        return FW_DROP;
    }
    FWP_LOG(ctx, 2, "[NAPT]: no memory: failed to allocate new binding for output packet");
    return FW_ERROR;
}

static void bnapt_track_icmp_delete(fw_cb_arg_t* arg) {
    napt_icmp_binding_remove(&((bnapt_conn_t*)fw_arg_data(arg))->b);
    fw_free_cb_arg(arg, arg->size);
}
static void bnapt_track_udp_delete(fw_cb_arg_t* arg) {
    napt_tcp_udp_binding_remove(NAPT_PROTO_UDP, &((bnapt_conn_t*)fw_arg_data(arg))->b);
    fw_free_cb_arg(arg, arg->size);
}
static void bnapt_track_tcp_delete(fw_cb_arg_t* arg) {
    napt_tcp_udp_binding_remove(NAPT_PROTO_TCP, &((bnapt_conn_t*)fw_arg_data(arg))->b);
    fw_free_cb_arg(arg, arg->size);
}

enum { TRK_ICMP, TRK_UDP, TRK_TCP };

static int32_t bnapt_track(bnapt_conn_t* a, fw_run_ctx_t* ctx, int kind, int outer) {
    uint32_t ad = a->b.trans_addr - a->b.orig_addr;
    uint16_t pd = (uint16_t)(a->b.trans_port - a->b.orig_port);
    if (ctx->inner) return _napt_translate_icmp_unreach_tcp_udp_icmp(ad, pd, ctx, outer);
    int32_t v = kind == TRK_ICMP ? _napt_translate_icmp(ad, pd, ctx) : _napt_translate_tcp_udp(ad, pd, ctx);
    if (v != FW_NEXT) return v;
    uint32_t ttl = kind == TRK_TCP    ? 1200
                   : kind == TRK_UDP  ? 120
                   : fwp_inbound(ctx) ? settings_word(2)
                                      : settings_word(3);
    fw_proc_set_connection_ttl(ctx, ttl);
    return FW_NEXT;
}

#define TRACK_FN(name, kind, outer)                             \
    static int32_t name(void* d, fw_run_ctx_t* c, uint32_t p) { \
        (void)p;                                                \
        return bnapt_track(d, c, kind, outer);                  \
    }
TRACK_FN(bnapt_outer_track_icmp, TRK_ICMP, 1)
TRACK_FN(bnapt_track_icmp, TRK_ICMP, 0)
TRACK_FN(bnapt_outer_track_udp, TRK_UDP, 1)
TRACK_FN(bnapt_track_udp, TRK_UDP, 0)
TRACK_FN(bnapt_outer_track_tcp, TRK_TCP, 1)
TRACK_FN(bnapt_track_tcp, TRK_TCP, 0)

/* By kind, then [outer-source variant, plain]. */
static const fw_stage_t k_bnapt_track[3][2] = {
    {{bnapt_outer_track_icmp, bnapt_track_icmp_delete, NULL, "basic_napt_icmp_unreach_set_outer_src:track_icmp", 0xD4},
     {bnapt_track_icmp, bnapt_track_icmp_delete, NULL, "basic_napt:track_icmp", 0xD4}},
    {{bnapt_outer_track_udp, bnapt_track_udp_delete, NULL, "basic_napt_icmp_unreach_set_outer_src:track_udp", 0xD4},
     {bnapt_track_udp, bnapt_track_udp_delete, NULL, "basic_napt:track_udp", 0xD4}},
    {{bnapt_outer_track_tcp, bnapt_track_tcp_delete, NULL, "basic_napt_icmp_unreach_set_outer_src:track_tcp", 0xD4},
     {bnapt_track_tcp, bnapt_track_tcp_delete, NULL, "basic_napt:track_tcp", 0xD4}},
};

/* Files the connection on slot 0 with the argument attached. Output packets
 * of the connection carry the untranslated endpoint (the first pair, taken
 * from the selector as the run began), input packets the translated one. */
void _napt_add_filter(fw_run_ctx_t* ctx, fw_repl_entry_t* e) {
    int was_used = ctx->req[0].used;
    _kpair_sel* s = ctx->sel;
    int echo = sel_proto(s->local_pp) == P_ICMP && sel_icmp_type(s->local_pp) == 8;
    _kpair_sel keep = *s, keep_orig = ctx->orig_sel;
    if (echo) {
        /* An echo request's connection is that of its replies. */
        s->remote_pp &= ~0x00FF0000u;
        s->local_pp &= ~0x00FF0000u;
        ctx->orig_sel.remote_pp &= ~0x00FF0000u;
        ctx->orig_sel.local_pp &= ~0x00FF0000u;
    }
    fw_conn_request_t* r = _fw_proc_replace_connection(ctx, e, 0, 1);
    if (was_used) {
        nat_point_range(&r->sel[2], s->remote_addr, s->remote_pp);
        nat_point_range(&r->sel[3], s->local_addr, s->local_pp);
    }
    if (echo) {
        *s = keep;
        ctx->orig_sel = keep_orig;
    }
}

static int32_t _basic_napt_translate(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    bnapt_arg_t* a = data;
    if (fwp_inbound(ctx)) {
        FWP_LOG(ctx, 2, "[NAPT]: no dynamic binding found for incoming packet");
        return FW_DROP;
    }
    if (ctx->inner) {
        FWP_LOG(ctx, 2, "[NAPT]: no dynamic binding found for outgoing ICMP_UNREACH-like message");
        return FW_DROP;
    }
    _kpair_sel* s = ctx->sel;
    uint8_t proto = sel_proto(s->local_pp);
    if (proto == P_ICMP && !nat_icmp_echo_like(sel_icmp_type(s->local_pp))) {
        FWP_LOG(ctx, 2, "[NAPT]: unsupported ICMP type: %u, expecting ICMP_ECHO-like packet",
                sel_icmp_type(s->local_pp));
        return FW_DROP;
    }
    if (proto != P_ICMP && proto != P_TCP && proto != P_UDP) {
        FWP_LOG(ctx, 2, "[NAPT]: unsupported IP-protocol: %u, expecting TCP/UDP/ICMP_ECHO-like packet", proto);
        return FW_DROP;
    }
    fw_repl_entry_t* e;
    bnapt_conn_t* c = fw_alloc_cb_arg(ctx, sizeof *c, &e);
    if (!c) return FW_ERROR;
    napt_binding_rec* b = &c->b;
    b->orig_addr = s->local_addr;
    b->orig_port = (uint16_t)s->local_pp;
    b->trans_addr = a->addr_lo;
    uint16_t plo = a->port_lo, phi = a->port_hi;
    if (proto == P_ICMP) {
        uint32_t w = settings_word(1);
        plo = (uint16_t)(w >> 16);
        phi = (uint16_t)w;
    }
    b->trans_port = plo;
    napt_binding_set_port_end(b, phi);
    int kind = proto == P_ICMP ? TRK_ICMP : proto == P_UDP ? TRK_UDP : TRK_TCP;
    int res = kind == TRK_ICMP ? _napt_icmp_binding_add(a->addr_hi, s->remote_addr, b)
                               : _napt_tcp_udp_binding_add(a->addr_hi, s->remote_addr, (uint16_t)s->remote_pp,
                                                           kind == TRK_TCP ? NAPT_PROTO_TCP : NAPT_PROTO_UDP, b);
    if (res < 0) {
        int32_t v = _napt_log_alloc_binding_error(ctx, res, a->addr_lo, a->addr_hi, plo, phi, b);
        fw_free_repl_entry(e);
        return v;
    }
    uint32_t ad = b->trans_addr - s->local_addr;
    uint16_t pd = (uint16_t)(b->trans_port - (uint16_t)s->local_pp);
    int32_t v = kind == TRK_ICMP ? _napt_translate_icmp(ad, pd, ctx) : _napt_translate_tcp_udp(ad, pd, ctx);
    if (v != FW_NEXT || res != NAPT_BIND_NEW) {
        if (v != FW_NEXT && res == NAPT_BIND_NEW) {
            if (kind == TRK_ICMP)
                napt_icmp_binding_remove(b);
            else
                napt_tcp_udp_binding_remove(kind == TRK_TCP ? NAPT_PROTO_TCP : NAPT_PROTO_UDP, b);
        }
        fw_free_repl_entry(e);
        return v;
    }
    c->stage = &k_bnapt_track[kind][a->outer_src ? 0 : 1];
    _napt_add_filter(ctx, e);
    if (kind == TRK_TCP) fw_proc_set_connection_ttl(ctx, 1200);
    return FW_NEXT;
}

static const fw_stage_t k_bnapt_stage = {_basic_napt_translate, nat_free_arg, NULL, "basic_napt", 0xDC};

/* a.a.a.a[..b.b.b.b][:p[..q]]; the port range stays as given when absent. */
static const char* __basic_napt_parse_translated_ip(const char* v, uint32_t* lo, uint32_t* hi, uint16_t* plo,
                                                    uint16_t* phi) {
    const char* s = _fw_parse_ip4_addr(v, lo);
    if (!s) return "failed to parse 'translated_ip' value";
    *hi = *lo;
    if (s[0] == '.' && s[1] == '.') {
        s = _fw_parse_ip4_addr(s + 2, hi);
        if (!s) return "failed to parse 'translated_ip' range value";
        if (*hi < *lo) return "bad 'translated_ip' address range: min > max";
    }
    if (*s == ':') {
        s = _fw_parse_uint16_t(s + 1, plo);
        if (!s) return "failed to parse 'translated_ip' range value";
        *phi = *plo;
        if (s[0] == '.' && s[1] == '.') {
            s = _fw_parse_uint16_t(s + 2, phi);
            if (!s || *phi < *plo) return "failed to parse 'translated_ip' range value";
        }
    }
    return fw_value_end(*s) ? NULL : "failed to parse 'translated_ip' value";
}
static const char* read_bnapt_translated_ip(const char* v, void* out) {
    bnapt_arg_t* a = out;
    return __basic_napt_parse_translated_ip(v, &a->addr_lo, &a->addr_hi, &a->port_lo, &a->port_hi);
}

static fw_cb_arg_t* _basic_napt_new_cb_arg(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel,
                                           _krange_sel* sel2) {
    (void)sel, (void)sel2;
    static const char* const lines[] = {"translated_ip=a.a.a.a[..b.b.b.b][:16384[..65535]]",
                                        "icmp_unreach_set_outer_src=1", "arp_reply=1", NULL};
    bnapt_arg_t v = {&k_bnapt_stage, 0, 0, 0, 0, 1};
    uint32_t w = settings_word(0), arp = 1;
    v.port_lo = (uint16_t)(w >> 16);
    v.port_hi = (uint16_t)w;
    const nat_opt_t steps[] = {
        {NAT_OPT_READ, "translated_ip", &v, NULL, "'translated_ip' is not specified", 0, read_bnapt_translated_ip},
        NAT_OPT_OUTER_SRC(&v.outer_src),
        NAT_OPT_ARP_REPLY(&arp)};
    if (!nat_read_options(ctx, options, steps, NAT_STEPS(steps), lines, 0)) return NULL;
    if (arp && !new_cb_add_nat_arp_range(ctx, v.addr_lo, v.addr_hi)) {
        _fw_log_message(2, ctx, "failed to add arp range");
        return NULL;
    }
    return nat_static_arg_of(ctx, &v, sizeof v);
}

const fw_proc_info_t fw_proc_basic_napt = {
    "basic_napt",
    "translate output TCP/UDP/ICMP_ECHO-like packet source IP-address to some value from given IP-address range,\n"
    "translate TCP/UDP source port or ICMP id to dynamically allocated one from given TCP/UDP port range (range for "
    "ICMP id is fixed: 0..65535),\n"
    "translate back input packet destination IP-address and TCP/UDP port or ICMP id;\n"
    "if arp_reply is 1, then add translated IP-address range to global list of 'local' IP-addresses - the system "
    "will answer on ARP WHO HAS requests asking for these IP-addresses;\n"
    "translate inner header of ICMP_UNREACH-like packets matched filter by inner header,\n"
    "for output packets outer header translate only if icmp_unreach_set_outer_src is 1,\n"
    "for input packets, outer header translate only if outer destination ip equals inner source ip;\n"
    "drop other packets;\n"
    "parameters:\n"
    "translated_ip=a.a.a.a[..b.b.b.b][:16384[..65535]]\n"
    "icmp_unreach_set_outer_src=1\n"
    "arp_reply=1",
    _basic_napt_new_cb_arg,
    _init_settings,
    _fini_settings,
    _basic_napt_set_settings};
