/* The TCP connection state machine (see fw_tcp_state.h). */
#include "pktcore/fw_tcp_state.h"

#include "ki/ki_byteorder.h"
#include "pktcore/fw_procs.h"

static const char* const k_names[] = {"CLOSED",     "SYN_SENT", "SYN_RCVD", "ESTABLISHED", "FIN_WAIT",
                                      "CLOSE_WAIT", "CLOSING",  "LAST_ACK", "TIME_WAIT"};

const char* fw_tcp_state_name(uint16_t state) {
    return state >= TCPS_CLOSED && state <= TCPS_TIME_WAIT ? k_names[state - 1] : "unknown";
}

int fw_tcp_state_init(fw_run_ctx_t* ctx, fw_tcp_state_t* st) {
    ki_memset(st, 0, sizeof *st);
    st->local.state = st->remote.state = TCPS_CLOSED;
    if (!_KSPIN_INIT_DISP(&st->lock)) {
        FWP_LOG(ctx, 2, "failed to initialize tcp_state_lock");
        return 0;
    }
    return 1;
}

void fw_tcp_state_fini(fw_tcp_state_t* st) {
    if (st->lock) i_KSPIN_DESTROY(st->lock);
    st->lock = NULL;
}

/* Modulo-2^32 comparisons. */
static int seq_ge(uint32_t a, uint32_t b) { return (int32_t)(a - b) >= 0; }
static int in_window(uint32_t s, const fw_tcp_end_t* r) { return s - r->ack < r->win; }

#define F_FIN 0x01
#define F_SYN 0x02
#define F_RST 0x04
#define F_ACK 0x10

typedef struct seg {
    uint32_t seq, ack, win, sent;
    uint8_t flags;
} seg_t;

static void record(fw_tcp_end_t* s, const seg_t* p, int with_ack) {
    if (p->sent) {
        s->seq = p->sent;
        s->seen = 1;
    }
    s->win = p->win;
    if (with_ack) s->ack = p->ack;
}

static uint32_t timeout_of(const fw_tcp_timeouts_t* t, uint16_t state) { return t->t[state - TCPS_SYN_SENT]; }

/* S moves to state, the transition logged with S's name. */
static int64_t move(fw_run_ctx_t* ctx, const fw_tcp_timeouts_t* t, fw_tcp_end_t* s, const char* sname, uint16_t state) {
    s->state = state;
    int64_t to = timeout_of(t, state);
    FWP_LOG(ctx, 0, "[TCP STATE] %s->%s timeout=%d", sname, fw_tcp_state_name(state), (int)to);
    return to;
}

static int64_t both_closed(fw_run_ctx_t* ctx, fw_tcp_end_t* s, fw_tcp_end_t* r, const char* sname, const char* rname) {
    s->state = r->state = TCPS_CLOSED;
    FWP_LOG(ctx, 0, "[TCP STATE] %s->CLOSED, %s->CLOSED timeout=%d", sname, rname, TCPS_RESET_TIMEOUT);
    return TCPS_RESET_TIMEOUT;
}

int64_t tcp_state_switch_(fw_run_ctx_t* ctx, const fw_tcp_timeouts_t* t, fw_tcp_state_t* st, int64_t cur,
                          const uint8_t th[20], uint32_t seg_len) {
    if (!t) t = &g_default_timeouts;
    seg_t p;
    p.seq = ki_load_be32(th + 4);
    p.ack = ki_load_be32(th + 8);
    p.win = ki_load_be16(th + 14);
    p.flags = th[13];
    uint32_t hlen = (uint32_t)(th[12] >> 4) * 4u;
    uint32_t payload = seg_len > hlen ? seg_len - hlen : 0;
    p.sent = payload ? p.seq + payload - 1 : (p.flags & (F_SYN | F_FIN | F_RST)) ? p.seq : 0;

    int in = fwp_inbound(ctx);
    fw_tcp_end_t* s = in ? &st->remote : &st->local;
    fw_tcp_end_t* r = in ? &st->local : &st->remote;
    const char* sname = in ? "dst_st" : "src_st";
    const char* rname = in ? "src_st" : "dst_st";

    if (ctx->log_threshold == 0 && ((p.flags & (F_SYN | F_FIN | F_RST)) || st->local.state != TCPS_ESTABLISHED ||
                                    st->remote.state != TCPS_ESTABLISHED)) {
        static const struct {
            int ns;
            uint8_t bit;
            const char* name;
        } names[] = {{0, 0x01, "FIN"}, {0, 0x02, "SYN"}, {0, 0x04, "RST"}, {0, 0x08, "PUSH"}, {0, 0x10, "ACK"},
                     {0, 0x20, "URG"}, {0, 0x40, "ECE"}, {0, 0x80, "CWR"}, {1, 0x01, "NS"}};
        char pkt[96];
        int n = 0;
        pkt[0] = 0;
        for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++) {
            uint8_t v = names[i].ns ? th[12] : th[13];
            if (v & names[i].bit)
                n += ki_snprintf(pkt + n, sizeof pkt - (size_t)n, "%s%s", n ? "," : "", names[i].name);
        }
        ki_snprintf(pkt + n, sizeof pkt - (size_t)n, " seq=%u ack=%u win=%u", p.seq, p.ack, p.win);
        _cb_arg_log_message(0, ctx, 1,
                            "[TCP STATE] pkt: %s, src_st: %s seq=%u ack=%u win=%u, dst_st: %s seq=%u ack=%u win=%u, "
                            "timeout: %u, snd_seq: %u",
                            pkt, fw_tcp_state_name(st->local.state), st->local.seq, st->local.ack, st->local.win,
                            fw_tcp_state_name(st->remote.state), st->remote.seq, st->remote.ack, st->remote.win,
                            (uint32_t)cur, p.sent);
    }

    /* Old data: nothing beyond what the sender already sent. */
    if (p.sent && s->seen && seq_ge(s->seq, p.sent)) return cur;
    /* A reset inside the receiver's window closes both ends. */
    if ((p.flags & F_RST) && r->state != TCPS_SYN_SENT && r->state != TCPS_CLOSED && in_window(p.sent, r))
        return both_closed(ctx, s, r, sname, rname);

    uint8_t sa = p.flags & (F_SYN | F_ACK);
    switch (s->state) {
        case TCPS_CLOSED:
            if (p.flags & F_RST) {
                if (r->state == TCPS_SYN_SENT) {
                    if ((p.flags & F_ACK) && p.ack == r->seq + 1) {
                        r->state = TCPS_CLOSED;
                        record(s, &p, 1);
                        FWP_LOG(ctx, 0, "[TCP STATE] %s->CLOSED, timeout=%d", rname, TCPS_RESET_TIMEOUT);
                        return TCPS_RESET_TIMEOUT;
                    }
                } else if (r->state == TCPS_CLOSED) {
                    record(s, &p, 1);
                }
                return cur;
            }
            if (sa == F_SYN) {
                record(s, &p, 0);
                s->ack = 0;
                return move(ctx, t, s, sname, TCPS_SYN_SENT);
            }
            if (sa == (F_SYN | F_ACK) && r->state == TCPS_SYN_SENT) break; /* the SYN+ACK answer */
            return cur;
        case TCPS_SYN_SENT:
            if (sa == F_ACK) {
                if (p.flags & F_RST) return both_closed(ctx, s, r, sname, rname);
                if ((r->state == TCPS_SYN_RCVD || r->state == TCPS_ESTABLISHED) && p.ack == r->seq + 1) {
                    record(s, &p, 1);
                    return move(ctx, t, s, sname, TCPS_ESTABLISHED);
                }
                return cur;
            }
            if (sa == (F_SYN | F_ACK) && (r->state == TCPS_SYN_SENT || r->state == TCPS_SYN_RCVD)) break;
            return cur;
        case TCPS_SYN_RCVD:
            if (!(p.flags & F_ACK) || !seq_ge(p.ack, s->ack + 1)) return cur;
            cur = move(ctx, t, s, sname, TCPS_ESTABLISHED);
            /* then the packet is handled as for ESTABLISHED */
            __attribute__((fallthrough));
        case TCPS_ESTABLISHED:
            if (p.flags & F_FIN) {
                if (!in_window(p.sent, r)) return cur;
                record(s, &p, (p.flags & F_ACK) != 0);
                return move(ctx, t, s, sname, TCPS_FIN_WAIT);
            }
            record(s, &p, 0);
            cur = timeout_of(t, TCPS_ESTABLISHED);
            if (p.flags & F_ACK) {
                s->ack = p.ack;
                if (r->state == TCPS_SYN_RCVD && seq_ge(p.ack, r->seq + 1)) move(ctx, t, r, rname, TCPS_ESTABLISHED);
                if (r->state == TCPS_FIN_WAIT && seq_ge(p.ack, r->seq + 1))
                    cur = move(ctx, t, s, sname, TCPS_CLOSE_WAIT);
            }
            return cur;
        case TCPS_FIN_WAIT:
            if (!(p.flags & F_ACK) || !seq_ge(p.ack, s->ack + 1)) return cur;
            if (r->state == TCPS_LAST_ACK) {
                record(s, &p, 1);
                return move(ctx, t, s, sname, TCPS_TIME_WAIT);
            }
            if (r->state == TCPS_CLOSING || r->state == TCPS_FIN_WAIT) {
                record(s, &p, 1);
                return move(ctx, t, s, sname, TCPS_CLOSING);
            }
            return cur;
        case TCPS_CLOSE_WAIT:
            if ((p.flags & F_FIN) && in_window(p.sent, r)) {
                record(s, &p, (p.flags & F_ACK) != 0);
                return move(ctx, t, s, sname, TCPS_LAST_ACK);
            }
            return cur;
        case TCPS_CLOSING:
        case TCPS_LAST_ACK:
        case TCPS_TIME_WAIT: return cur;
        default: FWP_LOG(ctx, 2, "[TCP STATE] unknown state = %d", s->state); return cur;
    }
    /* The SYN+ACK answer to the receiver's SYN. */
    if (p.ack != r->seq + 1) return cur;
    record(s, &p, 1);
    return move(ctx, t, s, sname, TCPS_SYN_RCVD);
}

void tcp_state_switch_and_set_fw_ttl_(fw_run_ctx_t* ctx, uint32_t* cell, const fw_tcp_timeouts_t* t, fw_tcp_state_t* st,
                                      const uint8_t th[20], uint32_t seg_len) {
    int64_t cur = cell ? *cell : fw_proc_get_connection_ttl(ctx);
    i_KSPIN_ENTER_DISP(st->lock);
    int64_t to = tcp_state_switch_(ctx, t, st, cur, th, seg_len);
    i_KSPIN_EXIT_DISP(st->lock);
    if (to == cur || to == -1) return;
    if (cell)
        *cell = (uint32_t)to;
    else
        fw_proc_set_connection_ttl(ctx, (uint32_t)to);
}

void tcp_state_switch_and_set_fw_ttl(fw_run_ctx_t* ctx, uint32_t* cell, const fw_tcp_timeouts_t* t,
                                     fw_tcp_state_t* st) {
    uint32_t ihl = fwp_ihl(ctx);
    uint8_t th[20];
    if (!ihl || !fwp_copy(ctx, ihl, th, 20)) {
        FWP_LOG(ctx, 2, "[TCP]: too small control packet without 20 bytes of TCP header");
        return;
    }
    tcp_state_switch_and_set_fw_ttl_(ctx, cell, t, st, th, fwp_size(ctx) - ihl);
}
