/* The stateful guard procedures of the legacy module: generic_ip and ip,
 * generic_udp and udp, generic_tcp and tcp, and icmp. A packet matching a
 * guard's addresses (ports, protocols, ICMP types) is accepted into the
 * chain and, when the guard tracks it, asks for a dynamic filter that
 * matches the rest of its flow; a packet no guard matches falls to drop. */
#include "ki/ki_byteorder.h"
#include "pktcore/fw_procs.h"
#include "pktcore/fw_tcp_state.h"

/* The switches send different families to their default case: packet_matched handles FAM_IP there,
   while guard_new handles FAM_ICMP there. A new family therefore needs its own case in both. */
enum { FAM_IP, FAM_UDP, FAM_TCP, FAM_ICMP };

/* Set from accept_reply in the ip and udp forms and from accept_echo_reply in the icmp form.
   packet_matched does not look at it for FAM_TCP, where a passed packet is tracked regardless. */
#define G_ACCEPT_REPLY 0x01u
/* Read for UDP alone; the other families carry the bit because its default in guard_new is 1, but
   packet_matched does not test it for them. */
#define G_REPLY_ANY_PORT 0x02u

/* Static argument of a guard, filled once by guard_new. The same layout serves both forms: bytes
   == 0 makes guard_test compare against dst and src, and a nonzero value makes it walk list. The
   stage pointer comes first here and in both dynamic arguments below. */
typedef struct guard_arg {
    const fw_stage_t* stage;
    uint16_t timeout;
    uint8_t flags;
    uint8_t dir; /* match_only: 1 outbound, 2 inbound, 3 both */
    /* Tracked TCP connections point at this copy instead of holding their own, so it has to stay
       at a fixed place for as long as one of them may run. */
    fw_tcp_timeouts_t to;
    _sel_range dst, src; /* the generic forms */
    uint32_t bytes;      /* the list forms: the pair list's length, else 0 */
    uint32_t spare;
    /* Flexible tail of exactly bytes bytes, allocated together with the header. sizeof does not
       count it, so the allocation size has to add it. */
    uint8_t list[];
} guard_arg_t;

/* Dynamic arguments. */
typedef struct track_arg {
    const fw_stage_t* stage;
    uint16_t timeout;
} track_arg_t;

/* Argument of one tracked TCP connection. The state in st is owned by the argument and released in
   tcp_track_delete; the timeouts are borrowed from the guard. */
typedef struct tcp_track_arg {
    const fw_stage_t* stage;
    const fw_tcp_timeouts_t* to; /* in the guard's static argument, kept by the parent filter */
    fw_tcp_state_t st;
} tcp_track_arg_t;

static void plain_delete(fw_cb_arg_t* arg) { fw_free_cb_arg(arg, arg->size); }
/* The state is embedded in the argument, so it must be finished before the memory that holds it is
   freed. Using plain_delete for this stage would skip that step. */
static void tcp_track_delete(fw_cb_arg_t* arg) {
    fw_tcp_state_fini(&((tcp_track_arg_t*)fw_arg_data(arg))->st);
    fw_free_cb_arg(arg, arg->size);
}

/* ---- tracking stages ---- */
static int32_t track_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    /* Each packet of the tracked flow sets the time to live back to the full timeout, so a
       session_timeout of 120 means 120 seconds of silence, not of total age. With ctx->inner set
       the connection's lifetime is left untouched. */
    if (!ctx->inner) fw_proc_set_connection_ttl(ctx, ((track_arg_t*)data)->timeout);
    return fw_guard_matched(ctx);
}

/* The lifetime depends on the TCP state here: the packet first moves the state machine in st, and
   the time to live then comes from the matching entry of the guard's timeouts instead of one fixed
   value. */
static int32_t tcp_track_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    tcp_track_arg_t* a = data;
    if (!ctx->inner) tcp_state_switch_and_set_fw_ttl(ctx, NULL, a->to, &a->st);
    return fw_guard_matched(ctx);
}

/* The plain tracking stages differ in name and flags, not in behaviour: they share track_process
   and plain_delete. TCP seen by the ip guards uses one of them too, so it lives by session_timeout
   and has no state machine, unlike TCP seen by the tcp guards. */
static const fw_stage_t k_ip_track_ip = {track_process, plain_delete, NULL, "generic_ip:track_ip", 0};
static const fw_stage_t k_ip_track_tcp = {track_process, plain_delete, NULL, "generic_ip:track_tcp", 0x31};
static const fw_stage_t k_udp_track = {track_process, plain_delete, NULL, "generic_udp:track", 0};
static const fw_stage_t k_tcp_track = {tcp_track_process, tcp_track_delete, NULL, "tcp:track", 0x31};
static const fw_stage_t k_icmp_track = {track_process, plain_delete, NULL, "icmp:track_ip", FW_STAGE_INSIDE_PARENT};

/* ---- the packet test ---- */
static int guard_test(guard_arg_t* a, fw_run_ctx_t* ctx, int family) {
    int in = fwp_inbound(ctx);
    /* A packet going the wrong way counts as unmatched, not as passed. With dir 1 an inbound
       packet stops here, with dir 2 an outbound one does, and dir 3 lets both go on to the address
       test. */
    if ((a->dir == 1 && in) || (a->dir == 2 && !in)) return 0;
    const _kpair_sel* s = fwp_test_sel(ctx);
    /* The generic forms and icmp have no list. Their protocol, port and ICMP limits are already
       packed into the pp words of dst and src, so one range comparison covers them together with
       the addresses. */
    if (!a->bytes) return fwp_pair_match(ctx, s, &a->dst, &a->src);
    /* For the udp and tcp lists the protocol is checked here, before the list is walked. The ip
       list gets no such check, since its entries can name protocols themselves, as in
       q.q.q.q/d:TCP. */
    if (family == FAM_UDP && sel_proto(s->remote_pp) != 17) return 0;
    if (family == FAM_TCP && sel_proto(s->remote_pp) != 6) return 0;
    return fwp_list_match(ctx, s, a->list, a->bytes);
}

/* Opens the low 16 bits to 0..65535 and keeps the protocol and type bits above them. For UDP port
   53 the range 0x11000035..0x11000035 becomes 0x11000000..0x1100FFFF. */
static void widen_port(_sel_range* r) {
    r->low.pp &= ~0xFFFFu;
    r->high.pp |= 0xFFFFu;
}

/* Files a plain tracking connection on slot 0 for the packet. */
static int file_track(fw_run_ctx_t* ctx, const fw_stage_t* stage, uint16_t timeout, int widen) {
    fw_repl_entry_t* e;
    /* The call yields both the argument to fill in and the entry e, which is what the connection
       request below takes. A failure returns 0, which pass_run turns into FW_ERROR, so a packet
       whose tracking could not be set up is not accepted. */
    track_arg_t* t = fw_alloc_cb_arg(ctx, sizeof *t, &e);
    if (!t) return 0;
    t->stage = stage;
    t->timeout = timeout;
    /* An echo request asks for its replies: type 0 in the captured selectors. */
    const _kpair_sel* s = ctx->sel;
    /* Protocol 1 with type 8 is an ICMP echo request. Other ICMP packets are tracked with their
       selectors as they are. */
    int echo = sel_proto(s->local_pp) == 1 && sel_icmp_type(s->local_pp) == 8;
    /* Both selector pairs are saved because the rewrite below changes the running context itself.
       Stages that run after this one must still see the packet's real type 8. */
    _kpair_sel keep = *ctx->sel, keep_orig = ctx->orig_sel;
    if (echo) {
        /* The ICMP type sits in bits 16 to 23, so the mask turns 0x01080000 (protocol 1, type 8,
           code 0) into 0x01000000, the same selector with type 0. The request has to be made while
           the four words are in this form. */
        ctx->sel->remote_pp &= ~0x00FF0000u;
        ctx->sel->local_pp &= ~0x00FF0000u;
        ctx->orig_sel.remote_pp &= ~0x00FF0000u;
        ctx->orig_sel.local_pp &= ~0x00FF0000u;
    }
    /* The call reads the selectors from ctx, which is why it stands between the rewrite and the
       restore. Moving it past the restore would ask for a flow of type 8 packets, and the replies
       would not match. */
    fw_conn_request_t* r = _fw_proc_replace_connection(ctx, e, 0, 1);
    if (echo) {
        *ctx->sel = keep;
        ctx->orig_sel = keep_orig;
    }
    r->ttl = timeout;
    if (widen) {
        /* The request's destination side: the remote point of an outbound packet. */
        int side = fwp_inbound(ctx) ? 1 : 0;
        /* A reply may then come from another port of the same server, while its address and the
           local port stay fixed. The range is widened in both pairs of the request, at sel[side]
           and again at sel[2 + side]; changing one without the other would leave them in
           disagreement. */
        widen_port(&r->sel[side]);
        widen_port(&r->sel[2 + side]);
    }
    return 1;
}

/* TCP counterpart of file_track. The caller passes the timeouts inside its guard_arg, and the
   connection keeps that pointer, so a temporary copy must not be passed here. */
static int file_tcp_track(fw_run_ctx_t* ctx, const fw_tcp_timeouts_t* to) {
    fw_repl_entry_t* e;
    tcp_track_arg_t* t = fw_alloc_cb_arg(ctx, sizeof *t, &e);
    if (!t) return 0;
    t->stage = &k_tcp_track;
    t->to = to;
    /* The state is set up before the connection is requested, so on failure there is no request to
       undo and releasing the entry is enough. */
    if (!fw_tcp_state_init(ctx, &t->st)) {
        fw_free_repl_entry(e);
        return 0;
    }
    fw_conn_request_t* r = _fw_proc_replace_connection(ctx, e, 0, 1);
    /* A starting value for the request; the call below then runs the current packet through the
       state machine and sets the lifetime for the state it reaches. */
    r->ttl = 1200;
    /* The packet that opens the connection is fed to the state machine here. Later packets of the
       flow reach the same call through tcp_track_process, so the state covers the flow from its
       first packet. */
    tcp_state_switch_and_set_fw_ttl(ctx, NULL, to, &t->st);
    return 1;
}

/* The "packet matched" step of a pass=1 guard: 0 when a request could not be made. */
static int packet_matched(guard_arg_t* a, fw_run_ctx_t* ctx, int family) {
    /* With ctx->inner set the packet still counts as matched, but no connection is requested, in
       line with the tracking stages, which skip the lifetime update in that case. */
    if (ctx->inner) return 1;
    uint8_t proto = sel_proto(ctx->sel->remote_pp);
    switch (family) {
        case FAM_TCP: return file_tcp_track(ctx, &a->to);
        case FAM_UDP:
            /* A later fragment of a datagram carries no UDP header and so no ports to build a flow
               from. It is accepted without a request, and the return of 1 keeps it from being
               taken as an error. */
            if (!(a->flags & G_ACCEPT_REPLY) || fwp_later_fragment(ctx)) return 1;
            return file_track(ctx, &k_udp_track, a->timeout, (a->flags & G_REPLY_ANY_PORT) != 0);
        case FAM_ICMP:
            if (!(a->flags & G_ACCEPT_REPLY) || proto != 1 || fwp_later_fragment(ctx)) return 1;
            return file_track(ctx, &k_icmp_track, a->timeout, 0);
        default:
            /* TCP is tracked here even with accept_reply=0, because the flag is ignored when proto
               is 6. With accept_reply=0 a UDP packet passes untracked, while a TCP packet still
               files k_ip_track_tcp. */
            if ((!(a->flags & G_ACCEPT_REPLY) && proto != 6) || fwp_later_fragment(ctx)) return 1;
            return file_track(ctx, proto == 6 ? &k_ip_track_tcp : &k_ip_track_ip, a->timeout, 0);
    }
}

/* The request is made before fw_guard_matched is called, so a failed request ends in FW_ERROR and
   the packet does not go further along the chain. */
static int32_t pass_run(void* data, fw_run_ctx_t* ctx, int family) {
    guard_arg_t* a = data;
    if (!guard_test(a, ctx, family)) return fw_guard_unmatched(ctx);
    if (!packet_matched(a, ctx, family)) return FW_ERROR;
    return fw_guard_matched(ctx);
}

/* Used for pass=0. A match drops the packet at once and files no connection; a packet that does
   not match is left to the guards that follow. */
static int32_t drop_run(void* data, fw_run_ctx_t* ctx, int family) {
    return guard_test(data, ctx, family) ? FW_DROP : fw_guard_unmatched(ctx);
}

/* A stage function receives no family, so the macro builds one pass and one drop wrapper for each,
   with the family fixed as a constant. The position argument is not needed. */
#define FAMILY_PROCS(fam, tag)                                        \
    static int32_t pass_##tag(void* d, fw_run_ctx_t* c, uint32_t p) { \
        (void)p;                                                      \
        return pass_run(d, c, fam);                                   \
    }                                                                 \
    static int32_t drop_##tag(void* d, fw_run_ctx_t* c, uint32_t p) { \
        (void)p;                                                      \
        return drop_run(d, c, fam);                                   \
    }
FAMILY_PROCS(FAM_IP, ip)
FAMILY_PROCS(FAM_UDP, udp)
FAMILY_PROCS(FAM_TCP, tcp)
FAMILY_PROCS(FAM_ICMP, icmp)

/* Stages by [match_only - 1]: outbound, inbound, both. */
static const fw_stage_t k_generic_ip[2] = {{pass_ip, plain_delete, NULL, "generic_ip:next", 0x39},
                                           {drop_ip, plain_delete, NULL, "generic_ip:drop", 0}};
/* The three rows run the same function and differ in name alone. The direction itself is enforced
   by guard_test from dir in the argument, so choosing a row does not restrict the traffic. */
static const fw_stage_t k_ip_pass[3] = {{pass_ip, plain_delete, NULL, "ip:next_out", 0x39},
                                        {pass_ip, plain_delete, NULL, "ip:next_in", 0x39},
                                        {pass_ip, plain_delete, NULL, "ip:next", 0x39}};
static const fw_stage_t k_ip_drop[3] = {{drop_ip, plain_delete, NULL, "generic_ip_ex:drop_out", 0},
                                        {drop_ip, plain_delete, NULL, "generic_ip_ex:drop_in", 0},
                                        {drop_ip, plain_delete, NULL, "generic_ip_ex:drop", 0}};
/* Indexed by the drop flag and not by direction: row 0 passes and row 1 drops. The generic forms
   have no match_only option, so they need no row for each direction. */
static const fw_stage_t k_generic_udp[2] = {{pass_udp, plain_delete, NULL, "generic_udp:next", 0x08},
                                            {drop_udp, plain_delete, NULL, "generic_udp:drop", 0x08}};
static const fw_stage_t k_udp_pass[3] = {{pass_udp, plain_delete, NULL, "udp:next_out", 0x08},
                                         {pass_udp, plain_delete, NULL, "udp:next_in", 0x08},
                                         {pass_udp, plain_delete, NULL, "udp:next", 0x08}};
static const fw_stage_t k_udp_drop[3] = {{drop_udp, plain_delete, NULL, "generic_udp_ex:drop_out", 0x08},
                                         {drop_udp, plain_delete, NULL, "generic_udp_ex:drop_in", 0x08},
                                         {drop_udp, plain_delete, NULL, "generic_udp_ex:drop", 0x08}};
static const fw_stage_t k_generic_tcp[2] = {{pass_tcp, plain_delete, NULL, "generic_tcp", 0x39},
                                            {drop_tcp, plain_delete, NULL, "generic_tcp:drop", 0x08}};
static const fw_stage_t k_tcp_pass[3] = {{pass_tcp, plain_delete, NULL, "tcp:out", 0x39},
                                         {pass_tcp, plain_delete, NULL, "tcp:in", 0x39},
                                         {pass_tcp, plain_delete, NULL, "tcp", 0x39}};
static const fw_stage_t k_tcp_drop[3] = {{drop_tcp, plain_delete, NULL, "generic_tcp_ex:drop_out", 0x08},
                                         {drop_tcp, plain_delete, NULL, "generic_tcp_ex:drop_in", 0x08},
                                         {drop_tcp, plain_delete, NULL, "generic_tcp_ex:drop", 0x08}};
static const fw_stage_t k_icmp_pass[3] = {{pass_icmp, plain_delete, NULL, "icmp:next_out", 0x39},
                                          {pass_icmp, plain_delete, NULL, "icmp:next_in", 0x39},
                                          {pass_icmp, plain_delete, NULL, "icmp:next", 0x39}};
/* One row serves every direction, since guard_test still applies match_only through dir. */
static const fw_stage_t k_icmp_drop = {drop_icmp, plain_delete, NULL, "icmp:drop", 0};

/* ---- binding ---- */
enum {
    O_MATCH_ONLY = 1u << 0,
    O_PASS = 1u << 1,
    O_ADDRS = 1u << 2,
    O_PORTS = 1u << 3,
    O_PROTOS = 1u << 4,
    O_LIST = 1u << 5,
    O_ACCEPT = 1u << 6,
    O_ANY_PORT = 1u << 7,
    O_ECHO_REPLY = 1u << 8,
    O_SESSION = 1u << 9,
    O_TIMEOUTS = 1u << 10,
    O_ICMP = 1u << 11,
    /* Makes guard_new read pass before match_only. When both values are bad, this decides which of
       the two messages is reported. */
    O_PASS_FIRST = 1u << 12,
};

/* Describes one procedure to guard_new. The opts bits choose which values are parsed, list_kind
   and list_name apply when O_LIST is set, and lines is the option summary handed to fwp_refuse
   with an error. */
typedef struct guard_desc {
    int family;
    uint32_t opts;
    int list_kind;
    const char* list_name;
    const char* const* lines;
} guard_desc_t;

/* Text shown to the user, not the source of the values: a timeout that is not given comes from
   g_default_timeouts. A changed default has to be repeated here and in TIMEOUT_HELP. */
#define TIMEOUT_LINES                                                                                       \
    "estab_t=7200", "syn_sent_t=120", "syn_rcvd_t=60", "fin_wait_t=120", "time_wait_t=120", "closing_t=20", \
        "close_wait_t=1800", "last_ack_t=30"
#define ADDR_LINE "ip_{src,dst}{1,2}=x.x.x.x"
#define PORT_LINE "port_{src,dst}{1,2}=n"
#define SEL_LIST_LINE                                                                                               \
    "ip={a.a.a.a,n.n.n.n..m.m.m.m:5..6,q.q.q.q/d:TCP,f.f.f.f:UDP(800),f.f.f.f:17(80..90),f.f.f.f:ICMP(1..2),f.f.f." \
    "f:1(4(5..6))-g.g.g.g},{:1-}match_only=3"

static const char* const k_generic_ip_lines[] = {
    ADDR_LINE, "p{1,2}=a", "accept_reply=1", "pass=1", "session_timeout=120", NULL};
static const char* const k_ip_lines[] = {SEL_LIST_LINE, "accept_reply=1", "pass=1", "session_timeout=120", NULL};
static const char* const k_generic_udp_lines[] = {
    ADDR_LINE, PORT_LINE, "accept_reply=1", "pass=1", "reply_from_any_port=1", "session_timeout=120", NULL};
static const char* const k_udp_lines[] = {
    "udp={a.a.a.a,n.n.n.n..m.m.m.m:80..90,c.c.c.c/d:80-h.h.h.h},{:8080..8081-}"
    "match_only=3",
    "accept_reply=1",
    "pass=1",
    "reply_from_any_port=1",
    "session_timeout=120",
    NULL};
static const char* const k_generic_tcp_lines[] = {ADDR_LINE, PORT_LINE, "pass=1", TIMEOUT_LINES, NULL};
static const char* const k_tcp_lines[] = {
    "tcp={a.a.a.a,n.n.n.n..m.m.m.m:80..90,c.c.c.c/d:80-h.h.h.h},{:8080..8081-}"
    "match_only=3",
    "pass=1", TIMEOUT_LINES, NULL};
static const char* const k_icmp_lines[] = {
    ADDR_LINE, "match_only=3", "icmp_{type,code}{1,2}=k", "accept_echo_reply=0", "pass=1", "session_timeout=120", NULL};

static const guard_desc_t k_desc_generic_ip = {FAM_IP, O_PASS | O_ADDRS | O_PROTOS | O_ACCEPT | O_SESSION, 0, NULL,
                                               k_generic_ip_lines};
static const guard_desc_t k_desc_ip = {FAM_IP, O_MATCH_ONLY | O_PASS | O_LIST | O_ACCEPT | O_SESSION, FW_LIST_SEL, "ip",
                                       k_ip_lines};
static const guard_desc_t k_desc_generic_udp = {FAM_UDP, O_PASS | O_ADDRS | O_PORTS | O_ACCEPT | O_ANY_PORT | O_SESSION,
                                                0, NULL, k_generic_udp_lines};
static const guard_desc_t k_desc_udp = {FAM_UDP, O_MATCH_ONLY | O_PASS | O_LIST | O_ACCEPT | O_ANY_PORT | O_SESSION,
                                        FW_LIST_UDP, "udp", k_udp_lines};
static const guard_desc_t k_desc_generic_tcp = {FAM_TCP, O_PASS | O_ADDRS | O_PORTS | O_TIMEOUTS, 0, NULL,
                                                k_generic_tcp_lines};
static const guard_desc_t k_desc_tcp = {FAM_TCP, O_MATCH_ONLY | O_PASS | O_LIST | O_TIMEOUTS, FW_LIST_TCP, "tcp",
                                        k_tcp_lines};
static const guard_desc_t k_desc_icmp = {
    FAM_ICMP, O_PASS_FIRST | O_PASS | O_MATCH_ONLY | O_ADDRS | O_ECHO_REPLY | O_SESSION | O_ICMP, 0, NULL,
    k_icmp_lines};

/* The option names in table order. */
enum {
    /* Each value is an index into the option table and must keep the same position as its name in
       fill_names. The eight TCP timeouts fill the tail from T_TIMEOUTS, in the order of
       fw_tcp_timeout_names. */
    T_MATCH_ONLY,
    T_PASS,
    T_SRC1,
    T_SRC2,
    T_DST1,
    T_DST2,
    T_PSRC1,
    T_PSRC2,
    T_PDST1,
    T_PDST2,
    T_P1,
    T_P2,
    T_LIST,
    T_ACCEPT,
    T_ANY_PORT,
    T_ECHO_REPLY,
    T_SESSION,
    T_ICMP_TYPE,
    T_ICMP_CODE,
    T_TIMEOUTS,
    T_COUNT = T_TIMEOUTS + 8
};

static void fill_names(fw_opt_t* t, const char* list_name) {
    static const char* const names[T_TIMEOUTS] = {"match_only",
                                                  "pass",
                                                  "ip_src1",
                                                  "ip_src2",
                                                  "ip_dst1",
                                                  "ip_dst2",
                                                  "port_src1",
                                                  "port_src2",
                                                  "port_dst1",
                                                  "port_dst2",
                                                  "p1",
                                                  "p2",
                                                  "",
                                                  "accept_reply",
                                                  "reply_from_any_port",
                                                  "accept_echo_reply",
                                                  "session_timeout",
                                                  "icmp_type",
                                                  "icmp_code"};
    for (int i = 0; i < T_TIMEOUTS; i++) t[i] = (fw_opt_t){names[i], NULL};
    /* The list option is named after the procedure, ip, udp or tcp, so its slot cannot be a
       constant in the array above and is set for each call. */
    t[T_LIST].name = list_name ? list_name : "\x01";
    for (int i = 0; i < 8; i++) t[T_TIMEOUTS + i] = (fw_opt_t){fw_tcp_timeout_names[i], NULL};
}

/* Packs a service range into the pp words and leaves the addresses alone: protocol in bits 24 to
   31, ICMP type in 16 to 23, and the port or the ICMP code in the low 16. TCP ports 80..90 give
   0x06000050..0x0600005A. */
static void svc_range(_sel_range* r, uint32_t proto_lo, uint32_t proto_hi, uint32_t low16_lo, uint32_t low16_hi,
                      uint32_t type_lo, uint32_t type_hi) {
    r->low.pp = proto_lo << 24 | type_lo << 16 | low16_lo;
    r->high.pp = proto_hi << 24 | type_hi << 16 | low16_hi;
}

/* Turns the parser's negative result into the caller's message and success into NULL, so the
   result can be assigned straight to err in guard_new. */
static const char* read_bool(const char* v, uint32_t def, uint32_t* out, const char* err) {
    return __arg_parse_bool(v, out, def) < 0 ? err : NULL;
}

/* Shared constructor of the seven procedures. Each step runs only while err is NULL, so the first
   bad option is the one reported, and the order of the steps is the order in which errors are
   found. */
static fw_cb_arg_t* guard_new(fw_load_ctx_t* ctx, const char* options, const guard_desc_t* d) {
    fw_opt_t t[T_COUNT];
    fill_names(t, d->list_name);
    fw_err_t e;
    const char* cur = options;
    const char* err = fw_get_options(ctx, &cur, t, T_COUNT);
    /* These are the values used when an option is absent. Replies are tracked by default except
       for icmp, where accept starts at 0 and has to be turned on with accept_echo_reply=1. */
    uint32_t dir = 3, pass = 1, accept = d->family == FAM_ICMP ? 0 : 1, any_port = 1;
    uint16_t session = 120;
    uint32_t src[2] = {0, 0xFFFFFFFFu}, dst[2] = {0, 0xFFFFFFFFu};
    uint16_t psrc[2] = {0, 65535}, pdst[2] = {0, 65535};
    uint8_t protos[2] = {0, 255}, itype = 0, icode = 0;
    fw_tcp_timeouts_t to = g_default_timeouts;
    const char* match_only_err = "failed to parse match_only value: expecting 1, 2 or 3";
    const char* pass_err = "failed to parse pass value: expecting 0 or 1";
    if (!err && (d->opts & O_PASS_FIRST)) err = read_bool(t[T_PASS].value, 1, &pass, pass_err);
    if (!err && (d->opts & O_MATCH_ONLY) && __arg_parse_match_only(t[T_MATCH_ONLY].value, &dir) < 0)
        err = match_only_err;
    if (!err && !(d->opts & O_PASS_FIRST)) err = read_bool(t[T_PASS].value, 1, &pass, pass_err);
    if (!err && (d->opts & O_ADDRS)) {
        const char* a[4] = {t[T_SRC1].value, t[T_SRC2].value, t[T_DST1].value, t[T_DST2].value};
        err = __legacy_parse_addrs(a, src, dst, &e);
    }
    if (!err && (d->opts & O_PORTS)) {
        const char* p[4] = {t[T_PSRC1].value, t[T_PSRC2].value, t[T_PDST1].value, t[T_PDST2].value};
        err = __legacy_parse_ports(p, psrc, pdst, &e);
    }
    if (!err && (d->opts & O_PROTOS)) err = __legacy_parse_protocols(t[T_P1].value, t[T_P2].value, protos, &e);
    uint32_t bytes = 0;
    /* First of two passes over the list: with no output buffer it checks the text and yields the
       length needed for the allocation below. */
    if (!err && (d->opts & O_LIST) && t[T_LIST].value)
        err = fw_parse_ranges_pairs(t[T_LIST].value, d->list_kind, d->list_name, NULL, &bytes, &e);
    if (!err && (d->opts & O_ACCEPT))
        err = read_bool(t[T_ACCEPT].value, 1, &accept, "failed to parse accept_reply value: expecting 0 or 1");
    if (!err && (d->opts & O_ANY_PORT))
        err =
            read_bool(t[T_ANY_PORT].value, 1, &any_port, "failed to parse reply_from_any_port value: expecting 0 or 1");
    /* Writes to the same variable as accept_reply. No descriptor sets both O_ACCEPT and
       O_ECHO_REPLY, so the two cannot overwrite each other. */
    if (!err && (d->opts & O_ECHO_REPLY))
        err = read_bool(t[T_ECHO_REPLY].value, 0, &accept, "failed to parse accept_echo_reply value: expecting 0 or 1");
    if (!err && (d->opts & O_SESSION) && t[T_SESSION].value && !_fw_parse_uint16_t(t[T_SESSION].value, &session))
        err = "failed to parse session_timeout value";
    if (!err && (d->opts & O_ICMP) && t[T_ICMP_TYPE].value && !_fw_parse_uint8_t(t[T_ICMP_TYPE].value, &itype))
        err = "failed to parse icmp_type value";
    if (!err && (d->opts & O_ICMP) && t[T_ICMP_CODE].value && !_fw_parse_uint8_t(t[T_ICMP_CODE].value, &icode))
        err = "failed to parse icmp_code value";
    if (!err && (d->opts & O_TIMEOUTS)) {
        const char* o[8];
        for (int i = 0; i < 8; i++) o[i] = t[T_TIMEOUTS + i].value;
        err = __arg_parse_tcp_timeouts(o, &to, &e);
    }
    if (err) {
        /* Nothing has been allocated at this point, so a refused option string needs no cleanup. */
        fwp_refuse(ctx, 1, err, options, d->lines);
        return NULL;
    }
    /* A list form without a list matches any pair. It still needs room for that one entry, because
       a length of 0 would make guard_test fall back to the plain ranges. */
    if ((d->opts & O_LIST) && !t[T_LIST].value) bytes = FW_ANY_PAIR_BYTES;
    fw_cb_arg_t* arg = fw_alloc_static_arg(ctx, (uint32_t)sizeof(guard_arg_t) + bytes);
    if (!arg) return NULL;
    guard_arg_t* a = fw_arg_data(arg);
    /* Clears the fixed header and not the list tail, which is written in full further down. */
    ki_memset(a, 0, sizeof *a);
    a->timeout = session;
    a->flags = (uint8_t)((accept ? G_ACCEPT_REPLY : 0) | (any_port ? G_REPLY_ANY_PORT : 0));
    a->dir = (uint8_t)((d->opts & O_MATCH_ONLY) ? dir : 3);
    a->to = to;
    a->bytes = bytes;
    if (d->opts & O_LIST) {
        /* Second pass, now into the buffer sized by the first. It must get the same text, kind and
           name, or the length it writes could differ from the one allocated. */
        if (t[T_LIST].value)
            fw_parse_ranges_pairs(t[T_LIST].value, d->list_kind, d->list_name, a->list, NULL, &e);
        else
            fw_fill_any_pair(a->list);
    }
    /* Addresses go in first and svc_range then sets the pp words on top. The ranges are filled for
       list forms as well, though guard_test does not consult them there. */
    fwp_addr_ranges(&a->dst, &a->src, dst, src);
    switch (d->family) {
        case FAM_IP:
            /* The protocol limit is placed on src alone and dst admits every protocol. Both sides
               of a pair have to match, so p1=6 with p2=17 still limits the packet to 6..17. */
            svc_range(&a->src, protos[0], protos[1], 0, 0xFFFF, 0, 0xFF);
            svc_range(&a->dst, 0, 0xFF, 0, 0xFFFF, 0, 0xFF);
            break;
        case FAM_UDP:
        case FAM_TCP: {
            uint32_t p = d->family == FAM_UDP ? 17 : 6;
            /* Equal protocol bounds pin the range to one protocol, and the type bits stay 0 since
               UDP and TCP have none. The ports differ on the two sides, psrc on src and pdst on
               dst. */
            svc_range(&a->src, p, p, psrc[0], psrc[1], 0, 0);
            svc_range(&a->dst, p, p, pdst[0], pdst[1], 0, 0);
            break;
        }
        default: {
            uint32_t tlo = t[T_ICMP_TYPE].value ? itype : 0, thi = t[T_ICMP_TYPE].value ? itype : 0xFF;
            /* The code takes the upper half of the low 16 bits, so one code spans 256 values. Type
               3 with code 1 gives 0x01030100..0x010301FF, and leaving the code out opens the whole
               0..0xFFFF. */
            uint32_t clo = t[T_ICMP_CODE].value ? (uint32_t)icode << 8 : 0,
                     chi = t[T_ICMP_CODE].value ? (uint32_t)icode << 8 | 0xFF : 0xFFFF;
            /* Source and destination get the same type and code range, as an ICMP packet has one
               type and code and no separate value for each end. */
            svc_range(&a->src, 1, 1, clo, chi, tlo, thi);
            svc_range(&a->dst, 1, 1, clo, chi, tlo, thi);
            break;
        }
    }
    /* Serves as a condition and also as the index into the two-row generic tables, so it has to be
       exactly 0 or 1, which the negation ensures. */
    int drop = !pass;
    int list = (d->opts & O_LIST) != 0;
    switch (d->family) {
        /* dir - 1 is a valid index because dir starts at 3 and a match_only value outside 1 to 3
           is refused earlier. */
        case FAM_IP: a->stage = list ? (drop ? &k_ip_drop[dir - 1] : &k_ip_pass[dir - 1]) : &k_generic_ip[drop]; break;
        case FAM_UDP:
            a->stage = list ? (drop ? &k_udp_drop[dir - 1] : &k_udp_pass[dir - 1]) : &k_generic_udp[drop];
            break;
        case FAM_TCP:
            a->stage = list ? (drop ? &k_tcp_drop[dir - 1] : &k_tcp_pass[dir - 1]) : &k_generic_tcp[drop];
            break;
        default: a->stage = drop ? &k_icmp_drop : &k_icmp_pass[dir - 1]; break;
    }
    return arg;
}

/* Pastes the tag into both the function name and k_desc_, so a new procedure needs a descriptor
   with the matching name. The two selector arguments belong to the common constructor signature
   and are not used by the guards. */
#define GUARD_NEW(tag)                                                                                        \
    static fw_cb_arg_t* new_##tag(fw_load_ctx_t* ctx, const char* options, _krange_sel* s, _krange_sel* s2) { \
        (void)s, (void)s2;                                                                                    \
        return guard_new(ctx, options, &k_desc_##tag);                                                        \
    }
GUARD_NEW(generic_ip)
GUARD_NEW(ip)
GUARD_NEW(generic_udp)
GUARD_NEW(udp)
GUARD_NEW(generic_tcp)
GUARD_NEW(tcp)
GUARD_NEW(icmp)

#define GUARD_HELP                                                                                                   \
    "for unmatched packets, set default filter action to drop them, then call next firewall "                        \
    "procedure;\nfor matched packets, if pass==0 then drop them immediately, else call next firewall procedure, at " \
    "last apply filter action;\n"
#define TIMEOUT_HELP                                                                                              \
    "estab_t syn_sent_t syn_rcvd_t fin_wait_t time_wait_t closing_t close_wait_t last_ack_t - seconds a tracked " \
    "connection lives in each TCP state (7200 120 60 120 120 20 1800 30)"

const fw_proc_info_t fw_proc_generic_ip = {
    "generic_ip",
    GUARD_HELP
    "ip_{src,dst}{1,2}=x.x.x.x - source and destination address ranges (any)\n"
    "p{1,2}=a - protocol range (any)\n"
    "accept_reply=1 - track the connection so that its replies pass (TCP always)\n"
    "pass=1\nsession_timeout=120 - seconds a connection lives without packets",
    new_generic_ip,
    NULL,
    NULL,
    NULL};
/* The list takes the place of the address and protocol options of generic_ip, and match_only,
   which that form lacks, is read here too. */
const fw_proc_info_t fw_proc_ip = {"ip",
                                   GUARD_HELP SEL_LIST_LINE
                                   " - pairs of source and destination sets (any)\n"
                                   "accept_reply=1\npass=1\nsession_timeout=120",
                                   new_ip,
                                   NULL,
                                   NULL,
                                   NULL};
const fw_proc_info_t fw_proc_generic_udp = {
    "generic_udp",
    GUARD_HELP
    "ip_{src,dst}{1,2}=x.x.x.x\nport_{src,dst}{1,2}=n\naccept_reply=1\npass=1\n"
    "reply_from_any_port=1 - replies may come from any port of the server\nsession_timeout=120",
    new_generic_udp,
    NULL,
    NULL,
    NULL};
const fw_proc_info_t fw_proc_udp = {"udp",
                                    GUARD_HELP
                                    "udp={a.a.a.a,n.n.n.n..m.m.m.m:80..90,c.c.c.c/d:80-h.h.h.h},{:8080..8081-}"
                                    "match_only=3\naccept_reply=1\npass=1\nreply_from_any_port=1\n"
                                    "session_timeout=120",
                                    new_udp,
                                    NULL,
                                    NULL,
                                    NULL};
/* There is no accept_reply or session_timeout here: a passed TCP packet is tracked regardless, and
   its lifetime follows the eight state timeouts. */
const fw_proc_info_t fw_proc_generic_tcp = {"generic_tcp",
                                            GUARD_HELP
                                            "ip_{src,dst}{1,2}=x.x.x.x\nport_{src,dst}{1,2}=n\npass=1\n" TIMEOUT_HELP,
                                            new_generic_tcp,
                                            NULL,
                                            NULL,
                                            NULL};
const fw_proc_info_t fw_proc_tcp = {"tcp",
                                    GUARD_HELP
                                    "tcp={a.a.a.a,n.n.n.n..m.m.m.m:80..90,c.c.c.c/d:80-h.h.h.h},{:8080..8081-}"
                                    "match_only=3\npass=1\n" TIMEOUT_HELP,
                                    new_tcp,
                                    NULL,
                                    NULL,
                                    NULL};
/* Has both the plain address ranges of the generic forms and the match_only option of the list
   forms. */
const fw_proc_info_t fw_proc_icmp = {"icmp",
                                     GUARD_HELP
                                     "ip_{src,dst}{1,2}=x.x.x.x\nmatch_only=3\n"
                                     "icmp_type=k icmp_code=k - one ICMP type and code (any)\n"
                                     "accept_echo_reply=0 - track echo requests so that their replies pass\n"
                                     "pass=1\nsession_timeout=120",
                                     new_icmp,
                                     NULL,
                                     NULL,
                                     NULL};
