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

/* The module's side of a device: its file operations. */
typedef struct kdev_ops {
    int (*open)(void** file);                                    /* 0 or -errno */
    void (*release)(void* file);
    long (*ioctl)(void* file, unsigned int cmd, unsigned long arg); /* result, or negative */
    long (*read)(void* file, void* buf, size_t count);           /* bytes, or -errno */
    int (*poll)(void* file, uint32_t timeout_usec);              /* 1 when a read would not block */
} kdev_ops_t;

/* "<root>/var/run/tolvane/<name>", the root taken from TOLVANE_ROOT when set. */
int kdev_device_path(const char* name, char* out, size_t size);

int kdev_open(const char* path, int flags);
int kdev_close(int fd);
long kdev_ioctl(int fd, unsigned long cmd, unsigned long arg);
ssize_t kdev_read(int fd, void* buf, size_t count);
/* 1 readable, 0 timed out (timeout_ms < 0 waits without limit), -1 error. */
int kdev_poll(int fd, int timeout_ms);

/* Opens of this path are served in-process by the ops until unregistered. */
int kdev_register_inproc(const char* path, const kdev_ops_t* ops);
void kdev_unregister_inproc(const char* path);

/* Bytes of user memory that an ioctl's argument names (0: the argument is a
 * value), from the command's encoding and its record head. -1 when the head
 * asks for more than the device accepts. */
long kdev_ioctl_arg_size(unsigned long cmd, const void* arg);

/* The socket protocol between client and host (host byte order):
 * request: u32 op, u32 cmd, u32 value, u32 length, then length bytes;
 * answer:  i32 result, u32 errno, u32 length, then length bytes. */
/* A close waits until the host has released the file, as close(2) of a device does. */
enum { KDEV_OP_IOCTL = 1, KDEV_OP_READ = 2, KDEV_OP_POLL = 3, KDEV_OP_CLOSE = 4 };
#define KDEV_REQ_HEAD 16u
#define KDEV_ANS_HEAD 12u
#define KDEV_MAX_TRANSFER (4u << 20)

#ifdef __cplusplus
}
#endif

#endif
