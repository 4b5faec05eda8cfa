/* The standard algorithms over libcrypto (see std_core.h). */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "std_core.h"
#include "std_ecp.h"
#include "std_modp.h"

/* The most associated data one CCM packet can carry, in bytes. std_aead_aad collects it in a
   buffer of this size, because CCM wants the data length before the associated data. */
#define CCM_MAX_AAD 64u

/* OPENSSL_cleanse is used rather than memset because a compiler may drop a memset on memory that
   is freed or goes out of scope right after. A null pointer is accepted. */
void std_wipe(void* p, size_t n) {
    if (p) OPENSSL_cleanse(p, n);
}

/* Each thread draws its random bytes from libcrypto a block at a time: an
 * IV or an instance's counter is a few bytes, and a call of the generator
 * for them cost more than the bytes (its setup and its update after every
 * call). A byte handed out is wiped from the block; a forked child starts
 * with none, so that it never hands out what its parent does. */
#define STD_RANDOM_BLOCK 256u
/* Thread-local, so std_random takes no lock and no two threads share a block. */
static __thread struct {
    uint8_t bytes[STD_RANDOM_BLOCK];
    uint32_t left; /* the bytes not handed out yet: bytes[0 .. left) */
} t_random;
static pthread_once_t g_random_fork_once = PTHREAD_ONCE_INIT;

/* In the child only the forking thread lives on: its block is the one to forget. */
static void random_forget(void) {
    OPENSSL_cleanse(t_random.bytes, sizeof t_random.bytes);
    t_random.left = 0;
}
static void random_watch_forks(void) { pthread_atfork(NULL, NULL, random_forget); }

/* Requests of 256 bytes or more go straight to the generator; shorter ones are cut from the end of
   the thread's block. With 10 bytes left and 16 wanted, bytes[0 .. 10) go out first, then the
   block is refilled and bytes[250 .. 256) follow, leaving 250. When a refill fails, out may
   already be partly written, so the result must be checked. */
int std_random(uint8_t* out, uint32_t len) {
    if (len >= STD_RANDOM_BLOCK) return RAND_bytes(out, (int)len) == 1 ? CP_OK : CP_INTERNAL_ERROR;
    /* The fork handler is registered before this thread's first block is filled, so a later fork
       finds it in place. */
    pthread_once(&g_random_fork_once, random_watch_forks);
    while (len > 0) {
        if (t_random.left == 0) {
            if (RAND_bytes(t_random.bytes, (int)STD_RANDOM_BLOCK) != 1) return CP_INTERNAL_ERROR;
            t_random.left = STD_RANDOM_BLOCK;
        }
        uint32_t n = len < t_random.left ? len : t_random.left;
        /* Lowering left first makes it the offset of the piece handed out, so the copy and the
           wipe below address the same n bytes. */
        t_random.left -= n;
        memcpy(out, t_random.bytes + t_random.left, n);
        OPENSSL_cleanse(t_random.bytes + t_random.left, n);
        out += n;
        len -= n;
    }
    return CP_OK;
}

/* Ciphers kept by algorithm and key length: a fetch at every state made
 * (each SA's instances, each transient PRF state) cost more than the
 * state's own setup. A state takes a reference of its own, as from a
 * fetch. The kept ones are freed when this library is unloaded or the
 * process exits, by a handler registered after libcrypto's own (the first
 * fetch set that up), so that it runs before libcrypto's clean-up. DES is
 * never kept (see fetch_cipher). */
#define KEPT_CIPHERS 32
/* Written under g_kept_lock but read without it. An entry does not change between its publication
   and kept_release, so a reader that sees the cipher pointer may trust alg and key_len beside it. */
static struct {
    const std_alg_t* alg;
    uint32_t key_len;
    EVP_CIPHER* cipher; /* published last: alg and key_len are set when it is */
} g_kept[KEPT_CIPHERS];
static pthread_mutex_t g_kept_lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned g_kept_count; /* under g_kept_lock; readers see the published ciphers */

/* Gives up the table's own references. A cipher still held by a state survives this, because the
   state has its own reference and frees it in std_state_free. */
static void kept_release(void) {
    pthread_mutex_lock(&g_kept_lock);
    for (unsigned i = 0; i < g_kept_count; i++) {
        EVP_CIPHER* c = __atomic_exchange_n(&g_kept[i].cipher, NULL, __ATOMIC_ACQ_REL);
        EVP_CIPHER_free(c);
    }
    g_kept_count = 0;
    pthread_mutex_unlock(&g_kept_lock);
}

/* Looks a cipher up without the lock and returns it with a new reference that the caller must
   free. NULL means not kept, or no reference could be taken; fetch_cipher then fetches as usual. */
static EVP_CIPHER* kept_cipher(const std_alg_t* a, uint32_t key_len) {
    for (unsigned i = 0; i < KEPT_CIPHERS; i++) {
        EVP_CIPHER* c = __atomic_load_n(&g_kept[i].cipher, __ATOMIC_ACQUIRE);
        if (!c) return NULL; /* the slots fill in order */
        if (g_kept[i].alg == a && g_kept[i].key_len == key_len) return EVP_CIPHER_up_ref(c) ? c : NULL;
    }
    return NULL;
}

/* Adds a reference for the table and leaves the caller's own untouched. Not keeping the cipher is
   no error: with the table full, later states of that kind simply fetch again. */
static void keep_cipher(const std_alg_t* a, uint32_t key_len, EVP_CIPHER* c) {
    pthread_mutex_lock(&g_kept_lock);
    int known = 0;
    /* Looked up again under the lock, because two threads can both miss in kept_cipher and both
       arrive here with the same algorithm and key length. */
    for (unsigned i = 0; i < g_kept_count && !known; i++) known = g_kept[i].alg == a && g_kept[i].key_len == key_len;
    /* atexit in a shared object runs at its unload too. */
    static int registered;
    /* Stays 0 when atexit fails, so the next call tries again. Until it succeeds nothing is kept,
       since nothing would free it. */
    if (!registered) registered = atexit(kept_release) == 0;
    if (!known && registered && g_kept_count < KEPT_CIPHERS && EVP_CIPHER_up_ref(c)) {
        g_kept[g_kept_count].alg = a;
        g_kept[g_kept_count].key_len = key_len;
        /* The release store pairs with the acquire load in kept_cipher: whoever sees the pointer
           also sees the alg and key_len written above it. */
        __atomic_store_n(&g_kept[g_kept_count].cipher, c, __ATOMIC_RELEASE);
        g_kept_count++;
    }
    pthread_mutex_unlock(&g_kept_lock);
}

/* Single DES lives in libcrypto's legacy provider. It is loaded for the fetch
 * only: the fetched cipher keeps the provider alive as long as it is used,
 * and nothing stays loaded once the last DES state is gone. */
static EVP_CIPHER* fetch_cipher(const std_alg_t* a, uint32_t key_len) {
    EVP_CIPHER* c = kept_cipher(a, key_len);
    if (c) return c;
    char name[32];
    /* The table's name is a format that may take the key length in bits, so a key_len of 32 puts
       256 into it. */
    snprintf(name, sizeof name, a->evp, (unsigned)(key_len * 8));
    c = EVP_CIPHER_fetch(NULL, name, NULL);
    /* The caller keeps the fetched reference; keep_cipher takes a second one for the table. */
    if (c && a->info.Id != CP_ALG_DES) keep_cipher(a, key_len, c);
    if (!c && a->info.Id == CP_ALG_DES) {
        /* Loading a provider explicitly stops libcrypto from bringing in the default one by
           itself, so it is loaded alongside legacy for the time of the fetch. */
        OSSL_PROVIDER* def = OSSL_PROVIDER_load(NULL, "default");
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(NULL, "legacy");
        c = EVP_CIPHER_fetch(NULL, name, NULL);
        if (legacy) OSSL_PROVIDER_unload(legacy);
        if (def) OSSL_PROVIDER_unload(def);
    }
    return c;
}

int std_alg_available(const std_alg_t* a) {
    /* Only DES in CBC mode is probed, by making a real state with a throwaway key, because it
       depends on the legacy provider being there. Other algorithms are reported as present without
       a try. */
    if (a->family != STD_CBC || a->info.Id != CP_ALG_DES) return 1;
    static const uint8_t k[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std_state_t* st = NULL;
    int ok = std_state_new(a, k, 8, &st) == CP_OK;
    /* Also right after a failure: st is then still NULL, which std_state_free accepts. */
    std_state_free(st);
    return ok;
}

static uint32_t salt_len(const std_alg_t* a) { return a->info.Noncelen; }

/* Checks the whole key as the caller passes it, salt included. An AES mode with a 4-byte salt
   accepts 20, 28 or 36 bytes, that is 16, 24 or 32 without the salt. HMAC takes any length, even
   zero; XCBC and CMAC take any but zero, since prf_key brings the key to 16 bytes. */
static int key_len_ok(const std_alg_t* a, uint32_t len) {
    if (a->family == STD_HMAC) return 1;
    if (a->family == STD_XCBC || a->family == STD_CMAC) return len > 0;
    /* With a key shorter than the salt this unsigned subtraction wraps round; the next line
       returns before k is used. */
    uint32_t k = len - salt_len(a);
    if (len < salt_len(a)) return 0;
    if (a->info.Id == CP_ALG_AES || a->info.Id == CP_ALG_CAMELLIA) return k == 16 || k == 24 || k == 32;
    return k == a->info.Keylen;
}

/* AES-128 in ECB under key: one block. */
static int aes_block(EVP_CIPHER_CTX* ecb, const uint8_t* in, uint8_t* out) {
    /* in and out may be the same buffer, as in xcbc_update, which encrypts the chaining state in
       place. */
    int n = 0;
    return EVP_EncryptUpdate(ecb, out, &n, in, 16) == 1 && n == 16;
}

/* Derives the three XCBC subkeys by encrypting blocks filled with 1, 2 and 3 under the caller's
   key. The first keys s->ecb for the chaining; the other two are kept in the state for the last
   block. s->ecb must already exist, which state_new sees to. */
static int xcbc_setup(std_state_t* s, const uint8_t* k) {
    uint8_t k1[16], c[16];
    EVP_CIPHER* aes = EVP_CIPHER_fetch(NULL, "AES-128-ECB", NULL);
    EVP_CIPHER_CTX* t = EVP_CIPHER_CTX_new();
    int ok = aes && t && EVP_EncryptInit_ex2(t, aes, k, NULL, NULL) && EVP_CIPHER_CTX_set_padding(t, 0);
    for (int i = 1; ok && i <= 3; i++) {
        memset(c, i, 16);
        ok = aes_block(t, c, i == 1 ? k1 : i == 2 ? s->xcbc_k2 : s->xcbc_k3);
    }
    if (ok) ok = EVP_EncryptInit_ex2(s->ecb, aes, k1, NULL, NULL) && EVP_CIPHER_CTX_set_padding(s->ecb, 0);
    std_wipe(k1, sizeof k1);
    EVP_CIPHER_CTX_free(t);
    EVP_CIPHER_free(aes);
    return ok;
}

/* Leaves the latest 1 to 16 bytes in mac_buf, because the last block is treated differently and
   only xcbc_final knows which one it is. Of 32 bytes given at once, the first 16 are encrypted on
   the second turn and the other 16 stay buffered. */
static int xcbc_update(std_state_t* s, const uint8_t* in, uint32_t len) {
    while (len > 0) {
        if (s->mac_fill == 16) { /* a full block is only processed once more data follows */
            for (int i = 0; i < 16; i++) s->mac_state[i] ^= s->mac_buf[i];
            if (!aes_block(s->ecb, s->mac_state, s->mac_state)) return 0;
            s->mac_fill = 0;
        }
        uint32_t n = 16 - s->mac_fill < len ? 16 - s->mac_fill : len;
        memcpy(s->mac_buf + s->mac_fill, in, n);
        s->mac_fill += n;
        in += n;
        len -= n;
    }
    return 1;
}

/* A full last block is mixed with the second subkey, a shorter one is padded and mixed with the
   third. With 5 bytes buffered, last[5] becomes 0x80 and ten zeros follow; an empty message gives
   0x80 and fifteen zeros. The chaining state is used up, so std_mac_restart must come before the
   next message. */
static int xcbc_final(std_state_t* s, uint8_t* out) {
    uint8_t last[16];
    const uint8_t* k = s->xcbc_k2;
    memcpy(last, s->mac_buf, s->mac_fill);
    if (s->mac_fill < 16) {
        last[s->mac_fill] = 0x80;
        memset(last + s->mac_fill + 1, 0, 15 - s->mac_fill);
        k = s->xcbc_k3;
    }
    for (int i = 0; i < 16; i++) s->mac_state[i] ^= last[i] ^ k[i];
    return aes_block(s->ecb, s->mac_state, out);
}

/* A 16-byte key for the PRF forms of XCBC and CMAC (RFC 4434, RFC 4615). */
static int prf_key(std_state_t* s, const uint8_t* key, uint32_t len, uint8_t out[16]);

/* Returns 1 or 0, not a CP_ code. HMAC passes the key on as it is, while XCBC and CMAC first bring
   it to 16 bytes through prf_key. */
static int mac_key(std_state_t* s, const uint8_t* key, uint32_t len) {
    const std_alg_t* a = s->alg;
    if (a->family == STD_HMAC) {
        int rc = std_hmac_new(a->evp, key, len, s->transient, &s->hmac);
        /* Only CP_NOT_SUPPORTED leads on to libcrypto's HMAC below; any other failure is final.
           Afterwards either s->hmac or s->mac is set, and the MAC functions choose their path by
           s->hmac. */
        if (rc != CP_NOT_SUPPORTED) return rc == CP_OK;
        EVP_MAC* m = EVP_MAC_fetch(NULL, "HMAC", NULL);
        s->mac = m ? EVP_MAC_CTX_new(m) : NULL;
        /* The context holds its own reference to the algorithm, so this one can go at once. */
        EVP_MAC_free(m);
        OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, (char*)a->evp, 0),
                          OSSL_PARAM_construct_end()};
        /* EVP_MAC_init takes a null key to mean that no new key is given, so an empty key needs a
           non-null pointer with length 0. */
        static const uint8_t empty[1] = {0};
        return s->mac && EVP_MAC_init(s->mac, len ? key : empty, len, p);
    }
    uint8_t k[16];
    if (!prf_key(s, key, len, k)) return 0;
    int ok;
    if (a->family == STD_XCBC) {
        ok = xcbc_setup(s, k);
    } else {
        EVP_MAC* m = EVP_MAC_fetch(NULL, "CMAC", NULL);
        s->mac = m ? EVP_MAC_CTX_new(m) : NULL;
        EVP_MAC_free(m);
        OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, "AES-128-CBC", 0),
                          OSSL_PARAM_construct_end()};
        ok = s->mac && EVP_MAC_init(s->mac, k, 16, p);
    }
    std_wipe(k, sizeof k);
    return ok;
}

/* A 16-byte key is used unchanged, and a shorter XCBC key is filled up with zeros: 10 key bytes,
   then 6 zeros. Anything else is replaced by its own 16-byte MAC, which calls back into
   std_state_new. That recursion ends after one level, because the inner key is exactly 16 bytes
   long and takes the first branch. */
static int prf_key(std_state_t* s, const uint8_t* key, uint32_t len, uint8_t out[16]) {
    if (len == 16) {
        memcpy(out, key, 16);
        return 1;
    }
    if (len < 16 && s->alg->family == STD_XCBC) {
        memset(out, 0, 16);
        memcpy(out, key, len);
        return 1;
    }
    /* Longer keys (and, for CMAC, shorter ones) go through the MAC under a zero key. */
    static const uint8_t zero[16] = {0};
    std_state_t* t = NULL;
    uint32_t n = 16;
    int ok = std_state_new(s->alg, zero, 16, &t) == CP_OK && std_mac_update(t, key, len) == CP_OK &&
             std_mac_final(t, out, &n) == CP_OK;
    std_state_free(t);
    return ok;
}

/* state_size cuts the short states off at salt. The assertion keeps the XCBC bytes from starting
   at another offset, where that cut would be wrong for them. */
_Static_assert(offsetof(std_state_t, salt) == offsetof(std_state_t, xcbc_k2), "the family bytes begin at salt");

/* The bytes a state of the family has: hashes, HMACs and CMAC keep all in
 * their contexts and end where the family bytes would begin, which they
 * never touch. */
static size_t state_size(const std_alg_t* a) {
    const int own_bytes = a->family != STD_HASH && a->family != STD_HMAC && a->family != STD_CMAC;
    /* Allocation and wiping both use this size. A new field used by hashes, HMACs or CMAC must
       therefore stand before salt, or it lies outside their allocation. */
    return own_bytes ? sizeof(std_state_t) : offsetof(std_state_t, salt);
}

/* Builds a state for every family but the Diffie-Hellman ones. *out is cleared first and set only
   on success. The key is copied or consumed here, so the caller may wipe its own copy afterwards. */
static int state_new(const std_alg_t* a, const uint8_t* key, uint32_t key_len, int transient, std_state_t** out) {
    *out = NULL;
    if (a->family == STD_MODP || a->family == STD_ECP) return CP_BAD_PARAMS;
    if (a->family != STD_HASH && !key_len_ok(a, key_len)) return CP_BAD_PARAMS;
    /* Zeroed memory makes each pointer start as NULL, so std_state_free can clean up a state at
       whatever point the setup failed. */
    std_state_t* s = calloc(1, state_size(a));
    if (!s) return CP_NO_MEMORY;
    s->alg = a;
    s->transient = transient;
    int ok = 1;

    switch (a->family) {
        case STD_HASH: {
            EVP_MD* md = EVP_MD_fetch(NULL, a->evp, NULL);
            s->md = EVP_MD_CTX_new();
            ok = md && s->md && EVP_DigestInit_ex2(s->md, md, NULL);
            EVP_MD_free(md);
            break;
        }
        case STD_HMAC:
        case STD_CMAC:
        case STD_XCBC:
            /* The context has to exist before mac_key runs, because xcbc_setup puts the first
               subkey into it. */
            if (a->family == STD_XCBC) ok = (s->ecb = EVP_CIPHER_CTX_new()) != NULL;
            ok = ok && mac_key(s, key, key_len);
            break;
        case STD_CBC:
        case STD_CTR:
        case STD_GCM:
        case STD_CCM:
        case STD_GMAC: {
            /* The salt is the tail of the key material: of 36 bytes with a 4-byte salt, the first
               32 are the cipher key and the last 4 the salt. */
            uint32_t salt = salt_len(a), k = key_len - salt;
            memcpy(s->salt, key + k, salt);
            memcpy(s->key, key, k);
            s->key_len = k;
            /* The fetch tells an algorithm this libcrypto lacks at once; the
             * contexts follow on first use. */
            s->cipher = fetch_cipher(a, k);
            ok = s->cipher != NULL;
            break;
        }
        default: ok = 0;
    }
    if (!ok) {
        std_state_free(s);
        /* DES in CBC mode reports any failure here as not supported, since the usual cause is a
           libcrypto without its legacy provider. */
        return a->family == STD_CBC && a->info.Id == CP_ALG_DES ? CP_NOT_SUPPORTED : CP_INTERNAL_ERROR;
    }
    *out = s;
    return CP_OK;
}

int std_state_new(const std_alg_t* a, const uint8_t* key, uint32_t key_len, std_state_t** out) {
    return state_new(a, key, key_len, 0, out);
}

/* A transient state drops its cipher contexts after each run and makes them again when next used,
   which costs time but holds less memory between runs. */
int std_state_new_transient(const std_alg_t* a, const uint8_t* key, uint32_t key_len, std_state_t** out) {
    return state_new(a, key, key_len, 1, out);
}

/* Accepts NULL and half-built states. What the state points to is freed before the wipe, which
   erases the pointers. */
void std_state_free(std_state_t* s) {
    if (!s) return;
    EVP_MD_CTX_free(s->md);
    std_hmac_free(s->hmac);
    EVP_MAC_CTX_free(s->mac);
    EVP_CIPHER_CTX_free(s->enc);
    EVP_CIPHER_CTX_free(s->dec);
    EVP_CIPHER_CTX_free(s->ecb);
    EVP_CIPHER_free(s->cipher);
    /* The family is tested before the field is read: states of the short kinds end before the
       family bytes, and only CCM allocates this buffer. */
    if (s->alg->family == STD_CCM) free(s->ccm_aad);
    std_wipe(s, state_size(s->alg));
    free(s);
}

uint32_t std_mac_size(const std_state_t* s) { return s->alg->info.Outlen; }

/* Begins a new message under the same key. The null arguments to libcrypto mean that digest, key
   and parameters stay as they were. For XCBC only the chaining value and the buffer count are
   reset; the subkeys remain. */
int std_mac_restart(std_state_t* s) {
    switch (s->alg->family) {
        case STD_HASH: return EVP_DigestInit_ex2(s->md, NULL, NULL) ? CP_OK : CP_INTERNAL_ERROR;
        case STD_HMAC:
            if (s->hmac) {
                std_hmac_restart(s->hmac);
                return CP_OK;
            }
            /* fall through */
        case STD_CMAC: return EVP_MAC_init(s->mac, NULL, 0, NULL) ? CP_OK : CP_INTERNAL_ERROR;
        case STD_XCBC:
            memset(s->mac_state, 0, 16);
            s->mac_fill = 0;
            return CP_OK;
        default: return CP_NOT_SUPPORTED;
    }
}

int std_mac_update(std_state_t* s, const uint8_t* in, uint32_t len) {
    /* Empty input returns before in is looked at, so a null pointer with length 0 is fine. */
    if (len == 0) return CP_OK;
    int ok;
    switch (s->alg->family) {
        case STD_HASH: ok = EVP_DigestUpdate(s->md, in, len); break;
        case STD_HMAC:
            if (s->hmac) return std_hmac_update(s->hmac, in, len);
            /* fall through */
        case STD_CMAC: ok = EVP_MAC_update(s->mac, in, len); break;
        case STD_XCBC: ok = xcbc_update(s, in, len); break;
        default: return CP_NOT_SUPPORTED;
    }
    return ok ? CP_OK : CP_INTERNAL_ERROR;
}

/* In the libcrypto and XCBC branches *len is only an output, not a limit: out must have room for
   the whole value, and callers that want a shorter one cut it themselves. A further message needs
   std_mac_restart first. */
int std_mac_final(std_state_t* s, uint8_t* out, uint32_t* len) {
    int ok;
    unsigned n = 0;
    size_t sz = 0;
    switch (s->alg->family) {
        case STD_HASH:
            ok = EVP_DigestFinal_ex(s->md, out, &n);
            *len = n;
            break;
        case STD_HMAC:
            if (s->hmac) return std_hmac_final(s->hmac, out, len);
            /* fall through */
        case STD_CMAC:
            ok = EVP_MAC_final(s->mac, out, &sz, 64);
            *len = (uint32_t)sz;
            break;
        case STD_XCBC:
            ok = xcbc_final(s, out);
            *len = 16;
            break;
        default: return CP_NOT_SUPPORTED;
    }
    return ok ? CP_OK : CP_INTERNAL_ERROR;
}

/* The context of one direction, keyed when first asked for; none when it
 * cannot be made. */
static EVP_CIPHER_CTX* cipher_ctx(std_state_t* s, int encrypt) {
    EVP_CIPHER_CTX** slot = encrypt ? &s->enc : &s->dec;
    /* Returns the existing context, or NULL for a state that has no cipher, such as a MAC. */
    if (*slot || !s->cipher) return *slot;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    /* Sets key and direction only. Each run or packet supplies its IV later, so the key schedule
       is not repeated for CBC, CTR, GCM and GMAC. */
    int ok = c && EVP_CipherInit_ex2(c, s->cipher, s->key, NULL, encrypt, NULL);
    /* cipher_run never calls the final step. With padding on, CBC decryption would hold back its
       last block waiting for it. */
    if (ok && (s->alg->family == STD_CBC || s->alg->family == STD_CTR)) ok = EVP_CIPHER_CTX_set_padding(c, 0);
    if (!ok) {
        EVP_CIPHER_CTX_free(c);
        return NULL;
    }
    return *slot = c;
}

/* The end of a run: a transient state lets its contexts go. */
static int run_done(std_state_t* s, int rc) {
    /* The slots must become NULL, since cipher_ctx takes a non-null slot for a usable context. rc
       passes through unchanged, so callers can wrap their last call in this one. */
    if (s->transient) {
        EVP_CIPHER_CTX_free(s->enc);
        EVP_CIPHER_CTX_free(s->dec);
        s->enc = s->dec = NULL;
    }
    return rc;
}

/* Processes one message in a single call. CBC refuses lengths that are not whole blocks; CTR takes
   any. With length 0 the IV is still set and the call succeeds. */
static int cipher_run(std_state_t* s, int encrypt, const uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len) {
    const std_alg_t* a = s->alg;
    uint8_t block[16];
    if (a->family == STD_CBC) {
        if (len % a->info.Blocklen) return CP_BAD_PARAMS;
        memcpy(block, iv, a->iv_len);
    } else if (a->family == STD_CTR) {
        /* The CTR start block is 4 bytes of salt, 8 bytes of IV and a 4-byte big-endian block
           counter. */
        memcpy(block, s->salt, 4);
        memcpy(block + 4, iv, 8);
        block[12] = block[13] = block[14] = 0;
        block[15] = 1; /* RFC 3686: the counter starts at one */
    } else {
        return CP_NOT_SUPPORTED;
    }
    /* CTR decrypts by the same operation as it encrypts, so both directions share the encrypting
       context. */
    EVP_CIPHER_CTX* c = cipher_ctx(s, encrypt || a->family == STD_CTR);
    int n = 0;
    if (!c) return CP_NO_MEMORY;
    /* Null cipher and key with direction -1 change nothing but the IV. */
    if (!EVP_CipherInit_ex2(c, NULL, NULL, block, -1, NULL)) return CP_INTERNAL_ERROR;
    if (len && !EVP_CipherUpdate(c, out, &n, in, (int)len)) return CP_INTERNAL_ERROR;
    return CP_OK;
}

int std_cipher_run(std_state_t* s, int encrypt, const uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len) {
    return run_done(s, cipher_run(s, encrypt, iv, in, out, len));
}

/* Starts a packet and forgets what was left of the previous one. The calls must follow as
   std_aead_aad, std_aead_data and std_aead_final, with the same encrypt value throughout, because
   that value picks the context holding the packet's progress. */
int std_aead_begin(std_state_t* s, int encrypt, const uint8_t* iv, uint32_t icv_len) {
    const std_alg_t* a = s->alg;
    /* An unlisted length does not fail but becomes the full one: 10 turns into 16. */
    if (icv_len != 8 && icv_len != 12 && icv_len != 16) icv_len = 16;
    s->icv_len = icv_len;
    /* Kept beyond this call because ccm_setup builds its nonce from it later and GMAC
       authenticates it. */
    memcpy(s->iv, iv, 8);
    s->ccm_aad_len = 0;
    s->ccm_data = NULL;
    s->ccm_data_len = 0;
    s->aead_started = 1;
    EVP_CIPHER_CTX* c = cipher_ctx(s, encrypt);
    if (!c) {
        s->aead_started = 0;
        return CP_NO_MEMORY;
    }
    if (a->family == STD_CCM) return CP_OK; /* set up when the data length is known */
    /* GCM and GMAC use a 12-byte nonce: 4 bytes of salt, then the 8-byte IV. */
    uint8_t nonce[12];
    memcpy(nonce, s->salt, 4);
    memcpy(nonce + 4, iv, 8);
    if (!EVP_CipherInit_ex2(c, NULL, NULL, nonce, -1, NULL)) return CP_INTERNAL_ERROR;
    return CP_OK;
}

/* CCM only collects the bytes here; the other modes feed them to the cipher at once. For GMAC each
   call also adds the IV after the data, so its associated data must come in exactly one call, made
   even when that data is empty. */
int std_aead_aad(std_state_t* s, int encrypt, const uint8_t* aad, uint32_t len) {
    if (!s->aead_started) return CP_BAD_PARAMS;
    if (s->alg->family == STD_CCM) {
        /* Allocated at a state's first CCM packet and reused by later ones; std_state_free
           releases it. */
        if (!s->ccm_aad && !(s->ccm_aad = malloc(CCM_MAX_AAD))) return CP_NO_MEMORY;
        if (s->ccm_aad_len + len > CCM_MAX_AAD) return CP_BAD_PARAMS;
        memcpy(s->ccm_aad + s->ccm_aad_len, aad, len);
        s->ccm_aad_len += len;
        return CP_OK;
    }
    EVP_CIPHER_CTX* c = cipher_ctx(s, encrypt);
    int n = 0;
    if (!c) return CP_NO_MEMORY;
    if (len && !EVP_CipherUpdate(c, NULL, &n, aad, (int)len)) return CP_INTERNAL_ERROR;
    /* RFC 4543: the IV belongs to what GMAC authenticates. */
    if (s->alg->family == STD_GMAC && !EVP_CipherUpdate(c, NULL, &n, s->iv, 8)) return CP_INTERNAL_ERROR;
    return CP_OK;
}

/* The order is fixed by CCM: nonce and ICV lengths first, then key and nonce, then the total data
   length, and only then the associated data. When encrypting, tag is NULL and only its length is
   set; when decrypting, it is the expected ICV. */
static int ccm_setup(std_state_t* s, EVP_CIPHER_CTX* c, uint32_t data_len, const uint8_t* tag) {
    uint8_t nonce[11];
    /* The CCM nonce is 11 bytes, 3 of salt and 8 of IV, unlike the 12 of GCM. */
    memcpy(nonce, s->salt, 3);
    memcpy(nonce + 3, s->iv, 8);
    int n = 0;
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 11, NULL) &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, (int)s->icv_len, (void*)tag) &&
           EVP_CipherInit_ex2(c, NULL, s->key, nonce, -1, NULL) && EVP_CipherUpdate(c, NULL, &n, NULL, (int)data_len) &&
           (s->ccm_aad_len == 0 || EVP_CipherUpdate(c, NULL, &n, s->ccm_aad, (int)s->ccm_aad_len));
}

/* For CCM all data must come in one call, because its length is announced to the cipher
   beforehand. When GCM decrypts, plaintext reaches out before it is verified, so the caller must
   not use it until std_aead_final returns CP_OK. */
int std_aead_data(std_state_t* s, int encrypt, const uint8_t* in, uint8_t* out, uint32_t len) {
    if (!s->aead_started) return CP_BAD_PARAMS;
    const std_alg_t* a = s->alg;
    EVP_CIPHER_CTX* c = cipher_ctx(s, encrypt);
    int n = 0;
    if (!c) return CP_NO_MEMORY;
    if (a->family == STD_GMAC) {
        /* GMAC does not encrypt: the data is passed on as it is and only authenticated. */
        if (out != in && len) memmove(out, in, len);
        return len && !EVP_CipherUpdate(c, NULL, &n, in, (int)len) ? CP_INTERNAL_ERROR : CP_OK;
    }
    if (a->family == STD_CCM) {
        if (!encrypt) {
            /* Verified and decrypted in one step once the ICV is known. */
            if (out != in && len) memmove(out, in, len);
            /* The ciphertext now lies in out and is decrypted there by aead_final, so that buffer
               must stay valid and unchanged until then. */
            s->ccm_data = out;
            s->ccm_data_len = len;
            return CP_OK;
        }
        if (!ccm_setup(s, c, len, NULL)) return CP_INTERNAL_ERROR;
        s->ccm_data = out; /* the data is in: the finish only adds the ICV */
    }
    if (len && !EVP_CipherUpdate(c, out, &n, in, (int)len)) return CP_INTERNAL_ERROR;
    return CP_OK;
}

static int aead_final(std_state_t* s, int encrypt, uint8_t* icv, const uint8_t* expected) {
    /* Cleared before anything can fail, so that a packet is finished once whatever the result, and
       the next needs std_aead_begin. */
    s->aead_started = 0;
    const std_alg_t* a = s->alg;
    EVP_CIPHER_CTX* c = cipher_ctx(s, encrypt);
    int n = 0;
    uint8_t tail[16];
    if (!c) return CP_NO_MEMORY;
    if (encrypt) {
        /* No data call was made, so the CCM setup has not run yet. It is done here for length 0,
           which gives an ICV over the associated data alone. */
        if (a->family == STD_CCM && !s->ccm_data && !ccm_setup(s, c, 0, NULL)) return CP_INTERNAL_ERROR;
        /* The ICV can be read only after the final step has completed it. */
        if (!EVP_CipherFinal_ex(c, tail, &n)) return CP_INTERNAL_ERROR;
        return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, (int)s->icv_len, icv) ? CP_OK : CP_INTERNAL_ERROR;
    }
    if (!expected) return CP_BAD_PARAMS;
    if (a->family == STD_CCM) {
        if (!ccm_setup(s, c, s->ccm_data_len, expected)) return CP_INTERNAL_ERROR;
        /* libcrypto checks the CCM tag within this one call, so there is no final step for it.
           Decryption is in place. */
        int ok = EVP_CipherUpdate(c, s->ccm_data, &n, s->ccm_data, (int)s->ccm_data_len);
        if (!ok) {
            std_wipe(s->ccm_data, s->ccm_data_len); /* no unverified plaintext is left behind */
            return CP_NOT_EQUAL;
        }
    } else {
        /* The expected value has to be set before the final step, which does the comparison. */
        if (!EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, (int)s->icv_len, (void*)expected)) return CP_INTERNAL_ERROR;
        if (!EVP_CipherFinal_ex(c, tail, &n)) return CP_NOT_EQUAL;
    }
    /* After a successful check the computed ICV equals the expected one, so copying the latter is
       enough. */
    if (icv) memcpy(icv, expected, s->icv_len);
    return CP_OK;
}

int std_aead_final(std_state_t* s, int encrypt, uint8_t* icv, const uint8_t* expected) {
    if (!s->aead_started) return CP_BAD_PARAMS;
    /* Contexts of a transient state are dropped here and not in the earlier steps, because they
       carry the packet's progress from one call to the next. */
    return run_done(s, aead_final(s, encrypt, icv, expected));
}

/* ---- Diffie-Hellman ---- */

struct std_dh {
    /* Chooses which half of the structure is in use; the pointers of the other half stay NULL. */
    int ec;
    /* Length of the prime in bytes, which is also that of the shared secret: 256 for a 2048-bit
       prime, 66 for a 521-bit curve. */
    uint32_t field_len;
    /* Scratch space for the big-number calls. It is not thread-safe, so one instance must not be
       used by two threads at once. */
    BN_CTX* bn;
    BIGNUM *p, *g, *x, *y;       /* MODP */
    const std_modp_base_t* base; /* g's powers, when they could be tabled */
    EC_GROUP* group;             /* ECP */
    BIGNUM* d;
    EC_POINT* q;
};

/* The private exponent's length: at least twice the group's strength, 256
 * bits up to 2048-bit primes (at most 112 bits of strength), 512 above.
 * Both exponentiations cost in proportion to it. */
static int private_bits(const BIGNUM* p) {
    const int pbits = BN_num_bits(p);
    const int want = pbits <= 2048 ? 256 : 512;
    /* A 2048-bit prime gives 256 bits and a 3072-bit one 512. The cap below the prime's own length
       matters only for primes shorter than std_dh_new accepts. */
    return pbits - 1 < want ? pbits - 1 : want;
}

/* Returns a new number that the caller must free, or NULL when the attribute is absent. Empty
   attributes are skipped, and of several with the same type the first non-empty one counts. */
static BIGNUM* attr_bn(const CP_ATTRIBUTE* attrs, uint32_t count, uint16_t type) {
    for (uint32_t i = 0; i < count; i++)
        if (attrs[i].type == type && attrs[i].value && attrs[i].len)
            return BN_bin2bn(attrs[i].value, attrs[i].len, NULL);
    return NULL;
}

int std_dh_new(const std_alg_t* a, const CP_ATTRIBUTE* attrs, uint32_t count, std_dh_t** out) {
    *out = NULL;
    std_dh_t* d = calloc(1, sizeof *d);
    if (!d || !(d->bn = BN_CTX_new())) {
        /* Nothing but the structure itself exists yet, so a plain free is enough. */
        free(d);
        return CP_NO_MEMORY;
    }
    d->ec = a->family == STD_ECP;
    int ok;
    if (!d->ec) {
        d->p = attr_bn(attrs, count, CP_ATTR_MODP_PRIME);
        d->g = attr_bn(attrs, count, CP_ATTR_MODP_GENERATOR);
        /* The prime must be odd because Montgomery multiplication works only with odd moduli. */
        ok = d->p && d->g && BN_num_bits(d->p) >= 512 && BN_is_odd(d->p);
        if (ok) d->field_len = (uint32_t)BN_num_bytes(d->p);
        /* A NULL base is no failure: modp_public and std_dh_derive then use the ordinary
           exponentiation. */
        if (ok) d->base = std_modp_base(d->p, d->g, private_bits(d->p), d->bn);
    } else {
        BIGNUM* p = attr_bn(attrs, count, CP_ATTR_EC_P);
        BIGNUM* ca = attr_bn(attrs, count, CP_ATTR_EC_A);
        BIGNUM* cb = attr_bn(attrs, count, CP_ATTR_EC_B);
        BIGNUM* gx = attr_bn(attrs, count, CP_ATTR_EC_GX);
        BIGNUM* gy = attr_bn(attrs, count, CP_ATTR_EC_GY);
        BIGNUM* n = attr_bn(attrs, count, CP_ATTR_EC_N);
        ok = p && ca && cb && gx && gy && n && (d->group = std_ecp_group(p, ca, cb, gx, gy, n, d->bn)) != NULL;
        if (ok) d->field_len = (uint32_t)BN_num_bytes(p);
        /* The curve numbers are temporary and are freed on success and failure alike; only the
           group is kept. */
        BN_free(p);
        BN_free(ca);
        BN_free(cb);
        BN_free(gx);
        BN_free(gy);
        BN_free(n);
    }
    if (!ok) {
        std_dh_free(d);
        return CP_BAD_TEMPLATE;
    }
    *out = d;
    return CP_OK;
}

/* Private numbers go through BN_clear_free, which wipes them; public values need only BN_free. It
   also takes the half-built instance that std_dh_new gives up. */
void std_dh_free(std_dh_t* d) {
    if (!d) return;
    std_modp_release(d->base);
    BN_free(d->p);
    BN_free(d->g);
    BN_clear_free(d->x);
    BN_free(d->y);
    BN_clear_free(d->d);
    EC_POINT_free(d->q);
    EC_GROUP_free(d->group);
    BN_CTX_free(d->bn);
    free(d);
}

uint32_t std_dh_field_len(const std_dh_t* d) { return d->field_len; }

/* y = g^x mod p: from the group's table when x fits it. */
static int modp_public(std_dh_t* d) {
    /* A private value from std_dh_set_private can be longer than the table covers, for example 300
       bits with a 2048-bit prime, whose table is made for 256. It then takes the general way
       below. */
    if (d->base && BN_num_bits(d->x) <= private_bits(d->p)) return std_modp_power(d->base, d->y, d->x, d->bn);
    /* Without a table the Montgomery context is NULL, and libcrypto builds one for this call. */
    return BN_mod_exp_mont_consttime(d->y, d->g, d->x, d->p, d->bn, d->base ? std_modp_mont(d->base) : NULL);
}

int std_dh_generate(std_dh_t* d) {
    /* A failed attempt can leave its private number set as well, so such an instance is to be
       freed, not tried again. */
    if (d->x || d->d) return CP_INTERNAL_ERROR; /* one key pair per instance */
    if (!d->ec) {
        d->x = BN_secure_new();
        d->y = BN_new();
        /* BN_RAND_TOP_ONE sets the highest bit, so the exponent has exactly the chosen length and
           fits the table. */
        if (!d->x || !d->y || !BN_priv_rand(d->x, private_bits(d->p), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) ||
            !modp_public(d))
            return CP_INTERNAL_ERROR;
        return CP_OK;
    }
    const BIGNUM* n = EC_GROUP_get0_order(d->group);
    d->d = BN_secure_new();
    d->q = EC_POINT_new(d->group);
    do {
        /* The draw is from 0 to n-1 and zero is drawn again, which leaves 1 to n-1. */
        if (!d->d || !d->q || !BN_priv_rand_range(d->d, n)) return CP_INTERNAL_ERROR;
    } while (BN_is_zero(d->d));
    return EC_POINT_mul(d->group, d->q, d->d, NULL, NULL, d->bn) ? CP_OK : CP_INTERNAL_ERROR;
}

/* Sets a given private value instead of drawing one, and computes the public value from it. Zero
   is refused, and so is empty input, which reads as zero. On a curve the value must also be below
   the group order. */
int std_dh_set_private(std_dh_t* d, const uint8_t* priv, uint32_t len) {
    if (d->x || d->d) return CP_INTERNAL_ERROR;
    BIGNUM* v = BN_secure_new();
    if (!v || !BN_bin2bn(priv, (int)len, v) || BN_is_zero(v)) {
        BN_clear_free(v);
        return CP_BAD_PARAMS;
    }
    if (!d->ec) {
        /* From here on the instance owns v, and std_dh_free wipes it even if the next steps fail. */
        d->x = v;
        d->y = BN_new();
        return d->y && modp_public(d) ? CP_OK : CP_INTERNAL_ERROR;
    }
    if (BN_cmp(v, EC_GROUP_get0_order(d->group)) >= 0) {
        BN_clear_free(v);
        return CP_BAD_PARAMS;
    }
    d->d = v;
    d->q = EC_POINT_new(d->group);
    return d->q && EC_POINT_mul(d->group, d->q, d->d, NULL, NULL, d->bn) ? CP_OK : CP_INTERNAL_ERROR;
}

int std_dh_public(std_dh_t* d, uint8_t* out, uint32_t* len) {
    /* A curve point is written as x followed by y with no format byte in front: 64 bytes for a
       256-bit curve. */
    uint32_t need = d->ec ? 2 * d->field_len : d->field_len;
    if (!(d->ec ? (void*)d->q : (void*)d->y)) return CP_INTERNAL_ERROR;
    /* A null out asks for the size, which comes back in *len together with CP_BUFFER_TOO_SMALL. */
    if (!out || *len < need) {
        *len = need;
        return CP_BUFFER_TOO_SMALL;
    }
    *len = need;
    /* Padded with leading zeros to the full length, because about one value in 256 would otherwise
       come out a byte or more short. */
    if (!d->ec) return BN_bn2binpad(d->y, out, (int)need) == (int)need ? CP_OK : CP_INTERNAL_ERROR;
    BIGNUM *x = BN_new(), *y = BN_new();
    int ok = x && y && EC_POINT_get_affine_coordinates(d->group, d->q, x, y, d->bn) &&
             BN_bn2binpad(x, out, (int)d->field_len) == (int)d->field_len &&
             BN_bn2binpad(y, out + d->field_len, (int)d->field_len) == (int)d->field_len;
    BN_free(x);
    BN_free(y);
    return ok ? CP_OK : CP_INTERNAL_ERROR;
}

/* Computes the shared secret from this instance's private value and the peer's public one. *len is
   the room in out on entry and must be at least the field length, to which the secret is padded
   with leading zeros so that both sides get the same bytes. */
int std_dh_derive(std_dh_t* d, const uint8_t* peer, uint32_t peer_len, uint8_t* out, uint32_t* len) {
    if (*len < d->field_len) {
        *len = d->field_len;
        return CP_BUFFER_TOO_SMALL;
    }
    int ok = 0;
    if (!d->ec) {
        /* A MODP value may be shorter than the prime, as when its leading zeros were dropped, but
           not longer. */
        if (!d->x || peer_len == 0 || peer_len > d->field_len) return CP_BAD_PARAMS;
        BIGNUM* y = BN_bin2bn(peer, (int)peer_len, NULL);
        /* p-1 is the upper bound of the check below. A peer value of 1 would make the secret 1,
           and p-1 would make it 1 or p-1, whatever the private exponent is. */
        BIGNUM* pm1 = BN_dup(d->p);
        BIGNUM* z = BN_secure_new();
        /* The peer's value must lie in 2 .. p-2. */
        int valid = y && pm1 && BN_sub_word(pm1, 1) && BN_cmp(y, BN_value_one()) > 0 && BN_cmp(y, pm1) < 0;
        ok = valid && z &&
             BN_mod_exp_mont_consttime(z, y, d->x, d->p, d->bn, d->base ? std_modp_mont(d->base) : NULL) &&
             BN_bn2binpad(z, out, (int)d->field_len) == (int)d->field_len;
        BN_free(y);
        BN_free(pm1);
        BN_clear_free(z);
        if (!valid) return CP_BAD_PARAMS;
    } else {
        /* A point must have both coordinates at full length, since the two halves are split by
           position. */
        if (!d->d || peer_len != 2 * d->field_len) return CP_BAD_PARAMS;
        BIGNUM* x = BN_bin2bn(peer, (int)d->field_len, NULL);
        BIGNUM* y = BN_bin2bn(peer + d->field_len, (int)d->field_len, NULL);
        EC_POINT* pt = EC_POINT_new(d->group);
        EC_POINT* s = EC_POINT_new(d->group);
        /* Only the x coordinate of the resulting point becomes the shared secret; y is not even
           asked for. */
        BIGNUM* sx = BN_new();
        /* Setting the coordinates refuses a point that is not on the curve. */
        int valid = x && y && pt && EC_POINT_set_affine_coordinates(d->group, pt, x, y, d->bn) &&
                    !EC_POINT_is_at_infinity(d->group, pt);
        ok = valid && s && sx && EC_POINT_mul(d->group, s, NULL, pt, d->d, d->bn) &&
             !EC_POINT_is_at_infinity(d->group, s) && EC_POINT_get_affine_coordinates(d->group, s, sx, NULL, d->bn) &&
             BN_bn2binpad(sx, out, (int)d->field_len) == (int)d->field_len;
        BN_free(x);
        BN_free(y);
        EC_POINT_free(pt);
        EC_POINT_clear_free(s);
        BN_clear_free(sx);
        /* A refused peer value is reported apart from a failed computation, which ends as
           CP_INTERNAL_ERROR below. */
        if (!valid) return CP_BAD_PARAMS;
    }
    *len = d->field_len;
    return ok ? CP_OK : CP_INTERNAL_ERROR;
}
