/* The hook registry (see ki_nf.h). */
#include "ki/ki_nf.h"
#include "ki/ki_byteorder.h"

#include <stdlib.h>
#include <string.h>

#include "ki_internal.h"

typedef struct hook_entry {
    struct hook_entry* next;
    ki_nf_hook_ops_t* ops;
} hook_entry_t;

static pthread_rwlock_t g_hooks_lock = PTHREAD_RWLOCK_INITIALIZER;
static hook_entry_t* g_hooks;

static int insert(ki_nf_hook_ops_t* ops) {
    hook_entry_t* e = malloc(sizeof *e);
    if (!e) return 0;
    e->ops = ops;
    hook_entry_t** p = &g_hooks;
    while (*p && (*p)->ops->priority <= ops->priority) p = &(*p)->next;
    e->next = *p;
    *p = e;
    return 1;
}

/* 1 when ops was registered. */
static int remove_ops(ki_nf_hook_ops_t* ops) {
    for (hook_entry_t** p = &g_hooks; *p; p = &(*p)->next) {
        if ((*p)->ops == ops) {
            hook_entry_t* e = *p;
            *p = e->next;
            free(e);
            return 1;
        }
    }
    return 0;
}

static ki_nf_hooks_changed_fn g_changed;

void ki_nf_set_hooks_changed(ki_nf_hooks_changed_fn fn) { __atomic_store_n(&g_changed, fn, __ATOMIC_SEQ_CST); }

static void tell_changed(void) {
    ki_nf_hooks_changed_fn fn = __atomic_load_n(&g_changed, __ATOMIC_SEQ_CST);
    if (fn) fn();
}

int ki_nf_register_hooks(ki_nf_hook_ops_t* ops, unsigned int n) {
    pthread_rwlock_wrlock(&g_hooks_lock);
    for (unsigned int i = 0; i < n; i++) {
        if (ops[i].hooknum >= KI_NF_HOOKS || !ops[i].hook || !insert(&ops[i])) {
            while (i--) remove_ops(&ops[i]);
            pthread_rwlock_unlock(&g_hooks_lock);
            return -22;
        }
    }
    pthread_rwlock_unlock(&g_hooks_lock);
    if (n) tell_changed();
    return 0;
}

void ki_nf_unregister_hooks(ki_nf_hook_ops_t* ops, unsigned int n) {
    int removed = 0;
    pthread_rwlock_wrlock(&g_hooks_lock);
    for (unsigned int i = 0; i < n; i++) removed |= remove_ops(&ops[i]);
    pthread_rwlock_unlock(&g_hooks_lock);
    if (removed) tell_changed();
}

unsigned int ki_nf_hook_run(int pf, unsigned int hooknum, ki_skb_t* skb, const ki_net_device_t* in,
                            const ki_net_device_t* out, ki_nf_okfn okfn) {
    unsigned int verdict = KI_NF_ACCEPT;
    ki_softirq_enter();
    pthread_rwlock_rdlock(&g_hooks_lock);
    for (hook_entry_t* e = g_hooks; e && verdict == KI_NF_ACCEPT; e = e->next)
        if (e->ops->pf == pf && e->ops->hooknum == hooknum) verdict = e->ops->hook(hooknum, skb, in, out, okfn);
    pthread_rwlock_unlock(&g_hooks_lock);
    ki_softirq_exit();
    return verdict;
}

unsigned int ki_nf_hook_count(int pf, unsigned int hooknum) {
    unsigned int n = 0;
    pthread_rwlock_rdlock(&g_hooks_lock);
    for (hook_entry_t* e = g_hooks; e; e = e->next) n += e->ops->pf == pf && e->ops->hooknum == hooknum;
    pthread_rwlock_unlock(&g_hooks_lock);
    return n;
}

unsigned int ki_nf_hook_count_after(int pf, unsigned int hooknum, int thresh) {
    unsigned int n = 0;
    pthread_rwlock_rdlock(&g_hooks_lock);
    for (hook_entry_t* e = g_hooks; e; e = e->next)
        n += e->ops->pf == pf && e->ops->hooknum == hooknum && e->ops->priority > thresh;
    pthread_rwlock_unlock(&g_hooks_lock);
    return n;
}

int ki_nf_reinject(int pf, unsigned int hooknum, ki_skb_t* skb, const ki_net_device_t* in, const ki_net_device_t* out,
                   ki_nf_okfn okfn, int thresh) {
    unsigned int verdict = KI_NF_ACCEPT;
    pthread_rwlock_rdlock(&g_hooks_lock);
    for (hook_entry_t* e = g_hooks; e && verdict == KI_NF_ACCEPT; e = e->next)
        if (e->ops->pf == pf && e->ops->hooknum == hooknum && e->ops->priority > thresh)
            verdict = e->ops->hook(hooknum, skb, in, out, okfn);
    pthread_rwlock_unlock(&g_hooks_lock);
    if (verdict == KI_NF_ACCEPT) return okfn(skb);
    if (verdict == KI_NF_DROP) {
        ki_kfree_skb(skb);
        return -1;
    }
    return 0;
}

/* ---- transmission ---- */
static const ki_nf_backend_t* g_backend;

void ki_nf_set_backend(const ki_nf_backend_t* backend) { __atomic_store_n(&g_backend, backend, __ATOMIC_SEQ_CST); }

static const ki_nf_backend_t* backend(void) { return __atomic_load_n(&g_backend, __ATOMIC_SEQ_CST); }

#define KI_ENODEV (-19)
int ki_dev_queue_xmit(ki_skb_t* skb) {
    const ki_nf_backend_t* b = backend();
    if (b && b->dev_queue_xmit) return b->dev_queue_xmit(skb);
    ki_kfree_skb(skb);
    return KI_ENODEV;
}

int ki_arp_xmit(ki_skb_t* skb) {
    const ki_nf_backend_t* b = backend();
    if (b && b->arp_xmit) return b->arp_xmit(skb);
    ki_kfree_skb(skb);
    return KI_ENODEV;
}

int ki_ip_output(ki_skb_t* skb) {
    const ki_nf_backend_t* b = backend();
    if (b && b->ip_output) return b->ip_output(skb);
    ki_kfree_skb(skb);
    return KI_ENODEV;
}

/* The MTUs told to senders in "fragmentation needed" errors, per sender and
 * destination (a small table; a displaced entry is told again when next
 * needed). NFQUEUE does not carry a forwarded super-packet's segment size,
 * and a sender cuts its segments to what it was told, not to the link MTU. */
#define TOLD_SLOTS 256u
typedef struct told_mtu {
    uint32_t src, dst, mtu;
} told_mtu_t;
static told_mtu_t g_told[TOLD_SLOTS];
static pthread_mutex_t g_told_lock = PTHREAD_MUTEX_INITIALIZER;

static unsigned told_slot(uint32_t src, uint32_t dst) {
    uint32_t h = (src * 0x9E3779B1u) ^ (dst * 0x85EBCA77u);
    return (h >> 24) % TOLD_SLOTS;
}

static void remember_told_mtu(uint32_t src, uint32_t dst, uint32_t mtu) {
    told_mtu_t* t = &g_told[told_slot(src, dst)];
    pthread_mutex_lock(&g_told_lock);
    t->src = src;
    t->dst = dst;
    t->mtu = mtu;
    pthread_mutex_unlock(&g_told_lock);
}

uint32_t ki_icmp_told_mtu(uint32_t src, uint32_t dst) {
    const told_mtu_t* t = &g_told[told_slot(src, dst)];
    pthread_mutex_lock(&g_told_lock);
    uint32_t mtu = t->src == src && t->dst == dst ? t->mtu : 0;
    pthread_mutex_unlock(&g_told_lock);
    return mtu;
}

/* As the kernel does: the error quotes as much of the packet as fits in 576 bytes. */
#define ICMP_ERR_MAX 576u
void ki_icmp_send(const ki_skb_t* skb, int type, int code, uint32_t info) {
    uint8_t ip[20];
    if (skb->len < 20 || ki_skb_copy_bits(skb, 0, ip, 20)) return;
    uint32_t quote = skb->len < ICMP_ERR_MAX - 28 ? skb->len : ICMP_ERR_MAX - 28;
    uint32_t total = 28 + quote;
    ki_skb_t* e = ki_alloc_skb(64 + total, 0);
    if (!e) return;
    ki_skb_reserve(e, 64);
    uint8_t* p = ki_skb_put(e, total);
    memset(p, 0, 28);
    p[0] = 0x45;
    ki_store_be16(p + 2, total);
    p[8] = 64;
    p[9] = 1;
    memcpy(p + 16, ip + 12, 4); /* back to the sender; the source is the route's */
    p[20] = (uint8_t)type;
    p[21] = (uint8_t)code;
    ki_store_be16(p + 24, info >> 16);
    ki_store_be16(p + 26, info);
    ki_skb_copy_bits(skb, 0, p + 28, quote);
    if (type == 3 && code == 4 && (info & 0xFFFF) != 0)
        remember_told_mtu(ki_load_be32(ip + 12), ki_load_be32(ip + 16), info & 0xFFFF);
    ki_store_be16(p + 22, ki_skb_checksum(e, 20, 8 + quote, 0));
    ki_store_be16(p + 10, ki_skb_checksum(e, 0, 20, 0));
    ki_skb_reset_network_header(e);
    e->protocol = ki_htons(0x0800); /* IPv4 */
    e->dev = skb->dev;
    ki_ip_output(e);
}
