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

struct std_hmac {
    const hmac_md_t* md;
    /* inner (keyed with ipad), outer (keyed with opad), work: ctx_size bytes each */
    uint64_t states[];
};

static void* inner(std_hmac_t* h) { return h->states; }
static void* outer(std_hmac_t* h) { return (uint8_t*)h->states + h->md->ctx_size; }
static void* work(std_hmac_t* h) { return (uint8_t*)h->states + 2 * h->md->ctx_size; }
static size_t hmac_size(const hmac_md_t* md) { return sizeof(std_hmac_t) + 3 * (size_t)md->ctx_size; }

static int keyed(const hmac_md_t* md, void* c, const uint8_t* k0, uint8_t pad) {
    uint8_t block[HMAC_MAX_BLOCK];
    for (uint32_t i = 0; i < md->block; i++) block[i] = k0[i] ^ pad;
    int ok = md->init(c) && md->update(c, block, md->block);
    OPENSSL_cleanse(block, sizeof block);
    return ok;
}

int std_hmac_new(const char* digest, const uint8_t* key, uint32_t len, std_hmac_t** out) {
    *out = NULL;
    const hmac_md_t* md = NULL;
    for (size_t i = 0; i < sizeof k_mds / sizeof k_mds[0] && !md; i++)
        if (strcmp(k_mds[i].name, digest) == 0) md = &k_mds[i];
    if (!md) return CP_NOT_SUPPORTED;
    std_hmac_t* h = calloc(1, hmac_size(md));
    if (!h) return CP_NO_MEMORY;
    h->md = md;
    /* RFC 2104: a key longer than the block is hashed first; the key is then
     * padded with zeros to the block. */
    uint8_t k0[HMAC_MAX_BLOCK] = {0};
    int ok = 1;
    if (len > md->block) {
        ok = md->init(work(h)) && md->update(work(h), key, len) && md->final(k0, work(h));
    } else if (len) {
        memcpy(k0, key, len);
    }
    ok = ok && keyed(md, inner(h), k0, 0x36) && keyed(md, outer(h), k0, 0x5c);
    OPENSSL_cleanse(k0, sizeof k0);
    if (!ok) {
        std_hmac_free(h);
        return CP_INTERNAL_ERROR;
    }
    std_hmac_restart(h);
    *out = h;
    return CP_OK;
}

void std_hmac_free(std_hmac_t* h) {
    if (!h) return;
    OPENSSL_cleanse(h, hmac_size(h->md));
    free(h);
}

void std_hmac_restart(std_hmac_t* h) { memcpy(work(h), inner(h), h->md->ctx_size); }

int std_hmac_update(std_hmac_t* h, const uint8_t* in, size_t len) {
    return len == 0 || h->md->update(work(h), in, len) ? CP_OK : CP_INTERNAL_ERROR;
}

int std_hmac_final(std_hmac_t* h, uint8_t* out, uint32_t* len) {
    const hmac_md_t* md = h->md;
    uint8_t inner_value[HMAC_MAX_OUT];
    int ok = md->final(inner_value, work(h));
    memcpy(work(h), outer(h), md->ctx_size);
    ok = ok && md->update(work(h), inner_value, md->out) && md->final(out, work(h));
    OPENSSL_cleanse(inner_value, sizeof inner_value);
    std_hmac_restart(h);
    *len = md->out;
    return ok ? CP_OK : CP_INTERNAL_ERROR;
}
