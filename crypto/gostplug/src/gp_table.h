/* The descriptors of the GOST plug-ins' algorithm tables: the kernel
 * plug-in's seven entries (in the order ALG_OPEN names them) and the user
 * plug-in's fifteen (eight at user level, then the seven kernel-level ones
 * that stand for the kernel plug-in's). Flags hold the level bits only; a
 * plug-in adds what its CSP and the kernel make available. */
#ifndef GOSTPLUG_GP_TABLE_H
#define GOSTPLUG_GP_TABLE_H

#include "gostplug/gostplug.h"
#include "pktcore/cp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const CP_ALG_INFO gp_kernel_descs[GOSTPLUG_KERNEL_ALGS];
extern const CP_ALG_INFO gp_user_descs[GOSTPLUG_USER_ALGS];
/* The first kernel-level entry of the user table. */
#define GP_USER_FIRST_KERNEL 8u

#ifdef __cplusplus
}
#endif

#endif
