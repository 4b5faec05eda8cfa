/* GOST 28147-89 and its RFC 4357 modes. */
#include "csp/gost89.h"

#include <pthread.h>
#include <string.h>

#include "le32.h"

/* Rows K1..K8 of each parameter set; row i substitutes nibble i of the word
 * (K1 the least significant). */
static const uint8_t kRows[GOST89_PARAMS_COUNT][8][16] = {
    /* 1.2.643.2.2.31.1 */
    {{9, 6, 3, 2, 8, 11, 1, 7, 10, 4, 14, 15, 12, 0, 13, 5},
     {3, 7, 14, 9, 8, 10, 15, 0, 5, 2, 6, 12, 11, 4, 13, 1},
     {14, 4, 6, 2, 11, 3, 13, 8, 12, 15, 5, 10, 0, 7, 1, 9},
     {14, 7, 10, 12, 13, 1, 3, 9, 0, 2, 11, 4, 15, 8, 5, 6},
     {11, 5, 1, 9, 8, 13, 15, 0, 14, 4, 2, 3, 12, 7, 10, 6},
     {3, 10, 13, 12, 1, 2, 0, 11, 7, 5, 9, 4, 8, 15, 14, 6},
     {1, 13, 2, 9, 7, 10, 6, 0, 8, 12, 4, 5, 15, 3, 11, 14},
     {11, 10, 15, 5, 0, 12, 14, 8, 6, 2, 3, 9, 1, 7, 13, 4}},
    /* 1.2.643.2.2.31.2 */
    {{8, 4, 11, 1, 3, 5, 0, 9, 2, 14, 10, 12, 13, 6, 7, 15},
     {0, 1, 2, 10, 4, 13, 5, 12, 9, 7, 3, 15, 11, 8, 6, 14},
     {14, 12, 0, 10, 9, 2, 13, 11, 7, 5, 8, 15, 3, 6, 1, 4},
     {7, 5, 0, 13, 11, 6, 1, 2, 3, 10, 12, 15, 4, 14, 9, 8},
     {2, 7, 12, 15, 9, 5, 10, 11, 1, 4, 0, 13, 6, 8, 14, 3},
     {8, 3, 2, 6, 4, 13, 14, 11, 12, 1, 7, 15, 10, 0, 9, 5},
     {5, 2, 10, 11, 9, 1, 12, 3, 7, 4, 13, 0, 6, 15, 8, 14},
     {0, 4, 11, 14, 8, 3, 7, 1, 10, 2, 9, 6, 15, 13, 5, 12}},
    /* 1.2.643.2.2.31.3 */
    {{1, 11, 12, 2, 9, 13, 0, 15, 4, 5, 8, 14, 10, 7, 6, 3},
     {0, 1, 7, 13, 11, 4, 5, 2, 8, 14, 15, 12, 9, 10, 6, 3},
     {8, 2, 5, 0, 4, 9, 15, 10, 3, 7, 12, 13, 6, 14, 1, 11},
     {3, 6, 0, 1, 5, 13, 10, 8, 11, 2, 9, 7, 14, 15, 12, 4},
     {8, 13, 11, 0, 4, 5, 1, 2, 9, 3, 12, 14, 6, 15, 10, 7},
     {12, 9, 11, 1, 8, 14, 2, 4, 7, 3, 6, 5, 10, 0, 15, 13},
     {10, 9, 6, 8, 13, 14, 2, 0, 15, 3, 5, 11, 4, 1, 12, 7},
     {7, 4, 0, 5, 10, 2, 15, 14, 12, 6, 1, 11, 13, 9, 3, 8}},
    /* 1.2.643.2.2.31.4 */
    {{15, 12, 2, 10, 6, 4, 5, 0, 7, 9, 14, 13, 1, 11, 8, 3},
     {11, 6, 3, 4, 12, 15, 14, 2, 7, 13, 8, 0, 5, 10, 9, 1},
     {1, 12, 11, 0, 15, 14, 6, 5, 10, 13, 4, 8, 9, 3, 7, 2},
     {1, 5, 14, 12, 10, 7, 0, 13, 6, 2, 11, 4, 9, 3, 15, 8},
     {0, 12, 8, 9, 13, 2, 10, 11, 7, 3, 6, 5, 4, 14, 15, 1},
     {8, 0, 15, 3, 2, 5, 14, 11, 1, 10, 4, 7, 12, 9, 13, 6},
     {3, 0, 6, 15, 1, 14, 9, 2, 13, 8, 12, 4, 11, 10, 5, 7},
     {1, 10, 6, 8, 15, 11, 0, 4, 12, 3, 5, 9, 7, 13, 2, 14}},
    /* 1.2.643.7.1.2.5.1.1 */
    {{12, 4, 6, 2, 10, 5, 11, 9, 14, 8, 13, 7, 0, 3, 15, 1},
     {6, 8, 2, 3, 9, 10, 5, 12, 1, 14, 4, 7, 11, 13, 0, 15},
     {11, 3, 5, 8, 2, 15, 10, 13, 14, 1, 7, 4, 12, 9, 6, 0},
     {12, 8, 2, 1, 13, 4, 15, 6, 7, 0, 10, 5, 3, 14, 9, 11},
     {7, 15, 5, 10, 8, 1, 6, 13, 0, 9, 3, 14, 11, 4, 2, 12},
     {5, 13, 15, 6, 9, 2, 12, 10, 11, 7, 8, 1, 4, 3, 14, 0},
     {8, 14, 2, 5, 6, 9, 1, 12, 15, 4, 11, 0, 13, 10, 3, 7},
     {1, 7, 14, 13, 0, 5, 8, 3, 4, 15, 10, 6, 9, 12, 11, 2}},
};

static const char* const kOids[GOST89_PARAMS_COUNT] = {
    "1.2.643.2.2.31.1", "1.2.643.2.2.31.2", "1.2.643.2.2.31.3", "1.2.643.2.2.31.4", "1.2.643.7.1.2.5.1.1",
};

/* RFC 4357 2.3.2: the constant decrypted under the old key gives the new one. */
static const uint8_t kMeshConstant[32] = {
    0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB, 0x96, 0x46, 0xE9, 0x2A, 0xC4,
    0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED, 0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B,
};

enum { kMeshInterval = 1024 };

static gost89_sbox_t g_sboxes[GOST89_PARAMS_COUNT];
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

static uint32_t rol32(uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }

static void build_tables(void) {
    for (int p = 0; p < GOST89_PARAMS_COUNT; ++p) {
        for (int j = 0; j < 4; ++j) {
            for (int b = 0; b < 256; ++b) {
                uint32_t v = (uint32_t)kRows[p][2 * j][b & 15] | ((uint32_t)kRows[p][2 * j + 1][b >> 4] << 4);
                g_sboxes[p].t[j][b] = rol32(v << (8 * j), 11);
            }
        }
    }
}

const gost89_sbox_t* gost89_sbox(int paramset) {
    if (paramset < 0 || paramset >= GOST89_PARAMS_COUNT) return NULL;
    pthread_once(&g_once, build_tables);
    return &g_sboxes[paramset];
}

int gost89_paramset_by_oid(const char* oid) {
    if (oid == NULL) return -1;
    for (int p = 0; p < GOST89_PARAMS_COUNT; ++p) {
        if (strcmp(oid, kOids[p]) == 0) return p;
    }
    return -1;
}

const char* gost89_paramset_oid(int paramset) {
    return paramset >= 0 && paramset < GOST89_PARAMS_COUNT ? kOids[paramset] : NULL;
}

static uint32_t round_f(const gost89_sbox_t* s, uint32_t x) {
    return s->t[0][x & 0xff] ^ s->t[1][(x >> 8) & 0xff] ^ s->t[2][(x >> 16) & 0xff] ^ s->t[3][x >> 24];
}

void gost89_wipe(void* data, size_t length) {
    if (length == 0) return;
    memset(data, 0, length);
    /* The compiler must assume the zeroed memory is read: the stores stay. */
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

void gost89_set_key(gost89_key_t* key, const uint8_t bytes[32], const gost89_sbox_t* sbox) {
    for (int i = 0; i < 8; ++i) key->k[i] = load32(bytes + 4 * i);
    key->sbox = sbox;
}

/* The 32 (or, for the MAC, 16) rounds on the halves (n1, n2); order gives the
 * key word of each round. The halves come back unswapped after an even count. */
static void rounds(const gost89_key_t* key, const uint8_t* order, int count, uint32_t* n1, uint32_t* n2) {
    uint32_t a = *n1, b = *n2;
    for (int i = 0; i < count; i += 2) {
        b ^= round_f(key->sbox, a + key->k[order[i]]);
        a ^= round_f(key->sbox, b + key->k[order[i + 1]]);
    }
    *n1 = a;
    *n2 = b;
}

static const uint8_t kEncryptOrder[32] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
                                          0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
static const uint8_t kDecryptOrder[32] = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
                                          7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0};

static void crypt_block(const gost89_key_t* key, const uint8_t* order, const uint8_t in[8], uint8_t out[8]) {
    uint32_t n1 = load32(in), n2 = load32(in + 4);
    rounds(key, order, 32, &n1, &n2);
    /* The standard's last round does not swap the halves. */
    store32(out, n2);
    store32(out + 4, n1);
}

void gost89_encrypt_block(const gost89_key_t* key, const uint8_t in[8], uint8_t out[8]) {
    crypt_block(key, kEncryptOrder, in, out);
}

void gost89_decrypt_block(const gost89_key_t* key, const uint8_t in[8], uint8_t out[8]) {
    crypt_block(key, kDecryptOrder, in, out);
}

/* Four blocks at a time. One block's rounds wait on each other's table
 * lookups; the rounds of four independent blocks interleaved keep four
 * chains in flight. The halves come back as crypt_block writes them: n1 the
 * first word out, n2 the second. */
enum { kLanes = 4 };

static void crypt_lanes(const gost89_key_t* key, const uint8_t* order, uint32_t n1[kLanes], uint32_t n2[kLanes]) {
    const gost89_sbox_t* s = key->sbox;
    uint32_t a[kLanes], b[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        a[l] = n1[l];
        b[l] = n2[l];
    }
    for (int i = 0; i < 32; i += 2) {
        const uint32_t k0 = key->k[order[i]], k1 = key->k[order[i + 1]];
        for (int l = 0; l < kLanes; ++l) b[l] ^= round_f(s, a[l] + k0);
        for (int l = 0; l < kLanes; ++l) a[l] ^= round_f(s, b[l] + k1);
    }
    for (int l = 0; l < kLanes; ++l) {
        n1[l] = b[l];
        n2[l] = a[l];
    }
}

_Static_assert(sizeof kMeshConstant == 8 * kLanes, "the meshing constant is one block per lane");

void gost89_mesh(gost89_key_t* key, uint8_t iv[8]) {
    uint32_t n1[kLanes], n2[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        n1[l] = load32(kMeshConstant + 8 * l);
        n2[l] = load32(kMeshConstant + 8 * l + 4);
    }
    crypt_lanes(key, kDecryptOrder, n1, n2);
    uint8_t fresh[32];
    for (int l = 0; l < kLanes; ++l) {
        store32(fresh + 8 * l, n1[l]);
        store32(fresh + 8 * l + 4, n2[l]);
    }
    gost89_set_key(key, fresh, key->sbox);
    gost89_wipe(fresh, sizeof fresh);
    gost89_wipe(n1, sizeof n1);
    gost89_wipe(n2, sizeof n2);
    if (iv != NULL) gost89_encrypt_block(key, iv, iv);
}

/* ---- Modes ---- */

void gost89_cipher_init(gost89_cipher_t* c, const uint8_t key[32], const gost89_sbox_t* sbox, int mode, int meshing,
                        const uint8_t iv[8]) {
    memset(c, 0, sizeof *c);
    gost89_set_key(&c->key, key, sbox);
    c->mode = mode;
    c->meshing = meshing;
    if (iv != NULL) memcpy(c->reg, iv, 8);
    c->used = 8;
}

/* Meshing applies at every 1024-byte boundary of the stream, before the
 * block that starts there; reg is the IV that meshing transforms. */
static void mesh_if_due(gost89_cipher_t* c) {
    if (c->meshing && c->offset != 0 && c->offset % kMeshInterval == 0) gost89_mesh(&c->key, c->reg);
}

/* The counter's step: N3 + C2 modulo 2^32, N4 + C1 modulo 2^32 - 1. */
static void cnt_step(uint32_t* n3, uint32_t* n4) {
    *n3 += 0x01010101u;
    const uint32_t sum = *n4 + 0x01010104u;
    *n4 = sum < *n4 ? sum + 1 : sum;
}

static void cnt_next_gamma(gost89_cipher_t* c) {
    if (!c->started) {
        gost89_encrypt_block(&c->key, c->reg, c->reg);
        c->started = 1;
    }
    mesh_if_due(c);
    uint32_t n3 = load32(c->reg), n4 = load32(c->reg + 4);
    cnt_step(&n3, &n4);
    store32(c->reg, n3);
    store32(c->reg + 4, n4);
    gost89_encrypt_block(&c->key, c->reg, c->gamma);
    c->used = 0;
}

/* Whether no meshing falls due inside the next kLanes blocks, so that they
 * run under one key (one due before the first is done first, as the block
 * by block paths do it). */
static int lanes_mesh_free(const gost89_cipher_t* c) {
    if (!c->meshing) return 1;
    for (int l = 1; l < kLanes; ++l) {
        const uint64_t at = c->offset + 8u * (unsigned)l;
        if (at != 0 && at % kMeshInterval == 0) return 0;
    }
    return 1;
}

/* Whether the next kLanes gamma blocks can be made together: the counter is
 * loaded, no gamma byte is left over, and no meshing falls due inside them. */
static int cnt_lanes_ready(const gost89_cipher_t* c) { return c->started && c->used == 8 && lanes_mesh_free(c); }

/* kLanes gamma blocks XORed over 8 * kLanes bytes, the counter stepped
 * once for each. */
static void cnt_lanes(gost89_cipher_t* c, const uint8_t* in, uint8_t* out) {
    mesh_if_due(c);
    uint32_t n3 = load32(c->reg), n4 = load32(c->reg + 4);
    uint32_t g1[kLanes], g2[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        cnt_step(&n3, &n4);
        g1[l] = n3;
        g2[l] = n4;
    }
    store32(c->reg, n3);
    store32(c->reg + 4, n4);
    crypt_lanes(&c->key, kEncryptOrder, g1, g2);
    for (int l = 0; l < kLanes; ++l) {
        store32(out + 8 * l, load32(in + 8 * l) ^ g1[l]);
        store32(out + 8 * l + 4, load32(in + 8 * l + 4) ^ g2[l]);
    }
    c->offset += 8u * kLanes;
}

static void stream_xor(gost89_cipher_t* c, const uint8_t* in, uint8_t* out, size_t length, int decrypt) {
    for (size_t i = 0; i < length; ++i) {
        while (c->mode == GOST89_MODE_CNT && length - i >= 8u * kLanes && cnt_lanes_ready(c)) {
            cnt_lanes(c, in + i, out + i);
            i += 8u * kLanes;
        }
        if (i == length) break;
        if (c->used == 8) {
            if (c->mode == GOST89_MODE_CNT) {
                cnt_next_gamma(c);
            } else {
                mesh_if_due(c);
                gost89_encrypt_block(&c->key, c->reg, c->gamma);
                c->used = 0;
            }
        }
        const uint8_t x = in[i];
        const uint8_t y = (uint8_t)(x ^ c->gamma[c->used]);
        out[i] = y;
        /* CFB feeds the ciphertext back. */
        if (c->mode == GOST89_MODE_CFB) c->reg[c->used] = decrypt ? x : y;
        ++c->used;
        ++c->offset;
    }
}

/* CBC decryption of kLanes blocks: each plaintext is D(C_i) ^ C_(i-1), so
 * the blocks are decrypted together (encryption chains and stays serial).
 * The ciphertext is read whole before any output is written: in and out may
 * be the same buffer. */
static void cbc_decrypt_lanes(gost89_cipher_t* c, const uint8_t* in, uint8_t* out) {
    mesh_if_due(c);
    uint32_t n1[kLanes], n2[kLanes], prev1[kLanes + 1], prev2[kLanes + 1];
    prev1[0] = load32(c->reg);
    prev2[0] = load32(c->reg + 4);
    for (int l = 0; l < kLanes; ++l) {
        n1[l] = prev1[l + 1] = load32(in + 8 * l);
        n2[l] = prev2[l + 1] = load32(in + 8 * l + 4);
    }
    crypt_lanes(&c->key, kDecryptOrder, n1, n2);
    for (int l = 0; l < kLanes; ++l) {
        store32(out + 8 * l, n1[l] ^ prev1[l]);
        store32(out + 8 * l + 4, n2[l] ^ prev2[l]);
    }
    store32(c->reg, prev1[kLanes]);
    store32(c->reg + 4, prev2[kLanes]);
    c->offset += 8u * kLanes;
}

static int block_mode(gost89_cipher_t* c, const uint8_t* in, uint8_t* out, size_t length, int decrypt) {
    if (length % 8 != 0) return -1;
    for (size_t i = 0; i < length; i += 8) {
        while (decrypt && c->mode == GOST89_MODE_CBC && length - i >= 8u * kLanes && lanes_mesh_free(c)) {
            cbc_decrypt_lanes(c, in + i, out + i);
            i += 8u * kLanes;
        }
        if (i == length) break;
        mesh_if_due(c);
        uint8_t block[8];
        memcpy(block, in + i, 8);
        if (c->mode == GOST89_MODE_ECB) {
            if (decrypt) {
                gost89_decrypt_block(&c->key, block, out + i);
            } else {
                gost89_encrypt_block(&c->key, block, out + i);
            }
        } else if (decrypt) {
            gost89_decrypt_block(&c->key, block, out + i);
            for (int j = 0; j < 8; ++j) out[i + j] ^= c->reg[j];
            memcpy(c->reg, block, 8);
        } else {
            for (int j = 0; j < 8; ++j) block[j] ^= c->reg[j];
            gost89_encrypt_block(&c->key, block, out + i);
            memcpy(c->reg, out + i, 8);
        }
        c->offset += 8;
    }
    return 0;
}

static int run(gost89_cipher_t* c, const uint8_t* in, uint8_t* out, size_t length, int decrypt) {
    switch (c->mode) {
        case GOST89_MODE_CNT:
        case GOST89_MODE_CFB: stream_xor(c, in, out, length, decrypt); return 0;
        case GOST89_MODE_ECB:
        case GOST89_MODE_CBC: return block_mode(c, in, out, length, decrypt);
        default: return -1;
    }
}

int gost89_encrypt(gost89_cipher_t* c, const uint8_t* in, uint8_t* out, size_t length) {
    return run(c, in, out, length, 0);
}

int gost89_decrypt(gost89_cipher_t* c, const uint8_t* in, uint8_t* out, size_t length) {
    return run(c, in, out, length, 1);
}

/* ---- Imitation ---- */

static const uint8_t kMacOrder[16] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};

static void imit_block(gost89_imit_t* m, const uint8_t block[8]) {
    if (m->meshing && m->count != 0 && m->count % kMeshInterval == 0) gost89_mesh(&m->key, NULL);
    uint32_t n1 = load32(m->state) ^ load32(block), n2 = load32(m->state + 4) ^ load32(block + 4);
    rounds(&m->key, kMacOrder, 16, &n1, &n2);
    store32(m->state, n1);
    store32(m->state + 4, n2);
    m->count += 8;
}

void gost89_imit_init(gost89_imit_t* m, const uint8_t key[32], const gost89_sbox_t* sbox, int meshing,
                      const uint8_t iv[8]) {
    memset(m, 0, sizeof *m);
    gost89_set_key(&m->key, key, sbox);
    m->meshing = meshing;
    if (iv != NULL) memcpy(m->state, iv, 8);
}

void gost89_imit_update(gost89_imit_t* m, const uint8_t* data, size_t length) {
    while (length > 0) {
        /* A full buffer waits until more data shows it is not the last block. */
        if (m->pos == 8) {
            imit_block(m, m->buf);
            m->pos = 0;
        }
        size_t take = 8 - m->pos;
        if (take > length) take = length;
        memcpy(m->buf + m->pos, data, take);
        m->pos += (unsigned)take;
        data += take;
        length -= take;
    }
}

void gost89_imit_final(gost89_imit_t* m, uint8_t* out, unsigned length) {
    const uint64_t total = m->count + m->pos;
    if (m->pos > 0) {
        memset(m->buf + m->pos, 0, 8 - m->pos);
        imit_block(m, m->buf);
        m->pos = 0;
    }
    if (total <= 8) {
        static const uint8_t zero[8] = {0};
        imit_block(m, zero);
    }
    if (length > 8) length = 8;
    memcpy(out, m->state, length);
}

/* ---- Key wrap ---- */

void gost89_key_wrap(const uint8_t kek[32], const gost89_sbox_t* sbox, const uint8_t ukm[8], const uint8_t cek[32],
                     uint8_t enc[32], uint8_t mac[4]) {
    gost89_imit_t m;
    gost89_imit_init(&m, kek, sbox, 0, ukm);
    gost89_imit_update(&m, cek, 32);
    gost89_imit_final(&m, mac, 4);
    gost89_wipe(&m, sizeof m);
    gost89_cipher_t c;
    gost89_cipher_init(&c, kek, sbox, GOST89_MODE_ECB, 0, NULL);
    gost89_encrypt(&c, cek, enc, 32);
    gost89_wipe(&c, sizeof c);
}

int gost89_key_unwrap(const uint8_t kek[32], const gost89_sbox_t* sbox, const uint8_t ukm[8], const uint8_t enc[32],
                      const uint8_t mac[4], uint8_t cek[32]) {
    gost89_cipher_t c;
    gost89_cipher_init(&c, kek, sbox, GOST89_MODE_ECB, 0, NULL);
    gost89_decrypt(&c, enc, cek, 32);
    gost89_wipe(&c, sizeof c);
    gost89_imit_t m;
    uint8_t check[4];
    gost89_imit_init(&m, kek, sbox, 0, ukm);
    gost89_imit_update(&m, cek, 32);
    gost89_imit_final(&m, check, 4);
    gost89_wipe(&m, sizeof m);
    unsigned diff = 0;
    for (int i = 0; i < 4; ++i) diff |= (unsigned)(check[i] ^ mac[i]);
    if (diff != 0) {
        gost89_wipe(cek, 32);
        return -1;
    }
    return 0;
}

void gost89_kek_diversify(const uint8_t kek[32], const gost89_sbox_t* sbox, const uint8_t ukm[8], uint8_t out[32]) {
    uint8_t k[32];
    memcpy(k, kek, 32);
    for (int i = 0; i < 8; ++i) {
        uint32_t with = 0, without = 0;
        for (int j = 0; j < 8; ++j) {
            const uint32_t word = load32(k + 4 * j);
            if ((ukm[i] >> j) & 1) {
                with += word;
            } else {
                without += word;
            }
        }
        uint8_t iv[8];
        store32(iv, with);
        store32(iv + 4, without);
        gost89_cipher_t c;
        gost89_cipher_init(&c, k, sbox, GOST89_MODE_CFB, 0, iv);
        gost89_encrypt(&c, k, k, 32);
        gost89_wipe(&c, sizeof c);
    }
    memcpy(out, k, 32);
    gost89_wipe(k, sizeof k);
}
