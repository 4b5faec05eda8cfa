/* Anti-replay windows, outbound sequence numbers, traffic limits and the
 * IPv4 header update that AH and ESP share. */
#include "pktcore/ipsec.h"

#include "ki/ki_byteorder.h"
#include "pktcore/ipcsum.h"

int ipsec_replay_size_valid(uint32_t size) { return size >= 32 && (size & (size - 1)) == 0; }

void ipsec_init_replay_window(ipsec_replay_window_t* w, uint32_t size) {
    w->top = size;
    w->high = 0;
    w->size = size;
    ki_memset(w->bitmap, 0, size / 8);
}

int ipsec_init_parallel_replay_window(ipsec_parallel_replay_window_t* w, uint32_t size) {
    if (!_KDISP_MUTEX_INIT_USER(&w->lock)) return 0;
    ipsec_init_replay_window(&w->w, size);
    return 1;
}

void ipsec_destroy_parallel_replay_window(ipsec_parallel_replay_window_t* w) {
    if (w->lock) i_KDISP_MUTEX_DESTROY(w->lock);
    w->lock = NULL;
}

static uint32_t bit_index(const ipsec_replay_window_t* w, uint32_t s) { return (s - 1u) & (w->size - 1u); }
static uint32_t bit_mask(uint32_t i) { return 0x80000000u >> (i & 31u); }
static int bit_is_set(const ipsec_replay_window_t* w, uint32_t s) {
    uint32_t i = bit_index(w, s);
    return (w->bitmap[i / 32] & bit_mask(i)) != 0;
}
static void bit_set(ipsec_replay_window_t* w, uint32_t s) {
    uint32_t i = bit_index(w, s);
    w->bitmap[i / 32] |= bit_mask(i);
}

int ipsec_check_replay(const ipsec_replay_window_t* w, uint32_t seq[2], int extended) {
    uint32_t s = seq[0];
    uint32_t d = w->top - s;
    if (d < w->size) {
        if (!bit_is_set(w, s)) {
            /* Inside the window; a number above top belongs to top's previous epoch. */
            if (extended) seq[1] = s > w->top ? w->high - 1u : w->high;
            return 0;
        }
    } else if (s > w->top) {
        if (extended) seq[1] = w->high;
        return 0;
    } else if (extended && w->high != 0xFFFFFFFFu) {
        /* Too old in 32-bit terms: the next epoch; the integrity check decides. */
        seq[1] = w->high + 1u;
        return 0;
    }
    seq[0] = w->top;
    seq[1] = 0;
    return 1;
}

/* Clears count bit positions from position start on, circularly, a word at a time. */
static void clear_positions(ipsec_replay_window_t* w, uint32_t start, uint32_t count) {
    while (count) {
        uint32_t bit = start & 31u;
        uint32_t n = 32u - bit;
        if (n > count) n = count;
        uint32_t mask = n == 32u ? 0xFFFFFFFFu : ((1u << n) - 1u) << (32u - bit - n);
        w->bitmap[start / 32] &= ~mask;
        start = (start + n) & (w->size - 1u);
        count -= n;
    }
}

/* Moves top forward to s (d = s - top), clearing the numbers that enter the window. */
static void advance(ipsec_replay_window_t* w, uint32_t s) {
    uint32_t d = s - w->top;
    if (d > w->size)
        ki_memset(w->bitmap, 0, w->size / 8);
    else
        clear_positions(w, w->top & (w->size - 1u), d);
    w->top = s;
}

void ipsec_update_replay_window(ipsec_replay_window_t* w, uint32_t s) {
    if (w->top - s >= w->size) {
        if (s < w->top) w->high++;
        advance(w, s);
    }
    bit_set(w, s);
}

int ipsec_check_replay_parallel(ipsec_parallel_replay_window_t* w, uint32_t seq[2], int extended) {
    i_KDISP_MUTEX_ENTER(w->lock);
    int r = ipsec_check_replay(&w->w, seq, extended);
    i_KDISP_MUTEX_EXIT(w->lock);
    return r;
}

/* Workers may have moved the window since this packet's check, so the number
 * is placed by its full value (the high word the check inferred) and its bit
 * tested under the lock. */
int ipsec_update_parallel_replay_window(ipsec_parallel_replay_window_t* pw, const uint32_t seq[2], int extended) {
    ipsec_replay_window_t* w = &pw->w;
    int refused = 0;
    i_KDISP_MUTEX_ENTER(pw->lock);
    uint64_t n = (uint64_t)(extended ? seq[1] : 0u) << 32 | seq[0];
    uint64_t top = (uint64_t)(extended ? w->high : 0u) << 32 | w->top;
    if (n > top) {
        if (n - top > w->size)
            ki_memset(w->bitmap, 0, w->size / 8);
        else
            clear_positions(w, w->top & (w->size - 1u), (uint32_t)(n - top));
        w->top = seq[0];
        if (extended) w->high = seq[1];
        bit_set(w, seq[0]);
    } else if (top - n < w->size && !bit_is_set(w, seq[0])) {
        bit_set(w, seq[0]);
    } else {
        refused = 1;
    }
    i_KDISP_MUTEX_EXIT(pw->lock);
    return refused;
}

int ipsec_ctx_check_replay(in_out_context_t* ctx, uint32_t seq[2]) {
    int extended = sa_replay_mode(ctx->c.flags) == SA_REPLAY_ESN;
    if (sa_is_parallel(ctx)) return ipsec_check_replay_parallel(ctx->d.in.window, seq, extended);
    return ipsec_check_replay(ctx->d.in.window, seq, extended);
}

int ipsec_ctx_update_replay(in_out_context_t* ctx, const uint32_t seq[2]) {
    int extended = sa_replay_mode(ctx->c.flags) == SA_REPLAY_ESN;
    if (sa_is_parallel(ctx)) return ipsec_update_parallel_replay_window(ctx->d.in.window, seq, extended);
    ipsec_update_replay_window(ctx->d.in.window, seq[0]);
    return 0;
}

uint32_t ipsec_ctx_window_top(in_out_context_t* ctx) {
    if (!sa_is_parallel(ctx)) return ((ipsec_replay_window_t*)ctx->d.in.window)->top;
    ipsec_parallel_replay_window_t* w = ctx->d.in.window;
    i_KDISP_MUTEX_ENTER(w->lock);
    uint32_t top = w->w.top;
    i_KDISP_MUTEX_EXIT(w->lock);
    return top;
}

/* Soft notices come 20,000,000 numbers before the end of a 32-bit space;
 * the parallel counters stop 256 short of the end so that concurrent
 * senders cannot wrap. */
#define SEQ_SOFT_PLAIN 0xFECED2FFu
#define SEQ_SOFT_PARALLEL 0xFECED1FFu
#define SEQ_END_PARALLEL32 0xFFFFFF00u
#define SEQ_END_PARALLEL64 0xFFFFFFFFFFFFFF00ull

int ipsec_next_seq(in_out_context_t* ctx, int enforce, uint64_t* seq, int* soft) {
    *soft = 0;
    if (sa_is_parallel(ctx)) {
        if (sa_replay_mode(ctx->c.flags) == SA_REPLAY_ESN) {
            uint64_t v = (uint64_t)_ki_atomic64_inc_return(ctx->d.out.seq.cell);
            if (enforce && v >= SEQ_END_PARALLEL64) {
                _ki_atomic64_dec(ctx->d.out.seq.cell);
                return 1;
            }
            *soft = (uint32_t)(v >> 32) == 0xFFFFFFFFu && (uint32_t)v >= SEQ_SOFT_PARALLEL;
            *seq = v;
        } else {
            uint32_t v = (uint32_t)KI_ATOMIC_INC_RETURN(&ctx->d.out.seq.a32);
            if (enforce && v >= SEQ_END_PARALLEL32) {
                KI_ATOMIC_DEC(&ctx->d.out.seq.a32);
                return 1;
            }
            *soft = v >= SEQ_SOFT_PARALLEL;
            *seq = v;
        }
        return 0;
    }
    uint64_t v = ctx->d.out.seq.plain + 1u;
    if (enforce && v == 0) return 1;
    *soft = (uint32_t)(v >> 32) == 0xFFFFFFFFu && (uint32_t)v >= SEQ_SOFT_PLAIN;
    ctx->d.out.seq.plain = v;
    *seq = v;
    return 0;
}

int ipsec_traffic_add(in_out_context_t* ctx, uint64_t n, int* soft) {
    uint64_t total;
    *soft = 0;
    if (sa_is_parallel(ctx)) {
        total = (uint64_t)_ki_atomic64_add_return(ctx->traffic.cell, (int64_t)n);
    } else {
        ctx->traffic.plain += n;
        total = ctx->traffic.plain;
    }
    if (!(ctx->c.flags & SA_F_LIMITS) || !ctx->limits) return 0;
    if (total > ctx->limits->hard) {
        if (sa_is_parallel(ctx))
            _ki_atomic64_sub(ctx->traffic.cell, (int64_t)n);
        else
            ctx->traffic.plain -= n;
        return 1;
    }
    *soft = total >= ctx->limits->soft;
    return 0;
}

void ipsec_set_len_proto(uint8_t* iph, uint32_t total_len, uint8_t proto, int deferred) {
    ipcsum_set_be16(iph + 2, (uint16_t)total_len, iph + 10, deferred);
    uint16_t old = ki_load_le16(iph + 8);
    iph[9] = proto;
    if (!deferred) ipcsum_replace2(iph + 10, old, ki_load_le16(iph + 8));
}
