/* napt, the port-translating procedure of the module legacy: basic_napt's
 * translation with its own port range and timeouts, following FTP control
 * connections of inside clients: a PORT command is rewritten to a
 * translated endpoint bound for the server's active connection, and a
 * passive reply prepares the client's data connection. */
#include "ki/ki_byteorder.h"
#include "pktcore/fw_ftp.h"
#include "pktcore/fw_procs.h"
#include "pktcore/nat_binding.h"
#include "pktcore/nat_ftp.h"
#include "pktcore/nat_opts.h"
#include "pktcore/nat_xlate.h"

#define P_ICMP 1u
#define P_TCP 6u
#define P_UDP 17u
#define TCP_PP(port) (P_TCP << 24 | (uint32_t)(port))

#define F_ACTIVE 0x01u
#define F_PASSIVE 0x02u
#define F_REDIRECT 0x04u
#define F_OUTER 0x08u

typedef struct napt_arg {
    const fw_stage_t* stage;
    uint32_t addr_lo, addr_hi;
    fw_tcp_timeouts_t timeouts;
    uint16_t port1, port2, ctrl_port, act_port, udp_timeout, icmp_timeout;
    uint8_t flags;
} napt_arg_t;

/* Every connection argument begins so (tracking, data, control). */
typedef struct napt_conn {
    const fw_stage_t* stage;
    napt_binding_rec b;
    uint16_t timeout;
    uint16_t server_seen; /* active data: the server's first packet went through */
    fw_tcp_timeouts_t timeouts;
} napt_conn_t;

typedef struct napt_ctrl {
    napt_conn_t c;
    tcp_seq_state_t seq;
    uint16_t port1, port2, act_port;
    uint8_t passive, flags;
} napt_ctrl_t;

typedef struct napt_expect {
    const fw_stage_t* stage;
    uint32_t trans_addr;
    fw_tcp_timeouts_t timeouts;
    uint16_t port1, port2;
} napt_expect_t;

static const char k_too_small[] = "[NAPT]: too small ftp control packet without 20 bytes of TCP header";

enum { K_ICMP, K_UDP, K_TCP };
enum { S_TCP, S_UDP, S_ICMP, S_WIDE, S_DATA_PASSIVE, S_DATA_ACTIVE, S_COUNT };
static const fw_stage_t k_napt_stages[S_COUNT][2];
static const fw_stage_t k_ctrl_stage;

/* ---- delete functions ---- */
static void free_arg(fw_cb_arg_t* arg) { fw_free_cb_arg(arg, arg->size); }
static void remove_binding(int kind, napt_binding_rec* b) {
    if (kind == K_ICMP)
        napt_icmp_binding_remove(b);
    else
        napt_tcp_udp_binding_remove(kind == K_TCP ? NAPT_PROTO_TCP : NAPT_PROTO_UDP, b);
}
static void tcp_delete(fw_cb_arg_t* arg) {
    remove_binding(K_TCP, &((napt_conn_t*)fw_arg_data(arg))->b);
    free_arg(arg);
}
static void udp_delete(fw_cb_arg_t* arg) {
    remove_binding(K_UDP, &((napt_conn_t*)fw_arg_data(arg))->b);
    free_arg(arg);
}
static void icmp_delete(fw_cb_arg_t* arg) {
    remove_binding(K_ICMP, &((napt_conn_t*)fw_arg_data(arg))->b);
    free_arg(arg);
}
static void ctrl_delete(fw_cb_arg_t* arg) {
    napt_ctrl_t* c = fw_arg_data(arg);
    tcp_seq_state_fini(&c->seq);
    remove_binding(K_TCP, &c->c.b);
    free_arg(arg);
}
/* An argument that was never attached: its new binding goes with it. */
static void drop_new(fw_repl_entry_t* e, int kind, napt_binding_rec* b, int bound, tcp_seq_state_t* seq) {
    if (bound) remove_binding(kind, b);
    if (seq) tcp_seq_state_fini(seq);
    fw_free_repl_entry(e);
}

/* ---- tracking ---- */
static int32_t track(napt_conn_t* c, fw_run_ctx_t* ctx, int kind, int outer) {
    uint32_t ad = c->b.trans_addr - c->b.orig_addr;
    uint16_t pd = (uint16_t)(c->b.trans_port - c->b.orig_port);
    if (ctx->inner) return _napt_translate_icmp_unreach_tcp_udp_icmp(ad, pd, ctx, outer);
    int32_t v = kind == K_ICMP ? _napt_translate_icmp(ad, pd, ctx) : _napt_translate_tcp_udp(ad, pd, ctx);
    if (v != FW_NEXT) return v;
    uint32_t ttl = kind == K_TCP ? 1200 : kind == K_UDP ? c->timeout : fwp_inbound(ctx) ? 5 : 120;
    fw_proc_set_connection_ttl(ctx, ttl);
    return FW_NEXT;
}

/* ---- the control connection's output inspection: 1 go on, 0 failure ---- */
static int file_active(napt_ctrl_t* c, fw_run_ctx_t* ctx, uint32_t ihl, uint32_t thl, const char* buf, const char* text,
                       const char* end, uint32_t addr, uint16_t port, int32_t* change) {
    fw_repl_entry_t* e;
    napt_conn_t* d = fw_alloc_cb_arg(ctx, sizeof *d, &e);
    if (!d) return 0;
    d->b.orig_addr = addr;
    d->b.orig_port = port;
    d->b.trans_addr = c->c.b.trans_addr;
    d->b.trans_port = c->port1;
    napt_binding_set_port_end(&d->b, c->port2);
    uint32_t server = ctx->sel->remote_addr;
    int res = _napt_tcp_udp_binding_add(c->c.b.trans_addr, server, c->act_port, NAPT_PROTO_TCP, &d->b);
    if (res < 0) {
        char a[16], t[16];
        nat_ip_text(a, c->c.b.trans_addr);
        nat_ip_text(t, d->b.trans_addr);
        if (res == NAPT_BIND_EXHAUSTED)
            FWP_LOG(ctx, 2,
                    "[NAPT]: no free dynamic ports available in range %u..%u to allocate binding for active ftp data "
                    "connection to client port %u, for translated client IP-address '%s'",
                    c->port1, c->port2, port, a);
        else if (res == NAPT_BIND_FOREIGN)
            FWP_LOG(ctx, 2,
                    "[NAPT]: cannot allocate binding to translate source IP-address of active ftp data packets from "
                    "client port %u to different source IP-address '%s', other fw-proc already translates it to "
                    "'%s:%u'",
                    port, a, t, d->b.trans_port);
        else
            FWP_LOG(ctx, 2, "[NAPT]: no memory: failed to allocate binding for active ftp data connection");
        fw_free_repl_entry(e);
        return 0;
    }
    /* Everything after "PORT " up to the line end. */
    uint32_t at = ihl + thl + (uint32_t)(text - buf), old_len = (uint32_t)(end - 2 - text);
    if (!_napt_translate_ftp_addr_port(ctx, at, old_len, d->b.trans_addr, d->b.trans_port, change)) {
        FWP_LOG(ctx, 2, "[NAPT]: failed to linearize the packet");
        drop_new(e, K_TCP, &d->b, res == NAPT_BIND_NEW, NULL);
        return 0;
    }
    if (res != NAPT_BIND_NEW) {
        fw_free_repl_entry(e);
        return 1;
    }
    d->server_seen = 0;
    d->stage = &k_napt_stages[S_DATA_ACTIVE][c->flags & F_OUTER ? 0 : 1];
    d->timeouts = c->c.timeouts;
    fw_conn_request_t* r = _fw_proc_replace_connection(ctx, e, 1, 0);
    /* The server's connection from its active port toward the translated endpoint. */
    r->sel[0].low.pp = r->sel[0].high.pp = TCP_PP(c->act_port);
    nat_point_range(&r->sel[1], addr, TCP_PP(port));
    r->sel[2] = r->sel[0];
    nat_point_range(&r->sel[3], d->b.trans_addr, TCP_PP(d->b.trans_port));
    r->ttl = 1200;
    return 1;
}

static int __napt_check_ftp_out_ctrl(napt_ctrl_t* c, fw_run_ctx_t* ctx, const uint8_t th[20], uint32_t ihl) {
    uint32_t thl = (uint32_t)(th[12] >> 4) * 4u;
    const uint8_t* ip = fwp_ip(ctx, 20);
    uint32_t len = ip ? ki_load_be16(ip + 2) : 0;
    int32_t change = 0;
    char buf[31];
    const char* text = c->flags & F_ACTIVE ? _check_ftp_port(ctx, ihl, thl, len, buf) : NULL;
    if (text) {
        uint32_t addr;
        uint16_t port;
        const char* addr_end;
        const char* end = scan_ftp_port(text, &addr, &port, &addr_end);
        if (!end) {
            FWP_LOG(ctx, 2, "[NAPT]: ftp active mode: failed to parse PORT command");
            return 0;
        }
        if (((c->flags & F_REDIRECT) || addr == ctx->sel->local_addr) &&
            !file_active(c, ctx, ihl, thl, buf, text, end, addr, port, &change))
            return 0;
    } else if ((c->flags & F_PASSIVE) && !c->passive && check_ftp_pasv(ctx, ihl, thl, len)) {
        c->passive = 1;
    }
    uint32_t plen = len > ihl + thl ? len - ihl - thl : 0;
    uint32_t offset = _update_tcp_seq(&c->seq, ki_load_be32(th + 4), (uint16_t)plen, change);
    return !offset || _nat_tcp_seq_offset(ctx, offset);
}

/* An input packet of the control connection: the server's passive reply prepares the data connection. */
static int32_t ctrl_input(napt_ctrl_t* c, fw_run_ctx_t* ctx, const uint8_t th[20], uint32_t ihl) {
    uint32_t thl = (uint32_t)(th[12] >> 4) * 4u;
    const uint8_t* ip = fwp_ip(ctx, 20);
    uint32_t len = ip ? ki_load_be16(ip + 2) : 0;
    char buf[75];
    const char* text;
    if (c->passive && (text = _check_ftp_pasv_reply(ctx, ihl, thl, len, buf))) {
        uint32_t addr;
        uint16_t port;
        const char* addr_end;
        if (!scan_ftp_pasv_reply(text, &addr, &port, &addr_end)) {
            FWP_LOG(ctx, 2, "[NAPT]: ftp passive mode: failed to parse reply to PASV command");
            return FW_DROP;
        }
        fw_repl_entry_t* e;
        napt_expect_t* x = fw_alloc_cb_arg(ctx, sizeof *x, &e);
        if (!x) return FW_DROP;
        x->stage = &k_napt_stages[S_WIDE][c->flags & F_OUTER ? 0 : 1];
        x->trans_addr = c->c.b.trans_addr;
        x->timeouts = c->c.timeouts;
        x->port1 = c->port1;
        x->port2 = c->port2;
        fw_conn_request_t* r = _fw_proc_replace_connection(ctx, e, 1, 0);
        /* The client's connection, from any of its ports, to the announced endpoint. */
        nat_point_range(&r->sel[0], addr, TCP_PP(port));
        r->sel[1].low.addr = r->sel[1].high.addr = c->c.b.orig_addr;
        r->sel[1].low.pp = 0;
        r->sel[1].high.pp = 0xFFFFFFFFu;
        ki_memset(&r->sel[2], 0, 2 * sizeof(_sel_range));
        r->ttl = 1200;
    }
    uint32_t offset = _get_ack_diff(&c->seq, ki_load_be32(th + 8));
    if (offset && !_nat_tcp_seq_offset(ctx, offset)) return FW_DROP;
    return FW_NEXT;
}

/* ---- stages ---- */
static int32_t _napt_track_ftp_ctrl(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    napt_ctrl_t* c = data;
    int outer = (c->flags & F_OUTER) != 0;
    if (!ctx->inner) {
        uint8_t th[20];
        uint32_t ihl;
        if (!nat_tcp_header(ctx, th, &ihl, k_too_small)) return FW_DROP;
        if (fwp_inbound(ctx)) {
            if (ctrl_input(c, ctx, th, ihl) == FW_DROP) return FW_DROP;
        } else if (!__napt_check_ftp_out_ctrl(c, ctx, th, ihl)) {
            return FW_DROP;
        }
    }
    return track(&c->c, ctx, K_TCP, outer);
}

static int32_t data_active(napt_conn_t* d, fw_run_ctx_t* ctx, int outer) {
    uint16_t was = d->server_seen;
    if (!ctx->inner) {
        if (fwp_inbound(ctx)) {
            d->server_seen = 1;
        } else if (!d->server_seen) {
            FWP_LOG(ctx, 2, "[NAPT]: ftp active mode: bad packet from client prior packet from server");
            return FW_DROP;
        }
    }
    int32_t v = track(d, ctx, K_TCP, outer);
    if (v != FW_NEXT && fwp_inbound(ctx)) d->server_seen = was;
    return v;
}

/* A new binding for the packet's connection and its translation; the result of the stage. */
static int32_t bind_and_translate(fw_run_ctx_t* ctx, napt_conn_t* c, fw_repl_entry_t* e, int kind, uint32_t lo,
                                  uint32_t hi, uint16_t plo, uint16_t phi, napt_ctrl_t* ctrl, const uint8_t* th,
                                  uint32_t ihl) {
    _kpair_sel* s = ctx->sel;
    c->b.orig_addr = s->local_addr;
    c->b.orig_port = (uint16_t)s->local_pp;
    c->b.trans_addr = lo;
    c->b.trans_port = plo;
    napt_binding_set_port_end(&c->b, phi);
    int res = kind == K_ICMP ? _napt_icmp_binding_add(hi, s->remote_addr, &c->b)
                             : _napt_tcp_udp_binding_add(hi, s->remote_addr, (uint16_t)s->remote_pp,
                                                         kind == K_TCP ? NAPT_PROTO_TCP : NAPT_PROTO_UDP, &c->b);
    tcp_seq_state_t* seq = ctrl ? &ctrl->seq : NULL;
    if (res < 0) {
        int32_t v = _napt_log_alloc_binding_error(ctx, res, lo, hi, plo, phi, &c->b);
        drop_new(e, kind, &c->b, 0, seq);
        return v;
    }
    int bound = res == NAPT_BIND_NEW;
    if (ctrl && !__napt_check_ftp_out_ctrl(ctrl, ctx, th, ihl)) {
        drop_new(e, kind, &c->b, bound, seq);
        return FW_ERROR;
    }
    uint32_t ad = c->b.trans_addr - s->local_addr;
    uint16_t pd = (uint16_t)(c->b.trans_port - (uint16_t)s->local_pp);
    int32_t v = kind == K_ICMP ? _napt_translate_icmp(ad, pd, ctx) : _napt_translate_tcp_udp(ad, pd, ctx);
    if (v != FW_NEXT || !bound) {
        drop_new(e, kind, &c->b, bound && v != FW_NEXT, seq);
        return v;
    }
    _napt_add_filter(ctx, e);
    fw_proc_set_connection_ttl(ctx, kind == K_TCP ? 1200 : c->timeout);
    if (ctrl) ctx->req[0].lock = 1;
    return FW_NEXT;
}

static int32_t _napt_translate_packet(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    napt_arg_t* a = data;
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
    int outer = (a->flags & F_OUTER) != 0;
    fw_repl_entry_t* e;
    if (proto == P_ICMP) {
        uint8_t type = sel_icmp_type(s->local_pp);
        if (!nat_icmp_echo_like(type)) {
            FWP_LOG(ctx, 2, "[NAPT]: unsupported ICMP type: %d, expecting ICMP_ECHO-like packet", type);
            return FW_DROP;
        }
        napt_conn_t* c = fw_alloc_cb_arg(ctx, sizeof *c, &e);
        if (!c) return FW_ERROR;
        c->stage = &k_napt_stages[S_ICMP][outer ? 0 : 1];
        c->timeout = a->icmp_timeout;
        return bind_and_translate(ctx, c, e, K_ICMP, a->addr_lo, a->addr_hi, 0, 65535, NULL, NULL, 0);
    }
    if (proto == P_UDP) {
        napt_conn_t* c = fw_alloc_cb_arg(ctx, sizeof *c, &e);
        if (!c) return FW_ERROR;
        c->stage = &k_napt_stages[S_UDP][outer ? 0 : 1];
        c->timeout = a->udp_timeout;
        return bind_and_translate(ctx, c, e, K_UDP, a->addr_lo, a->addr_hi, a->port1, a->port2, NULL, NULL, 0);
    }
    if (proto != P_TCP) {
        FWP_LOG(ctx, 2, "[NAPT]: unsupported IP-protocol: %d, expecting TCP/UDP/ICMP_ECHO-like packet", proto);
        return FW_DROP;
    }
    if ((uint16_t)s->remote_pp == a->ctrl_port && (a->flags & (F_ACTIVE | F_PASSIVE))) {
        uint8_t th[20];
        uint32_t ihl;
        if (!nat_tcp_header(ctx, th, &ihl, k_too_small)) return FW_DROP;
        napt_ctrl_t* c = fw_alloc_cb_arg(ctx, sizeof *c, &e);
        if (!c) return FW_ERROR;
        if (!tcp_seq_state_init(&c->seq, ki_load_be32(th + 4) - 1, 1)) {
            FWP_LOG(ctx, 2, "failed to initialize seq_lock");
            fw_free_repl_entry(e);
            return FW_ERROR;
        }
        c->c.stage = &k_ctrl_stage;
        c->c.timeouts = a->timeouts;
        c->port1 = a->port1;
        c->port2 = a->port2;
        c->act_port = a->act_port;
        c->flags = a->flags;
        c->passive = 0;
        return bind_and_translate(ctx, &c->c, e, K_TCP, a->addr_lo, a->addr_hi, a->port1, a->port2, c, th, ihl);
    }
    napt_conn_t* c = fw_alloc_cb_arg(ctx, sizeof *c, &e);
    if (!c) return FW_ERROR;
    c->stage = &k_napt_stages[S_TCP][outer ? 0 : 1];
    c->timeouts = a->timeouts;
    return bind_and_translate(ctx, c, e, K_TCP, a->addr_lo, a->addr_hi, a->port1, a->port2, NULL, NULL, 0);
}

static int32_t passive_wide(napt_expect_t* x, fw_run_ctx_t* ctx, int outer) {
    if (fwp_inbound(ctx)) {
        FWP_LOG(ctx, 2, "[NAPT]: ftp passive mode: bad data packet from server prior packet from client");
        return FW_DROP;
    }
    if (ctx->inner) {
        FWP_LOG(ctx, 2, "[NAPT]: ftp passive mode: bad icmp reply on packet from ftp server passive data port");
        return FW_DROP;
    }
    fw_repl_entry_t* e;
    napt_conn_t* c = fw_alloc_cb_arg(ctx, sizeof *c, &e);
    if (!c) return FW_ERROR;
    c->stage = &k_napt_stages[S_DATA_PASSIVE][outer ? 0 : 1];
    c->timeouts = x->timeouts;
    return bind_and_translate(ctx, c, e, K_TCP, x->trans_addr, x->trans_addr, x->port1, x->port2, NULL, NULL, 0);
}

#define STAGE_FNS(name, body)                                           \
    static int32_t name##_outer(void* d, fw_run_ctx_t* c, uint32_t p) { \
        (void)p;                                                        \
        return body(d, c, 1);                                           \
    }                                                                   \
    static int32_t name##_plain(void* d, fw_run_ctx_t* c, uint32_t p) { \
        (void)p;                                                        \
        return body(d, c, 0);                                           \
    }
static int32_t track_tcp(void* d, fw_run_ctx_t* c, int o) { return track(d, c, K_TCP, o); }
static int32_t track_udp(void* d, fw_run_ctx_t* c, int o) { return track(d, c, K_UDP, o); }
static int32_t track_icmp(void* d, fw_run_ctx_t* c, int o) { return track(d, c, K_ICMP, o); }
static int32_t wide(void* d, fw_run_ctx_t* c, int o) { return passive_wide(d, c, o); }
static int32_t active(void* d, fw_run_ctx_t* c, int o) { return data_active(d, c, o); }
STAGE_FNS(s_tcp, track_tcp)
STAGE_FNS(s_udp, track_udp)
STAGE_FNS(s_icmp, track_icmp)
STAGE_FNS(s_wide, wide)
STAGE_FNS(s_active, active)

static const fw_stage_t k_napt_stages[S_COUNT][2] = {
    {{s_tcp_outer, tcp_delete, NULL, "napt:track_tcp", 0xF1}, {s_tcp_plain, tcp_delete, NULL, "napt:track_tcp", 0xF1}},
    {{s_udp_outer, udp_delete, NULL, "napt:track_udp", 0xD4}, {s_udp_plain, udp_delete, NULL, "napt:track_udp", 0xD4}},
    {{s_icmp_outer, icmp_delete, NULL, "napt:track_icmp", 0xD4},
     {s_icmp_plain, icmp_delete, NULL, "napt:track_icmp", 0xD4}},
    {{s_wide_outer, free_arg, NULL, "napt:ftp_data_passive_wide", 0xF9},
     {s_wide_plain, free_arg, NULL, "napt:ftp_data_passive_wide", 0xF9}},
    {{s_tcp_outer, tcp_delete, NULL, "napt:track_ftp_data_passive", 0xF1},
     {s_tcp_plain, tcp_delete, NULL, "napt:track_ftp_data_passive", 0xF1}},
    {{s_active_outer, tcp_delete, NULL, "napt:track_ftp_data_active", 0xF1},
     {s_active_plain, tcp_delete, NULL, "napt:track_ftp_data_active", 0xF1}},
};
static const fw_stage_t k_ctrl_stage = {_napt_track_ftp_ctrl, ctrl_delete, NULL, "napt:track_ftp_ctrl", 0xFB};
static const fw_stage_t k_main_stage = {_napt_translate_packet, free_arg, NULL, "napt", 0xFB};

/* ---- binding ---- */

static const char* const k_lines[] = {"translated_ip=0.0.0.0[..255.255.255.255|/32]",
                                      "port1=16384",
                                      "port2=65535",
                                      "icmp_unreach_set_outer_src=1",
                                      "arp_reply=1",
                                      "flags=3",
                                      "ftp_ctrl_port=21",
                                      "act_data_port=ftp_ctrl_port-1",
                                      "allow_active_data_redirect=1",
                                      "udp_timeout=120",
                                      "icmp_timeout=120",
                                      "estab_t=7200",
                                      "syn_sent_t=120",
                                      "syn_rcvd_t=60",
                                      "fin_wait_t=120",
                                      "time_wait_t=120",
                                      "closing_t=20",
                                      "close_wait_t=1800",
                                      "last_ack_t=30",
                                      NULL};

/* napt's reading: the argument, and the text of a refused port range. */
typedef struct napt_opts {
    napt_arg_t v;
    char range_err[64];
} napt_opts_t;

/* One address or two joined by ".."; whatever follows is not read. */
static const char* read_translated_ip(const char* value, void* out) {
    napt_arg_t* v = out;
    const char* s = _fw_parse_ip4_addr(value, &v->addr_lo);
    v->addr_hi = v->addr_lo;
    if (!s) return "failed to parse 'translated_ip' value";
    if (s[0] == '.' && s[1] == '.' && !_fw_parse_ip4_addr(s + 2, &v->addr_hi))
        return "failed to parse 'translated_ip' range value";
    if (v->addr_hi < v->addr_lo) return "bad 'translated_ip' address range: min > max";
    return NULL;
}

static const char* check_port_range(const char* value, void* out) {
    (void)value;
    napt_opts_t* o = out;
    if (o->v.port2 >= o->v.port1) return NULL;
    ki_snprintf(o->range_err, sizeof o->range_err, "bad dynamic port range: port1(%d) > port2(%d)", o->v.port1,
                o->v.port2);
    return o->range_err;
}

static const char* check_flags(const char* value, void* out) {
    (void)value;
    return *(const uint8_t*)out > 3 ? "bad 'flags' value: expecting 0,1,2,3" : NULL;
}

/* The active-mode data port defaults to the one below the control port. */
static const char* default_act_port(const char* value, void* out) {
    (void)value;
    napt_arg_t* v = out;
    v->act_port = (uint16_t)(v->ctrl_port - 1);
    return NULL;
}

static fw_cb_arg_t* _napt_new_cb_arg(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel, _krange_sel* sel2) {
    (void)sel, (void)sel2;
    napt_opts_t o;
    ki_memset(&o, 0, sizeof o);
    napt_arg_t* v = &o.v;
    v->stage = &k_main_stage;
    v->port1 = 16384;
    v->port2 = 65535;
    v->ctrl_port = 21;
    v->udp_timeout = v->icmp_timeout = 120;
    uint8_t flags = 3;
    uint32_t redirect = 1, outer = 1, arp = 1;
    const nat_opt_t steps[] = {
        {NAT_OPT_READ, "translated_ip", v, NULL, "'translated_ip' is not specified", 0, read_translated_ip},
        NAT_OPT_UINT16("port1", &v->port1, "failed to parse 'port1' value"),
        NAT_OPT_UINT16("port2", &v->port2, "failed to parse 'port2' value"),
        NAT_OPT_RULE(check_port_range, &o),
        NAT_OPT_UINT8("flags", &flags, "failed to parse 'flags' value"),
        NAT_OPT_RULE(check_flags, &flags),
        NAT_OPT_UINT16("ftp_ctrl_port", &v->ctrl_port, "failed to parse 'ftp_ctrl_port' value"),
        NAT_OPT_RULE(default_act_port, v),
        NAT_OPT_UINT16("act_data_port", &v->act_port, "failed to parse 'act_data_port' value"),
        NAT_OPT_UINT16("udp_timeout", &v->udp_timeout, "failed to parse 'udp_timeout' value"),
        NAT_OPT_UINT16("icmp_timeout", &v->icmp_timeout, "failed to parse 'icmp_timeout' value"),
        NAT_OPT_TCP_TIMEOUTS(&v->timeouts),
        NAT_OPT_ALLOW_REDIRECT(&redirect),
        NAT_OPT_OUTER_SRC(&outer),
        NAT_OPT_ARP_REPLY(&arp),
    };
    if (!nat_read_options(ctx, options, steps, NAT_STEPS(steps), k_lines, 1)) return NULL;
    v->flags = (uint8_t)(flags | (redirect ? F_REDIRECT : 0) | (outer ? F_OUTER : 0));
    if (arp && !new_cb_add_nat_arp_range(ctx, v->addr_lo, v->addr_hi)) {
        _fw_log_message(2, ctx, "failed to add arp range");
        return NULL;
    }
    return nat_static_arg_of(ctx, v, sizeof *v);
}

const fw_proc_info_t fw_proc_napt = {
    "napt",
    "translate output TCP/UDP/ICMP_ECHO-like packet source IP-address to some value from given IP-address range,\n"
    "translate TCP/UDP source port or ICMP id to dynamically allocated one from given TCP/UDP port range (range for "
    "ICMP id is fixed: 0..65535),\n"
    "translate back input packet destination IP-address and TCP/UDP port or ICMP id;\n"
    "if arp_reply is 1, then add translated IP-address range to global list of 'local' IP-addresses - the system "
    "will answer on ARP WHO HAS requests asking for these IP-addresses;\n"
    "translate inner header of ICMP_UNREACH-like packets matched filter by inner header,\n"
    "for output packets outer header translate only if icmp_unreach_set_outer_src is 1,\n"
    "for input packets, outer header translate only if outer destination ip equals inner source ip;\n"
    "fix ftp active and passive mode commands: PORT and PASV REPLY;\n"
    "if allow_active_data_redirect is 1 then don't ignore FTP active mode PORT command redirecting data stream to "
    "another client;\n"
    "drop other packets;\n"
    "parameters:\n"
    "translated_ip=0.0.0.0[..255.255.255.255|/32]\n"
    "port1=16384\n"
    "port2=65535\n"
    "icmp_unreach_set_outer_src=1\n"
    "arp_reply=1\n"
    "flags=3\n"
    "ftp_ctrl_port=21\n"
    "act_data_port=ftp_ctrl_port-1\n"
    "allow_active_data_redirect=1\n"
    "udp_timeout=120\n"
    "icmp_timeout=120\n"
    "estab_t=7200\n"
    "syn_sent_t=120\n"
    "syn_rcvd_t=60\n"
    "fin_wait_t=120\n"
    "time_wait_t=120\n"
    "closing_t=20\n"
    "close_wait_t=1800\n"
    "last_ack_t=30\n"
    "where\n"
    "flags: 1 - allow active mode, 2 - allow passive mode, 3 - allow both modes;\n"
    "ftp_ctrl_port: FTP service control port;\n"
    "act_data_port: active-mode FTP service data port",
    _napt_new_cb_arg,
    NULL,
    NULL,
    NULL};
