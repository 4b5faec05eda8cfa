/* The module host's side of plug-in loading (see kmod.h). */
#ifndef KMOD_KMOD_HOST_H
#define KMOD_KMOD_HOST_H

#include <stddef.h>

#include "kdev/kdev.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Serves the control device, loading libraries from plugin_dir (which ends
 * with "/"). 1, or 0 with a reason in err. */
int kmod_host_start(const char* plugin_dir, char* err, size_t err_size);
/* Stops serving and unloads every plug-in that lets itself be unloaded. */
void kmod_host_stop(void);

/* For plug-ins, from their kmod_init and kmod_exit: make the device <name>
 * appear (served by ops) and go away again. 0, or a negative errno. */
int kmod_register_device(const char* name, const kdev_ops_t* ops);
void kmod_unregister_device(const char* name);

#ifdef __cplusplus
}
#endif

#endif
