/* Elliptic-curve groups for Diffie-Hellman (see std_ecp.h). */
#include "std_ecp.h"

#include <pthread.h>

/* A bound on the groups remembered; the daemon uses a handful. Past it a
 * group is made for each instance, as before there was a cache. */
#define MAX_GROUPS 8
#define PARAMS 6

typedef struct {
    BIGNUM* params[PARAMS]; /* p, a, b, gx, gy, n */
    EC_GROUP* group;
} known_t;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static known_t g_known[MAX_GROUPS];
static unsigned g_count;

static EC_GROUP* make_group(const BIGNUM* const* v, BN_CTX* ctx) {
    EC_GROUP* group = EC_GROUP_new_curve_GFp(v[0], v[1], v[2], ctx);
    EC_POINT* g = group ? EC_POINT_new(group) : NULL;
    int ok = g && EC_POINT_set_affine_coordinates(group, g, v[3], v[4], ctx) &&
             EC_GROUP_set_generator(group, g, v[5], BN_value_one());
    EC_POINT_free(g);
    if (!ok) {
        EC_GROUP_free(group);
        return NULL;
    }
    /* A group equal to a curve libcrypto knows by name takes that curve's
     * own arithmetic, several times faster than the generic one. */
    const int nid = EC_GROUP_check_named_curve(group, 0, ctx);
    EC_GROUP* named = nid > 0 ? EC_GROUP_new_by_curve_name(nid) : NULL;
    if (named) {
        EC_GROUP_free(group);
        group = named;
    }
    return group;
}

static int same(const known_t* k, const BIGNUM* const* v) {
    for (int i = 0; i < PARAMS; i++)
        if (BN_cmp(k->params[i], v[i]) != 0) return 0;
    return 1;
}

EC_GROUP* std_ecp_group(const BIGNUM* p, const BIGNUM* a, const BIGNUM* b, const BIGNUM* gx, const BIGNUM* gy,
                        const BIGNUM* n, BN_CTX* ctx) {
    const BIGNUM* const v[PARAMS] = {p, a, b, gx, gy, n};
    EC_GROUP* copy = NULL;
    int found = 0;
    pthread_mutex_lock(&g_lock);
    for (unsigned i = 0; i < g_count && !found; i++)
        if (same(&g_known[i], v)) {
            found = 1;
            copy = EC_GROUP_dup(g_known[i].group);
        }
    pthread_mutex_unlock(&g_lock);
    if (found) return copy;

    EC_GROUP* made = make_group(v, ctx);
    if (!made) return NULL;
    pthread_mutex_lock(&g_lock);
    int known = 0;
    for (unsigned i = 0; i < g_count && !known; i++) known = same(&g_known[i], v);
    if (!known && g_count < MAX_GROUPS) {
        known_t k = {{NULL}, EC_GROUP_dup(made)};
        int ok = k.group != NULL;
        for (int i = 0; i < PARAMS && ok; i++) ok = (k.params[i] = BN_dup(v[i])) != NULL;
        if (ok) {
            g_known[g_count++] = k;
        } else {
            for (int i = 0; i < PARAMS; i++) BN_free(k.params[i]);
            EC_GROUP_free(k.group);
        }
    }
    pthread_mutex_unlock(&g_lock);
    return made;
}

/* The groups go with the library that made them: every instance holds a copy
 * of its own. */
__attribute__((destructor)) static void groups_release(void) {
    pthread_mutex_lock(&g_lock);
    const unsigned n = g_count;
    g_count = 0;
    pthread_mutex_unlock(&g_lock);
    for (unsigned i = 0; i < n; i++) {
        for (int k = 0; k < PARAMS; k++) BN_free(g_known[i].params[k]);
        EC_GROUP_free(g_known[i].group);
    }
}
