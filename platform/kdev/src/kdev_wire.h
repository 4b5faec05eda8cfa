/* Framing helpers shared by the two ends of the device socket: both sides
 * write host-order 32-bit words and move whole records. */
#ifndef KDEV_WIRE_H
#define KDEV_WIRE_H

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

static inline void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

static inline uint32_t get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

/* 1 when all n bytes were sent, 0 on error or hang-up. */
static inline int write_all(int fd, const void* p, size_t n) {
    const uint8_t* b = (const uint8_t*)p;
    while (n) {
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        b += w;
        n -= (size_t)w;
    }
    return 1;
}

/* The parts in one system call where the socket takes them whole: the
 * other end wakes once for them all, not once per part. v is used up.
 * 1 when all bytes were sent, 0 on error or hang-up. */
static inline int write_iov(int fd, struct iovec* v, size_t count) {
    size_t i = 0;
    while (i < count) {
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = v + i;
        m.msg_iovlen = count - i;
        ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        size_t left = (size_t)w;
        while (i < count && left >= v[i].iov_len) left -= v[i++].iov_len;
        if (i < count) {
            v[i].iov_base = (uint8_t*)v[i].iov_base + left;
            v[i].iov_len -= left;
        }
    }
    return 1;
}

/* A head and its data (dn may be 0) as one write (write_iov). */
static inline int write_record(int fd, const void* head, size_t hn, const void* data, size_t dn) {
    struct iovec v[2] = {{(void*)head, hn}, {(void*)data, dn}};
    return write_iov(fd, v, dn ? 2 : 1);
}

/* 1 when all n bytes arrived, 0 on error or end of stream. */
static inline int read_all(int fd, void* p, size_t n) {
    uint8_t* b = (uint8_t*)p;
    while (n) {
        ssize_t r = recv(fd, b, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        b += r;
        n -= (size_t)r;
    }
    return 1;
}

/* Reads of one stream through a buffer: what one receive brings beyond the
 * bytes asked for (the data behind a record's head) waits there for the next
 * read, so that a record sent whole costs one receive instead of two. Zeroed
 * before its first use. */
typedef struct {
    size_t off, end;
    uint8_t buf[4096];
} kdev_reader_t;

/* 1 when all n bytes arrived, 0 on error or end of stream. */
static inline int read_buffered(int fd, kdev_reader_t* r, void* p, size_t n) {
    uint8_t* b = (uint8_t*)p;
    for (;;) {
        size_t take = r->end - r->off < n ? r->end - r->off : n;
        if (take) {
            memcpy(b, r->buf + r->off, take);
            r->off += take;
            b += take;
            n -= take;
        }
        if (!n) return 1;
        /* The buffer is empty here; a long rest goes straight to its place. */
        if (n >= sizeof r->buf) return read_all(fd, b, n);
        /* Waiting in poll, not in recv: a thread asleep in a stream socket's
         * recv is woken by every byte the other end takes off this socket's
         * own sends (it shares their wait queue) and goes back to sleep,
         * two needless switches per request; poll wakes for data or hang-up
         * alone. */
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, -1) < 0 && errno != EINTR) return 0;
        ssize_t got = recv(fd, r->buf, sizeof r->buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;
        r->off = 0;
        r->end = (size_t)got;
    }
}

#endif
