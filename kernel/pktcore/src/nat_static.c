/* nat, the subnet shift of the module legacy that follows FTP control
 * connections: the local side's PORT commands and 227 replies announce the
 * translated address, and the control connection's sequence numbers move by
 * the size changes those rewrites made. */
#include "ki/ki_byteorder.h"
#include "pktcore/fw_ftp.h"
#include "pktcore/fw_procs.h"
#include "pktcore/nat_ftp.h"
#include "pktcore/nat_opts.h"
#include "pktcore/nat_xlate.h"

#define P_TCP 6u

typedef struct static_nat_arg {
    const fw_stage_t* stage;
    uint32_t delta;
    uint16_t in_ctrl_port, out_ctrl_port;
    uint32_t allow_redirect;
    fw_tcp_timeouts_t timeouts;
} static_nat_arg_t;

typedef struct static_nat_ctrl {
    const fw_stage_t* stage;
    uint32_t delta;
    tcp_seq_state_t seq;
    uint32_t allow_redirect;
    fw_tcp_timeouts_t timeouts;
} static_nat_ctrl_t;

static void _static_nat_delete_cb_arg(fw_cb_arg_t* arg) { fw_free_cb_arg(arg, arg->size); }
static void _static_nat_ftp_track_ctrl_delete_cb_arg(fw_cb_arg_t* arg) {
    tcp_seq_state_fini(&((static_nat_ctrl_t*)fw_arg_data(arg))->seq);
    fw_free_cb_arg(arg, arg->size);
}

/* The TCP header's first 20 bytes, or none (logged). */

/* Replaces the address text at offset off of the copied payload when
 * rewrite says so; the size change through *change. 0: DROP. */
static int rewrite(fw_run_ctx_t* ctx, uint32_t payload_at, const char* buf, const char* text, const char* addr_end,
                   uint32_t addr, uint32_t delta, const char* what, int32_t* change) {
    uint32_t at = payload_at + (uint32_t)(text - buf);
    if (!ftp_addr_replace(ctx, at, (uint32_t)(addr_end - text), addr + delta, change)) {
        FWP_LOG(ctx, 2, "[NAT]: failed to linearize the packet");
        return 0;
    }
    char a[16], b[16];
    nat_ip_text(a, addr);
    nat_ip_text(b, addr + delta);
    FWP_LOG(ctx, 0, "[NAT]: FTP %s addr replaced from %s to %s", what, a, b);
    return 1;
}

/* The control connection's inspection of one untranslated segment: FW_NEXT or FW_DROP. */
static int32_t ___static_nat_ftp_track_ctrl(static_nat_ctrl_t* c, fw_run_ctx_t* ctx, const uint8_t th[20],
                                            uint32_t ihl) {
    uint32_t thl = (uint32_t)(th[12] >> 4) * 4u;
    const uint8_t* ip = fwp_ip(ctx, 20);
    uint32_t len = ip ? ki_load_be16(ip + 2) : 0;
    uint32_t offset;
    if (fwp_inbound(ctx)) {
        offset = _get_ack_diff(&c->seq, ki_load_be32(th + 8));
    } else {
        int32_t change = 0;
        char buf[75];
        const char* text;
        uint32_t addr;
        uint16_t port;
        const char* addr_end;
        uint32_t local = ctx->sel->local_addr;
        if ((text = _check_ftp_pasv_reply(ctx, ihl, thl, len, buf))) {
            /* scan_ftp_pasv_reply stops at '(': the address text begins after it. */
            if (!scan_ftp_pasv_reply(text, &addr, &port, &addr_end)) {
                FWP_LOG(ctx, 2, "[NAT]: ftp pasive mode: failed to parse reply to PASV command");
                return FW_DROP;
            }
            const char* open = text;
            while (*open != '(') open++;
            if (addr == local &&
                !rewrite(ctx, ihl + thl, buf, open + 1, addr_end, addr, c->delta, "PASV reply", &change))
                return FW_DROP;
        } else if ((text = _check_ftp_port(ctx, ihl, thl, len, buf))) {
            if (!scan_ftp_port(text, &addr, &port, &addr_end)) {
                FWP_LOG(ctx, 2, "[NAT]: ftp active mode: failed to parse PORT command");
                return FW_DROP;
            }
            if ((c->allow_redirect || addr == local) &&
                !rewrite(ctx, ihl + thl, buf, text, addr_end, addr, c->delta, "cmd PORT", &change))
                return FW_DROP;
        }
        uint32_t plen = len > ihl + thl ? len - ihl - thl : 0;
        offset = _update_tcp_seq(&c->seq, ki_load_be32(th + 4), (uint16_t)plen, change);
    }
    if (offset && !_nat_tcp_seq_offset(ctx, offset)) return FW_DROP;
    fw_proc_set_connection_ttl(ctx, 1200);
    return FW_NEXT;
}

static int32_t ctrl_track(void* data, fw_run_ctx_t* ctx, int outer) {
    static_nat_ctrl_t* c = data;
    if (!ctx->inner) {
        uint8_t th[20];
        uint32_t ihl;
        if (!nat_tcp_header(ctx, th, &ihl, "[NAT]: too small packet without 20 bytes of TCP header")) return FW_DROP;
        if (___static_nat_ftp_track_ctrl(c, ctx, th, ihl) == FW_DROP) return FW_DROP;
    }
    return _nat_translate(c->delta, ctx, outer);
}
static int32_t ctrl_outer(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return ctrl_track(d, c, 1);
}
static int32_t ctrl_plain(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return ctrl_track(d, c, 0);
}

static const fw_stage_t k_ctrl_stages[2] = {
    {ctrl_outer, _static_nat_ftp_track_ctrl_delete_cb_arg, NULL, "nat_icmp_unreach_set_outer_src:ftp_track_ctrl", 0xF3},
    {ctrl_plain, _static_nat_ftp_track_ctrl_delete_cb_arg, NULL, "nat:ftp_track_ctrl", 0xF3},
};

static void shift_local(_sel_range* local, int32_t sign, uint32_t delta) {
    uint32_t d = sign < 0 ? (uint32_t)-delta : delta;
    local->low.addr += d;
    local->high.addr += d;
}

/* Starts tracking a control connection on its first packet: FW_NEXT, FW_DROP or FW_ERROR. */
static int32_t start_ctrl(static_nat_arg_t* a, fw_run_ctx_t* ctx, int outer) {
    uint8_t th[20];
    uint32_t ihl;
    if (!nat_tcp_header(ctx, th, &ihl, "[NAT]: too small packet without 20 bytes of TCP header")) return FW_DROP;
    fw_repl_entry_t* e;
    static_nat_ctrl_t* c = fw_alloc_cb_arg(ctx, sizeof *c, &e);
    if (!c) return FW_ERROR;
    int in = fwp_inbound(ctx);
    uint32_t start = ki_load_be32(th + (in ? 8 : 4)) - 1;
    if (!tcp_seq_state_init(&c->seq, start, !in || (th[13] & 0x10))) {
        FWP_LOG(ctx, 2, "failed to initialize seq_lock");
        fw_free_repl_entry(e);
        return FW_ERROR;
    }
    c->stage = &k_ctrl_stages[outer ? 0 : 1];
    c->delta = a->delta;
    c->allow_redirect = a->allow_redirect;
    c->timeouts = a->timeouts;
    fw_conn_request_t* r = _fw_proc_replace_connection(ctx, e, 0, 1);
    /* Made from the untranslated packet: the other direction sees translated local addresses. */
    if (in)
        shift_local(&r->sel[1], -1, a->delta);
    else
        shift_local(&r->sel[3], 1, a->delta);
    return ___static_nat_ftp_track_ctrl(c, ctx, th, ihl);
}

static int32_t __static_nat_translate(static_nat_arg_t* a, fw_run_ctx_t* ctx, int outer) {
    const _kpair_sel* s = ctx->sel;
    if (!ctx->inner && sel_proto(s->local_pp) == P_TCP) {
        int in = fwp_inbound(ctx);
        uint16_t port = in ? (uint16_t)s->local_pp : (uint16_t)s->remote_pp;
        if (port == (in ? a->in_ctrl_port : a->out_ctrl_port) && !fwp_later_fragment(ctx)) {
            int32_t v = start_ctrl(a, ctx, outer);
            if (v != FW_NEXT) return v;
        }
    }
    return _nat_translate(a->delta, ctx, outer);
}
static int32_t nat_outer(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return __static_nat_translate(d, c, 1);
}
static int32_t nat_plain(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return __static_nat_translate(d, c, 0);
}

static const fw_stage_t k_nat_stages[2] = {
    {nat_outer, _static_nat_delete_cb_arg, NULL, "nat_icmp_unreach_set_outer_src", 0xFB},
    {nat_plain, _static_nat_delete_cb_arg, NULL, "nat", 0xFB},
};
/* nat's reading: the argument, with ftp_ctrl_port the default of both direction ports. */
typedef struct static_nat_opts {
    static_nat_arg_t v;
    uint16_t ctrl;
} static_nat_opts_t;

static const char* default_direction_ports(const char* value, void* out) {
    (void)value;
    static_nat_opts_t* o = out;
    o->v.in_ctrl_port = o->v.out_ctrl_port = o->ctrl;
    return NULL;
}

static fw_cb_arg_t* _static_nat_new_cb_arg(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel,
                                           _krange_sel* sel2) {
    static const char* const lines[] = {"base_ip=255.255.255.255",
                                        "icmp_unreach_set_outer_src=1",
                                        "arp_reply=1",
                                        "ftp_ctrl_port=21",
                                        "ftp_in_ctrl_port=ftp_ctrl_port",
                                        "ftp_out_ctrl_port=ftp_ctrl_port",
                                        "allow_active_data_redirect=1",
                                        "estab_t=7200",
                                        "syn_sent_t=120",
                                        "syn_rcvd_t=60",
                                        "fin_wait_t=120",
                                        "time_wait_t=120",
                                        "closing_t=20",
                                        "close_wait_t=1800",
                                        "last_ack_t=30",
                                        NULL};
    static_nat_opts_t o;
    ki_memset(&o, 0, sizeof o);
    o.ctrl = 21;
    static_nat_arg_t* v = &o.v;
    uint32_t base = 0, outer = 1, arp = 1;
    nat_min_local_t min = {sel, 0};
    const nat_opt_t steps[] = {
        NAT_OPT_BASE_IP(&base),
        NAT_OPT_OUTER_SRC(&outer),
        NAT_OPT_ARP_REPLY(&arp),
        NAT_OPT_UINT16("ftp_ctrl_port", &o.ctrl, "failed to parse ftp_ctrl_port value"),
        NAT_OPT_RULE(default_direction_ports, &o),
        NAT_OPT_UINT16("ftp_in_ctrl_port", &v->in_ctrl_port, "failed to parse ftp_in_ctrl_port value"),
        NAT_OPT_UINT16("ftp_out_ctrl_port", &v->out_ctrl_port, "failed to parse ftp_out_ctrl_port value"),
        NAT_OPT_ALLOW_REDIRECT(&v->allow_redirect),
        NAT_OPT_TCP_TIMEOUTS(&v->timeouts),
        NAT_OPT_MIN_LOCAL(&min),
    };
    if (!nat_read_options(ctx, options, steps, NAT_STEPS(steps), lines, 0)) return NULL;
    v->delta = base - min.addr;
    nat_shift_local_addrs(sel2, v->delta);
    if (arp && !nat_add_arp_ranges(ctx, sel2)) return NULL;
    v->stage = &k_nat_stages[outer ? 0 : 1];
    return nat_static_arg_of(ctx, v, sizeof *v);
}

fw_cb_arg_t* static_nat_form(fw_load_ctx_t* ctx, uint32_t delta, uint16_t in_ctrl_port, uint16_t out_ctrl_port,
                             uint32_t allow_redirect, const fw_tcp_timeouts_t* timeouts, int outer) {
    static_nat_arg_t v;
    ki_memset(&v, 0, sizeof v);
    v.stage = &k_nat_stages[outer ? 0 : 1];
    v.delta = delta;
    v.in_ctrl_port = in_ctrl_port;
    v.out_ctrl_port = out_ctrl_port;
    v.allow_redirect = allow_redirect;
    v.timeouts = *timeouts;
    return nat_static_arg_of(ctx, &v, sizeof v);
}

const fw_proc_info_t fw_proc_nat = {
    "nat",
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
    "b) otherwise translate outer header, inner header translated only if outer source ip == inner destination ip;\n"
    "- for _input_ ICMP_UNREACH-like packet, if outer destination ip != inner source ip then:\n"
    "a) if packet was matched by inner selector, translate inner header anyway,\n"
    "don't translate outer header (this is likely invalid ICMP_UNREACH-like packet);\n"
    "b) otherwise translate outer header, inner header translated only if outer destination ip == inner source ip;\n"
    "fix FTP active and passive mode commands: PORT and PASV REPLY;\n"
    "if allow_active_data_redirect is 1 then don't ignore FTP active mode PORT command redirecting data stream to "
    "another client;\n"
    "parameters:\n"
    "base_ip=255.255.255.255\n"
    "icmp_unreach_set_outer_src=1\n"
    "arp_reply=1\n"
    "ftp_ctrl_port=21\n"
    "ftp_in_ctrl_port=ftp_ctrl_port\n"
    "ftp_out_ctrl_port=ftp_ctrl_port\n"
    "allow_active_data_redirect=1\n"
    "estab_t=7200\n"
    "syn_sent_t=120\n"
    "syn_rcvd_t=60\n"
    "fin_wait_t=120\n"
    "time_wait_t=120\n"
    "closing_t=20\n"
    "close_wait_t=1800\n"
    "last_ack_t=30",
    _static_nat_new_cb_arg,
    NULL,
    NULL,
    NULL};
