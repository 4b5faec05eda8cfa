/* Packet hook registration. The module registers its hooks here; the capture
 * back ends (real traffic, test injection) run them for each packet. */
#ifndef KI_KI_NF_H
#define KI_KI_NF_H

#include "ki/ki_skb.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { KI_NF_DROP = 0, KI_NF_ACCEPT = 1, KI_NF_STOLEN = 2, KI_NF_QUEUE = 3, KI_NF_REPEAT = 4 };
enum { KI_NFPROTO_IPV4 = 2, KI_NFPROTO_ARP = 3, KI_NFPROTO_BRIDGE = 7 };
enum {
    KI_NF_INET_PRE_ROUTING = 0,
    KI_NF_INET_LOCAL_IN = 1,
    KI_NF_INET_FORWARD = 2,
    KI_NF_INET_LOCAL_OUT = 3,
    KI_NF_INET_POST_ROUTING = 4,
    KI_NF_HOOKS = 5
};

typedef int (*ki_nf_okfn)(ki_skb_t* skb);
typedef unsigned int (*ki_nf_hookfn)(unsigned int hooknum, ki_skb_t* skb, const ki_net_device_t* in,
                                     const ki_net_device_t* out, ki_nf_okfn okfn);

typedef struct ki_nf_hook_ops {
    ki_nf_hookfn hook;
    int pf;
    unsigned int hooknum;
    int priority; /* lower runs first */
} ki_nf_hook_ops_t;

/* 0, or a negative error (nothing registered then). */
int ki_nf_register_hooks(ki_nf_hook_ops_t* ops, unsigned int n);
void ki_nf_unregister_hooks(ki_nf_hook_ops_t* ops, unsigned int n);
/* Runs the hooks of (pf, hooknum) in priority order in hook context until one
 * answers other than ACCEPT; that verdict, or ACCEPT. */
unsigned int ki_nf_hook_run(int pf, unsigned int hooknum, ki_skb_t* skb, const ki_net_device_t* in,
                            const ki_net_device_t* out, ki_nf_okfn okfn);
/* Hooks registered for (pf, hooknum). */
unsigned int ki_nf_hook_count(int pf, unsigned int hooknum);

#ifdef __cplusplus
}
#endif

#endif
