/* Device client over the host's socket or an in-process registration. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "kdev/kdev.h"
#include "prodinfo.h"
#include "kdev_wire.h"

int kdev_device_path(const char* name, char* out, size_t size) {
    /* The run directory (under TOLVANE_ROOT when set) is the product's one answer. */
    int n = snprintf(out, size, "%s%s", systemRunDir(), name);
    return n > 0 && (size_t)n < size;
}

/* ---- descriptor table ---- */
typedef struct kdev_fd {
    struct kdev_fd* next;
    int fd;
    const kdev_ops_t* ops; /* in-process, or none for the socket */
    void* file;
    pthread_mutex_t io; /* one request at a time on a socket */
    int refs;           /* in-process calls in flight + the table's own */
    /* The module's ioctl layouts: the ops' own, or those the host described. */
    const kdev_ioctl_layout_t* layouts;
    uint32_t layout_count;
    kdev_ioctl_layout_t described[KDEV_MAX_LAYOUTS];
    kdev_reader_t rd; /* the socket's answers, under io */
} kdev_fd_t;

typedef struct inproc_dev {
    struct inproc_dev* next;
    char* path;
    const kdev_ops_t* ops;
} inproc_dev_t;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static kdev_fd_t* g_fds;
static inproc_dev_t* g_inproc;

int kdev_register_inproc(const char* path, const kdev_ops_t* ops) {
    inproc_dev_t* d = calloc(1, sizeof *d);
    if (!d || !(d->path = strdup(path))) {
        free(d);
        errno = ENOMEM;
        return -1;
    }
    d->ops = ops;
    pthread_mutex_lock(&g_lock);
    d->next = g_inproc;
    g_inproc = d;
    pthread_mutex_unlock(&g_lock);
    return 0;
}

void kdev_unregister_inproc(const char* path) {
    pthread_mutex_lock(&g_lock);
    for (inproc_dev_t** p = &g_inproc; *p; p = &(*p)->next) {
        if (strcmp((*p)->path, path) == 0) {
            inproc_dev_t* d = *p;
            *p = d->next;
            free(d->path);
            free(d);
            break;
        }
    }
    pthread_mutex_unlock(&g_lock);
}

static kdev_fd_t* fd_get(int fd) {
    pthread_mutex_lock(&g_lock);
    kdev_fd_t* e = g_fds;
    while (e && e->fd != fd) e = e->next;
    if (e) e->refs++;
    pthread_mutex_unlock(&g_lock);
    if (!e) errno = EBADF;
    return e;
}

static void fd_put(kdev_fd_t* e) {
    pthread_mutex_lock(&g_lock);
    int last = --e->refs == 0;
    pthread_mutex_unlock(&g_lock);
    if (!last) return;
    if (e->ops) e->ops->release(e->file);
    pthread_mutex_destroy(&e->io);
    free(e);
}

/* The host's description of the module's ioctls, asked once at open. */
static int describe(kdev_fd_t* e) {
    uint8_t head[KDEV_REQ_HEAD] = {0}, ans[KDEV_ANS_HEAD];
    put32(head, KDEV_OP_DESCRIBE);
    if (!write_all(e->fd, head, sizeof head) || !read_buffered(e->fd, &e->rd, ans, sizeof ans)) return 0;
    uint32_t n = get32(ans + 8);
    if ((int32_t)get32(ans) < 0 || n % KDEV_LAYOUT_WIRE || n / KDEV_LAYOUT_WIRE > KDEV_MAX_LAYOUTS) return 0;
    uint8_t wire[KDEV_LAYOUT_WIRE * KDEV_MAX_LAYOUTS];
    if (n && !read_buffered(e->fd, &e->rd, wire, n)) return 0;
    for (uint32_t i = 0; i < n / KDEV_LAYOUT_WIRE; i++) {
        const uint8_t* w = wire + i * KDEV_LAYOUT_WIRE;
        kdev_ioctl_layout_t* l = &e->described[i];
        uint32_t lens = get32(w + 12);
        l->cmd = get32(w);
        l->head = get32(w + 4);
        l->base = get32(w + 8);
        l->lengths = (uint8_t)lens;
        l->len_at[0] = (uint8_t)(lens >> 8);
        l->len_at[1] = (uint8_t)(lens >> 16);
        l->max = get32(w + 16);
        /* A length field must lie in the head that is read first. */
        if (l->lengths > 2) return 0;
        for (int k = 0; k < l->lengths; k++)
            if ((uint32_t)l->len_at[k] + 4u > l->head) return 0;
    }
    e->layouts = e->described;
    e->layout_count = n / KDEV_LAYOUT_WIRE;
    return 1;
}

static kdev_fd_t* fd_new(int fd, const kdev_ops_t* ops, void* file) {
    kdev_fd_t* e = calloc(1, sizeof *e);
    if (!e) return NULL;
    e->fd = fd;
    e->ops = ops;
    e->file = file;
    e->refs = 1;
    if (ops) {
        e->layouts = ops->ioctls;
        e->layout_count = ops->ioctl_count;
    }
    pthread_mutex_init(&e->io, NULL);
    return e;
}

static void fd_insert(kdev_fd_t* e) {
    pthread_mutex_lock(&g_lock);
    e->next = g_fds;
    g_fds = e;
    pthread_mutex_unlock(&g_lock);
}

static void fd_discard(kdev_fd_t* e) {
    pthread_mutex_destroy(&e->io);
    free(e);
}

int kdev_open(const char* path, int flags) {
    (void)flags; /* the device ignores the access mode */
    const kdev_ops_t* ops = NULL;
    pthread_mutex_lock(&g_lock);
    for (inproc_dev_t* d = g_inproc; d; d = d->next)
        if (strcmp(d->path, path) == 0) ops = d->ops;
    pthread_mutex_unlock(&g_lock);
    if (ops) {
        void* file = NULL;
        int rc = ops->open(&file);
        if (rc < 0) {
            errno = -rc;
            return -1;
        }
        /* A real descriptor number, so that numbers are unique and fcntl works. */
        int fd = open("/dev/null", O_RDONLY);
        kdev_fd_t* e = fd >= 0 ? fd_new(fd, ops, file) : NULL;
        if (!e) {
            if (fd >= 0) close(fd);
            ops->release(file);
            errno = ENOMEM;
            return -1;
        }
        fd_insert(e);
        return fd;
    }
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(sa.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
        int e = errno;
        close(fd);
        errno = e == ECONNREFUSED ? ENXIO : e;
        return -1;
    }
    kdev_fd_t* e = fd_new(fd, NULL, NULL);
    if (!e || !describe(e)) {
        int err = e ? EIO : ENOMEM;
        if (e) fd_discard(e);
        close(fd);
        errno = err;
        return -1;
    }
    fd_insert(e);
    return fd;
}

int kdev_close(int fd) {
    pthread_mutex_lock(&g_lock);
    kdev_fd_t** p = &g_fds;
    while (*p && (*p)->fd != fd) p = &(*p)->next;
    kdev_fd_t* e = *p;
    if (e) *p = e->next;
    pthread_mutex_unlock(&g_lock);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    if (!e->ops) {
        /* With no request in flight the host releases the file before we go on;
         * under a blocked read the hang-up alone ends it. */
        if (pthread_mutex_trylock(&e->io) == 0) {
            uint8_t head[KDEV_REQ_HEAD] = {0}, ans[KDEV_ANS_HEAD];
            put32(head, KDEV_OP_CLOSE);
            if (write_all(fd, head, sizeof head)) (void)read_buffered(fd, &e->rd, ans, sizeof ans);
            pthread_mutex_unlock(&e->io);
        }
        shutdown(fd, SHUT_RDWR);
    }
    close(fd);
    fd_put(e);
    return 0;
}

long kdev_ioctl_arg_size(const kdev_ioctl_layout_t* layouts, uint32_t count, unsigned long cmd, const void* arg) {
    const kdev_ioctl_layout_t* l = NULL;
    for (uint32_t i = 0; i < count && !l; i++)
        if (layouts[i].cmd == (uint32_t)cmd) l = &layouts[i];
    if (!l) return (cmd >> 30) ? (long)((cmd >> 16) & 0x3FFFu) : 0; /* what the number encodes */
    if (l->head == 0) return 0;
    if (!arg) return -1;
    uint8_t head[256];
    uint32_t hn = l->head < sizeof head ? l->head : (uint32_t)sizeof head;
    memcpy(head, arg, hn);
    uint64_t len = 0;
    for (int k = 0; k < l->lengths && k < 2; k++) {
        if ((uint32_t)l->len_at[k] + 4u > hn) continue;
        uint32_t v = get32(head + l->len_at[k]);
        if (v > len) len = v;
    }
    uint64_t size = (uint64_t)l->base + len;
    uint32_t max = l->max < KDEV_MAX_TRANSFER ? l->max : KDEV_MAX_TRANSFER;
    return size <= max ? (long)size : (long)l->head;
}

/* One request and its answer; the answer's bytes go to out (at most out_size). */
static long sock_request(kdev_fd_t* e, uint32_t op, uint32_t cmd, uint32_t value, const void* data, uint32_t len,
                         void* out, size_t out_size) {
    uint8_t head[KDEV_REQ_HEAD];
    put32(head, op);
    put32(head + 4, cmd);
    put32(head + 8, value);
    put32(head + 12, len);
    pthread_mutex_lock(&e->io);
    long result = -1;
    int err = EIO;
    uint8_t ans[KDEV_ANS_HEAD];
    if (write_record(e->fd, head, sizeof head, data, len) && read_buffered(e->fd, &e->rd, ans, sizeof ans)) {
        uint32_t n = get32(ans + 8);
        if (n <= out_size && (n == 0 || read_buffered(e->fd, &e->rd, out, n))) {
            result = (int32_t)get32(ans);
            err = (int)get32(ans + 4);
        } else if (n > out_size) {
            /* More than the caller has room for: the answer fails, but its
             * bytes are read off, or every later answer would be read out of step. */
            uint8_t skip[512];
            while (n > 0 && read_buffered(e->fd, &e->rd, skip, n < sizeof skip ? n : sizeof skip))
                n -= n < sizeof skip ? n : (uint32_t)sizeof skip;
            err = EMSGSIZE;
        }
    }
    pthread_mutex_unlock(&e->io);
    if (result < 0) errno = err;
    return result;
}

long kdev_ioctl(int fd, unsigned long cmd, unsigned long arg) {
    kdev_fd_t* e = fd_get(fd);
    if (!e) return -1;
    long size = kdev_ioctl_arg_size(e->layouts, e->layout_count, cmd, (const void*)arg);
    long r;
    if (size < 0) {
        errno = EFAULT; /* as a copy from a bad user address fails */
        r = -1;
    } else if (e->ops) {
        r = e->ops->ioctl(e->file, (unsigned)cmd, arg);
        if (r < 0) {
            errno = (int)-r;
            r = -1;
        }
    } else {
        void* mem = (void*)arg;
        r = sock_request(e, KDEV_OP_IOCTL, (uint32_t)cmd, size ? 0 : (uint32_t)arg, size ? mem : NULL, (uint32_t)size,
                         mem, (size_t)size);
    }
    fd_put(e);
    return r;
}

ssize_t kdev_read(int fd, void* buf, size_t count) {
    kdev_fd_t* e = fd_get(fd);
    if (!e) return -1;
    ssize_t r;
    if (e->ops) {
        r = e->ops->read(e->file, buf, count);
        if (r < 0) {
            errno = (int)-r;
            r = -1;
        }
    } else {
        uint32_t n = count > KDEV_MAX_TRANSFER ? KDEV_MAX_TRANSFER : (uint32_t)count;
        r = sock_request(e, KDEV_OP_READ, n, 0, NULL, 0, buf, n);
    }
    fd_put(e);
    return r;
}

int kdev_poll(int fd, int timeout_ms) {
    kdev_fd_t* e = fd_get(fd);
    if (!e) return -1;
    int r;
    uint32_t usec = timeout_ms < 0 || timeout_ms > 4000000 ? 0xFFFFFFFFu : (uint32_t)timeout_ms * 1000u;
    if (e->ops) {
        if (timeout_ms < 0) {
            while ((r = e->ops->poll(e->file, 1000000u)) == 0) {
            }
        } else {
            r = e->ops->poll(e->file, usec);
        }
    } else {
        r = (int)sock_request(e, KDEV_OP_POLL, 0, usec, NULL, 0, NULL, 0);
    }
    fd_put(e);
    return r;
}
