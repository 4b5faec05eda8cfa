/* The hook registry (see ki_nf.h). */
#include "ki/ki_nf.h"

#include <stdlib.h>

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

static void remove_ops(ki_nf_hook_ops_t* ops) {
    for (hook_entry_t** p = &g_hooks; *p; p = &(*p)->next) {
        if ((*p)->ops == ops) {
            hook_entry_t* e = *p;
            *p = e->next;
            free(e);
            return;
        }
    }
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
    return 0;
}

void ki_nf_unregister_hooks(ki_nf_hook_ops_t* ops, unsigned int n) {
    pthread_rwlock_wrlock(&g_hooks_lock);
    for (unsigned int i = 0; i < n; i++) remove_ops(&ops[i]);
    pthread_rwlock_unlock(&g_hooks_lock);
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
