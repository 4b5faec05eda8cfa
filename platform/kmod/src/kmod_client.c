/* Requests to the module host's plug-in loader. */
#include <errno.h>
#include <string.h>

#include "kdev/kdev.h"
#include "kmod/kmod.h"

int kmod_name_valid(const char* name) {
    size_t n = name ? strlen(name) : 0;
    if (n == 0 || n > KMOD_NAME_MAX || name[0] == '.') return 0;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                 c == '.';
        if (!ok) return 0;
    }
    return 1;
}

static int request(unsigned long cmd, const char* name) {
    if (!kmod_name_valid(name)) return KMOD_BAD_NAME;
    char path[4096];
    if (!kdev_device_path(KMOD_DEVICE, path, sizeof path)) return KMOD_NO_HOST;
    int fd = kdev_open(path, 2);
    if (fd < 0) return KMOD_NO_HOST;
    char arg[KMOD_NAME_MAX + 1];
    memset(arg, 0, sizeof arg);
    memcpy(arg, name, strlen(name));
    long r = kdev_ioctl(fd, cmd, (unsigned long)arg);
    kdev_close(fd);
    return r < 0 ? KMOD_NO_HOST : (int)r;
}

int kmod_load(const char* name) { return request(KMOD_IOCTL_LOAD, name); }
int kmod_unload(const char* prefix) { return request(KMOD_IOCTL_UNLOAD, prefix); }

const char* kmod_strerror(int result) {
    static const char* const k_texts[] = {"success",
                                          "bad module name",
                                          "no such module library",
                                          "module initialisation failed",
                                          "module already loaded",
                                          "module in use",
                                          "module host not reachable"};
    return result >= 0 && result <= KMOD_NO_HOST ? k_texts[result] : "unknown result";
}
