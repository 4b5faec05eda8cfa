/* One NFQUEUE queue: its socket, its reader thread and its verdicts (see
 * ki_nfqueue.h). The reader takes up to NFQ_BATCH packets per system call
 * into receive buffers from the packet caches and hands each to the hooks
 * where it lies (the one copy on the way in is the kernel's). Verdicts are
 * collected in the order they are decided and sent many per system call; a
 * run of plain accepts that covers every packet the queue holds goes as one
 * batch verdict. A verdict that hands changed bytes back carries the
 * kernel's whole continuation of the packet (for a decrypted one its
 * routing, forwarding and the next queue), and all of one SA's packets come
 * to one queue: so those verdicts leave by lanes, one per group of flows,
 * each lane in order and the lanes side by side. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "ki_internal.h"
#include "nfq_internal.h"

/* Receive buffers: room in front for headers the module adds, then the
 * netlink message with the packet (at most 65535 bytes: the copy range). */
#define RX_HEADROOM 192u
#define RX_SIZE 66200u
#define COPY_RANGE 0xFFFFu
#define QUEUE_MAXLEN 8192u
#define SOCKET_BUFFER (16u << 20)
/* The reader looks at its stop flag at least this often. */
#define RX_TIMEOUT_USEC 100000
/* Bytes of verdict messages per send, and their pieces. */
#define SEND_BYTES_MAX (1u << 20)
#define SEND_IOV_MAX 1024u

#define NFQ_TYPE(msg) ((NFNL_SUBSYS_QUEUE << 8) | (msg))

static ki_kmem_cache_t* g_entry_cache;
static pthread_once_t g_entry_once = PTHREAD_ONCE_INIT;

static void entry_cache_setup(void) { g_entry_cache = ki_kmem_cache_create("nfq_entries", sizeof(nfq_entry_t), 8); }

static void count(uint64_t* c, uint64_t n) { __atomic_add_fetch(c, n, __ATOMIC_RELAXED); }
static void flush_and_wait(nfq_queue_t* q);

/* ---- open and close ---- */
static int ignore_packet(struct nfq_q_handle* qh, struct nfgenmsg* msg, struct nfq_data* nfa, void* data) {
    (void)qh;
    (void)msg;
    (void)nfa;
    (void)data;
    return 0; /* the reader parses the messages itself */
}

int nfq_queue_open(nfq_queue_t* q) {
    pthread_once(&g_entry_once, entry_cache_setup);
    if (!g_entry_cache) {
        errno = ENOMEM;
        return -1;
    }
    for (unsigned i = 0; i <= NFQ_LANES; i++) {
        nfq_lane_t* l = i < NFQ_LANES ? &q->lanes[i] : &q->plain;
        l->q = q;
        l->n = 0;
        l->turn.sending = l->turn.again = 0;
    }
    q->fd = -1;
    q->mtu_fd = -1;
    q->mtu_until_ns = 0;
    q->h = nfq_open();
    if (!q->h) return -1;
    q->qh = nfq_create_queue(q->h, q->num, ignore_packet, NULL);
    if (!q->qh || nfq_set_mode(q->qh, NFQNL_COPY_PACKET, COPY_RANGE) < 0) {
        int e = errno;
        nfq_queue_close(q);
        errno = e;
        return -1;
    }
    nfq_set_queue_maxlen(q->qh, QUEUE_MAXLEN);
    /* Super-packets whole, their checksums as the stack left them: a packet
     * passed unchanged costs neither a cut nor a checksum. */
    nfq_set_queue_flags(q->qh, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
    q->fd = nfq_fd(q->h);
    int one = 1, size = (int)SOCKET_BUFFER;
    setsockopt(q->fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    if (setsockopt(q->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(q->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(q->fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(q->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    struct timeval tv = {0, RX_TIMEOUT_USEC};
    setsockopt(q->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return 0;
}

void nfq_queue_close(nfq_queue_t* q) {
    if (q->qh) flush_and_wait(q);
    if (q->qh) nfq_destroy_queue(q->qh);
    if (q->h) nfq_close(q->h);
    q->qh = NULL;
    q->h = NULL;
    q->fd = -1;
    if (q->mtu_fd >= 0) close(q->mtu_fd);
    q->mtu_fd = -1;
    for (unsigned i = 0; i < NFQ_BATCH; i++) {
        ki_kfree_skb(q->slot[i]);
        q->slot[i] = NULL;
    }
}

/* ---- verdicts ---- */
typedef struct verdict_msg {
    struct nlmsghdr nh;
    struct nfgenmsg g;
    struct nlattr a;
    struct nfqnl_msg_verdict_hdr v;
    struct nlattr payload;
} verdict_msg_t;

static void put_msg(verdict_msg_t* m, uint16_t type, uint16_t queue, uint32_t id, uint32_t verdict,
                    uint32_t payload_len) {
    memset(m, 0, sizeof *m);
    uint32_t len = (uint32_t)offsetof(verdict_msg_t, payload);
    if (payload_len) len += NLA_ALIGN(NLA_HDRLEN + payload_len);
    m->nh.nlmsg_len = len;
    m->nh.nlmsg_type = type;
    m->nh.nlmsg_flags = NLM_F_REQUEST;
    m->g.nfgen_family = AF_UNSPEC;
    m->g.version = NFNETLINK_V0;
    m->g.res_id = htons(queue);
    m->a.nla_len = (uint16_t)(NLA_HDRLEN + sizeof m->v);
    m->a.nla_type = NFQA_VERDICT_HDR;
    m->v.verdict = htonl(verdict);
    m->v.id = htonl(id);
    m->payload.nla_len = (uint16_t)(NLA_HDRLEN + payload_len);
    m->payload.nla_type = NFQA_PAYLOAD;
}

typedef struct send_batch {
    struct iovec iov[SEND_IOV_MAX];
    unsigned niov;
    size_t bytes;
} send_batch_t;

static void send_now(nfq_queue_t* q, send_batch_t* b) {
    if (!b->niov) return;
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
    struct msghdr mh = {.msg_name = &kernel, .msg_namelen = sizeof kernel, .msg_iov = b->iov, .msg_iovlen = b->niov};
    while (sendmsg(q->fd, &mh, 0) < 0 && errno == EINTR) {
    }
    count(&q->verdict_calls, 1);
    b->niov = 0;
    b->bytes = 0;
}

static void add_iov(send_batch_t* b, const void* p, size_t n) {
    b->iov[b->niov].iov_base = (void*)p;
    b->iov[b->niov].iov_len = n;
    b->niov++;
    b->bytes += n;
}

struct iov_walk {
    send_batch_t* b;
};
static void payload_chunk(const uint8_t* p, uint32_t n, void* arg) {
    struct iov_walk* w = arg;
    add_iov(w->b, p, n);
}

/* Sends the verdicts in order; all_decided: no packet of the queue is left
 * with the module, so one batch verdict may stand for a run of plain accepts. */
static void send_verdicts(nfq_queue_t* q, const nfq_pending_t* p, unsigned n, int all_decided) {
    static const uint8_t pad[4];
    verdict_msg_t msgs[NFQ_PENDING_MAX];
    send_batch_t b;
    b.niov = 0;
    b.bytes = 0;
    int plain = all_decided;
    uint32_t last = p[0].id;
    for (unsigned i = 0; i < n && plain; i++) {
        plain = p[i].verdict == NF_ACCEPT && !p[i].bytes;
        /* Decided in any order: the batch names the newest (ids wrap). */
        if ((int32_t)(p[i].id - last) > 0) last = p[i].id;
    }
    if (plain && n > 1) {
        put_msg(&msgs[0], NFQ_TYPE(NFQNL_MSG_VERDICT_BATCH), q->num, last, NF_ACCEPT, 0);
        add_iov(&b, &msgs[0], offsetof(verdict_msg_t, payload));
        send_now(q, &b);
        return;
    }
    for (unsigned i = 0; i < n; i++) {
        const ki_skb_t* s = p[i].bytes;
        uint32_t len = s ? s->len : 0;
        unsigned pieces = s ? 3u + s->shinfo->nr_frags : 1u;
        if (b.niov + pieces > SEND_IOV_MAX || b.bytes + len + sizeof msgs[i] > SEND_BYTES_MAX) send_now(q, &b);
        put_msg(&msgs[i], NFQ_TYPE(NFQNL_MSG_VERDICT), q->num, p[i].id, p[i].verdict, len);
        if (!s) {
            add_iov(&b, &msgs[i], offsetof(verdict_msg_t, payload));
            continue;
        }
        add_iov(&b, &msgs[i], sizeof msgs[i]);
        struct iov_walk w = {&b};
        ki_skb_walk(s, 0, len, payload_chunk, &w);
        if (NLA_ALIGN(len) != len) add_iov(&b, pad, NLA_ALIGN(len) - len);
    }
    send_now(q, &b);
}

/* No lane holds a verdict or is sending one. Read after the queue's count
 * of undecided packets: a packet decided before that count fell to 0 is in
 * its lane, being sent (sending is set before the lane is emptied), or its
 * verdict is done with. */
static int lanes_idle(nfq_queue_t* q) {
    for (unsigned i = 0; i < NFQ_LANES; i++) {
        const nfq_lane_t* l = &q->lanes[i];
        if (__atomic_load_n(&l->n, __ATOMIC_SEQ_CST) || __atomic_load_n(&l->turn.sending, __ATOMIC_SEQ_CST)) return 0;
    }
    return 1;
}

/* Sends what waits in the lane, in its turn. A batch verdict accepts every
 * packet of the queue up to the one it names, unchanged: so it may stand for
 * a run of the plain list's accepts only when no changed packet's verdict is
 * still to reach the kernel. */
static void send_lane_verdicts(nfq_lane_t* l, int plain) {
    nfq_queue_t* q = l->q;
    nfq_pending_t local[NFQ_PENDING_MAX];
    nfq_spin_lock(&l->lock);
    unsigned n = l->n;
    memcpy(local, l->pending, n * sizeof local[0]);
    __atomic_store_n(&l->n, 0, __ATOMIC_SEQ_CST); /* read without the lock, by lanes_idle */
    int all_decided = plain && __atomic_load_n(&q->outstanding, __ATOMIC_SEQ_CST) == 0 && lanes_idle(q);
    nfq_spin_unlock(&l->lock);
    if (n && q->fd >= 0) send_verdicts(q, local, n, all_decided);
    for (unsigned i = 0; i < n; i++) ki_kfree_skb(local[i].bytes);
    count(&q->verdicts, n);
}
static void send_plain(void* arg) { send_lane_verdicts(arg, 1); }
static void send_lane(void* arg) { send_lane_verdicts(arg, 0); }

/* The lane of a packet handed back with changed bytes: by its addresses and
 * protocol, and its ports unless it is a fragment. */
static unsigned lane_of(const ki_skb_t* skb) {
    uint8_t h[24];
    if (skb->len < 20 || ki_skb_copy_bits(skb, 0, h, skb->len < 24 ? 20 : 24) != 0) return 0;
    uint32_t x = (ki_load_be32(h + 12) * 0x9E3779B1u) ^ (ki_load_be32(h + 16) * 0x85EBCA77u) ^ h[9];
    uint32_t ihl = (uint32_t)(h[0] & 0x0F) * 4u;
    int fragment = (ki_load_be16(h + 6) & 0x3FFF) != 0; /* more fragments, or an offset */
    /* Ports only where they lie in what was read (no options) and belong to
     * every packet of the flow: a fragment's pieces after the first have none. */
    if ((h[9] == 6 || h[9] == 17) && ihl == 20 && skb->len >= 24 && !fragment) x ^= ki_load_be32(h + 20) * 0xC2B2AE35u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    return (x >> 24) % NFQ_LANES;
}

int nfq_queue_has_pending(nfq_queue_t* q) {
    if (__atomic_load_n(&q->plain.n, __ATOMIC_RELAXED)) return 1;
    for (unsigned i = 0; i < NFQ_LANES; i++)
        if (__atomic_load_n(&q->lanes[i].n, __ATOMIC_RELAXED)) return 1;
    return 0;
}

void nfq_turn_send(nfq_turn_t* t, void (*send)(void*), void* arg) {
    __atomic_store_n(&t->again, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&t->again, __ATOMIC_SEQ_CST)) {
        if (__atomic_exchange_n(&t->sending, 1, __ATOMIC_SEQ_CST)) return; /* the sender sees again */
        __atomic_store_n(&t->again, 0, __ATOMIC_SEQ_CST);
        send(arg);
        __atomic_store_n(&t->sending, 0, __ATOMIC_SEQ_CST);
    }
}

void nfq_turn_send_and_wait(nfq_turn_t* t, void (*send)(void*), void* arg) {
    for (;;) {
        while (__atomic_load_n(&t->sending, __ATOMIC_SEQ_CST)) sched_yield();
        if (!__atomic_exchange_n(&t->sending, 1, __ATOMIC_SEQ_CST)) break;
    }
    __atomic_store_n(&t->again, 0, __ATOMIC_SEQ_CST);
    send(arg);
    __atomic_store_n(&t->sending, 0, __ATOMIC_SEQ_CST);
}

/* The system call (and the kernel's work on the packets it hands back) is
 * not waited for by the workers that decide more verdicts meanwhile: they
 * leave theirs to the thread sending and go back to their packets. */
void nfq_queue_flush(nfq_queue_t* q) {
    for (unsigned i = 0; i < NFQ_LANES; i++)
        if (__atomic_load_n(&q->lanes[i].n, __ATOMIC_RELAXED))
            nfq_turn_send(&q->lanes[i].turn, send_lane, &q->lanes[i]);
    nfq_turn_send(&q->plain.turn, send_plain, &q->plain);
}

/* Flushes and returns only once nothing of this queue is being sent. */
static void flush_and_wait(nfq_queue_t* q) {
    for (unsigned i = 0; i < NFQ_LANES; i++) nfq_turn_send_and_wait(&q->lanes[i].turn, send_lane, &q->lanes[i]);
    nfq_turn_send_and_wait(&q->plain.turn, send_plain, &q->plain);
}

/* Appends the verdict to the lane (once there is room: send sends the
 * lane, or another thread is sending it); the packet is decided. Whether
 * the lane is to be sent now: nothing more is undecided (*none_left), or
 * enough wait for one call. */
static int lane_add(nfq_lane_t* l, void (*send)(void*), nfq_pending_t p, int* none_left) {
    nfq_spin_lock(&l->lock);
    while (l->n == NFQ_PENDING_MAX) {
        nfq_spin_unlock(&l->lock);
        nfq_turn_send(&l->turn, send, l);
        sched_yield();
        nfq_spin_lock(&l->lock);
    }
    l->pending[l->n] = p;
    __atomic_store_n(&l->n, l->n + 1, __ATOMIC_SEQ_CST);
    *none_left = __atomic_sub_fetch(&l->q->outstanding, 1, __ATOMIC_SEQ_CST) <= 0;
    int now = *none_left || l->n >= NFQ_FLUSH_AT;
    nfq_spin_unlock(&l->lock);
    return now;
}

/* A verdict without bytes (or a drop) joins the plain list; one that hands
 * changed bytes back joins the lane of its flow: a flow's packets
 * are handed back changed or unchanged alike (decrypted, translated), but
 * for one changed at its start (a clamped SYN), which waits for an answer
 * before the flow goes on; so a flow keeps its order. */
void nfq_queue_verdict(nfq_queue_t* q, uint32_t id, uint32_t verdict, ki_skb_t* bytes) {
    if (bytes) count(&q->with_bytes, 1);
    int none_left;
    if (!bytes || verdict != NF_ACCEPT) {
        if (lane_add(&q->plain, send_plain, (nfq_pending_t){id, verdict, bytes}, &none_left)) nfq_queue_flush(q);
        return;
    }
    nfq_lane_t* l = &q->lanes[lane_of(bytes)];
    if (!lane_add(l, send_lane, (nfq_pending_t){id, verdict, bytes}, &none_left)) return;
    nfq_turn_send(&l->turn, send_lane, l);
    /* Plain accepts may have waited for this one to go as a batch. */
    if (none_left && __atomic_load_n(&q->plain.n, __ATOMIC_RELAXED))
        nfq_turn_send(&q->plain.turn, send_plain, &q->plain);
}

/* ---- reading ---- */
typedef struct packet_attrs {
    const struct nfqnl_msg_packet_hdr* hdr;
    uint8_t* payload;
    uint32_t len;
    uint32_t indev, outdev, info, mark;
} packet_attrs_t;

static int parse(struct nlmsghdr* nh, packet_attrs_t* a) {
    memset(a, 0, sizeof *a);
    uint8_t* p = (uint8_t*)NLMSG_DATA(nh) + NLMSG_ALIGN(sizeof(struct nfgenmsg));
    uint8_t* end = (uint8_t*)nh + nh->nlmsg_len;
    while (p + NLA_HDRLEN <= end) {
        struct nlattr* at = (struct nlattr*)p;
        if (at->nla_len < NLA_HDRLEN || p + at->nla_len > end) return 0;
        uint8_t* v = p + NLA_HDRLEN;
        uint32_t vlen = at->nla_len - NLA_HDRLEN;
        switch (at->nla_type & NLA_TYPE_MASK) {
            case NFQA_PACKET_HDR:
                if (vlen >= sizeof *a->hdr) a->hdr = (const struct nfqnl_msg_packet_hdr*)v;
                break;
            case NFQA_PAYLOAD:
                a->payload = v;
                a->len = vlen;
                break;
            case NFQA_IFINDEX_INDEV:
                if (vlen >= 4) a->indev = ki_load_be32(v);
                break;
            case NFQA_IFINDEX_OUTDEV:
                if (vlen >= 4) a->outdev = ki_load_be32(v);
                break;
            case NFQA_SKB_INFO:
                if (vlen >= 4) a->info = ki_load_be32(v);
                break;
            case NFQA_MARK:
                if (vlen >= 4) a->mark = ki_load_be32(v);
                break;
            default: break;
        }
        p += NLA_ALIGN(at->nla_len);
    }
    return a->hdr && a->payload;
}

static unsigned hook_of(uint8_t nf_hook) {
    return nf_hook == NF_INET_PRE_ROUTING    ? KI_NF_INET_PRE_ROUTING
           : nf_hook == NF_INET_POST_ROUTING ? KI_NF_INET_POST_ROUTING
                                             : KI_NF_INET_FORWARD;
}

/* The route's MTU towards the destination of the packet at ip (a learnt path
 * MTU included), asked through a connected datagram socket; 0 when unknown. */
static uint32_t path_mtu(nfq_queue_t* q, const uint8_t* ip) {
    /* A newly learnt path MTU is taken within this time. */
    const uint64_t keep_ns = 50u * 1000u * 1000u;
    struct timespec now_ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now_ts);
    const uint64_t now = (uint64_t)now_ts.tv_sec * 1000000000u + (uint64_t)now_ts.tv_nsec;
    uint32_t dst;
    memcpy(&dst, ip + 16, 4);
    if (q->mtu_until_ns > now && q->mtu_dst == dst) return q->mtu_value;
    if (q->mtu_fd < 0) q->mtu_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (q->mtu_fd < 0) return 0;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    memcpy(&to.sin_addr, ip + 16, 4);
    int mtu = 0;
    socklen_t n = sizeof mtu;
    if (connect(q->mtu_fd, (const struct sockaddr*)&to, sizeof to) != 0 ||
        getsockopt(q->mtu_fd, IPPROTO_IP, IP_MTU, &mtu, &n) != 0 || mtu <= 0)
        mtu = 0;
    q->mtu_dst = dst;
    q->mtu_value = (uint32_t)mtu;
    q->mtu_until_ns = now + keep_ns;
    return (uint32_t)mtu;
}

/* The checksum state the kernel handed over, and a super-packet's segment
 * size, which NFQUEUE does not say: the one its sender cut for, from the MTU
 * of the device it goes through and, on the way out, of its route (a path
 * MTU this stack learnt lowers it), and the MTU a "fragmentation needed"
 * answer told the sender for this destination (a forwarded packet's sender
 * learnt it, this stack did not). */
void nfq_set_offload_state(nfq_queue_t* q, ki_skb_t* skb, uint32_t info, const ki_net_device_t* dev, int out) {
    const uint8_t* ip = skb->data;
    uint32_t ihl = skb->len >= 20 ? (uint32_t)(ip[0] & 0x0F) * 4u : 0;
    int tcp = ihl >= 20 && ip[9] == 6 && skb->len >= ihl + 20, udp = ihl >= 20 && ip[9] == 17;
    if (ihl >= 20 && ihl <= skb->len) ki_skb_set_transport_header(skb, (int)ihl);
    if (info & NFQA_SKB_CSUMNOTREADY) {
        skb->ip_summed = KI_CHECKSUM_PARTIAL;
        skb->csum_start = (uint32_t)(skb->data - skb->head) + ihl;
        skb->csum_offset = tcp ? 16 : udp ? 6 : 0xFFFF;
    } else {
        skb->ip_summed = info & NFQA_SKB_CSUM_NOTVERIFIED ? KI_CHECKSUM_NONE : KI_CHECKSUM_UNNECESSARY;
    }
    if ((info & NFQA_SKB_GSO) && tcp) {
        uint32_t thl = (uint32_t)(ip[ihl + 12] >> 4) * 4u;
        uint32_t mtu = dev && dev->mtu ? dev->mtu : 1500, route = out ? path_mtu(q, ip) : 0;
        if (route && route < mtu) mtu = route;
        uint32_t told = ki_icmp_told_mtu(ki_load_be32(ip + 12), ki_load_be32(ip + 16));
        if (told && told < mtu) mtu = told;
        if (thl >= 20 && mtu > ihl + thl && skb->len > ihl + thl) {
            uint32_t mss = mtu - ihl - thl, payload = skb->len - ihl - thl;
            skb->shinfo->gso_size = (uint16_t)(mss < 0xFFFF ? mss : 0xFFFF);
            skb->shinfo->gso_segs = (uint16_t)((payload + skb->shinfo->gso_size - 1) / skb->shinfo->gso_size);
        }
    }
}

/* Until the hooks have room for the packet (or the queue stops). The
 * verdicts already decided go first: the workers may be waiting to send
 * theirs behind them. */
static void wait_for_room(nfq_queue_t* q, const ki_skb_t* skb) {
    if (!q->busy || !q->busy(skb, q->hands)) return;
    if (nfq_queue_has_pending(q)) nfq_queue_flush(q);
    for (unsigned spins = 0; q->busy(skb, q->hands) && !__atomic_load_n(&q->stopping, __ATOMIC_RELAXED); spins++) {
        if (spins < 64) {
            sched_yield();
        } else {
            struct timespec pause = {0, 20000};
            nanosleep(&pause, NULL);
        }
    }
}

/* The packet at a, in skb's buffer, to the hooks; last: the reader holds no
 * other packet, so the hooks may leave it work (a sleeping worker's packet,
 * which it runs at once instead of waking that worker). */
static void deliver(nfq_queue_t* q, ki_skb_t* skb, const packet_attrs_t* a, int last) {
    uint32_t id = ntohl(a->hdr->packet_id);
    skb->data = a->payload;
    skb->len = a->len;
    skb->data_len = 0;
    skb->tail = (uint32_t)(a->payload - skb->head) + a->len;
    ki_skb_reset_network_header(skb);
    skb->protocol = ki_htons(0x0800);
    skb->mark = a->mark;
    unsigned hook = hook_of(a->hdr->hook);
    ki_net_device_t* in = nfq_device_of((int)a->indev);
    ki_net_device_t* out = nfq_device_of((int)a->outdev);
    skb->dev = in ? in : out;
    nfq_set_offload_state(q, skb, a->info, hook == KI_NF_INET_PRE_ROUTING ? in : out, hook != KI_NF_INET_PRE_ROUTING);
    wait_for_room(q, skb);
    nfq_entry_t* e = ki_kmem_cache_alloc(g_entry_cache, 0);
    __atomic_add_fetch(&q->outstanding, 1, __ATOMIC_SEQ_CST);
    if (!e) {
        /* Not held, not let through: the module would not have a record either. */
        nfq_queue_verdict(q, id, NF_DROP, NULL);
        ki_kfree_skb(skb);
        return;
    }
    /* The back end keeps the data as queued: a write makes the module copy it
     * first, so untouched data tells an unchanged packet. */
    e->q = q;
    e->id = id;
    e->data = skb->shinfo;
    e->start = skb->data;
    e->len = skb->len;
    __atomic_add_fetch(&skb->shinfo->dataref, 1, __ATOMIC_SEQ_CST);
    skb->cloned = 1;
    skb->nf_owner = e;
    skb->destructor = nfq_on_free;
    ki_hook_offer_work(last);
    unsigned v = ki_nf_hook_run(KI_NFPROTO_IPV4, hook, skb, hook == KI_NF_INET_POST_ROUTING ? NULL : in,
                                hook == KI_NF_INET_PRE_ROUTING ? NULL : out, nfq_continue_packet);
    ki_hook_offer_work(0);
    if (v == KI_NF_ACCEPT)
        nfq_continue_packet(skb);
    else if (v != KI_NF_STOLEN)
        ki_kfree_skb(skb); /* the destructor drops it */
    ki_hook_do_left_work();
}

void nfq_entry_release(nfq_entry_t* e) {
    ki_skb_data_put(e->data);
    ki_kmem_cache_free(g_entry_cache, e);
}

/* One received datagram (normally one packet; last: the last one received).
 * The buffer goes with the first packet; any further one is copied out
 * before the first reaches the hooks (which may free the buffer), and they
 * follow it in order. */
#define DATAGRAM_PACKETS 8
static void take_datagram(nfq_queue_t* q, unsigned i, uint32_t len, int last) {
    ki_skb_t* skb = q->slot[i];
    ki_skb_t* bufs[DATAGRAM_PACKETS];
    packet_attrs_t attrs[DATAGRAM_PACKETS];
    unsigned n = 0;
    uint8_t* at = skb->head + RX_HEADROOM;
    while (len >= sizeof(struct nlmsghdr)) {
        struct nlmsghdr* nh = (struct nlmsghdr*)at;
        if (nh->nlmsg_len < sizeof *nh || nh->nlmsg_len > len) break;
        uint32_t step = NLMSG_ALIGN(nh->nlmsg_len);
        at += step;
        len = step < len ? len - step : 0;
        packet_attrs_t* a = &attrs[n];
        if (nh->nlmsg_type != NFQ_TYPE(NFQNL_MSG_PACKET) || !parse(nh, a)) continue;
        count(&q->packets, 1);
        ki_skb_t* b = n == 0 ? skb : ki_alloc_skb(RX_HEADROOM + a->len, 0);
        if (!b || n == DATAGRAM_PACKETS - 1) {
            __atomic_add_fetch(&q->outstanding, 1, __ATOMIC_SEQ_CST);
            nfq_queue_verdict(q, ntohl(a->hdr->packet_id), NF_DROP, NULL);
            if (b != skb) ki_kfree_skb(b);
            continue;
        }
        if (b != skb) {
            memcpy(b->head + RX_HEADROOM, a->payload, a->len);
            a->payload = b->head + RX_HEADROOM;
        }
        bufs[n++] = b;
    }
    if (n) q->slot[i] = NULL;
    for (unsigned k = 0; k < n; k++) deliver(q, bufs[k], &attrs[k], last && k == n - 1);
}

static void* reader_main(void* arg) {
    nfq_queue_t* q = arg;
    ki_take_packet_nice();
    if (q->cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(q->cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    char name[16];
    snprintf(name, sizeof name, "nfq/%u", q->num);
    pthread_setname_np(pthread_self(), name);
    struct mmsghdr msgs[NFQ_BATCH];
    struct iovec iov[NFQ_BATCH];
    nfq_send_thread_flushes();
    uint64_t poll_until = 0; /* while busy-polling: until then */
    uint32_t run = 0;        /* packets received since the last call that could sleep */
    while (!__atomic_load_n(&q->stopping, __ATOMIC_RELAXED)) {
        unsigned ready = 0;
        while (ready < NFQ_BATCH) {
            if (!q->slot[ready] && !(q->slot[ready] = ki_alloc_skb(RX_SIZE, 0))) break;
            iov[ready].iov_base = q->slot[ready]->head + RX_HEADROOM;
            iov[ready].iov_len = RX_SIZE - RX_HEADROOM;
            memset(&msgs[ready], 0, sizeof msgs[ready]);
            msgs[ready].msg_hdr.msg_iov = &iov[ready];
            msgs[ready].msg_hdr.msg_iovlen = 1;
            ready++;
        }
        if (!ready) {
            sched_yield(); /* no buffer to read into: memory is short */
            continue;
        }
        /* After packets, the next ones are polled for a while (the reader
         * poll time) before the reader sleeps in the call. */
        int polling = poll_until && ki_monotonic_ns() < poll_until;
        if (!polling) run = 0;
        int n = recvmmsg(q->fd, msgs, ready, polling ? MSG_DONTWAIT : MSG_WAITFORONE, NULL);
        if (n <= 0 && polling) {
            sched_yield(); /* a thread with work on this CPU goes first */
            continue;
        }
        if (n > 0) {
            count(&q->receive_calls, 1);
            for (int i = 0; i < n; i++)
                if (!(msgs[i].msg_hdr.msg_flags & MSG_TRUNC))
                    take_datagram(q, (unsigned)i, msgs[i].msg_len, i == n - 1);
        }
        /* Verdicts of the packets the hooks decided at once, and the packets
         * they made; after a time-out too, for those a thread left waiting
         * before it went to sleep some other way. */
        if (nfq_queue_has_pending(q)) nfq_queue_flush(q);
        nfq_send_flush();
        if (n > 0) run += (uint32_t)n;
        uint32_t poll_ns = n > 0 ? ki_reader_poll_ns() : 0;
        if (n > 0 && !poll_ns) poll_ns = ki_load_poll_ns(run);
        poll_until = poll_ns ? ki_monotonic_ns() + poll_ns : 0;
    }
    return NULL;
}

int nfq_queue_start_reader(nfq_queue_t* q) {
    __atomic_store_n(&q->stopping, 0, __ATOMIC_RELAXED);
    if (pthread_create(&q->reader, NULL, reader_main, q) != 0) return -1;
    q->reader_started = 1;
    return 0;
}

void nfq_queue_stop_reader(nfq_queue_t* q) {
    __atomic_store_n(&q->stopping, 1, __ATOMIC_RELAXED);
    if (q->reader_started) pthread_join(q->reader, NULL);
    q->reader_started = 0;
}
