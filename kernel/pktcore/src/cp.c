/* Kernel algorithm instances: opening (with the HMAC the provider builds
 * from a hash, RFC 2104), one transform step, closing; and the module's own
 * null algorithm. */
#include "cpm_internal.h"
#include "pktcore/compress.h"
#include "pktcore/cp_hmac_key.h"

/* Opens, runs and closes algorithm instances through the entry points each one holds in alg->fn.
   For a provider HMAC, hmac_init moves the hash's entries to a side area and puts the HMAC
   functions in their place, so CP_Transform treats all algorithms alike. Between messages, the
   hash under such an HMAC has already taken in the inner pad; each finished message restores that
   state. A successful CP_InitAlg pins the plugin, and CP_Close unpins it and frees the instance. */
static int null_open(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)alg;
    (void)tmpl;
    (void)count;
    return CP_OK;
}
static int null_close(CP_KALG* alg) {
    (void)alg;
    return CP_OK;
}
/* Reports success without touching out or *out_len, so the caller's buffers keep what they held. */
static int null_transform(CP_KALG* alg, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                          void* extra) {
    (void)alg;
    (void)in;
    (void)in_len;
    (void)out;
    (void)out_len;
    (void)extra;
    return CP_OK;
}

static const cp_builtin_alg_t k_builtin[] = {
    {CP_ALG_DEFLATE, {alg_deflate_open, alg_deflate_reopen, alg_deflate_close, alg_deflate, alg_inflate}},
    {CP_ALG_LZS, {lzs_comp_open, lzs_comp_reopen, lzs_close, lzs_compress, lzs_decompress}},
    {CP_ALG_NULL, {null_open, null_open, null_close, null_transform, null_transform}},
};

/* NULL means the algorithm is not one of the module's own; CP_K2U_Open then looks for its entry
   points in a loaded plugin. */
const cp_builtin_alg_t* cp_builtin_find(uint32_t id) {
    for (unsigned i = 0; i < sizeof k_builtin / sizeof k_builtin[0]; i++)
        if (k_builtin[i].id == id) return &k_builtin[i];
    return NULL;
}

int CP_Init(void) { return CP_OK; }
void CP_Finit(void) {}

static uint32_t hmac_block(const CP_KALG* alg) { return alg->info.Blocklen; }
/* For these instances the Noncelen field holds the digest length. */
static uint32_t hmac_digest(const CP_KALG* alg) { return alg->info.Noncelen; }

/* What only a provider HMAC needs, apart from the instance every other
 * algorithm has: the hash's entry points and the inner pad, the outer pad
 * and one digest. */
struct cp_hmac_area {
    cp_kalg_entries_t hash_fn;
    /* Inner pad, outer pad and digest follow each other: with a block of 64 and a digest of 20
       they start at 0, 64 and 128, and take 148 bytes. */
    uint8_t pads[];
};
static size_t hmac_area_size(const CP_KALG* alg) {
    return sizeof(struct cp_hmac_area) + 2 * hmac_block(alg) + hmac_digest(alg);
}
/* The pads are derived from the key, so they are wiped before the memory is released. The size is
   worked out again from alg->info, so its two lengths must not change while the area exists.
   Instances without an area are left alone. */
static void hmac_area_free(CP_KALG* alg) {
    if (!alg->hmac_area) return;
    ki_memset(alg->hmac_area, 0, hmac_area_size(alg));
    _ki_kfree(alg->hmac_area);
    alg->hmac_area = NULL;
}

/* Restarts the inner hash with the kept inner pad. */
static int hmac_restart(CP_KALG* alg) {
    int rc = alg->hmac_area->hash_fn.reopen(alg, NULL, 0);
    if (rc != CP_OK) return rc;
    return alg->hmac_area->hash_fn.transform(alg, alg->hmac_area->pads, hmac_block(alg), NULL, NULL, NULL);
}

/* Keeps the key set at opening: the template is ignored and the hash starts again from the stored
   pad. */
static int hmac_reopen(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)tmpl;
    (void)count;
    return hmac_restart(alg);
}

/* Needs the side area for the hash's close entry, so the area may be freed only after this call. */
static int hmac_close(CP_KALG* alg) { return alg->hmac_area->hash_fn.close(alg); }

/* Update without output; with output or an expected value: H(opad || H(ipad || data)). */
static int hmac_transform(CP_KALG* alg, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                          void* extra) {
    const cp_kalg_entries_t* h = &alg->hmac_area->hash_fn;
    int rc;
    /* Empty input is not passed on, so a call can finish the message without adding data. */
    if (in_len && (rc = h->transform(alg, in, in_len, NULL, NULL, NULL)) != CP_OK) return rc;
    if (!out && !extra) return CP_OK;
    uint32_t b = hmac_block(alg), d = hmac_digest(alg);
    uint8_t* opad = alg->hmac_area->pads + b;
    uint8_t* digest = opad + b;
    uint8_t mac[CP_HMAC_MAX_DIGEST];
    uint32_t n = d;
    /* Finishes the inner hash; the same hash instance is then reopened for the outer one, which is
       why the inner digest is kept in the area. */
    if ((rc = h->transform(alg, NULL, 0, digest, &n, NULL)) != CP_OK) return rc;
    if ((rc = h->reopen(alg, NULL, 0)) != CP_OK) return rc;
    if ((rc = h->transform(alg, opad, b, NULL, NULL, NULL)) != CP_OK) return rc;
    if ((rc = h->transform(alg, digest, d, NULL, NULL, NULL)) != CP_OK) return rc;
    n = d;
    if ((rc = h->transform(alg, NULL, 0, mac, &n, NULL)) != CP_OK) return rc;
    /* Restarted before the comparison, so the instance is ready for the next message even when the
       value does not match. */
    if ((rc = hmac_restart(alg)) != CP_OK) return rc;
    /* Truncates on request: with a 20-byte digest, *out_len of 12 gives 12 bytes, while 0, a NULL
       pointer or 20 and more give 20. */
    uint32_t icv = out_len && *out_len && *out_len < d ? *out_len : d;
    if (extra) {
        uint8_t diff = 0;
        /* Goes through all icv bytes without stopping at a difference, so the time taken does not
           show where the first one lies. */
        for (uint32_t i = 0; i < icv; i++) diff |= (uint8_t)(mac[i] ^ ((const uint8_t*)extra)[i]);
        if (diff) return CP_NOT_EQUAL;
    }
    if (out) ki_memcpy(out, mac, icv);
    if (out_len) *out_len = icv;
    return CP_OK;
}

/* The hash under the HMAC, for the shared key preparation. */
static int hmac_hash_transform(void* inst, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len) {
    CP_KALG* alg = inst;
    return alg->hmac_area->hash_fn.transform(alg, in, len, out, out_len, NULL);
}
static int hmac_hash_reopen(void* inst) {
    CP_KALG* alg = inst;
    return alg->hmac_area->hash_fn.reopen(alg, NULL, 0);
}

static int hmac_init(CP_KALG* alg, const CP_ATTRIBUTE* key) {
    if (!key || key->type != CP_ATTR_KEY) {
        CP_Log_k_(0, "CP_HmacInit: template inconsistence (HMAC).\n");
        return CP_BAD_TEMPLATE;
    }
    uint32_t b = hmac_block(alg), d = hmac_digest(alg);
    if (!cp_hmac_sizes_valid(b, d)) return CP_BAD_PARAMS;
    const size_t size = hmac_area_size(alg);
    alg->hmac_area = _ki_kzalloc(size, 0);
    if (!alg->hmac_area) {
        CP_Log_k_(0, "CP_HmacInit: can't allocate %d bytes memory\n", (int)size);
        return CP_NO_MEMORY;
    }
    /* The hash's entries have to be copied before alg->fn is overwritten below, or the HMAC
       functions would call themselves. */
    alg->hmac_area->hash_fn = alg->fn;
    const cp_kalg_entries_t* h = &alg->hmac_area->hash_fn;
    int rc = h->open(alg, NULL, 0);
    if (rc != CP_OK) {
        hmac_area_free(alg);
        return rc;
    }
    uint8_t* ipad = alg->hmac_area->pads;
    uint8_t* opad = ipad + b;
    uint8_t* digest = opad + b;
    const cp_hmac_hash_t hash = {alg, hmac_hash_transform, hmac_hash_reopen};
    int step = 0;
    if ((rc = cp_hmac_key(&hash, key->value, key->len, b, d, ipad, opad, digest, &step)) != CP_OK) {
        CP_Log_k_(0, "CP_HmacInit: %s. Status=%d\n", cp_hmac_step_text(step), rc);
        goto fail;
    }
    /* The entries are replaced only once the key is set up, so a failure leaves alg->fn as it was. */
    alg->fn.open = h->open;
    alg->fn.reopen = hmac_reopen;
    alg->fn.close = hmac_close;
    alg->fn.transform = hmac_transform;
    alg->fn.inverse = hmac_transform;
    return CP_OK;
fail:
    /* h points into the area, so the hash is closed before the area is freed. */
    h->close(alg);
    hmac_area_free(alg);
    return rc;
}

int CP_InitAlg(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    int want_multi = tmpl && count > 0 && (tmpl[0].flags & CP_ATTR_FLAG_MULTICORE) != 0;
    if (want_multi && !(alg->info.Flags & CP_FLAG_MULTICORE)) {
        CP_Log_k_(0, "CP_InitAlg: Algorithm %s don't support multicore\n", alg->info.Name);
        return CP_NOT_SUPPORTED;
    }
    /* Without a request for multicore use the flag is dropped, and ah_open_ctx will then refuse
       this instance for a parallel SA. */
    if (!want_multi) alg->info.Flags &= ~(uint32_t)CP_FLAG_MULTICORE;
    alg->hmac_area = NULL;
    alg->state = NULL;
    alg->reserved = 0;
    int rc;
    if (alg->info.Type == CP_TYPE_MAC && alg->info.Mode == CP_MODE_HMAC && (alg->info.Flags & CP_FLAG_PROVIDER_HMAC)) {
        rc = hmac_init(alg, tmpl && count ? &tmpl[0] : NULL);
    } else {
        rc = alg->fn.open(alg, tmpl, count);
    }
    /* Pinned on success only. After a failure the caller still owns alg and frees it itself, as
       CP_K2U_Open does. */
    if (rc == CP_OK && alg->plugin) cpm_plugin_pin(alg->plugin);
    return rc;
}

int CP_Transform(CP_KALG* alg, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len, void* extra) {
    return alg->fn.transform(alg, in, in_len, out, out_len, extra);
}

int CP_Close(CP_KALG* alg) {
    if (!alg) return CP_OK;
    /* Close comes first: it may run plugin code, which has to stay pinned, and for an HMAC it
       reads the side area. */
    alg->fn.close(alg);
    if (alg->plugin) cpm_plugin_unpin(alg->plugin);
    hmac_area_free(alg);
    _ki_kfree(alg);
    return CP_OK;
}
