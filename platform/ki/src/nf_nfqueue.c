/* The NFQUEUE capture back end (see ki_nfqueue.h). A queued packet's verdict
 * is given when the hooks decide it: ACCEPT and DROP at once; a packet the
 * module steals keeps its queue entry until the module hands it back (the
 * verdict ACCEPT with its current bytes) or frees it (DROP). */
#include "ki/ki_nfqueue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netfilter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ki/ki_nf.h"
#include "ki_internal.h"

#define NFQ_MAX_DEVICES 64

typedef struct nfq_state {
    ki_nfq_config_t cfg;
    struct nfq_handle* h;
    struct nfq_q_handle* qh;
    int raw_fd;
    int arp_fd;
    pthread_t rx, arp_rx;
    int rx_started, arp_started;
    volatile int stopping;
    pthread_mutex_t verdict_lock;
    pthread_mutex_t dev_lock;
    ki_net_device_t* devs[NFQ_MAX_DEVICES];
    int ndevs;
    int rules_installed[KI_NFQ_RULES];
    char rules[KI_NFQ_RULES][KI_NFQ_RULE_WORDS][32];
} nfq_state_t;

static nfq_state_t g;

/* The queue entry a captured buffer holds, with the bytes as queued: an
 * unchanged packet is accepted without its bytes, since the kernel takes
 * bytes given back as a rewrite and drops a pending checksum offload. */
typedef struct nfq_entry {
    uint32_t id;
    uint32_t len;
    uint8_t bytes[];
} nfq_entry_t;

/* ---- rules ---- */
static int run_iptables(char words[KI_NFQ_RULE_WORDS][32], const char* action) {
    char* argv[KI_NFQ_RULE_WORDS + 2];
    int n = 0;
    argv[n++] = "iptables";
    argv[n++] = "-w";
    for (int i = 0; i < KI_NFQ_RULE_WORDS && words[i][0]; i++) argv[n++] = i == 2 ? (char*)action : words[i];
    argv[n] = NULL;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        execvp("iptables", argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

static void set_rule(int i, const char* spec) {
    memset(g.rules[i], 0, sizeof g.rules[i]);
    char copy[512];
    snprintf(copy, sizeof copy, "%s", spec);
    int w = 0;
    for (char* tok = strtok(copy, " "); tok && w < KI_NFQ_RULE_WORDS - 1; tok = strtok(NULL, " "))
        snprintf(g.rules[i][w++], sizeof g.rules[i][0], "%s", tok);
}

static void build_rules(void) {
    char spec[512];
    /* Words: -t TABLE <action> CHAIN ...; the action word is replaced by -I/-A/-D. */
    snprintf(spec, sizeof spec,
             "-t raw -I PREROUTING ! -i lo -m mark ! --mark 0x%x -j NFQUEUE --queue-num %u --queue-bypass",
             g.cfg.mark, g.cfg.queue_num);
    set_rule(0, spec);
    snprintf(spec, sizeof spec,
             "-t mangle -A POSTROUTING ! -o lo -m mark ! --mark 0x%x -j NFQUEUE --queue-num %u --queue-bypass",
             g.cfg.mark, g.cfg.queue_num);
    set_rule(1, spec);
    snprintf(spec, sizeof spec,
             "-t mangle -A FORWARD -m mark ! --mark 0x%x -j NFQUEUE --queue-num %u --queue-bypass", g.cfg.mark,
             g.cfg.queue_num);
    set_rule(2, spec);
}

static void remove_rules(void) {
    for (int i = KI_NFQ_RULES - 1; i >= 0; i--) {
        if (!g.rules_installed[i]) continue;
        run_iptables(g.rules[i], "-D");
        g.rules_installed[i] = 0;
    }
}

/* ---- devices ---- */
static ki_net_device_t* device_of(int ifindex) {
    if (ifindex <= 0) return NULL;
    pthread_mutex_lock(&g.dev_lock);
    for (int i = 0; i < g.ndevs; i++)
        if (g.devs[i]->ifindex == ifindex) {
            pthread_mutex_unlock(&g.dev_lock);
            return g.devs[i];
        }
    ki_net_device_t* d = NULL;
    char name[IF_NAMESIZE];
    if (g.ndevs < NFQ_MAX_DEVICES && if_indextoname((unsigned)ifindex, name) && (d = calloc(1, sizeof *d))) {
        snprintf(d->name, sizeof d->name, "%s", name);
        d->ifindex = ifindex;
        d->hard_header_len = 14;
        d->has_header_ops = 1;
        d->mtu = 1500;
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        if (s >= 0) {
            if (ioctl(s, SIOCGIFMTU, &ifr) == 0) d->mtu = (uint32_t)ifr.ifr_mtu;
            if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_LOOPBACK)) d->flags |= KI_IFF_LOOPBACK;
            if (ioctl(s, SIOCGIFHWADDR, &ifr) == 0) memcpy(d->dev_addr, ifr.ifr_hwaddr.sa_data, 6);
            close(s);
        }
        g.devs[g.ndevs++] = d;
    }
    pthread_mutex_unlock(&g.dev_lock);
    return d;
}

/* ---- verdicts and sending ---- */
static void verdict(uint32_t id, uint32_t v, const ki_skb_t* skb) {
    uint8_t* copy = NULL;
    uint32_t len = 0;
    if (skb) {
        len = skb->len;
        copy = malloc(len ? len : 1);
        if (!copy || ki_skb_copy_bits(skb, 0, copy, len)) {
            free(copy);
            copy = NULL;
            len = 0;
        }
    }
    pthread_mutex_lock(&g.verdict_lock);
    if (g.qh) nfq_set_verdict(g.qh, id, v, len, copy);
    pthread_mutex_unlock(&g.verdict_lock);
    free(copy);
}

/* The buffer's queue entry, taken off it; 0 when it has none. With
 * changed set, *changed tells whether the bytes differ from those queued. */
static int untag_changed(ki_skb_t* skb, uint32_t* id, int* changed) {
    nfq_entry_t* e = skb->nf_owner;
    if (!e) return 0;
    *id = e->id;
    if (changed) {
        *changed = 1;
        if (skb->len == e->len) {
            uint8_t* now = malloc(e->len ? e->len : 1);
            if (now && ki_skb_copy_bits(skb, 0, now, e->len) == 0) *changed = memcmp(now, e->bytes, e->len) != 0;
            free(now);
        }
    }
    free(e);
    skb->nf_owner = NULL;
    skb->destructor = NULL;
    return 1;
}

static int untag(ki_skb_t* skb, uint32_t* id) { return untag_changed(skb, id, NULL); }

static void on_free(ki_skb_t* skb) {
    uint32_t id;
    if (untag(skb, &id)) verdict(id, NF_DROP, NULL);
}

static int raw_send(ki_skb_t* skb) {
    uint8_t buf[65536];
    uint32_t len = skb->len;
    int rc = -22;
    if (len >= 20 && len <= sizeof buf && ki_skb_copy_bits(skb, 0, buf, len) == 0) {
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        memcpy(&to.sin_addr, buf + 16, 4);
        rc = sendto(g.raw_fd, buf, len, 0, (struct sockaddr*)&to, sizeof to) == (ssize_t)len ? 0 : -errno;
    }
    ki_kfree_skb(skb);
    return rc;
}

/* The continuation: the packet goes on in the stack. */
static int continue_packet(ki_skb_t* skb) {
    uint32_t id;
    int changed;
    if (untag_changed(skb, &id, &changed)) {
        verdict(id, NF_ACCEPT, changed ? skb : NULL);
        ki_kfree_skb(skb);
        return 0;
    }
    return raw_send(skb); /* a packet the module made */
}

/* A whole frame (from the MAC header on) out of skb->dev. */
static int packet_send(ki_skb_t* skb) {
    int rc = -19;
    uint32_t id;
    if (untag(skb, &id)) verdict(id, NF_DROP, NULL);
    int32_t front = skb->mac_header >= 0 ? (int32_t)(skb->data - skb->head) - skb->mac_header : 0;
    uint32_t pre = front > 0 ? (uint32_t)front : 0;
    uint8_t buf[65536 + 64];
    if (skb->dev && skb->len + pre <= sizeof buf && g.arp_fd >= 0) {
        memcpy(buf, skb->data - pre, pre);
        ki_skb_copy_bits(skb, 0, buf + pre, skb->len);
        struct sockaddr_ll to;
        memset(&to, 0, sizeof to);
        to.sll_family = AF_PACKET;
        to.sll_ifindex = skb->dev->ifindex;
        to.sll_halen = 6;
        memcpy(to.sll_addr, buf, 6);
        rc = sendto(g.arp_fd, buf, skb->len + pre, 0, (struct sockaddr*)&to, sizeof to) >= 0 ? 0 : -errno;
    }
    ki_kfree_skb(skb);
    return rc;
}

static int ip_output(ki_skb_t* skb) {
    uint32_t id;
    if (untag(skb, &id)) verdict(id, NF_DROP, NULL); /* replaced by the resent copy */
    return raw_send(skb);
}

static const ki_nf_backend_t nfq_backend = {packet_send, packet_send, ip_output};

/* ---- reading the queue ---- */
static int on_packet(struct nfq_q_handle* qh, struct nfgenmsg* msg, struct nfq_data* nfa, void* data) {
    (void)qh;
    (void)msg;
    (void)data;
    struct nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph) return 0;
    uint32_t id = ntohl(ph->packet_id);
    unsigned char* payload = NULL;
    int len = nfq_get_payload(nfa, &payload);
    ki_skb_t* skb = len > 0 ? ki_alloc_skb((uint32_t)len + 128, 0) : NULL;
    nfq_entry_t* e = skb ? malloc(sizeof *e + (size_t)len) : NULL;
    if (!skb || !e) {
        ki_kfree_skb(skb);
        verdict(id, NF_ACCEPT, NULL); /* cannot hold it: let the stack have it */
        return 0;
    }
    ki_skb_reserve(skb, 128);
    memcpy(ki_skb_put(skb, (uint32_t)len), payload, (size_t)len);
    ki_skb_reset_network_header(skb);
    skb->protocol = htons(ETH_P_IP);
    ki_net_device_t* in = device_of((int)nfq_get_indev(nfa));
    ki_net_device_t* out = device_of((int)nfq_get_outdev(nfa));
    skb->dev = in ? in : out;
    e->id = id;
    e->len = (uint32_t)len;
    memcpy(e->bytes, payload, (size_t)len);
    skb->nf_owner = e;
    skb->destructor = on_free;
    unsigned int hook = ph->hook == NF_INET_PRE_ROUTING    ? KI_NF_INET_PRE_ROUTING
                        : ph->hook == NF_INET_POST_ROUTING ? KI_NF_INET_POST_ROUTING
                                                           : KI_NF_INET_FORWARD;
    unsigned int v = ki_nf_hook_run(KI_NFPROTO_IPV4, hook, skb, hook == KI_NF_INET_POST_ROUTING ? NULL : in,
                                    hook == KI_NF_INET_PRE_ROUTING ? NULL : out, continue_packet);
    if (v == KI_NF_ACCEPT) {
        uint32_t eid;
        if (untag(skb, &eid)) verdict(eid, NF_ACCEPT, NULL);
        ki_kfree_skb(skb);
    } else if (v != KI_NF_STOLEN) {
        ki_kfree_skb(skb); /* DROP through the destructor */
    }
    return 0;
}

static void* rx_main(void* arg) {
    (void)arg;
    int fd = nfq_fd(g.h);
    char buf[65536 + 4096];
    while (!g.stopping) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) nfq_handle_packet(g.h, buf, (int)n);
    }
    return NULL;
}

static int arp_continue(ki_skb_t* skb) {
    ki_kfree_skb(skb); /* the stack has its own copy already */
    return 0;
}

static void* arp_main(void* arg) {
    (void)arg;
    uint8_t buf[2048];
    while (!g.stopping) {
        struct pollfd p = {g.arp_fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        struct sockaddr_ll from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(g.arp_fd, buf, sizeof buf, 0, (struct sockaddr*)&from, &fl);
        if (n < 14 + 28 || from.sll_pkttype == PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_ARP)) continue;
        ki_skb_t* skb = ki_alloc_skb((uint32_t)n + 64, 0);
        if (!skb) continue;
        ki_skb_reserve(skb, 64);
        memcpy(ki_skb_put(skb, (uint32_t)n), buf, (size_t)n);
        skb->mac_header = (int32_t)(skb->data - skb->head);
        ki_skb_pull(skb, 14);
        skb->mac_len = 14;
        ki_skb_reset_network_header(skb);
        skb->protocol = htons(ETH_P_ARP);
        ki_net_device_t* in = device_of(from.sll_ifindex);
        skb->dev = in;
        unsigned int v = ki_nf_hook_run(KI_NFPROTO_ARP, 0, skb, in, NULL, arp_continue);
        if (v != KI_NF_STOLEN) ki_kfree_skb(skb);
    }
    return NULL;
}

/* ---- start and stop ---- */
static int fail(char* err, size_t n, const char* what) {
    snprintf(err, n, "%s: %s", what, strerror(errno));
    ki_nfq_quiesce();
    ki_nfq_stop();
    return -1;
}

int ki_nfq_start(const ki_nfq_config_t* cfg, char* err, size_t errlen) {
    memset(&g, 0, sizeof g);
    g.cfg = *cfg;
    g.raw_fd = g.arp_fd = -1;
    pthread_mutex_init(&g.verdict_lock, NULL);
    pthread_mutex_init(&g.dev_lock, NULL);
    if (!cfg->mark) {
        errno = EINVAL;
        return fail(err, errlen, "NFQUEUE mark");
    }
    g.raw_fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (g.raw_fd < 0) return fail(err, errlen, "raw socket");
    int mark = (int)cfg->mark;
    if (setsockopt(g.raw_fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark)) return fail(err, errlen, "SO_MARK");
    g.arp_fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
    if (g.arp_fd < 0) return fail(err, errlen, "packet socket");
    g.h = nfq_open();
    if (!g.h) return fail(err, errlen, "nfq_open");
    g.qh = nfq_create_queue(g.h, cfg->queue_num, on_packet, NULL);
    if (!g.qh) return fail(err, errlen, "nfq_create_queue");
    if (nfq_set_mode(g.qh, NFQNL_COPY_PACKET, 0xFFFF) < 0) return fail(err, errlen, "nfq_set_mode");
    nfq_set_queue_maxlen(g.qh, 8192);
    nfnl_rcvbufsiz(nfq_nfnlh(g.h), 8u << 20);
    int one = 1;
    setsockopt(nfq_fd(g.h), SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    ki_nf_set_backend(&nfq_backend);
    if (pthread_create(&g.rx, NULL, rx_main, NULL)) return fail(err, errlen, "queue thread");
    g.rx_started = 1;
    if (cfg->arp) {
        if (pthread_create(&g.arp_rx, NULL, arp_main, NULL)) return fail(err, errlen, "ARP thread");
        g.arp_started = 1;
    }
    build_rules();
    for (int i = 0; i < KI_NFQ_RULES; i++) {
        if (i == 2 && !cfg->forward) continue;
        const char* action = g.rules[i][2];
        if (run_iptables(g.rules[i], action)) {
            errno = EPERM;
            return fail(err, errlen, "iptables");
        }
        g.rules_installed[i] = 1;
    }
    return 0;
}

void ki_nfq_quiesce(void) {
    remove_rules();
    g.stopping = 1;
    if (g.rx_started) pthread_join(g.rx, NULL);
    if (g.arp_started) pthread_join(g.arp_rx, NULL);
    g.rx_started = g.arp_started = 0;
}

void ki_nfq_stop(void) {
    ki_nf_set_backend(NULL);
    pthread_mutex_lock(&g.verdict_lock);
    if (g.qh) nfq_destroy_queue(g.qh);
    g.qh = NULL;
    pthread_mutex_unlock(&g.verdict_lock);
    if (g.h) nfq_close(g.h);
    g.h = NULL;
    if (g.raw_fd >= 0) close(g.raw_fd);
    if (g.arp_fd >= 0) close(g.arp_fd);
    g.raw_fd = g.arp_fd = -1;
    for (int i = 0; i < g.ndevs; i++) free(g.devs[i]);
    g.ndevs = 0;
}
