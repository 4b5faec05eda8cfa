/* Loading kernel crypto plug-ins into the module host: the stand-in for
 * modprobe and rmmod. A kernel plug-in is a library in the product's plug-in
 * directory, named "<name>.so"; the module host loads it on request and calls
 * its entry points:
 *   int kmod_init(void)   0, or a negative errno (the load then fails);
 *   int kmod_exit(void)   0, or -EBUSY while it is in use (it stays loaded).
 * The plug-in's kmod_init registers its device (kmod_host.h), as a kernel
 * module registers its character device.
 *
 * Requests reach the host over its control device "kmodctl" (a device socket
 * of the host, open to root and the host's own user only). Names are plain
 * names: never a path, never given to a shell. */
#ifndef KMOD_KMOD_H
#define KMOD_KMOD_H

#ifdef __cplusplus
extern "C" {
#endif

#define KMOD_DEVICE "kmodctl"
#define KMOD_NAME_MAX 63
/* _IOW('m', n, 64): the argument is the name, zero-terminated in 64 bytes. */
#define KMOD_IOCTL_LOAD 0x40406D01u
#define KMOD_IOCTL_UNLOAD 0x40406D02u

/* Results of a request. */
enum {
    KMOD_OK = 0,
    KMOD_BAD_NAME = 1,    /* empty, too long, or not of [A-Za-z0-9_.-] (no "/", no leading ".") */
    KMOD_NO_LIBRARY = 2,  /* no such library, or it lacks kmod_init/kmod_exit */
    KMOD_INIT_FAILED = 3, /* its kmod_init refused */
    KMOD_LOADED = 4,      /* a module of that name is loaded already */
    KMOD_BUSY = 5,        /* unload: a module refused to go */
    KMOD_NO_HOST = 6      /* the module host cannot be reached */
};

/* 1 when name may name a plug-in library. */
int kmod_name_valid(const char* name);
/* Loads "<plug-in dir>/<name>.so" into the module host. A KMOD_ result. */
int kmod_load(const char* name);
/* Unloads every loaded module whose name begins with prefix (whatever its
 * version suffix). KMOD_OK, KMOD_BUSY when one refused, KMOD_BAD_NAME or
 * KMOD_NO_HOST. */
int kmod_unload(const char* prefix);
/* Text of a KMOD_ result. */
const char* kmod_strerror(int result);

#ifdef __cplusplus
}
#endif

#endif
