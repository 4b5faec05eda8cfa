/* The user plug-in's algorithms for IKE: GOST 28147-89 in CBC and counter
 * mode, the GOST R 34.11 hashes and their HMAC, VKO key agreement, and the
 * keys they make, which stay inside the CSP as handles and travel between
 * cluster nodes wrapped under the cluster key. */
#include <stdlib.h>
#include <string.h>

#include "gp_user.h"

#define CSP (&gp_ucsp)

/* The instance's cell with one CSP handle. */
static uint32_t* cell_of(const CP_ALG_INSTANCE* inst) { return inst ? (uint32_t*)inst->ctx : NULL; }

static int new_cell(CP_ALG_INSTANCE* inst) {
    inst->ctx = calloc(1, sizeof(uint32_t));
    return inst->ctx ? CP_OK : CP_NO_MEMORY;
}

static void free_cell(CP_ALG_INSTANCE* inst) {
    free(inst->ctx);
    inst->ctx = NULL;
}

/* A key attribute that holds a new CSP key handle. */
static int handle_attribute(HCRYPTKEY key, uint16_t len, CP_ATTRIBUTE* out) {
    uint32_t* cell = malloc(sizeof *cell);
    if (!cell) return CP_NO_MEMORY;
    *cell = key;
    memset(out, 0, sizeof *out);
    out->type = GOSTPLUG_ATTR_CSP_KEY;
    out->value = cell;
    out->len = len;
    out->mark = GOSTPLUG_KEY_MARK;
    return CP_OK;
}

static void destroy_key_logged(HCRYPTKEY key, const char* text) {
    if (key && !gp_capi.DestroyKey(key)) gp_ulog(0, text, gp_last_error());
}

/* ---- cipher ---- */

int gost_cipher_open(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    if (new_cell(inst) != CP_OK) return CP_NO_MEMORY;
    int st = CP_INTERNAL_ERROR;
    HCRYPTKEY key = 0;
    if (tmpl && count && tmpl[0].type == CP_ATTR_WRAPPED_KEY) {
        pthread_mutex_lock(&gp_cluster_lock);
        st = gost_update_cluster_key();
        if (st == CP_OK && !gp_capi.ImportKey(CSP->ctx, tmpl[0].value, tmpl[0].len, gp_cluster_key, 0, &key)) {
            gp_ulog(0, "gost_cipher_open: CPImportKey failed, error %x", gp_last_error());
            key = 0;
            st = CP_INTERNAL_ERROR;
        }
        if (st == CP_OK) gp_cluster_uses++;
        pthread_mutex_unlock(&gp_cluster_lock);
        if (st == CP_OK && (st = gp_tune_cipher_key(CSP, key, inst->info.Mode)) != CP_OK)
            destroy_key_logged(key, "gost_cipher_open: LCPDestroyKey failed, error %x");
    } else if (tmpl && count) {
        st = gp_cipher_key(CSP, &tmpl[0], inst->info.Mode, gp_use_count(), &key);
        if (st == CP_NOT_SUPPORTED) st = CP_INTERNAL_ERROR;
    }
    if (st != CP_OK) {
        free_cell(inst);
        return st;
    }
    *cell_of(inst) = key;
    return CP_OK;
}

int gost_reopen_not_offered(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)inst;
    (void)tmpl;
    (void)count;
    return CP_NOT_SUPPORTED;
}

int gost_cipher_close(CP_ALG_INSTANCE* inst) {
    uint32_t* cell = cell_of(inst);
    if (cell) destroy_key_logged(*cell, "gost_cipher_close: LCPDestroyKey hK failed, error %x");
    free_cell(inst);
    return CP_OK;
}

int gost_encrypt(void* h, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* iv) {
    uint32_t* cell = cell_of(h);
    if (!cell) return CP_INVALID_HANDLE;
    int st = gp_encrypt(CSP, *cell, in, in_len, out, iv);
    if (st == CP_OK && out_len) *out_len = in_len;
    return st;
}

int gost_decrypt(void* h, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* iv) {
    uint32_t* cell = cell_of(h);
    if (!cell) return CP_INVALID_HANDLE;
    int st = gp_decrypt(CSP, *cell, in, in_len, out, iv);
    if (st == CP_OK && out_len && in_len) *out_len = in_len;
    return st;
}

/* ---- hash ---- */

int gost_hash_open(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    if (tmpl && count) return CP_INTERNAL_ERROR; /* a hash takes no key */
    ALG_ID alg = gp_hash_alg(inst->info.Id);
    if (!alg) return CP_INTERNAL_ERROR;
    if (new_cell(inst) != CP_OK) return CP_NO_MEMORY;
    if (!gp_capi.CreateHash(CSP->ctx, alg, 0, 0, cell_of(inst))) {
        gp_ulog(0, "gost_hash_open: CPCreateHash failed, error %x", gp_last_error());
        free_cell(inst);
        return CP_INTERNAL_ERROR;
    }
    return CP_OK;
}

/* Restarts the instance's hash (an HMAC from its keyed state). */
static int restart(CP_ALG_INSTANCE* inst, const char* who) {
    uint32_t* cell = cell_of(inst);
    if (!cell) return CP_INVALID_HANDLE;
    DWORD rc = gp_hash_restart(CSP, *cell);
    if (rc != 0) {
        gp_ulog(0, "%s: LCPSetHashParam failed %x", who, rc);
        return CP_INTERNAL_ERROR;
    }
    return CP_OK;
}

int gost_hash_reopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)tmpl;
    (void)count;
    return restart(inst, "gost_hash_reopen");
}

int gost_hash_close(CP_ALG_INSTANCE* inst) {
    uint32_t* cell = cell_of(inst);
    if (cell && *cell && !gp_capi.DestroyHash(*cell))
        gp_ulog(0, "gost_hash_close: LCPDestroyHash failed, error %x", gp_last_error());
    free_cell(inst);
    return CP_OK;
}

/* A value as a new key attribute of key bytes. */
static int value_attribute(const uint8_t* v, uint32_t n, CP_ATTRIBUTE* out) {
    memset(out, 0, sizeof *out);
    out->value = malloc(n);
    if (!out->value) return CP_NO_MEMORY;
    memcpy(out->value, v, n);
    out->type = CP_ATTR_KEY;
    out->len = (uint16_t)n;
    return CP_OK;
}

int gost_hash_transform(void* h, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    (void)extra;
    uint32_t* cell = cell_of(h);
    if (!cell) return CP_INVALID_HANDLE;
    if (in) {
        const void* data = in;
        uint32_t n = in_len;
        if (in_len == 0) {
            const CP_ATTRIBUTE* a = in;
            if (a->type != CP_ATTR_KEY) return CP_BAD_PARAMS;
            data = a->value;
            n = a->len;
        }
        if (n && !gp_capi.HashData(*cell, data, n, 0)) {
            gp_ulog(0, "gost_hash_transform: CPHashData failed, error %x", gp_last_error());
            return CP_INTERNAL_ERROR;
        }
    }
    if (!out) return CP_OK;
    uint8_t value[32];
    DWORD n = sizeof value;
    if (!gp_capi.GetHashParam(*cell, HP_HASHVAL, value, &n, 0)) {
        if (out_len)
            gp_ulog(0, "gost_hash_transform: CPGetHashParam failed, error %x, outlen %d", gp_last_error(),
                    (int)*out_len);
        else
            gp_ulog(0, "gost_hash_transform: CPGetHashParam failed, error %x", gp_last_error());
        return CP_INTERNAL_ERROR;
    }
    int st = CP_OK;
    if (!out_len) {
        st = value_attribute(value, n, out);
    } else {
        uint32_t take = *out_len < n ? *out_len : n;
        memcpy(out, value, take);
        *out_len = take;
    }
    gp_wipe(value, sizeof value);
    return st;
}

/* ---- HMAC ---- */

int gost_hmac_open(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    if (!gp_hmac_alg(inst->info.Id) || !tmpl || !count) return CP_INTERNAL_ERROR;
    if (new_cell(inst) != CP_OK) return CP_NO_MEMORY;
    if (gp_hmac_hash(CSP, inst->info.Id, &tmpl[0], cell_of(inst)) != CP_OK) {
        free_cell(inst);
        return CP_INTERNAL_ERROR;
    }
    return CP_OK;
}

int gost_hmac_reopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)tmpl;
    (void)count;
    return restart(inst, "gost_hmac_reopen");
}

int gost_hmac_close(CP_ALG_INSTANCE* inst) {
    uint32_t* cell = cell_of(inst);
    if (!cell) return CP_OK;
    if (*cell && !gp_capi.DestroyHash(*cell))
        gp_ulog(0, "gost_hmac_close: LCPDestroyHash failed, error %x", gp_last_error());
    free_cell(inst);
    return CP_OK;
}

int gost_hmac_transform(void* h, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    (void)extra;
    CP_ALG_INSTANCE* inst = h;
    uint32_t* cell = cell_of(inst);
    if (!cell) return CP_INVALID_HANDLE;
    if (in && in_len) {
        if (!gp_capi.HashData(*cell, in, in_len, 0)) {
            gp_ulog(0, "gost_hmac_transform: CPHashData failed, error %x", gp_last_error());
            return CP_INTERNAL_ERROR;
        }
    } else if (in) {
        const CP_ATTRIBUTE* a = in;
        int ok;
        if (a->type == CP_ATTR_KEY) {
            ok = !a->len || gp_capi.HashData(*cell, a->value, a->len, 0);
            if (!ok) gp_ulog(0, "gost_hmac_transform: CPHashData failed, error %x", gp_last_error());
        } else if (a->type == GOSTPLUG_ATTR_CSP_KEY) {
            ok = gp_capi.HashSessionKey(*cell, gp_attr_handle(a), CRYPT_LITTLE_ENDIAN);
            if (!ok) gp_ulog(0, "gost_hmac_transform: CPHashSessionKey failed, error %x", gp_last_error());
        } else {
            return CP_BAD_PARAMS;
        }
        if (!ok) return CP_INTERNAL_ERROR;
    }
    if (!out) return CP_OK;
    uint32_t full = inst->info.Id == 307 ? 64 : 32;
    if (!out_len) {
        HCRYPTKEY key = 0;
        if (!gp_capi.DeriveKey(CSP->ctx, CALG_G28147, *cell, CRYPT_EXPORTABLE, &key)) {
            gp_ulog(0, "gost_hmac_open: LCPDeriveKey failed, error %x", gp_last_error());
            return CP_INTERNAL_ERROR;
        }
        int st = handle_attribute(key, (uint16_t)full, out);
        if (st != CP_OK) gp_capi.DestroyKey(key);
        return st;
    }
    uint8_t value[64];
    DWORD n = full;
    int direct = *out_len == 32 || *out_len == 64;
    if (direct) n = *out_len;
    if (!gp_capi.GetHashParam(*cell, HP_HASHVAL, direct ? out : value, &n, 0)) {
        gp_ulog(0, "gost_hmac_transform: CPGetHashParam failed, error %x", gp_last_error());
        return CP_INTERNAL_ERROR;
    }
    if (direct) {
        *out_len = n;
    } else {
        uint32_t take = *out_len < n ? *out_len : n;
        memcpy(out, value, take);
        *out_len = take;
        gp_wipe(value, sizeof value);
    }
    return CP_OK;
}

int gost_hmac_keytransform(void* obj, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    (void)extra;
    CP_KEY* key = obj;
    if (key && !in && !out && !out_len) { /* destroy */
        if (key->attr.type != GOSTPLUG_ATTR_CSP_KEY) {
            gp_ulog(0, "gost_hmac_keytransform: Unsupported Key Type %x", key->attr.type);
            return CP_NOT_SUPPORTED;
        }
        if (!key->attr.value) return CP_OK;
        destroy_key_logged(gp_attr_handle(&key->attr), "gost_hmac_keytransform: LCPDestroyKey failed, error %x");
        free(key->attr.value);
        key->attr.value = NULL;
        key->attr.len = 0;
        key->attr.mark = 0;
        return CP_OK;
    }
    if (key && !in && out && !out_len) { /* duplicate */
        if (key->attr.type != GOSTPLUG_ATTR_CSP_KEY) return CP_NOT_SUPPORTED;
        HCRYPTKEY copy = 0;
        if (!gp_capi.DuplicateKey(gp_attr_handle(&key->attr), NULL, 0, &copy)) {
            gp_ulog(0, "gost_hmac_keytransform: CPDuplicatekey failed, error %x", gp_last_error());
            return CP_INTERNAL_ERROR;
        }
        int st = handle_attribute(copy, key->attr.len, out);
        if (st != CP_OK) gp_capi.DestroyKey(copy);
        return st;
    }
    if (key && !in && out_len) { /* export under the cluster key; no output: the size */
        if (key->attr.type != GOSTPLUG_ATTR_CSP_KEY) return CP_NOT_SUPPORTED;
        pthread_mutex_lock(&gp_cluster_lock);
        int st = gost_update_cluster_key();
        DWORD n = *out_len;
        if (st == CP_OK && !gp_capi.ExportKey(gp_attr_handle(&key->attr), gp_cluster_key, SIMPLEBLOB, 0, out, &n)) {
            gp_ulog(0, "gost_hmac_keytransform: Cluster_ExpKeyUsage %d, CPExportKey failed, error %x",
                    (int)gp_cluster_uses, gp_last_error());
            st = CP_INTERNAL_ERROR;
        }
        if (st == CP_OK) {
            *out_len = n;
            if (out) gp_cluster_uses++;
        }
        pthread_mutex_unlock(&gp_cluster_lock);
        return st;
    }
    if (!key && in && out && !out_len) { /* import a wrapped key */
        pthread_mutex_lock(&gp_cluster_lock);
        uint32_t* cell = malloc(sizeof *cell);
        if (!cell) {
            pthread_mutex_unlock(&gp_cluster_lock);
            return CP_NO_MEMORY;
        }
        int st = gost_update_cluster_key();
        HCRYPTKEY k = 0;
        if (st == CP_OK && !gp_capi.ImportKey(CSP->ctx, in, in_len, gp_cluster_key, CRYPT_EXPORTABLE, &k)) {
            gp_ulog(0, "gost_hmac_keytransform: CPImportKey(encrypted blob) failed, error %x", gp_last_error());
            st = CP_INTERNAL_ERROR;
        }
        if (st == CP_OK) gp_cluster_uses++;
        pthread_mutex_unlock(&gp_cluster_lock);
        if (st != CP_OK) {
            free(cell);
            return st;
        }
        *cell = k;
        CP_ATTRIBUTE* a = out;
        memset(a, 0, sizeof *a);
        a->type = GOSTPLUG_ATTR_CSP_KEY;
        a->value = cell;
        a->len = (uint16_t)in_len;
        a->mark = GOSTPLUG_KEY_MARK;
        return CP_OK;
    }
    return CP_BAD_PARAMS;
}

/* ---- key agreement ---- */

typedef struct dh_ctx {
    HCRYPTKEY own; /* 0 until generated */
    ALG_ID alg;
} dh_ctx_t;

int gost_dh_open(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)tmpl;
    (void)count;
    ALG_ID alg = gp_dh_alg(inst->info.Id);
    if (!alg) return CP_INTERNAL_ERROR;
    dh_ctx_t* d = calloc(1, sizeof *d);
    if (!d) return CP_NO_MEMORY;
    d->alg = alg;
    inst->ctx = d;
    return CP_OK;
}

int gost_dh_close(CP_ALG_INSTANCE* inst) {
    dh_ctx_t* d = inst->ctx;
    if (d) destroy_key_logged(d->own, "gost_dh_close: LCPDestroyKey failed, error %x");
    free(d);
    inst->ctx = NULL;
    return CP_OK;
}

/* The agreed key from the peer's public key blob, IV zero, as a GOST
 * 28147-89 key: CP_OK, CP_INTERNAL_ERROR or CP_NO_MEMORY. */
static int agree(dh_ctx_t* d, const void* peer, uint32_t len, CP_ATTRIBUTE* out) {
    HCRYPTKEY k = 0;
    if (!d->own) return CP_INTERNAL_ERROR;
    if (!gp_capi.ImportKey(CSP->ctx, peer, len, d->own, CRYPT_EXPORTABLE, &k)) {
        gp_ulog(0, "gost_dh_genkey: CPImportKey failed, error %x", gp_last_error());
        return CP_INTERNAL_ERROR;
    }
    static const uint8_t zero_iv[8];
    DWORD alg = CALG_G28147;
    int st = CP_INTERNAL_ERROR;
    if (!gp_capi.SetKeyParam(k, KP_IV, zero_iv, 0)) {
        gp_ulog(0, "gost_dh_genkey: LCPSetKeyParam KP_IV failed, error %x", gp_last_error());
        destroy_key_logged(k, "gost_dh_genkey: LCPDestroyKey1 failed, error %x");
    } else if (!gp_capi.SetKeyParam(k, KP_ALGID, (const BYTE*)&alg, 0)) {
        gp_ulog(0, "gost_dh_genkey: LCPSetKeyParam KP_ALGID failed, error %x", gp_last_error());
        destroy_key_logged(k, "gost_dh_genkey: LCPDestroyKey2 failed, error %x");
    } else if ((st = handle_attribute(k, 32, out)) != CP_OK) {
        destroy_key_logged(k, "gost_dh_genkey: LCPDestroyKey3 failed, error %x");
    }
    return st;
}

int gost_dh_genkey(void* h, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    CP_ALG_INSTANCE* inst = h;
    dh_ctx_t* d = inst ? inst->ctx : NULL;
    if (!d) return CP_INVALID_HANDLE;
    if (!in && !out && !out_len) { /* generate */
        if (d->own) return CP_INTERNAL_ERROR;
        if (!gp_capi.GenKey(CSP->ctx, d->alg, 0, &d->own)) {
            gp_ulog(0, "gost_dh_genkey: CPGenKey failed, error %x", gp_last_error());
            d->own = 0;
            return CP_INTERNAL_ERROR;
        }
        return CP_OK;
    }
    if (!in && out_len && !extra) { /* the public value */
        if (!d->own) return CP_INTERNAL_ERROR;
        DWORD n = *out_len;
        if (!gp_capi.ExportKey(d->own, 0, PUBLICKEYBLOB, 0, out, &n)) {
            DWORD e = gp_last_error();
            if (e == ERROR_MORE_DATA) return CP_BUFFER_TOO_SMALL;
            gp_ulog(0, "gost_dh_genkey: CPExportKey failed, error %x", e);
            return CP_INTERNAL_ERROR;
        }
        *out_len = n;
        return CP_OK;
    }
    if (!in && out_len && extra) { /* random bytes */
        if (!gp_capi.GenRandom(CSP->ctx, *out_len, extra)) {
            gp_ulog(0, "gost_dh_genkey: CPGenRandon failed, error %x", gp_last_error());
            return CP_INTERNAL_ERROR;
        }
        return CP_OK;
    }
    if (in && out && !out_len) return agree(d, in, in_len, out);
    return CP_INTERNAL_ERROR;
}

int gost_dh_keytransform(void* obj, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    (void)in_len;
    (void)extra;
    CP_KEY* key = obj;
    if (!key || in || out || out_len) return CP_NOT_SUPPORTED;
    if (key->attr.value) {
        destroy_key_logged(gp_attr_handle(&key->attr), "gost_dh_keytransform: LCPDestroyKey failed, error %x");
        free(key->attr.value);
        key->attr.value = NULL;
    }
    return CP_OK;
}

/* ---- the cluster key ---- */

GP_EXPORT int CP_SetPlgCryptKey(const void* text, uint32_t len) {
    if (!gp_started()) return CP_INTERNAL_ERROR;
    pthread_mutex_lock(&gp_cluster_lock);
    HCRYPTHASH h = 0;
    int st = CP_OK;
    if (!gp_capi.CreateHash(CSP->ctx, CALG_GR3411, 0, 0, &h)) {
        gp_ulog(0, "SetPlgCryptKey: CPCreateHash failed, error %x", gp_last_error());
        st = CP_INTERNAL_ERROR;
    } else if (len && !gp_capi.HashData(h, text, len, 0)) {
        gp_ulog(0, "SetPlgCryptKey: CPHashData failed, error %x", gp_last_error());
        if (!gp_capi.DestroyHash(h)) gp_ulog(0, "SetPlgCryptKey: LCPDestroyHash failed, error %x", gp_last_error());
        st = CP_INTERNAL_ERROR;
    }
    if (st == CP_OK) {
        if (gp_cluster_hash && !gp_capi.DestroyHash(gp_cluster_hash))
            gp_ulog(0, "SetPlgCryptKey: LCPDestroyHash failed, error %x", gp_last_error());
        gp_cluster_hash = h;
        /* The next use derives the key from the new hash. */
        gp_cluster_uses = GOSTPLUG_KEY_USES;
    }
    pthread_mutex_unlock(&gp_cluster_lock);
    return st;
}

int gost_update_cluster_key(void) {
    if (!gp_cluster_hash) return CP_INTERNAL_ERROR; /* no cluster key text yet */
    if (gp_cluster_uses < GOSTPLUG_KEY_USES && gp_cluster_key) return CP_OK;
    destroy_key_logged(gp_cluster_key, "gost_update_cluster_key: LCPDestroyKey failed, error %x");
    gp_cluster_key = 0;
    if (!gp_capi.DeriveKey(CSP->ctx, CALG_G28147, gp_cluster_hash, 0, &gp_cluster_key)) {
        gp_ulog(0, "gost_update_cluster_key: LCPDeriveKey failed, error %x", gp_last_error());
        gp_cluster_key = 0;
        return CP_INTERNAL_ERROR;
    }
    DWORD alg = GP_CALG_EXPORT;
    if (!gp_capi.SetKeyParam(gp_cluster_key, KP_ALGID, (const BYTE*)&alg, 0)) {
        gp_ulog(0, "gost_update_cluster_key: LCPSetKeyParam failed, error %x", gp_last_error());
        destroy_key_logged(gp_cluster_key, "gost_update_cluster_key: LCPDestroyKey failed, error %x");
        gp_cluster_key = 0;
        return CP_INTERNAL_ERROR;
    }
    gp_ulog(1, "ZIVE Cluster Sync Key created: Max Key Usage: %d", (int)GOSTPLUG_KEY_USES);
    gp_cluster_uses = 0;
    return CP_OK;
}

void gp_cluster_drop(void) {
    if (gp_cluster_hash && !gp_capi.DestroyHash(gp_cluster_hash))
        gp_ulog(0, "FinitPlugin: LCPDestroyHash failed, error %x", gp_last_error());
    if (gp_cluster_key && !gp_capi.DestroyKey(gp_cluster_key))
        gp_ulog(0, "FinitPlugin: LCPDestroyKey failed, error %x", gp_last_error());
    gp_cluster_hash = 0;
    gp_cluster_key = 0;
    gp_cluster_uses = 0;
}
