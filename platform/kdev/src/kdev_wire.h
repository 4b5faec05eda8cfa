/* Framing helpers shared by the two ends of the device socket: both sides
 * write host-order 32-bit words and move whole records. */
#ifndef KDEV_WIRE_H
#define KDEV_WIRE_H

#include <errno.h>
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
    const uint8_t* b = p;
    while (n) {
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        b += w;
        n -= (size_t)w;
    }
    return 1;
}

/* A head and its data (dn may be 0) in one system call where the socket
 * takes them whole: the other end wakes once per record, not once per part.
 * 1 when all bytes were sent, 0 on error or hang-up. */
static inline int write_record(int fd, const void* head, size_t hn, const void* data, size_t dn) {
    struct iovec v[2] = {{(void*)head, hn}, {(void*)data, dn}};
    size_t i = 0, count = dn ? 2 : 1;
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

/* 1 when all n bytes arrived, 0 on error or end of stream. */
static inline int read_all(int fd, void* p, size_t n) {
    uint8_t* b = p;
    while (n) {
        ssize_t r = recv(fd, b, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        b += r;
        n -= (size_t)r;
    }
    return 1;
}

#endif
