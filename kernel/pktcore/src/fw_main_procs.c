/* The stateless procedures: log_packet, sel_action, range_action,
 * iph_action, tcph_action, tos_modify, and the guard icmp_echo. Each looks
 * at one packet and answers a verdict without creating connections. */
#include "ki/ki_byteorder.h"
#include "pktcore/fw_procs.h"
#include "pktcore/ipcsum.h"

#define MATCH_ELSE_LINES                                        \
    "match={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}", \
        "else={PASS,DROP,NEXT[n],NEXT{_PASS,_DROP}[n],SKIP,STOP}"

static void plain_delete(fw_cb_arg_t* arg) { fw_free_cb_arg(arg, arg->size); }

/* ---- log_packet ---- */
typedef struct log_arg {
    const fw_stage_t* stage;
    uint32_t level; /* the threshold the message needs: 3, 2 or 0 */
    uint32_t len;
    char text[];
} log_arg_t;

static int32_t log_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    log_arg_t* a = data;
    if (a->level >= ctx->log_threshold) _cb_arg_log_message((int)a->level, ctx, 1, "[LOG]: %s", a->text);
    return FW_NEXT;
}

static const fw_stage_t k_log_stage = {log_process, plain_delete, NULL, "log_packet", 0};

static fw_cb_arg_t* log_new(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel, _krange_sel* sel2) {
    (void)sel, (void)sel2;
    static const char* const lines[] = {"msg_level={EVENTS,DETAILS,VERBOSE}", "text=string", NULL};
    fw_opt_t t[] = {{"msg_level", NULL}, {"text", NULL}};
    const char* cur = options;
    const char* err = fw_get_options(ctx, &cur, t, 2);
    int level = 0;
    const char *text = NULL, *end = NULL;
    if (!err && t[0].value && (level = __arg_parse_msg_level(t[0].value)) < 0) err = "bad msg_level value";
    if (!err && !t[1].value) err = "log message text is not specified";
    if (!err) {
        text = t[1].value;
        if (*text == '"') {
            text++;
            if (!(end = _fw_read_quoted_string(text))) err = "unmatched quote in message text";
        } else {
            for (end = text; *end && *end != ' '; end++) {
            }
        }
    }
    if (err) {
        fwp_refuse(ctx, 0, err, options, lines);
        return NULL;
    }
    uint32_t len = (uint32_t)(end - text);
    fw_cb_arg_t* arg = fw_alloc_static_arg(ctx, (uint32_t)sizeof(log_arg_t) + len + 1);
    if (!arg) return NULL;
    log_arg_t* a = fw_arg_data(arg);
    a->stage = &k_log_stage;
    a->level = level == 0 ? 3 : level == 1 ? 2 : 0;
    a->len = len;
    ki_memcpy(a->text, text, len);
    a->text[len] = 0;
    return arg;
}

const fw_proc_info_t fw_proc_log_packet = {
    "log_packet",
    "log packet with specified message text, parameters:\n"
    "msg_level={EVENTS,DETAILS,VERBOSE} - the filter log level from which the message is written (EVENTS)\n"
    "text=string - the message text, in double quotes when it holds spaces",
    log_new,
    NULL,
    NULL,
    NULL};

/* ---- sel_action ---- */
typedef struct sel_act_arg {
    const fw_stage_t* stage;
    int32_t match, els;
    _sel_range dst, src;
    uint32_t echo; /* 1: outbound echo requests and their replies; 2: inbound ones */
} sel_act_arg_t;

/* Whether an ICMP echo message belongs to the exchange echo selects. */
static int echo_fits(const fw_run_ctx_t* ctx, const _kpair_sel* s, uint32_t echo) {
    if (sel_proto(s->remote_pp) != 1) return 0;
    uint8_t type = sel_icmp_type(s->remote_pp);
    int out = !fwp_inbound(ctx);
    if (echo == 2) out = !out;
    return (type == 8 && out) || (type == 0 && !out);
}

static int32_t sel_action_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    sel_act_arg_t* a = data;
    if (a->echo && !echo_fits(ctx, ctx->sel, a->echo)) return a->els;
    return fwp_pair_match(ctx, ctx->sel, &a->dst, &a->src) ? a->match : a->els;
}

static int32_t action_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)ctx, (void)pos;
    return ((sel_act_arg_t*)data)->match;
}

static const fw_stage_t k_action_stage = {action_process, plain_delete, NULL, "action", 0};
static const fw_stage_t k_sel_full_stage = {sel_action_process, plain_delete, NULL, "sel_action_full_sel",
                                            FW_STAGE_PORTS};
static const fw_stage_t k_sel_partial_stage = {sel_action_process, plain_delete, NULL, "sel_action_partial_sel", 0};

static fw_cb_arg_t* sel_act_new(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel, _krange_sel* sel2) {
    (void)sel, (void)sel2;
    static const char* const lines[] = {"ip_{src,dst}=[0.0.0.0[..255.255.255.255|/32]][:0[..65535]]",
                                        "p=0[..255]|{TCP,UDP,ICMP}",
                                        "icmp=0[:0[..255]|..255]",
                                        "echo_{in,out}=0|1",
                                        MATCH_ELSE_LINES,
                                        NULL};
    fw_opt_t t[] = {{"ip_src", NULL},  {"ip_dst", NULL}, {"p", NULL},     {"echo_out", NULL},
                    {"echo_in", NULL}, {"icmp", NULL},   {"match", NULL}, {"else", NULL}};
    fw_err_t e;
    sel_act_arg_t v;
    const char* cur = options;
    const char* err = fw_get_options(ctx, &cur, t, 8);
    if (!err) {
        const char* pair[FW_PAIR_COUNT] = {t[0].value, t[1].value, t[2].value, t[3].value, t[4].value, t[5].value};
        err = __arg_parse_pair_sel(pair, &v.dst, &v.src, &v.echo, &e);
    }
    if (!err) err = __arg_parse_actions(t[6].value, t[7].value, &v.match, &v.els, FW_NEXT, FW_NEXT);
    if (err) {
        fwp_refuse(ctx, 0, err, options, lines);
        return NULL;
    }
    int any = !v.echo && fw_range_is_any(&v.dst) && fw_range_is_any(&v.src);
    fw_cb_arg_t* arg = fw_alloc_static_arg(ctx, any ? (uint32_t)(sizeof(void*) + sizeof(int32_t)) : sizeof v);
    if (!arg) return NULL;
    if (any) {
        v.stage = &k_action_stage;
        ki_memcpy(fw_arg_data(arg), &v, sizeof(void*) + sizeof(int32_t));
    } else {
        v.stage = fw_range_restricts_transport(&v.dst) || fw_range_restricts_transport(&v.src) ? &k_sel_full_stage
                                                                                               : &k_sel_partial_stage;
        ki_memcpy(fw_arg_data(arg), &v, sizeof v);
    }
    return arg;
}

const fw_proc_info_t fw_proc_sel_action = {
    "sel_action",
    "apply an action to IPv4 packet matched/unmatched by packet selector, parameters:\n"
    "ip_{src,dst}=[0.0.0.0[..255.255.255.255|/32]][:0[..65535]] - source and destination addresses and ports (any)\n"
    "p=0[..255]|{TCP,UDP,ICMP} - protocol (any; TCP when ports are given)\n"
    "icmp=0[:0[..255]|..255] - ICMP type and code\n"
    "echo_{in,out}=0|1 - match input or output ICMP_ECHO message and corresponding ICMP_ECHOREPLY reply\n"
    "match=... - the verdict for matched packets (NEXT)\n"
    "else=... - the verdict for other packets (NEXT)",
    sel_act_new,
    NULL,
    NULL,
    NULL};

/* ---- range_action ---- */
typedef struct range_act_arg {
    const fw_stage_t* stage;
    int32_t match, els;
    uint32_t bytes;
    uint32_t spare;
    uint8_t list[];
} range_act_arg_t;

static int32_t range_any_dir(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    range_act_arg_t* a = data;
    return fwp_list_match(ctx, ctx->sel, a->list, a->bytes) ? a->match : a->els;
}
static int32_t range_out(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    return fwp_inbound(ctx) ? ((range_act_arg_t*)data)->els : range_any_dir(data, ctx, pos);
}
static int32_t range_in(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    return !fwp_inbound(ctx) ? ((range_act_arg_t*)data)->els : range_any_dir(data, ctx, pos);
}

/* [match_only - 1][partial, full] */
static const fw_stage_t k_range_stages[3][2] = {
    {{range_out, plain_delete, NULL, "range_action_partial_sel_out", 0},
     {range_out, plain_delete, NULL, "range_action_full_sel_out", FW_STAGE_PORTS}},
    {{range_in, plain_delete, NULL, "range_action_partial_sel_in", 0},
     {range_in, plain_delete, NULL, "range_action_full_sel_in", FW_STAGE_PORTS}},
    {{range_any_dir, plain_delete, NULL, "range_action_partial_sel", 0},
     {range_any_dir, plain_delete, NULL, "range_action_full_sel", FW_STAGE_PORTS}},
};

#define RANGE_LIST_LINE                                                                                             \
    "ip={a.a.a.a,n.n.n.n..m.m.m.m:5..6,q.q.q.q/d:TCP,f.f.f.f:UDP(800),f.f.f.f:17(80..90),f.f.f.f:ICMP(1..2),f.f.f." \
    "f:1(4(5..6))-g.g.g.g},{:1-}match_only=3"

static fw_cb_arg_t* range_act_new(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel, _krange_sel* sel2) {
    (void)sel, (void)sel2;
    static const char* const lines[] = {RANGE_LIST_LINE, MATCH_ELSE_LINES, NULL};
    fw_opt_t t[] = {{"ip", NULL}, {"match_only", NULL}, {"match", NULL}, {"else", NULL}};
    fw_err_t e;
    int32_t match, els;
    uint32_t dir, bytes;
    const char* cur = options;
    const char* err = fw_get_options(ctx, &cur, t, 4);
    if (!err && __arg_parse_match_only(t[1].value, &dir) < 0)
        err = "failed to parse match_only value: expecting 1, 2 or 3";
    if (!err) err = __arg_parse_actions(t[2].value, t[3].value, &match, &els, FW_NEXT, FW_NEXT);
    fw_cb_arg_t* arg = NULL;
    if (!err)
        arg = fwp_alloc_with_list(ctx, t[0].value, FW_LIST_SEL, "ip", sizeof(range_act_arg_t), 0, &bytes, &err, &e);
    if (!arg) {
        if (err) fwp_refuse(ctx, 1, err, options, lines);
        return NULL;
    }
    range_act_arg_t* a = fw_arg_data(arg);
    a->match = match;
    a->els = els;
    a->bytes = bytes;
    a->stage = &k_range_stages[dir - 1][fwp_list_restricts_transport(a->list, bytes)];
    return arg;
}

const fw_proc_info_t fw_proc_range_action = {
    "range_action",
    "apply an action to IPv4 packet matched/unmatched by packet selector, parameters:\n" RANGE_LIST_LINE
    " - pairs of source and destination sets, each element an address (range or mask) with an "
    "optional protocol and its ports or ICMP types and codes; match_only: 1 outbound, 2 inbound, 3 both\n"
    "match=... - the verdict for packets of a pair (NEXT)\n"
    "else=... - the verdict for other packets (NEXT)",
    range_act_new,
    NULL,
    NULL,
    NULL};

/* ---- iph_action ---- */
typedef struct iph_arg {
    const fw_stage_t* stage;
    fw_iph_params_t h;
    int32_t match, els;
} iph_arg_t;

static int in8(uint8_t v, const uint8_t r[2]) { return r[0] <= v && v <= r[1]; }
static int in16(uint16_t v, const uint16_t r[2]) { return r[0] <= v && v <= r[1]; }
static int in_field(uint8_t v, const uint8_t r[2], uint8_t mask) {
    return (r[0] & mask) <= (v & mask) && (v & mask) <= (r[1] & mask);
}

static int iph_matches(iph_arg_t* a, fw_run_ctx_t* ctx) {
    const uint8_t* ip = fwp_ip(ctx, 20);
    if (!ip) return 0;
    const fw_iph_params_t* h = &a->h;
    if (!in8(ip[0], h->b0)) return 0;
    if (!in_field(ip[1], h->tos, 0xFC) || !in_field(ip[1], h->tos, 0x03)) return 0;
    if (!in16(ki_load_be16(ip + 2), h->len) || !in16(ki_load_be16(ip + 4), h->id)) return 0;
    uint16_t frag = ki_load_be16(ip + 6);
    if ((frag & h->frag[0] & 0xE000) != (h->frag[1] & 0xE000)) return 0;
    if ((frag & 0x1FFF) < (h->frag[0] & 0x1FFF) || (frag & 0x1FFF) > (h->frag[1] & 0x1FFF)) return 0;
    if (!in8(ip[8], h->ttl)) return 0;
    int type_any = h->opt_type[0] == 0 && h->opt_type[1] == 0xFF;
    int len_any = h->opt_len[0] == 2 && h->opt_len[1] == 40;
    if (type_any && len_any) return 1;
    uint32_t ihl = (uint32_t)(ip[0] & 0x0F) * 4u;
    if (ihl < (len_any ? 21u : 22u)) return 0;
    uint8_t opt[2];
    if (!fwp_copy(ctx, 20, opt, len_any ? 1 : 2)) return 0;
    if (!in_field(opt[0], h->opt_type, 0x80) || !in_field(opt[0], h->opt_type, 0x60) ||
        !in_field(opt[0], h->opt_type, 0x1F))
        return 0;
    return len_any || in8(opt[1], h->opt_len);
}

static int32_t iph_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    iph_arg_t* a = data;
    return iph_matches(a, ctx) ? a->match : a->els;
}

static const fw_stage_t k_iph_stage = {iph_process, plain_delete, NULL, "iph_action", 0};

static fw_cb_arg_t* iph_new(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel, _krange_sel* sel2) {
    (void)sel, (void)sel2;
    static const char* const lines[] = {"ihl=5[..15]",
                                        "dscp=0[..63]",
                                        "ecn=0[..3]",
                                        "tos=x",
                                        "len=20[..65535]",
                                        "id=0[..65535]",
                                        "flags=[[RS,DF,MF]]:[RS,DF,MF]",
                                        "offs=0[..8191]",
                                        "ttl=0[..255]",
                                        "option_copy=0|1",
                                        "option_class=0[..3]",
                                        "option_number=0[..31]",
                                        "option_type=y",
                                        "option_length=2[..40]",
                                        MATCH_ELSE_LINES,
                                        NULL};
    fw_opt_t t[FW_IPH_COUNT + 2];
    for (int i = 0; i < FW_IPH_COUNT; i++) t[i] = (fw_opt_t){fw_iph_option_names[i], NULL};
    t[FW_IPH_COUNT] = (fw_opt_t){"match", NULL};
    t[FW_IPH_COUNT + 1] = (fw_opt_t){"else", NULL};
    fw_err_t e;
    iph_arg_t v;
    const char* cur = options;
    const char* err = fw_get_options(ctx, &cur, t, FW_IPH_COUNT + 2);
    if (!err) {
        const char* o[FW_IPH_COUNT];
        for (int i = 0; i < FW_IPH_COUNT; i++) o[i] = t[i].value;
        err = __arg_parse_iph_params(o, &v.h, &e);
    }
    if (!err)
        err = __arg_parse_actions(t[FW_IPH_COUNT].value, t[FW_IPH_COUNT + 1].value, &v.match, &v.els, FW_NEXT, FW_NEXT);
    if (err) {
        fwp_refuse(ctx, 0, err, options, lines);
        return NULL;
    }
    fw_cb_arg_t* arg = fw_alloc_static_arg(ctx, sizeof v);
    if (!arg) return NULL;
    v.stage = &k_iph_stage;
    ki_memcpy(fw_arg_data(arg), &v, sizeof v);
    return arg;
}

const fw_proc_info_t fw_proc_iph_action = {
    "iph_action",
    "apply an action to a packet matched/unmatched by IPv4 header fields, parameters:\n"
    "ihl=5[..15] dscp=0[..63] ecn=0[..3] tos=x len=20[..65535] id=0[..65535] - header fields (any)\n"
    "flags=[[RS,DF,MF]]:[RS,DF,MF] - flags under the mask (all three when empty) that must be set\n"
    "offs=0[..8191] ttl=0[..255] - fragment offset and TTL\n"
    "option_copy=0|1 option_class=0[..3] option_number=0[..31] option_type=y option_length=2[..40] - the first "
    "option\n"
    "match=... else=... - the verdicts (NEXT)",
    iph_new,
    NULL,
    NULL,
    NULL};

/* ---- tcph_action ---- */
typedef struct tcph_arg {
    const fw_stage_t* stage;
    fw_tcph_params_t h;
    int32_t match, els;
} tcph_arg_t;

static int32_t tcph_run(tcph_arg_t* a, fw_run_ctx_t* ctx, int options) {
    const uint8_t* ip = fwp_ip(ctx, 20);
    if (!ip || ip[9] != 6) return a->els;
    uint32_t ihl = fwp_ihl(ctx);
    uint8_t th[20];
    if (!ihl || !fwp_copy(ctx, ihl, th, 20)) {
        FWP_LOG(ctx, 2,
                options ? "[TCPH]: too small packet without 20 bytes of TCP header"
                        : "[TCPH]: too small packet without full TCP header");
        return FW_DROP;
    }
    uint32_t off = th[12] >> 4;
    if (options && (uint64_t)ihl + off * 4 > fwp_size(ctx)) {
        FWP_LOG(ctx, 2, "[TCPH]: too small packet without full TCP header with options");
        return FW_DROP;
    }
    const fw_tcph_params_t* h = &a->h;
    if (off < h->th_off[0] || off > h->th_off[1]) return a->els;
    if ((fw_tcp_flags_of(th) & h->flag_mask) != h->flags) return a->els;
    if (!options) return a->match;
    int len_any = h->opt_len[0] == 2 && h->opt_len[1] == 40;
    if (off * 4 < (len_any ? 21u : 22u)) return a->els;
    uint8_t opt[2];
    if (!fwp_copy(ctx, ihl + 20, opt, len_any ? 1 : 2)) return a->els;
    if (!in8(opt[0], h->opt_kind)) return a->els;
    return len_any || in8(opt[1], h->opt_len) ? a->match : a->els;
}

static int32_t tcph_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    return tcph_run(data, ctx, 0);
}
static int32_t tcph_options_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    return tcph_run(data, ctx, 1);
}

static const fw_stage_t k_tcph_stage = {tcph_process, plain_delete, NULL, "tcph_action", 0x31};
static const fw_stage_t k_tcph_options_stage = {tcph_options_process, plain_delete, NULL, "tcph_options_action", 0x31};

static fw_cb_arg_t* tcph_new(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel, _krange_sel* sel2) {
    (void)sel, (void)sel2;
    static const char* const lines[] = {"th_off=5[..15]",
                                        "tcp_flags=[[FIN,SYN,RST,PSH,ACK,URG,ECE,CWR,NS]]:[FIN,SYN,RST,PSH,ACK,URG,ECE,"
                                        "CWR,NS]",
                                        "option_kind=0[..255]",
                                        "option_length=2[..40]",
                                        MATCH_ELSE_LINES,
                                        NULL};
    fw_opt_t t[] = {{"th_off", NULL},        {"tcp_flags", NULL}, {"option_kind", NULL},
                    {"option_length", NULL}, {"match", NULL},     {"else", NULL}};
    fw_err_t e;
    tcph_arg_t v;
    const char* cur = options;
    const char* err = fw_get_options(ctx, &cur, t, 6);
    if (!err) {
        const char* o[FW_TCPH_COUNT] = {t[0].value, t[1].value, t[2].value, t[3].value};
        err = __arg_parse_tcph_params(o, &v.h, &e);
    }
    if (!err) err = __arg_parse_actions(t[4].value, t[5].value, &v.match, &v.els, FW_NEXT, FW_NEXT);
    if (err) {
        fwp_refuse(ctx, 0, err, options, lines);
        return NULL;
    }
    fw_cb_arg_t* arg = fw_alloc_static_arg(ctx, sizeof v);
    if (!arg) return NULL;
    int opts = v.h.opt_kind[0] != 0 || v.h.opt_kind[1] != 255 || v.h.opt_len[0] != 2 || v.h.opt_len[1] != 40;
    v.stage = opts ? &k_tcph_options_stage : &k_tcph_stage;
    ki_memcpy(fw_arg_data(arg), &v, sizeof v);
    return arg;
}

const fw_proc_info_t fw_proc_tcph_action = {
    "tcph_action",
    "apply an action to a packet matched/unmatched by TCP header fields, parameters:\n"
    "th_off=5[..15] - data offset\n"
    "tcp_flags=[[FIN,SYN,RST,PSH,ACK,URG,ECE,CWR,NS]]:[FIN,SYN,RST,PSH,ACK,URG,ECE,CWR,NS] - flags under the mask "
    "(all when empty) that must be set\n"
    "option_kind=0[..255] option_length=2[..40] - the first option\n"
    "match=... else=... - the verdicts (NEXT)",
    tcph_new,
    NULL,
    NULL,
    NULL};

/* ---- tos_modify ---- */
typedef struct tos_arg {
    const fw_stage_t* stage;
    uint8_t dscp_in, dscp_out, ecn_in, ecn_out; /* 255: leave as is */
} tos_arg_t;

static int32_t tos_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    tos_arg_t* a = data;
    int in = fwp_inbound(ctx);
    uint8_t dscp = in ? a->dscp_in : a->dscp_out, ecn = in ? a->ecn_in : a->ecn_out;
    if (dscp == 255 && ecn == 255) return FW_NEXT;
    uint8_t* ip = _pcap_try_linearize_header_writable(fwp_ref(ctx), 20);
    if (!ip) return FW_NEXT;
    uint8_t old = ip[1], tos = old;
    if (dscp != 255) tos = (uint8_t)(dscp << 2 | (tos & 3));
    if (ecn != 255) tos = (uint8_t)((tos & 0xFC) | ecn);
    if (tos == old) return FW_NEXT;
    uint16_t old_csum = ki_load_be16(ip + 10);
    ipcsum_set_be16(ip, (uint16_t)(ip[0] << 8 | tos), ip + 10, 0);
    FWP_LOG(ctx, 0, "modify tos from %u to %u (csum: 0x%x -> 0x%x)", old, tos, old_csum, ki_load_be16(ip + 10));
    return FW_NEXT;
}

static const fw_stage_t k_tos_stage = {tos_process, plain_delete, NULL, "tos_modify", 0x84};

static const char* tos_value(const char* v, uint8_t max, uint8_t* out, const char* bad, const char* range) {
    if (!v) return NULL;
    if (!_fw_parse_uint8_t(v, out)) return bad;
    if (*out > max) return range;
    return NULL;
}

static fw_cb_arg_t* tos_new(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel, _krange_sel* sel2) {
    (void)sel, (void)sel2;
    static const char* const lines[] = {"dscp_{in,out}=0..63", "ecn_{in,out}=0..3", NULL};
    fw_opt_t t[] = {{"dscp_in", NULL}, {"dscp_out", NULL}, {"ecn_in", NULL}, {"ecn_out", NULL}};
    tos_arg_t v = {&k_tos_stage, 255, 255, 255, 255};
    const char* cur = options;
    const char* err = fw_get_options(ctx, &cur, t, 4);
    if (!err)
        err =
            tos_value(t[0].value, 63, &v.dscp_in, "failed to parse dscp_in value", "dscp_in value out of range: 0..63");
    if (!err)
        err = tos_value(t[1].value, 63, &v.dscp_out, "failed to parse dscp_out value",
                        "dscp_out value out of range: 0..63");
    if (!err)
        err = tos_value(t[2].value, 3, &v.ecn_in, "failed to parse ecn_in value", "ecn_in value out of range: 0..3");
    if (!err)
        err = tos_value(t[3].value, 3, &v.ecn_out, "failed to parse ecn_out value", "ecn_out value out of range: 0..3");
    if (err) {
        fwp_refuse(ctx, 0, err, options, lines);
        return NULL;
    }
    fw_cb_arg_t* arg = fw_alloc_static_arg(ctx, sizeof v);
    if (!arg) return NULL;
    ki_memcpy(fw_arg_data(arg), &v, sizeof v);
    return arg;
}

const fw_proc_info_t fw_proc_tos_modify = {"tos_modify",
                                           "change TOS in ip-header\n"
                                           "dscp_{in,out}=0..63 - the DSCP given to inbound / outbound packets\n"
                                           "ecn_{in,out}=0..3 - the ECN bits given to inbound / outbound packets",
                                           tos_new,
                                           NULL,
                                           NULL,
                                           NULL};

/* ---- icmp_echo ---- */
typedef struct echo_arg {
    const fw_stage_t* stage;
    _sel_range dst, src;
} echo_arg_t;

static int32_t echo_run(echo_arg_t* a, fw_run_ctx_t* ctx, uint32_t dir) {
    const _kpair_sel* s = ctx->sel;
    int ok = sel_proto(s->remote_pp) == 1;
    if (ok) {
        uint8_t type = sel_icmp_type(s->remote_pp);
        int out = !fwp_inbound(ctx);
        ok = type == 8 || type == 0;
        if (ok && dir == 1) ok = (type == 8 && out) || (type == 0 && !out);
        if (ok && dir == 2) ok = (type == 8 && !out) || (type == 0 && out);
    }
    if (ok) ok = fwp_pair_match(ctx, fwp_test_sel(ctx), &a->dst, &a->src);
    return ok ? fw_guard_matched(ctx) : fw_guard_unmatched(ctx);
}

static int32_t echo_both(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return echo_run(d, c, 3);
}
static int32_t echo_out(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return echo_run(d, c, 1);
}
static int32_t echo_in(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return echo_run(d, c, 2);
}

static const fw_stage_t k_echo_stages[3] = {
    {echo_out, plain_delete, NULL, "icmp_echo:out", 0x39},
    {echo_in, plain_delete, NULL, "icmp_echo:in", 0x39},
    {echo_both, plain_delete, NULL, "icmp_echo", 0x39},
};

static fw_cb_arg_t* echo_new(fw_load_ctx_t* ctx, const char* options, _krange_sel* sel, _krange_sel* sel2) {
    (void)sel, (void)sel2;
    static const char* const lines[] = {"ip_{src,dst}=0.0.0.0[..255.255.255.255|/32]", "match_only=3", NULL};
    fw_opt_t t[] = {{"ip_src", NULL}, {"ip_dst", NULL}, {"match_only", NULL}, {"pass", NULL}};
    fw_err_t e;
    echo_arg_t v;
    uint32_t dir = 3;
    for (int i = 0; i < 2; i++) {
        _sel_range* r = i ? &v.dst : &v.src;
        r->low.addr = 0;
        r->high.addr = 0xFFFFFFFFu;
        r->low.pp = 1u << 24;
        r->high.pp = 1u << 24 | 0xFFFFFFu;
    }
    const char* cur = options;
    const char* err = fw_get_options(ctx, &cur, t, 4);
    if (!err && t[0].value && !fw_parse_addr_spec(t[0].value, &v.src.low.addr, &v.src.high.addr, "ip_src", &e))
        err = e.text;
    if (!err && t[1].value && !fw_parse_addr_spec(t[1].value, &v.dst.low.addr, &v.dst.high.addr, "ip_dst", &e))
        err = e.text;
    if (!err && __arg_parse_match_only(t[2].value, &dir) < 0)
        err = "failed to parse match_only value: expecting 1, 2 or 3";
    if (err) {
        fwp_refuse(ctx, 1, err, options, lines);
        return NULL;
    }
    fw_cb_arg_t* arg = fw_alloc_static_arg(ctx, sizeof v);
    if (!arg) {
        _fw_log_message(3, ctx, "memory allocation failed");
        return NULL;
    }
    v.stage = &k_echo_stages[dir - 1];
    ki_memcpy(fw_arg_data(arg), &v, sizeof v);
    return arg;
}

const fw_proc_info_t fw_proc_icmp_echo = {
    "icmp_echo",
    "for unmatched packets, set default filter action to drop them, then call next firewall procedure;\n"
    "ip_{src,dst}=0.0.0.0[..255.255.255.255|/32] - the addresses of echo requests and replies (any)\n"
    "match_only=3 - 1 outbound requests and their replies, 2 inbound requests and their replies, 3 both",
    echo_new,
    NULL,
    NULL,
    NULL};
