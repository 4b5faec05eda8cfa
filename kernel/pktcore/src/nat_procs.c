/* The translating procedures of the module main: basic_nat (a subnet shift)
 * and basic_natr (redirection of one local address and port, or a subnet
 * shift of input destinations). Both are stateless: every packet is shifted
 * by the deltas fixed at binding time. */
#include "ki/ki_byteorder.h"
#include "pktcore/fw_procs.h"
#include "pktcore/nat_xlate.h"

#define P_TCP 6u
#define P_UDP 17u

static void nat_free_arg(fw_cb_arg_t* arg) { fw_free_cb_arg(arg, arg->size); }

/* ---- shared: the local ranges of the output block (list 1) and input block (list 2) ---- */
static _sel_range* local_ranges(_krange_sel* b, uint32_t* n) {
    *n = b->count > b->split ? b->count - b->split : 0;
    return b->ranges + b->split;
}

/* The smallest low address of a list (0 for an empty one). */
static uint32_t min_low_addr(_krange_sel* b) {
    uint32_t n;
    _sel_range* r = local_ranges(b, &n);
    uint32_t m = n ? r[0].low.addr : 0;
    for (uint32_t i = 1; i < n; i++)
        if (r[i].low.addr < m) m = r[i].low.addr;
    return m;
}

static void shift_addrs(_krange_sel* b, uint32_t delta) {
    uint32_t n;
    _sel_range* r = local_ranges(b, &n);
    for (uint32_t i = 0; i < n; i++) {
        r[i].low.addr += delta;
        r[i].high.addr += delta;
    }
}

static int add_arp_ranges(fw_load_ctx_t* ctx, _krange_sel* b) {
    uint32_t n;
    _sel_range* r = local_ranges(b, &n);
    for (uint32_t i = 0; i < n; i++)
        if (!new_cb_add_nat_arp_range(ctx, r[i].low.addr, r[i].high.addr)) {
            _fw_log_message(2, ctx, "failed to add arp range");
            return 0;
        }
    return 1;
}

static const char k_no_min[] = "bad filter selector: minimal local ip address is 0.0.0.0";

/* An address value that must fill the whole option value. */
static int parse_addr_value(const char* v, uint32_t* out) {
    const char* e = _fw_parse_ip4_addr(v, out);
    return e && fw_value_end(*e);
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

static const char* parse_flags(const char* outer_v, const char* arp_v, uint32_t* outer, uint32_t* arp) {
    if (__arg_parse_bool(outer_v, outer, 1) < 0)
        return "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1";
    if (__arg_parse_bool(arp_v, arp, 1) < 0) return "failed to parse 'arp_reply' value, expecting 0 or 1";
    return NULL;
}

static fw_cb_arg_t* basic_nat_new(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel, _krange_sel* sel2) {
    static const char* const lines[] = {"base_ip=0.0.0.0", "icmp_unreach_set_outer_src=1", "arp_reply=1", NULL};
    fw_opt_t t[] = {{"base_ip", NULL}, {"icmp_unreach_set_outer_src", NULL}, {"arp_reply", NULL}};
    uint32_t base = 0, outer = 1, arp = 1;
    const char* cur = options;
    const char* err = fw_get_options(ctx, &cur, t, 3);
    if (!err && !t[0].value) err = "'base_ip' is not specified";
    if (!err && !parse_addr_value(t[0].value, &base)) err = "failed to parse 'base_ip' value";
    if (!err) err = parse_flags(t[1].value, t[2].value, &outer, &arp);
    uint32_t m = err ? 0 : min_low_addr(sel);
    if (!err && m == 0) err = k_no_min;
    if (err) {
        fwp_refuse(ctx, 0, err, options, lines);
        return NULL;
    }
    uint32_t delta = base - m;
    shift_addrs(sel2, delta);
    if (arp && !add_arp_ranges(ctx, sel2)) return NULL;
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
    basic_nat_new, NULL, NULL, NULL};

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
static int32_t natr_outer_run(void* d, fw_run_ctx_t* c, uint32_t p) { (void)p; return natr_run(d, c, 1); }
static int32_t natr_plain_run(void* d, fw_run_ctx_t* c, uint32_t p) { (void)p; return natr_run(d, c, 0); }

static int32_t natr_port_run(basic_natr_port_arg_t* a, fw_run_ctx_t* c, int outer) {
    if (c->inner) return _napt_translate_icmp_unreach_tcp_udp_icmp(0, a->port_delta, c, outer);
    return _napt_translate_tcp_udp_port(a->port_delta, c);
}
static int32_t natr_port_outer_run(void* d, fw_run_ctx_t* c, uint32_t p) { (void)p; return natr_port_run(d, c, 1); }
static int32_t natr_port_plain_run(void* d, fw_run_ctx_t* c, uint32_t p) { (void)p; return natr_port_run(d, c, 0); }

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

static fw_cb_arg_t* basic_natr_new(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel, _krange_sel* sel2) {
    static const char* const lines[] = {"translated_ip=0.0.0.0", "translated_port=0", "icmp_unreach_set_outer_src=1",
                                        "arp_reply=1", NULL};
    fw_opt_t t[] = {{"translated_ip", NULL}, {"translated_port", NULL}, {"icmp_unreach_set_outer_src", NULL},
                    {"arp_reply", NULL}};
    uint32_t tip = 0, outer = 1, arp = 1;
    uint16_t tport = 0;
    const char* cur = options;
    const char* err = fw_get_options(ctx, &cur, t, 4);
    if (!err && t[0].value && !parse_addr_value(t[0].value, &tip)) err = "failed to parse translated_ip value";
    if (!err && t[1].value) {
        const char* e = _fw_parse_uint16_t(t[1].value, &tport);
        if (!e || !fw_value_end(*e)) err = "failed to parse translated_port value";
    }
    if (!err) err = parse_flags(t[2].value, t[3].value, &outer, &arp);
    if (!err && tip == 0 && tport == 0) err = "neither non-zero translated_ip or translated_port is specified";
    if (err) {
        fwp_refuse(ctx, 0, err, options, lines);
        return NULL;
    }
    if (tport == 0) {
        /* A shift of the input destinations onto the translated subnet. */
        uint32_t m = min_low_addr(sel2);
        if (m == 0) {
            _fw_log_message(2, ctx, "%s", k_no_min);
            return NULL;
        }
        shift_addrs(sel, tip - m);
        if (arp && !add_arp_ranges(ctx, sel)) return NULL;
        return nat_static_arg(ctx, &k_basic_nat_stages[outer ? 1 : 0], m - tip);
    }
    _sel_range* in = single_point(sel2);
    _sel_range* out = single_point(sel);
    if (!in || !out || sel_proto(in->low.pp) != sel_proto(out->low.pp)) {
        _fw_log_message(2, ctx,
                        "bad filter selector: if tranlated_port != 0 then local part of filter selector must be of one "
                        "IP-address and TCP/UDP port");
        return NULL;
    }
    uint32_t p_addr = in->low.addr;
    uint16_t p_port = (uint16_t)in->low.pp;
    if (tip) out->low.addr = out->high.addr = tip;
    out->low.pp = out->high.pp = (out->low.pp & 0xFFFF0000u) | tport;
    if (tip && arp && !new_cb_add_nat_arp_range(ctx, tip, tip)) {
        _fw_log_message(2, ctx, "failed to add arp range");
        return NULL;
    }
    const fw_stage_t* st = &k_natr_stages[(tip ? 2 : 0) + (outer ? 0 : 1)];
    fw_cb_arg_t* arg = fw_alloc_static_arg(ctx, tip ? sizeof(basic_natr_arg_t) : sizeof(basic_natr_port_arg_t));
    if (!arg) {
        _fw_log_message(3, ctx, "memory allocation failed");
        return NULL;
    }
    if (tip) {
        basic_natr_arg_t* a = fw_arg_data(arg);
        a->stage = st;
        a->addr_delta = p_addr - tip;
        a->port_delta = (uint16_t)(p_port - tport);
    } else {
        basic_natr_port_arg_t* a = fw_arg_data(arg);
        a->stage = st;
        a->port_delta = (uint16_t)(p_port - tport);
    }
    return arg;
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
    basic_natr_new, NULL, NULL, NULL};
