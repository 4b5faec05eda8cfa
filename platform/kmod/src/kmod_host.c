/* The module host's plug-in loader: a control device whose two requests
 * load and unload plug-in libraries. */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kdev/kdev_host.h"
#include "ki/ki.h"
#include "kmod/kmod.h"
#include "kmod/kmod_host.h"

typedef struct kmod_module {
    struct kmod_module* next;
    char name[KMOD_NAME_MAX + 1];
    void* lib;
    int (*exit_fn)(void);
} kmod_module_t;

typedef struct kmod_device {
    struct kmod_device* next;
    char name[KMOD_NAME_MAX + 1];
    kdev_server_t* server;
} kmod_device_t;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;     /* modules; held while a plug-in's init or exit runs */
static pthread_mutex_t g_dev_lock = PTHREAD_MUTEX_INITIALIZER; /* devices, which those register */
static char g_dir[4096];
static kmod_module_t* g_modules;
static kmod_device_t* g_devices;
static kdev_server_t* g_ctl;

static int load(const char* name) {
    for (kmod_module_t* m = g_modules; m; m = m->next)
        if (strcmp(m->name, name) == 0) return KMOD_LOADED;
    char path[sizeof g_dir + KMOD_NAME_MAX + 8];
    if (snprintf(path, sizeof path, "%s%s.so", g_dir, name) >= (int)sizeof path) return KMOD_BAD_NAME;
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        ki_printk("<4>kmod: cannot load %s: %s\n", path, dlerror());
        return KMOD_NO_LIBRARY;
    }
    int (*init_fn)(void) = (int (*)(void))dlsym(lib, "kmod_init");
    int (*exit_fn)(void) = (int (*)(void))dlsym(lib, "kmod_exit");
    kmod_module_t* m = calloc(1, sizeof *m);
    if (!init_fn || !exit_fn || !m) {
        free(m);
        dlclose(lib);
        return KMOD_NO_LIBRARY;
    }
    int rc = init_fn();
    if (rc != 0) {
        ki_printk("<4>kmod: %s: init failed (%d)\n", name, rc);
        free(m);
        dlclose(lib);
        return KMOD_INIT_FAILED;
    }
    strcpy(m->name, name);
    m->lib = lib;
    m->exit_fn = exit_fn;
    m->next = g_modules;
    g_modules = m;
    return KMOD_OK;
}

static int unload(const char* prefix) {
    int result = KMOD_OK;
    size_t n = strlen(prefix);
    for (kmod_module_t** pm = &g_modules; *pm;) {
        kmod_module_t* m = *pm;
        if (strncmp(m->name, prefix, n) != 0) {
            pm = &m->next;
            continue;
        }
        if (m->exit_fn() != 0) {
            result = KMOD_BUSY;
            pm = &m->next;
            continue;
        }
        *pm = m->next;
        dlclose(m->lib);
        free(m);
    }
    return result;
}

static int ctl_open(void** file) {
    *file = NULL;
    return 0;
}
static void ctl_release(void* file) { (void)file; }
static long ctl_read(void* file, void* buf, size_t count) {
    (void)file;
    (void)buf;
    (void)count;
    return -EINVAL;
}
static int ctl_poll(void* file, uint32_t timeout_usec) {
    (void)file;
    (void)timeout_usec;
    return 0;
}

static long ctl_ioctl(void* file, unsigned int cmd, unsigned long arg) {
    (void)file;
    char name[KMOD_NAME_MAX + 1];
    if (cmd != KMOD_IOCTL_LOAD && cmd != KMOD_IOCTL_UNLOAD) return -EINVAL;
    if (ki_copy_from_user(name, (const void*)arg, sizeof name)) return -EFAULT;
    name[KMOD_NAME_MAX] = 0;
    if (!kmod_name_valid(name)) return KMOD_BAD_NAME;
    pthread_mutex_lock(&g_lock);
    int r = cmd == KMOD_IOCTL_LOAD ? load(name) : unload(name);
    pthread_mutex_unlock(&g_lock);
    return r;
}

/* Both requests name a KMOD_NAME_MAX + 1 byte name, as their numbers encode. */
static const kdev_ops_t k_ctl_ops = {ctl_open, ctl_release, ctl_ioctl, ctl_read, ctl_poll, NULL, 0};

int kmod_host_start(const char* plugin_dir, char* err, size_t err_size) {
    size_t n = strlen(plugin_dir);
    if (n == 0 || n >= sizeof g_dir - 1) {
        snprintf(err, err_size, "bad plug-in directory");
        return 0;
    }
    memcpy(g_dir, plugin_dir, n + 1);
    if (g_dir[n - 1] != '/') strcat(g_dir, "/");
    char path[4096];
    if (!kdev_device_path(KMOD_DEVICE, path, sizeof path)) {
        snprintf(err, err_size, "device path too long");
        return 0;
    }
    g_ctl = kdev_server_start(path, &k_ctl_ops, err, err_size);
    return g_ctl != NULL;
}

void kmod_host_stop(void) {
    if (g_ctl) kdev_server_stop(g_ctl);
    g_ctl = NULL;
    pthread_mutex_lock(&g_lock);
    for (kmod_module_t* m = g_modules; m; m = m->next)
        if (m->exit_fn() != 0) ki_printk("<4>kmod: %s stays loaded: in use\n", m->name);
    /* Libraries stay mapped: the process is ending, and a plug-in that
     * refused may still be called. */
    pthread_mutex_unlock(&g_lock);
}

int kmod_register_device(const char* name, const kdev_ops_t* ops) {
    if (!kmod_name_valid(name)) return -EINVAL;
    char path[4096], err[256];
    if (!kdev_device_path(name, path, sizeof path)) return -ENAMETOOLONG;
    kmod_device_t* d = calloc(1, sizeof *d);
    if (!d) return -ENOMEM;
    d->server = kdev_server_start(path, ops, err, sizeof err);
    if (!d->server) {
        ki_printk("<4>kmod: device %s: %s\n", name, err);
        free(d);
        return -EEXIST;
    }
    strcpy(d->name, name);
    pthread_mutex_lock(&g_dev_lock);
    d->next = g_devices;
    g_devices = d;
    pthread_mutex_unlock(&g_dev_lock);
    return 0;
}

void kmod_unregister_device(const char* name) {
    pthread_mutex_lock(&g_dev_lock);
    kmod_device_t* d = NULL;
    for (kmod_device_t** pd = &g_devices; *pd; pd = &(*pd)->next) {
        if (strcmp((*pd)->name, name) == 0) {
            d = *pd;
            *pd = d->next;
            break;
        }
    }
    pthread_mutex_unlock(&g_dev_lock);
    if (d) {
        kdev_server_stop(d->server);
        free(d);
    }
}
