/* Framing helpers shared by the two ends of the device socket: both sides
 * write host-order 32-bit words and move whole records. */
#ifndef KDEV_WIRE_H
#define KDEV_WIRE_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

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
