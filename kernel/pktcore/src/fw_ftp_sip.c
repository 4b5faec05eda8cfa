/* The FTP and SIP tracking procedures of the legacy module. generic_ftp and
 * ftp follow an FTP control connection, read the client's PORT commands and
 * the server's replies to PASV and ask for the data connections they
 * announce; sip admits the media streams an INVITE announces. Both guard
 * their control packets as the other guards do. */
#include "ki/ki_byteorder.h"
#include "pktcore/fw_ftp.h"
#include "pktcore/fw_procs.h"
#include "pktcore/fw_tcp_state.h"
#include "pktcore/nat_xlate.h"

/* Delete handler for arguments that own nothing beyond their memory; those with a TCP state inside
   need ctrl_delete or data_delete. */
static void plain_delete(fw_cb_arg_t* arg) { fw_free_cb_arg(arg, arg->size); }

/* ---- text helpers ---- */
static const char* six_numbers(const char* s, uint32_t* addr, uint16_t* port, const char** addr_end) {
    uint32_t v[6];
    for (int i = 0; i < 6; i++) {
        uint8_t b;
        if (i && *s++ != ',') return NULL;
        if (!(s = _fw_parse_uint8_t(s, &b))) return NULL;
        v[i] = b;
        /* Marks where the address text ends. It is set as soon as the fourth number has parsed,
           even if the port then fails. */
        if (i == 3 && addr_end) *addr_end = s;
    }
    *addr = v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3];
    *port = (uint16_t)(v[4] << 8 | v[5]);
    return s;
}

/* For raw payload: CR LF must follow the sixth number directly, and the result points past them. */
const char* scan_ftp_port(const char* s, uint32_t* addr, uint16_t* port, const char** addr_end) {
    s = six_numbers(s, addr, port, addr_end);
    return s && s[0] == '\r' && s[1] == '\n' ? s + 2 : NULL;
}

/* For a line that read_line has already cut at its CR LF: anything left after the sixth number
   makes the command invalid. */
const char* scan_ftp_port_z(const char* s, uint32_t* addr, uint16_t* port, const char** addr_end) {
    s = six_numbers(s, addr, port, addr_end);
    return s && *s == 0 ? s : NULL;
}

/* Skips the free text before the first parenthesis: "Entering Passive Mode (10,0,0,5,195,80)."
   gives port 195 * 256 + 80 = 50000. A missing opening or closing parenthesis gives NULL; what
   follows the closing one is ignored. */
const char* scan_ftp_pasv_reply(const char* s, uint32_t* addr, uint16_t* port, const char** addr_end) {
    while (*s && *s != '(') s++;
    if (!*s) return NULL;
    s = six_numbers(s + 1, addr, port, addr_end);
    return s && *s == ')' ? s + 1 : NULL;
}

uint32_t ftp_addr_len(uint32_t addr) {
    char b[16];
    return (uint32_t)ki_snprintf(b, sizeof b, "%u,%u,%u,%u", addr >> 24, addr >> 16 & 0xFF, addr >> 8 & 0xFF,
                                 addr & 0xFF);
}

/* The payload's length (the IP total length bounds it). */
static uint32_t payload_len(fw_run_ctx_t* ctx, uint32_t ihl, uint32_t thl, uint32_t len) {
    (void)ctx;
    /* The comparison keeps the unsigned subtraction from wrapping when the headers claim more than
       the packet has. With len 60 and two headers of 20 the payload is 20 bytes. */
    return len > ihl + thl ? len - ihl - thl : 0;
}

/* Up to max payload bytes into buf, ended with a NUL: their count. */
static uint32_t payload_copy(fw_run_ctx_t* ctx, uint32_t ihl, uint32_t thl, uint32_t len, char* buf, uint32_t max) {
    /* The buffer needs max + 1 bytes, for the NUL. A failed copy yields an empty string and 0, so
       callers can compare the text without a separate check. */
    uint32_t n = payload_len(ctx, ihl, thl, len);
    if (n > max) n = max;
    if (!fwp_copy(ctx, ihl + thl, buf, n)) n = 0;
    buf[n] = 0;
    return n;
}

/* 16 bytes are the shortest command, "PORT 0,0,0,0,0,0"; 30 are the longest with its CR LF, which
   the NUL brings to the buffer's 31. The result points into buf at the first number, ready for a
   scanner. */
const char* _check_ftp_port(fw_run_ctx_t* ctx, uint32_t ihl, uint32_t thl, uint32_t len, char buf[31]) {
    if (payload_len(ctx, ihl, thl, len) < 16) return NULL;
    payload_copy(ctx, ihl, thl, len, buf, 30);
    return ki_strncmp(buf, "PORT ", 5) == 0 ? buf + 5 : NULL;
}

/* Compares the first six bytes only, so a payload that goes on after the CR LF still counts. */
int check_ftp_pasv(fw_run_ctx_t* ctx, uint32_t ihl, uint32_t thl, uint32_t len) {
    char b[7];
    if (payload_len(ctx, ihl, thl, len) < 6) return 0;
    payload_copy(ctx, ihl, thl, len, b, 6);
    return ki_memcmp(b, "PASV\r\n", 6) == 0;
}

/* 17 bytes are the shortest reply that can be scanned, "227 (0,0,0,0,0,0)". Of a longer one the
   first 74 bytes are kept, and the result points into buf behind the code. */
const char* _check_ftp_pasv_reply(fw_run_ctx_t* ctx, uint32_t ihl, uint32_t thl, uint32_t len, char buf[75]) {
    if (payload_len(ctx, ihl, thl, len) < 17) return NULL;
    payload_copy(ctx, ihl, thl, len, buf, 74);
    return ki_strncmp(buf, "227 ", 4) == 0 ? buf + 4 : NULL;
}

/* ---- FTP ---- */
#define FTP_ACTIVE 0x01u
#define FTP_PASSIVE 0x02u
/* Not an option: control_run adds it to the configured mode bits when the connection's first
   packet is outbound. */
#define FTP_CLIENT_LOCAL 0x04u

/* The configuration of one loaded procedure, shared by the connections it starts. A nonzero bytes
   selects the address list at the end (ftp); zero selects dst and src (generic_ftp). */
typedef struct ftp_arg {
    const fw_stage_t* stage;
    uint8_t flags;
    uint8_t dir;
    uint8_t has_to;
    uint8_t spare;
    uint16_t ctrl, data;
    fw_tcp_timeouts_t to;
    _sel_range dst, src; /* generic_ftp: addresses only */
    uint32_t bytes;      /* ftp: the address pair list */
    uint32_t spare2;
    uint8_t list[];
} ftp_arg_t;

/* The state of one tracked control connection. The timeouts are not copied: to points into the
   ftp_arg that started the connection, or is NULL for generic_ftp, so that argument has to live at
   least as long as this one. */
typedef struct ftp_ctrl_arg {
    const fw_stage_t* stage;
    uint16_t data_port;
    uint8_t cflags;
    const fw_tcp_timeouts_t* to;
    fw_tcp_state_t st;
} ftp_ctrl_arg_t;

/* Stands in for a data connection that is announced but not yet seen. It has no TCP state;
   wait_run creates that with the first packet and needs from here just the client's side and the
   timeouts. */
typedef struct ftp_wait_arg {
    const fw_stage_t* stage;
    uint32_t client_local;
    const fw_tcp_timeouts_t* to;
} ftp_wait_arg_t;

typedef struct ftp_data_arg {
    const fw_stage_t* stage;
    const fw_tcp_timeouts_t* to;
    fw_tcp_state_t st;
} ftp_data_arg_t;

/* The state lies inside the argument, so it must be finished before the memory goes. This runs
   only for arguments whose fw_tcp_state_init succeeded; a failed one leaves through
   fw_free_repl_entry. */
static void ctrl_delete(fw_cb_arg_t* arg) {
    fw_tcp_state_fini(&((ftp_ctrl_arg_t*)fw_arg_data(arg))->st);
    fw_free_cb_arg(arg, arg->size);
}
static void data_delete(fw_cb_arg_t* arg) {
    fw_tcp_state_fini(&((ftp_data_arg_t*)fw_arg_data(arg))->st);
    fw_free_cb_arg(arg, arg->size);
}

/* Column numbers of k_ftp_stages, whose initializers have to keep this order. */
enum { FS_CTRL, FS_ACTIVE_WAIT, FS_ACTIVE, FS_PASSIVE_WIDE, FS_PASSIVE, FS_COUNT };
/* Declared ahead of its contents: the process functions look stages up in the table, and the table
   in turn names those functions. */
static const fw_stage_t k_ftp_stages[2][FS_COUNT];

/* Recovers from a stage's address which of the two procedures started the connection. The process
   functions put the answer into ctx->form, so that ftp_stage picks the following stages from the
   same row. */
static int ftp_form_of(const fw_stage_t* st) {
    for (int k = 0; k < FS_COUNT; k++)
        if (st == &k_ftp_stages[1][k]) return 1;
    return 0;
}

static const fw_stage_t* ftp_stage(fw_run_ctx_t* ctx, int kind) { return &k_ftp_stages[ctx->form ? 1 : 0][kind]; }

/* The packet comes from the client of the connection. */
static int from_client(fw_run_ctx_t* ctx, int client_local) {
    /* A local client sends outbound packets, a remote client inbound ones. */
    return client_local ? !fwp_inbound(ctx) : fwp_inbound(ctx);
}

/* Only the low 16 bits hold the port; the bits above, which carry the protocol, stay as they were
   at both ends. */
static void set_port(_sel_range* r, uint16_t port) {
    r->low.pp = (r->low.pp & ~0xFFFFu) | port;
    r->high.pp = (r->high.pp & ~0xFFFFu) | port;
}

/* Files a data connection of the control connection (slot 1, under it). */
static fw_conn_request_t* file_wait(fw_run_ctx_t* ctx, ftp_ctrl_arg_t* c, int kind) {
    fw_repl_entry_t* e;
    ftp_wait_arg_t* w = fw_alloc_cb_arg(ctx, sizeof *w, &e);
    if (!w) return NULL;
    w->stage = ftp_stage(ctx, kind);
    w->client_local = (c->cflags & FTP_CLIENT_LOCAL) != 0;
    w->to = c->to;
    /* Without attach, the filter goes beneath the control connection's. Its selectors are still
       those of the control packet, so the caller has to rewrite them before the run ends. */
    fw_conn_request_t* r = _fw_proc_replace_connection(ctx, e, 1, 0);
    r->ttl = 1200;
    return r;
}

/* A line of the payload (at most 127 bytes) cut at its first CR LF: 1 when it had one. */
static int read_line(fw_run_ctx_t* ctx, uint32_t ihl, uint32_t thl, uint32_t len, char line[128]) {
    /* Only the first line of a packet is looked at. Without a CR LF inside the copied bytes the
       text stays uncut and the result is 0; the loop stops one short of n so that line[i + 1] is
       still a copied byte. */
    uint32_t n = payload_copy(ctx, ihl, thl, len, line, 127);
    for (uint32_t i = 0; i + 1 < n; i++) {
        if (line[i] == '\r' && line[i + 1] == '\n') {
            line[i] = 0;
            return 1;
        }
    }
    return 0;
}

/* Handles each packet of a tracked control connection: reads its first line, files a data
   connection if one is announced, then moves the TCP state on. A refused command returns before
   that last step, so a dropped packet leaves the state alone. */
static int32_t ctrl_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    ftp_ctrl_arg_t* c = data;
    if (ftp_form_of(c->stage)) ctx->form = 1;
    /* An inner packet only gets the verdict; its payload and TCP state are not looked at. */
    if (ctx->inner) return fw_guard_matched(ctx);
    uint32_t ihl = fwp_ihl(ctx);
    uint8_t th[20];
    if (!ihl || !fwp_copy(ctx, ihl, th, 20)) {
        FWP_LOG(ctx, 2, "[FTP]: too small control packet without 20 bytes of TCP header");
        return FW_DROP;
    }
    const uint8_t* ip = fwp_ip(ctx, 20);
    uint32_t total = ki_load_be16(ip + 2), size = fwp_size(ctx);
    /* The smaller of the two lengths counts, so link padding is not read as text. With total 52,
       size 60, an IP header of 20 and a TCP header of 32, the payload is 0, not 8. */
    uint32_t len = total < size ? total : size;
    /* The upper four bits count 32-bit words: 0x50 means 5 words, or 20 bytes. */
    uint32_t thl = (uint32_t)(th[12] >> 4) * 4u;
    if (payload_len(ctx, ihl, thl, len)) {
        char line[128];
        int client = from_client(ctx, (c->cflags & FTP_CLIENT_LOCAL) != 0);
        if (client) {
            int crlf = read_line(ctx, ihl, thl, len, line);
            FWP_LOG(ctx, 0, "[FTP REQUEST] %s", ki_strncmp(line, "PASS ", 5) == 0 ? "PASS *" : line);
            size_t n = ki_strlen(line);
            /* The length test is just a cheap first filter; scan_ftp_port_z decides whether the
               numbers are valid. */
            if (crlf && n > 13 && ki_strncmp(line, "PORT ", 5) == 0) {
                if (!(c->cflags & FTP_ACTIVE)) {
                    FWP_LOG(ctx, 0, "[FTP]: active mode is not allowed");
                    return FW_DROP;
                }
                uint32_t addr;
                uint16_t port;
                if (!scan_ftp_port_z(line + 5, &addr, &port, NULL)) {
                    FWP_LOG(ctx, 2, "[FTP]: active mode: failed to parse PORT command from FTP-client");
                    return FW_DROP;
                }
                if (addr != ki_load_be32(ip + 12)) {
                    char text[16];
                    nat_ip_text(text, addr);
                    FWP_LOG(ctx, 1, "[FTP]: active mode: data redirection to another host (%s) is not supported", text);
                    return FW_DROP;
                }
                fw_conn_request_t* r = file_wait(ctx, c, FS_ACTIVE_WAIT);
                if (!r) return FW_ERROR;
                /* The client side is the local point when the client is local. */
                int cl = (c->cflags & FTP_CLIENT_LOCAL) ? 1 : 0;
                /* Index k is the remote point of a pair and k + 1 the local one, for k = 0 and 2.
                   With a local client (cl = 1) the announced port goes to sel[1] and sel[3], and
                   the server's data port to sel[0] and sel[2]. */
                for (int k = 0; k < 4; k += 2) {
                    set_port(&r->sel[k + cl], port);
                    set_port(&r->sel[k + 1 - cl], c->data_port);
                }
            } else if (crlf && n > 3 && ki_strncmp(line, "PASV", 4) == 0 && !(c->cflags & FTP_PASSIVE)) {
                /* The command is dropped here, so passive mode is refused before the server is
                   asked for a port. */
                FWP_LOG(ctx, 0, "[FTP]: passive mode is not allowed");
                return FW_DROP;
            }
        } else if ((c->cflags & FTP_PASSIVE) || ctx->log_threshold == 0) {
            /* Replies are read when passive mode may need them or when the log level asks for
               them. The result is not checked, so a reply whose CR LF lies beyond the copied bytes
               can still be parsed. */
            read_line(ctx, ihl, thl, len, line);
            FWP_LOG(ctx, 0, "[FTP REPLY] %s", line);
            if ((c->cflags & FTP_PASSIVE) && ki_strlen(line) > 14 && ki_strncmp(line, "227 ", 4) == 0) {
                uint32_t addr;
                uint16_t port;
                if (!scan_ftp_pasv_reply(line + 4, &addr, &port, NULL)) {
                    FWP_LOG(ctx, 2, "[FTP]: passive mode: failed to parse reply from FTP-server to PASV command");
                    return FW_DROP;
                }
                fw_conn_request_t* r = file_wait(ctx, c, FS_PASSIVE_WIDE);
                if (!r) return FW_ERROR;
                int cl = (c->cflags & FTP_CLIENT_LOCAL) ? 1 : 0;
                /* The server's point takes the announced address and port. The client's port is
                   not known yet, so its point is opened to 0 through 65535 and create_one builds a
                   range filter; wait_run narrows it with the first packet. */
                for (int k = 0; k < 4; k += 2) {
                    _sel_range* server = &r->sel[k + 1 - cl];
                    server->low.addr = server->high.addr = addr;
                    set_port(server, port);
                    r->sel[k + cl].low.pp &= ~0xFFFFu;
                    r->sel[k + cl].high.pp |= 0xFFFFu;
                }
            }
        }
    }
    /* Comes after the commands have been accepted. For a new connection, control_run has already
       filed the request on slot 0, so its lifetime can be set before the filter exists. */
    tcp_state_switch_and_set_fw_ttl(ctx, NULL, c->to, &c->st);
    return fw_guard_matched(ctx);
}

/* An expected data connection's first packet: from the server (active) or the client (passive). */
static int32_t wait_run(ftp_wait_arg_t* w, fw_run_ctx_t* ctx, int active) {
    /* Replaces the waiting filter by a tracking one: the request on slot 0 makes create_one put
       the new filter in its place, under the same parent. Its selectors come from this packet, so
       a wide client port range shrinks to the one port in use. */
    if (ftp_form_of(w->stage)) ctx->form = 1;
    int client = from_client(ctx, (int)w->client_local);
    /* In active mode the server opens the data connection, in passive mode the client does; a
       first packet from the other side is refused. */
    if (active && client) {
        FWP_LOG(ctx, 2, "[FTP]: active mode: bad packet from client prior packet from server");
        return FW_DROP;
    }
    if (!active && !client) {
        FWP_LOG(ctx, 2, "[FTP]: passive mode: bad packet from server prior packet from client");
        return FW_DROP;
    }
    if (!ctx->inner) {
        fw_repl_entry_t* e;
        ftp_data_arg_t* d = fw_alloc_cb_arg(ctx, sizeof *d, &e);
        if (!d) return FW_ERROR;
        d->stage = ftp_stage(ctx, active ? FS_ACTIVE : FS_PASSIVE);
        d->to = w->to;
        if (!fw_tcp_state_init(ctx, &d->st)) {
            /* The state was not set up, so the stage's delete handler, which would finish it, must
               not run. Freeing the entry directly avoids that. */
            fw_free_repl_entry(e);
            return FW_ERROR;
        }
        fw_conn_request_t* r = _fw_proc_replace_connection(ctx, e, 0, 1);
        r->ttl = 1200;
        /* This first packet has to be counted here, since data_process sees just the ones after
           it. */
        tcp_state_switch_and_set_fw_ttl(ctx, NULL, d->to, &d->st);
    }
    return fw_guard_matched(ctx);
}

static int32_t active_wait_process(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return wait_run(d, c, 1);
}
static int32_t passive_wide_process(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return wait_run(d, c, 0);
}

/* Follows an established data connection in either mode. Payload is not read; only the TCP state
   and the lifetime derived from it move. */
static int32_t data_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    ftp_data_arg_t* d = data;
    if (ftp_form_of(d->stage)) ctx->form = 1;
    if (!ctx->inner) tcp_state_switch_and_set_fw_ttl(ctx, NULL, d->to, &d->st);
    return fw_guard_matched(ctx);
}

/* The first row is for generic_ftp, the second for ftp; they differ in names alone, but
   ftp_form_of relies on their separate addresses. Each delete handler must suit the struct its
   process function takes: those with a TCP state need ctrl_delete or data_delete. */
static const fw_stage_t k_ftp_stages[2][FS_COUNT] = {
    {{ctrl_process, ctrl_delete, NULL, "generic_ftp:track_ctrl", 0x31},
     {active_wait_process, plain_delete, NULL, "generic_ftp:track_active_wait", 0x31},
     {data_process, data_delete, NULL, "generic_ftp:track_active", 0x31},
     {passive_wide_process, plain_delete, NULL, "generic_ftp:track_passive_wide", 0x31},
     {data_process, data_delete, NULL, "generic_ftp:track_passive", 0x31}},
    {{ctrl_process, ctrl_delete, NULL, "ftp:track_ctrl", 0x31},
     {active_wait_process, plain_delete, NULL, "ftp:track_active_wait", 0x31},
     {data_process, data_delete, NULL, "ftp:track_active", 0x31},
     {passive_wide_process, plain_delete, NULL, "ftp:track_passive_wide", 0x31},
     {data_process, data_delete, NULL, "ftp:track_passive", 0x31}},
};

/* Decides whether a packet starts a control connection; if so, files the tracking request and
   treats the packet as the connection's first one. */
static int32_t control_run(ftp_arg_t* a, fw_run_ctx_t* ctx, int form) {
    if (form) ctx->form = 1;
    const _kpair_sel* s = fwp_test_sel(ctx);
    int in = fwp_inbound(ctx);
    /* A dir of 1 admits outbound packets, 2 inbound ones and 3 both; protocol 6 is TCP. */
    int ok = sel_proto(s->remote_pp) == 6 && !((a->dir == 1 && in) || (a->dir == 2 && !in));
    /* The control port must be on the destination side: local for inbound packets, remote for
       outbound ones. So a server's answer does not start tracking. An inner packet skips this
       test. */
    if (ok && !ctx->inner) ok = ((in ? ctx->sel->local_pp : ctx->sel->remote_pp) & 0xFFFFu) == a->ctrl;
    if (ok) ok = a->bytes ? fwp_list_match(ctx, s, a->list, a->bytes) : fwp_pair_match(ctx, s, &a->dst, &a->src);
    if (!ok) return fw_guard_unmatched(ctx);
    if (ctx->inner) return fw_guard_matched(ctx);
    fw_repl_entry_t* e;
    ftp_ctrl_arg_t* c = fw_alloc_cb_arg(ctx, sizeof *c, &e);
    if (!c) return FW_ERROR;
    c->stage = ftp_stage(ctx, FS_CTRL);
    c->data_port = a->data;
    /* The packet runs from client to server, so its direction tells which side the client is on:
       outbound means a local client. */
    c->cflags = (uint8_t)(a->flags | (in ? 0 : FTP_CLIENT_LOCAL));
    c->to = a->has_to ? &a->to : NULL;
    if (!fw_tcp_state_init(ctx, &c->st)) {
        fw_free_repl_entry(e);
        return FW_ERROR;
    }
    fw_conn_request_t* r = _fw_proc_replace_connection(ctx, e, 0, 1);
    /* Passed on to the new filter as FILT_F_LOCK. */
    r->lock = 1;
    r->ttl = 1200;
    /* Called directly because the filter is not there yet: without this the first packet's TCP
       flags and any command in it would be missed. Slot 0 is filed by now, so a data connection
       lands beneath it. */
    return ctrl_process(c, ctx, ctx->pos);
}

static int32_t generic_control(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return control_run(d, c, 0);
}
static int32_t ftp_control(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)p;
    return control_run(d, c, 1);
}

static const fw_stage_t k_generic_ftp_control = {generic_control, plain_delete, NULL, "generic_ftp:control", 0x39};
/* Indexed by match_only minus one. All three share one function, which reads the direction from
   the argument; only the names differ. */
static const fw_stage_t k_ftp_control[3] = {{ftp_control, plain_delete, NULL, "ftp:control_out", 0x39},
                                            {ftp_control, plain_delete, NULL, "ftp:control_in", 0x39},
                                            {ftp_control, plain_delete, NULL, "ftp:control", 0x39}};

#define FTP_TIMEOUT_LINES                                                                                   \
    "estab_t=7200", "syn_sent_t=120", "syn_rcvd_t=60", "fin_wait_t=120", "time_wait_t=120", "closing_t=20", \
        "close_wait_t=1800", "last_ack_t=30"

/* Loads either procedure: full selects ftp with address lists, direction and timeouts, otherwise
   generic_ftp with plain address ranges. The first error text stops the later steps and is
   reported with the matching usage lines. */
static fw_cb_arg_t* ftp_new(fw_load_ctx_t* ctx, const char* options, int full) {
    static const char* const generic_lines[] = {"ip_{src,dst}{1,2}=x.x.x.x", "flags=3", "control_port=21",
                                                "act_data_port=control_port-1", NULL};
    static const char* const lines[] = {"ip={a.a.a.a,n.n.n.n..m.m.m.m:5..6,q.q.q.q/d-g.g.g.g},{a.a.a.a-}",
                                        "match_only=3",
                                        "flags=3",
                                        "control_port=21",
                                        "act_data_port=control_port-1",
                                        FTP_TIMEOUT_LINES,
                                        NULL};
    /* Positions in the option table; the eight timeouts take the places from O_TO on, hence the
       extra 8 in the count. */
    enum { O_MO, O_IP, O_S1, O_S2, O_D1, O_D2, O_FLAGS, O_CTRL, O_DATA, O_TO, O_COUNT = O_TO + 8 };
    /* Places that the chosen form does not take get a placeholder name, so both forms share the
       same positions. */
    fw_opt_t t[O_COUNT] = {{"match_only", NULL},
                           {full ? "ip" : "\x01", NULL},
                           {full ? "\x01" : "ip_src1", NULL},
                           {full ? "\x01" : "ip_src2", NULL},
                           {full ? "\x01" : "ip_dst1", NULL},
                           {full ? "\x01" : "ip_dst2", NULL},
                           {"flags", NULL},
                           {"control_port", NULL},
                           {"act_data_port", NULL}};
    for (int i = 0; i < 8; i++) t[O_TO + i] = (fw_opt_t){full ? fw_tcp_timeout_names[i] : "\x01", NULL};
    if (!full) t[O_MO].name = "\x01";
    fw_err_t e;
    const char* cur = options;
    const char* err = fw_get_options(ctx, &cur, t, O_COUNT);
    /* ftp never parses src and dst, so the defaults spanning all addresses must be valid for the
       fwp_addr_ranges call below. */
    uint32_t dir = 3, bytes = 0, src[2] = {0, 0xFFFFFFFFu}, dst[2] = {0, 0xFFFFFFFFu};
    uint8_t flags;
    uint16_t ctrl, data;
    fw_tcp_timeouts_t to;
    if (!err && full && __arg_parse_match_only(t[O_MO].value, &dir) < 0)
        err = "failed to parse match_only value: expecting 1, 2 or 3";
    /* First of two passes over the text: this one measures the list so the argument can be
       allocated in one piece, the second fills it. Both have to read the same string. */
    if (!err && full && t[O_IP].value) err = _arg_parse_count_ip_ranges_pairs(t[O_IP].value, &bytes, &e);
    if (!err && !full) {
        const char* a[4] = {t[O_S1].value, t[O_S2].value, t[O_D1].value, t[O_D2].value};
        err = __legacy_parse_addrs(a, src, dst, &e);
    }
    if (!err) err = __generic_ftp_parse_flags(t[O_FLAGS].value, t[O_CTRL].value, t[O_DATA].value, &flags, &ctrl, &data);
    if (!err && full) {
        const char* o[8];
        for (int i = 0; i < 8; i++) o[i] = t[O_TO + i].value;
        err = __arg_parse_tcp_timeouts(o, &to, &e);
    }
    if (err) {
        fwp_refuse(ctx, 1, err, options, full ? lines : generic_lines);
        return NULL;
    }
    /* Without an ip option ftp still gets a list, one that fits any pair, because control_run
       takes zero bytes as a sign to use dst and src. */
    if (full && !t[O_IP].value) bytes = FW_ANY_PAIR_BYTES;
    fw_cb_arg_t* arg = fw_alloc_static_arg(ctx, (uint32_t)sizeof(ftp_arg_t) + bytes);
    if (!arg) return NULL;
    ftp_arg_t* a = fw_arg_data(arg);
    /* Clears the fixed part only; the list behind it is written below. */
    ki_memset(a, 0, sizeof *a);
    a->flags = flags;
    a->dir = (uint8_t)dir;
    a->ctrl = ctrl;
    a->data = data;
    a->has_to = (uint8_t)full;
    if (full) a->to = to;
    a->bytes = full ? bytes : 0;
    if (full) {
        if (t[O_IP].value)
            _arg_parse_fill_ip_ranges_pairs(t[O_IP].value, a->list, &e);
        else
            fw_fill_any_pair(a->list);
    }
    fwp_addr_ranges(&a->dst, &a->src, dst, src);
    /* Opens the upper end of ports and protocols, so that these ranges restrict addresses alone.
       The protocol and the control port are tested separately in control_run. */
    a->src.high.pp = a->dst.high.pp = 0xFFFFFFFFu;
    a->stage = full ? &k_ftp_control[dir - 1] : &k_generic_ftp_control;
    return arg;
}

/* The two selector parameters belong to the common signature and are not used; the options alone
   describe the traffic. */
static fw_cb_arg_t* generic_ftp_new(fw_load_ctx_t* ctx, const char* options, _krange_sel* s, _krange_sel* s2) {
    (void)s, (void)s2;
    return ftp_new(ctx, options, 0);
}
static fw_cb_arg_t* full_ftp_new(fw_load_ctx_t* ctx, const char* options, _krange_sel* s, _krange_sel* s2) {
    (void)s, (void)s2;
    return ftp_new(ctx, options, 1);
}

#define FTP_HELP \
    "catch FTP packets on control connection and create dynamic filter to pass packets on data connection;\n"

const fw_proc_info_t fw_proc_generic_ftp = {
    "generic_ftp",
    FTP_HELP
    "ip_{src,dst}{1,2}=x.x.x.x - client and server address ranges (any)\n"
    "flags=3 - 1 active mode, 2 passive mode, 3 both\ncontrol_port=21\n"
    "act_data_port=control_port-1 - the server's port of active-mode data connections",
    generic_ftp_new,
    NULL,
    NULL,
    NULL};
const fw_proc_info_t fw_proc_ftp = {
    "ftp",
    FTP_HELP
    "ip={a.a.a.a,n.n.n.n..m.m.m.m:5..6,q.q.q.q/d-g.g.g.g},{a.a.a.a-} - client and server address sets (any)\n"
    "match_only=3\nflags=3\ncontrol_port=21\nact_data_port=control_port-1\n"
    "estab_t syn_sent_t syn_rcvd_t fin_wait_t time_wait_t closing_t close_wait_t last_ack_t - TCP state "
    "timeouts in seconds",
    full_ftp_new,
    NULL,
    NULL,
    NULL};

/* ---- SIP ---- */
typedef struct sip_arg {
    const fw_stage_t* stage;
    /* A data_port of 0 means the media ports are taken from the INVITE itself. */
    uint16_t timeout, data_port, sip_port;
    uint8_t sip_proto; /* 6, 17, or 0: either */
    _sel_range dst, src;
} sip_arg_t;

/* Attached both to the signalling connection and to the media streams, which need nothing but the
   lifetime to renew. */
typedef struct sip_track_arg {
    const fw_stage_t* stage;
    uint16_t timeout;
} sip_track_arg_t;

static int32_t sip_track_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    /* Each outer packet starts the lifetime anew, so the connection ends once it has been idle for
       the timeout: with 120, a packet at second 1000 keeps it until 1120. */
    if (!ctx->inner) fw_proc_set_connection_ttl(ctx, ((sip_track_arg_t*)data)->timeout);
    return fw_guard_matched(ctx);
}

static const fw_stage_t k_sip_track = {sip_track_process, plain_delete, NULL, "sip:track_ip", 0};

/* SIP control packets: the SIP transport, to or from the SIP port, between the ranges. */
static int sip_test(sip_arg_t* a, fw_run_ctx_t* ctx) {
    const _kpair_sel* s = fwp_test_sel(ctx);
    uint8_t p = sel_proto(s->remote_pp);
    if (a->sip_proto ? p != a->sip_proto : p != 6 && p != 17) return 0;
    /* The SIP port may be on either side, so requests and answers both match, in both directions. */
    if ((s->remote_pp & 0xFFFFu) != a->sip_port && (s->local_pp & 0xFFFFu) != a->sip_port) return 0;
    return fwp_pair_match(ctx, s, &a->dst, &a->src);
}

/* Returns 0 only when the argument cannot be allocated. A media_port of -1 keeps the ports of the
   INVITE, which suits the signalling connection on slot 0. */
static int file_sip(fw_run_ctx_t* ctx, uint32_t slot, int attach, uint16_t timeout, int32_t media_port) {
    fw_repl_entry_t* e;
    sip_track_arg_t* t = fw_alloc_cb_arg(ctx, sizeof *t, &e);
    if (!t) return 0;
    t->stage = &k_sip_track;
    t->timeout = timeout;
    fw_conn_request_t* r = _fw_proc_replace_connection(ctx, e, slot, attach);
    r->ttl = timeout;
    /* A media stream runs between the announced port on both sides. Both
     * pairs take it: streams with the INVITE's ports in their first pair
     * would all share one selector, and the store takes only the first of
     * them, failing the INVITE. */
    if (media_port >= 0)
        for (int k = 0; k < 4; k++) set_port(&r->sel[k], (uint16_t)media_port);
    return 1;
}

/* The port announced by the first "m=audio" or "m=video" line that fits, or -1. */
static int32_t media_port(const char* p, uint32_t n, const char* what) {
    /* 13 bytes are the seven of the keyword, a separator and five digits; digits start at i + 8.
       "m=audio 49170 RTP/AVP 0" gives 49170. The first keyword found decides: if no valid number
       follows it, the result is -1 and the search does not go on. */
    for (uint32_t i = 1; i + 13 <= n; i++) {
        if (ki_memcmp(p + i, what, 7) != 0) continue;
        uint16_t port;
        char digits[6];
        uint32_t k = 0;
        while (k < 5 && i + 8 + k < n && p[i + 8 + k] >= '0' && p[i + 8 + k] <= '9') {
            digits[k] = p[i + 8 + k];
            k++;
        }
        /* At most five digits were taken, so the terminator fits the six-byte array. */
        digits[k] = 0;
        if (k && _fw_parse_uint16_t(digits, &port)) return port;
        return -1;
    }
    return -1;
}

/* Lets matching SIP packets pass and acts on INVITE requests alone: slot 0 is for the signalling
   connection, the following slots are for its media streams. */
static int32_t sip_control_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    sip_arg_t* a = data;
    if (!sip_test(a, ctx)) return fw_guard_unmatched(ctx);
    /* A later fragment has no transport header at its start, so there is nothing to parse; it gets
       the plain verdict. */
    if (ctx->inner || fwp_later_fragment(ctx)) return fw_guard_matched(ctx);
    uint32_t ihl = fwp_ihl(ctx);
    const uint8_t* ip = fwp_ip(ctx, 20);
    if (!ihl || !ip) return FW_ERROR;
    uint32_t thl;
    if (ip[9] == 17) {
        /* The UDP header has a fixed size, while TCP's is read from its data offset below. */
        thl = 8;
    } else if (ip[9] == 6) {
        uint8_t th[20];
        if (!fwp_copy(ctx, ihl, th, 20)) {
            FWP_LOG(ctx, 2, "[SIP]: too small control packet without 20 bytes of TCP header");
            return FW_DROP;
        }
        thl = (uint32_t)(th[12] >> 4) * 4u;
    } else {
        return FW_ERROR;
    }
    ip = fwp_ip(ctx, 20);
    uint32_t total = ki_load_be16(ip + 2), size = fwp_size(ctx);
    uint32_t len = total < size ? total : size;
    uint32_t n = payload_len(ctx, ihl, thl, len);
    /* Fewer than seven bytes cannot hold "INVITE ". Such packets, and other SIP messages, pass
       without filing a request. */
    if (n < 7) return fw_guard_matched(ctx);
    char head[8];
    if (!fwp_copy(ctx, ihl + thl, head, 7) || ki_memcmp(head, "INVITE ", 7) != 0) return fw_guard_matched(ctx);
    if (!file_sip(ctx, 0, 1, a->timeout, -1)) return FW_ERROR;
    /* A configured port replaces the announced ones, so the message body is not read at all and
       one stream is filed. */
    if (a->data_port) {
        if (!file_sip(ctx, 1, 0, a->timeout, a->data_port)) return FW_ERROR;
        return fw_guard_matched(ctx);
    }
    /* media_port searches through one contiguous buffer, so the whole payload is copied; it can be
       freed as soon as both ports are known. */
    char* copy = _kdisp_malloc(n, 1);
    if (!copy) {
        FWP_LOG(ctx, 3, "[SIP]: failed to allocate %u bytes for the message", n);
        return FW_ERROR;
    }
    fwp_copy(ctx, ihl + thl, copy, n);
    int32_t audio = media_port(copy, n, "m=audio"), video = media_port(copy, n, "m=video");
    _ki_kfree(copy);
    /* Slots are handed out without gaps: audio takes 1 and video 2, or video takes 1 when no audio
       port was found. */
    uint32_t slot = 1;
    if (audio >= 0) {
        if (!file_sip(ctx, slot++, 0, a->timeout, audio)) return FW_ERROR;
    }
    /* With the same port for both, the two requests would have equal selectors, so one stream
       covers them. */
    if (video >= 0 && video != audio) {
        if (!file_sip(ctx, slot, 0, a->timeout, video)) return FW_ERROR;
    }
    return fw_guard_matched(ctx);
}

/* Uses the same test as sip_control_process but reads no payload: every packet that matches is
   dropped, whatever SIP message it holds. */
static int32_t sip_drop_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)pos;
    return sip_test(data, ctx) ? FW_DROP : fw_guard_unmatched(ctx);
}

static const fw_stage_t k_sip_control = {sip_control_process, plain_delete, NULL, "sip:control", 0x39};
/* Chosen by sip_new for pass=0; it takes the same sip_arg as the passing stage. */
static const fw_stage_t k_sip_drop = {sip_drop_process, plain_delete, NULL, "sip:drop", 0};

static fw_cb_arg_t* sip_new(fw_load_ctx_t* ctx, const char* options, _krange_sel* s, _krange_sel* s2) {
    (void)s, (void)s2;
    static const char* const lines[] = {
        "ip_{src,dst}{1,2}=x.x.x.x", "sip_port=n", "data_port=n", "pass=1", "sip_proto=n", "session_timeout=120", NULL};
    /* The code below uses these entries by number: 0 is pass, 1 to 4 the addresses, 5 the timeout,
       6 the port, 7 the protocol and 8 the media port. A new option must not shift them, and the
       count passed to fw_get_options has to grow with the table. */
    fw_opt_t t[] = {{"pass", NULL},     {"ip_src1", NULL},   {"ip_src2", NULL},
                    {"ip_dst1", NULL},  {"ip_dst2", NULL},   {"session_timeout", NULL},
                    {"sip_port", NULL}, {"sip_proto", NULL}, {"data_port", NULL}};
    fw_err_t e;
    const char* cur = options;
    const char* err = fw_get_options(ctx, &cur, t, 9);
    uint32_t pass = 1, src[2], dst[2];
    /* These values stand when an option is missing, as each parse step is skipped for a NULL
       value. */
    uint16_t timeout = 120, port = 5060, data = 0;
    uint8_t proto = 0;
    if (!err && __arg_parse_bool(t[0].value, &pass, 1) < 0) err = "failed to parse pass value: expecting 0 or 1";
    if (!err) {
        const char* a[4] = {t[1].value, t[2].value, t[3].value, t[4].value};
        err = __legacy_parse_addrs(a, src, dst, &e);
    }
    if (!err && t[5].value && !_fw_parse_uint16_t(t[5].value, &timeout)) err = "failed to parse session_timeout value";
    if (!err && t[6].value && !_fw_parse_uint16_t(t[6].value, &port)) err = "failed to parse sip_port value";
    /* Zero stands for either protocol but comes only from leaving the option out: sip_proto=0
       parses and is then refused, being neither 6 nor 17. */
    if (!err && t[7].value) {
        if (!_fw_parse_uint8_t(t[7].value, &proto))
            err = "failed to parse sip_proto value";
        else if (proto != 6 && proto != 17)
            err = "invalid sip_proto value";
    }
    if (!err && t[8].value && !_fw_parse_uint16_t(t[8].value, &data)) err = "failed to parse data_port value";
    if (err) {
        fwp_refuse(ctx, 1, err, options, lines);
        return NULL;
    }
    fw_cb_arg_t* arg = fw_alloc_static_arg(ctx, sizeof(sip_arg_t));
    if (!arg) return NULL;
    sip_arg_t* a = fw_arg_data(arg);
    ki_memset(a, 0, sizeof *a);
    /* The choice is made once at load time, so neither process function has to look at pass again. */
    a->stage = pass ? &k_sip_control : &k_sip_drop;
    a->timeout = timeout;
    a->data_port = data;
    a->sip_port = port;
    a->sip_proto = proto;
    fwp_addr_ranges(&a->dst, &a->src, dst, src);
    /* As for FTP, the ranges are to restrict addresses only; sip_test checks the protocol and the
       port itself. */
    a->src.high.pp = a->dst.high.pp = 0xFFFFFFFFu;
    return arg;
}

const fw_proc_info_t fw_proc_sip = {
    "sip",
    "for unmatched packets, set default filter action to drop them, then call next firewall procedure;\n"
    "ip_{src,dst}{1,2}=x.x.x.x - caller and callee address ranges (any)\n"
    "sip_port - override default SIP port (5060)\n"
    "sip_proto - explicitly specify SIP connection & transport proto (IPPROTO_TCP(6) or IPPROTO_UDP(17)); both when "
    "not given\n"
    "data_port=n - the media port to admit instead of the ports the INVITE's SDP announces (0)\n"
    "pass=1 - 0 drops SIP packets\nsession_timeout=120",
    sip_new,
    NULL,
    NULL,
    NULL};
