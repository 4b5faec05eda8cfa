/* Device client: open, ioctl, read, poll and close on a module's device.
 * The device is a Unix stream socket served by the module host; a device
 * registered in-process (the module linked into the same program) is served
 * by direct calls with the same results. Descriptors are real descriptor
 * numbers (fcntl works on them). Errors: -1 with errno. */
#ifndef KDEV_KDEV_H
#define KDEV_KDEV_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How much user memory an ioctl's argument names, as the module declares it
 * (a kernel ioctl copies what it needs itself; over a socket it must be sent).
 * head 0: the argument is a value. Otherwise it points at a record whose first
 * head bytes hold up to two u32 lengths (host order) at len_at; the record is
 * base bytes plus the larger of them. A record past max is sent as its head
 * alone, so that the module's own check refuses it. */
typedef struct kdev_ioctl_layout {
    uint32_t cmd;
    uint32_t head;
    uint32_t base;
    uint8_t lengths; /* 0, 1 or 2 */
    uint8_t len_at[2];
    uint32_t max;
} kdev_ioctl_layout_t;

/* The module's side of a device: its file operations and ioctl layouts
 * (commands it does not list take the size their number encodes). */
typedef struct kdev_ops {
    int (*open)(void** file); /* 0 or -errno */
    void (*release)(void* file);
    long (*ioctl)(void* file, unsigned int cmd, unsigned long arg); /* result, or -errno */
    long (*read)(void* file, void* buf, size_t count);              /* bytes, or -errno */
    int (*poll)(void* file, uint32_t timeout_usec);                 /* 1 when a read would not block */
    const kdev_ioctl_layout_t* ioctls;
    uint32_t ioctl_count;
} kdev_ops_t;

/* "<root>/var/run/tolvane/<name>", the root taken from TOLVANE_ROOT when set. */
int kdev_device_path(const char* name, char* out, size_t size);

int kdev_open(const char* path, int flags);
int kdev_close(int fd);
/* The module's result, or -1 with errno set to the module's own error code
 * (a kernel ioctl's -1 is EPERM). */
long kdev_ioctl(int fd, unsigned long cmd, unsigned long arg);
/* n ioctls of one command (at most KDEV_MAX_BATCH), sent together and
 * answered in order: over the host's socket the host takes them in one
 * wake, where each alone would wake it and the caller once. results[i] is
 * what kdev_ioctl would return for args[i]; 0 when none failed, else -1
 * with errno the last failure's. */
int kdev_ioctl_many(int fd, unsigned long cmd, const unsigned long* args, long* results, unsigned n);
/* The same, where each request whose bit is set in after (bit i for args[i])
 * runs only when every request before it in the batch succeeded; otherwise
 * it fails with ECANCELED and never reaches the module. */
int kdev_ioctl_many_after(int fd, unsigned long cmd, const unsigned long* args, uint32_t after, long* results,
                          unsigned n);
ssize_t kdev_read(int fd, void* buf, size_t count);
/* 1 readable, 0 timed out (timeout_ms < 0 waits without limit), -1 error. */
int kdev_poll(int fd, int timeout_ms);

/* Opens of this path are served in-process by the ops until unregistered. */
int kdev_register_inproc(const char* path, const kdev_ops_t* ops);
void kdev_unregister_inproc(const char* path);

/* Bytes of user memory that an ioctl's argument names under the layouts (0:
 * the argument is a value); -1 when the argument should be a record and is none. */
long kdev_ioctl_arg_size(const kdev_ioctl_layout_t* layouts, uint32_t count, unsigned long cmd, const void* arg);

/* The socket protocol between client and host (host byte order):
 * request: u32 op, u32 cmd, u32 value, u32 length, then length bytes;
 * answer:  i32 result, u32 errno, u32 length, then length bytes.
 * A close waits until the host has released the file, as close(2) of a
 * device does; describe answers the ioctl layouts, KDEV_LAYOUT_WIRE bytes each
 * (u32 cmd, head, base, lengths | len_at[0] << 8 | len_at[1] << 16, max). */
enum { KDEV_OP_IOCTL = 1, KDEV_OP_READ = 2, KDEV_OP_POLL = 3, KDEV_OP_CLOSE = 4, KDEV_OP_DESCRIBE = 5 };
/* Set in the op of every request of a batch but its last: the host may hold
 * the answer back and send it with the answers that follow. */
#define KDEV_OP_MORE 0x80000000u
/* Set in the op of a request of a batch that runs only when every request
 * before it in the batch succeeded; otherwise the host answers -1 with
 * ECANCELED without calling the module. */
#define KDEV_OP_AFTER 0x40000000u
#define KDEV_REQ_HEAD 16u
#define KDEV_ANS_HEAD 12u
#define KDEV_LAYOUT_WIRE 20u
#define KDEV_MAX_LAYOUTS 64u
#define KDEV_MAX_TRANSFER (4u << 20)
#define KDEV_MAX_BATCH 8u

#ifdef __cplusplus
}
#endif

#endif
