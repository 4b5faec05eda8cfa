/* The kernel plug-in's ciphers: GOST 28147-89 in CBC and counter mode, and
 * the same with per-packet key diversification, which never keeps a working
 * key past GOSTPLUG_DIVER_PACKETS packets or GOSTPLUG_DIVER_MAX_BYTES bytes
 * and sends the 32-bit state it derived that key from in front of the IV. */
#include <string.h>

#include "gp_kern.h"
#include "pktcore/cp_template.h"

#define CSP (&gp_kcsp)

/* ---- the plain cipher: one CSP key ---- */

typedef struct cipher_ctx {
    HCRYPTKEY key;
    gp_lanes_t lane; /* one lane: calls on one instance come one at a time */
} cipher_ctx_t;

/* An open's key: bytes, or the CSP key that ALG_OPEN imported for it. */
static int open_key_ok(const CP_ATTRIBUTE* tmpl, uint32_t count) {
    if (!tmpl || count == 0) return 0;
    return tmpl[0].type == CP_ATTR_KEY || gp_open_key(&tmpl[0]) != 0;
}

int gost_cipher_open(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    cipher_ctx_t* c = _ki_kzalloc(sizeof *c, 1);
    if (!c) return CP_NO_MEMORY;
    if (gp_lanes_init(&c->lane, 1) != CP_OK) {
        _ki_kfree(c);
        return CP_NO_MEMORY;
    }
    int st = open_key_ok(tmpl, count) ? gp_cipher_key(CSP, &tmpl[0], alg->info.Mode, gp_kuse_count(), &c->key)
                                      : CP_INTERNAL_ERROR;
    if (st != CP_OK) {
        gp_lanes_free(&c->lane);
        _ki_kfree(c);
        return st;
    }
    alg->state = c;
    return CP_OK;
}

int gost_cipher_close(CP_KALG* alg) {
    cipher_ctx_t* c = alg->state;
    if (!c) return CP_OK;
    DWORD rc = CSP->op->destroy_key(CSP, c->key);
    if (rc != 0) gp_klog(0, "gost_cipher_close: LCPDestroyKey hK failed, error %x", rc);
    gp_lanes_free(&c->lane);
    _ki_kfree(c);
    alg->state = NULL;
    return CP_OK;
}

/* One packet in place under the lane's lock; the IV area is required. */
static int cipher_run(CP_KALG* alg, int encrypt, const uint8_t* in, uint32_t len, uint8_t* out, void* iv) {
    cipher_ctx_t* c = alg->state;
    if (!c || !iv) return CP_BAD_PARAMS;
    unsigned lane = gp_lane_enter(&c->lane);
    int st = encrypt ? gp_encrypt(CSP, c->key, in, len, out, iv) : gp_decrypt(CSP, c->key, in, len, out, iv);
    gp_lane_exit(&c->lane, lane);
    return st;
}

int gost_encrypt(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* iv) {
    (void)out_len;
    return cipher_run(alg, 1, in, len, out, iv);
}

int gost_decrypt(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* iv) {
    (void)out_len;
    return cipher_run(alg, 0, in, len, out, iv);
}

/* ---- the diversifying cipher ---- */

#define SLOTS_PER_CPU 64u
#define MAX_CPUS 64u
#define CPU_SHIFT 26u
#define LOW_STATE ((1u << CPU_SHIFT) - 1u)
#define K0_LIMIT 131070u

typedef struct diver_slot {
    HCRYPTKEY master; /* the session key (the first slot of each CPU) */
    HCRYPTKEY k0;     /* root of the level-1 diversification */
    HCRYPTKEY w;      /* the working key */
    uint32_t dstate;
    uint32_t k0_uses;
    uint32_t len;
    uint32_t ttl;
} diver_slot_t;

typedef struct diver_ctx {
    unsigned cpus; /* 0: one slot, no multicore */
    unsigned count;
    gp_lanes_t lanes;
    diver_slot_t slot[];
} diver_ctx_t;

static void put_be32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The key derived from parent for 32 bits of data (the CSP's diversification blob). */
static HCRYPTKEY divers_key(uint32_t data, HCRYPTKEY parent) {
    uint8_t blob[24] = {DIVERSKEYBLOB, BLOB_VERSION, 0, 0};
    Serialize1(blob + 4, CALG_G28147);
    Serialize1(blob + 8, CALG_PRO_DIVERS);
    Serialize1(blob + 12, 0x31564944u);
    Serialize1(blob + 16, 4);
    put_be32(blob + 20, data);
    HCRYPTKEY k = 0;
    DWORD rc = CSP->op->import_key(CSP, CSP->ctx, blob, sizeof blob, parent, 0, &k);
    if (rc != 0) {
        gp_klog(0, "divers_key: LCPImportKey failed, error %x", rc);
        return 0;
    }
    return k;
}

static void destroy_logged(HCRYPTKEY* k, const char* text) {
    if (*k) {
        DWORD rc = CSP->op->destroy_key(CSP, *k);
        if (rc != 0) gp_klog(0, text, rc);
    }
    *k = 0;
}

/* The slot's working key for its state: CP_OK or CP_INTERNAL_ERROR. */
static int full_diver(HCRYPTKEY master, diver_slot_t* s) {
    destroy_logged(&s->w, "full_diver: LCPDestroyKey failedW, error %x");
    if (s->k0_uses > K0_LIMIT) {
        if (s->k0) {
            DWORD rc = CSP->op->destroy_key(CSP, s->k0);
            if (rc != 0) {
                gp_klog(0, "full_diver: LCPDestroyKey failedK0, error %x", rc);
                return CP_INTERNAL_ERROR;
            }
            s->k0 = 0;
            gp_klog(2, "full_diver: K0 TTL Limit Exceeded %d", (int)s->k0_uses);
        }
        DWORD rc = CSP->op->duplicate_key(CSP, master, &s->k0);
        if (rc != 0) {
            gp_klog(0, "full_diver: CPDuplicateKey: failed, error %x (hKeyI:%x)", rc, (unsigned)master);
            s->k0 = 0;
            return CP_INTERNAL_ERROR;
        }
        s->k0_uses = 0;
    }
    HCRYPTKEY k1 = divers_key(s->dstate & 0xFFFF0000u, s->k0);
    if (!k1) return CP_INTERNAL_ERROR;
    s->k0_uses++;
    s->w = divers_key(s->dstate, k1);
    destroy_logged(&k1, "full_diver: LCPDestroyKey failed, error %x");
    return s->w ? CP_OK : CP_INTERNAL_ERROR;
}

static void diver_free(diver_ctx_t* d) {
    for (unsigned i = 0; i < d->count; i++) {
        diver_slot_t* s = &d->slot[i];
        destroy_logged(&s->master, "gost_diver_close: LCPDestroyKey failedI, error %x");
        destroy_logged(&s->k0, "gost_diver_close: LCPDestroyKey failed0, error %x");
        destroy_logged(&s->w, "gost_diver_close: LCPDestroyKey failedW, error %x");
    }
    gp_lanes_free(&d->lanes);
    gp_wipe(d, sizeof *d + d->count * sizeof d->slot[0]);
    _ki_kfree(d);
}

int gost_diver_open(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    unsigned lanes;
    int st = gp_open_lanes(alg, tmpl, count, "gost_diver_open", &lanes);
    if (st != CP_OK) return st;
    unsigned cpus = (alg->info.Flags & CP_FLAG_MULTICORE) ? lanes : 0;
    if (cpus > MAX_CPUS) {
        gp_klog(0, "gost_diver_open failed: MAX CPU SUPPORT: %d, ONLINE CPU: %d", (int)MAX_CPUS, (int)cpus);
        return CP_NO_MEMORY;
    }
    if (cpus) gp_klog(1, "gost_diver_open: MULTIPROCESSING MODE, ONLINE CPU: %d", (int)cpus);
    unsigned slots = cpus ? cpus * SLOTS_PER_CPU : 1;
    diver_ctx_t* d = _ki_kzalloc(sizeof *d + slots * sizeof d->slot[0], 1);
    if (!d || gp_lanes_init(&d->lanes, cpus ? cpus : 1) != CP_OK) {
        gp_klog(0, "gost_diver_open: CP_Alloc failed");
        _ki_kfree(d);
        return CP_NO_MEMORY;
    }
    d->cpus = cpus;
    d->count = slots;
    const uint8_t* bytes = NULL;
    HCRYPTKEY ref = 0;
    if (tmpl && count && tmpl[0].type == CP_ATTR_KEY) {
        if ((st = gp_key2bytes(tmpl, count, &bytes)) != CP_OK) {
            diver_free(d);
            return st;
        }
    } else if (!tmpl || !count || !(ref = gp_open_key(&tmpl[0]))) {
        diver_free(d);
        return CP_INTERNAL_ERROR;
    }
    for (unsigned c = 0; c < (cpus ? cpus : 1); c++) {
        diver_slot_t* s = &d->slot[c * SLOTS_PER_CPU];
        if (bytes) {
            s->master = gp_create_key(CSP, bytes);
        } else {
            DWORD rc = CSP->op->duplicate_key(CSP, ref, &s->master);
            if (rc != 0) {
                gp_klog(0, "gost_diver_open: CPDuplicateKey: failed, error %x, ref_count %d", rc, (int)gp_kuse_count());
                s->master = 0;
            }
        }
        if (!s->master) {
            diver_free(d);
            return CP_INTERNAL_ERROR;
        }
    }
    for (unsigned i = 0; i < slots; i++) {
        /* The first increment gives CPU c the states from c << 26 on. */
        d->slot[i].dstate = cpus ? (uint32_t)(((i / SLOTS_PER_CPU) << CPU_SHIFT) - 1u) : 0xFFFFFFFFu;
        d->slot[i].k0_uses = 0x20000u;
        d->slot[i].len = 0x400000u;
    }
    alg->state = d;
    return CP_OK;
}

int gost_diver_close(CP_KALG* alg) {
    if (alg->state) diver_free(alg->state);
    alg->state = NULL;
    return CP_OK;
}

static int exhausted(const diver_ctx_t* d, uint32_t dstate) {
    return d->cpus ? (dstate & LOW_STATE) == LOW_STATE : dstate == 0xFFFFFFFFu;
}

int gost_diver_encrypt(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* iv) {
    (void)out_len;
    diver_ctx_t* d = alg->state;
    if (!d || !iv || (len && (!in || !out))) return CP_BAD_PARAMS;
    uint8_t* area = iv;
    unsigned cpu = gp_lane_enter(&d->lanes);
    diver_slot_t* s = &d->slot[d->cpus ? cpu * SLOTS_PER_CPU : 0];
    HCRYPTKEY master = s->master;
    int st = CP_OK;
    DWORD rc;
    if ((uint64_t)len + s->len > GOSTPLUG_DIVER_MAX_BYTES || s->ttl > GOSTPLUG_DIVER_PACKETS - 1) {
        if (s->w && exhausted(d, s->dstate)) {
            gp_klog(0, "gost_diver_encrypt: DSTATE overflow, DSTATE %x", s->dstate);
            st = CP_WEAK_KEY;
            goto out;
        }
        s->dstate++;
        if (full_diver(master, s) != CP_OK) {
            gp_klog(0, "gost_diver_encrypt: full_diver error: hKeyI %x DSTATE %x CPU_ID %d", (unsigned)master,
                    s->dstate, (int)cpu);
            st = CP_INTERNAL_ERROR;
            goto out;
        }
        if (gp_tune_cipher_key(CSP, s->w, alg->info.Mode) != CP_OK) {
            st = CP_INTERNAL_ERROR;
            goto out;
        }
        s->len = 0;
        s->ttl = 0;
    }
    DWORD n = 8;
    if ((rc = CSP->op->get_key_param(CSP, s->w, KP_IV, area + 4, &n)) != 0) {
        gp_klog(0, "gost_encrypt: LCPGetKeyParam(KP_IV) failed, LEN:%d, TTL:%d, error %x", (int)s->len, (int)s->ttl,
                rc);
        st = CP_INTERNAL_ERROR;
        goto out;
    }
    if (len && in != out) memmove(out, in, len);
    n = len;
    if ((rc = CSP->op->encrypt(CSP, s->w, 0, out, &n, len)) != 0) {
        gp_klog(0, "gost_encrypt: CPEncrypt failed, LEN:%d, TTL:%d, error %x", (int)s->len, (int)s->ttl, rc);
        st = CP_INTERNAL_ERROR;
        goto out;
    }
    put_be32(area, s->dstate);
    memset(area + 12, 0, 4);
    s->len += len;
    s->ttl++;
out:
    gp_lane_exit(&d->lanes, cpu);
    return st;
}

int gost_diver_decrypt(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* iv) {
    (void)out_len;
    diver_ctx_t* d = alg->state;
    if (!d || !iv || (len && (!in || !out))) return CP_BAD_PARAMS;
    if (len == 0) return CP_OK;
    const uint8_t* area = iv;
    uint32_t dstate = be32(area);
    unsigned cpu = gp_lane_enter(&d->lanes);
    unsigned sender = dstate >> CPU_SHIFT;
    diver_slot_t* s = &d->slot[d->cpus ? cpu * SLOTS_PER_CPU + sender : 0];
    HCRYPTKEY master = d->slot[d->cpus ? cpu * SLOTS_PER_CPU : 0].master;
    int st = CP_OK;
    DWORD rc;
    if (dstate != s->dstate || !s->w) {
        s->dstate = dstate;
        if (full_diver(master, s) != CP_OK) {
            gp_klog(0, "gost_diver_decrypt: full_diver error: hKeyI %x rCPUID %d, CPUID: %d, DSTATE %x",
                    (unsigned)master, (int)sender, (int)cpu, dstate);
            st = CP_INTERNAL_ERROR;
            goto out;
        }
        if (gp_tune_cipher_key(CSP, s->w, alg->info.Mode) != CP_OK) {
            st = CP_INTERNAL_ERROR;
            goto out;
        }
        s->len = 0;
        s->ttl = 0;
    }
    if ((rc = CSP->op->set_key_param(CSP, s->w, KP_IV, area + 4)) != 0) {
        gp_klog(0, "gost_diver_decrypt: CPSetKeyParam(KP_IV) failed, LEN:%d, TTL:%d, error %x", (int)s->len,
                (int)s->ttl, rc);
        st = CP_WEAK_KEY;
        goto out;
    }
    if (in != out) memmove(out, in, len);
    DWORD n = len;
    if ((rc = CSP->op->decrypt(CSP, s->w, out, &n)) != 0) {
        gp_klog(0, "gost_diver_decrypt: CPDecrypt failed, LEN:%d, TTL:%d,  error %x", (int)s->len, (int)s->ttl, rc);
        st = CP_INTERNAL_ERROR;
        goto out;
    }
    s->len += len;
    s->ttl++;
out:
    gp_lane_exit(&d->lanes, cpu);
    return st;
}

int gp_diver_slot(const CP_KALG* alg, unsigned slot, uint32_t* dstate, uint32_t* len, uint32_t* ttl) {
    const diver_ctx_t* d = alg->state;
    if (!d || slot >= d->count) return -1;
    *dstate = d->slot[slot].dstate;
    *len = d->slot[slot].len;
    *ttl = d->slot[slot].ttl;
    return 0;
}

int gp_diver_set_slot(CP_KALG* alg, unsigned slot, uint32_t dstate, uint32_t len, uint32_t ttl) {
    diver_ctx_t* d = alg->state;
    if (!d || slot >= d->count) return -1;
    d->slot[slot].dstate = dstate;
    d->slot[slot].len = len;
    d->slot[slot].ttl = ttl;
    return 0;
}
