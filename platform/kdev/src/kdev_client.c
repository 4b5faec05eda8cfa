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
    /* Requests of several threads share the socket as they would a device's
     * file: each sends when it comes (under send, whole records in the order
     * they join the queue), and the host answers in that order. One waiter
     * at a time reads the answers off (reading), each into its own caller's
     * buffer, and wakes the caller; the rest wait on their own condition. */
    pthread_mutex_t send; /* the request stream */
    pthread_mutex_t io;   /* the queue of waiters and the reading role */
    struct kdev_wait* queue;
    struct kdev_wait** tail;
    int reading;
    int broken; /* a request or an answer was cut: the stream is out of step */
    int refs;   /* calls in flight + the table's own */
    /* The module's ioctl layouts: the ops' own, or those the host described. */
    const kdev_ioctl_layout_t* layouts;
    uint32_t layout_count;
    kdev_ioctl_layout_t described[KDEV_MAX_LAYOUTS];
    kdev_reader_t rd; /* the socket's answers, with the reading role */
} kdev_fd_t;

/* A request waiting for its answer: where its bytes go and what it got. */
typedef struct kdev_wait {
    struct kdev_wait* next;
    void* out;
    size_t out_size;
    long result;
    int err;
    int done;
    pthread_cond_t cv;
} kdev_wait_t;

typedef struct inproc_dev {
    struct inproc_dev* next;
    char* path;
    const kdev_ops_t* ops;
} inproc_dev_t;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER; /* the in-process devices */
static inproc_dev_t* g_inproc;
/* The descriptors: looked up by every call of every thread, changed only by
 * open and close, so readers share the lock; a reference is an atomic count
 * (the table's own keeps it above 0 while the entry is listed). */
static pthread_rwlock_t g_fd_lock = PTHREAD_RWLOCK_INITIALIZER;
static kdev_fd_t* g_fds;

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
    pthread_rwlock_rdlock(&g_fd_lock);
    kdev_fd_t* e = g_fds;
    while (e && e->fd != fd) e = e->next;
    if (e) __atomic_add_fetch(&e->refs, 1, __ATOMIC_RELAXED);
    pthread_rwlock_unlock(&g_fd_lock);
    if (!e) errno = EBADF;
    return e;
}

static void fd_put(kdev_fd_t* e) {
    if (__atomic_sub_fetch(&e->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (e->ops) e->ops->release(e->file);
    pthread_mutex_destroy(&e->io);
    pthread_mutex_destroy(&e->send);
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
    pthread_mutex_init(&e->send, NULL);
    e->tail = &e->queue;
    return e;
}

static void fd_insert(kdev_fd_t* e) {
    pthread_rwlock_wrlock(&g_fd_lock);
    e->next = g_fds;
    g_fds = e;
    pthread_rwlock_unlock(&g_fd_lock);
}

static void fd_discard(kdev_fd_t* e) {
    pthread_mutex_destroy(&e->io);
    pthread_mutex_destroy(&e->send);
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

static long sock_request(kdev_fd_t* e, uint32_t op, uint32_t cmd, uint32_t value, const void* data, uint32_t len,
                         void* out, size_t out_size, int only_idle);

int kdev_close(int fd) {
    pthread_rwlock_wrlock(&g_fd_lock);
    kdev_fd_t** p = &g_fds;
    while (*p && (*p)->fd != fd) p = &(*p)->next;
    kdev_fd_t* e = *p;
    if (e) *p = e->next;
    pthread_rwlock_unlock(&g_fd_lock);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    if (!e->ops) {
        /* With no request in flight the host releases the file before we go on;
         * under a blocked read the hang-up alone ends it. */
        int saved = errno;
        (void)sock_request(e, KDEV_OP_CLOSE, 0, 0, NULL, 0, NULL, 0, 1);
        errno = saved;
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

/* One answer off the socket for the waiter at the queue's head (the caller
 * holds the reading role, not io); 0 when the stream broke. */
static int read_answer(kdev_fd_t* e, kdev_wait_t* w) {
    uint8_t ans[KDEV_ANS_HEAD];
    if (!read_buffered(e->fd, &e->rd, ans, sizeof ans)) return 0;
    uint32_t n = get32(ans + 8);
    if (n <= w->out_size) {
        if (n && !read_buffered(e->fd, &e->rd, w->out, n)) return 0;
        w->result = (int32_t)get32(ans);
        w->err = (int)get32(ans + 4);
        return 1;
    }
    /* More than the caller has room for: the answer fails, but its bytes are
     * read off, or every later answer would be read out of step. */
    uint8_t skip[512];
    while (n > 0) {
        uint32_t k = n < sizeof skip ? n : (uint32_t)sizeof skip;
        if (!read_buffered(e->fd, &e->rd, skip, k)) return 0;
        n -= k;
    }
    w->result = -1;
    w->err = EMSGSIZE;
    return 1;
}

/* Until w is answered: as the reader when no one else reads, else asleep
 * until the reader has w's answer or hands the role on. */
static void wait_answer(kdev_fd_t* e, kdev_wait_t* w) {
    pthread_mutex_lock(&e->io);
    while (!w->done) {
        if (e->reading) {
            pthread_cond_wait(&w->cv, &e->io);
            continue;
        }
        e->reading = 1;
        while (!w->done) {
            kdev_wait_t* h = e->queue; /* w is queued, so there is a head */
            pthread_mutex_unlock(&e->io);
            int ok = read_answer(e, h);
            pthread_mutex_lock(&e->io);
            if (!ok) {
                /* Nothing more can be matched to its request: all fail. */
                e->broken = 1;
                for (kdev_wait_t* q = e->queue; q;) {
                    kdev_wait_t* next = q->next;
                    q->result = -1;
                    q->err = EIO;
                    q->done = 1;
                    if (q != w) pthread_cond_signal(&q->cv);
                    q = next;
                }
                e->queue = NULL;
                e->tail = &e->queue;
                break;
            }
            e->queue = h->next;
            if (!e->queue) e->tail = &e->queue;
            h->done = 1;
            if (h != w) pthread_cond_signal(&h->cv);
        }
        e->reading = 0;
        if (e->queue) pthread_cond_signal(&e->queue->cv); /* the next in line reads on */
    }
    pthread_mutex_unlock(&e->io);
}

/* One request of a batch: what it sends and where its answer goes. */
typedef struct kdev_req {
    uint32_t op, cmd, value, len; /* op may carry KDEV_OP_AFTER */
    const void* data;
    void* out;
    size_t out_size;
} kdev_req_t;

/* Requests sent in one write, in order, then each waited for: the host
 * reads them in one wake and the caller sleeps once for their answers
 * where one request at a time would cost each side a wake per request.
 * results[i] as sock_request's, errs[i] its errno. With only_idle nothing
 * is sent while another request is in flight (EBUSY). */
static void sock_requests(kdev_fd_t* e, const kdev_req_t* reqs, unsigned n, long* results, int* errs, int only_idle) {
    uint8_t heads[KDEV_MAX_BATCH][KDEV_REQ_HEAD];
    struct iovec v[2 * KDEV_MAX_BATCH];
    kdev_wait_t w[KDEV_MAX_BATCH];
    size_t parts = 0;
    memset(w, 0, sizeof w);
    for (unsigned i = 0; i < n; i++) {
        /* The caller waits for the whole batch: its answers may come together. */
        put32(heads[i], reqs[i].op | (i + 1 < n ? KDEV_OP_MORE : 0u));
        put32(heads[i] + 4, reqs[i].cmd);
        put32(heads[i] + 8, reqs[i].value);
        put32(heads[i] + 12, reqs[i].len);
        v[parts++] = (struct iovec){heads[i], KDEV_REQ_HEAD};
        if (reqs[i].len) v[parts++] = (struct iovec){(void*)reqs[i].data, reqs[i].len};
        w[i].out = reqs[i].out;
        w[i].out_size = reqs[i].out_size;
        w[i].result = -1;
        w[i].err = EIO;
    }
    pthread_mutex_lock(&e->send);
    pthread_mutex_lock(&e->io);
    int queued = !e->broken && !(only_idle && (e->queue || e->reading));
    for (unsigned i = 0; i < n; i++) {
        if (queued) {
            pthread_cond_init(&w[i].cv, NULL);
            *e->tail = &w[i];
            e->tail = &w[i].next;
        } else if (!e->broken) {
            w[i].err = EBUSY;
        }
    }
    pthread_mutex_unlock(&e->io);
    /* A request cut short gets no answer: the hang-up fails every waiter. */
    if (queued && !write_iov(e->fd, v, parts)) shutdown(e->fd, SHUT_RDWR);
    pthread_mutex_unlock(&e->send);
    for (unsigned i = 0; i < n; i++) {
        if (queued) {
            wait_answer(e, &w[i]);
            pthread_cond_destroy(&w[i].cv);
        }
        results[i] = w[i].result;
        errs[i] = w[i].err;
    }
}

/* One request and its answer; the answer's bytes go to out (at most
 * out_size). With only_idle the request is not sent while another is in
 * flight: the result is then -1 with errno EBUSY. */
static long sock_request(kdev_fd_t* e, uint32_t op, uint32_t cmd, uint32_t value, const void* data, uint32_t len,
                         void* out, size_t out_size, int only_idle) {
    const kdev_req_t r = {op, cmd, value, len, data, out, out_size};
    long result;
    int err;
    sock_requests(e, &r, 1, &result, &err, only_idle);
    if (result < 0) errno = err;
    return result;
}

/* An ioctl served in-process: the module's result, or -1 with errno its error. */
static long inproc_ioctl(kdev_fd_t* e, unsigned long cmd, unsigned long arg) {
    long r = e->ops->ioctl(e->file, (unsigned)cmd, arg);
    if (r < 0) {
        errno = (int)-r;
        r = -1;
    }
    return r;
}

/* The request of an ioctl whose argument names size bytes of user memory,
 * which the answer's bytes go back to (0: the argument is a value). */
static kdev_req_t ioctl_req(unsigned long cmd, unsigned long arg, long size) {
    void* mem = (void*)arg;
    kdev_req_t r;
    r.op = KDEV_OP_IOCTL;
    r.cmd = (uint32_t)cmd;
    r.value = size ? 0 : (uint32_t)arg;
    r.len = (uint32_t)size;
    r.data = size ? mem : NULL;
    r.out = mem;
    r.out_size = (size_t)size;
    return r;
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
        r = inproc_ioctl(e, cmd, arg);
    } else {
        const kdev_req_t q = ioctl_req(cmd, arg, size);
        int err;
        sock_requests(e, &q, 1, &r, &err, 0);
        if (r < 0) errno = err;
    }
    fd_put(e);
    return r;
}

int kdev_ioctl_many(int fd, unsigned long cmd, const unsigned long* args, long* results, unsigned n) {
    return kdev_ioctl_many_after(fd, cmd, args, 0, results, n);
}

int kdev_ioctl_many_after(int fd, unsigned long cmd, const unsigned long* args, uint32_t after, long* results,
                          unsigned n) {
    if (n > KDEV_MAX_BATCH) {
        errno = EINVAL;
        return -1;
    }
    kdev_fd_t* e = fd_get(fd);
    if (!e) return -1;
    /* Arguments that name no record fail at once, as a bad address does;
     * the rest go together (in-process: one after another). */
    kdev_req_t reqs[KDEV_MAX_BATCH];
    unsigned at[KDEV_MAX_BATCH], sent = 0;
    int failed = 0, last_err = 0;
    for (unsigned i = 0; i < n; i++) {
        long size = kdev_ioctl_arg_size(e->layouts, e->layout_count, cmd, (const void*)args[i]);
        const int linked = (after >> i) & 1u;
        if (linked && failed) {
            /* One before it failed here already: it is not sent. */
            results[i] = -1;
            last_err = ECANCELED;
        } else if (size < 0) {
            results[i] = -1;
            last_err = EFAULT;
            failed = 1;
        } else if (e->ops) {
            results[i] = inproc_ioctl(e, cmd, args[i]);
            if (results[i] < 0) {
                last_err = errno;
                failed = 1;
            }
        } else {
            reqs[sent] = ioctl_req(cmd, args[i], size);
            if (linked) reqs[sent].op |= KDEV_OP_AFTER;
            at[sent++] = i;
        }
    }
    if (sent) {
        long got[KDEV_MAX_BATCH];
        int errs[KDEV_MAX_BATCH];
        sock_requests(e, reqs, sent, got, errs, 0);
        for (unsigned k = 0; k < sent; k++) {
            results[at[k]] = got[k];
            if (got[k] < 0) {
                last_err = errs[k];
                failed = 1;
            }
        }
    }
    fd_put(e);
    if (failed) errno = last_err;
    return failed ? -1 : 0;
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
        r = sock_request(e, KDEV_OP_READ, n, 0, NULL, 0, buf, n, 0);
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
        r = (int)sock_request(e, KDEV_OP_POLL, 0, usec, NULL, 0, NULL, 0, 0);
    }
    fd_put(e);
    return r;
}
