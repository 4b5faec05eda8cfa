/* The module host's side of a device socket: accepts connections (uid 0 or
 * the host's own uid only), gives each its own open file of the module and
 * serves its requests on a thread of its own. */
#ifndef KDEV_KDEV_HOST_H
#define KDEV_KDEV_HOST_H

#include <stddef.h>

#include "kdev/kdev.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kdev_server kdev_server_t;

/* Creates the socket (mode 0600, its directory made when missing) and starts
 * serving; none with a reason in err on failure. */
kdev_server_t* kdev_server_start(const char* path, const kdev_ops_t* ops, char* err, size_t err_size);
/* Stops accepting, ends every connection (releasing its file) and removes the socket. */
void kdev_server_stop(kdev_server_t* server);

#ifdef __cplusplus
}
#endif

#endif
