/* The packet module's device as the device layer serves it. */
#ifndef PKTCORE_PKTCORE_DEV_H
#define PKTCORE_PKTCORE_DEV_H

#include "kdev/kdev.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const kdev_ops_t pktcore_dev_ops;

#ifdef __cplusplus
}
#endif

#endif
