/* LZS compression (ANSI X3.241-1994, as IPComp uses it, RFC 2395): a kernel
 * algorithm instance of the module's own. Every datagram is compressed and
 * decompressed on its own: no string reaches into an earlier datagram. */
#include "pktcore/compress.h"

#include "pktcore/kdisp.h"

#define LZS_WINDOW 2048u
#define LZS_MAX_MATCH 2047u
#define LZS_CHAIN_STEPS 128u
#define LZS_MAX_STRING 65535u
#define LZS_START 2048u

typedef struct lzs_comp {
    uint8_t hist[2 * LZS_WINDOW]; /* the ring twice over: a match reads straight across its end */
    uint32_t head[256];           /* latest position of each 2-byte hash */
    uint32_t chain[LZS_WINDOW];   /* per ring slot: the previous position with the same hash */
    uint32_t pos;                 /* absolute input position */
    uint32_t count;               /* valid history bytes, at most 2047 */
} lzs_comp_t;

typedef struct lzs_state {
    KDISP_MUTEX lock; /* a thread may lose its CPU here: the call holds its state */
    lzs_comp_t comp;
    uint8_t ring[LZS_WINDOW];
} lzs_state_t;

/* ---- bits, most significant first ---- */

typedef struct bitw {
    uint8_t* out;
    uint32_t cap, len;
    uint32_t acc;
    uint32_t nbits;
    int full;
} bitw_t;

static void put(bitw_t* w, uint32_t value, uint32_t n) {
    w->acc = w->acc << n | (value & ((1u << n) - 1u));
    w->nbits += n;
    while (w->nbits >= 8) {
        w->nbits -= 8;
        if (w->len < w->cap)
            w->out[w->len++] = (uint8_t)(w->acc >> w->nbits);
        else
            w->full = 1;
    }
    w->acc &= (1u << w->nbits) - 1u;
}

static void put_length(bitw_t* w, uint32_t len) {
    static const uint8_t short_codes[] = {0, 0, 0x0, 0x1, 0x2};
    if (len <= 4) {
        put(w, short_codes[len], 2);
    } else if (len <= 7) {
        put(w, 0xC | (len - 5), 4);
    } else {
        put(w, 0xF, 4);
        for (uint32_t n = (len - 8) / 15; n; n--) put(w, 0xF, 4);
        put(w, (len - 8) % 15, 4);
    }
}

typedef struct bitr {
    const uint8_t* in;
    uint32_t len, at;
    uint32_t acc, nbits;
} bitr_t;

/* The next n bits (n at most 16), or -1 when the input ends first. */
static int32_t get(bitr_t* r, uint32_t n) {
    while (r->nbits < n) {
        if (r->at >= r->len) return -1;
        r->acc = r->acc << 8 | r->in[r->at++];
        r->nbits += 8;
    }
    r->nbits -= n;
    int32_t v = (int32_t)((r->acc >> r->nbits) & ((1u << n) - 1u));
    r->acc &= (1u << r->nbits) - 1u;
    return v;
}

/* ---- compression ---- */

static uint32_t hash2(uint8_t b0, uint8_t b1) { return (uint32_t)(b1 + 33u * b0) & 0xFFu; }

/* Forgets the history: every older position lies outside the window. */
static void comp_restart(lzs_comp_t* c) {
    c->count = 0;
    if (c->pos >= 0xFFFFF800u) {
        c->pos = LZS_START;
        ki_memset(c->head, 0, sizeof c->head);
    } else {
        c->pos += LZS_WINDOW;
    }
}

static int usable(const lzs_comp_t* c, uint32_t cand) { return cand < c->pos && c->pos - cand <= c->count; }

static uint32_t match_len(const lzs_comp_t* c, uint32_t cand, const uint8_t* in, uint32_t left) {
    uint32_t max = c->pos - cand;
    if (max > left) max = left;
    if (max > LZS_MAX_MATCH) max = LZS_MAX_MATCH;
    const uint8_t* h = c->hist + (cand & (LZS_WINDOW - 1));
    uint32_t n = 0;
    while (n < max && h[n] == in[n]) n++;
    return n;
}

static void consume(lzs_comp_t* c, uint8_t b) {
    uint32_t slot = c->pos & (LZS_WINDOW - 1);
    c->hist[slot] = c->hist[slot + LZS_WINDOW] = b;
    if (c->count < LZS_MAX_MATCH) c->count++;
    if (c->count >= 2) {
        uint32_t p1 = c->pos - 1;
        uint32_t h = hash2(c->hist[p1 & (LZS_WINDOW - 1)], b);
        c->chain[p1 & (LZS_WINDOW - 1)] = c->head[h];
        c->head[h] = p1;
    }
    if (++c->pos == 0) {
        c->pos = LZS_START;
        c->count = 0;
        ki_memset(c->head, 0, sizeof c->head);
    }
}

/* The longest string for in[0..left) with its candidate, 0 when none. */
static uint32_t best_match(const lzs_comp_t* c, const uint8_t* in, uint32_t left, uint32_t* at) {
    if (c->count < 2 || left < 2) return 0;
    uint32_t cand = c->head[hash2(in[0], in[1])];
    if (!usable(c, cand)) return 0;
    uint32_t best = match_len(c, cand, in, left);
    *at = cand;
    if (best >= 2 && (best == left || best > LZS_MAX_MATCH - 1)) return best;
    for (uint32_t step = 0; step < LZS_CHAIN_STEPS; step++) {
        uint32_t next = c->chain[cand & (LZS_WINDOW - 1)];
        if (!usable(c, next) || next >= cand) break;
        cand = next;
        uint32_t n = match_len(c, cand, in, left);
        if (n > best) {
            best = n;
            *at = cand;
        }
        if (n == left || n > LZS_MAX_MATCH - 1) break;
    }
    return best;
}

static int compress_into(lzs_comp_t* c, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t cap,
                         uint32_t* produced) {
    bitw_t w = {out, cap, 0, 0, 0, 0};
    comp_restart(c);
    for (uint32_t i = 0; i < len && !w.full;) {
        uint32_t at = 0, n = best_match(c, in + i, len - i, &at);
        if (n >= 2) {
            uint32_t off = c->pos - at;
            if (off < 128) {
                put(&w, 0x3, 2);
                put(&w, off, 7);
            } else {
                put(&w, 0x2, 2);
                put(&w, off, 11);
            }
            put_length(&w, n);
            for (uint32_t k = 0; k < n; k++) consume(c, in[i + k]);
            i += n;
        } else {
            put(&w, in[i], 9);
            consume(c, in[i]);
            i++;
        }
    }
    put(&w, 0x3, 2); /* end marker: 1, 1, 0000000 */
    put(&w, 0, 7);
    if (w.nbits) put(&w, 0, 8 - w.nbits);
    if (w.full) return CP_BUFFER_TOO_SMALL;
    *produced = w.len;
    return CP_OK;
}

/* ---- decompression ---- */

static int decompress_into(uint8_t* ring, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t cap,
                           uint32_t* produced) {
    bitr_t r = {in, len, 0, 0, 0};
    uint32_t made = 0;
    for (;;) {
        int32_t kind = get(&r, 1), v;
        if (kind < 0) break;
        if (kind == 0) {
            if ((v = get(&r, 8)) < 0) break;
            ring[made & (LZS_WINDOW - 1)] = (uint8_t)v;
            if (made < cap) out[made] = (uint8_t)v;
            made++;
            continue;
        }
        int32_t form = get(&r, 1), off;
        if (form < 0) break;
        if (form == 1) {
            if ((off = get(&r, 7)) < 0) break;
            if (off == 0) break; /* end marker */
        } else {
            if ((off = get(&r, 11)) < 0) break;
            if (off == 0) return CP_BAD_PARAMS;
        }
        int32_t code = get(&r, 2);
        if (code < 0) break;
        uint32_t n;
        if (code < 3) {
            n = (uint32_t)code + 2u;
        } else {
            if ((code = get(&r, 2)) < 0) break;
            if (code < 3) {
                n = (uint32_t)code + 5u;
            } else {
                n = 8;
                int32_t g;
                while ((g = get(&r, 4)) == 0xF) {
                    n += 15;
                    if (n > LZS_MAX_STRING) return CP_BAD_PARAMS;
                }
                if (g < 0) break;
                n += (uint32_t)g;
            }
        }
        if (n > LZS_MAX_STRING || (uint32_t)off > made) return CP_BAD_PARAMS;
        for (uint32_t k = 0; k < n; k++) {
            uint8_t b = ring[(made - (uint32_t)off) & (LZS_WINDOW - 1)];
            ring[made & (LZS_WINDOW - 1)] = b;
            if (made < cap) out[made] = b;
            made++;
        }
    }
    *produced = made;
    return made > cap ? CP_BUFFER_TOO_SMALL : CP_OK;
}

/* ---- entry points ---- */

static void free_states(cp_state_set_t* set) {
    if (!set) return;
    for (uint32_t i = 0; i < set->count; i++) {
        lzs_state_t* s = set->states[i];
        if (!s) continue;
        if (s->lock) i_KDISP_MUTEX_DESTROY(s->lock);
        _ki_vfree(s);
    }
    _ki_kfree(set);
}

int lzs_comp_open(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    if (!alg) return CP_INVALID_HANDLE;
    uint32_t n = cp_states_needed(alg, tmpl, count);
    if (!n) return CP_NOT_SUPPORTED;
    cp_state_set_t* set = cp_state_set_new(n);
    if (!set) return CP_NO_MEMORY;
    for (uint32_t i = 0; i < n; i++) {
        lzs_state_t* s = _ki_vmalloc(sizeof *s);
        set->states[i] = s;
        if (!s) {
            free_states(set);
            return CP_NO_MEMORY;
        }
        ki_memset(s, 0, sizeof *s);
        s->comp.pos = LZS_START;
        if (!_KDISP_MUTEX_INIT_USER(&s->lock)) {
            free_states(set);
            return CP_NO_MEMORY;
        }
    }
    alg->state = set;
    return CP_OK;
}

int lzs_comp_reopen(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)tmpl;
    (void)count;
    if (!alg || !alg->state) return CP_INVALID_HANDLE;
    lzs_state_t* s = cp_state_take(alg->state);
    comp_restart(&s->comp);
    cp_state_give(s->lock);
    return CP_OK;
}

int lzs_close(CP_KALG* alg) {
    if (!alg) return CP_INVALID_HANDLE;
    free_states(alg->state);
    alg->state = NULL;
    return CP_OK;
}

static int run(CP_KALG* alg, int compress, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len) {
    if (!alg || !alg->state) return CP_INVALID_HANDLE;
    if ((!in && len) || !out || !out_len) return CP_BAD_PARAMS;
    uint32_t cap = *out_len, made = 0;
    uint8_t* to = out;
    if (cp_ranges_overlap(in, len, out, cap) && !(to = _kdisp_malloc(cap ? cap : 1, 1))) return CP_NO_MEMORY;
    lzs_state_t* s = cp_state_take(alg->state);
    int rc =
        compress ? compress_into(&s->comp, in, len, to, cap, &made) : decompress_into(s->ring, in, len, to, cap, &made);
    cp_state_give(s->lock);
    if (to != out) {
        if (rc == CP_OK) ki_memcpy(out, to, made);
        _ki_kfree(to);
    }
    if (compress)
        *out_len = rc == CP_OK ? made : 0;
    else
        *out_len = rc == CP_BAD_PARAMS ? 0 : made;
    return rc;
}

int lzs_compress(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* extra) {
    (void)extra;
    return run(alg, 1, in, len, out, out_len);
}

int lzs_decompress(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* extra) {
    (void)extra;
    return run(alg, 0, in, len, out, out_len);
}
