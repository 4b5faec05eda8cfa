/* HMAC over the digests' own functions (see std_hmac.h). Their states are
 * plain structures that copy with memcpy, where the EVP layer allocates a
 * provider context for each; libcrypto 3 marks these functions deprecated,
 * and they stay its supported low-level interface until it drops them. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "std_hmac.h"

#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>

#include "pktcore/cp_types.h"

#define HMAC_MAX_BLOCK 128u
#define HMAC_MAX_OUT 64u

typedef struct hmac_md {
    const char* name; /* libcrypto's name, as the algorithm table gives it */
    uint32_t block, out, ctx_size;
    int (*init)(void* c);
    int (*update)(void* c, const void* in, size_t len);
    int (*final)(uint8_t* out, void* c);
} hmac_md_t;

/* The digest functions, each over its own state type. */
#define HMAC_MD_FNS(tag, ctx, init_fn, update_fn, final_fn)                                              \
    static int tag##_init(void* c) { return init_fn((ctx*)c); }                                          \
    static int tag##_update(void* c, const void* in, size_t len) { return update_fn((ctx*)c, in, len); } \
    static int tag##_final(uint8_t* out, void* c) { return final_fn(out, (ctx*)c); }

HMAC_MD_FNS(md5, MD5_CTX, MD5_Init, MD5_Update, MD5_Final)
HMAC_MD_FNS(sha1, SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final)
HMAC_MD_FNS(sha256, SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final)
HMAC_MD_FNS(sha384, SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final)
HMAC_MD_FNS(sha512, SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final)

#define HMAC_MD(name, tag, ctx, block, out) \
    { name, block, out, (uint32_t)sizeof(ctx), tag##_init, tag##_update, tag##_final }

static const hmac_md_t k_mds[] = {
    HMAC_MD("MD5", md5, MD5_CTX, 64, 16),
    HMAC_MD("SHA1", sha1, SHA_CTX, 64, 20),
    HMAC_MD("SHA2-256", sha256, SHA256_CTX, 64, 32),
    HMAC_MD("SHA2-384", sha384, SHA512_CTX, 128, 48),
    HMAC_MD("SHA2-512", sha512, SHA512_CTX, 128, 64),
};

/* Room for any of the digest states. */
typedef union hmac_any_ctx {
    MD5_CTX md5;
    SHA_CTX sha1;
    SHA256_CTX sha256;
    SHA512_CTX sha512;
} hmac_any_ctx_t;

struct std_hmac {
    const hmac_md_t* md;
    void* work;       /* the running inner state: the third slot, or a transient one's own */
    int transient;    /* keeps only the key: the keyed states are made for each value */
    uint32_t key_len; /* transient: the key's length (hashed when longer than the block) */
    /* Held: inner (keyed with ipad), outer (keyed with opad), the running
     * state, ctx_size bytes each. Transient: the key. */
    uint64_t states[];
};

static void* inner(std_hmac_t* h) { return h->states; }
static void* outer(std_hmac_t* h) { return (uint8_t*)h->states + h->md->ctx_size; }
static size_t hmac_size(const std_hmac_t* h) {
    return sizeof(std_hmac_t) + (h->transient ? h->key_len : 3u * (size_t)h->md->ctx_size);
}

/* A digest state keyed with the zero-padded key k0 xored with pad. */
static int keyed(const hmac_md_t* md, void* c, const uint8_t* k0, uint8_t pad) {
    uint8_t block[HMAC_MAX_BLOCK];
    for (uint32_t i = 0; i < md->block; i++) block[i] = k0[i] ^ pad;
    int ok = md->init(c) && md->update(c, block, md->block);
    OPENSSL_cleanse(block, sizeof block);
    return ok;
}

/* A transient HMAC's state keyed with pad, from the key it keeps. */
static int keyed_from_key(std_hmac_t* h, void* c, uint8_t pad) {
    uint8_t k0[HMAC_MAX_BLOCK] = {0};
    memcpy(k0, h->states, h->key_len);
    int ok = keyed(h->md, c, k0, pad);
    OPENSSL_cleanse(k0, sizeof k0);
    return ok;
}

/* The running state; a transient HMAC makes it when a value starts. */
static void* running(std_hmac_t* h) {
    if (h->work) return h->work;
    void* w = malloc(h->md->ctx_size);
    if (w && !keyed_from_key(h, w, 0x36)) {
        OPENSSL_cleanse(w, h->md->ctx_size);
        free(w);
        w = NULL;
    }
    return h->work = w;
}

int std_hmac_new(const char* digest, const uint8_t* key, uint32_t len, int transient, std_hmac_t** out) {
    *out = NULL;
    const hmac_md_t* md = NULL;
    for (size_t i = 0; i < sizeof k_mds / sizeof k_mds[0] && !md; i++)
        if (strcmp(k_mds[i].name, digest) == 0) md = &k_mds[i];
    if (!md) return CP_NOT_SUPPORTED;
    /* RFC 2104: a key longer than the block is hashed first; the key is then
     * padded with zeros to the block. */
    uint8_t k0[HMAC_MAX_BLOCK] = {0};
    uint32_t k_len = len;
    hmac_any_ctx_t t;
    int ok = 1;
    if (len > md->block) {
        ok = md->init(&t) && md->update(&t, key, len) && md->final(k0, &t);
        k_len = md->out;
        OPENSSL_cleanse(&t, sizeof t);
    } else if (len) {
        memcpy(k0, key, len);
    }
    std_hmac_t* h = calloc(1, sizeof(std_hmac_t) + (transient ? k_len : 3u * (size_t)md->ctx_size));
    if (!h) {
        OPENSSL_cleanse(k0, sizeof k0);
        return CP_NO_MEMORY;
    }
    h->md = md;
    h->transient = transient;
    h->key_len = transient ? k_len : 0;
    if (ok) {
        if (transient) {
            memcpy(h->states, k0, k_len);
        } else {
            h->work = (uint8_t*)h->states + 2 * md->ctx_size;
            ok = keyed(md, inner(h), k0, 0x36) && keyed(md, outer(h), k0, 0x5c);
            if (ok) memcpy(h->work, inner(h), md->ctx_size);
        }
    }
    OPENSSL_cleanse(k0, sizeof k0);
    if (!ok) {
        std_hmac_free(h);
        return CP_INTERNAL_ERROR;
    }
    *out = h;
    return CP_OK;
}

static void drop_running(std_hmac_t* h) {
    if (!h->transient || !h->work) return;
    OPENSSL_cleanse(h->work, h->md->ctx_size);
    free(h->work);
    h->work = NULL;
}

void std_hmac_free(std_hmac_t* h) {
    if (!h) return;
    drop_running(h);
    OPENSSL_cleanse(h, hmac_size(h));
    free(h);
}

void std_hmac_restart(std_hmac_t* h) {
    if (h->transient)
        drop_running(h);
    else
        memcpy(h->work, inner(h), h->md->ctx_size);
}

int std_hmac_update(std_hmac_t* h, const uint8_t* in, size_t len) {
    if (len == 0) return CP_OK;
    void* w = running(h);
    if (!w) return CP_NO_MEMORY;
    return h->md->update(w, in, len) ? CP_OK : CP_INTERNAL_ERROR;
}

int std_hmac_final(std_hmac_t* h, uint8_t* out, uint32_t* len) {
    const hmac_md_t* md = h->md;
    void* w = running(h);
    if (!w) return CP_NO_MEMORY;
    uint8_t inner_value[HMAC_MAX_OUT];
    hmac_any_ctx_t o;
    int ok = h->transient ? keyed_from_key(h, &o, 0x5c) : (memcpy(&o, outer(h), md->ctx_size), 1);
    ok = md->final(inner_value, w) && ok && md->update(&o, inner_value, md->out) && md->final(out, &o);
    OPENSSL_cleanse(inner_value, sizeof inner_value);
    OPENSSL_cleanse(&o, sizeof o);
    std_hmac_restart(h);
    *len = md->out;
    return ok ? CP_OK : CP_INTERNAL_ERROR;
}
