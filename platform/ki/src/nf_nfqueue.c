/* The NFQUEUE capture back end (see ki_nfqueue.h): its rules, its devices,
 * where packets leave, ARP capture, start and stop. A queued packet's
 * verdict is given when the hooks decide it: ACCEPT and DROP at once; a
 * packet the module steals keeps its queue entry until the module hands it
 * back (ACCEPT, with its bytes only when they changed) or frees it (DROP). */
#define _GNU_SOURCE
#include "ki/ki_nfqueue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netfilter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ki/ki_byteorder.h"
#include "ki_internal.h"
#include "nfq_internal.h"

/* Devices by interface index: looked up for every packet without a lock;
 * made once, under the lock, and kept until the stop. */
#define NFQ_DEVICE_INDEXES 4096
#define NFQ_RULE_WORDS 32
#define NFQ_RULES 3
#define NFQ_FORWARD_RULE 2
/* The most bytes a verdict's payload attribute can carry (its 16-bit length). */
#define NFQ_PAYLOAD_MAX (0xFFFFu - 4u)

static struct {
    ki_nfq_config_t cfg;
    nfq_queue_t* queues;
    unsigned nqueues;
    int raw_fd;
    int arp_fd;
    pthread_t arp_rx;
    int arp_started;
    volatile int stopping;
    pthread_mutex_t dev_lock;
    ki_net_device_t* devs[NFQ_DEVICE_INDEXES];
    int rules_installed[NFQ_RULES];
    char rules[NFQ_RULES][NFQ_RULE_WORDS][48];
} g;

/* ---- rules ---- */
/* Runs iptables with the words (the action word replaced by action); its
 * standard output goes to out when given. 0 when it succeeded. */
static int iptables(char words[][48], const char* action, char* out, size_t outlen) {
    char* argv[NFQ_RULE_WORDS + 3];
    int n = 0;
    argv[n++] = "iptables";
    argv[n++] = "-w";
    for (int i = 0; i < NFQ_RULE_WORDS && words[i][0]; i++) argv[n++] = i == 2 && action ? (char*)action : words[i];
    argv[n] = NULL;
    int pipefd[2] = {-1, -1};
    if (out && pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        if (out) {
            close(pipefd[0]);
            close(pipefd[1]);
        }
        return -1;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(out ? pipefd[1] : null, 1);
        if (out) close(pipefd[0]);
        execvp("iptables", argv);
        _exit(127);
    }
    size_t got = 0;
    if (out) {
        close(pipefd[1]);
        ssize_t r;
        while ((r = read(pipefd[0], out + got, outlen - 1 - got)) > 0 || (r < 0 && errno == EINTR))
            if (r > 0) got += (size_t)r;
        out[got] = 0;
        close(pipefd[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

static void split_words(char words[][48], const char* text) {
    memset(words, 0, sizeof(char[NFQ_RULE_WORDS][48]));
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", text);
    int w = 0;
    char* save = NULL;
    for (char* tok = strtok_r(copy, " \n", &save); tok && w < NFQ_RULE_WORDS - 1; tok = strtok_r(NULL, " \n", &save))
        snprintf(words[w++], 48, "%s", tok);
}

/* Words: -t TABLE <action> CHAIN ...; the action word becomes -I, -A or -D.
 * Every hook's packets are spread over the queues by their address pair and
 * protocol (all the kernel's balance hashes: every flow between two hosts,
 * and all of one SA's ESP, comes to one queue), so that a flow keeps one
 * queue and its order: those that pass the forward and output
 * hooks run there on the CPU of whichever thread handed them back, and
 * packets from the wire on the CPU that sent them when the link is virtual
 * (a veth peer's, whose module sends one ESP flow from all its workers):
 * spread by that CPU, one SA's packets would reach the module through many
 * readers, reordered by more than its anti-replay window. */
static void build_rules(void) {
    char by_flow[128], spec[1024];
    unsigned first = g.cfg.queue_num, last = g.cfg.queue_num + g.nqueues - 1;
    if (g.nqueues > 1)
        snprintf(by_flow, sizeof by_flow, "--queue-balance %u:%u --queue-bypass", first, last);
    else
        snprintf(by_flow, sizeof by_flow, "--queue-num %u --queue-bypass", first);
    static const char* const where[NFQ_RULES] = {"-t raw -I PREROUTING ! -i lo", "-t mangle -A POSTROUTING ! -o lo",
                                                 "-t mangle -A FORWARD"};
    for (int i = 0; i < NFQ_RULES; i++) {
        snprintf(spec, sizeof spec, "%s -m mark ! --mark 0x%x -m comment --comment %s -j NFQUEUE %s", where[i],
                 g.cfg.mark, KI_NFQ_RULE_TAG, by_flow);
        split_words(g.rules[i], spec);
    }
}

/* Rules of an earlier host of this network namespace that could not remove
 * them (it was killed): found by their comment, so that none is doubled. */
static void remove_stale_rules(void) {
    static const char* const chains[][2] = {{"raw", "PREROUTING"}, {"mangle", "POSTROUTING"}, {"mangle", "FORWARD"}};
    for (size_t c = 0; c < sizeof chains / sizeof chains[0]; c++) {
        char spec[128], out[16384];
        char words[NFQ_RULE_WORDS][48];
        snprintf(spec, sizeof spec, "-t %s -S %s", chains[c][0], chains[c][1]);
        split_words(words, spec);
        if (iptables(words, NULL, out, sizeof out) != 0) continue;
        char* save = NULL;
        for (char* line = strtok_r(out, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
            char tag[64];
            snprintf(tag, sizeof tag, "--comment %s ", KI_NFQ_RULE_TAG);
            if (strncmp(line, "-A ", 3) != 0 || !strstr(line, tag)) continue;
            char spec[1100];
            snprintf(spec, sizeof spec, "-t %s -D %s", chains[c][0], line + 3);
            char rule[NFQ_RULE_WORDS][48];
            split_words(rule, spec);
            iptables(rule, NULL, NULL, 0);
        }
    }
}

static void remove_rules(void) {
    for (int i = NFQ_RULES - 1; i >= 0; i--) {
        if (!g.rules_installed[i]) continue;
        iptables(g.rules[i], "-D", NULL, 0);
        g.rules_installed[i] = 0;
    }
}

/* The FORWARD rule stands exactly while the module has an IPv4 forward hook
 * (and forwarded packets are to be queued at all): without one, queueing
 * every forwarded packet there would only cost it a round trip to be
 * accepted. The hooks change at run time (the module registers its forward
 * hook when an interface needs it), so the rule follows them, from start to
 * quiesce; outside that time nothing is installed. The lock is not in g,
 * which the start clears. */
static pthread_mutex_t g_rules_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_rules_live;

/* Installs or removes the FORWARD rule as the hooks are now; under
 * g_rules_lock. 0, or -1 when iptables failed. */
static int follow_forward_hooks(void) {
    int want = g.cfg.forward && ki_nf_hook_count(KI_NFPROTO_IPV4, KI_NF_INET_FORWARD) > 0;
    int* installed = &g.rules_installed[NFQ_FORWARD_RULE];
    if (want == *installed) return 0;
    char(*rule)[48] = g.rules[NFQ_FORWARD_RULE];
    if (iptables(rule, want ? rule[2] : "-D", NULL, 0) != 0) return -1;
    *installed = want;
    return 0;
}

static void hooks_changed(void) {
    pthread_mutex_lock(&g_rules_lock);
    if (g_rules_live) {
        int had = g.rules_installed[NFQ_FORWARD_RULE];
        if (follow_forward_hooks() != 0)
            ki_printk("<3>pktcore: iptables: the NFQUEUE rule of FORWARD could not be %s\n",
                      had ? "removed" : "installed");
    }
    pthread_mutex_unlock(&g_rules_lock);
}

/* ---- devices ---- */
static ki_net_device_t* make_device(int ifindex) {
    char name[IF_NAMESIZE];
    if (!if_indextoname((unsigned)ifindex, name)) return NULL;
    ki_net_device_t* d = calloc(1, sizeof *d);
    if (!d) return NULL;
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
    return d;
}

ki_net_device_t* nfq_device_of(int ifindex) {
    if (ifindex <= 0 || ifindex >= NFQ_DEVICE_INDEXES) return NULL;
    ki_net_device_t* d = __atomic_load_n(&g.devs[ifindex], __ATOMIC_ACQUIRE);
    if (d) return d;
    pthread_mutex_lock(&g.dev_lock);
    d = g.devs[ifindex];
    if (!d && (d = make_device(ifindex)) != NULL) __atomic_store_n(&g.devs[ifindex], d, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g.dev_lock);
    return d;
}

/* ---- sending ---- */
/* The back end's entry of a captured buffer, taken off it (the packet's
 * outcome is known now); none for a packet the module made. */
static nfq_entry_t* untag(ki_skb_t* skb) {
    nfq_entry_t* e = skb->nf_owner;
    skb->nf_owner = NULL;
    skb->destructor = NULL;
    return e;
}

void nfq_on_free(ki_skb_t* skb) {
    nfq_entry_t* e = untag(skb);
    if (!e) return;
    nfq_queue_verdict(e->q, e->id, NF_DROP, NULL);
    nfq_entry_release(e);
}

/* The kernel takes bytes given back as final: a checksum the stack left for
 * the card to finish is finished here, on the packets that changed. */
static int complete_checksum(ki_skb_t* skb) {
    if (skb->ip_summed != KI_CHECKSUM_PARTIAL || skb->csum_offset == 0xFFFF) return 0;
    uint32_t start = skb->csum_start - (uint32_t)(skb->data - skb->head);
    if (start > skb->len || start + skb->csum_offset + 2u > skb->len) return -1;
    if (ki_skb_cloned(skb) && ki_pskb_expand_head(skb, 0, 0, 0)) return -1;
    if (ki_skb_headlen(skb) < start + skb->csum_offset + 2u &&
        !ki_pskb_pull_tail(skb, start + skb->csum_offset + 2u - ki_skb_headlen(skb)))
        return -1;
    uint8_t* field = skb->data + start + skb->csum_offset;
    /* The field holds the pseudo-header sum: the range's checksum includes it. */
    ki_store_be16(field, ki_skb_checksum(skb, start, skb->len - start, 0));
    skb->ip_summed = KI_CHECKSUM_NONE;
    return 0;
}

/* The continuation: the packet goes on in the stack. */
int nfq_continue_packet(ki_skb_t* skb) {
    nfq_entry_t* e = untag(skb);
    if (!e) return nfq_send(skb); /* a packet the module made */
    int changed = skb->shinfo != e->data || skb->data != e->start || skb->len != e->len;
    nfq_queue_t* q = e->q;
    uint32_t id = e->id;
    nfq_entry_release(e);
    if (!changed) {
        nfq_queue_verdict(q, id, NF_ACCEPT, NULL);
        ki_kfree_skb(skb);
    } else if (skb->len > NFQ_PAYLOAD_MAX) {
        /* A netlink attribute cannot carry it back: the module should have cut it. */
        static int logged;
        if (!__atomic_exchange_n(&logged, 1, __ATOMIC_RELAXED))
            ki_printk("<4>pktcore: a changed packet of %u bytes cannot go back through NFQUEUE: dropped\n", skb->len);
        nfq_queue_verdict(q, id, NF_DROP, NULL);
        ki_kfree_skb(skb);
    } else if (complete_checksum(skb) != 0) {
        nfq_queue_verdict(q, id, NF_DROP, NULL);
        ki_kfree_skb(skb);
    } else {
        nfq_queue_verdict(q, id, NF_ACCEPT, skb); /* sent with its bytes, then freed */
    }
    return 0;
}

/* A whole frame out of skb->dev: from the MAC header on when the data starts
 * behind it, else from the data, which then starts with the MAC header (as
 * the kernel's transmit takes a frame). */
static int packet_send(ki_skb_t* skb) {
    int rc = -19;
    nfq_entry_t* e = untag(skb);
    if (e) {
        nfq_queue_verdict(e->q, e->id, NF_DROP, NULL); /* replaced by the frame */
        nfq_entry_release(e);
    }
    int32_t front = skb->mac_header >= 0 ? (int32_t)(skb->data - skb->head) - skb->mac_header : 0;
    uint32_t pre = front > 0 ? (uint32_t)front : 0;
    uint8_t dst[6];
    int have_dst = pre >= 6 || (pre == 0 && ki_skb_copy_bits(skb, 0, dst, 6) == 0);
    if (pre >= 6) memcpy(dst, skb->data - pre, 6);
    if (skb->dev && g.arp_fd >= 0 && have_dst && pre + skb->len >= 14) {
        struct sockaddr_ll to;
        memset(&to, 0, sizeof to);
        to.sll_family = AF_PACKET;
        to.sll_ifindex = skb->dev->ifindex;
        to.sll_halen = 6;
        memcpy(to.sll_addr, dst, 6);
        nfq_iov_t l = {.n = 1};
        l.iov[0] = (struct iovec){skb->data - pre, pre};
        nfq_iov_add_skb(&l, skb);
        struct msghdr mh = {.msg_name = &to, .msg_namelen = sizeof to, .msg_iov = l.iov, .msg_iovlen = (size_t)l.n};
        rc = sendmsg(g.arp_fd, &mh, 0) >= 0 ? 0 : -errno;
    }
    ki_kfree_skb(skb);
    return rc;
}

static int ip_output(ki_skb_t* skb) {
    nfq_entry_t* e = untag(skb);
    if (e) {
        nfq_queue_verdict(e->q, e->id, NF_DROP, NULL); /* replaced by the packet sent */
        nfq_entry_release(e);
    }
    return nfq_send(skb);
}

static const ki_nf_backend_t nfq_backend = {packet_send, packet_send, ip_output};

/* Before a thread sleeps: the verdicts it decided and the packets it made leave. */
static void flush_all(void) {
    nfq_send_thread_flushes();
    nfq_send_flush();
    for (unsigned i = 0; i < g.nqueues; i++)
        if (nfq_queue_has_pending(&g.queues[i])) nfq_queue_flush(&g.queues[i]);
}

/* ---- ARP ---- */
static int arp_continue(ki_skb_t* skb) {
    ki_kfree_skb(skb); /* the stack has its own copy already */
    return 0;
}

static void* arp_main(void* arg) {
    (void)arg;
    while (!g.stopping) {
        struct pollfd p = {g.arp_fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ki_skb_t* skb = ki_alloc_skb(2048 + 64, 0);
        if (!skb) continue;
        ki_skb_reserve(skb, 64);
        struct sockaddr_ll from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(g.arp_fd, skb->data, 2048, 0, (struct sockaddr*)&from, &fl);
        if (n < 14 + 28 || from.sll_pkttype == PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_ARP)) {
            ki_kfree_skb(skb);
            continue;
        }
        ki_skb_put(skb, (uint32_t)n);
        skb->mac_header = (int32_t)(skb->data - skb->head);
        ki_skb_pull(skb, 14);
        skb->mac_len = 14;
        ki_skb_reset_network_header(skb);
        skb->protocol = htons(ETH_P_ARP);
        ki_net_device_t* in = nfq_device_of(from.sll_ifindex);
        skb->dev = in;
        unsigned v = ki_nf_hook_run(KI_NFPROTO_ARP, 0, skb, in, NULL, arp_continue);
        if (v != KI_NF_STOLEN) ki_kfree_skb(skb);
    }
    return NULL;
}

/* ---- start and stop ---- */
void nfq_place_readers(const int* workers, unsigned n, const cpu_set_t* allowed, int* readers) {
    cpu_set_t taken;
    CPU_ZERO(&taken);
    for (unsigned i = 0; i < n; i++)
        if (workers[i] >= 0 && workers[i] < CPU_SETSIZE) CPU_SET(workers[i], &taken);
    cpu_set_t workers_set = taken;
    for (unsigned i = 0; i < n; i++) {
        readers[i] = workers[i];
        if (workers[i] < 0) continue;
        int spare = -1;
        for (int step = 1; step < CPU_SETSIZE; step++) {
            int cpu = (workers[i] + step) % CPU_SETSIZE;
            if (!CPU_ISSET(cpu, allowed) || CPU_ISSET(cpu, &workers_set)) continue;
            if (spare < 0) spare = cpu;
            if (!CPU_ISSET(cpu, &taken)) {
                spare = cpu;
                break;
            }
        }
        if (spare < 0) continue;
        readers[i] = spare;
        CPU_SET(spare, &taken);
    }
}

static int fail(char* err, size_t n, const char* what) {
    snprintf(err, n, "%s: %s", what, strerror(errno));
    ki_nfq_quiesce();
    ki_nfq_stop();
    return -1;
}

int ki_nfq_start(const ki_nfq_config_t* cfg, char* err, size_t errlen) {
    memset(&g, 0, sizeof g);
    g.cfg = *cfg;
    g.cfg.cpus = NULL;
    int readers[KI_NFQ_MAX_QUEUES];
    g.raw_fd = g.arp_fd = -1;
    pthread_mutex_init(&g.dev_lock, NULL);
    unsigned n = cfg->queues ? cfg->queues : 1u;
    if (!cfg->mark || n > KI_NFQ_MAX_QUEUES || (unsigned)cfg->queue_num + n - 1 > 0xFFFFu) {
        errno = EINVAL;
        return fail(err, errlen, !cfg->mark ? "NFQUEUE mark" : "NFQUEUE queue range");
    }
    if (cfg->cpus) {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
            CPU_ZERO(&allowed);
            for (unsigned i = 0; i < n; i++)
                if (cfg->cpus[i] >= 0 && cfg->cpus[i] < CPU_SETSIZE) CPU_SET(cfg->cpus[i], &allowed);
        }
        nfq_place_readers(cfg->cpus, n, &allowed, readers);
    }
    g.queues = calloc(n, sizeof *g.queues);
    if (!g.queues) return fail(err, errlen, "NFQUEUE queues");
    g.raw_fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (g.raw_fd < 0) return fail(err, errlen, "raw socket");
    int mark = (int)cfg->mark;
    if (setsockopt(g.raw_fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark)) return fail(err, errlen, "SO_MARK");
    /* The module sizes what it sends by its own path MTU: the host's, which
     * the module's own "fragmentation needed" to the local stack lowers for
     * the inner destination (the outer one too between two hosts), must not
     * refuse the protected packets that were made to fit the link. */
    int pmtu = IP_PMTUDISC_PROBE;
    if (setsockopt(g.raw_fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu))
        return fail(err, errlen, "IP_MTU_DISCOVER");
    nfq_send_open(g.raw_fd);
    g.arp_fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
    if (g.arp_fd < 0) return fail(err, errlen, "packet socket");
    for (unsigned i = 0; i < n; i++) {
        nfq_queue_t* q = &g.queues[i];
        q->num = (uint16_t)(cfg->queue_num + i);
        q->cpu = cfg->cpus ? readers[i] : -1;
        q->busy = cfg->busy;
        q->hands = n - 1 + (cfg->arp ? 1u : 0u);
        q->fd = -1;
        if (nfq_queue_open(q) != 0) {
            char what[48];
            snprintf(what, sizeof what, "NFQUEUE queue %u", q->num);
            return fail(err, errlen, what);
        }
        g.nqueues = i + 1;
    }
    ki_nf_set_backend(&nfq_backend);
    ki_set_idle_hook(flush_all);
    for (unsigned i = 0; i < n; i++)
        if (nfq_queue_start_reader(&g.queues[i]) != 0) return fail(err, errlen, "queue thread");
    if (cfg->arp) {
        if (pthread_create(&g.arp_rx, NULL, arp_main, NULL)) return fail(err, errlen, "ARP thread");
        g.arp_started = 1;
    }
    remove_stale_rules();
    build_rules();
    ki_nf_set_hooks_changed(hooks_changed);
    pthread_mutex_lock(&g_rules_lock);
    int rc = 0;
    for (int i = 0; i < NFQ_FORWARD_RULE && rc == 0; i++) {
        rc = iptables(g.rules[i], g.rules[i][2], NULL, 0);
        g.rules_installed[i] = rc == 0;
    }
    if (rc == 0) rc = follow_forward_hooks();
    g_rules_live = rc == 0;
    pthread_mutex_unlock(&g_rules_lock);
    if (rc != 0) {
        errno = EPERM;
        return fail(err, errlen, "iptables");
    }
    return 0;
}

void ki_nfq_quiesce(void) {
    ki_nf_set_hooks_changed(NULL);
    pthread_mutex_lock(&g_rules_lock);
    g_rules_live = 0;
    remove_rules();
    pthread_mutex_unlock(&g_rules_lock);
    g.stopping = 1;
    for (unsigned i = 0; i < g.nqueues; i++) nfq_queue_stop_reader(&g.queues[i]);
    if (g.arp_started) pthread_join(g.arp_rx, NULL);
    g.arp_started = 0;
}

void ki_nfq_stop(void) {
    ki_set_idle_hook(NULL);
    ki_nf_set_backend(NULL);
    for (unsigned i = 0; i < g.nqueues; i++) nfq_queue_close(&g.queues[i]);
    if (g.raw_fd >= 0) nfq_send_close();
    free(g.queues);
    g.queues = NULL;
    g.nqueues = 0;
    if (g.raw_fd >= 0) close(g.raw_fd);
    if (g.arp_fd >= 0) close(g.arp_fd);
    g.raw_fd = g.arp_fd = -1;
    for (int i = 0; i < NFQ_DEVICE_INDEXES; i++) {
        free(g.devs[i]);
        g.devs[i] = NULL;
    }
}

void ki_nfq_get_stats(ki_nfq_stats_t* out) {
    memset(out, 0, sizeof *out);
    for (unsigned i = 0; i < g.nqueues; i++) {
        const nfq_queue_t* q = &g.queues[i];
        out->packets += __atomic_load_n(&q->packets, __ATOMIC_RELAXED);
        out->receive_calls += __atomic_load_n(&q->receive_calls, __ATOMIC_RELAXED);
        out->verdicts += __atomic_load_n(&q->verdicts, __ATOMIC_RELAXED);
        out->verdict_calls += __atomic_load_n(&q->verdict_calls, __ATOMIC_RELAXED);
        out->with_bytes += __atomic_load_n(&q->with_bytes, __ATOMIC_RELAXED);
    }
    nfq_send_stats(&out->sent, &out->send_calls, &out->send_errors);
}
