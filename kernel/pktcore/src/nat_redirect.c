/* nat_redirect, the redirecting procedure of the module legacy for a server
 * on the inside network. Without FTP it makes nat's or basic_natr's
 * argument. With ftp=1 it redirects incoming FTP control connections to the
 * server and follows them: active-mode data connections the server opens
 * toward a PORT address, and passive-mode data connections, for which a
 * translated port toward the client is reserved when the server's reply is
 * rewritten and resolved when the client connects. */
#include "ki/ki_byteorder.h"
#include "pktcore/fw_ftp.h"
#include "pktcore/fw_procs.h"
#include "pktcore/nat_binding.h"
#include "pktcore/nat_ftp.h"
#include "pktcore/nat_opts.h"
#include "pktcore/nat_xlate.h"

#define P_TCP 6u
#define TCP_PP(port) (P_TCP << 24 | (uint32_t)(port))

typedef struct natr_ftp_arg {
    const fw_stage_t* stage;
    uint32_t addr_delta;
    uint16_t act_port_out; /* the server's active data port as the outside sees it */
    uint16_t act_port_srv; /* the server's own active data port */
    uint16_t pasv_min, pasv_max;
    uint16_t port_delta;
    uint8_t passive; /* control copy: the client asked for passive mode */
    uint8_t allow_redirect;
    fw_tcp_timeouts_t timeouts;
} natr_ftp_arg_t;

typedef struct natr_ctrl {
    const fw_stage_t* stage;
    natr_ftp_arg_t a; /* its own stage word unused */
    tcp_seq_state_t seq;
} natr_ctrl_t;

typedef struct natr_active {
    const fw_stage_t* stage;
    uint32_t addr_delta;
    uint16_t port_delta;
    uint16_t server_seen;
    fw_tcp_timeouts_t timeouts;
} natr_active_t;

typedef struct natr_expect {
    const fw_stage_t* stage;
    napt_binding_rec res;
    ki_atomic_t pending;
    fw_tcp_timeouts_t timeouts;
} natr_expect_t;

typedef struct natr_passive {
    const fw_stage_t* stage;
    napt_binding_rec b;
    fw_tcp_timeouts_t timeouts;
} natr_passive_t;

/* ---- delete functions ---- */
static void free_arg(fw_cb_arg_t* arg) { fw_free_cb_arg(arg, arg->size); }
static void ctrl_delete(fw_cb_arg_t* arg) {
    tcp_seq_state_fini(&((natr_ctrl_t*)fw_arg_data(arg))->seq);
    free_arg(arg);
}
static void expect_delete(fw_cb_arg_t* arg) {
    natr_expect_t* x = fw_arg_data(arg);
    if (KI_ATOMIC_XCHG(&x->pending, 0)) napt_tcp_udp_binding_unreserve_port(NAPT_PROTO_TCP, &x->res);
    free_arg(arg);
}
static void passive_delete(fw_cb_arg_t* arg) {
    napt_tcp_udp_binding_remove(NAPT_PROTO_TCP, &((natr_passive_t*)fw_arg_data(arg))->b);
    free_arg(arg);
}

/* ---- translation of a tracked TCP connection ---- */
static int32_t _nat_redirect_track_tcp(uint32_t ad, uint16_t pd, fw_run_ctx_t* ctx, int outer) {
    if (ctx->inner) return _napt_translate_icmp_unreach_tcp_udp_icmp(ad, pd, ctx, outer);
    int32_t v = _napt_translate_tcp_udp(ad, pd, ctx);
    if (v == FW_NEXT) fw_proc_set_connection_ttl(ctx, 1200);
    return v;
}

static void set_port(_sel_range* r, uint16_t port) {
    r->low.pp = (r->low.pp & 0xFFFF0000u) | port;
    r->high.pp = (r->high.pp & 0xFFFF0000u) | port;
}

/* ---- stages (defined below) ---- */
enum { ST_MAIN, ST_CTRL, ST_ACTIVE, ST_WIDE, ST_PASSIVE };
static const fw_stage_t k_stages[5][2];

/* ---- the control connection's inspection: 0 to go on, else the result ---- */
static int32_t file_active(natr_ctrl_t* c, fw_run_ctx_t* ctx, uint32_t addr, uint16_t port) {
    fw_repl_entry_t* e;
    natr_active_t* d = fw_alloc_cb_arg(ctx, sizeof *d, &e);
    if (!d) return FW_ERROR;
    d->stage = &k_stages[ST_ACTIVE][c->stage == &k_stages[ST_CTRL][0] ? 0 : 1];
    d->addr_delta = c->a.addr_delta;
    d->port_delta = (uint16_t)(c->a.act_port_out - c->a.act_port_srv);
    d->server_seen = 0;
    d->timeouts = c->a.timeouts;
    uint32_t local = ctx->sel->local_addr;
    fw_conn_request_t* r = _fw_proc_replace_connection(ctx, e, 1, 0);
    /* The server's connection from its active port toward the announced endpoint. */
    nat_point_range(&r->sel[2], addr, TCP_PP(port));
    set_port(&r->sel[3], c->a.act_port_out);
    nat_point_range(&r->sel[0], addr, TCP_PP(port));
    r->sel[1].low.addr = r->sel[1].high.addr = local - c->a.addr_delta;
    set_port(&r->sel[1], c->a.act_port_srv);
    r->ttl = 1200;
    return 0;
}

static int32_t file_passive(natr_ctrl_t* c, fw_run_ctx_t* ctx, uint32_t ihl, uint32_t thl, const char* buf,
                            const char* text, int32_t* change) {
    uint32_t addr;
    uint16_t port;
    const char* addr_end;
    const char* end = scan_ftp_pasv_reply(text, &addr, &port, &addr_end);
    if (!end) {
        FWP_LOG(ctx, 2, "[NATR_FTP]: ftp pasive mode: failed to parse server reply to PASV command");
        return FW_DROP;
    }
    if (addr != ctx->sel->local_addr) return 0;
    fw_repl_entry_t* e;
    natr_expect_t* x = fw_alloc_cb_arg(ctx, sizeof *x, &e);
    if (!x) return FW_ERROR;
    KI_ATOMIC_SET(&x->pending, 1);
    x->res.orig_addr = addr;
    x->res.orig_port = port;
    x->res.trans_addr = addr + c->a.addr_delta;
    x->res.trans_port = c->a.pasv_min;
    napt_binding_set_port_end(&x->res, c->a.pasv_max);
    int v = _napt_tcp_udp_binding_reserve_port(ctx->sel->remote_addr, NAPT_PROTO_TCP, &x->res);
    if (v != NAPT_BIND_NEW) {
        char a[16];
        nat_ip_text(a, addr + c->a.addr_delta);
        if (v == NAPT_BIND_EXHAUSTED)
            FWP_LOG(ctx, 2,
                    "[NATR_FTP]: no free dynamic ports available in range %u..%u to reserve binding for passive ftp "
                    "data connection to server port %u, for translated server IP-address '%s'",
                    c->a.pasv_min, c->a.pasv_max, port, a);
        else
            FWP_LOG(ctx, 2, "[NATR_FTP]: no memory: failed to reserve binding for passive ftp data connection");
        KI_ATOMIC_SET(&x->pending, 0);
        fw_free_repl_entry(e);
        return v == NAPT_BIND_EXHAUSTED ? FW_DROP : FW_ERROR;
    }
    /* The six numbers between the parentheses: scan_ftp_pasv_reply stopped at the first '('. */
    const char* open = text;
    while (*open != '(') open++;
    uint32_t at = ihl + thl + (uint32_t)(open + 1 - buf), old_len = (uint32_t)(end - 1 - (open + 1));
    if (!_napt_translate_ftp_addr_port(ctx, at, old_len, x->res.trans_addr, x->res.trans_port, change)) {
        FWP_LOG(ctx, 2, "[NAPT]: failed to linearize the packet");
        napt_tcp_udp_binding_unreserve_port(NAPT_PROTO_TCP, &x->res);
        KI_ATOMIC_SET(&x->pending, 0);
        fw_free_repl_entry(e);
        return FW_ERROR;
    }
    x->stage = &k_stages[ST_WIDE][c->stage == &k_stages[ST_CTRL][0] ? 0 : 1];
    x->timeouts = c->a.timeouts;
    fw_conn_request_t* r = _fw_proc_replace_connection(ctx, e, 1, 0);
    /* The client's connection, from any of its ports, to the translated endpoint. */
    nat_point_range(&r->sel[3], x->res.trans_addr, TCP_PP(x->res.trans_port));
    r->sel[2].low.pp = 0;
    r->sel[2].high.pp = 0xFFFFFFFFu;
    /* Output packets never match it: address 0.0.0.0 on both sides (a range,
     * so that the connection is a range filter like its input pair). */
    ki_memset(&r->sel[0], 0, 2 * sizeof(_sel_range));
    r->sel[0].high.pp = 0xFFFFFFFFu;
    r->ttl = 1200;
    return 0;
}

static int32_t ___nat_redirect_ftp_track_ctrl(natr_ctrl_t* c, fw_run_ctx_t* ctx, const uint8_t th[20], uint32_t ihl) {
    uint32_t thl = (uint32_t)(th[12] >> 4) * 4u;
    const uint8_t* ip = fwp_ip(ctx, 20);
    uint32_t len = ip ? ki_load_be16(ip + 2) : 0;
    uint32_t offset;
    if (fwp_inbound(ctx)) {
        char buf[75];
        const char* text = c->a.act_port_out ? _check_ftp_port(ctx, ihl, thl, len, buf) : NULL;
        if (text) {
            uint32_t addr;
            uint16_t port;
            const char* addr_end;
            if (!scan_ftp_port(text, &addr, &port, &addr_end)) {
                FWP_LOG(ctx, 2, "[NATR_FTP]: ftp active mode: failed to parse PORT command");
                return FW_DROP;
            }
            if (c->a.allow_redirect || addr == ctx->sel->remote_addr) {
                int32_t v = file_active(c, ctx, addr, port);
                if (v) return v;
            }
        } else if (c->a.pasv_min && !c->a.passive && check_ftp_pasv(ctx, ihl, thl, len)) {
            c->a.passive = 1;
        }
        offset = _get_ack_diff(&c->seq, ki_load_be32(th + 8));
    } else {
        int32_t change = 0;
        char buf[75];
        const char* text;
        if (c->a.pasv_min && c->a.passive && (text = _check_ftp_pasv_reply(ctx, ihl, thl, len, buf))) {
            int32_t v = file_passive(c, ctx, ihl, thl, buf, text, &change);
            if (v) return v;
        }
        uint32_t plen = len > ihl + thl ? len - ihl - thl : 0;
        offset = _update_tcp_seq(&c->seq, ki_load_be32(th + 4), (uint16_t)plen, change);
    }
    if (offset && !_nat_tcp_seq_offset(ctx, offset)) return FW_DROP;
    return 0;
}

/* ---- stages ---- */
static int32_t __nat_redirect_ftp(natr_ftp_arg_t* a, fw_run_ctx_t* ctx, int outer) {
    if (ctx->inner) {
        FWP_LOG(ctx, 0, "[NATR_FTP]: unexpected ICMP_UNREACH-like icmp message");
        return FW_DROP;
    }
    if (!fwp_inbound(ctx)) {
        FWP_LOG(ctx, 0, "[NATR_FTP]: outgoing ftp-server reply prior incomig ftp-client request not allowed");
        return FW_DROP;
    }
    uint8_t th[20];
    uint32_t ihl;
    if (!nat_tcp_header(ctx, th, &ihl, "[NATR_FTP]: too small packet without 20 bytes of TCP header")) return FW_DROP;
    fw_repl_entry_t* e;
    natr_ctrl_t* c = fw_alloc_cb_arg(ctx, sizeof *c, &e);
    if (!c) return FW_ERROR;
    if (!tcp_seq_state_init(&c->seq, ki_load_be32(th + 8) - 1, th[13] & 0x10)) {
        FWP_LOG(ctx, 2, "failed to initialize seq_lock");
        fw_free_repl_entry(e);
        return FW_ERROR;
    }
    c->a = *a;
    c->a.passive = 0;
    c->stage = &k_stages[ST_CTRL][outer ? 0 : 1];
    fw_conn_request_t* r = _fw_proc_replace_connection(ctx, e, 0, 1);
    /* The server's replies carry its own endpoint. */
    r->sel[1].low.addr -= a->addr_delta;
    r->sel[1].high.addr -= a->addr_delta;
    set_port(&r->sel[1], (uint16_t)((uint16_t)r->sel[1].low.pp - a->port_delta));
    r->lock = 1;
    int32_t v = ___nat_redirect_ftp_track_ctrl(c, ctx, th, ihl);
    if (v) return v;
    return _nat_redirect_track_tcp(a->addr_delta, a->port_delta, ctx, outer);
}

static int32_t __nat_redirect_ftp_track_ctrl(natr_ctrl_t* c, fw_run_ctx_t* ctx, int outer) {
    if (!ctx->inner) {
        uint8_t th[20];
        uint32_t ihl;
        if (!nat_tcp_header(ctx, th, &ihl, "[NATR_FTP]: too small ftp control packet without 20 bytes of TCP header"))
            return FW_DROP;
        int32_t v = ___nat_redirect_ftp_track_ctrl(c, ctx, th, ihl);
        if (v) return v;
    }
    return _nat_redirect_track_tcp(c->a.addr_delta, c->a.port_delta, ctx, outer);
}

static int32_t __nat_redirect_ftp_data_active(natr_active_t* d, fw_run_ctx_t* ctx, int outer) {
    if (!ctx->inner) {
        if (!fwp_inbound(ctx)) {
            d->server_seen = 1;
        } else if (!d->server_seen) {
            FWP_LOG(ctx, 0, "[NATR_FTP]: ftp active mode: bad packet from client prior packet from server");
            return FW_DROP;
        }
    }
    return _nat_redirect_track_tcp(d->addr_delta, d->port_delta, ctx, outer);
}

static int32_t __nat_redirect_ftp_data_passive_wide(natr_expect_t* x, fw_run_ctx_t* ctx, int outer) {
    if (!fwp_inbound(ctx)) {
        FWP_LOG(ctx, 0, "[NATR_FTP]: ftp passive mode: bad data packet from server prior packet from client");
        return FW_DROP;
    }
    if (ctx->inner) {
        FWP_LOG(ctx, 2, "[NATR_FTP]: ftp passive mode: bad icmp reply on packet from ftp server passive data port");
        return FW_DROP;
    }
    int32_t v = _napt_translate_tcp_udp(x->res.trans_addr - x->res.orig_addr,
                                        (uint16_t)(x->res.trans_port - x->res.orig_port), ctx);
    if (v != FW_NEXT) return v;
    /* One worker resolves the reservation; a second first packet only passes. */
    if (!KI_ATOMIC_XCHG(&x->pending, 0)) return FW_NEXT;
    fw_repl_entry_t* e;
    natr_passive_t* p = fw_alloc_cb_arg(ctx, sizeof *p, &e);
    if (!p) {
        KI_ATOMIC_SET(&x->pending, 1);
        return FW_ERROR;
    }
    int res = napt_tcp_udp_binding_resolve((uint16_t)ctx->sel->remote_pp, NAPT_PROTO_TCP, &x->res, &p->b);
    if (res < 0) {
        if (res == NAPT_BIND_EXHAUSTED)
            FWP_LOG(ctx, 2, "[NATR_FTP]: translated endpoint already bound: passive ftp data connection refused");
        else
            FWP_LOG(ctx, 2, "[NATR_FTP]: no memory: failed to resolve binding for passive ftp data connection");
        fw_free_repl_entry(e);
        return FW_ERROR;
    }
    if (res == NAPT_BIND_EXISTS) {
        fw_free_repl_entry(e);
        return FW_NEXT;
    }
    p->stage = &k_stages[ST_PASSIVE][outer ? 0 : 1];
    p->timeouts = x->timeouts;
    _fw_proc_replace_connection(ctx, e, 0, 1);
    fw_proc_set_connection_ttl(ctx, 1200);
    return FW_NEXT;
}

static int32_t __nat_redirect_ftp_data_passive(natr_passive_t* p, fw_run_ctx_t* ctx, int outer) {
    return _nat_redirect_track_tcp(p->b.trans_addr - p->b.orig_addr, (uint16_t)(p->b.trans_port - p->b.orig_port), ctx,
                                   outer);
}

#define STAGE_FNS(name, fn, type)                                       \
    static int32_t name##_outer(void* d, fw_run_ctx_t* c, uint32_t p) { \
        (void)p;                                                        \
        return fn((type*)d, c, 1);                                      \
    }                                                                   \
    static int32_t name##_plain(void* d, fw_run_ctx_t* c, uint32_t p) { \
        (void)p;                                                        \
        return fn((type*)d, c, 0);                                      \
    }
STAGE_FNS(natr_main, __nat_redirect_ftp, natr_ftp_arg_t)
STAGE_FNS(natr_ctrl, __nat_redirect_ftp_track_ctrl, natr_ctrl_t)
STAGE_FNS(natr_active, __nat_redirect_ftp_data_active, natr_active_t)
STAGE_FNS(natr_wide, __nat_redirect_ftp_data_passive_wide, natr_expect_t)
STAGE_FNS(natr_passive, __nat_redirect_ftp_data_passive, natr_passive_t)

/* [stage][outer-source variant, plain] */
static const fw_stage_t k_stages[5][2] = {
    {{natr_main_outer, free_arg, NULL, "nat_redirect_ftp", 0xFB},
     {natr_main_plain, free_arg, NULL, "nat_redirect_ftp", 0xFB}},
    {{natr_ctrl_outer, ctrl_delete, NULL, "nat_redirect_ftp:track_ctrl", 0xFB},
     {natr_ctrl_plain, ctrl_delete, NULL, "nat_redirect_ftp:track_ctrl", 0xFB}},
    {{natr_active_outer, free_arg, NULL, "nat_redirect_ftp:data_active", 0xF1},
     {natr_active_plain, free_arg, NULL, "nat_redirect_ftp:data_active", 0xF1}},
    {{natr_wide_outer, expect_delete, NULL, "nat_redirect_ftp:data_passive_wide", 0xF9},
     {natr_wide_plain, expect_delete, NULL, "nat_redirect_ftp:data_passive_wide", 0xF9}},
    {{natr_passive_outer, passive_delete, NULL, "nat_redirect_ftp:data_passive", 0xF1},
     {natr_passive_plain, passive_delete, NULL, "nat_redirect_ftp:data_passive", 0xF1}},
};

/* ---- binding ---- */

/* nat_redirect's reading: the argument, the translated endpoint, and ftp
 * with whether it was given (an explicit ftp=0 also stops nat's control
 * connection tracking). */
typedef struct natr_opts {
    natr_ftp_arg_t v;
    nat_target_t to;
    uint32_t ftp, ftp_given;
} natr_opts_t;

static const char* read_ftp(const char* value, void* out) {
    natr_opts_t* o = out;
    o->ftp_given = value != NULL;
    return __arg_parse_bool(value, &o->ftp, 0) < 0 ? "failed to parse ftp value: expecting 0 or 1" : NULL;
}

/* The server's own active data port defaults to the one below the translated port. */
static const char* default_active_translated_port(const char* value, void* out) {
    (void)value;
    natr_opts_t* o = out;
    o->v.act_port_srv = (uint16_t)(o->to.port - 1);
    return NULL;
}

/* An absent ftp_data_passive_port_max (65535) is never below the minimum. */
static const char* check_passive_range(const char* value, void* out) {
    (void)value;
    const natr_ftp_arg_t* v = out;
    return v->pasv_max < v->pasv_min ? "bad port range: ftp_data_passive_port_min > ftp_data_passive_port_max" : NULL;
}

static fw_cb_arg_t* _nat_redirect_new_cb_arg(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel,
                                             _krange_sel* sel2) {
    static const char* const lines[] = {"translated_ip=0.0.0.0",
                                        "translated_port=0",
                                        "icmp_unreach_set_outer_src=1",
                                        "arp_reply=1",
                                        "ftp=0",
                                        "ftp_data_active_port=local-1",
                                        "ftp_data_active_translated_port=translated_port-1",
                                        "ftp_data_passive_port_min=49152",
                                        "ftp_data_passive_port_max=65535",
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
    natr_opts_t o;
    ki_memset(&o, 0, sizeof o);
    natr_ftp_arg_t* v = &o.v;
    uint32_t allow = 1, outer = 1, arp = 1;
    uint32_t n2 = sel2->count > sel2->split ? sel2->count - sel2->split : 0;
    uint16_t local_port = n2 ? (uint16_t)sel2->ranges[sel2->split].low.pp : 0;
    v->act_port_out = (uint16_t)(local_port - 1);
    v->pasv_min = 49152;
    v->pasv_max = 65535;
    const nat_opt_t steps[] = {
        NAT_OPT_TRANSLATED_IP(&o.to.ip),
        NAT_OPT_TRANSLATED_PORT(&o.to.port),
        NAT_OPT_TARGET_GIVEN(&o.to),
        {NAT_OPT_READ, "ftp", &o, NULL, NULL, 0, read_ftp},
        NAT_OPT_RULE(default_active_translated_port, &o),
        NAT_OPT_UINT16("ftp_data_active_port", &v->act_port_out, "failed to parse ftp_data_active_port value"),
        NAT_OPT_UINT16("ftp_data_active_translated_port", &v->act_port_srv,
                       "failed to parse ftp_data_active_translated_port value"),
        NAT_OPT_UINT16("ftp_data_passive_port_min", &v->pasv_min, "failed to parse ftp_data_passive_port_min value"),
        NAT_OPT_UINT16("ftp_data_passive_port_max", &v->pasv_max, "failed to parse ftp_data_passive_port_max value"),
        NAT_OPT_RULE(check_passive_range, v),
        NAT_OPT_ALLOW_REDIRECT(&allow),
        NAT_OPT_TCP_TIMEOUTS(&v->timeouts),
        NAT_OPT_OUTER_SRC(&outer),
        NAT_OPT_ARP_REPLY(&arp),
    };
    if (!nat_read_options(ctx, options, steps, NAT_STEPS(steps), lines, 1)) return NULL;
    uint32_t tip = o.to.ip, ftp = o.ftp;
    uint16_t tport = o.to.port;
    uint32_t ad;
    uint16_t pd;
    if (!_natr_check_and_fix_selectors(ctx, sel, sel2, tip, tport, &ad, &pd)) return NULL;
    if (arp && !nat_add_arp_ranges(ctx, sel2)) return NULL;
    if (tport == 0) {
        /* The subnet shift of nat, following control connections unless ftp=0 was given. */
        uint16_t ctrl = o.ftp_given && !ftp ? 0 : 21;
        if (arp && !nat_add_arp_ranges(ctx, sel)) return NULL;
        return static_nat_form(ctx, ad, ctrl, ctrl, allow, &v->timeouts, (int)outer);
    }
    if (!ftp) return nat_redirect_natr_form(ctx, tip, ad, pd, outer);
    if (sel_proto(sel2->ranges[sel2->split].low.pp) != P_TCP) {
        _fw_log_message(2, ctx, "bad filter selector: only TCP protocol is allowed for ftp");
        return NULL;
    }
    if (arp && tip && !new_cb_add_nat_arp_range(ctx, tip, tip)) {
        _fw_log_message(2, ctx, "failed to add arp range");
        return NULL;
    }
    v->stage = &k_stages[ST_MAIN][outer ? 0 : 1];
    v->addr_delta = ad;
    v->port_delta = pd;
    v->allow_redirect = (uint8_t)allow;
    return nat_static_arg_of(ctx, v, sizeof *v);
}

const fw_proc_info_t fw_proc_nat_redirect = {
    "nat_redirect",
    "if translated_port is not specified or it is zero, then act like static nat;\n"
    "else if translated_ip specified and it is non-zero, then translate destination IP-address of input packet to "
    "translated_ip,\n"
    "also translate destination port to translated_port;\n"
    "translate back source IP-address and port of output reply packet;\n"
    "if arp_reply is 1 and translated_ip is specified and it is non-zero, then add translated_ip to global list of "
    "'local' IP-addresses - the system will answer on ARP WHO HAS requests asking for these IP-addresses;\n"
    "translate inner header of ICMP_UNREACH-like packets matched filter by inner header,\n"
    "for output packets outer header translate only if icmp_unreach_set_outer_src is 1,\n"
    "for input packets, outer header translate only if outer destination ip equals inner source ip;\n"
    "if ftp is 1, then track incoming ftp control connections to ftp-server for PORT and PASV REPLY commands (server "
    "port value taken from filter local selector),\n"
    "if ftp_data_active_port is zero, then don't track outgoing ftp data active connections from ftp server (from "
    "ftp_data_active_translated_port),\n"
    "if ftp_data_passive_port_min is zero, then don't track incoming ftp data passive connections from ftp client (to "
    "dynamically allocated port from range [ftp_data_passive_port_min..ftp_data_passive_port_max]);\n"
    "translate IP-address and ports of related ftp data connection;\n"
    "fix ftp passive mode command: PASV REPLY;\n"
    "if allow_active_data_redirect is 1 then don't ignore FTP active mode PORT command redirecting data stream to "
    "another client;\n"
    "parameters: translated_ip=0.0.0.0\n"
    "translated_port=0\n"
    "icmp_unreach_set_outer_src=1\n"
    "arp_reply=1\n"
    "ftp=0\n"
    "ftp_data_active_port=local-1\n"
    "ftp_data_active_translated_port=translated_port-1\n"
    "ftp_data_passive_port_min=49152\n"
    "ftp_data_passive_port_max=65535\n"
    "allow_active_data_redirect=1\n"
    "estab_t=7200\n"
    "syn_sent_t=120\n"
    "syn_rcvd_t=60\n"
    "fin_wait_t=120\n"
    "time_wait_t=120\n"
    "closing_t=20\n"
    "close_wait_t=1800\n"
    "last_ack_t=30",
    _nat_redirect_new_cb_arg,
    NULL,
    NULL,
    NULL};
