/* MODP exponentiation for Diffie-Hellman (see std_modp.h). */
#include "std_modp.h"

#include <pthread.h>
#include <stdlib.h>

#define WINDOW 4
#define DIGITS (1u << WINDOW)
/* A bound on the groups remembered; the daemon uses a handful. */
#define MAX_BASES 8

/* g^(d * 16^i) mod p in Montgomery form, row i, column d, for every 4-bit
 * digit of exponents of up to `bits` bits. */
struct std_modp_base {
    int refs; /* the list's own and each holder's, under g_lock */
    BIGNUM *p, *g;
    int bits;
    int words;
    int rows;
    BN_MONT_CTX* mont;
    BIGNUM** table;
};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static std_modp_base_t* g_bases[MAX_BASES];
static unsigned g_count;

static void base_free(std_modp_base_t* b) {
    if (!b) return;
    for (int i = 0; b->table && i < b->rows * (int)DIGITS; i++) BN_free(b->table[i]);
    free(b->table);
    BN_MONT_CTX_free(b->mont);
    BN_free(b->p);
    BN_free(b->g);
    free(b);
}

static std_modp_base_t* base_new(const BIGNUM* p, const BIGNUM* g, int bits, BN_CTX* ctx) {
    std_modp_base_t* b = calloc(1, sizeof *b);
    if (!b) return NULL;
    b->refs = 1;
    b->bits = bits;
    b->rows = (bits + WINDOW - 1) / WINDOW;
    b->words = (BN_num_bits(p) + BN_BITS2 - 1) / BN_BITS2;
    b->p = BN_dup(p);
    b->g = BN_dup(g);
    b->mont = BN_MONT_CTX_new();
    b->table = calloc((size_t)b->rows * DIGITS, sizeof *b->table);
    BIGNUM* step = BN_new();
    int ok = b->p && b->g && b->mont && b->table && step && BN_MONT_CTX_set(b->mont, p, ctx) &&
             BN_to_montgomery(step, g, b->mont, ctx);
    for (int i = 0; ok && i < b->rows; i++) {
        BIGNUM** row = b->table + (size_t)i * DIGITS;
        for (unsigned d = 0; ok && d < DIGITS; d++) ok = (row[d] = BN_new()) != NULL;
        /* step = g^(16^i): column 0 is one, each next column one step more. */
        ok = ok && BN_to_montgomery(row[0], BN_value_one(), b->mont, ctx);
        for (unsigned d = 1; ok && d < DIGITS; d++) ok = BN_mod_mul_montgomery(row[d], row[d - 1], step, b->mont, ctx);
        ok = ok && BN_mod_mul_montgomery(step, row[DIGITS - 1], step, b->mont, ctx);
    }
    BN_free(step);
    if (!ok) {
        base_free(b);
        return NULL;
    }
    return b;
}

const std_modp_base_t* std_modp_base(const BIGNUM* p, const BIGNUM* g, int bits, BN_CTX* ctx) {
    std_modp_base_t* found = NULL;
    pthread_mutex_lock(&g_lock);
    for (unsigned i = 0; i < g_count && !found; i++)
        if (g_bases[i]->bits == bits && BN_cmp(g_bases[i]->p, p) == 0 && BN_cmp(g_bases[i]->g, g) == 0)
            found = g_bases[i];
    if (!found && g_count < MAX_BASES && (found = base_new(p, g, bits, ctx)) != NULL) g_bases[g_count++] = found;
    if (found) found->refs++;
    pthread_mutex_unlock(&g_lock);
    return found;
}

void std_modp_release(const std_modp_base_t* b) {
    if (!b) return;
    std_modp_base_t* own = (std_modp_base_t*)b;
    pthread_mutex_lock(&g_lock);
    const int last = --own->refs == 0;
    pthread_mutex_unlock(&g_lock);
    if (last) base_free(own);
}

BN_MONT_CTX* std_modp_mont(const std_modp_base_t* b) { return b->mont; }

/* The table is read by several threads at once, so an entry is never moved:
 * each candidate is copied and swapped into place under a mask, which reads
 * every entry of the row whichever digit the exponent has. */
int std_modp_power(const std_modp_base_t* b, BIGNUM* out, const BIGNUM* x, BN_CTX* ctx) {
    if (BN_is_negative(x) || BN_num_bits(x) > b->bits) return 0;
    const int bytes = (b->rows * WINDOW + 7) / 8;
    unsigned char* digits = OPENSSL_secure_malloc((size_t)bytes);
    BIGNUM* acc = BN_secure_new();
    BIGNUM* pick = BN_secure_new();
    BIGNUM* spare = BN_secure_new();
    /* Both sides of a swap need room for every word. */
    int ok = digits && acc && pick && spare && BN_set_bit(pick, b->words * BN_BITS2 - 1) &&
             BN_set_bit(spare, b->words * BN_BITS2 - 1) && BN_bn2lebinpad(x, digits, bytes) == bytes;
    for (int i = 0; ok && i < b->rows; i++) {
        const unsigned digit = (digits[i / 2] >> (4 * (i & 1))) & (DIGITS - 1);
        const BIGNUM* const* row = (const BIGNUM* const*)b->table + (size_t)i * DIGITS;
        for (unsigned d = 0; ok && d < DIGITS; d++) {
            /* 1 exactly when d is the digit, without a branch on it. */
            const BN_ULONG same = (BN_ULONG)((((d ^ digit) - 1u) >> 31) & 1u);
            ok = BN_copy(spare, row[d]) != NULL;
            if (ok) BN_consttime_swap(same, pick, spare, b->words);
        }
        ok = ok && (i == 0 ? BN_copy(acc, pick) != NULL : BN_mod_mul_montgomery(acc, acc, pick, b->mont, ctx));
    }
    ok = ok && BN_from_montgomery(out, acc, b->mont, ctx);
    if (digits) OPENSSL_secure_clear_free(digits, (size_t)bytes);
    BN_clear_free(acc);
    BN_clear_free(pick);
    BN_clear_free(spare);
    return ok;
}

/* The tables go with the library that made them; one still held (by a
 * thread that runs on at the process's exit) goes with its last holder. */
__attribute__((destructor)) static void bases_release(void) {
    pthread_mutex_lock(&g_lock);
    const unsigned n = g_count;
    g_count = 0;
    pthread_mutex_unlock(&g_lock);
    for (unsigned i = 0; i < n; i++) std_modp_release(g_bases[i]);
}
