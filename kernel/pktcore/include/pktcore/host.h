/* The module host's run: reads the module parameters and host options of
 * argv, loads the module, serves its device and captures until SIGINT or
 * SIGTERM, then unloads it (see host.c). */
#ifndef PKTCORE_HOST_H
#define PKTCORE_HOST_H

#include "pktcore/pcap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* dispatch: a table that takes every packet in place of the dispatcher (a
 * test's dispatch mode), or none for the dispatcher. The exit status: 0, or
 * 1 when the arguments are wrong or the module or its capture cannot start. */
int pktcore_host_run(int argc, char** argv, const pcap_disp_override_t* dispatch);

#ifdef __cplusplus
}
#endif

#endif
