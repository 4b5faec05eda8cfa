/* The IPv4 packets the module makes (ESP, ICMP errors, packets it sends on
 * itself) out through the host's routing, on one raw socket and many per
 * system call. A packet joins the lane of its addresses and protocol, so
 * a flow, and an SA's ESP, leaves in the order its packets were made: the
 * lane keeps them in that order and one thread at a time sends it. A
 * thread that flushes before it sleeps (the idle hook) or after each
 * receive (the readers) leaves its packets in the lane until NFQ_SEND_AT
 * wait there; any other thread's packet leaves at once, behind those
 * waiting in its lane. */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "nfq_internal.h"

#define SEND_LANES 16u
#define LANE_HELD_MAX 256u
/* Messages per system call. */
#define SEND_CALL_MAX 64u

typedef struct send_lane {
    int lock;
    unsigned n;
    ki_skb_t* held[LANE_HELD_MAX];
    nfq_turn_t turn;
} __attribute__((aligned(64))) send_lane_t;

static struct {
    int fd;
    send_lane_t lanes[SEND_LANES];
    uint64_t sent, calls, errors;
    int error_logged;
} g = {.fd = -1};

static __thread int t_flushes;

static void count(uint64_t* c, uint64_t n) { __atomic_add_fetch(c, n, __ATOMIC_RELAXED); }

void nfq_send_open(int fd) {
    memset(&g, 0, sizeof g);
    g.fd = fd;
}

void nfq_send_thread_flushes(void) { t_flushes = 1; }

static void to_iov(const uint8_t* p, uint32_t n, void* arg) {
    nfq_iov_t* l = arg;
    if (l->n < sizeof l->iov / sizeof l->iov[0]) l->iov[l->n++] = (struct iovec){(void*)p, n};
}
void nfq_iov_add_skb(nfq_iov_t* l, const ki_skb_t* skb) { ki_skb_walk(skb, 0, skb->len, to_iov, l); }

static void failed(int err, uint32_t len) {
    count(&g.errors, 1);
    if (!__atomic_exchange_n(&g.error_logged, 1, __ATOMIC_RELAXED))
        ki_printk(
            "<4>pktcore: a packet of %u bytes the module made could not be sent (error %d); such packets are "
            "counted\n",
            len, err);
}

/* Up to SEND_CALL_MAX packets, in order; a packet the kernel refuses is
 * counted and the rest still go. */
static void send_some(ki_skb_t* const* p, unsigned n) {
    struct mmsghdr mm[SEND_CALL_MAX];
    struct sockaddr_in to[SEND_CALL_MAX];
    nfq_iov_t iov[SEND_CALL_MAX];
    uint32_t len[SEND_CALL_MAX];
    unsigned m = 0;
    for (unsigned i = 0; i < n; i++) {
        memset(&to[m], 0, sizeof to[m]);
        to[m].sin_family = AF_INET;
        ki_skb_copy_bits(p[i], 16, &to[m].sin_addr, 4); /* a lane holds only whole IPv4 headers */
        iov[m].n = 0;
        nfq_iov_add_skb(&iov[m], p[i]);
        memset(&mm[m], 0, sizeof mm[m]);
        mm[m].msg_hdr.msg_name = &to[m];
        mm[m].msg_hdr.msg_namelen = sizeof to[m];
        mm[m].msg_hdr.msg_iov = iov[m].iov;
        mm[m].msg_hdr.msg_iovlen = iov[m].n;
        len[m++] = p[i]->len;
    }
    for (unsigned k = 0; k < m;) {
        int r = sendmmsg(g.fd, mm + k, m - k, 0);
        count(&g.calls, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            /* The first of them failed: the next call starts behind it. */
            failed(r < 0 ? errno : EIO, len[k]);
            k++;
            continue;
        }
        for (unsigned i = k; i < k + (unsigned)r; i++)
            if (mm[i].msg_len != len[i]) failed(EMSGSIZE, len[i]);
        count(&g.sent, (uint64_t)r);
        k += (unsigned)r;
    }
}

static void send_lane(void* arg) {
    send_lane_t* l = arg;
    ki_skb_t* batch[LANE_HELD_MAX];
    nfq_spin_lock(&l->lock);
    unsigned n = l->n;
    memcpy(batch, l->held, n * sizeof batch[0]);
    l->n = 0;
    nfq_spin_unlock(&l->lock);
    for (unsigned i = 0; i < n; i += SEND_CALL_MAX) send_some(batch + i, n - i < SEND_CALL_MAX ? n - i : SEND_CALL_MAX);
    for (unsigned i = 0; i < n; i++) ki_kfree_skb(batch[i]);
}

static void flush_lane(send_lane_t* l) { nfq_turn_send(&l->turn, send_lane, l); }

static send_lane_t* lane_of(const uint8_t* ip) {
    uint32_t h = (ki_load_be32(ip + 12) * 0x9E3779B1u) ^ (ki_load_be32(ip + 16) * 0x85EBCA77u) ^ ip[9];
    return &g.lanes[(h >> 16) % SEND_LANES];
}

int nfq_send(ki_skb_t* skb) {
    uint8_t ip[20];
    if (g.fd < 0 || skb->len < 20 || ki_skb_copy_bits(skb, 0, ip, 20) != 0) {
        int rc = g.fd < 0 ? -EBADF : -EINVAL;
        failed(-rc, skb->len);
        ki_kfree_skb(skb);
        return rc;
    }
    send_lane_t* l = lane_of(ip);
    nfq_spin_lock(&l->lock);
    while (l->n == LANE_HELD_MAX) {
        nfq_spin_unlock(&l->lock);
        flush_lane(l); /* or the thread sending it makes room: look again */
        sched_yield();
        nfq_spin_lock(&l->lock);
    }
    l->held[l->n++] = skb;
    int now = !t_flushes || l->n >= NFQ_SEND_AT;
    nfq_spin_unlock(&l->lock);
    if (now) flush_lane(l);
    return 0;
}

void nfq_send_flush(void) {
    for (unsigned i = 0; i < SEND_LANES; i++)
        if (__atomic_load_n(&g.lanes[i].n, __ATOMIC_RELAXED)) flush_lane(&g.lanes[i]);
}

void nfq_send_close(void) {
    for (unsigned i = 0; i < SEND_LANES; i++) nfq_turn_send_and_wait(&g.lanes[i].turn, send_lane, &g.lanes[i]);
    g.fd = -1;
}

void nfq_send_stats(uint64_t* sent, uint64_t* calls, uint64_t* errors) {
    *sent = __atomic_load_n(&g.sent, __ATOMIC_RELAXED);
    *calls = __atomic_load_n(&g.calls, __ATOMIC_RELAXED);
    *errors = __atomic_load_n(&g.errors, __ATOMIC_RELAXED);
}
