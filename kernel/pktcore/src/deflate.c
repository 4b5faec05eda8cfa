/* Deflate for IPComp (RFC 2394): each datagram is one raw RFC 1951 stream,
 * without zlib header or trailer, made and read by zlib (window bits -15)
 * with the module's allocator. */
#include <zlib.h>

#include "pktcore/compress.h"

/* Fastest level: one probe per match search, as a packet path wants. */
#define DEFLATE_LEVEL Z_BEST_SPEED
#define DEFLATE_WINDOW_BITS (-15)
#define DEFLATE_MEM_LEVEL 8

typedef struct deflate_pair {
    KDISP_MUTEX lock;
    z_stream def;
    z_stream inf;
    uint8_t def_ready, inf_ready;
} deflate_pair_t;

static voidpf z_alloc(voidpf opaque, uInt items, uInt size) {
    (void)opaque;
    return _ki_kmalloc((size_t)items * size, 1);
}
static void z_free(voidpf opaque, voidpf p) {
    (void)opaque;
    _ki_kfree(p);
}

static void free_pairs(cp_state_set_t* set) {
    if (!set) return;
    for (uint32_t i = 0; i < set->count; i++) {
        deflate_pair_t* p = set->states[i];
        if (!p) continue;
        if (p->def_ready) deflateEnd(&p->def);
        if (p->inf_ready) inflateEnd(&p->inf);
        if (p->lock) i_KDISP_MUTEX_DESTROY(p->lock);
        _ki_kfree(p);
    }
    _ki_kfree(set);
}

int alg_deflate_open(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    if (!alg) return CP_INVALID_HANDLE;
    uint32_t n = cp_states_needed(alg, tmpl, count);
    if (!n) return CP_NOT_SUPPORTED;
    cp_state_set_t* set = cp_state_set_new(n);
    if (!set) return CP_NO_MEMORY;
    for (uint32_t i = 0; i < n; i++) {
        deflate_pair_t* p = _ki_kzalloc(sizeof *p, 1);
        set->states[i] = p;
        if (!p || !_KDISP_MUTEX_INIT_USER(&p->lock)) {
            free_pairs(set);
            return CP_NO_MEMORY;
        }
        p->def.zalloc = p->inf.zalloc = z_alloc;
        p->def.zfree = p->inf.zfree = z_free;
        if (deflateInit2(&p->def, DEFLATE_LEVEL, Z_DEFLATED, DEFLATE_WINDOW_BITS, DEFLATE_MEM_LEVEL,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            free_pairs(set);
            return CP_INTERNAL_ERROR;
        }
        p->def_ready = 1;
        if (inflateInit2(&p->inf, DEFLATE_WINDOW_BITS) != Z_OK) {
            free_pairs(set);
            return CP_INTERNAL_ERROR;
        }
        p->inf_ready = 1;
    }
    alg->state = set;
    return CP_OK;
}

int alg_deflate_reopen(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)tmpl;
    (void)count;
    if (!alg || !alg->state) return CP_INVALID_HANDLE;
    deflate_pair_t* p = cp_state_take(alg->state);
    int ok = inflateReset(&p->inf) == Z_OK && deflateReset(&p->def) == Z_OK;
    cp_state_give(p->lock);
    return ok ? CP_OK : CP_INTERNAL_ERROR;
}

int alg_deflate_close(CP_KALG* alg) {
    if (!alg) return CP_INVALID_HANDLE;
    free_pairs(alg->state);
    alg->state = NULL;
    return CP_OK;
}

/* One call, one stream: the streams are reset first, so a call never
 * depends on which CPU's pair the previous restart reached. */
static int run(CP_KALG* alg, int compress, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len) {
    if (!alg) return CP_INVALID_HANDLE;
    if (!alg->state) return CP_INTERNAL_ERROR;
    if ((!in && len) || !out || !out_len) return CP_BAD_PARAMS;
    uint32_t cap = *out_len;
    uint8_t* to = out;
    if (cp_ranges_overlap(in, len, out, cap) && !(to = _kdisp_malloc(cap ? cap : 1, 1))) return CP_NO_MEMORY;
    deflate_pair_t* p = cp_state_take(alg->state);
    z_stream* z = compress ? &p->def : &p->inf;
    int rc = compress ? deflateReset(z) : inflateReset(z);
    uint32_t made = 0;
    if (rc == Z_OK) {
        z->next_in = (Bytef*)in;
        z->avail_in = len;
        z->next_out = to;
        z->avail_out = cap;
        rc = compress ? deflate(z, Z_FINISH) : inflate(z, Z_FINISH);
        made = cap - z->avail_out;
    }
    cp_state_give(p->lock);
    int status;
    if (rc == Z_STREAM_END && made > 0) {
        status = CP_OK;
    } else if (compress) {
        status = CP_BUFFER_TOO_SMALL; /* output too small, or nothing produced */
        made = 0;
    } else if ((rc == Z_OK || rc == Z_BUF_ERROR) && made == cap && cap > 0) {
        status = CP_BUFFER_TOO_SMALL; /* more output space needed: the caller retries with twice as much */
    } else {
        status = CP_BAD_PARAMS;
        made = 0;
    }
    if (to != out) {
        if (status == CP_OK) ki_memcpy(out, to, made);
        _ki_kfree(to);
    }
    *out_len = status == CP_BUFFER_TOO_SMALL && !compress ? (cap > 0x7FFFFFFFu ? 0xFFFFFFFFu : 2u * cap) : made;
    return status;
}

int alg_deflate(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* extra) {
    (void)extra;
    return run(alg, 1, in, len, out, out_len);
}

int alg_inflate(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* extra) {
    (void)extra;
    return run(alg, 0, in, len, out, out_len);
}
