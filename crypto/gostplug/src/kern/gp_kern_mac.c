/* The kernel plug-in's MACs: HMAC over GOST R 34.11-94 and R 34.11-2012,
 * and the GOST 28147-89 imitation. Each instance keeps one keyed CSP hash,
 * and when opened for multicore use a copy of it per CPU made on the CPU's
 * first packet; every value produced or checked restarts the hash from its
 * keyed state for the next packet. */
#include <string.h>

#include "gp_kern.h"

#define CSP (&gp_kcsp)

/* A zero handle means not made, for the base as for a clone. With multicore the base takes no
   packet data, only copies are fed, so a clone made late still starts from the keyed state. */
typedef struct mac_ctx {
    HCRYPTHASH base;
    ki_atomic_t failures; /* imitation: failed checks */
    unsigned multicore;
    gp_lanes_t lanes;
    HCRYPTHASH clone[]; /* one per lane with multicore */
} mac_ctx_t;

/* The clone array gets one handle per lane with multicore and none without: 4 lanes add four
   handles or nothing. Zeroed memory is required, as lane_hash and mac_free take a nonzero handle
   for a live hash. */
static mac_ctx_t* mac_alloc(unsigned lanes, int multicore) {
    mac_ctx_t* m = _ki_kzalloc(sizeof *m + (multicore ? lanes : 0) * sizeof(HCRYPTHASH), 1);
    if (!m) return NULL;
    if (gp_lanes_init(&m->lanes, lanes) != CP_OK) {
        _ki_kfree(m);
        return NULL;
    }
    m->multicore = multicore != 0;
    return m;
}

/* Also takes a context whose opening failed, skipping handles that are still zero. base_text is
   formatted with the error alone, clone_text with the lane and the error. The lanes are freed last
   because the loop needs their count. */
static void mac_free(mac_ctx_t* m, const char* base_text, const char* clone_text) {
    DWORD rc;
    if (m->base && (rc = CSP->op->destroy_hash(CSP, m->base)) != 0) gp_klog(0, base_text, rc);
    for (unsigned i = 0; m->multicore && i < m->lanes.count; i++)
        if (m->clone[i] && (rc = CSP->op->destroy_hash(CSP, m->clone[i])) != 0) gp_klog(0, clone_text, (int)i, rc);
    gp_lanes_free(&m->lanes);
    _ki_kfree(m);
}

/* The hash of the lane: the base, or the lane's clone (made on first use). */
static HCRYPTHASH lane_hash(mac_ctx_t* m, unsigned lane, const char* text) {
    /* Call it only between gp_lane_enter and gp_lane_exit: the clone slot is filled without any
       locking of its own. */
    if (!m->multicore) return m->base;
    if (!m->clone[lane]) {
        DWORD rc = CSP->op->duplicate_hash(CSP, m->base, &m->clone[lane]);
        if (rc != 0) {
            gp_klog(0, text, rc);
            /* A failed copy leaves the slot at zero, so this packet fails and the next one on the
               lane tries again. */
            m->clone[lane] = 0;
        }
    }
    return m->clone[lane];
}

/* Opening's common part: lanes and context. */
static int mac_begin(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count, const char* who, mac_ctx_t** out) {
    /* On any status but CP_OK the caller has no context to free and must not use its pointer. */
    unsigned lanes;
    int st = gp_open_lanes(alg, tmpl, count, who, &lanes);
    if (st != CP_OK) return st;
    int multicore = (alg->info.Flags & CP_FLAG_MULTICORE) != 0;
    if (multicore) gp_klog(1, "%s: MULTIPROCESSING MODE, ONLINE CPU: %d", who, (int)lanes);
    *out = mac_alloc(lanes, multicore);
    return *out ? CP_OK : CP_NO_MEMORY;
}

/* ---- HMAC ---- */

int gost_hmac_open(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    mac_ctx_t* m;
    int st = mac_begin(alg, tmpl, count, "gost_hmac_open", &m);
    if (st != CP_OK) return st;
    st = CP_INTERNAL_ERROR;
    /* The key is either raw bytes in a key attribute or a CSP key handle that gp_open_key accepts
       from the device's open. Anything else, or an unknown algorithm id, keeps the error set
       above. */
    if (gp_hmac_alg(alg->info.Id) && tmpl && count && (tmpl[0].type == CP_ATTR_KEY || gp_open_key(&tmpl[0])))
        st = gp_hmac_hash(CSP, alg->info.Id, &tmpl[0], &m->base);
    if (st != CP_OK) {
        /* No clone exists yet and the instance's state is not set, so freeing the context undoes
           the whole open. */
        mac_free(m, "", "");
        return CP_INTERNAL_ERROR;
    }
    alg->state = m;
    return CP_OK;
}

int gost_hmac_close(CP_KALG* alg) {
    if (alg->state)
        mac_free(alg->state, "gost_hmac_close: LCPDestroyHash failed, error %x",
                 "gost_hmac_close: id: %d, LCPDestroyHash failed, %x");
    /* Makes a second close harmless and lets a later transform answer CP_INVALID_HANDLE. */
    alg->state = NULL;
    return CP_OK;
}

/* Reads the full value and restarts the hash: CP_OK or CP_INTERNAL_ERROR. */
static int value_and_restart(HCRYPTHASH h, uint8_t* value, DWORD size, const char* get_text, const char* restart_text) {
    DWORD n = size, rc = CSP->op->get_hash_param(CSP, h, HP_HASHVAL, value, &n);
    /* Restarted even when reading failed, so that the next packet does not continue this one's
       data. */
    DWORD rr = gp_hash_restart(CSP, h);
    if (rc != 0) {
        gp_klog(0, get_text, rc);
        return CP_INTERNAL_ERROR;
    }
    if (rr != 0) {
        gp_klog(0, restart_text, rr);
        return CP_INTERNAL_ERROR;
    }
    return CP_OK;
}

/* Gathers the differences of all n bytes and never stops early, so the time taken does not show
   where the first mismatch is. */
static int differs(const uint8_t* a, const uint8_t* b, uint32_t n) {
    uint8_t d = 0;
    for (uint32_t i = 0; i < n; i++) d |= (uint8_t)(a[i] ^ b[i]);
    return d != 0;
}

/* With neither out nor expected the data is only added to the running hash. With out the value is
   written and the hash restarted; with expected alone the value is compared instead. If both are
   given, out wins and nothing is compared. */
int gost_hmac_transform(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                        void* expected) {
    mac_ctx_t* m = alg->state;
    if (!m) return CP_INVALID_HANDLE;
    uint32_t full = alg->info.Id == 307 ? 64 : 32;
    /* The length is cut to what the caller asks for, never extended: with a full size of 32, a
       request for 12 gives 12, while 0, 100 or no pointer gives 32. */
    uint32_t icv = out_len && *out_len && *out_len < full ? *out_len : full;
    unsigned lane = gp_lane_enter(&m->lanes);
    int st = CP_OK;
    DWORD rc;
    HCRYPTHASH h = lane_hash(m, lane, "gost_hmac_transform: LCPDuplicateHash failed %x");
    if (!h) {
        st = CP_INTERNAL_ERROR;
    } else if (in && len && (rc = CSP->op->hash_data(CSP, h, in, len)) != 0) {
        gp_klog(0, "gost_hmac_transform: CPHashData failed, error %x", rc);
        st = CP_INTERNAL_ERROR;
    } else if (out || expected) {
        uint8_t value[64];
        st = value_and_restart(h, value, full, "gost_hmac_transform: CPGetHashParam failed, error %x",
                               "gost_hmac_transform: LCPSetHashParam failed %x");
        if (st == CP_OK && out) {
            memcpy(out, value, icv);
            if (out_len) *out_len = icv;
        } else if (st == CP_OK && differs(value, expected, icv)) {
            st = CP_NOT_EQUAL;
        }
        /* The full value is wiped because the caller may have been given only a truncated part of
           it. */
        gp_wipe(value, sizeof value);
    }
    /* The single way out once the lane is entered; a return further up would leave the lane held. */
    gp_lane_exit(&m->lanes, lane);
    return st;
}

/* ---- the imitation ---- */

#define IMIT_SIZE 4u

int imit_open(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    mac_ctx_t* m;
    int st = mac_begin(alg, tmpl, count, "imit_open", &m);
    if (st == CP_NO_MEMORY) gp_klog(0, "imit_open: CP_Alloc failed");
    if (st != CP_OK) return st;
    /* key is the handle in use, made only one created here from raw bytes. A handle from
       gp_open_key belongs to the device's open, which destroys it itself, so only made is
       destroyed below. */
    HCRYPTKEY key = 0, made = 0;
    const uint8_t* bytes;
    if (tmpl && count && tmpl[0].type == CP_ATTR_KEY) {
        if ((st = gp_key2bytes(tmpl, count, &bytes)) == CP_OK) {
            made = key = gp_create_key(CSP, bytes);
            if (!key) st = CP_INTERNAL_ERROR;
        }
    } else if (tmpl && count && (key = gp_open_key(&tmpl[0])) != 0) {
        st = CP_OK;
    } else {
        st = CP_INTERNAL_ERROR;
    }
    DWORD rc;
    if (st == CP_OK && (rc = CSP->op->create_hash(CSP, CSP->ctx, CALG_G28147_IMIT, key, &m->base)) != 0) {
        gp_klog(0, "imit_open: LCPCreateHash failed %x", rc);
        /* Keeps mac_free from destroying a handle that the failed call may have left behind. */
        m->base = 0;
        st = CP_INTERNAL_ERROR;
    }
    if (made && (rc = CSP->op->destroy_key(CSP, made)) != 0) gp_klog(0, "imit_open: LCPDestroyKey failed %x", rc);
    if (st != CP_OK) {
        mac_free(m, "", "");
        return st;
    }
    KI_ATOMIC_SET(&m->failures, 0);
    alg->state = m;
    return CP_OK;
}

int imit_close(CP_KALG* alg) {
    if (alg->state)
        mac_free(alg->state, "imit_close: LCPDestroyHash failed %x", "imit_close: id: %d, LCPDestroyHash failed, %x");
    alg->state = NULL;
    return CP_OK;
}

int imit_transform(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* expected) {
    mac_ctx_t* m = alg->state;
    if (!m) return CP_INVALID_HANDLE;
    /* Unlike the HMAC, no truncation: producing a value needs a length of exactly 4. Tested before
       the lane is entered, so returning here leaves nothing to release. */
    if (out && (!out_len || *out_len != IMIT_SIZE)) {
        gp_klog(0, "imit_transform: Outlen failed %x", out_len ? *out_len : 0u);
        return CP_INTERNAL_ERROR;
    }
    unsigned lane = gp_lane_enter(&m->lanes);
    int st = CP_OK;
    DWORD rc;
    HCRYPTHASH h = lane_hash(m, lane, "imit_transform: LCPDuplicateHash failed %x");
    if (!h) {
        st = CP_INTERNAL_ERROR;
    } else if (in && len && (rc = CSP->op->hash_data(CSP, h, in, len)) != 0) {
        gp_klog(0, "imit_transform: CPHashData failed %x", rc);
        st = CP_INTERNAL_ERROR;
    } else if (out || expected) {
        uint8_t value[IMIT_SIZE];
        st = value_and_restart(h, value, IMIT_SIZE, "imit_transform: CPGetHashParam failed %x",
                               "imit_transform: LCPSetHashParam failed %x");
        if (st == CP_OK && out) {
            memcpy(out, value, IMIT_SIZE);
        } else if (st == CP_OK && differs(value, expected, IMIT_SIZE)) {
            /* Atomic because all lanes of the instance share the count. A matching packet does not
               reset it. */
            uint32_t failed = (uint32_t)KI_ATOMIC_INC_RETURN(&m->failures);
            /* With a limit of N, failures 1 to N report CP_NOT_EQUAL and failure N + 1 is the
               first to report CP_WEAK_KEY. A packet that matches still returns CP_OK after that. */
            if (failed > GOSTPLUG_IMIT_FAILURE_LIMIT) {
                gp_klog(0, "imit_transform: CP_ERR_WEAK_KEY %x", failed);
                st = CP_WEAK_KEY;
            } else {
                st = CP_NOT_EQUAL;
            }
        }
    }
    gp_lane_exit(&m->lanes, lane);
    return st;
}

/* An instance that is not open reports 0. */
uint32_t gp_imit_failures(const CP_KALG* alg) {
    mac_ctx_t* m = alg->state;
    return m ? (uint32_t)KI_ATOMIC_GET(&m->failures) : 0;
}

/* Does nothing on an instance that is not open; otherwise the next failed check counts on from the
   given value. */
void gp_imit_set_failures(CP_KALG* alg, uint32_t failures) {
    mac_ctx_t* m = alg->state;
    if (m) KI_ATOMIC_SET(&m->failures, (int32_t)failures);
}
