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
/* Called after each registration or removal that changed the registered
 * hooks, outside the registry's lock (it may count them), in the thread that
 * made the change; none when fn is NULL. A capture back end sets it to bring
 * the kernel's packets only to the hooks that are there. */
typedef void (*ki_nf_hooks_changed_fn)(void);
void ki_nf_set_hooks_changed(ki_nf_hooks_changed_fn fn);
/* Hooks registered for (pf, hooknum). */
unsigned int ki_nf_hook_count(int pf, unsigned int hooknum);
/* Hooks registered for (pf, hooknum) whose priority is above thresh. */
unsigned int ki_nf_hook_count_after(int pf, unsigned int hooknum, int thresh);
/* nf_hook_thresh: runs only the hooks whose priority is above thresh (those
 * behind a module that re-injects); on ACCEPT the packet goes to okfn, on
 * DROP it is freed. The result of okfn, 0 stolen, or -1 dropped. */
int ki_nf_reinject(int pf, unsigned int hooknum, ki_skb_t* skb, const ki_net_device_t* in, const ki_net_device_t* out,
                   ki_nf_okfn okfn, int thresh);

/* ---- where packets leave: served by the capture back end in use ---- */
typedef struct ki_nf_backend {
    /* dev_queue_xmit: a whole link-layer frame for skb->dev. */
    int (*dev_queue_xmit)(ki_skb_t* skb);
    /* arp_xmit: an ARP packet (MAC header in front of data) for skb->dev. */
    int (*arp_xmit)(ki_skb_t* skb);
    /* The route's output: an IPv4 packet the module built or transformed. */
    int (*ip_output)(ki_skb_t* skb);
} ki_nf_backend_t;

/* The back end serves from now on (none: every transmission frees the packet
 * and answers -19). */
void ki_nf_set_backend(const ki_nf_backend_t* backend);
int ki_dev_queue_xmit(ki_skb_t* skb);
int ki_arp_xmit(ki_skb_t* skb);
int ki_ip_output(ki_skb_t* skb);
/* icmp_send: an ICMP error about the IPv4 packet in skb (skb stays the
 * caller's); the error leaves through ki_ip_output with source 0, which the
 * route fills in. info is the host-order data word (the MTU for type 3 code 4). */
void ki_icmp_send(const ki_skb_t* skb, int type, int code, uint32_t info);
/* The MTU the last "fragmentation needed" error from ki_icmp_send told src
 * (host order) for dst, 0 when none is known. */
uint32_t ki_icmp_told_mtu(uint32_t src, uint32_t dst);

#ifdef __cplusplus
}
#endif

#endif
