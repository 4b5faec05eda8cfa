/* stdplug_user: the standard algorithms at user level, for IKE. */
#include <openssl/evp.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cp/cp_plugin.h"
#include "std_core.h"
#include "stdplug/stdplug.h"

/* Offers the user-level rows of the shared algorithm table to a provider as function slots, and
   runs them on per-instance states. CP_GetPluginConf lists the rows and fill_slots picks the
   functions by family. An open function finds the row again from the instance's Id, Type and Mode,
   takes the key from the template, and leaves a keyed state or DH object in inst->ctx, which the
   transforms use and close frees. Wrapped keys need CP_SetPlgCryptKey first, since they are opened
   with the process-wide key behind g_kek_lock. inst->ctx itself has no lock here, so calls on one
   instance must not overlap. */
#define EXPORT __attribute__((visibility("default")))

/* Every slot set points here as its owner. CP_FinitPlugin reads use_count from it under its own
   lock. */
static PluginIdentCntr g_ident = CP_PLUGIN_IDENT_INIT;
static cp_log_hooks_t g_hook;
static int g_level = 1;
/* Guards g_kek and g_have_kek together, so that wrap_run can't see a key that is only partly
   replaced. */
static pthread_mutex_t g_kek_lock = PTHREAD_MUTEX_INITIALIZER;
static uint8_t g_kek[32];
static int g_have_kek;

static void plog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* Formats into a fixed buffer, so a longer message is cut to 511 characters. The hook gets both
   the configured level and the message's own level; nothing is filtered here. */
static void plog(int level, const char* fmt, ...) {
    if (!g_hook) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    g_hook("", g_level, level, text);
}

/* ---- wrapped keys ---- */

static int wrap_run(int enc, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len) {
    /* The lock is held for the whole cipher run, because g_kek is handed to libcrypto directly and
       CP_SetPlgCryptKey may overwrite it from another thread. */
    pthread_mutex_lock(&g_kek_lock);
    int rc = CP_INTERNAL_ERROR;
    if (g_have_kek) {
        EVP_CIPHER* c = EVP_CIPHER_fetch(NULL, "AES-256-WRAP-PAD", NULL);
        EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
        int n = 0, m = 0;
        /* Each step is tried only if the one before succeeded. A wrapped value that was changed,
           or was made under another key, fails the cipher's integrity check, so rc stays
           CP_INTERNAL_ERROR and *out_len is not written. */
        if (c && x && EVP_CipherInit_ex2(x, c, g_kek, NULL, enc, NULL) &&
            EVP_CipherUpdate(x, out, &n, in, (int)in_len) && EVP_CipherFinal_ex(x, out + n, &m)) {
            *out_len = (uint32_t)(n + m);
            rc = CP_OK;
        }
        EVP_CIPHER_CTX_free(x);
        EVP_CIPHER_free(c);
    }
    pthread_mutex_unlock(&g_kek_lock);
    return rc;
}

EXPORT int stdplug_wrap_key(const uint8_t* key, uint32_t key_len, uint8_t* out, uint32_t* out_len) {
    /* Key wrap with padding rounds the key up to a multiple of 8 bytes and adds 8, so at most
       key_len + 15 bytes come out. A 20-byte key gives 24 + 8 = 32, within the 36 asked for. */
    if (*out_len < key_len + 16) return CP_BUFFER_TOO_SMALL;
    return wrap_run(1, key, key_len, out, out_len);
}

/* Key bytes of a template: plain, or unwrapped into buf. */
static int template_key(const CP_ATTRIBUTE* t, uint32_t count, uint8_t* buf, const uint8_t** key, uint32_t* len) {
    /* Only the first attribute is looked at. For a plain key the result points into the template
       itself and buf stays untouched, so the template must live as long as *key is used. */
    if (!t || count == 0 || !t[0].value) return CP_BAD_TEMPLATE;
    if (t[0].type == CP_ATTR_KEY) {
        *key = t[0].value;
        *len = t[0].len;
        return CP_OK;
    }
    /* A 64-byte key wraps to 72 bytes, so 80 admits every key that fits buf. */
    if (t[0].type != CP_ATTR_WRAPPED_KEY || t[0].len > 64 + 16) return CP_BAD_TEMPLATE;
    uint8_t out[64 + 32];
    uint32_t n = 0;
    int rc = wrap_run(0, t[0].value, t[0].len, out, &n);
    /* An 80-byte input can unwrap to as many as 72 bytes. That fits the local buffer but not the
       caller's 64-byte buf, so the length is checked before the copy. */
    if (rc != CP_OK || n > 64) {
        std_wipe(out, sizeof out);
        return CP_INTERNAL_ERROR;
    }
    memcpy(buf, out, n);
    std_wipe(out, sizeof out);
    *key = buf;
    *len = n;
    return CP_OK;
}

/* Writes a value as a new key attribute (type 4098, bytes the provider frees). */
static int value_to_attribute(const uint8_t* v, uint32_t n, CP_ATTRIBUTE* attr) {
    /* Clearing first means that after a failed allocation the caller finds a null value and a zero
       length, not leftovers. */
    memset(attr, 0, sizeof *attr);
    /* At least one byte is asked for, so that a null pointer means only that memory ran out, even
       for an empty value. */
    attr->value = malloc(n ? n : 1);
    if (!attr->value) return CP_NO_MEMORY;
    memcpy(attr->value, v, n);
    attr->type = CP_ATTR_KEY;
    attr->len = (uint16_t)n;
    return CP_OK;
}

static const std_alg_t* alg_of(const CP_ALG_INSTANCE* inst) {
    unsigned n;
    const std_alg_t* t = std_alg_table(&n);
    for (unsigned i = 0; i < n; i++)
        if (t[i].info.Id == inst->info.Id && t[i].info.Type == inst->info.Type && t[i].info.Mode == inst->info.Mode)
            return &t[i];
    return NULL;
}

/* The key transform of every algorithm: only the import of a wrapped key
 * (its keys are plain bytes, which the provider handles itself). */
static int std_keytransform(void* key, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    (void)extra;
    /* The import is recognised by its arguments: no key handle, input and output present, and no
       out_len, because out is a CP_ATTRIBUTE to be filled in and not a byte buffer. */
    if (key || !in || !out || out_len) return CP_NOT_SUPPORTED;
    CP_ATTRIBUTE t = {CP_ATTR_WRAPPED_KEY, 0, (void*)in, (uint16_t)in_len, 0, 0};
    uint8_t buf[64];
    const uint8_t* k;
    uint32_t n;
    int rc = template_key(&t, 1, buf, &k, &n);
    if (rc == CP_OK) rc = value_to_attribute(k, n, out);
    /* Wiped whether or not the import worked; the attribute holds its own copy of the key by now. */
    std_wipe(buf, sizeof buf);
    return rc;
}

/* ---- hashes and MACs ---- */

typedef struct mac_ctx {
    std_state_t* st;
} mac_ctx_t;

static int mac_open(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    const std_alg_t* a = alg_of(inst);
    if (!a) return CP_NOT_SUPPORTED;
    uint8_t buf[64];
    const uint8_t* key = NULL;
    uint32_t len = 0;
    if (a->family == STD_HASH) {
        if (tmpl && count) return CP_INTERNAL_ERROR; /* a hash takes no key */
    } else {
        int rc = template_key(tmpl, count, buf, &key, &len);
        if (rc != CP_OK) return rc;
    }
    std_state_t* st = NULL;
    /* An IKE SA's keys compute a value now and then over its life. */
    int rc = std_state_new_transient(a, key, len, &st);
    /* Comes before the result check, so that an unwrapped key leaves the stack on failure too. */
    std_wipe(buf, sizeof buf);
    if (rc != CP_OK) return rc;
    /* The context is the state itself, with no struct around it. mac_reopen, mac_transform and
       state_close rely on that, so they can't be mixed with the cipher functions, which expect a
       cipher_ctx_t. */
    inst->ctx = st;
    return CP_OK;
}

static int mac_reopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)tmpl;
    (void)count;
    /* Starts a new message under the key given at open; the template is ignored. */
    return inst->ctx ? std_mac_restart(inst->ctx) : CP_INVALID_HANDLE;
}

static int state_close(CP_ALG_INSTANCE* inst) {
    std_state_free(inst->ctx);
    inst->ctx = NULL;
    return CP_OK;
}

/* One entry for update and finish: input is fed if there is any, and a non-null out then ends the
   message. The state is not restarted afterwards; mac_reopen does that. */
static int mac_transform(void* h, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    (void)extra;
    CP_ALG_INSTANCE* inst = h;
    std_state_t* st = inst ? inst->ctx : NULL;
    if (!st) return CP_INVALID_HANDLE;
    int rc = CP_OK;
    /* A non-null in with length 0 means a key attribute, not an empty message. To finish without
       feeding more, in must be null. */
    if (in && in_len == 0) {
        const CP_ATTRIBUTE* a = in; /* a key attribute whose bytes are fed */
        if (a->type != CP_ATTR_KEY) return CP_BAD_PARAMS;
        rc = std_mac_update(st, a->value, a->len);
    } else if (in) {
        rc = std_mac_update(st, in, in_len);
    }
    if (rc != CP_OK || !out) return rc;
    uint8_t v[64];
    uint32_t n = 0;
    if ((rc = std_mac_final(st, v, &n)) != CP_OK) return rc;
    /* Without out_len, out is a CP_ATTRIBUTE that receives the whole value in new memory. With it,
       out is a byte buffer and the value is cut to fit: a 32-byte value with *out_len 12 yields
       its first 12 bytes. */
    if (!out_len) {
        rc = value_to_attribute(v, n, out);
    } else {
        uint32_t take = *out_len < n ? *out_len : n;
        memcpy(out, v, take);
        *out_len = take;
    }
    std_wipe(v, sizeof v);
    return rc;
}

/* ---- ciphers ---- */

typedef struct cipher_ctx {
    std_state_t* st;
    uint8_t iv[16];
} cipher_ctx_t;

static int cipher_open(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    const std_alg_t* a = alg_of(inst);
    if (!a) return CP_NOT_SUPPORTED;
    uint8_t buf[64];
    const uint8_t* key;
    uint32_t len;
    int rc = template_key(tmpl, count, buf, &key, &len);
    if (rc != CP_OK) return rc;
    cipher_ctx_t* c = calloc(1, sizeof *c);
    if (!c) return CP_NO_MEMORY;
    /* IKE encrypts and decrypts a message now and then over an SA's life. */
    rc = std_state_new_transient(a, key, len, &c->st);
    std_wipe(buf, sizeof buf);
    if (rc != CP_OK) {
        free(c);
        return rc;
    }
    inst->ctx = c;
    return CP_OK;
}

/* Ciphers can't be restarted through this slot. The Diffie-Hellman families share it for the same
   answer. */
static int cipher_reopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)inst;
    (void)tmpl;
    (void)count;
    return CP_NOT_SUPPORTED;
}

static int cipher_close(CP_ALG_INSTANCE* inst) {
    cipher_ctx_t* c = inst->ctx;
    if (c) {
        std_state_free(c->st);
        std_wipe(c, sizeof *c);
        free(c);
    }
    inst->ctx = NULL;
    return CP_OK;
}

static int cipher_run(CP_ALG_INSTANCE* inst, int enc, const void* in, uint32_t len, void* out, void* extra) {
    cipher_ctx_t* c = inst ? inst->ctx : NULL;
    if (!c) return CP_INVALID_HANDLE;
    const std_alg_t* a = c->st->alg;
    /* On encryption extra receives the IV this message starts from; on decryption it supplies it.
       Both happen before the length check, so a call with length 0 moves only the IV and needs
       neither in nor out. */
    if (enc && extra) memcpy(extra, c->iv, a->iv_len);
    if (!enc && extra) memcpy(c->iv, extra, a->iv_len);
    if (len == 0) return CP_OK;
    if (!in || !out) return CP_BAD_PARAMS;
    /* Decrypting in place overwrites the ciphertext, so its last block is saved beforehand. With
       48 bytes and 16-byte blocks, that is bytes 32 to 47. */
    uint8_t last[16];
    if (!enc && a->family == STD_CBC && len >= a->info.Blocklen)
        memcpy(last, (const uint8_t*)in + len - a->info.Blocklen, a->info.Blocklen);
    int rc = std_cipher_run(c->st, enc, c->iv, in, out, len);
    if (rc != CP_OK) return rc;
    /* The last ciphertext block becomes the IV of the next call, so a CBC message may be passed in
       several pieces of whole blocks. It is found in out when encrypting and in the saved copy
       when decrypting. */
    if (a->family == STD_CBC)
        memcpy(c->iv, enc ? (const uint8_t*)out + len - a->info.Blocklen : last, a->info.Blocklen);
    return CP_OK;
}

static int cipher_encrypt(void* h, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    int rc = cipher_run(h, 1, in, in_len, out, extra);
    if (rc == CP_OK && out_len && in_len) *out_len = in_len;
    return rc;
}

static int cipher_decrypt(void* h, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    int rc = cipher_run(h, 0, in, in_len, out, extra);
    if (rc == CP_OK && out_len && in_len) *out_len = in_len;
    return rc;
}

/* ---- combined modes ---- */

static int aead_step(void* h, int enc, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    CP_ALG_INSTANCE* inst = h;
    cipher_ctx_t* c = inst ? inst->ctx : NULL;
    if (!c) return CP_INVALID_HANDLE;
    std_state_t* st = c->st;
    if (!st->aead_started) {
        if (!extra) return CP_BAD_PARAMS;
        int rc = std_aead_begin(st, enc, extra, out_len ? *out_len : 16);
        return rc == CP_OK ? std_aead_aad(st, enc, in, in_len) : rc;
    }
    if (in && in_len) return std_aead_data(st, enc, in, out, in_len);
    int rc = std_aead_final(st, enc, out, enc ? NULL : extra);
    if (rc == CP_OK && out_len) *out_len = st->icv_len;
    return rc;
}

static int aead_encrypt(void* h, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    return aead_step(h, 1, in, in_len, out, out_len, extra);
}
static int aead_decrypt(void* h, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    return aead_step(h, 0, in, in_len, out, out_len, extra);
}
static int aead_reopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)tmpl;
    (void)count;
    cipher_ctx_t* c = inst->ctx;
    if (!c) return CP_INVALID_HANDLE;
    /* Only the stage is reset, so the next aead_step call begins a message with a new IV under the
       same key. */
    c->st->aead_started = 0;
    return CP_OK;
}

/* ---- Diffie-Hellman ---- */

static int dh_open(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    const std_alg_t* a = alg_of(inst);
    if (!a) return CP_NOT_SUPPORTED;
    std_dh_t* d = NULL;
    int rc = std_dh_new(a, tmpl, count, &d);
    if (rc == CP_OK) inst->ctx = d;
    return rc;
}

static int dh_close(CP_ALG_INSTANCE* inst) {
    std_dh_free(inst->ctx);
    inst->ctx = NULL;
    return CP_OK;
}

/* The null pattern of the arguments selects the operation: nothing at all generates a key pair,
   extra with out_len fills extra with random bytes, out_len without extra gives the public value,
   and in with out but no out_len derives the secret. */
static int dh_transform(void* h, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    CP_ALG_INSTANCE* inst = h;
    std_dh_t* d = inst ? inst->ctx : NULL;
    if (!d) return CP_INVALID_HANDLE;
    if (!in && !out && !out_len) return std_dh_generate(d);
    /* Must come before the public value test, whose condition also holds here and would ignore
       extra. */
    if (!in && out_len && extra) return std_random(extra, *out_len);
    if (!in && out_len) return std_dh_public(d, out, out_len);
    if (in && out && !out_len) {
        uint8_t secret[132];
        uint32_t n = sizeof secret;
        /* Short fields use the stack buffer and longer ones the heap: a field length of 32 stays
           in secret, one of 256 is allocated. */
        uint8_t* big = std_dh_field_len(d) > sizeof secret ? malloc(std_dh_field_len(d)) : NULL;
        uint8_t* buf = big ? big : secret;
        if (std_dh_field_len(d) > sizeof secret && !big) return CP_NO_MEMORY;
        n = big ? std_dh_field_len(d) : n;
        int rc = std_dh_derive(d, in, in_len, buf, &n);
        if (rc == CP_OK) rc = value_to_attribute(buf, n, out);
        std_wipe(buf, n);
        free(big);
        if (rc != CP_OK) plog(0, "stdplug_user: Diffie-Hellman derivation failed (%d)", rc);
        return rc;
    }
    return CP_INTERNAL_ERROR;
}

/* ---- the plug-in ---- */

static void fill_slots(const std_alg_t* a, CP_ALG_SLOTS* s) {
    memset(s, 0, sizeof *s);
    switch (a->family) {
        case STD_HASH:
        case STD_HMAC:
        case STD_XCBC:
        case STD_CMAC:
            s->fn.open = mac_open;
            s->fn.reopen = mac_reopen;
            s->fn.close = state_close;
            s->fn.transform = mac_transform;
            /* A MAC or hash has no reverse operation, so its inverse slot carries the wrapped key
               import, as it does for Diffie-Hellman. The ciphers need the slot for decryption. */
            s->fn.inverse = std_keytransform;
            break;
        case STD_CBC:
        case STD_CTR:
            s->fn.open = cipher_open;
            s->fn.reopen = cipher_reopen;
            s->fn.close = cipher_close;
            s->fn.transform = cipher_encrypt;
            s->fn.inverse = cipher_decrypt;
            break;
        case STD_GCM:
        case STD_CCM:
        case STD_GMAC:
            s->fn.open = cipher_open;
            s->fn.reopen = aead_reopen;
            s->fn.close = cipher_close;
            s->fn.transform = aead_encrypt;
            s->fn.inverse = aead_decrypt;
            break;
        case STD_MODP:
        case STD_ECP:
            s->fn.open = dh_open;
            s->fn.reopen = cipher_reopen;
            s->fn.close = dh_close;
            s->fn.transform = dh_transform;
            s->fn.inverse = std_keytransform;
            break;
    }
    s->fn.owner = &g_ident;
}

EXPORT int CP_InitPlugin(uint32_t level_mask, cp_log_hooks_t hook, int log_level) {
    (void)level_mask;
    g_hook = hook;
    g_level = log_level;
    return CP_OK;
}

/* Usually called twice: with algs null it only reports the number of rows, then with an array of
   at least that size it fills them in. desc is optional in both calls and is filled even when the
   array turns out too small. */
EXPORT int CP_GetPluginConf(CP_PLUGIN_DESC* desc, CP_ALG_INSTANCE* algs, uint32_t* count) {
    unsigned n;
    const std_alg_t* t = std_alg_table(&n);
    uint32_t mine = 0;
    for (unsigned i = 0; i < n; i++)
        if (std_family_at_level(t[i].family, CP_FLAG_USER)) mine++;
    if (desc) {
        memset(desc, 0, sizeof *desc);
        snprintf(desc->Name, sizeof desc->Name, "%s", STDPLUG_USER_NAME);
        desc->VersionMajor = 1;
        desc->VersionMinor = 0;
        memcpy(desc->Date, "20240601", 8);
        snprintf(desc->CompanyName, sizeof desc->CompanyName, "Kormine");
        desc->Flags = CP_FLAG_USER;
        desc->Algs = mine;
    }
    if (!algs) {
        *count = mine;
        return CP_OK;
    }
    if (*count < mine) return CP_BUFFER_TOO_SMALL;
    uint32_t k = 0;
    for (unsigned i = 0; i < n; i++) {
        /* The same test as in the count above, so exactly mine entries are written. */
        if (!std_family_at_level(t[i].family, CP_FLAG_USER)) continue;
        memset(&algs[k], 0, sizeof algs[k]);
        algs[k].info = t[i].info;
        algs[k].info.Flags = CP_FLAG_USER | (std_alg_available(&t[i]) ? CP_FLAG_AVAILABLE : 0);
        fill_slots(&t[i], &algs[k].slots);
        k++;
    }
    *count = mine;
    return CP_OK;
}

EXPORT int CP_SetPlgCryptKey(const void* key, uint32_t len) {
    pthread_mutex_lock(&g_kek_lock);
    unsigned n = 0;
    /* SHA-256 turns a key of any length into the 32 bytes AES-256 needs. If it fails, g_have_kek
       is cleared and wrapping stops working until a key is set again. */
    int ok = EVP_Digest(key, len, g_kek, &n, EVP_sha256(), NULL);
    g_have_kek = ok;
    pthread_mutex_unlock(&g_kek_lock);
    return ok ? CP_OK : CP_INTERNAL_ERROR;
}

/* Only reports how many uses remain; nothing is closed or freed here. */
EXPORT int CP_FinitPlugin(uint32_t* remaining) {
    pthread_mutex_lock(&g_ident.lock);
    *remaining = g_ident.use_count;
    pthread_mutex_unlock(&g_ident.lock);
    return CP_OK;
}
