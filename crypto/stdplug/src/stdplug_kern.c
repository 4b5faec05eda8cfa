/* stdplug: the standard algorithms as a kernel plug-in inside the packet
 * module host, for ESP and AH. It registers its algorithms' entry points with
 * the module's crypto provider and answers the plug-in requests on its
 * device /dev/stdplug. Instances may run on several CPUs at once: each thread
 * gets its own keyed state of an instance the first time it uses it. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cp/cp_plugin.h"
#include "kmod/kmod_host.h"
#include "pktcore/cp_kernel.h"
#include "pktcore/cp_template.h"
#include "std_core.h"
#include "stdplug/stdplug.h"

#define EXPORT __attribute__((visibility("default")))
#define MAX_ALGS 48
#define THREAD_CACHE 8

typedef struct state_node {
    struct state_node* next;
    std_state_t* st;
} state_node_t;

/* An instance's shared part: its key and the states made from it. */
typedef struct kinst {
    const std_alg_t* alg;
    uint64_t serial;
    uint32_t key_len;
    state_node_t* states; /* pushed by the workers (compare and swap), taken by the close alone */
    uint64_t iv_counter;
    uint8_t key[]; /* key_len bytes, in the instance's own allocation */
} kinst_t;

static cp_kplugin_t* g_plugin;
static uint64_t g_owner_id;
static ki_atomic_t g_module_refs;
static uint64_t g_serial;
static unsigned g_count;
static const std_alg_t* g_algs[MAX_ALGS];
static uint64_t g_slots[MAX_ALGS][6];
/* The key lengths a state was made for, by algorithm (bit n: n bytes; the
 * last bit 63 bytes and more, which only the MACs take, at any length).
 * Whether a state can be made depends on the key's length alone, so once
 * one was, an instance opened with a key of that length needs no probe. */
static uint64_t g_probed[MAX_ALGS];

static __thread struct {
    uint64_t serial;
    std_state_t* st;
} t_cache[THREAD_CACHE];
static __thread unsigned t_next;

/* The registered algorithm's index, or -1. */
static int alg_index(const CP_ALG_INFO* info) {
    /* The provider's HMAC over one of the hashes arrives with MAC class and HMAC mode. */
    if (info->Flags & CP_FLAG_PROVIDER_HMAC) {
        for (unsigned i = 0; i < g_count; i++)
            if (g_algs[i]->family == STD_HASH && g_algs[i]->info.Id == info->Id) return (int)i;
        return -1;
    }
    for (unsigned i = 0; i < g_count; i++)
        if (g_algs[i]->info.Id == info->Id && g_algs[i]->info.Type == info->Type && g_algs[i]->info.Mode == info->Mode)
            return (int)i;
    return -1;
}

/* This thread's state of the instance, made on first use. */
static std_state_t* state_of(CP_KALG* alg) {
    kinst_t* k = alg->state;
    for (unsigned i = 0; i < THREAD_CACHE; i++)
        if (t_cache[i].serial == k->serial) return t_cache[i].st;
    std_state_t* st = NULL;
    state_node_t* node = malloc(sizeof *node);
    if (!node || std_state_new(k->alg, k->key, k->key_len, &st) != CP_OK) {
        free(node);
        return NULL;
    }
    node->st = st;
    /* Several workers may push at once; a failed exchange reloads the head into node->next. */
    node->next = __atomic_load_n(&k->states, __ATOMIC_ACQUIRE);
    while (!__atomic_compare_exchange_n(&k->states, &node->next, node, 1, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
        /* retry with the head just seen */
    }
    unsigned slot = t_next++ % THREAD_CACHE;
    t_cache[slot].serial = k->serial;
    t_cache[slot].st = st;
    return st;
}

static int k_open(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    const int index = alg_index(&alg->info);
    if (index < 0) return CP_NOT_SUPPORTED;
    const std_alg_t* a = g_algs[index];
    const void* key = NULL;
    uint16_t len = 0, type = 0;
    if (a->family != STD_HASH && template2key(tmpl, count, &key, &len, &type) != CP_OK) return CP_BAD_TEMPLATE;
    kinst_t* k = calloc(1, sizeof *k + len);
    if (!k) return CP_NO_MEMORY;
    k->alg = a;
    if (len) memcpy(k->key, key, len);
    k->key_len = len;
    k->serial = __atomic_add_fetch(&g_serial, 1, __ATOMIC_SEQ_CST);
    /* Check the key now rather than on the first packet. The state made for
     * the check is not kept: the instance is opened on the control thread,
     * and each worker makes the state it uses itself. */
    const uint64_t length_bit = 1ull << (len < 63 ? len : 63);
    int rc = std_random((uint8_t*)&k->iv_counter, sizeof k->iv_counter);
    if (rc == CP_OK && !(__atomic_load_n(&g_probed[index], __ATOMIC_RELAXED) & length_bit)) {
        std_state_t* probe = NULL;
        if (std_state_new(a, k->key, k->key_len, &probe) != CP_OK)
            rc = CP_BAD_PARAMS;
        else
            __atomic_fetch_or(&g_probed[index], length_bit, __ATOMIC_RELAXED);
        std_state_free(probe);
    }
    if (rc != CP_OK) {
        std_wipe(k, sizeof *k + k->key_len);
        free(k);
        return rc;
    }
    alg->state = k;
    return CP_OK;
}

static int k_close(CP_KALG* alg) {
    kinst_t* k = alg->state;
    if (!k) return CP_OK;
    while (k->states) {
        state_node_t* n = k->states;
        k->states = n->next;
        std_state_free(n->st);
        free(n);
    }
    std_wipe(k, sizeof *k + k->key_len);
    free(k);
    alg->state = NULL;
    return CP_OK;
}

static int k_reopen(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)tmpl;
    (void)count;
    std_state_t* st = state_of(alg);
    if (!st) return CP_NO_MEMORY;
    switch (st->alg->family) {
        case STD_GCM:
        case STD_CCM:
        case STD_GMAC: st->aead_started = 0; return CP_OK;
        case STD_CBC:
        case STD_CTR: return CP_OK;
        default: return std_mac_restart(st);
    }
}

/* Hashes (for the provider's HMAC): update, and finish into out. */
static int k_hash(CP_KALG* alg, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len, void* extra) {
    (void)extra;
    std_state_t* st = state_of(alg);
    if (!st) return CP_NO_MEMORY;
    int rc = std_mac_update(st, in, in_len);
    if (rc != CP_OK || !out) return rc;
    uint8_t v[64];
    uint32_t n = 0;
    if ((rc = std_mac_final(st, v, &n)) != CP_OK) return rc;
    uint32_t take = out_len && *out_len && *out_len < n ? *out_len : n;
    memcpy(out, v, take);
    if (out_len) *out_len = take;
    return CP_OK;
}

/* MACs: update; finish with out or an expected value in extra; restart. */
static int k_mac(CP_KALG* alg, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len, void* extra) {
    std_state_t* st = state_of(alg);
    if (!st) return CP_NO_MEMORY;
    int rc = std_mac_update(st, in, in_len);
    if (rc != CP_OK || (!out && !extra)) return rc;
    uint8_t v[64];
    uint32_t n = 0;
    rc = std_mac_final(st, v, &n);
    int restart = std_mac_restart(st);
    if (rc != CP_OK) return rc;
    if (restart != CP_OK) return restart;
    uint32_t icv = out_len && *out_len && *out_len < n ? *out_len : n;
    if (extra && CRYPTO_memcmp(v, extra, icv) != 0) return CP_NOT_EQUAL;
    if (out) memcpy(out, v, icv);
    if (out_len) *out_len = icv;
    return CP_OK;
}

static int k_cipher(CP_KALG* alg, int enc, const uint8_t* in, uint32_t len, uint8_t* out, void* extra) {
    std_state_t* st = state_of(alg);
    if (!st || !extra) return st ? CP_BAD_PARAMS : CP_NO_MEMORY;
    kinst_t* k = alg->state;
    if (enc) {
        int rc = CP_OK;
        if (st->alg->family == STD_CBC) {
            rc = std_random(extra, st->alg->iv_len);
        } else {
            uint64_t c = __atomic_add_fetch(&k->iv_counter, 1, __ATOMIC_SEQ_CST);
            memcpy(extra, &c, 8);
        }
        if (rc != CP_OK) return rc;
    }
    return len ? std_cipher_run(st, enc, extra, in, out, len) : CP_OK;
}

static int k_encrypt(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* extra) {
    (void)out_len;
    return k_cipher(alg, 1, in, len, out, extra);
}
static int k_decrypt(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* extra) {
    (void)out_len;
    return k_cipher(alg, 0, in, len, out, extra);
}

static int k_aead(CP_KALG* alg, int enc, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                  void* extra) {
    std_state_t* st = state_of(alg);
    if (!st) return CP_NO_MEMORY;
    if (!st->aead_started) {
        if (!extra) return CP_BAD_PARAMS;
        if (enc) {
            kinst_t* k = alg->state;
            uint64_t c = __atomic_add_fetch(&k->iv_counter, 1, __ATOMIC_SEQ_CST);
            memcpy(extra, &c, 8);
        }
        int rc = std_aead_begin(st, enc, extra, out_len ? *out_len : 16);
        return rc == CP_OK ? std_aead_aad(st, enc, in, len) : rc;
    }
    if (in && len) return std_aead_data(st, enc, in, out, len);
    int rc = std_aead_final(st, enc, out, enc ? NULL : extra);
    if (rc == CP_OK && out_len) *out_len = st->icv_len;
    return rc;
}

static int k_aead_enc(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* extra) {
    return k_aead(alg, 1, in, len, out, out_len, extra);
}
static int k_aead_dec(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* extra) {
    return k_aead(alg, 0, in, len, out, out_len, extra);
}

static cp_kalg_entries_t entries_for(const std_alg_t* a) {
    cp_kalg_entries_t e = {k_open, k_reopen, k_close, k_mac, k_mac};
    switch (a->family) {
        case STD_HASH: e.transform = e.inverse = k_hash; break;
        case STD_CBC:
        case STD_CTR:
            e.transform = k_encrypt;
            e.inverse = k_decrypt;
            break;
        case STD_GCM:
        case STD_CCM:
        case STD_GMAC:
            e.transform = k_aead_enc;
            e.inverse = k_aead_dec;
            break;
        default: break;
    }
    return e;
}

/* ---- the device ---- */

static void describe(CP_PLUGIN_DESC* d) {
    memset(d, 0, sizeof *d);
    strcpy(d->Name, STDPLUG_KERNEL_NAME);
    d->VersionMajor = 1;
    memcpy(d->Date, "20240601", 8);
    strcpy(d->CompanyName, "Kormine");
    d->Flags = CP_FLAG_KERNEL;
    d->Algs = g_count;
}

/* Buffer: u32 input length, u32 output capacity, data; the answer over it. */
static long dev_ioctl(void* file, unsigned int cmd, unsigned long arg) {
    (void)file;
    uint8_t head[12] = {0};
    if (ki_copy_from_user(head, (void*)arg, 8)) return -EFAULT;
    uint32_t n, cap, what;
    DeSerialize2(head, &n, &cap);
    if (n >= 4 && ki_copy_from_user(head + 8, (uint8_t*)arg + 8, 4)) return -EFAULT;
    DeSerialize1(head + 8, &what);
    if (cmd == IOCTL_CP_LOAD_PLUGIN) return 0;
    if (cmd == IOCTL_CP_REMOVE_PLUGIN) {
        uint8_t ans[8];
        Serialize2(ans, 4, cpm_plugin_use_count(g_plugin));
        return ki_copy_to_user((void*)arg, ans, sizeof ans) ? -EFAULT : 0;
    }
    if (cmd != IOCTL_CP_GETPLUGINCONF || n < 4 || cap > (1u << 20)) return -EINVAL;
    uint32_t want = CP_PLUGIN_DESC_SIZE + (what ? CP_KALG_RECORD_SIZE * g_count : 0);
    if (cap < want) return -EINVAL;
    uint8_t* ans = calloc(1, 8 + want);
    if (!ans) return -ENOMEM;
    CP_PLUGIN_DESC d;
    describe(&d);
    cp_plugin_desc_encode(ans + 8, &d);
    for (unsigned i = 0; what && i < g_count; i++) {
        CP_ALG_INFO info = g_algs[i]->info;
        info.Flags = CP_FLAG_KERNEL | CP_FLAG_MULTICORE | (std_alg_available(g_algs[i]) ? CP_FLAG_AVAILABLE : 0);
        cp_kalg_record_encode(ans + 8 + CP_PLUGIN_DESC_SIZE + CP_KALG_RECORD_SIZE * i, &info, g_slots[i]);
    }
    Serialize2(ans, 4 + want, CP_OK);
    long rc = ki_copy_to_user((void*)arg, ans, 8 + want) ? -EFAULT : 0;
    free(ans);
    return rc;
}

static int dev_open(void** file) {
    *file = NULL;
    return 0;
}
static void dev_release(void* file) { (void)file; }
static long dev_read(void* file, void* buf, size_t count) {
    (void)file;
    (void)buf;
    (void)count;
    return -EINVAL;
}
static int dev_poll(void* file, uint32_t timeout_usec) {
    (void)file;
    (void)timeout_usec;
    return 0;
}
/* The device layer sends what these records name: the 8-byte head and the
 * larger of the input length and the output capacity. */
static const kdev_ioctl_layout_t k_dev_ioctls[] = {
    {IOCTL_CP_GETPLUGINCONF, 8, 8, 2, {0, 4}, 8 + (1u << 20)},
    {IOCTL_CP_REMOVE_PLUGIN, 8, 8, 2, {0, 4}, 8 + (1u << 20)},
    {IOCTL_CP_LOAD_PLUGIN, 8, 8, 2, {0, 4}, 8 + (1u << 20)},
};
static const kdev_ops_t k_dev_ops = {
    dev_open, dev_release, dev_ioctl, dev_read, dev_poll, k_dev_ioctls, sizeof k_dev_ioctls / sizeof k_dev_ioctls[0]};

static void pin(void) { KI_ATOMIC_INC(&g_module_refs); }
static void unpin(void) { KI_ATOMIC_DEC(&g_module_refs); }

EXPORT int kmod_init(void) {
    static const cp_kplugin_ops_t ops = {STDPLUG_KERNEL_NAME, pin, unpin};
    if (!cpm_register_plugin(&ops, &g_plugin, &g_owner_id)) return -ENOMEM;
    unsigned n;
    const std_alg_t* t = std_alg_table(&n);
    g_count = 0;
    memset(g_probed, 0, sizeof g_probed);
    for (unsigned i = 0; i < n && g_count < MAX_ALGS; i++) {
        if (!std_family_at_level(t[i].family, CP_FLAG_KERNEL)) continue;
        cp_kalg_entries_t e = entries_for(&t[i]);
        if (!cpm_register_entries(g_plugin, &e, g_slots[g_count])) {
            cpm_unregister_plugin(g_plugin);
            return -ENOMEM;
        }
        g_algs[g_count++] = &t[i];
    }
    int rc = kmod_register_device(STDPLUG_KERNEL_NAME, &k_dev_ops);
    if (rc != 0) cpm_unregister_plugin(g_plugin);
    return rc;
}

EXPORT int kmod_exit(void) {
    if (cpm_plugin_use_count(g_plugin) != 0) return -EBUSY;
    kmod_unregister_device(STDPLUG_KERNEL_NAME);
    if (!cpm_unregister_plugin(g_plugin)) return -EBUSY;
    g_plugin = NULL;
    return 0;
}
