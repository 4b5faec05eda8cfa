/* The module host's device socket (see kdev_host.h). */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kdev/kdev_host.h"
#include "kdev_wire.h"
#include "ki/ki.h"

/* The socket is bound under the device path plus this, then renamed to it. */
#define KDEV_BIND_SUFFIX ".bind"

typedef struct kdev_conn {
    struct kdev_conn* next;
    struct kdev_server* server;
    int fd;
    pid_t pid;
    uid_t uid;
    pthread_t thread;
    int done;
} kdev_conn_t;

struct kdev_server {
    int listen_fd;
    char path[108];
    const kdev_ops_t* ops;
    pthread_t accept_thread;
    pthread_mutex_t lock;
    kdev_conn_t* conns;
    int stopping;
};

/* Answers not yet sent: those of a batch's requests before its last, which
 * leave with the last one's in one write, so that the client wakes once for
 * the batch and the host makes one system call for it. */
#define KDEV_HELD_MAX 16384u
typedef struct {
    size_t len;
    uint8_t buf[KDEV_HELD_MAX];
} kdev_held_t;

/* Sends what is held; 1 when it went (or nothing was held). */
static int send_held(int fd, kdev_held_t* held) {
    if (!held->len) return 1;
    int ok = write_all(fd, held->buf, held->len);
    held->len = 0;
    return ok;
}

/* One answer; with more (further requests of its batch follow) it is held
 * when it fits, otherwise it goes at once with whatever is held before it. */
static int answer(int fd, kdev_held_t* held, int more, long result, int err, const void* data, uint32_t len) {
    uint8_t h[KDEV_ANS_HEAD];
    put32(h, (uint32_t)(int32_t)result);
    put32(h + 4, (uint32_t)err);
    put32(h + 8, len);
    if (more && held->len + KDEV_ANS_HEAD + (size_t)len <= KDEV_HELD_MAX) {
        memcpy(held->buf + held->len, h, sizeof h);
        if (len) memcpy(held->buf + held->len + sizeof h, data, len);
        held->len += sizeof h + len;
        return 1;
    }
    struct iovec v[3];
    size_t n = 0;
    if (held->len) v[n++] = (struct iovec){held->buf, held->len};
    v[n++] = (struct iovec){h, sizeof h};
    if (len) v[n++] = (struct iovec){(void*)data, len};
    held->len = 0;
    return write_iov(fd, v, n);
}

/* The module's ioctl layouts, for the client to size its transfers. */
static int describe(int fd, kdev_held_t* held, int more, const kdev_ops_t* ops) {
    uint8_t wire[KDEV_LAYOUT_WIRE * KDEV_MAX_LAYOUTS];
    uint32_t n = ops->ioctl_count < KDEV_MAX_LAYOUTS ? ops->ioctl_count : KDEV_MAX_LAYOUTS;
    for (uint32_t i = 0; i < n; i++) {
        const kdev_ioctl_layout_t* l = &ops->ioctls[i];
        uint8_t* w = wire + i * KDEV_LAYOUT_WIRE;
        put32(w, l->cmd);
        put32(w + 4, l->head);
        put32(w + 8, l->base);
        put32(w + 12, (uint32_t)l->lengths | (uint32_t)l->len_at[0] << 8 | (uint32_t)l->len_at[1] << 16);
        put32(w + 16, l->max);
    }
    return answer(fd, held, more, 0, 0, wire, n * KDEV_LAYOUT_WIRE);
}

/* A blocked wait of the module ends when the client hangs up or the host stops. */
static int conn_interrupted(void* arg) {
    kdev_conn_t* c = arg;
    if (__atomic_load_n(&c->server->stopping, __ATOMIC_SEQ_CST)) return 1;
    struct pollfd p = {c->fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

/* Serves requests until the client goes; 1 when it asked to close (the file is then released). */
static int serve(kdev_conn_t* c, void* file) {
    const kdev_ops_t* ops = c->server->ops;
    uint8_t head[KDEV_REQ_HEAD];
    kdev_reader_t* rd = calloc(1, sizeof *rd);
    kdev_held_t* held = malloc(sizeof *held);
    if (!rd || !held) {
        free(rd);
        free(held);
        return 0;
    }
    held->len = 0;
    int closed = 0, batch_failed = 0; /* a request of the batch so far failed */
    while (read_buffered(c->fd, rd, head, sizeof head)) {
        /* A batch ends with its request that has no KDEV_OP_MORE. */
        uint32_t op = get32(head), cmd = get32(head + 4), value = get32(head + 8), len = get32(head + 12);
        const int more = (op & KDEV_OP_MORE) != 0, linked = (op & KDEV_OP_AFTER) != 0;
        op &= ~(KDEV_OP_MORE | KDEV_OP_AFTER);
        if (len > KDEV_MAX_TRANSFER) break;
        if (op == KDEV_OP_IOCTL) {
            uint8_t* mem = len ? malloc(len) : NULL;
            if (len && (!mem || !read_buffered(c->fd, rd, mem, len))) {
                free(mem);
                break;
            }
            /* The module sees the client's buffer as user memory: copies
             * outside it fail as they would on a bad user address. */
            ki_user_window_t w = {mem, len, 0};
            long r = -ECANCELED;
            if (!(linked && batch_failed)) {
                ki_user_window_set(&w);
                r = ops->ioctl(file, cmd, len ? (unsigned long)mem : value);
                ki_user_window_set(NULL);
            }
            if (r < 0) batch_failed = 1;
            /* The module's own error code, as the kernel returns it to user space. */
            int ok = answer(c->fd, held, more, r < 0 ? -1 : r, r < 0 ? (int)-r : 0, mem, (uint32_t)w.written_end);
            free(mem);
            if (!ok) break;
        } else if (op == KDEV_OP_READ) {
            uint32_t n = cmd > KDEV_MAX_TRANSFER ? KDEV_MAX_TRANSFER : cmd;
            uint8_t* buf = malloc(n ? n : 1);
            if (!buf) break;
            ki_user_window_t w = {buf, n, 0};
            ki_user_window_set(&w);
            long r = ops->read(file, buf, n);
            ki_user_window_set(NULL);
            int ok = r >= 0 ? answer(c->fd, held, more, r, 0, buf, (uint32_t)r)
                            : answer(c->fd, held, more, -1, (int)-r, NULL, 0);
            free(buf);
            if (!ok) break;
        } else if (op == KDEV_OP_CLOSE) {
            /* A final close may wait for operations in progress: not interruptible. */
            ki_set_signal_check(NULL, NULL);
            ops->release(file);
            answer(c->fd, held, 0, 0, 0, NULL, 0);
            closed = 1;
            break;
        } else if (op == KDEV_OP_DESCRIBE) {
            if (!describe(c->fd, held, more, ops)) break;
        } else if (op == KDEV_OP_POLL) {
            int r = ops->poll(file, value);
            if (!answer(c->fd, held, more, r, 0, NULL, 0)) break;
        } else {
            break;
        }
        if (!more) batch_failed = 0;
    }
    /* A batch cut short (a request unreadable or refused) still gets the
     * answers of its requests before it. */
    (void)send_held(c->fd, held);
    free(held);
    free(rd);
    return closed;
}

static void* conn_thread(void* arg) {
    kdev_conn_t* c = arg;
    ki_task_set_current((int32_t)c->pid, (uint32_t)c->uid);
    ki_set_signal_check(conn_interrupted, c);
    void* file = NULL;
    if (c->server->ops->open(&file) == 0) {
        if (!serve(c, file)) {
            ki_set_signal_check(NULL, NULL);
            c->server->ops->release(file);
        }
    }
    shutdown(c->fd, SHUT_RDWR);
    __atomic_store_n(&c->done, 1, __ATOMIC_SEQ_CST);
    return NULL;
}

/* Joins connections that ended (caller holds the lock); all of them when stopping. */
static void reap(struct kdev_server* s, int all) {
    for (kdev_conn_t** p = &s->conns; *p;) {
        kdev_conn_t* c = *p;
        if (all || __atomic_load_n(&c->done, __ATOMIC_SEQ_CST)) {
            *p = c->next;
            pthread_join(c->thread, NULL);
            close(c->fd);
            free(c);
        } else {
            p = &c->next;
        }
    }
}

static void* accept_thread(void* arg) {
    struct kdev_server* s = arg;
    for (;;) {
        int fd = accept(s->listen_fd, NULL, NULL);
        if (__atomic_load_n(&s->stopping, __ATOMIC_SEQ_CST)) {
            if (fd >= 0) close(fd);
            break;
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        struct ucred cred;
        socklen_t cl = sizeof cred;
        /* Only root and the host's own user may use the device. */
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || (cred.uid != 0 && cred.uid != geteuid())) {
            close(fd);
            continue;
        }
        kdev_conn_t* c = calloc(1, sizeof *c);
        if (!c) {
            close(fd);
            continue;
        }
        c->server = s;
        c->fd = fd;
        c->pid = cred.pid;
        c->uid = cred.uid;
        pthread_mutex_lock(&s->lock);
        reap(s, 0);
        if (pthread_create(&c->thread, NULL, conn_thread, c) != 0) {
            pthread_mutex_unlock(&s->lock);
            close(fd);
            free(c);
            continue;
        }
        c->next = s->conns;
        s->conns = c;
        pthread_mutex_unlock(&s->lock);
    }
    return NULL;
}

static int make_parent_dirs(const char* path) {
    char dir[108];
    snprintf(dir, sizeof dir, "%s", path);
    for (char* p = dir + 1; *p; p++) {
        if (*p != '/') continue;
        *p = 0;
        if (mkdir(dir, 0755) != 0 && errno != EEXIST) return 0;
        *p = '/';
    }
    return 1;
}

kdev_server_t* kdev_server_start(const char* path, const kdev_ops_t* ops, char* err, size_t err_size) {
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    /* Bound under a temporary name and renamed into place once it listens:
     * whoever sees the path can connect at once. */
    if (strlen(path) + sizeof KDEV_BIND_SUFFIX > sizeof sa.sun_path) {
        snprintf(err, err_size, "device path too long: %s", path);
        return NULL;
    }
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s" KDEV_BIND_SUFFIX, path);
    if (!make_parent_dirs(path)) {
        snprintf(err, err_size, "cannot create the directory of %s: %s", path, strerror(errno));
        return NULL;
    }
    struct kdev_server* s = calloc(1, sizeof *s);
    if (!s) {
        snprintf(err, err_size, "out of memory");
        return NULL;
    }
    s->ops = ops;
    snprintf(s->path, sizeof s->path, "%s", path);
    pthread_mutex_init(&s->lock, NULL);
    s->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(sa.sun_path); /* left by a host that did not stop cleanly */
    /* Created without group or other access from the start, not chmod-ed later. */
    mode_t old = umask(0177);
    int bound = s->listen_fd >= 0 && bind(s->listen_fd, (struct sockaddr*)&sa, sizeof sa) == 0;
    umask(old);
    int placed = 0;
    if (!bound || chmod(sa.sun_path, 0600) != 0 || listen(s->listen_fd, 64) != 0 ||
        !(placed = rename(sa.sun_path, path) == 0) || pthread_create(&s->accept_thread, NULL, accept_thread, s) != 0) {
        snprintf(err, err_size, "cannot serve %s: %s", path, strerror(errno));
        if (s->listen_fd >= 0) close(s->listen_fd);
        if (bound) unlink(placed ? path : sa.sun_path);
        pthread_mutex_destroy(&s->lock);
        free(s);
        return NULL;
    }
    return s;
}

void kdev_server_stop(kdev_server_t* s) {
    if (!s) return;
    __atomic_store_n(&s->stopping, 1, __ATOMIC_SEQ_CST);
    shutdown(s->listen_fd, SHUT_RDWR);
    pthread_join(s->accept_thread, NULL);
    close(s->listen_fd);
    unlink(s->path);
    pthread_mutex_lock(&s->lock);
    for (kdev_conn_t* c = s->conns; c; c = c->next) shutdown(c->fd, SHUT_RDWR);
    reap(s, 1);
    pthread_mutex_unlock(&s->lock);
    pthread_mutex_destroy(&s->lock);
    free(s);
}
